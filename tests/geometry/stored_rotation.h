// hpb_to_matrix as the module computed it while its build stored every
// floating-point variable (-ffloat-store): the same formulas with the
// rounding points written as variables. Built with the module's processor
// floor, -ffloat-store included, so that the module's explicit roundings
// can be compared with it bit for bit.
#pragma once

#include "abi/types.h"

Matrix stored_hpb_to_matrix(const Vector& hpb);

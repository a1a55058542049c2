// Words for calling a record's operation entries in tests.
#pragma once

#include <vector>

#include "abi/registration.h"

// Arguments for one call of operation `operation`: every word differs from
// every other word of every operation, and about half have the top bit set.
std::vector<Word> distinct_arguments(int operation, int arity);

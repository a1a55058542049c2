/*
 * Gives a deleted tag instance's block back through mem_free.
 */
#include "c4d_tagdata.h"

#include "c4d_general.h"

void TagNodeBase::operator delete(void* block) { mem_free(block); }

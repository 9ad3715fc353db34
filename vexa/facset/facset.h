// facset: integers held as sorted lists of prime powers, the segmented prime
// sieve that factorises the series terms, and factor-set files.
#pragma once
#include <cstdint>

#include "mplib/mplib.h"

// Limits set by the driver when a disk path is given (else INT64_MAX):
// a product with at least facset_mem_limit pairs moves to a file at once;
// the word buffer of a file-held set's value is appended to a number table
// once its capacity reaches facset_pack_limit words.
extern int64_t facset_mem_limit;
extern int64_t facset_pack_limit;

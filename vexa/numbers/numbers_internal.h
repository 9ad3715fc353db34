// Internal header of the number layer: what its source files share beyond
// the layer's offer.
#pragma once
#include "numbers/numbers.h"

#define VX_UNIT "mplib"

// ---------------------------------------------------------------------------
// Base conversion (mpf_conv.cpp)
// ---------------------------------------------------------------------------

// The downward write stream of one conversion and the parameters of its base:
// b = o * 2^z with o odd, beta = log2(b) bits per base digit.
struct mp_conv_stream {
  mp_stream st;
  mp_limb b;
  double beta;
  mp_limb o;
  int z;
  int64_t left;        // digits still to be put
};

// Writes the hi - lo most significant base-b digits of the fraction 0.A
// (base 2^64, A->len >= 2) into result positions hi-1 down to lo through the
// stream.  tab holds K levels of powers of o; level k splits a range after
// its top tab[k].digits digits.  At the top level (k = K-1) A's storage is
// released once it is no longer needed (A is left an empty table); below it
// A is only read.
void mpf_output_recurse(mp_conv_stream *s, mp_table *A, conv_pow *tab,
                        int64_t K, int64_t k, int64_t lo, int64_t hi);

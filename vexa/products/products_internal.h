// Internal header of the product front end.
#pragma once
#include "products/products.h"

// Two half-size wrapped FFT products (B^m - 1 and B^m + 1) joined by
// mpt_crt_combine into one modulo B^2m - 1; kind and flags as for
// ntt_mul_crt.  Returns the result length (nr, or 2m for a cyclic kind).
int64_t fft_mul_crt_halves(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                           int64_t na, mp_table *b, int64_t bi, int64_t nb,
                           unsigned flags, mp_mul_kind kind,
                           mp_threads threads);

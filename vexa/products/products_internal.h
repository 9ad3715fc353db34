// Internal header of the product front end.
#pragma once
#include "products/products.h"

// Two half-size wrapped FFT products (B^m - 1 and B^m + 1) joined by
// mpt_crt_combine into one modulo B^2m - 1; kind and flags as for
// ntt_mul_crt.  Returns the result length (nr, or 2m for a cyclic kind).
int64_t fft_mul_crt_halves(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                           int64_t na, mp_table *b, int64_t bi, int64_t nb,
                           unsigned flags, mp_mul_kind kind,
                           mp_threads threads, mp_mul_verdict *verdict);

// The worse of two verdicts of the halves of a CRT method.
inline mp_mul_verdict mul_verdict_join(mp_mul_verdict x, mp_mul_verdict y) {
  if (x == MP_MUL_FAILED || y == MP_MUL_FAILED) return MP_MUL_FAILED;
  return x == MP_MUL_PASSED && y == MP_MUL_PASSED ? MP_MUL_PASSED
                                                  : MP_MUL_UNCHECKED;
}

// ---------------------------------------------------------------------------
// Checks of a product (mul_check.cpp)
// ---------------------------------------------------------------------------

// What a product is checked against: residues of its operands, taken before
// it is made.  Modulo 2^64 - 1 (a divisor of B^m - 1) for plain and cyclic
// products; modulo the prime 2^61 - 1, which divides neither B^m - 1 nor
// B^m + 1, for plain products, so that an error in either half of the CRT
// methods shows.
struct mul_check {
  mp_mul_kind kind;
  bool use64, use61;
  mp_residues a, b;   // of the operands
};
void mul_check_begin(mul_check *c, mp_table *a, int64_t ai, int64_t na,
                     mp_table *b, int64_t bi, int64_t nb, mp_mul_kind kind);
// True when r[0..rn) passes every check that applies.
bool mul_check_result(const mul_check *c, mp_table *r, int64_t rn);
// Counts and reports a failed check of the product (one line on stderr);
// attempt 0 is the first product, which is then made again by the NTT.  A
// second failure ends the run.
void mul_check_failed(int attempt, int64_t na, int64_t nb, int64_t rn,
                      mp_mul_kind kind);

// GMP's low-level products and divisions as the reference for tune.cpp.
// They live in tune_gmp.cpp: gmp.h renames the mpz_ functions by macros,
// which would hide the library's own mpz_ functions in tune.cpp.
#pragma once
#include <cstdint>

// r[0..na+nb) = a*b; needs na >= nb >= 1, r apart from a and b.
void gmp_mul(uint64_t *r, const uint64_t *a, int64_t na, const uint64_t *b,
             int64_t nb);
// q[0..na-nb+1) = a div b, r[0..nb) = a mod b; needs na >= nb >= 1 and
// b[nb-1] != 0.
void gmp_tdiv_qr(uint64_t *q, uint64_t *r, const uint64_t *a, int64_t na,
                 const uint64_t *b, int64_t nb);

// A floating-point number given by its limbs: value = (-1)^negative *
// sum limbs[i] * B^(i - len + expn), B = 2^64.
struct gmp_float_view {
  const uint64_t *limbs;
  int64_t len, expn;
  int negative;
};
// |r - (a - b*c)| < B^tol_expn, computed exactly.
bool gmp_sub_mul_close(const gmp_float_view &r, const gmp_float_view &a,
                       const gmp_float_view &b, const gmp_float_view &c,
                       int64_t tol_expn);

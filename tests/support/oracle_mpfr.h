// MPFR references for the floating-point numbers, on limb vectors with a
// limb exponent.  Like oracle.h this header stays free of gmp.h/mpfr.h so
// that tests using the library's mpf_ names can include it.
#pragma once
#include <cstdint>
#include <string>

#include "oracle.h"

// (-1)^negative * 0.m * B^expn with B = 2^64, m least significant limb
// first.  Zero is an empty m.  References return normal form: the top limb
// is nonzero and there are exactly p limbs (or fewer for zero).
struct FloatRef {
  Limbs m;
  int64_t expn = 0;
  int negative = 0;
};

// The results are the exact values cut toward zero to their top p limbs.
FloatRef fref_add(const FloatRef &a, const FloatRef &b, int64_t p,
                  bool subtract);
FloatRef fref_mul(const FloatRef &a, const FloatRef &b, int64_t p);
FloatRef fref_div(const FloatRef &a, const FloatRef &b, int64_t p);
FloatRef fref_inv(const FloatRef &a, int64_t p);
FloatRef fref_inv_sqrt_ui(uint64_t v, int64_t p);
FloatRef fref_pow_ui(const FloatRef &a, uint64_t e, int64_t p);
FloatRef fref_mul_2exp(const FloatRef &a, int64_t k, int64_t p);
// a cut toward zero to its top p limbs.
FloatRef fref_cut(const FloatRef &a, int64_t p);

// |x - y| / B^unit_expn (exact difference, rounded to a double).
double fref_distance(const FloatRef &x, const FloatRef &y, int64_t unit_expn);
// |x - y| / |y|, for y != 0.
double fref_rel_distance(const FloatRef &x, const FloatRef &y);

// "-0.<hex limbs from the top> e<expn>" for failure messages.
std::string fref_str(const FloatRef &x);

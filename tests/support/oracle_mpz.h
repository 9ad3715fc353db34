// GMP references for signed integers and wrapped products on limb vectors.
// Like oracle.h this header stays free of gmp.h so that tests using the
// library's mpz_ names can include it.
#pragma once
#include <cstdint>
#include <string>

#include "oracle.h"

// A signed integer: magnitude without zero limbs at the top, and its sign
// (false for zero).
struct SignedLimbs {
  bool negative = false;
  Limbs mag;
  bool operator==(const SignedLimbs &o) const {
    return negative == o.negative && mag == o.mag;
  }
};

SignedLimbs signed_limbs(bool negative, Limbs mag);   // canonicalises
std::string signed_hex(const SignedLimbs &a);

SignedLimbs ref_z_add(const SignedLimbs &a, const SignedLimbs &b);
SignedLimbs ref_z_sub(const SignedLimbs &a, const SignedLimbs &b);
SignedLimbs ref_z_mul(const SignedLimbs &a, const SignedLimbs &b);
SignedLimbs ref_z_mul_2exp(const SignedLimbs &a, int64_t k);
// Truncated division: q rounded toward zero, r with the sign of a.
void ref_z_tdiv_qr(const SignedLimbs &a, const SignedLimbs &b, SignedLimbs *q,
                   SignedLimbs *r);

// The integer part of (-1)^negative * mant * B^(expn - mant.size()):
// truncated toward zero, or with round set rounded half away from zero.
SignedLimbs ref_float_to_int(bool negative, const Limbs &mant, int64_t expn,
                             bool round);

// a*b mod (B^m - 1) in [0, B^m - 1), as m limbs.
Limbs ref_mul_mod_bm1(const Limbs &a, const Limbs &b, int64_t m);
// a*b mod (B^m + 1) in [0, B^m], as m + 1 limbs.
Limbs ref_mul_mod_bp1(const Limbs &a, const Limbs &b, int64_t m);

/*
 * Computes reference results for signed integer arithmetic, truncated division, float-to-integer
 * conversion and products modulo B^m - 1 and B^m + 1. Each reference builds Z temporaries from its
 * SignedLimbs or Limbs inputs, runs GMP operations on them and converts the result back through
 * from_z. Zero comes back as an empty magnitude with negative false.
 */
#include "oracle_mpz.h"

#include <gmp.h>

namespace {

// Owns one mpz_t for its whole lifetime; copying is deleted so that no two Z objects clear the
// same integer.
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  explicit Z(const SignedLimbs &a) {
    mpz_init(v);
    if (!a.mag.empty())
      mpz_import(v, a.mag.size(), -1, sizeof(uint64_t), 0, 0, a.mag.data());
    if (a.negative) mpz_neg(v, v);
  }
  explicit Z(const Limbs &a) : Z(SignedLimbs{false, a}) {}
  ~Z() { mpz_clear(v); }
  Z(const Z &) = delete;
  Z &operator=(const Z &) = delete;
};

Limbs magnitude(const mpz_t z) {
  // For zero, mpz_sizeinbase reports 1, so one limb is reserved; nothing is exported, and the
  // resize to written leaves the vector empty.
  size_t count = (mpz_sizeinbase(z, 2) + 63) / 64;
  Limbs r(count);
  size_t written = 0;
  if (mpz_sgn(z) != 0)
    mpz_export(r.data(), &written, -1, sizeof(uint64_t), 0, 0, z);
  r.resize(written);
  return r;
}

SignedLimbs from_z(const mpz_t z) {
  return SignedLimbs{mpz_sgn(z) < 0, magnitude(z)};
}

// B^m as an integer.
void power_b(mpz_t z, int64_t m) {
  mpz_set_ui(z, 1);
  mpz_mul_2exp(z, z, 64 * m);
}

}  // namespace

SignedLimbs signed_limbs(bool negative, Limbs mag) {
  mag = normalized(std::move(mag));
  return SignedLimbs{negative && !mag.empty(), std::move(mag)};
}

std::string signed_hex(const SignedLimbs &a) {
  return (a.negative ? "-" : "") + limbs_hex(a.mag);
}

SignedLimbs ref_z_add(const SignedLimbs &a, const SignedLimbs &b) {
  Z x(a), y(b), r;
  mpz_add(r.v, x.v, y.v);
  return from_z(r.v);
}

SignedLimbs ref_z_sub(const SignedLimbs &a, const SignedLimbs &b) {
  Z x(a), y(b), r;
  mpz_sub(r.v, x.v, y.v);
  return from_z(r.v);
}

SignedLimbs ref_z_mul(const SignedLimbs &a, const SignedLimbs &b) {
  Z x(a), y(b), r;
  mpz_mul(r.v, x.v, y.v);
  return from_z(r.v);
}

SignedLimbs ref_z_mul_2exp(const SignedLimbs &a, int64_t k) {
  Z x(a), r;
  mpz_mul_2exp(r.v, x.v, k);
  return from_z(r.v);
}

void ref_z_tdiv_qr(const SignedLimbs &a, const SignedLimbs &b, SignedLimbs *q,
                   SignedLimbs *r) {
  Z x(a), y(b), qq, rr;
  mpz_tdiv_qr(qq.v, rr.v, x.v, y.v);
  *q = from_z(qq.v);
  *r = from_z(rr.v);
}

SignedLimbs ref_float_to_int(bool negative, const Limbs &mant, int64_t expn,
                             bool round) {
  Z x(mant), r;
  // This is the binary weight of the lowest mantissa limb. For example, 2 limbs with expn 1 give
  // shift -64, so the low limb is all fraction.
  int64_t shift = 64 * (expn - (int64_t)mant.size());
  if (shift >= 0) {
    mpz_mul_2exp(r.v, x.v, shift);
  } else {
    if (round) {
      Z half;
      // Half a unit, 2^(-shift-1), is added to the magnitude before truncating. Because the sign
      // is applied only afterwards, halves round away from zero.
      mpz_setbit(half.v, -shift - 1);
      mpz_add(x.v, x.v, half.v);
    }
    mpz_tdiv_q_2exp(r.v, x.v, -shift);
  }
  if (negative) mpz_neg(r.v, r.v);
  return from_z(r.v);
}

Limbs ref_mul_mod_bm1(const Limbs &a, const Limbs &b, int64_t m) {
  Z x(a), y(b), mod;
  power_b(mod.v, m);
  mpz_sub_ui(mod.v, mod.v, 1);
  mpz_mul(x.v, x.v, y.v);
  mpz_mod(x.v, x.v, mod.v);
  Limbs r = magnitude(x.v);
  // Padding with zero limbs at the top gives a fixed length of m limbs, even for small residues.
  r.resize(m, 0);
  return r;
}

Limbs ref_mul_mod_bp1(const Limbs &a, const Limbs &b, int64_t m) {
  Z x(a), y(b), mod;
  power_b(mod.v, m);
  mpz_add_ui(mod.v, mod.v, 1);
  mpz_mul(x.v, x.v, y.v);
  mpz_mod(x.v, x.v, mod.v);
  Limbs r = magnitude(x.v);
  // The residue can equal B^m, which needs the extra limb.
  r.resize(m + 1, 0);
  return r;
}

/*
 * Exact base-conversion references on GMP integers. scaled_floor writes x*base^k as a ratio of two
 * integers, putting the binary exponent and the power of base into the numerator or the
 * denominator by sign, then floors it. The exponent search, digit extraction and residue build on
 * it, and digits_to_mpz reads digit vectors back.
 */
#include "oracle_conv.h"

#include "gmp_limbs.h"
#include <mpfr.h>

#include <cmath>

static void digits_to_mpz(mpz_t z, const Limbs &d, uint64_t base) {
  mpz_set_ui(z, 0);
  mpz_t bz;
  mpz_init(bz);
  // The base is imported rather than set with mpz_set_ui, so all 64 bits arrive whatever the width
  // of unsigned long.
  mpz_import(bz, 1, -1, sizeof(uint64_t), 0, 0, &base);
  mpz_t dz;
  mpz_init(dz);
  // Horner's rule runs from the most significant digit, which is the last element. Digits are not
  // checked against base.
  for (size_t i = d.size(); i-- > 0;) {
    mpz_mul(z, z, bz);
    mpz_import(dz, 1, -1, sizeof(uint64_t), 0, 0, &d[i]);
    mpz_add(z, z, dz);
  }
  mpz_clears(bz, dz, nullptr);
}

static void base_mpz(mpz_t bz, uint64_t base) {
  mpz_import(bz, 1, -1, sizeof(uint64_t), 0, 0, &base);
}

// floor(x * base^k) for any signed k.
static void scaled_floor(mpz_t out, const Limbs &x, int64_t expn,
                         uint64_t base, int64_t k) {
  mpz_t num, den, bz, pw;
  mpz_inits(num, den, bz, pw, nullptr);
  limbs_to_mpz(num, x);
  mpz_set_ui(den, 1);
  // x is the integer of its limbs times 2^(64*(expn - size)). For example, one limb with expn 0
  // gives shift -64, so den becomes 2^64.
  int64_t shift = 64 * (expn - (int64_t)x.size());
  if (shift >= 0)
    mpz_mul_2exp(num, num, shift);
  else
    mpz_mul_2exp(den, den, -shift);
  base_mpz(bz, base);
  mpz_pow_ui(pw, bz, (unsigned long)(k >= 0 ? k : -k));
  if (k >= 0)
    mpz_mul(num, num, pw);
  else
    mpz_mul(den, den, pw);
  mpz_fdiv_q(out, num, den);
  mpz_clears(num, den, bz, pw, nullptr);
}

int64_t ref_base_exponent(const Limbs &x, int64_t expn, uint64_t base) {
  // The smallest e with floor(x * base^-e) = 0, searched from an estimate.
  double bits = 64.0 * (double)expn;
  // The search starts two below 64*expn/log2(base) and steps up to the first e where the floor is
  // 0. With base 16, expn 1 and a top limb of at least 2^60, it starts at 14, stays nonzero at 14
  // and 15, and returns 16.
  int64_t e = (int64_t)(bits / std::log2((double)base)) - 2;
  mpz_t q;
  mpz_init(q);
  for (;; e++) {
    scaled_floor(q, x, expn, base, -e);
    if (mpz_sgn(q) == 0) break;
  }
  mpz_clear(q);
  return e;
}

Limbs ref_base_digits(const Limbs &x, int64_t expn, uint64_t base, int64_t n,
                      int64_t e) {
  mpz_t v, bz, d;
  mpz_inits(v, bz, d, nullptr);
  scaled_floor(v, x, expn, base, n - e);
  base_mpz(bz, base);
  Limbs out;
  // Division continues until there are n digits and v is used up, so short values get leading zero
  // digits. For example, 123.75 in base 10 with e 3 and n 5 floors to 12375 and yields {5, 7, 3,
  // 2, 1}.
  while ((int64_t)out.size() < n || mpz_sgn(v) != 0) {
    mpz_fdiv_qr(v, d, v, bz);
    uint64_t digit = 0;
    size_t cnt = 0;
    if (mpz_sgn(d) != 0) mpz_export(&digit, &cnt, -1, 8, 0, 0, d);
    out.push_back(digit);
  }
  mpz_clears(v, bz, d, nullptr);
  return out;
}

Limbs ref_base_absdiff(const Limbs &a, const Limbs &b, uint64_t base) {
  mpz_t x, y;
  mpz_inits(x, y, nullptr);
  digits_to_mpz(x, a, base);
  digits_to_mpz(y, b, base);
  mpz_sub(x, x, y);
  mpz_abs(x, x);
  Limbs r = limbs_from_mpz(x);
  mpz_clears(x, y, nullptr);
  return r;
}

uint64_t ref_base_residue(const Limbs &x, int64_t expn, uint64_t base,
                          int64_t k, uint64_t m) {
  mpz_t v, mz;
  mpz_inits(v, mz, nullptr);
  scaled_floor(v, x, expn, base, k);
  mpz_import(mz, 1, -1, 8, 0, 0, &m);
  // mpz_mod returns a value in [0, m), which fits the 64-bit result.
  mpz_mod(v, v, mz);
  uint64_t r = 0;
  size_t cnt = 0;
  if (mpz_sgn(v) != 0) mpz_export(&r, &cnt, -1, 8, 0, 0, v);
  mpz_clears(v, mz, nullptr);
  return r;
}

uint64_t ref_digits_residue(const Limbs &digits, uint64_t base, uint64_t m) {
  mpz_t v, mz;
  mpz_inits(v, mz, nullptr);
  digits_to_mpz(v, digits, base);
  mpz_import(mz, 1, -1, 8, 0, 0, &m);
  mpz_mod(v, v, mz);
  uint64_t r = 0;
  size_t cnt = 0;
  if (mpz_sgn(v) != 0) mpz_export(&r, &cnt, -1, 8, 0, 0, v);
  mpz_clears(v, mz, nullptr);
  return r;
}

Limbs ref_pi_limbs(int64_t n) {
  mpfr_t pi;
  mpfr_init2(pi, (mpfr_prec_t)(64 * n + 64));
  mpfr_const_pi(pi, MPFR_RNDZ);
  // The scaling leaves 3 in the top limb with n-1 fraction limbs below it, so n = 1 gives {3}.
  mpfr_mul_2ui(pi, pi, (unsigned long)(64 * (n - 1)), MPFR_RNDZ);
  mpz_t v;
  mpz_init(v);
  mpfr_get_z(v, pi, MPFR_RNDZ);
  Limbs r = limbs_from_mpz(v);
  mpz_clear(v);
  mpfr_clear(pi);
  return r;
}

Limbs ref_pow(uint64_t base, int64_t e) {
  mpz_t v, bz;
  mpz_inits(v, bz, nullptr);
  if (base == 0) {
    mpz_set_ui(v, 1);
    // Base 0 stands for 2^64, so the power is 1 shifted up e limbs: e = 2 gives {0, 0, 1}.
    mpz_mul_2exp(v, v, (mp_bitcnt_t)(64 * e));
  } else {
    base_mpz(bz, base);
    mpz_pow_ui(v, bz, (unsigned long)e);
  }
  Limbs r = limbs_from_mpz(v);
  mpz_clears(v, bz, nullptr);
  return r;
}

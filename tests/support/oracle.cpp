/*
 * GMP and MPFR references plus operand generators. Every limb vector here is least significant
 * first, and vectors that come back from GMP carry no leading zero limbs.
 */
#include "oracle.h"

#include "gmp_limbs.h"
#include <mpfr.h>

#include <cmath>
#include <cstring>

std::string oracle_pi_frac_digits(int base, int64_t n) {
  double bits_per_digit = std::log2(double(base));
  // The precision is 128 bits above the n*log2(base) bits that n digits hold. Every step rounds
  // toward zero, so the value can only fall below the true one.
  mpfr_prec_t prec = mpfr_prec_t(double(n) * bits_per_digit) + 128;
  mpfr_t pi;
  mpfr_init2(pi, prec);
  mpfr_const_pi(pi, MPFR_RNDZ);
  mpfr_sub_ui(pi, pi, 3, MPFR_RNDZ);          // fraction
  mpz_t scale, v;
  mpz_init(scale);
  mpz_init(v);
  mpz_ui_pow_ui(scale, base, n);
  mpfr_mul_z(pi, pi, scale, MPFR_RNDZ);
  mpfr_get_z(v, pi, MPFR_RNDZ);
  std::string s(mpz_sizeinbase(v, base) + 2, '\0');
  mpz_get_str(s.data(), base, v);
  // mpz_sizeinbase may overstate the length by one, so the string is cut at the terminator that
  // mpz_get_str writes.
  s.resize(strlen(s.c_str()));
  // mpz_get_str drops leading zeros, so a fraction whose first digits are zero is padded back to
  // exactly n digits.
  if ((int64_t)s.size() < n) s.insert(0, n - s.size(), '0');
  mpz_clear(scale);
  mpz_clear(v);
  mpfr_clear(pi);
  return s;
}

Limbs random_limbs(std::mt19937_64 &rng, int64_t n, LimbPattern p) {
  Limbs a(n > 0 ? n : 0);
  switch (p) {
    case LimbPattern::Random:
      for (auto &x : a) x = rng();
      break;
    case LimbPattern::Runs: {
      // Long runs of all-ones and zero limbs with random limbs between.
      int64_t i = 0;
      while (i < n) {
        // Runs are 1 to 8 limbs long, and each run is all ones, all zeros or random limbs.
        int64_t run = 1 + rng() % 8;
        int kind = rng() % 3;
        for (int64_t j = 0; j < run && i < n; j++, i++)
          a[i] = kind == 0 ? ~0ULL : kind == 1 ? 0 : rng();
      }
      break;
    }
    case LimbPattern::HighBit:
      for (auto &x : a) x = 0;
      // Only the top bit of the top limb is set, giving the value 2^(64n-1).
      if (n > 0) a[n - 1] = 1ULL << 63;
      break;
    case LimbPattern::AllOnes:
      for (auto &x : a) x = ~0ULL;
      break;
  }
  return a;
}

Limbs random_limbs_top(std::mt19937_64 &rng, int64_t n, LimbPattern p) {
  Limbs a = random_limbs(rng, n, p);
  while (n > 0 && a[n - 1] == 0) a[n - 1] = rng();
  return a;
}

Limbs ref_mul(const Limbs &a, const Limbs &b) {
  mpz_t x, y;
  mpz_inits(x, y, nullptr);
  limbs_to_mpz(x, a);
  limbs_to_mpz(y, b);
  mpz_mul(x, x, y);
  Limbs r = limbs_from_mpz(x);
  mpz_clears(x, y, nullptr);
  return r;
}

void ref_divrem(const Limbs &a, const Limbs &b, Limbs *q, Limbs *r) {
  mpz_t x, y, qq, rr;
  mpz_inits(x, y, qq, rr, nullptr);
  limbs_to_mpz(x, a);
  limbs_to_mpz(y, b);
  // Both operands are non-negative, so truncating division equals floor division. b must be
  // nonzero.
  mpz_tdiv_qr(qq, rr, x, y);
  *q = limbs_from_mpz(qq);
  *r = limbs_from_mpz(rr);
  mpz_clears(x, y, qq, rr, nullptr);
}

Limbs normalized(Limbs a) {
  while (!a.empty() && a.back() == 0) a.pop_back();
  return a;
}

std::string limbs_hex(const Limbs &a) {
  std::string s;
  char buf[24];
  for (int64_t i = (int64_t)a.size() - 1; i >= 0; i--) {
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)a[i]);
    s += buf;
    if (i) s += ' ';
  }
  // Limbs print most significant first, 16 hex digits each: {1, 2} gives "0000000000000002
  // 0000000000000001".
  return s.empty() ? "0" : s;
}

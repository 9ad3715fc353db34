/*
 * GMP references for factor tests. Each converts its inputs to GMP integers and returns normalised
 * limbs.
 */
#include "oracle_factor.h"

#include "gmp_limbs.h"

static void u64_to_mpz(mpz_t z, uint64_t v) {
  mpz_import(z, 1, -1, sizeof(uint64_t), 0, 0, &v);
}

Limbs ref_power_product(const BasePowers &bp) {
  mpz_t acc, t;
  // The accumulator starts at 1, so an empty list gives {1}, and {(2,3),(3,2)} gives 72.
  mpz_init_set_ui(acc, 1);
  mpz_init(t);
  for (const auto &[b, e] : bp) {
    u64_to_mpz(t, b);
    mpz_pow_ui(t, t, e);
    mpz_mul(acc, acc, t);
  }
  Limbs r = limbs_from_mpz(acc);
  mpz_clears(acc, t, nullptr);
  return r;
}

Limbs ref_gcd(const Limbs &a, const Limbs &b) {
  mpz_t x, y;
  mpz_inits(x, y, nullptr);
  limbs_to_mpz(x, a);
  limbs_to_mpz(y, b);
  // gcd(0, 0) is 0, which comes back as an empty vector.
  mpz_gcd(x, x, y);
  Limbs r = limbs_from_mpz(x);
  mpz_clears(x, y, nullptr);
  return r;
}

bool ref_is_prime(uint64_t v) {
  mpz_t z;
  mpz_init(z);
  u64_to_mpz(z, v);
  // Below 2^64 GMP's test is exact (BPSW has no counterexample there).
  bool r = mpz_probab_prime_p(z, 30) > 0;
  mpz_clear(z);
  return r;
}

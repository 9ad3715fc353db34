// Word-size number theory against direct computations: GMP for powers,
// inverses and primality, brute force for the 7-smooth helpers.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "nttmul/nttmul.h"

#include <gmp.h>

namespace {

// GMP's answer for a^e mod m (mpz on plain words only: nothing of mplib is
// included here).
uint64_t gmp_pow_mod(uint64_t a, uint64_t e, uint64_t m) {
  // x starts as a, y holds the exponent and z the modulus; mpz_powm writes a^e mod m back into x,
  // and that value is below m, so one word holds it.
  mpz_t x, y, z;
  mpz_init_set_ui(x, a);
  mpz_init_set_ui(y, e);
  mpz_init_set_ui(z, m);
  mpz_powm(x, x, y, z);
  uint64_t r = mpz_get_ui(x);
  mpz_clears(x, y, z, nullptr);
  return r;
}

TEST(WordHelpers, EdgeValues) {
  // 0 has no inverse and is expected to give 0; for the third check, 3^4 = 81 = 11 * 7 + 4.
  EXPECT_EQ(inv_mod(0, 97), 0u);
  EXPECT_EQ(pow_mod(5, 0, 97), 1u);
  EXPECT_EQ(pow_mod(3, 4, 7), 4u);
  EXPECT_EQ(is_prime(97), 1);
  EXPECT_EQ(is_prime(9), 0);
  // 0 and 1 are not prime, and 2 is the only even prime.
  EXPECT_EQ(is_prime(0), 0);
  EXPECT_EQ(is_prime(1), 0);
  EXPECT_EQ(is_prime(2), 1);
  EXPECT_EQ(is_prime(101), 1);
  // A zero argument returns the other one, and gcd(21, 6) = 3.
  EXPECT_EQ(ntt_gcd(16, 64), 16);
  EXPECT_EQ(ntt_gcd(0, 5), 5);
  EXPECT_EQ(ntt_gcd(5, 0), 5);
  EXPECT_EQ(ntt_gcd(21, 6), 3);

  int a, b, c, d;
  // factor_2357 returns the part of n left after removing 2, 3, 5 and 7, with their exponents:
  // 5040 = 2^4 * 3^2 * 5 * 7 leaves 1, and 22 = 2 * 11 leaves 11.
  EXPECT_EQ(factor_2357(5040, &a, &b, &c, &d), 1u);
  EXPECT_EQ(a, 4);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 1);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(factor_2357(22, &a, &b, &c, &d), 11u);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b + c + d, 0);
  EXPECT_EQ(factor_2357(0, &a, &b, &c, &d), 0u);
  EXPECT_EQ(a + b + c + d, 0);

  // The expected values are the largest divisors not above max: 8 for 64 under 10, and 90 = 2 *
  // 3^2 * 5 for 5040 under 100; max 0 gives 1.
  EXPECT_EQ(find_largest_divisor(64, 10), 8u);
  EXPECT_EQ(find_largest_divisor(64, 0), 1u);
  EXPECT_EQ(find_largest_divisor(5040, 0), 1u);
  EXPECT_EQ(find_largest_divisor(5040, 5040), 5040u);
  EXPECT_EQ(find_largest_divisor(5040, 100), 90u);
}

TEST(WordHelpers, PowAndInverseMatchGmp) {
  std::mt19937_64 rng(31000);
  // Small moduli, primes just below 2^63 and 2^64, all ones, and a power of two, where only odd a
  // have inverses.
  const uint64_t moduli[] = {2, 3, 97, 1000000007ULL, 0x7fffffffffffffe7ULL,
                             0xffffffffffffffc5ULL, ~0ULL, 1ULL << 63};
  for (uint64_t m : moduli) {
    for (int i = 0; i < 300; i++) {
      // The first five rounds use exponents 0 to 4; after that a random word shifted right by a
      // random count gives exponents of every bit length.
      uint64_t a = rng() % m, e = i < 5 ? (uint64_t)i : rng() >> (rng() % 64);
      EXPECT_EQ(pow_mod(a, e, m), gmp_pow_mod(a, e, m)) << a << "^" << e << " mod " << m;
      // The product is taken in 128 bits so it cannot overflow, and 1 % m keeps the expected value
      // reduced.
      if (a != 0 && std::gcd(a, m) == 1) {
        uint64_t inv = inv_mod(a, m);
        EXPECT_LT(inv, m);
        EXPECT_EQ((uint64_t)((unsigned __int128)a * inv % m), 1u % m) << a << " mod " << m;
      }
    }
  }
}

TEST(WordHelpers, PrimalityMatchesGmp) {
  std::mt19937_64 rng(32000);
  std::vector<uint64_t> ns;
  for (uint64_t n = 0; n < 3000; n++) ns.push_back(n);
  // Strong pseudoprimes to small bases, Carmichael numbers, squares of
  // primes, and primes near the top of the word.
  for (uint64_t n : {2047ULL, 1373653ULL, 25326001ULL, 3215031751ULL,
                     2152302898747ULL, 3474749660383ULL, 341550071728321ULL,
                     3825123056546413051ULL, 561ULL, 1105ULL, 1729ULL,
                     0xffffffffffffffc5ULL, 0x7fffffffffffffe7ULL,
                     4294967291ULL * 4294967291ULL, 1000000007ULL * 998244353ULL,
                     ~0ULL})
    ns.push_back(n);
  // Random odd words add large inputs.
  for (int i = 0; i < 3000; i++) ns.push_back(rng() | 1);
  mpz_t z;
  mpz_init(z);
  for (uint64_t n : ns) {
    mpz_set_ui(z, n);
    // Any nonzero answer from mpz_probab_prime_p, after 40 rounds, counts as prime.
    int want = mpz_probab_prime_p(z, 40) != 0;
    EXPECT_EQ(is_prime(n), want) << n;
  }
  mpz_clear(z);
}

TEST(WordHelpers, SmoothHelpersMatchBruteForce) {
  for (uint64_t n = 1; n <= 3000; n++) {
    int a, b, c, d;
    // n is rebuilt from l and the exponents, and l must have no factor 2, 3, 5 or 7.
    uint64_t l = factor_2357(n, &a, &b, &c, &d);
    uint64_t back = l;
    for (int i = 0; i < a; i++) back *= 2;
    for (int i = 0; i < b; i++) back *= 3;
    for (int i = 0; i < c; i++) back *= 5;
    for (int i = 0; i < d; i++) back *= 7;
    ASSERT_EQ(back, n);
    ASSERT_TRUE(l % 2 && l % 3 && l % 5 && l % 7) << n;
    if (l != 1) continue;
    // Only 7-smooth n reach find_largest_divisor; the brute force keeps the last divisor x of n
    // with x <= max.
    for (uint64_t max : {0ULL, 1ULL, 7ULL, 50ULL, 999ULL, 5000ULL}) {
      uint64_t want = 1;
      for (uint64_t x = 1; x <= n && x <= max; x++)
        if (n % x == 0) want = x;  // every divisor of a smooth n is smooth
      ASSERT_EQ(find_largest_divisor(n, max), want) << n << " " << max;
    }
  }
  // Large smooth values stay exact.
  uint64_t big = 1ULL << 40;
  // big = 2^40 * 3^10; its largest divisors below itself are big/2, then big/3.
  for (int i = 0; i < 10; i++) big *= 3;
  EXPECT_EQ(find_largest_divisor(big, big - 1), big / 2);
  EXPECT_EQ(find_largest_divisor(big, big / 2 - 1), big / 3);
  EXPECT_EQ(find_largest_divisor(1ULL << 63, ~0ULL), 1ULL << 63);
}

TEST(WordHelpersDeathTest, LargestDivisorNeedsSmooth) {
  // A non-smooth n such as 22 must end the process with output matching "l == 1".
  EXPECT_DEATH(find_largest_divisor(22, 10), "l == 1");
}

}  // namespace

// The NTT primes and their constants against GMP, and the three modular
// multiplications against 128-bit remainders.
#include <gmp.h>

#include <cmath>
#include <cstring>
#include <random>

#include "ntt_test_util.h"

namespace {

typedef unsigned __int128 u128;

// Reference product: the full 128-bit product reduced by a 128-bit remainder, so a and b may be
// any 64-bit values, with the result in [0, m).
uint64_t mulmod(uint64_t a, uint64_t b, uint64_t m) { return (uint64_t)((u128)a * b % m); }

bool gmp_prime(uint64_t p) {
  mpz_t z;
  mpz_init_set_ui(z, p);
  // 40 rounds of GMP's probable-prime test; any nonzero answer is taken as prime.
  int r = mpz_probab_prime_p(z, 40);
  mpz_clear(z);
  return r != 0;
}

// g generates (Z/pZ)* exactly when g^((p-1)/q) != 1 for every prime q of
// p - 1; the primes of p - 1 = k*N are 2, 3, 5, 7 (those dividing N) and k.
bool generates(uint64_t g, uint64_t p, uint64_t N) {
  uint64_t k = (p - 1) / N;
  std::vector<uint64_t> qs;
  for (uint64_t q : {2, 3, 5, 7})
    if ((p - 1) % q == 0) qs.push_back(q);
  // Only k itself is added, not its factors, so the list is complete only when k is 1 or prime,
  // which check_moduli requires of every set.
  if (k > 1) qs.push_back(k);
  for (uint64_t q : qs)
    if (pow_mod(g, (p - 1) / q, p) == 1) return false;
  return true;
}

// Every invariant of a filled set, for N = n_max.
void check_moduli(const ntt_moduli &mo, uint64_t N) {
  EXPECT_EQ(mo.n_max, N);
  double bits = 0;
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t p = mo.mods[i];
    SCOPED_TRACE(::testing::Message() << "prime " << i << " = " << p);
    if (i > 0) {
      EXPECT_LT(mo.mods[i - 1], p);
    }
    EXPECT_GE(p, 1ULL << 62);
    EXPECT_LT(p, 1ULL << 63);
    EXPECT_TRUE(gmp_prime(p));
    EXPECT_EQ((p - 1) % N, 0u);
    uint64_t k = (p - 1) / N;
    // k is 1 or a prime other than 2, 3, 5 and 7, which is what generates() assumes.
    EXPECT_TRUE(k == 1 || (gmp_prime(k) && k % 2 && k % 3 && k % 5 && k % 7));
    EXPECT_TRUE(generates(mo.roots[i], p, N));
    // The stored root must be the smallest generator: each g from 2 up to it must fail.
    for (uint64_t g = 2; g < mo.roots[i]; g++) EXPECT_FALSE(generates(g, p, N)) << g;
    // With p in (2^62, 2^63), floor(2^126 / p) lies between 2^63 and 2^64, so it fits one word.
    EXPECT_EQ(mo.mods_inv[i], (uint64_t)(((u128)1 << 126) / p));
    EXPECT_EQ(mo.div_recs[i].m, p);
    EXPECT_EQ(mo.div_recs[i].bits, 63u);
    // Each prime has exactly 63 bits, so one left shift sets the top bit of m_norm.
    EXPECT_EQ(mo.div_recs[i].m_norm, p << 1);
    bits += log2((double)p);
  }
  // The primes' product must exceed 2^502 so that every convolution coefficient lies in the CRT
  // range.
  EXPECT_GE(bits, 502.0);
  // k numbers the pairs i < j in row order: (0,1) is 0, (0,2) is 1, and so on.
  int k = 0;
  for (int i = 0; i < NTT_NB_MODS; i++)
    for (int j = i + 1; j < NTT_NB_MODS; j++, k++) {
      uint64_t pj = mo.mods[j];
      // crt_inv[k] must be the inverse of p_i modulo p_j.
      EXPECT_EQ(mulmod(mo.crt_inv[k], mo.mods[i] % pj, pj), 1u) << i << "," << j;
      EXPECT_EQ(mo.crt_inv_shoup[k], shoup_companion(mo.crt_inv[k], pj));
    }
  mpz_t prod, mine;
  mpz_init_set_ui(prod, 1);
  for (int i = 0; i < NTT_NB_MODS; i++) mpz_mul_ui(prod, prod, mo.mods[i]);
  mpz_init(mine);
  // mods_prod is read as NTT_NB_MODS 64-bit words, least significant word first, each in native
  // byte order.
  mpz_import(mine, NTT_NB_MODS, -1, 8, 0, 0, mo.mods_prod);
  EXPECT_EQ(mpz_cmp(prod, mine), 0);
  mpz_clears(prod, mine, nullptr);
}

TEST(NttModuli, DefaultSetHoldsEveryInvariant) {
  // 2^22 * 3^8 * 5^4 * 7^3, the n_max of the default set.
  uint64_t N = (1ULL << 22) * 6561 * 625 * 343;
  check_moduli(ntt_default_moduli, N);
  // The search is deterministic: a second run gives the same record.
  ntt_moduli again;
  ntt_modulo_init(&again, ntt_factors, ntt_default_exps);
  EXPECT_EQ(memcmp(&again, &ntt_default_moduli, sizeof again), 0);
}

TEST(NttModuli, SetLenKeepsTheDefaultOrSearchesNewPrimes) {
  ntt_moduli mo;
  int64_t len = (int64_t)3 << 21;
  ntt_moduli_set_len(&mo, len);
  // 3 * 2^21 divides the default n_max, so the default primes are kept.
  EXPECT_EQ(memcmp(mo.mods, ntt_default_moduli.mods, sizeof mo.mods), 0);
  EXPECT_EQ(mo.n_max, ntt_default_moduli.n_max);
  for (int i = 0; i < NTT_NB_MODS; i++) {
    EXPECT_EQ(mulmod(mo.len_inv[i], len, mo.mods[i]), 1u);
    EXPECT_EQ(mo.len_inv_shoup[i], shoup_companion(mo.len_inv[i], mo.mods[i]));
  }
  len = (int64_t)1 << 22;
  ntt_moduli_set_len(&mo, len);
  // A length of 2^22 does not divide the default n_max; the new set has n_max 2^23, twice the
  // length.
  check_moduli(mo, 1ULL << 23);
  for (int i = 0; i < NTT_NB_MODS; i++)
    EXPECT_EQ(mulmod(mo.len_inv[i], len, mo.mods[i]), 1u);
}

TEST(NttModuli, PrimitiveRootsOfSmallPrimes) {
  // The first argument is N with p - 1 = N*k: 3 generates mod 31, 5 mod 23; p = 2 yields 0.
  EXPECT_EQ(find_primitive_root(30, 31, ntt_factors, 4), 3u);
  EXPECT_EQ(find_primitive_root(2, 23, ntt_factors, 4), 5u);   // k = 11
  EXPECT_EQ(find_primitive_root(1, 2, ntt_factors, 4), 0u);
}

TEST(NttModuli, ModularMultiplicationsMatchRemainders) {
  std::mt19937_64 rng(4101);
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t p = ntt_default_moduli.mods[i], pinv = ntt_default_moduli.mods_inv[i];
    const mod_div_rec *rec = &ntt_default_moduli.div_recs[i];
    std::vector<uint64_t> vals = {0, 1, 2, p - 1, p - 2, p / 2};
    for (int k = 0; k < 200; k++) vals.push_back(rng() % p);
    for (uint64_t a : vals)
      for (uint64_t b : {uint64_t(0), uint64_t(1), p - 1, rng() % p, rng() % p}) {
        EXPECT_EQ(mul_mod_fast(a, b, p, pinv), mulmod(a, b, p)) << a << "*" << b;
        uint64_t wc = shoup_companion(b, p);
        // Shoup's product takes any 64-bit x and leaves the result in [0, 2p), so only its residue
        // is compared.
        for (uint64_t x : {a, uint64_t(~0ULL), uint64_t(~0ULL - a), a + p}) {
          uint64_t r = mul_mod_shoup(x, b, wc, p);
          EXPECT_LT(r, 2 * p);
          EXPECT_EQ(r % p, mulmod(x % p, b, p));
        }
        for (uint64_t x : {a, uint64_t(~0ULL), uint64_t(rng()), uint64_t(0)}) {
          // b < p, so the high word is below the modulus as the 2-by-1 reduction requires.
          u128 v = ((u128)b << 64) | x;
          EXPECT_EQ(reduce_2by1(b, x, rec), (uint64_t)(v % p)) << b << ":" << x;
        }
      }
    // mul_mod_fast accepts a*b up to 2^126, beyond [0, p) operands.
    uint64_t big = (1ULL << 63) - 1, lim = (uint64_t)(((u128)1 << 126) / big) - 1;
    // floor(2^126 / (2^63 - 1)) is 2^63 + 1, so lim = 2^63 and the product is 2^126 - 2^63.
    EXPECT_EQ(mul_mod_fast(big, lim, p, pinv), mulmod(big, lim, p));
  }
}

TEST(NttModuli, ResidueVectors) {
  ntt_vec8 m, x, one = vec8_set(1);
  std::mt19937_64 rng(4102);
  for (int i = 0; i < NTT_NB_MODS; i++) {
    m.v[i] = ntt_default_moduli.mods[i];
    // x is kept in [1, p - 1], so dividing by x is defined in every lane.
    x.v[i] = 1 + rng() % (m.v[i] - 1);
  }
  ntt_vec8 c = vec8_cos(x, m), s = vec8_sin(x, m);
  ntt_vec8 sum = vec8_add(c, s, m), diff = vec8_sub(c, s, m);
  ntt_vec8 back = vec8_mul(diff, x, m), q = vec8_div(vec8_mul(x, x, m), x, m);
  for (int i = 0; i < NTT_NB_MODS; i++) {
    EXPECT_EQ(sum.v[i], x.v[i]);       // c + s = x
    EXPECT_EQ(back.v[i], one.v[i]);    // (c - s) * x = 1
    EXPECT_EQ(q.v[i], x.v[i]);
    EXPECT_EQ(vec8_set(7).v[i], 7u);
  }
}

}  // namespace

// The segmented prime sieve and facset_new: factor lists of the windows and
// factorisations checked against trial division and a primality oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "facset/facset.h"
#include "oracle_factor.h"

namespace {

typedef std::vector<std::pair<uint64_t, uint64_t>> Pairs;

Pairs trial_factor(uint64_t v, uint64_t pow) {
  Pairs r;
  for (uint64_t p = 2; p * p <= v; p++) {
    if (v % p) continue;
    uint64_t e = 0;
    while (v % p == 0) {
      v /= p;
      e++;
    }
    r.push_back({p, e * pow});
  }
  if (v > 1) r.push_back({v, pow});
  return r;
}

Pairs pairs_of(const FacSet &s) {
  Pairs r;
  for (int64_t i = 0; i < s.len; i++)
    r.push_back({s.pairs[i].prime, s.pairs[i].power});
  return r;
}

Pairs list_of(SieveTable *s, uint64_t v) {
  Pairs r;
  for (int64_t i = sieve_list(s, v); i != SIEVE_NIL; i = s->pool[i].next)
    r.push_back({s->pool[i].prime, s->pool[i].power});
  return r;
}

Pairs new_pairs(SieveTable *s, uint64_t v, uint64_t pow) {
  FacSet f;
  memset((void *)&f, 0xa5, sizeof f);   // previous contents must not matter
  facset_new(&f, s, v, pow);
  EXPECT_FALSE(facset_on_disk(&f));
  EXPECT_EQ(f.pairs, f.inline_pairs);
  Pairs r = pairs_of(f);
  facset_clear(&f);
  return r;
}

TEST(Sieve, SmallPrimesMarkExactlyTheComposites) {
  for (int64_t n : {2, 3, 4, 5, 10, 49, 50, 100, 1000, 4097}) {
    uint8_t *c = sieve_small_primes(n);
    for (int64_t i = 0; i < n; i++) {
      bool prime = i >= 2 && trial_factor(i, 1) == Pairs{{(uint64_t)i, 1}};
      ASSERT_EQ(c[i] == 0, prime) << "n=" << n << " i=" << i;
    }
    mp_free(c, MP_TAG_SIEVE);
  }
}

TEST(Sieve, TableOfHundred) {
  int64_t sieve0 = mp_mem_stats[MP_TAG_SIEVE].cur.load();
  SieveTable *s = sieve_new(100);
  EXPECT_EQ(s->n, 101u);
  EXPECT_EQ(s->sieve_seg_len, 10);
  ASSERT_EQ(s->nb_primes, 4);
  EXPECT_EQ(std::vector<uint32_t>(s->primes, s->primes + 4),
            (std::vector<uint32_t>{2, 3, 5, 7}));
  EXPECT_EQ(s->win_end, 0u);
  EXPECT_GT(mp_mem_stats[MP_TAG_SIEVE].cur.load(), sieve0);

  EXPECT_EQ(list_of(s, 8), (Pairs{{2, 3}}));
  EXPECT_EQ(s->win_start, 8u);
  EXPECT_EQ(s->win_end, 18u);
  EXPECT_EQ(list_of(s, 9), (Pairs{{3, 2}}));
  EXPECT_EQ(list_of(s, 10), (Pairs{{2, 1}, {5, 1}}));
  EXPECT_EQ(list_of(s, 11), Pairs{});
  EXPECT_EQ(list_of(s, 12), (Pairs{{2, 2}, {3, 1}}));
  EXPECT_EQ(new_pairs(s, 11, 1), (Pairs{{11, 1}}));
  EXPECT_EQ(s->win_start, 8u);

  // 0 and 1 leave the window where it is.
  EXPECT_EQ(new_pairs(s, 0, 5), Pairs{});
  EXPECT_EQ(new_pairs(s, 1, 5), Pairs{});
  EXPECT_EQ(s->win_start, 8u);
  EXPECT_EQ(s->win_end, 18u);

  // Walk the windows one at a time as facset_new does for 97.
  for (uint64_t w = 18; w < 98; w += 10) {
    sieve_generate_seg(s, s->win_end);
    EXPECT_EQ(s->win_start, w);
    EXPECT_EQ(s->win_end, w + 10);
  }
  sieve_free(s);

  s = sieve_new(100);
  EXPECT_EQ(new_pairs(s, 8, 1), (Pairs{{2, 3}}));
  EXPECT_EQ(new_pairs(s, 97, 1), (Pairs{{97, 1}}));
  EXPECT_EQ(s->win_start, 88u);
  EXPECT_EQ(s->win_end, 98u);
  EXPECT_EQ(list_of(s, 97), Pairs{});
  EXPECT_EQ(list_of(s, 96), (Pairs{{2, 5}, {3, 1}}));
  // The last window is cut at n.
  EXPECT_EQ(new_pairs(s, 100, 2), (Pairs{{2, 4}, {5, 4}}));
  EXPECT_EQ(s->win_start, 98u);
  EXPECT_EQ(s->win_end, 101u);
  sieve_generate_seg(s, 101);   // at n: nothing happens
  EXPECT_EQ(s->win_start, 98u);
  sieve_free(s);
  EXPECT_EQ(mp_mem_stats[MP_TAG_SIEVE].cur.load(), sieve0);
}

TEST(Sieve, PrimesAndSmallProducts) {
  SieveTable *s = sieve_new(100);
  struct Case {
    uint64_t v, pow;
    Pairs want;
  } cases[] = {
      {2, 1, {{2, 1}}},       {3, 4, {{3, 4}}},
      {7, 3, {{7, 3}}},       {64, 2, {{2, 12}}},
      {66, 3, {{2, 3}, {3, 3}, {11, 3}}},
      {78, 1, {{2, 1}, {3, 1}, {13, 1}}},
      {89, 7, {{89, 7}}},     {98, 1, {{2, 1}, {7, 2}}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(new_pairs(s, c.v, c.pow), c.want) << "v=" << c.v;
  sieve_free(s);
}

TEST(Sieve, EveryValueMatchesTrialDivision) {
  std::mt19937_64 rng(7101);
  for (uint64_t max : {1u, 2u, 3u, 4u, 8u, 9u, 100u, 121u, 1000u, 65537u,
                       250000u}) {
    SieveTable *s = sieve_new(max);
    for (uint64_t v = 0; v <= max; v++) {
      uint64_t pow = 1 + rng() % 3;
      ASSERT_EQ(new_pairs(s, v, pow), trial_factor(v, pow))
          << "max=" << max << " v=" << v << " pow=" << pow;
    }
    sieve_free(s);
  }
}

TEST(Sieve, TermFactorsOfALargerTable) {
  // Sized for the largest value, asked in increasing order with gaps, the way
  // a splitting machine asks for 6k-5, 2k-1 and so on.
  const uint64_t K = 40000;
  SieveTable *a = sieve_new(6 * K), *b = sieve_new(2 * K), *c = sieve_new(K);
  for (uint64_t k = 1; k <= K; k++) {
    ASSERT_EQ(new_pairs(a, 6 * k - 5, 1), trial_factor(6 * k - 5, 1)) << k;
    ASSERT_EQ(new_pairs(a, 6 * k - 1, 3), trial_factor(6 * k - 1, 3)) << k;
    ASSERT_EQ(new_pairs(b, 2 * k - 1, 1), trial_factor(2 * k - 1, 1)) << k;
    ASSERT_EQ(new_pairs(c, k, 3), trial_factor(k, 3)) << k;
  }
  sieve_free(a);
  sieve_free(b);
  sieve_free(c);
}

// A factorisation of v is right when its primes strictly increase, each is
// prime and their powers multiply to v.
void check_factorisation(const Pairs &f, uint64_t v) {
  unsigned __int128 prod = 1;
  uint64_t prev = 0;
  for (auto [p, e] : f) {
    ASSERT_GT(p, prev) << "v=" << v;
    ASSERT_TRUE(ref_is_prime(p)) << "v=" << v << " p=" << p;
    for (uint64_t i = 0; i < e; i++) {
      prod *= p;
      ASSERT_LE(prod, (unsigned __int128)v) << "v=" << v;
    }
    prev = p;
  }
  ASSERT_EQ(prod, (unsigned __int128)v);
}

TEST(Sieve, LargeValuesAcrossWindowsAndJumps) {
  // r = 2^20: windows of about a million values.
  const uint64_t top = (1ULL << 40) + (1ULL << 20);
  SieveTable *s = sieve_new(top);
  EXPECT_EQ(s->sieve_seg_len, 1 << 20);
  EXPECT_EQ(new_pairs(s, 1ULL << 40, 3), (Pairs{{2, 120}}));
  // Below the window: reopened at first.  Then by continuation across a
  // window boundary into the last window, which is cut at n.
  uint64_t first = (1ULL << 40) - 4000;
  for (uint64_t v = first; v < first + 8000; v++)
    ASSERT_NO_FATAL_FAILURE(check_factorisation(new_pairs(s, v, 1), v));
  uint64_t boundary = s->win_end;
  for (uint64_t v = boundary - 3000; v < boundary + 3000; v++)
    ASSERT_NO_FATAL_FAILURE(check_factorisation(new_pairs(s, v, 1), v));
  for (uint64_t v = top - 2000; v <= top; v++)
    ASSERT_NO_FATAL_FAILURE(check_factorisation(new_pairs(s, v, 1), v));
  EXPECT_EQ(s->win_end, top + 1);
  // 6q for a prime q above the small primes.
  uint64_t q = (1ULL << 20) + 1;
  while (!ref_is_prime(q)) q++;
  EXPECT_EQ(new_pairs(s, 6 * q, 2), (Pairs{{2, 2}, {3, 2}, {q, 2}}));
  sieve_free(s);
}

TEST(Sieve, SmallerRequestReopensTheWindow) {
  SieveTable *s = sieve_new(10000);
  for (uint64_t v : {9000u, 9001u, 5000u, 5001u, 30u, 9999u, 2u})
    EXPECT_EQ(new_pairs(s, v, 2), trial_factor(v, 2)) << v;
  sieve_free(s);
}

TEST(SieveDeathTest, ValueAtTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SieveTable *s = sieve_new(100);
  FacSet f;
  EXPECT_DEATH(facset_new(&f, s, 101, 1), "val < s->n");
  sieve_free(s);
}

}  // namespace

// Factor sets in memory: products, cancellation of the common part with the
// matching exact division of big integers, and the integer value, checked
// against exponent maps and GMP.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "facset/facset.h"
#include "oracle_factor.h"

namespace {

typedef std::vector<std::pair<uint64_t, uint64_t>> Pairs;
typedef std::map<uint64_t, uint64_t> Exponents;

// A record full of garbage, as an output that must not be looked at.
void garbage(FacSet *f) { memset((void *)f, 0xa5, sizeof *f); }

// In-memory set holding pairs (sorted by the caller).
void make_set(FacSet *f, const Pairs &p) {
  FacSet a, b;
  facset_init(&a);
  facset_init(&b);
  // Build through facset_mul so that long sets get their own heap array.
  for (size_t i = 0; i < p.size(); i++) {
    FacSet one;
    facset_init(&one);
    one.pairs[0] = {p[i].first, p[i].second};
    one.len = 1;
    garbage(&b);
    facset_mul(&b, &a, &one);
    facset_clear(&a);
    facset_move(&a, &b);
  }
  facset_move(f, &a);
}

Pairs pairs_of(const FacSet &s) {
  Pairs r;
  for (int64_t i = 0; i < s.len; i++)
    r.push_back({s.pairs[i].prime, s.pairs[i].power});
  return r;
}

// Pairs of nonzero power.
Pairs nonzero(const Pairs &p) {
  Pairs r;
  for (auto &x : p)
    if (x.second) r.push_back(x);
  return r;
}

Pairs to_pairs(const Exponents &e) {
  Pairs r;
  for (auto [p, k] : e)
    if (k) r.push_back({p, k});
  return r;
}

void set_int(mp_int *z, const Limbs &a) {
  mpz_init(z);
  mpt_resize(z, (int64_t)a.size(), MP_PLACE_RAM);
  if (!a.empty()) memcpy(z->limbs, a.data(), a.size() * sizeof(uint64_t));
  z->negative = 0;
}

Limbs get_int(const mp_int *z) {
  EXPECT_FALSE(mpt_on_disk(z));
  EXPECT_EQ(z->negative, 0);
  return Limbs(z->limbs, z->limbs + z->len);
}

std::vector<uint64_t> random_primes(std::mt19937_64 &rng, int64_t count,
                                    uint64_t below) {
  std::vector<uint64_t> r;
  while ((int64_t)r.size() < count) {
    uint64_t v = 2 + rng() % (below - 2);
    if (ref_is_prime(v)) r.push_back(v);
  }
  std::sort(r.begin(), r.end());
  r.erase(std::unique(r.begin(), r.end()), r.end());
  return r;
}

TEST(FacSet, MulExample) {
  FacSet a, b, r;
  make_set(&a, {{2, 3}, {5, 1}});
  make_set(&b, {{3, 1}, {5, 2}});
  garbage(&r);
  facset_mul(&r, &a, &b);
  EXPECT_EQ(pairs_of(r), (Pairs{{2, 3}, {3, 1}, {5, 3}}));
  EXPECT_EQ(r.pairs, r.inline_pairs);
  FacSet sq;
  garbage(&sq);
  facset_mul(&sq, &r, &r);
  EXPECT_EQ(pairs_of(sq), (Pairs{{2, 6}, {3, 2}, {5, 6}}));
  for (FacSet *f : {&a, &b, &r, &sq}) facset_clear(f);
}

TEST(FacSet, MulMatchesMergedExponents) {
  std::mt19937_64 rng(31337);
  int64_t fac0 = mp_mem_stats[MP_TAG_FAC].cur.load();
  struct Case {
    int64_t n1, n2;
    uint64_t below;   // primes drawn below this: small pools overlap more
  } cases[] = {{0, 0, 100},    {0, 5, 100},     {1, 1, 10},
               {16, 16, 1000}, {20, 12, 60},    {17, 16, 1ULL << 62},
               {33, 0, 1000},  {40, 40, 300},   {700, 900, 20000},
               {3000, 2500, 1ULL << 40},        {2500, 2500, 30000}};
  for (const Case &c : cases) {
    std::vector<uint64_t> q1 = random_primes(rng, c.n1, c.below);
    std::vector<uint64_t> q2 = random_primes(rng, c.n2, c.below);
    Pairs p1, p2;
    Exponents want;
    for (uint64_t p : q1) {
      uint64_t e = rng() % 4 == 0 ? 0 : 1 + rng() % 100;   // power 0 allowed
      p1.push_back({p, e});
      want[p] += e;
    }
    for (uint64_t p : q2) {
      uint64_t e = 1 + rng() % (1ULL << 40);
      p2.push_back({p, e});
      want[p] += e;
    }
    FacSet a, b, r;
    make_set(&a, p1);
    make_set(&b, p2);
    garbage(&r);
    facset_mul(&r, &a, &b);
    Pairs got = pairs_of(r);
    ASSERT_EQ(nonzero(got), to_pairs(want)) << "n1=" << c.n1 << " n2=" << c.n2;
    ASSERT_EQ(got.size(), want.size());   // a power-0 pair is kept
    ASSERT_EQ(r.pairs == r.inline_pairs, a.len + b.len <= FACSET_INLINE_PAIRS);
    // The operands are untouched.
    ASSERT_EQ(pairs_of(a), p1);
    ASSERT_EQ(pairs_of(b), p2);
    for (FacSet *f : {&a, &b, &r}) facset_clear(f);
  }
  EXPECT_EQ(mp_mem_stats[MP_TAG_FAC].cur.load(), fac0);
}

// The one-pass product of a term's few sets gives what pairwise products
// give, power-0 pairs included; past inline storage it falls back to them.
TEST(FacSet, MulFewMatchesPairwiseProducts) {
  std::mt19937_64 rng(2024);
  int64_t fac0 = mp_mem_stats[MP_TAG_FAC].cur.load();
  struct Case {
    std::vector<int64_t> lens;
    uint64_t below;
  } cases[] = {{{0, 0}, 50},          {{3, 0, 2, 1}, 20},   {{5, 5, 5, 2}, 40},
               {{1, 1, 1, 1}, 3},     {{8, 8, 8, 8}, 1000}, {{15, 15, 2}, 200},
               {{16, 16, 1}, 100000}, {{12, 12, 12}, 60}};
  for (const Case &c : cases) {
    std::vector<Pairs> ps;
    std::vector<FacSet> sets(c.lens.size());
    std::vector<FacSet *> ptrs;
    Exponents want;
    for (size_t i = 0; i < c.lens.size(); i++) {
      Pairs p;
      for (uint64_t q : random_primes(rng, c.lens[i], c.below)) {
        uint64_t e = rng() % 5 == 0 ? 0 : 1 + rng() % 7;
        p.push_back({q, e});
        want[q] += e;
      }
      make_set(&sets[i], p);
      ptrs.push_back(&sets[i]);
    }
    FacSet r;
    garbage(&r);
    facset_mul_few(&r, ptrs.data(), (int)ptrs.size());
    Pairs got = pairs_of(r);
    ASSERT_EQ(nonzero(got), to_pairs(want)) << "below=" << c.below;
    ASSERT_EQ(got.size(), want.size());   // a power-0 pair is kept
    for (size_t i = 1; i < got.size(); i++) ASSERT_LT(got[i - 1].first, got[i].first);
    facset_clear(&r);
    for (FacSet &f : sets) facset_clear(&f);
  }
  EXPECT_EQ(mp_mem_stats[MP_TAG_FAC].cur.load(), fac0);
}

TEST(FacSet, LargeOverlappingProductIsShrunk) {
  std::mt19937_64 rng(5);
  Pairs p;
  for (uint64_t q : random_primes(rng, 3000, 1000000)) p.push_back({q, 1});
  FacSet a, r;
  make_set(&a, p);
  garbage(&r);
  facset_mul(&r, &a, &a);   // len n, capacity 2n
  ASSERT_EQ(r.len, (int64_t)p.size());
  EXPECT_LT(malloc_usable_size(r.pairs),
            (2 * p.size() - FACSET_SHRINK_SLACK) * sizeof(FacPair));
  for (int64_t i = 0; i < r.len; i++) ASSERT_EQ(r.pairs[i].power, 2u);
  facset_clear(&a);
  facset_clear(&r);
}

TEST(FacSet, MoveKeepsThePairs) {
  for (int n : {0, 3, FACSET_INLINE_PAIRS, 100}) {
    Pairs p;
    for (int i = 0; i < n; i++) p.push_back({(uint64_t)(2 * i + 3), (uint64_t)i});
    FacSet a, b;
    make_set(&a, p);
    garbage(&b);
    facset_move(&b, &a);
    EXPECT_EQ(pairs_of(b), p);
    EXPECT_EQ(b.pairs == b.inline_pairs, n <= FACSET_INLINE_PAIRS);
    EXPECT_EQ(a.len, 0);
    EXPECT_FALSE(facset_on_disk(&a));
    facset_clear(&a);
    facset_clear(&b);
  }
}

// ---------------------------------------------------------------------------
// Integer value
// ---------------------------------------------------------------------------

TEST(FacSetValue, WordPacking) {
  const uint64_t big = 18446744073709551557ULL;   // largest 64-bit prime
  const uint64_t p3_40 = 12157665459056928801ULL;  // 3^40 < 2^64 < 3^41
  struct Case {
    Pairs set;
    std::vector<uint64_t> words;
  } cases[] = {
      {{}, {}},
      {{{2, 0}, {3, 0}}, {}},
      {{{2, 3}, {3, 1}, {5, 1}}, {120}},
      {{{2, 63}}, {1ULL << 63}},
      {{{2, 64}}, {1ULL << 63, 2}},
      {{{2, 63}, {3, 1}}, {1ULL << 63, 3}},
      {{{3, 41}}, {p3_40, 3}},
      {{{2, 1}, {big, 2}, {1ULL << 32 | 15, 0}}, {2, big, big}},
  };
  for (const Case &c : cases) {
    FacSet f;
    make_set(&f, c.set);
    uint64_t *w = nullptr;
    int64_t cap = 0;
    int64_t n = facset_to_words(&f, &w, &cap);
    EXPECT_EQ(std::vector<uint64_t>(w, w + n), c.words);
    mp_free(w, MP_TAG_FAC);
    facset_clear(&f);
  }
}

TEST(FacSetValue, WordsMultiplyToTheValue) {
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 30; round++) {
    int64_t n = round < 10 ? round : rng() % 3000;
    Pairs p;
    // Small primes with high powers fill words with many factors; large
    // ones leave words partly empty.
    uint64_t below = round % 3 == 0 ? 200 : round % 3 == 1 ? 1ULL << 33 : ~0ULL;
    uint64_t max_pow = round % 3 == 0 ? 300 : 3;
    for (uint64_t q : random_primes(rng, n, below))
      p.push_back({q, rng() % 8 == 0 ? 0 : 1 + rng() % max_pow});
    FacSet f;
    make_set(&f, p);
    uint64_t *w = nullptr;
    int64_t cap = 0;
    int64_t nw = facset_to_words(&f, &w, &cap);
    BasePowers bp;
    for (int64_t i = 0; i < nw; i++) {
      ASSERT_GT(w[i], 1u);
      bp.push_back({w[i], 1});
    }
    ASSERT_EQ(ref_power_product(bp), ref_power_product(p)) << "round " << round;
    mp_int v;
    mpz_init(&v);
    facset_value(&v, &f);
    ASSERT_EQ(get_int(&v), ref_power_product(p)) << "round " << round;
    mpz_clear(&v);
    mp_free(w, MP_TAG_FAC);
    facset_clear(&f);
  }
}

TEST(FacSetValue, ProductTreeMatchesGmp) {
  std::mt19937_64 rng(77);
  for (int64_t n : {1, 2, 3, 5, 8, 23, 24, 25, 74, 75, 76, 150, 1000, 4097}) {
    for (LimbPattern pat : {LimbPattern::Random, LimbPattern::AllOnes}) {
      Limbs w = random_limbs(rng, n, pat);
      for (auto &x : w) x |= 2;   // nonzero, not one
      BasePowers bp;
      for (uint64_t x : w) bp.push_back({x, 1});
      mp_int r;
      mpz_init(&r);
      mpz_set_ui(&r, 12345);   // overwritten
      prod_words(&r, w.data(), 0, n);
      ASSERT_EQ(get_int(&r), ref_power_product(bp)) << "n=" << n;
      if (n > 2) {
        BasePowers mid(bp.begin() + 1, bp.end() - 1);
        prod_words(&r, w.data(), 1, n - 1);
        ASSERT_EQ(get_int(&r), ref_power_product(mid)) << "n=" << n;
      }
      mpz_clear(&r);
    }
  }
}

// ---------------------------------------------------------------------------
// Cancellation of the common part
// ---------------------------------------------------------------------------

TEST(FacSetDiv, ExampleInPlace) {
  FacSet g120, q8;
  make_set(&g120, {{2, 3}, {3, 1}, {5, 1}});
  make_set(&q8, {{2, 3}});
  mp_int m1, m2;
  set_int(&m1, {120 * 7});
  set_int(&m2, {8 * 11});
  facset_div_gcd1(&g120, &q8, &g120, &q8, &m1, &m2, &m1, &m2);
  EXPECT_EQ(nonzero(pairs_of(g120)), (Pairs{{3, 1}, {5, 1}}));
  EXPECT_EQ(pairs_of(q8), (Pairs{{2, 0}}));
  EXPECT_EQ(q8.len, 1);
  EXPECT_EQ(get_int(&m1), (Limbs{15 * 7}));
  EXPECT_EQ(get_int(&m2), (Limbs{11}));
  mpz_clear(&m1);
  mpz_clear(&m2);
  facset_clear(&g120);
  facset_clear(&q8);
}

TEST(FacSetDiv, ExampleNotInPlace) {
  FacSet g120, q8, r1, r2;
  make_set(&g120, {{2, 3}, {3, 1}, {5, 1}});
  make_set(&q8, {{2, 3}});
  garbage(&r1);
  garbage(&r2);
  mp_int m1, m2, o1, o2;
  set_int(&m1, {120});
  set_int(&m2, {8});
  set_int(&o1, {999});
  set_int(&o2, {999});
  facset_div_gcd1(&r1, &r2, &g120, &q8, &o1, &o2, &m1, &m2);
  EXPECT_EQ(pairs_of(r1), (Pairs{{3, 1}, {5, 1}}));
  EXPECT_EQ(pairs_of(r2), Pairs{});
  EXPECT_EQ(pairs_of(g120), (Pairs{{2, 3}, {3, 1}, {5, 1}}));
  EXPECT_EQ(pairs_of(q8), (Pairs{{2, 3}}));
  EXPECT_EQ(get_int(&o1), (Limbs{15}));
  EXPECT_EQ(get_int(&o2), (Limbs{1}));
  EXPECT_EQ(get_int(&m1), (Limbs{120}));
  EXPECT_EQ(get_int(&m2), (Limbs{8}));
  for (mp_int *z : {&m1, &m2, &o1, &o2}) mpz_clear(z);
  for (FacSet *f : {&g120, &q8, &r1, &r2}) facset_clear(f);
}

TEST(FacSetDiv, NoCommonPrimeLeavesTheIntegers) {
  const Pairs p1 = {{2, 5}, {7, 1}, {13, 0}}, p2 = {{3, 2}, {13, 4}};
  std::mt19937_64 rng(3);
  Limbs v1 = random_limbs_top(rng, 40), v2 = random_limbs_top(rng, 3);
  for (int mode = 0; mode < 3; mode++) {
    // 0: in place; 1: sets not in place, integers in place; 2: all distinct.
    FacSet a1, a2, r1, r2;
    make_set(&a1, p1);
    make_set(&a2, p2);
    garbage(&r1);
    garbage(&r2);
    mp_int m1, m2, o1, o2;
    set_int(&m1, v1);
    set_int(&m2, v2);
    mpz_init(&o1);
    mpz_init(&o2);
    mp_int *out1 = mode == 2 ? &o1 : &m1, *out2 = mode == 2 ? &o2 : &m2;
    if (mode == 0) {
      facset_div_gcd1(&a1, &a2, &a1, &a2, out1, out2, &m1, &m2);
      EXPECT_EQ(pairs_of(a1), p1);
      EXPECT_EQ(pairs_of(a2), p2);
    } else {
      facset_div_gcd1(&r1, &r2, &a1, &a2, out1, out2, &m1, &m2);
      EXPECT_EQ(pairs_of(r1), nonzero(p1));
      EXPECT_EQ(pairs_of(r2), p2);
      facset_clear(&r1);
      facset_clear(&r2);
    }
    EXPECT_EQ(get_int(out1), v1) << mode;
    EXPECT_EQ(get_int(out2), v2) << mode;
    EXPECT_EQ(get_int(&m1), v1) << mode;
    EXPECT_EQ(get_int(&m2), v2) << mode;
    if (mode == 2) {
      EXPECT_NE(o1.limbs, m1.limbs);   // a copy, not a share
    }
    for (mp_int *z : {&m1, &m2, &o1, &o2}) mpz_clear(z);
    facset_clear(&a1);
    facset_clear(&a2);
  }
}

// Factorisation by trial division, independent of the sieve.
void add_factors(Exponents *e, uint64_t v, uint64_t pow) {
  for (uint64_t p = 2; p * p <= v; p++)
    while (v % p == 0) {
      (*e)[p] += pow;
      v /= p;
    }
  if (v > 1) (*e)[v] += pow;
}

// The value of a product of term factors as a factor set: the terms' sets
// from the sieve, multiplied by a balanced tree like the binary splitting.
void product_set(FacSet *r, SieveTable *s, const BasePowers &terms, size_t lo,
                 size_t hi) {
  if (hi - lo == 1) {
    facset_new(r, s, terms[lo].first, terms[lo].second);
    return;
  }
  size_t mid = (lo + hi) / 2;
  FacSet a, b;
  product_set(&a, s, terms, lo, mid);
  product_set(&b, s, terms, mid, hi);
  garbage(r);
  facset_mul(r, &a, &b);
  facset_clear(&a);
  facset_clear(&b);
}

// A term's G set in one pass gives what the sets of its values and the
// pairwise products give: term factors of a splitting, values 0 and 1, a
// constant with a power-0 pair, and values whose factors overflow inline
// storage together with a long constant.
TEST(FacSet, NewProductMatchesSetsOfItsValues) {
  int64_t fac0 = mp_mem_stats[MP_TAG_FAC].cur.load();
  Pairs many;   // the first 29 primes: with 2 * 3 * 5 * 7 past 32 pairs
  for (uint64_t p = 2; many.size() < 29; p++) {
    Exponents e;
    add_factors(&e, p, 1);
    if (e.size() == 1 && e.begin()->second == 1) many.push_back({p, 1});
  }
  struct Case {
    Pairs c;
    uint64_t k_lo, k_hi;   // terms k of the values 6k-5, 2k-1, 6k-1
    std::vector<uint64_t> extra;   // if set: these three values instead
  } cases[] = {{{{2, 3}, {3, 1}}, 1, 3000, {}},
               {{{2, 3}, {3, 0}, {5, 2}}, 1, 50, {}},
               {{}, 1000, 1200, {}},
               {{{3, 1}}, 1, 1, {0, 1, 9}},
               {many, 1, 1, {210, 2 * 3 * 5 * 7 * 11, 13 * 17 * 19 * 23}}};
  for (const Case &c : cases) {
    uint64_t top = 6 * c.k_hi;
    for (uint64_t v : c.extra) top = std::max(top, v);
    SieveTable *t6 = sieve_new(top), *t2 = sieve_new(top);
    SieveTable *r6 = sieve_new(top), *r2 = sieve_new(top);
    FacSet cs;
    make_set(&cs, c.c);
    for (uint64_t k = c.k_lo; k <= c.k_hi; k++) {
      uint64_t vals[3] = {6 * k - 5, 2 * k - 1, 6 * k - 1};
      if (!c.extra.empty()) std::copy(c.extra.begin(), c.extra.end(), vals);
      SieveTable *const tabs[3] = {t6, t2, t6}, *const refs[3] = {r6, r2, r6};
      FacSet r, f[3];
      garbage(&r);
      facset_new_product(&r, tabs, vals, 3, &cs);
      for (int i = 0; i < 3; i++) facset_new(&f[i], refs[i], vals[i], 1);
      FacSet *const parts[4] = {&f[0], &f[1], &f[2], &cs};
      FacSet want;
      facset_mul_few(&want, parts, 4);
      ASSERT_EQ(pairs_of(r), pairs_of(want)) << "k=" << k;
      Exponents e;
      for (auto [p, x] : c.c) e[p] += x;
      for (uint64_t v : vals) add_factors(&e, v, 1);
      ASSERT_EQ(nonzero(pairs_of(r)), to_pairs(e)) << "k=" << k;
      // A term's set needs no allocation.
      if (c.c.size() < 8) {
        ASSERT_EQ(r.pairs, r.inline_pairs);
      }
      for (FacSet *x : {&r, &want, &f[0], &f[1], &f[2]}) facset_clear(x);
    }
    facset_clear(&cs);
    for (SieveTable *t : {t6, t2, r6, r2}) sieve_free(t);
  }
  EXPECT_EQ(mp_mem_stats[MP_TAG_FAC].cur.load(), fac0);
}

TEST(FacSetDiv, RandomProductsAgreeWithGmp) {
  std::mt19937_64 rng(424242);
  const uint64_t max = 3000000;
  for (int round = 0; round < 40; round++) {
    // Term factors in increasing order (one table per operand, asked the way
    // the splitting asks), random powers, plus a cofactor outside the set.
    size_t n1 = round < 8 ? 1 + round : 1 + rng() % 600;
    size_t n2 = round < 8 ? 1 + (round * 3) % 5 : 1 + rng() % 600;
    uint64_t vmax = round % 4 == 0 ? 200 : round % 4 == 1 ? 5000 : max;
    auto terms = [&](size_t n) {
      BasePowers t;
      for (size_t i = 0; i < n; i++)
        t.push_back({1 + rng() % vmax, 1 + (rng() % 4 == 0 ? rng() % 5 : 0)});
      std::sort(t.begin(), t.end());
      return t;
    };
    BasePowers t1 = terms(n1), t2 = terms(n2);
    SieveTable *s1 = sieve_new(max), *s2 = sieve_new(max);
    FacSet a1, a2;
    product_set(&a1, s1, t1, 0, t1.size());
    product_set(&a2, s2, t2, 0, t2.size());
    sieve_free(s1);
    sieve_free(s2);

    Exponents e1, e2;
    for (auto [v, k] : t1) add_factors(&e1, v, k);
    for (auto [v, k] : t2) add_factors(&e2, v, k);
    ASSERT_EQ(pairs_of(a1), to_pairs(e1));
    Exponents eg, er1 = e1, er2 = e2;
    for (auto [p, k] : e1)
      if (e2.count(p)) {
        uint64_t m = std::min(k, e2[p]);
        eg[p] = m;
        er1[p] -= m;
        er2[p] -= m;
      }

    Limbs v1 = ref_power_product(t1), v2 = ref_power_product(t2);
    Limbs g = ref_gcd(v1, v2);
    ASSERT_EQ(g, ref_power_product(to_pairs(eg)));
    // Some quotients long enough for the division through floating point.
    int64_t c1_len = round % 5 == 4 ? 430 + rng() % 100 : 1 + rng() % 20;
    Limbs c1 = random_limbs_top(rng, c1_len),
          c2 = random_limbs_top(rng, rng() % 3 + 1);
    Limbs m1v = ref_mul(v1, c1), m2v = ref_mul(v2, c2), q1, q2, rem;
    ref_divrem(m1v, g, &q1, &rem);
    ref_divrem(m2v, g, &q2, &rem);

    bool in_place = round % 2 == 0;
    FacSet r1, r2;
    mp_int m1, m2, o1, o2;
    set_int(&m1, m1v);
    set_int(&m2, m2v);
    mpz_init(&o1);
    mpz_init(&o2);
    mpz_set_ui(&o1, 5);
    if (in_place) {
      facset_div_gcd1(&a1, &a2, &a1, &a2, &m1, &m2, &m1, &m2);
      ASSERT_EQ(nonzero(pairs_of(a1)), to_pairs(er1)) << "round " << round;
      ASSERT_EQ(nonzero(pairs_of(a2)), to_pairs(er2)) << "round " << round;
      ASSERT_EQ(get_int(&m1), q1) << "round " << round << " |m1|="
                                  << m1v.size() << " |g|=" << g.size();
      ASSERT_EQ(get_int(&m2), q2) << "round " << round;
    } else {
      garbage(&r1);
      garbage(&r2);
      facset_div_gcd1(&r1, &r2, &a1, &a2, &o1, &o2, &m1, &m2);
      ASSERT_EQ(pairs_of(r1), to_pairs(er1)) << "round " << round;
      ASSERT_EQ(pairs_of(r2), to_pairs(er2)) << "round " << round;
      ASSERT_EQ(pairs_of(a1), to_pairs(e1)) << "round " << round;
      ASSERT_EQ(get_int(&o1), q1) << "round " << round << " |m1|=" << m1v.size()
                                  << " |g|=" << g.size();
      ASSERT_EQ(get_int(&o2), q2) << "round " << round;
      ASSERT_EQ(get_int(&m1), m1v);
      facset_clear(&r1);
      facset_clear(&r2);
    }
    for (mp_int *z : {&m1, &m2, &o1, &o2}) mpz_clear(z);
    facset_clear(&a1);
    facset_clear(&a2);
  }
}

// With a bound the in-place cancellation looks only at primes up to it:
// a bound at or above every common prime gives what the full one gives;
// a lower one leaves the common primes above it in both sets and integers.
TEST(FacSetDiv, BoundedCancellationStopsAtTheBound) {
  std::mt19937_64 rng(8088);
  const uint64_t max = 100000;
  for (int round = 0; round < 24; round++) {
    auto terms = [&](size_t n) {
      BasePowers t;
      for (size_t i = 0; i < n; i++)
        t.push_back({2 + rng() % (round < 12 ? 300 : max), 1 + rng() % 3});
      std::sort(t.begin(), t.end());
      return t;
    };
    BasePowers t1 = terms(1 + rng() % 80), t2 = terms(1 + rng() % 80);
    Exponents e1, e2;
    for (auto [v, k] : t1) add_factors(&e1, v, k);
    for (auto [v, k] : t2) add_factors(&e2, v, k);
    std::vector<uint64_t> common;
    for (auto [p, k] : e1)
      if (e2.count(p)) common.push_back(p);
    std::vector<uint64_t> bounds = {UINT64_MAX, 1, 0};
    if (!common.empty()) {
      bounds.push_back(common.back());
      bounds.push_back(common[common.size() / 2]);
      bounds.push_back(common[common.size() / 2] - 1);
    }
    for (uint64_t bound : bounds) {
      SieveTable *s1 = sieve_new(max), *s2 = sieve_new(max);
      FacSet a1, a2;
      product_set(&a1, s1, t1, 0, t1.size());
      product_set(&a2, s2, t2, 0, t2.size());
      sieve_free(s1);
      sieve_free(s2);
      Exponents eg, er1 = e1, er2 = e2;
      for (uint64_t p : common)
        if (p <= bound) {
          uint64_t m = std::min(e1[p], e2[p]);
          eg[p] = m;
          er1[p] -= m;
          er2[p] -= m;
        }
      Limbs c1 = random_limbs_top(rng, 1 + rng() % 5), c2 = random_limbs_top(rng, 2);
      Limbs m1v = ref_mul(ref_power_product(t1), c1),
            m2v = ref_mul(ref_power_product(t2), c2);
      Limbs g = ref_power_product(to_pairs(eg)), q1, q2, rem;
      ref_divrem(m1v, g, &q1, &rem);
      ref_divrem(m2v, g, &q2, &rem);
      mp_int m1, m2;
      set_int(&m1, m1v);
      set_int(&m2, m2v);
      facset_div_gcd1_below(&a1, &a2, &a1, &a2, &m1, &m2, &m1, &m2, bound);
      ASSERT_EQ(nonzero(pairs_of(a1)), to_pairs(er1)) << "round " << round << " bound " << bound;
      ASSERT_EQ(nonzero(pairs_of(a2)), to_pairs(er2)) << "round " << round << " bound " << bound;
      ASSERT_EQ(get_int(&m1), q1) << "round " << round << " bound " << bound;
      ASSERT_EQ(get_int(&m2), q2) << "round " << round << " bound " << bound;
      mpz_clear(&m1);
      mpz_clear(&m2);
      facset_clear(&a1);
      facset_clear(&a2);
    }
  }
}

// A common part of one word is divided out in place by that word: powers of
// two alone, odd ones, both, values just below 2^64, dividends of one limb
// and of many, quotients one limb shorter than the dividend.
TEST(FacSetDiv, OneWordCommonPartInPlace) {
  std::mt19937_64 rng(6464);
  // 2^63; 3^40 (64 bits, odd); 2 * 3 * ... * 47 (53 bits); 2^5 * 7^2 * 13.
  const Pairs commons[] = {{{2, 63}}, {{3, 40}}, {{2, 1}, {3, 1}, {5, 1}, {7, 1},
                           {11, 1}, {13, 1}, {17, 1}, {19, 1}, {23, 1}, {29, 1},
                           {31, 1}, {37, 1}, {41, 1}, {43, 1}, {47, 1}},
                           {{2, 5}, {7, 2}, {13, 1}}};
  for (const Pairs &common : commons)
    for (int64_t len : {0, 1, 2, 40}) {
      // a1 = common * 101, a2 = common * 103: g is the common part.
      Exponents e1, e2;
      for (auto [p, k] : common) e1[p] = e2[p] = k;
      e1[101] = 1;
      e2[103] = 1;
      FacSet a1, a2;
      make_set(&a1, to_pairs(e1));
      make_set(&a2, to_pairs(e2));
      Limbs g = ref_power_product(common);
      ASSERT_EQ(g.size(), 1u);
      // With len 0 the cofactor is 1: the quotient is one limb shorter.
      Limbs c1 = len ? random_limbs_top(rng, len) : Limbs{1};
      Limbs c2 = random_limbs_top(rng, len + 1);
      Limbs m1v = ref_mul(ref_mul(g, {101}), c1), m2v = ref_mul(ref_mul(g, {103}), c2);
      mp_int m1, m2;
      set_int(&m1, m1v);
      set_int(&m2, m2v);
      facset_div_gcd1(&a1, &a2, &a1, &a2, &m1, &m2, &m1, &m2);
      EXPECT_EQ(nonzero(pairs_of(a1)), (Pairs{{101, 1}}));
      EXPECT_EQ(nonzero(pairs_of(a2)), (Pairs{{103, 1}}));
      EXPECT_EQ(get_int(&m1), ref_mul({101}, c1)) << "len " << len;
      EXPECT_EQ(get_int(&m2), ref_mul({103}, c2)) << "len " << len;
      mpz_clear(&m1);
      mpz_clear(&m2);
      facset_clear(&a1);
      facset_clear(&a2);
    }
}

// An integer that the common part does not divide (a fault of the caller or
// of the machine) ends the run instead of leaving a wrong quotient: bits
// lost below a power of two, a remainder of an odd divisor.
TEST(FacSetDivDeathTest, OneWordDivisionThatIsNotExact) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Pairs common;
    Limbs m1;
  } cases[] = {{{{2, 3}}, {8 * 5 + 4}}, {{{3, 2}}, {9 * 7 + 3}},
               {{{2, 1}, {3, 1}}, {0, 6 * 5 + 1}}};
  for (const Case &c : cases) {
    FacSet a1, a2;
    make_set(&a1, c.common);
    make_set(&a2, c.common);
    mp_int m1, m2;
    set_int(&m1, c.m1);
    set_int(&m2, ref_power_product(c.common));
    EXPECT_EXIT(facset_div_gcd1(&a1, &a2, &a1, &a2, &m1, &m2, &m1, &m2),
                ::testing::ExitedWithCode(1), "computed wrong: an exact division of");
    mpz_clear(&m1);
    mpz_clear(&m2);
    facset_clear(&a1);
    facset_clear(&a2);
  }
}

TEST(FacSetDivDeathTest, SameOperandTwice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FacSet a;
  make_set(&a, {{2, 1}});
  mp_int m1, m2;
  EXPECT_DEATH(facset_div_gcd1(&a, &a, &a, &a, &m1, &m2, &m1, &m2),
               "a1 != a2");
  facset_clear(&a);
}

}  // namespace

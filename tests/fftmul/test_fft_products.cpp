// FFT products against GMP, once per kernel set: plain products from the
// transform threshold up to millions of limbs (one and two levels, squares,
// unbalanced operands), cyclic and negacyclic products with folding
// operands, and the CRT method under a tight memory budget.
#include <gtest/gtest.h>

#include <random>

#include "fft_test_util.h"
#include "mpz_testutil.h"
#include "nttmul/nttmul.h"

namespace {

const LimbPattern kPatterns[] = {LimbPattern::Random, LimbPattern::Runs,
                                 LimbPattern::AllOnes, LimbPattern::HighBit};

class FftProducts : public KernelSetTest {};

// r = a*b through the front end against GMP, operands at offsets inside
// their tables and left unchanged, the result over garbage.
void check_plain(std::mt19937_64 &rng, int64_t na, int64_t nb, int k,
                 bool square = false) {
  SCOPED_TRACE(::testing::Message() << "na=" << na << " nb=" << nb
                                    << " pattern=" << k % 4
                                    << " square=" << square);
  Limbs a = random_limbs(rng, na + 2, kPatterns[k % 4]);
  Limbs b = random_limbs(rng, nb + 1, kPatterns[(k / 4 + 1) % 4]);
  Tab ta(a), tb(b), r(Limbs(5, GARBAGE_LIMB));
  int64_t nr = square ? 2 * na : na + nb;
  int64_t got = square
                    ? fft_mul_tab(&r, nr, &ta, 2, na, &ta, 2, na, 0, MP_MUL_FULL)
                    : fft_mul_tab(&r, nr, &ta, 2, na, &tb, 1, nb, 0, MP_MUL_FULL);
  ASSERT_EQ(got, nr);
  Limbs xa(a.begin() + 2, a.end()), xb(b.begin() + 1, b.end());
  Limbs want = ref_mul(xa, square ? xa : xb);
  want.resize(nr, 0);
  ASSERT_EQ(r.t.len, nr);
  EXPECT_TRUE(table_all(&r) == want);
  EXPECT_TRUE(table_all(&ta) == a);
  EXPECT_TRUE(table_all(&tb) == b);
}

TEST_P(FftProducts, PlainProductsAgreeWithGmp) {
  std::mt19937_64 rng(601);
  struct Case {
    int64_t na, nb;
  } cases[] = {{75, 75},     {76, 75},     {100, 99},   {128, 75},
               {333, 200},   {1000, 1000}, {1500, 77},  {4000, 3999},
               {5000, 80},   {7001, 5000}, {12345, 100}, {20000, 20000}};
  int k = 0;
  for (auto &c : cases)
    for (int rep = 0; rep < 2; rep++) check_plain(rng, c.na, c.nb, k++);
}

TEST_P(FftProducts, SquaresAgreeWithGmp) {
  std::mt19937_64 rng(602);
  int k = 0;
  for (int64_t n : {75, 200, 3000, 9000, 30000})
    for (int rep = 0; rep < 2; rep++) check_plain(rng, n, n, k++, true);
}

// Roots made without extended precision, as under an emulator whose long
// double is a double: products at the smallest and at two-level lengths,
// where the coefficients leave the least room, stay exact.
TEST_P(FftProducts, RootsWithoutExtendedPrecision) {
  std::mt19937_64 rng(609);
  bool saved = fft_extended_roots;
  fft_extended_roots = false;
  int k = 0;
  for (auto [na, nb] : {std::pair<int64_t, int64_t>{150, 150}, {8659, 794},
                        {20000, 20000}, {100000, 90000}})
    check_plain(rng, na, nb, k++);
  fft_extended_roots = saved;
}

// Just below and just above the two-level switch, and a length whose rows
// and columns take every radix.
TEST_P(FftProducts, OneAndTwoLevelLengths) {
  std::mt19937_64 rng(603);
  int64_t below = 0, above = 0;
  for (int64_t n = 4000; n < 6000 && !(below && above); n += 7) {
    int64_t need;
    int bits;
    int64_t len = fft_choose_len(2 * n, &need, &bits, MP_MUL_FULL);
    if (len <= FFT_ONE_LEVEL_MAX) below = n;
    else if (!above) above = n;
  }
  ASSERT_GT(below, 0);
  ASSERT_GT(above, 0);
  int k = 0;
  for (int64_t n : {below, above})
    for (int rep = 0; rep < 4; rep++) check_plain(rng, n, n, k++);
}

// Products whose transform lengths carry each odd radix (3, 5, 7) and each
// power-of-two remainder (8, 4, 2 first), in one and in two levels.
TEST_P(FftProducts, EveryRadixInProducts) {
  std::mt19937_64 rng(604);
  int64_t lens[] = {64 * 3, 64 * 5, 64 * 7, 64 * 2, 64 * 4, 64 * 8 * 3 * 5,
                    64 * 7 * 9, 64 * 5 * 7 * 4, 64 * 2 * 3 * 5 * 7 * 2};
  int k = 0;
  for (int64_t target : lens) {
    // The longest plain product that still gets this length.
    int64_t n = 1;
    for (int64_t t = 1; t < 100000; t++) {
      int64_t need;
      int bits;
      int64_t len = fft_choose_len(t, &need, &bits, MP_MUL_FULL);
      if (len == target) n = t;
      if (len > target) break;
    }
    ASSERT_GT(n, 1) << target;
    int64_t need;
    int bits;
    ASSERT_EQ(fft_choose_len(n, &need, &bits, MP_MUL_FULL), target);
    check_plain(rng, n - n / 3, n / 3, k++);
  }
}

TEST_P(FftProducts, WrappedProductsAgreeWithGmp) {
  std::mt19937_64 rng(605);
  int k = 0;
  for (mp_mul_kind kind : {MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC})
    for (int64_t m : {75, 100, 1000, 6000, 20000}) {
      // Whatever nr' the transform picks, operands may reach twice it.
      for (int64_t nas : {1, 2, 4})
        for (int64_t nbs : {1, 4}) {
          int64_t na = m * nas / 2 + 1, nb = m * nbs / 2;
          SCOPED_TRACE(::testing::Message() << "kind=" << kind << " m=" << m
                                            << " na=" << na << " nb=" << nb);
          Limbs a = random_limbs(rng, na, kPatterns[k % 4]);
          Limbs b = random_limbs(rng, nb, kPatterns[(k / 4 + 2) % 4]);
          k++;
          Tab ta(a), tb(b), r(Limbs(3, GARBAGE_LIMB));
          int64_t m1 = fft_mul_tab(&r, m, &ta, 0, na, &tb, 0, nb, 0, kind);
          ASSERT_GE(m1, m);
          if (kind == MP_MUL_NEGACYCLIC) {
            ASSERT_EQ(r.t.len, m1 + 1);
            EXPECT_TRUE(table_all(&r) == ref_mul_mod_bp1(a, b, m1));
          } else {
            ASSERT_EQ(r.t.len, m1);
            EXPECT_TRUE(canonical_cyclic(table_all(&r)) ==
                        ref_mul_mod_bm1(a, b, m1));
          }
        }
    }
}

// Operands whose fold carries out of the top (all ones above and below the
// wrap) and values at the modulus.
TEST_P(FftProducts, FoldCarriesAndResiduesAtTheModulus) {
  for (mp_mul_kind kind : {MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC}) {
    Tab probe(Limbs(1, 1)), pr;
    int64_t m = fft_mul_tab(&pr, 200, &probe, 0, 1, &probe, 0, 1, 0, kind);
    Limbs ones(2 * m, ~0ULL), one = {1}, bm(m + 1, 0), hi(2 * m, 0);
    bm[m] = 1;
    hi[2 * m - 1] = 1ULL << 63;
    hi[m - 1] = 1ULL << 63;
    Limbs mixed(2 * m, ~0ULL);
    for (int64_t i = m; i < 2 * m; i += 3) mixed[i] = 0;
    struct Case {
      Limbs a, b;
    } cases[] = {{ones, one}, {ones, ones}, {bm, bm}, {bm, one},
                 {hi, hi},    {mixed, ones}, {Limbs(m, ~0ULL), Limbs(m, ~0ULL)}};
    int i = 0;
    for (auto &c : cases) {
      SCOPED_TRACE(::testing::Message() << "kind=" << kind << " case=" << i++);
      Tab ta(c.a), tb(c.b), r;
      int64_t m1 = fft_mul_tab(&r, 200, &ta, 0, c.a.size(), &tb, 0, c.b.size(),
                               0, kind);
      ASSERT_EQ(m1, m);
      if (kind == MP_MUL_NEGACYCLIC)
        EXPECT_TRUE(table_all(&r) == ref_mul_mod_bp1(c.a, c.b, m1));
      else
        EXPECT_TRUE(canonical_cyclic(table_all(&r)) ==
                    ref_mul_mod_bm1(c.a, c.b, m1));
    }
  }
}

// With too little memory for one transform of the whole product, two
// half-size products are joined by CRT: plain and cyclic results stay exact.
TEST_P(FftProducts, CrtMethodUnderATightBudget) {
  std::mt19937_64 rng(606);
  int64_t saved = mp_cfg.mem_limit;
  for (mp_mul_kind kind : {MP_MUL_FULL, MP_MUL_CYCLIC})
    for (int64_t n : {40000, 70001}) {
      SCOPED_TRACE(::testing::Message() << "kind=" << kind << " n=" << n);
      Limbs a = random_limbs(rng, n, kPatterns[n % 4]);
      Limbs b = random_limbs(rng, n - 5);
      Tab ta(a), tb(b), r;
      int64_t nr = kind == MP_MUL_FULL ? 2 * n - 5 : n;
      int64_t single = fft_mul_mem_estimate(nr, &ta, 0, n, &tb, 0, n - 5, 0,
                                            FFT_MUL_SINGLE, kind);
      int64_t crt = fft_mul_mem_estimate(nr, &ta, 0, n, &tb, 0, n - 5, 0,
                                         FFT_MUL_CRT, kind);
      ASSERT_LT(crt, single);
      mp_cfg.mem_limit = mp_mem_stats[MP_ROW_TOTAL].cur.load() + (crt + single) / 2;
      long before = transform_products();
      int64_t got = fft_mul_tab(&r, nr, &ta, 0, n, &tb, 0, n - 5, 0, kind);
      mp_cfg.mem_limit = saved;
      EXPECT_EQ(transform_products() - before, 2);
      if (kind == MP_MUL_FULL) {
        Limbs want = ref_mul(a, b);
        want.resize(nr, 0);
        EXPECT_EQ(got, nr);
        EXPECT_TRUE(table_all(&r) == want);
      } else {
        EXPECT_GE(got, nr);
        EXPECT_TRUE(canonical_cyclic(table_all(&r)) ==
                    ref_mul_mod_bm1(a, b, got));
      }
    }
  mp_cfg.mem_limit = saved;
}

// With memory for neither FFT method the product goes to the NTT: two
// half-size NTT products joined by CRT for plain and cyclic products, one
// negacyclic NTT product; all exact, and the NTT statistics count them.
TEST(FftFrontEnd, NttMethodsWhenNoFftFits) {
  std::mt19937_64 rng(607);
  if (ntt_default_moduli.n_max == 0) ntt_global_init();   // mp_init's part
  int64_t saved = mp_cfg.mem_limit;
  for (mp_mul_kind kind : {MP_MUL_FULL, MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC}) {
    SCOPED_TRACE(::testing::Message() << "kind=" << kind);
    const int64_t n = 60000;
    Limbs a = random_limbs(rng, n, kPatterns[kind % 4]);
    Limbs b = random_limbs(rng, n - 7, LimbPattern::AllOnes);
    Tab ta(a), tb(b), r;
    int64_t nr = kind == MP_MUL_FULL ? 2 * n - 7 : n;
    int64_t crt = fft_mul_mem_estimate(nr, &ta, 0, n, &tb, 0, n - 7, 0,
                                       FFT_MUL_CRT, kind);
    // The free memory never drops below 1 MiB; both FFT methods need more.
    ASSERT_GT(crt, int64_t(1) << 20);
    mp_cfg.mem_limit = mp_mem_stats[MP_ROW_TOTAL].cur.load();
    long ffts = transform_products();
    int64_t ntts = ntt_mul_stats.count.load();
    int64_t got = fft_mul_tab(&r, nr, &ta, 0, n, &tb, 0, n - 7, 0, kind);
    mp_cfg.mem_limit = saved;
    EXPECT_EQ(transform_products(), ffts);
    EXPECT_EQ(ntt_mul_stats.count.load() - ntts, kind == MP_MUL_NEGACYCLIC ? 1 : 2);
    if (kind == MP_MUL_FULL) {
      Limbs want = ref_mul(a, b);
      want.resize(nr, 0);
      EXPECT_EQ(got, nr);
      EXPECT_TRUE(table_all(&r) == want);
    } else if (kind == MP_MUL_CYCLIC) {
      EXPECT_GE(got, nr);
      EXPECT_TRUE(canonical_cyclic(table_all(&r)) == ref_mul_mod_bm1(a, b, got));
    } else {
      EXPECT_GE(got, nr);
      EXPECT_TRUE(table_all(&r) == ref_mul_mod_bp1(a, b, got));
    }
  }
  mp_cfg.mem_limit = saved;
}

// Large products: one-million limb operands on every kernel set, and a
// product of several million limbs on the widest set.
TEST_P(FftProducts, MillionLimbProducts) {
  if (FFT_TEST_SANITIZED) GTEST_SKIP() << "Release-sized";
  std::mt19937_64 rng(607);
  check_plain(rng, 1000000, 1000000, 0);
}

TEST(FftLargeProducts, SeveralMillionLimbs) {
  if (FFT_TEST_SANITIZED) GTEST_SKIP() << "Release-sized";
  std::mt19937_64 rng(608);
  // 16-bit coefficients (the 1M x 1M product uses 17).
  check_plain(rng, 1500000, 1300001, 1);
}

INSTANTIATE_FOR_KERNEL_SETS(FftProducts);

}  // namespace

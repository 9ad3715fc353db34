// NTT products against GMP: plain, modulo B^m - 1 and B^m + 1, squaring,
// one and two levels, folds that carry and borrow, the CRT pair; random and
// carry-stressing operands; every kernel set of this processor.
#include <random>

#include "mpz_testutil.h"
#include "ntt_test_util.h"
#include "threads/threads.h"

namespace {

const LimbPattern kPatterns[] = {LimbPattern::Random, LimbPattern::AllOnes,
                                 LimbPattern::Runs, LimbPattern::HighBit};

// How an operand is built: a pattern, or the two halves of a fold (the
// limbs below m and from m on) chosen so that folding carries or borrows.
enum class Shape { Pattern, FoldCarry, FoldBorrow };

Limbs make_operand(std::mt19937_64 &rng, int64_t n, LimbPattern p, Shape s,
                   int64_t m) {
  Limbs a = random_limbs(rng, n, p);
  if (s == Shape::Pattern || n <= m) return a;
  for (int64_t i = 0; i < n; i++) {
    if (s == Shape::FoldCarry) a[i] = ~0ULL - (i < m ? 0 : rng() % 4);
    else a[i] = i < m ? rng() % 16 : ~0ULL - rng() % 4;   // lo - hi < 0
  }
  return a;
}

// The value a product must produce, as the result table holds it.
Limbs reference(const Limbs &a, const Limbs &b, mp_mul_kind kind, int64_t n) {
  Limbs r;
  switch (kind) {
    case MP_MUL_FULL: r = ref_mul(a, b); r.resize(n, 0); break;
    case MP_MUL_CYCLIC: r = ref_mul_mod_bm1(a, b, n); r.resize(n, 0); break;
    case MP_MUL_NEGACYCLIC: r = ref_mul_mod_bp1(a, b, n); r.resize(n + 1, 0); break;
  }
  return r;
}

const char *kind_name(mp_mul_kind k) {
  return k == MP_MUL_FULL ? "full" : k == MP_MUL_CYCLIC ? "cyclic" : "negacyclic";
}

// The length m of a wrapped product asked for nr limbs.
int64_t wrapped_len(int64_t nr) {
  int64_t nw;
  int dpl;
  int64_t len = ntt_choose_len(nr, &nw, &dpl, MP_MUL_CYCLIC, MP_STORE_RAM);
  return (int64_t)dpl * len / 64;
}

struct MulCase {
  int64_t na, nb, nr;   // nr 0: na + nb (full) or the smallest that fits
  mp_mul_kind kind;
  Shape shape;
};

// One product through ntt_mul (or ntt_mul_crt), operands at an offset inside
// their tables, the result table pre-filled with garbage.
void check_product(std::mt19937_64 &rng, const MulCase &c, int pa, int pb,
                   bool square, bool crt) {
  int64_t nr = c.nr ? c.nr : c.kind == MP_MUL_FULL ? c.na + c.nb : std::max(c.na, c.nb);
  int64_t m_fold = c.kind == MP_MUL_FULL ? nr : crt ? wrapped_len((nr + 1) / 2) : wrapped_len(nr);
  Limbs a = make_operand(rng, c.na, kPatterns[pa], c.shape, m_fold);
  Limbs b = square ? a : make_operand(rng, c.nb, kPatterns[pb], c.shape, m_fold);
  const int64_t off = 3;
  Limbs abuf(off, GARBAGE_LIMB), bbuf(off + 1, GARBAGE_LIMB);
  abuf.insert(abuf.end(), a.begin(), a.end());
  bbuf.insert(bbuf.end(), b.begin(), b.end());
  Tab ta(abuf), tb(bbuf), r(Limbs(5, GARBAGE_LIMB));
  mp_table *tbp = square ? &ta : &tb;
  int64_t boff = square ? off : off + 1;
  SCOPED_TRACE(::testing::Message()
               << kind_name(c.kind) << (crt ? " crt" : "") << " na=" << c.na
               << " nb=" << c.nb << " nr=" << nr << " patterns=" << pa << "," << pb
               << " shape=" << (int)c.shape << " square=" << square
               << " kernels=" << ntt_kernels_name(ntt_get_kernels()));
  int64_t got_n;
  if (crt) got_n = ntt_mul_crt(&r, nr, &ta, off, c.na, tbp, boff, b.size(), 0, c.kind, fft_product_threads());
  else got_n = ntt_mul(&r, nr, &ta, off, c.na, tbp, boff, b.size(), 0, c.kind, fft_product_threads());
  if (c.kind == MP_MUL_FULL) {
    EXPECT_EQ(got_n, nr);
  } else {
    EXPECT_GE(got_n, nr);
    EXPECT_EQ(got_n, crt ? 2 * m_fold : m_fold);
  }
  Limbs want = reference(a, b, c.kind, got_n);
  Limbs got = table_all(&r);
  if (c.kind == MP_MUL_CYCLIC) got = canonical_bm1(got);
  ASSERT_EQ(got.size(), want.size());
  if (got != want) {
    int64_t i = 0;
    while (got[i] == want[i]) i++;
    ADD_FAILURE() << "first wrong limb " << i << " of " << got.size() << ": "
                  << std::hex << got[i] << " instead of " << want[i];
  }
  EXPECT_EQ(table_all(&ta), abuf) << "operand a changed";
}

// Under sanitizers the sizes above this are left to the Release build.
bool size_ok(int64_t n) { return NTT_TEST_LARGE || n <= 5000; }

const MulCase kSmallCases[] = {
    {0, 7, 0, MP_MUL_FULL, Shape::Pattern},   // an empty operand
    {1, 1, 0, MP_MUL_FULL, Shape::Pattern},
    {1, 9, 0, MP_MUL_FULL, Shape::Pattern},
    {10, 10, 31, MP_MUL_FULL, Shape::Pattern},
    {75, 75, 0, MP_MUL_FULL, Shape::Pattern},
    {300, 77, 0, MP_MUL_FULL, Shape::Pattern},
    {3800, 3800, 0, MP_MUL_FULL, Shape::Pattern},   // one level, near 2048
    {4300, 4200, 0, MP_MUL_FULL, Shape::Pattern},   // two levels
    {20000, 9000, 0, MP_MUL_FULL, Shape::Pattern},
    {5, 5, 5, MP_MUL_CYCLIC, Shape::Pattern},
    {300, 200, 400, MP_MUL_CYCLIC, Shape::Pattern},
    {5, 5, 5, MP_MUL_NEGACYCLIC, Shape::Pattern},
    {300, 200, 400, MP_MUL_NEGACYCLIC, Shape::Pattern},
    {9000, 9000, 9000, MP_MUL_NEGACYCLIC, Shape::Pattern},
};

TEST(NttMul, ProductsMatchGmp) {
  std::mt19937_64 rng(6101);
  for (ntt_kernel_set ks : ntt_test_kernel_sets()) {
    KernelScope scope(ks);
    for (const MulCase &c : kSmallCases) {
      if (!size_ok(std::max(c.na, c.nb))) continue;
      for (int p = 0; p < 4; p++) {
        check_product(rng, c, p, (p + 1) % 4, false, false);
        if (c.na == c.nb) check_product(rng, c, p, p, true, false);
      }
    }
  }
}

// Operands of up to 2m limbs whose fold lo + hi carries or lo - hi borrows
// out of the top, so the correction on the last element is needed.
TEST(NttMul, WrappedProductsWithFoldsThatCarryOrBorrow) {
  std::mt19937_64 rng(6102);
  for (ntt_kernel_set ks : ntt_test_kernel_sets()) {
    KernelScope scope(ks);
    for (int64_t nr : {5, 62, 1000, 9000}) {
      if (!size_ok(nr)) continue;
      int64_t m = wrapped_len(nr);
      for (mp_mul_kind kind : {MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC})
        for (Shape s : {Shape::FoldCarry, Shape::FoldBorrow, Shape::Pattern}) {
          check_product(rng, {2 * m, 2 * m, nr, kind, s}, 0, 1, false, false);
          check_product(rng, {2 * m, m + 3, nr, kind, s}, 1, 0, false, false);
          check_product(rng, {2 * m, 2 * m, nr, kind, s}, 1, 1, true, false);
        }
    }
  }
}

TEST(NttMul, CrtPairMatchesGmp) {
  std::mt19937_64 rng(6103);
  for (ntt_kernel_set ks : ntt_test_kernel_sets()) {
    KernelScope scope(ks);
    for (const MulCase &c : {MulCase{100, 60, 0, MP_MUL_FULL, Shape::Pattern},
                             MulCase{7000, 7001, 0, MP_MUL_FULL, Shape::Pattern},
                             MulCase{300, 300, 500, MP_MUL_CYCLIC, Shape::Pattern},
                             MulCase{9000, 5000, 8000, MP_MUL_CYCLIC, Shape::Pattern},
                             MulCase{15000, 15000, 8000, MP_MUL_CYCLIC, Shape::Pattern}})
      for (int p = 0; p < 3 && size_ok(c.na); p++) {
        check_product(rng, c, p, p + 1, false, true);
        check_product(rng, c, p, p, c.na == c.nb, true);
      }
  }
}

// Two threads share the two-level steps; the result does not depend on it.
TEST(NttMul, TwoThreadsGiveTheSameProduct) {
  std::mt19937_64 rng(6104);
  thread_pool_init(2);
  int saved = fft_get_nb_threads();
  fft_set_nb_threads(2);
  check_product(rng, {60000, 50000, 0, MP_MUL_FULL, Shape::Pattern}, 0, 2, false, false);
  check_product(rng, {60000, 60000, 0, MP_MUL_FULL, Shape::Pattern}, 1, 1, true, false);
  // Long enough for the conversion and the CRT to be split between the
  // threads; wrapped, so chunk carries and the fold meet at the top.
  for (mp_mul_kind kind : {MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC})
    for (Shape s : {Shape::FoldCarry, Shape::FoldBorrow}) {
      int64_t m = wrapped_len(70000);
      check_product(rng, {2 * m, 2 * m, 70000, kind, s}, 0, 0, s == Shape::FoldCarry, false);
    }
  fft_set_nb_threads(saved);
}

TEST(NttMul, LargeProducts) {
  if (!NTT_TEST_LARGE) GTEST_SKIP() << "large operands skipped under sanitizers";
  std::mt19937_64 rng(6105);
  thread_pool_init(2);
  int saved = fft_get_nb_threads();
  fft_set_nb_threads(2);
  check_product(rng, {1500000, 1500000, 0, MP_MUL_FULL, Shape::Pattern}, 0, 1, false, false);
  check_product(rng, {400000, 400000, 0, MP_MUL_FULL, Shape::Pattern}, 1, 1, true, false);
  check_product(rng, {600000, 500000, 600000, MP_MUL_NEGACYCLIC, Shape::FoldCarry}, 0, 0, false, false);
  fft_set_nb_threads(saved);
}

// Consumed operands are emptied, the result may be an operand's table, and
// every byte the product took is given back.
TEST(NttMul, ConsumedOperandsAliasedResultAndMemory) {
  std::mt19937_64 rng(6106);
  Limbs a = random_limbs(rng, 5000), b = random_limbs(rng, 4000);
  Limbs want = ref_mul(a, b);
  int64_t ntt0 = mp_mem_stats[MP_TAG_NTT].cur, st0 = mp_mem_stats[MP_TAG_NTTSTATE].cur;
  {
    Tab ta(a), tb(b), r(Limbs(3, GARBAGE_LIMB));
    ntt_mul(&r, 9000, &ta, 0, 5000, &tb, 0, 4000,
            MP_MUL_CONSUME_A | MP_MUL_CONSUME_B, MP_MUL_FULL, fft_product_threads());
    EXPECT_EQ((&ta)->len, 0);
    EXPECT_EQ((&tb)->len, 0);
    EXPECT_EQ(table_all(&r), want);
  }
  {
    Tab ta(a), tb(b);
    ntt_mul(&ta, 9000, &ta, 0, 5000, &tb, 0, 4000, 0, MP_MUL_FULL, fft_product_threads());
    EXPECT_EQ(table_all(&ta), want);
  }
  {
    // One table holding both operands, the first consumed.
    Limbs ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    Tab t(ab), r;
    ntt_mul(&r, 9000, &t, 0, 5000, &t, 5000, 4000, MP_MUL_CONSUME_A, MP_MUL_FULL, fft_product_threads());
    EXPECT_EQ(table_all(&r), want);
    EXPECT_EQ((&t)->len, 0);
  }
  EXPECT_EQ(mp_mem_stats[MP_TAG_NTT].cur, ntt0);
  EXPECT_EQ(mp_mem_stats[MP_TAG_NTTSTATE].cur, st0);
}

TEST(NttMul, ChooseLenAndEstimates) {
  int64_t nw;
  int dpl;
  EXPECT_EQ(ntt_choose_len(1, &nw, &dpl, MP_MUL_FULL, MP_STORE_RAM), 16);
  EXPECT_EQ(dpl, 248);
  EXPECT_EQ(nw, 1);
  // Granularity beyond 2^k shortens the words so that full-length wrapped
  // coefficients still fit: 2*247 + 6 <= 501, 2*245 + 10 <= 501.
  EXPECT_EQ(ntt_choose_len(1, &nw, &dpl, MP_MUL_CYCLIC, MP_STORE_RAM), 64);
  EXPECT_EQ(dpl, 247);
  EXPECT_EQ(ntt_choose_len(1, &nw, &dpl, MP_MUL_FULL, MP_STORE_DISK), 1024);
  EXPECT_EQ(dpl, 245);
  EXPECT_EQ(ntt_choose_len(300, &nw, &dpl, MP_MUL_CYCLIC, MP_STORE_RAM), 128);
  EXPECT_EQ(dpl, 247);
  for (int64_t n : {2, 75, 1000, 7777, 100000, 3000000, 40000000})
    for (int exact : {0, 1})
      for (int disk : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " exact=" << exact << " disk=" << disk);
        int64_t len = ntt_choose_len(n, &nw, &dpl, (exact) ? MP_MUL_CYCLIC : MP_MUL_FULL, (disk) ? MP_STORE_DISK : MP_STORE_RAM);
        int a, b, c, d;
        EXPECT_EQ(factor_2357(len, &a, &b, &c, &d), 1u);
        EXPECT_EQ(len % (disk ? 1024 : exact ? 64 : 16), 0);
        EXPECT_GE(len, nw);
        EXPECT_GE((int64_t)dpl * nw, 64 * n);
        EXPECT_LE(len, nw * 1.2 + 1024);
        if (exact) {
          EXPECT_EQ(len * dpl % 64, 0);
        }
        // Every coefficient of the convolution fits the CRT range.
        EXPECT_LE(2 * dpl + log2((double)len), 501.0);
        int64_t e1 = ntt_mem_estimate(n, MP_OPERANDS_SQUARE, (exact) ? MP_MUL_CYCLIC : MP_MUL_FULL, (disk) ? MP_STORE_DISK : MP_STORE_RAM), e2 = ntt_mem_estimate(n, MP_OPERANDS_TWO, (exact) ? MP_MUL_CYCLIC : MP_MUL_FULL, (disk) ? MP_STORE_DISK : MP_STORE_RAM);
        EXPECT_GE(e1, len * 64);
        EXPECT_EQ(e2 - e1, len * 64);
      }
}

TEST(NttMul, StatisticsLineCountsProducts) {
  auto count = [] {
    ::testing::internal::CaptureStdout();
    ntt_print_stats();
    std::string s = ::testing::internal::GetCapturedStdout();
    long c = -1;
    double lost = -1, mb = -1;
    EXPECT_EQ(sscanf(s.c_str(), "NTT mul count=%ld, lost limbs=%lf%%, max lost=%lf MB", &c,
                     &lost, &mb), 3) << s;
    return c;
  };
  long c0 = count();
  std::mt19937_64 rng(6107);
  Limbs a = random_limbs(rng, 50);
  Tab ta(a), r;
  ntt_mul(&r, 100, &ta, 0, 50, &ta, 0, 50, 0, MP_MUL_FULL, fft_product_threads());
  EXPECT_EQ(count(), c0 + 1);
  ntt_mul_crt(&r, 100, &ta, 0, 50, &ta, 0, 50, 0, MP_MUL_FULL, fft_product_threads());
  EXPECT_EQ(count(), c0 + 3);
}

}  // namespace

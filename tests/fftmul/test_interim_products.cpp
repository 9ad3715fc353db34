// The transform front end's products against GMP: plain, cyclic
// (mod B^m - 1) and negacyclic (mod B^m + 1), with consumable operands,
// operands on disk, the result kept in RAM or handed to the table layer, its
// memory estimate and its statistics line.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "fftmul/fftmul.h"
#include "mpz_testutil.h"
#include "run_process.h"

namespace {

// B^m - 1 stands for 0 in a cyclic result.
Limbs canonical_cyclic(Limbs v) {
  bool all_ones = !v.empty();
  for (uint64_t x : v) all_ones &= x == ~0ULL;
  if (all_ones) std::fill(v.begin(), v.end(), 0);
  return v;
}

const LimbPattern kPatterns[] = {LimbPattern::Random, LimbPattern::Runs,
                                 LimbPattern::AllOnes, LimbPattern::HighBit};

TEST(InterimProducts, PlainProductsAgreeWithGmp) {
  std::mt19937_64 rng(501);
  int k = 0;
  for (int64_t na : {1, 2, 24, 75, 150, 777})
    for (int64_t nb : {1, 3, 75, 150, 1000}) {
      SCOPED_TRACE(::testing::Message() << "na=" << na << " nb=" << nb);
      Limbs a = random_limbs(rng, na + 3, kPatterns[k % 4]);
      Limbs b = random_limbs(rng, nb + 1, kPatterns[(k / 4) % 4]);
      k++;
      Tab ta(a), tb(b), r(Limbs(9, GARBAGE_LIMB));
      EXPECT_EQ(fft_mul_tab(&r, na + nb, &ta, 3, na, &tb, 1, nb, 0, 0, 0),
                na + nb);
      Limbs want = ref_mul(Limbs(a.begin() + 3, a.end()),
                           Limbs(b.begin() + 1, b.end()));
      want.resize(na + nb, 0);
      EXPECT_EQ(table_all(&r), want);
      EXPECT_EQ(table_all(&ta), a);
      EXPECT_EQ(table_all(&tb), b);
    }
}

// Operands up to twice the wanted length, whose products wrap several times.
TEST(InterimProducts, WrappedProductsAgreeWithGmp) {
  std::mt19937_64 rng(502);
  int k = 0;
  for (int neg : {0, 1})
    for (int64_t m : {1, 2, 7, 64, 100, 333})
      for (int64_t na : {int64_t(1), m / 2 + 1, m, 2 * m})
        for (int64_t nb : {int64_t(1), m, 2 * m}) {
          SCOPED_TRACE(::testing::Message() << "neg=" << neg << " m=" << m
                                            << " na=" << na << " nb=" << nb);
          Limbs a = random_limbs(rng, na, kPatterns[k % 4]);
          Limbs b = random_limbs(rng, nb, kPatterns[(k / 4) % 4]);
          k++;
          Tab ta(a), tb(b), r(Limbs(3, GARBAGE_LIMB));
          int64_t m1 = fft_mul_tab(&r, m, &ta, 0, na, &tb, 0, nb, 0, neg, 1);
          ASSERT_GE(m1, m);
          if (neg) {
            ASSERT_EQ(r.t.len, m1 + 1);
            EXPECT_EQ(table_all(&r), ref_mul_mod_bp1(a, b, m1));
          } else {
            ASSERT_EQ(r.t.len, m1);
            EXPECT_EQ(canonical_cyclic(table_all(&r)), ref_mul_mod_bm1(a, b, m1));
          }
        }
}

// Values whose negacyclic residue is exactly B^m, and cyclic products of
// B^m - 1 (a multiple of the modulus).
TEST(InterimProducts, WrappedProductsAtTheModulus) {
  for (int64_t m : {1, 3, 10}) {
    SCOPED_TRACE(::testing::Message() << "m=" << m);
    // (B^m - 1) * 1 = -2 mod (B^m + 1); (B^m)·(B^m) = 1; B^m·1 = B^m.
    Limbs ones(m, ~0ULL), one = {1}, bm(m + 1, 0);
    bm[m] = 1;
    struct Case {
      Limbs a, b;
    } cases[] = {{ones, one}, {bm, bm}, {bm, one}, {ones, ones}};
    for (auto &c : cases) {
      Tab ta(c.a), tb(c.b), r;
      int64_t na = c.a.size(), nb = c.b.size();
      int64_t m1 = fft_mul_tab(&r, m, &ta, 0, na, &tb, 0, nb, 0, 1, 1);
      EXPECT_EQ(table_all(&r), ref_mul_mod_bp1(c.a, c.b, m1));
      m1 = fft_mul_tab(&r, m, &ta, 0, na, &tb, 0, nb, 0, 0, 1);
      EXPECT_EQ(canonical_cyclic(table_all(&r)), ref_mul_mod_bm1(c.a, c.b, m1));
    }
  }
  // Products whose residue B^m is reached from a carry out of the even
  // chunks: (1 + 2B)(2^64 - 1 + (2^64 - 2)B) for m = 1, and
  // (B + B^2)(2^63 + 2^63·B^3) for m = 2.
  struct Top {
    int64_t m;
    Limbs a, b;
  } tops[] = {{1, {1, 2}, {~0ULL, ~0ULL - 1}},
              {2, {0, 1, 1, 0}, {1ULL << 63, 0, 0, 1ULL << 63}}};
  for (auto &c : tops) {
    SCOPED_TRACE(::testing::Message() << "m=" << c.m);
    Tab ta(c.a), tb(c.b), r;
    int64_t m1 = fft_mul_tab(&r, c.m, &ta, 0, c.a.size(), &tb, 0, c.b.size(),
                             0, 1, 1);
    EXPECT_EQ(table_all(&r), ref_mul_mod_bp1(c.a, c.b, m1));
  }
}

void wrap_too_short() {
  Tab ta(Limbs(21, 1)), tb(Limbs(3, 1)), r;
  fft_mul_tab(&r, 10, &ta, 0, 21, &tb, 0, 3, 0, 0, 1);
}

TEST(InterimProducts, OperandsLongerThanTwiceTheWrapAbort) {
  EXPECT_DEATH(wrap_too_short(), "ERROR: na=21 nb=3 nr1=10");
}

TEST(InterimProducts, ConsumableOperandsAreEmptied) {
  std::mt19937_64 rng(503);
  Limbs a = random_limbs(rng, 300), b = random_limbs(rng, 200);
  Limbs want = ref_mul(a, b);
  want.resize(500, 0);
  for (unsigned flags : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "flags=" << flags);
    Tab ta(a), tb(b), r;
    fft_mul_tab(&r, 500, &ta, 0, 300, &tb, 0, 200, flags, 0, 0);
    EXPECT_EQ(table_all(&r), want);
    EXPECT_EQ(ta.t.len, flags & 1 ? 0 : 300);
    EXPECT_EQ(tb.t.len, flags & 2 ? 0 : 200);
  }
  // A square of one consumable range.
  Tab ta(a), r;
  fft_mul_tab(&r, 600, &ta, 0, 300, &ta, 0, 300, 3, 0, 0);
  Limbs sq = ref_mul(a, a);
  sq.resize(600, 0);
  EXPECT_EQ(table_all(&r), sq);
  EXPECT_EQ(ta.t.len, 0);
}

class InterimDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_dir("interim");
    mp_set_disk(dir_.c_str(), int64_t(1) << 30);
  }
  void TearDown() override {
    mp_disk_threshold = threshold_;
    mp_set_disk("", 0);
    EXPECT_TRUE(list_dir(dir_).empty());
    remove_tree(dir_);
  }
  std::string dir_;
  int64_t threshold_ = mp_disk_threshold;
};

TEST_F(InterimDisk, DiskOperandsAndResultPlacement) {
  std::mt19937_64 rng(504);
  Limbs a = random_limbs(rng, 3000), b = random_limbs(rng, 1500);
  Limbs want = ref_mul(a, b);
  want.resize(4500, 0);
  mp_disk_threshold = 4000;
  for (unsigned flags : {0u, 1u, 8u, 9u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "flags=" << flags);
    Tab ta(a, true), tb(b, flags == 2), r;
    fft_mul_tab(&r, 4500, &ta, 0, 3000, &tb, 0, 1500, flags, 0, 0);
    EXPECT_EQ(table_all(&r), want);
    // Without flag 8 a result past the disk threshold goes to disk.
    EXPECT_EQ(mpt_on_disk(&r), !(flags & 8));
    EXPECT_EQ(ta.t.len, flags & 1 ? 0 : 3000);
    EXPECT_EQ(tb.t.len, flags & 2 ? 0 : 1500);
    if (!(flags & 1)) {
      EXPECT_EQ(table_all(&ta), a);
    }
  }
}

TEST(InterimProducts, MemoryEstimateCoversWhatIsAllocated) {
  std::mt19937_64 rng(505);
  struct Case {
    int64_t na, nb, nr;
    int mod, neg;
  } cases[] = {{2000, 2000, 4000, 0, 0}, {5000, 300, 5300, 0, 0},
               {3000, 3000, 3000, 1, 0}, {3000, 1000, 2000, 1, 1}};
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "na=" << c.na << " nb=" << c.nb
                                      << " mod=" << c.mod);
    Tab ta(random_limbs(rng, c.na)), tb(random_limbs(rng, c.nb)), r;
    int64_t est = fft_mul_mem_estimate(c.nr, &ta, 0, c.na, &tb, 0, c.nb, 0, 4,
                                       c.mod);
    // A consumable a counts as available memory.
    EXPECT_EQ(fft_mul_mem_estimate(c.nr, &ta, 0, c.na, &tb, 0, c.nb, 1, 4,
                                   c.mod),
              std::max<int64_t>(est - 8 * c.na, 0));
    mp_reset_local_max();
    int64_t before = mp_mem_stats[MP_ROW_TOTAL].cur.load();
    fft_mul_tab(&r, c.nr, &ta, 0, c.na, &tb, 0, c.nb, 0, c.neg, c.mod);
    int64_t peak = mp_mem_stats[MP_ROW_TOTAL].local_max.load() - before;
    // Allocations are counted by usable size: allow a page of rounding.
    EXPECT_LE(peak, est + 4096);
  }
}

TEST(InterimProducts, StatisticsLineCountsProducts) {
  std::mt19937_64 rng(506);
  long before = transform_products();
  Tab ta(random_limbs(rng, 100)), tb(random_limbs(rng, 80)), r;
  fft_mul_tab(&r, 180, &ta, 0, 100, &tb, 0, 80, 0, 0, 0);
  fft_mul_tab(&r, 50, &ta, 0, 100, &tb, 0, 80, 0, 0, 1);
  EXPECT_EQ(transform_products() - before, 2);
  ::testing::internal::CaptureStdout();
  fft_print_stats();
  std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      line, std::regex("FFT mul count=[0-9]+, lost limbs=[0-9]+\\.[0-9]%, "
                       "init_count=[0-9]+, remaining init=[0-9]+\\.[0-9]%\n")))
      << line;
  fft_plan_cache_clear();   // nothing cached; must be callable at any time
}

}  // namespace

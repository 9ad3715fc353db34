// The product front end around the transforms: memory estimates against
// what a product allocates, consumable and disk operands, the result handed
// to the table layer, the plan cache, the statistics line, and the checks
// that abort.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <cstring>
#include <unistd.h>

#include "fftmul/fft_engine.h"
#include "products/products.h"
#include "mpz_testutil.h"
#include "run_process.h"

namespace {

TEST(FftFront, ConsumableOperandsAreEmptied) {
  std::mt19937_64 rng(801);
  Limbs a = random_limbs(rng, 3000), b = random_limbs(rng, 2000);
  Limbs want = ref_mul(a, b);
  want.resize(5000, 0);
  for (unsigned flags : {0u, 1u, 2u, 3u, 10u}) {
    SCOPED_TRACE(::testing::Message() << "flags=" << flags);
    Tab ta(a), tb(b), r;
    fft_mul_tab(&r, 5000, &ta, 0, 3000, &tb, 0, 2000, flags, MP_MUL_FULL);
    EXPECT_TRUE(table_all(&r) == want);
    EXPECT_EQ(ta.t.len, flags & 1 ? 0 : 3000);
    EXPECT_EQ(tb.t.len, flags & 2 ? 0 : 2000);
  }
  // A square of one consumable range, and two ranges of one consumable
  // table: the table goes only after both are read.
  Tab ta(a), r;
  fft_mul_tab(&r, 6000, &ta, 0, 3000, &ta, 0, 3000, 3, MP_MUL_FULL);
  Limbs sq = ref_mul(a, a);
  sq.resize(6000, 0);
  EXPECT_TRUE(table_all(&r) == sq);
  EXPECT_EQ(ta.t.len, 0);
  Tab tc(a);
  fft_mul_tab(&r, 3000, &tc, 1500, 1500, &tc, 0, 1500, 1, MP_MUL_FULL);
  Limbs lo(a.begin(), a.begin() + 1500), hi(a.begin() + 1500, a.end());
  Limbs p = ref_mul(hi, lo);
  p.resize(3000, 0);
  EXPECT_TRUE(table_all(&r) == p);
  EXPECT_EQ(tc.t.len, 0);
}

class FftFrontDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_dir("fftfront");
    mp_set_disk(dir_.c_str(), int64_t(1) << 30);
  }
  void TearDown() override {
    mp_cfg.disk_threshold = threshold_;
    mp_set_disk("", 0);
    EXPECT_TRUE(list_dir(dir_).empty());
    remove_tree(dir_);
  }
  std::string dir_;
  int64_t threshold_ = mp_cfg.disk_threshold;
};

TEST_F(FftFrontDisk, DiskOperandsAndResultPlacement) {
  std::mt19937_64 rng(802);
  Limbs a = random_limbs(rng, 3000), b = random_limbs(rng, 1500, LimbPattern::Runs);
  Limbs want = ref_mul(a, b);
  want.resize(4500, 0);
  mp_cfg.disk_threshold = 4000;
  for (unsigned flags : {0u, 1u, 8u, 9u, 2u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "flags=" << flags);
    Tab ta(a, true), tb(b, flags >= 2 && flags != 8 && flags != 9), r;
    fft_mul_tab(&r, 4500, &ta, 0, 3000, &tb, 0, 1500, flags, MP_MUL_FULL);
    EXPECT_TRUE(table_all(&r) == want);
    // Without MP_MUL_IN_RAM a result past the disk threshold goes to disk.
    EXPECT_EQ(mpt_on_disk(&r), !(flags & 8));
    EXPECT_EQ(ta.t.len, flags & 1 ? 0 : 3000);
    EXPECT_EQ(tb.t.len, flags & 2 ? 0 : 1500);
    if (!(flags & 1)) {
      EXPECT_TRUE(table_all(&ta) == a);
    }
  }
  // A wrapped product of a disk operand.
  Tab ta(a, true), tb(b), r;
  int64_t m = fft_mul_tab(&r, 2000, &ta, 0, 3000, &tb, 0, 1500, 0, MP_MUL_CYCLIC);
  EXPECT_TRUE(canonical_cyclic(table_all(&r)) == ref_mul_mod_bm1(a, b, m));
}

// The estimate of the method a product takes bounds what it allocates
// (plans aside, which live in the cache).
TEST(FftFront, MemoryEstimateCoversWhatIsAllocated) {
  std::mt19937_64 rng(803);
  struct Case {
    int64_t na, nb, nr;
    mp_mul_kind kind;
  } cases[] = {{2000, 2000, 4000, MP_MUL_FULL},
               {5000, 300, 5300, MP_MUL_FULL},
               {30000, 30000, 60000, MP_MUL_FULL},
               {3000, 3000, 3000, MP_MUL_CYCLIC},
               {3000, 1000, 2000, MP_MUL_NEGACYCLIC}};
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "na=" << c.na << " nb=" << c.nb
                                      << " kind=" << c.kind);
    Tab ta(random_limbs(rng, c.na)), tb(random_limbs(rng, c.nb)), r;
    // Warm the plan cache so that only the product's own arrays are seen.
    fft_mul_tab(&r, c.nr, &ta, 0, c.na, &tb, 0, c.nb, 0, c.kind);
    int64_t est = fft_mul_mem_estimate(c.nr, &ta, 0, c.na, &tb, 0, c.nb, 0,
                                       FFT_MUL_SINGLE, c.kind);
    // A consumable operand stays until the product has passed its check.
    EXPECT_EQ(fft_mul_mem_estimate(c.nr, &ta, 0, c.na, &tb, 0, c.nb,
                                   MP_MUL_CONSUME_A, FFT_MUL_SINGLE, c.kind),
              est);
    EXPECT_EQ(fft_mul_mem_estimate(c.nr, &ta, 0, c.na, &ta, 0, c.na, 0,
                                   FFT_MUL_SINGLE, c.kind) * 2,
              fft_mem_size(c.nr, MP_OPERANDS_TWO, c.kind));
    mp_reset_local_max();
    int64_t before = mp_mem_stats[MP_ROW_TOTAL].cur.load();
    int64_t rn = fft_mul_tab(&r, c.nr, &ta, 0, c.na, &tb, 0, c.nb, 0, c.kind);
    int64_t peak = mp_mem_stats[MP_ROW_TOTAL].local_max.load() - before;
    // The result table itself and the allocator's rounding come on top.
    EXPECT_LE(peak, est + 8 * (rn + 1) + 16384);
  }
  // The CRT estimate: half-size wrapped transforms plus a half-size table.
  int64_t h = 50000;
  Tab x, y;
  EXPECT_EQ(fft_mul_mem_estimate(2 * h, &x, 0, h, &y, 0, h, 0, FFT_MUL_CRT,
                                 MP_MUL_FULL),
            fft_mem_size(h, MP_OPERANDS_TWO, MP_MUL_CYCLIC) + 8 * h);
  EXPECT_EQ(fft_mul_mem_estimate(2 * h, nullptr, 0, h, &y, 0, h, 0,
                                 FFT_MUL_CRT, MP_MUL_FULL),
            fft_mem_size(h, MP_OPERANDS_TWO, MP_MUL_CYCLIC) + 8 * h);
}

// A product in RAM takes the fastest method whose estimate fits: the single
// FFT, the FFT pair, the single NTT, the NTT pair (which runs when nothing
// fits).  The size is one where the single NTT needs less memory than the
// FFT pair, so that each of the four is the first to fit under some limit.
TEST(FftFront, MethodIsTheFastestThatFits) {
  if (ntt_default_moduli.n_max == 0) ntt_global_init();   // mp_init's part
  auto estimate = [](int64_t n, fft_mul_method m) {
    Tab x, y;
    return fft_mul_mem_estimate(2 * n, &x, 0, n, &y, 0, n, 0, m, MP_MUL_FULL);
  };
  int64_t n = 0;
  for (int64_t k = 20000; k < 1000000 && n == 0; k += k / 100 + 1)
    if (estimate(k, NTT_MUL_SINGLE) < estimate(k, FFT_MUL_CRT)) n = k;
  ASSERT_GT(n, 0) << "no size where one NTT needs less than the FFT pair";
  const int64_t e[4] = {estimate(n, FFT_MUL_SINGLE), estimate(n, FFT_MUL_CRT),
                        estimate(n, NTT_MUL_SINGLE), estimate(n, NTT_MUL_CRT)};
  ASSERT_GT(e[0], e[1]);
  ASSERT_GT(e[1], e[2]);
  ASSERT_GT(e[2], e[3]);
  ASSERT_GT(e[3], 2 * 1048576);   // above the free memory's floor
  std::mt19937_64 rng(806);
  Limbs a = random_limbs(rng, n), b = random_limbs(rng, n);
  const Limbs want = ref_mul(a, b);
  const int64_t saved = mp_cfg.mem_limit;
  struct Case {
    const char *name;
    int64_t room;          // free memory the product sees
    int64_t ffts, ntts;    // transforms it makes
  } cases[] = {{"single FFT", e[0], 1, 0},
               {"FFT pair", (e[0] + e[1]) / 2, 2, 0},
               {"single NTT", (e[1] + e[2]) / 2, 0, 1},
               {"NTT pair", (e[2] + e[3]) / 2, 0, 2},
               {"NTT pair, nothing fits", e[3] / 2, 0, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " n=" << n);
    Tab ta(a), tb(b), r;
    mp_cfg.mem_limit = mp_mem_stats[MP_ROW_TOTAL].cur.load() + c.room;
    const int64_t ffts = fft_mul_stats.count.load(),
                  ntts = ntt_mul_stats.count.load();
    fft_mul_crt(&r, 2 * n, &ta, 0, n, &tb, 0, n, 0, MP_MUL_FULL, nullptr);
    mp_cfg.mem_limit = saved;
    EXPECT_EQ(fft_mul_stats.count.load() - ffts, c.ffts);
    EXPECT_EQ(ntt_mul_stats.count.load() - ntts, c.ntts);
    EXPECT_TRUE(table_all(&r) == want);
  }
}

TEST(FftFront, StatisticsLineAndPlanCache) {
  std::mt19937_64 rng(804);
  fft_plan_cache_clear();
  EXPECT_EQ(fft_plan_cache_bytes(), 0);
  long before = transform_products();
  Tab ta(random_limbs(rng, 100)), tb(random_limbs(rng, 80)), r;
  fft_mul_tab(&r, 180, &ta, 0, 100, &tb, 0, 80, 0, MP_MUL_FULL);
  fft_mul_tab(&r, 50, &ta, 0, 100, &tb, 0, 80, 0, MP_MUL_CYCLIC);
  EXPECT_EQ(transform_products() - before, 2);
  EXPECT_GT(fft_plan_cache_bytes(), 0);
  ::testing::internal::CaptureStdout();
  fft_print_stats();
  std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(
      line, std::regex("FFT mul count=[0-9]+, lost limbs=[0-9]+\\.[0-9]%, "
                       "init_count=[0-9]+, remaining init=[0-9]+\\.[0-9]%\n")))
      << line;
  // One plan per length; the same length comes from the cache.
  fft_cache_entry *e1 = fft_plan_get(1536);
  fft_cache_entry *e2 = fft_plan_get(1536);
  EXPECT_EQ(e1, e2);
  // Beyond the byte limit unreferenced plans are evicted, least recently
  // used first; a referenced one stays.
  int64_t saved = mp_cfg.fft_plan_cache_limit;
  mp_cfg.fft_plan_cache_limit = FFT_PLAN_COST_PER_POINT * (1536 + 1280);
  fft_cache_entry *e3 = fft_plan_get(1280);
  EXPECT_LE(fft_plan_cache_bytes(), FFT_PLAN_COST_PER_POINT * (1536 + 1280));
  fft_plan_release(e3);
  fft_cache_entry *e4 = fft_plan_get(1344);
  EXPECT_EQ(fft_plan_cache_bytes(), FFT_PLAN_COST_PER_POINT * (1536 + 1344));
  fft_plan_release(e4);
  fft_plan_release(e1);
  fft_plan_release(e2);
  // Long plans are not cached.
  fft_cache_entry *big = fft_plan_get(64 * 1050);
  EXPECT_EQ(fft_plan_cache_bytes(), FFT_PLAN_COST_PER_POINT * (1536 + 1344));
  fft_plan_release(big);
  mp_cfg.fft_plan_cache_limit = saved;
  // A plan in use when the cache is emptied stays valid until released.
  fft_cache_entry *held = fft_plan_get(1536);
  fft_plan_cache_clear();
  EXPECT_EQ(fft_plan_cache_bytes(), 0);
  EXPECT_EQ(fft_entry_plan(held)->n, 1536);
  fft_cache_entry *fresh = fft_plan_get(1536);
  EXPECT_NE(fresh, held);
  fft_plan_release(held);
  fft_plan_release(fresh);
  fft_plan_cache_clear();
  EXPECT_EQ(fft_plan_cache_bytes(), 0);
}

void wrap_too_short() {
  Tab ta(Limbs(500, 1)), tb(Limbs(3, 1)), r;
  fft_mul_tab(&r, 100, &ta, 0, 500, &tb, 0, 3, 0, MP_MUL_CYCLIC);
}

TEST(FftFrontDeath, OperandsLongerThanTwiceTheWrapAbort) {
  // 100 wanted limbs become 2*22*192/64 = 132.
  EXPECT_DEATH(wrap_too_short(), "ERROR: na=500 nb=3 nr1=132");
}

// One coefficient off by one unit: the checksum sees it, says so on stderr,
// and the product made again by the NTT is exact.
void corrupt_one(double *c, int64_t fft_len) {
  c[7] += (double)fft_len;
  fft_coeff_fault_hook = nullptr;
}

TEST(FftFront, ChecksumCatchesACorruptedCoefficient) {
  if (ntt_default_moduli.n_max == 0) ntt_global_init();   // mp_init's part
  std::mt19937_64 rng(805);
  Limbs a = random_limbs(rng, 3000), b = random_limbs(rng, 2000);
  for (mp_mul_kind kind : {MP_MUL_FULL, MP_MUL_CYCLIC}) {
    Tab ta(a), tb(b), r;
    fft_coeff_fault_hook = corrupt_one;
    testing::internal::CaptureStderr();
    int64_t rn = fft_mul_tab(&r, 5000, &ta, 0, 3000, &tb, 0, 2000, 0, kind);
    std::string err = testing::internal::GetCapturedStderr();
    fft_coeff_fault_hook = nullptr;
    EXPECT_TRUE(std::regex_search(
        err, std::regex(kind == MP_MUL_FULL
                            ? "^Invalid chksum na=3000 nb=2000 nr=5000 mod=0 neg=0: "
                              "making the product again by the NTT\n$"
                            : "^Invalid chksum na=3000 nb=2000 nr=[0-9]+ mod=1 neg=0: "
                              "making the product again by the NTT\n$")))
        << err;
    if (kind == MP_MUL_FULL) {
      Limbs want = ref_mul(a, b);
      want.resize(5000, 0);
      EXPECT_TRUE(table_all(&r) == want);
    } else {
      EXPECT_TRUE(canonical_cyclic(table_all(&r)) == ref_mul_mod_bm1(a, b, rn));
    }
  }
}

}  // namespace

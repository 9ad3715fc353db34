// Floating-point operations on numbers whose tables live on disk: the same
// results as in RAM, through the chunked table operations, and no table
// file left behind.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mpf_support.h"
#include "numbers/numbers.h"
#include "oracle_mpfr.h"
#include "run_process.h"

namespace {

class MpfDisk : public ::testing::Test {
 protected:
  std::string dir;
  int64_t saved_threshold = 0, saved_chunk = 0, saved_buf = 0;
  void SetUp() override {
    saved_threshold = mp_cfg.disk_threshold;
    saved_chunk = mp_cfg.io_chunk;
    saved_buf = mp_cfg.io_buf_size;
    dir = make_test_dir("mpf-disk");
    mp_set_disk(dir.c_str(), int64_t(1) << 36);
    // Short tables go to disk and long ranges span many chunks.
    mp_cfg.disk_threshold = 40;
    mp_cfg.io_chunk = 16;
    mp_cfg.io_buf_size = 8 * 16;
  }
  void TearDown() override {
    mp_cfg.disk_threshold = saved_threshold;
    mp_cfg.io_chunk = saved_chunk;
    mp_cfg.io_buf_size = saved_buf;
    mp_set_disk("", 0);
    remove_tree(dir);
  }
};

TEST_F(MpfDisk, SameResultsAsInRam) {
  std::mt19937_64 rng(808);
  const int64_t p = 230;   // Newton division and wrapped residuals
  FloatRef fa = random_float(rng, p + 5, 1, LimbPattern::Runs);
  FloatRef fb = random_float(rng, p - 20, 0, LimbPattern::Random);
  int64_t limbs_before = mp_mem_stats[MP_TAG_MPT].cur.load();
  int64_t disk_before = mp_mem_stats[MP_ROW_DISK].cur.load();
  mp_float a, b, r;
  mpf_init(&a);
  mpf_init(&b);
  mpf_init(&r);
  mpf_from_ref(&a, fa, true);
  mpf_from_ref(&b, fb, true);
  ASSERT_TRUE(mpt_on_disk(&a));

  mpf_div(&r, &a, &b, p);
  FloatRef q = mpf_to_ref(&r);
  FloatRef wq = fref_div(fa, fref_cut(fb, p), p);
  EXPECT_LE(fref_distance(q, wq, wq.expn - p), 4.0) << fref_str(q);

  mpf_mul_mod(&r, &a, &b, p, 1);
  FloatRef m = mpf_to_ref(&r);
  FloatRef wm = fref_mul(fref_cut(fa, p), fref_cut(fb, p), p);
  EXPECT_EQ(fref_distance(m, wm, wm.expn - 2 * p), 0.0) << fref_str(m);

  mpf_sub(&r, &a, &b, p);
  FloatRef s = mpf_to_ref(&r);
  EXPECT_LT(fref_distance(s, fref_add(fa, fb, 3 * p, true), fa.expn + 1 - p),
            3.0);

  mpf_inv_sqrt_ui(&r, 640320, 120);
  FloatRef is = mpf_to_ref(&r);
  FloatRef wis = fref_inv_sqrt_ui(640320, 120);
  EXPECT_LE(fref_distance(is, wis, wis.expn - 120), 4.0);

  // The operands are unchanged.
  EXPECT_EQ(mpf_to_ref(&a).m, fa.m);
  EXPECT_EQ(mpf_to_ref(&b).m, fb.m);
  mpf_clear(&a);
  mpf_clear(&b);
  mpf_clear(&r);
  // Every table and file of the intermediate results was released.
  EXPECT_TRUE(list_dir(dir).empty());
  EXPECT_EQ(mp_mem_stats[MP_TAG_MPT].cur.load(), limbs_before);
  EXPECT_EQ(mp_mem_stats[MP_ROW_DISK].cur.load(), disk_before);
}

}  // namespace

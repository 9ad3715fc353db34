// Base conversion against GMP: the digits of random binary floats in base
// 10^19, the conversion check, the power table, and binary pi from MPFR.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "conv_test_util.h"
#include "products/products.h"
#include "numbers/numbers.h"
#include "oracle.h"
#include "oracle_conv.h"
#include "run_process.h"
#include "threads/threads.h"

namespace {

const double BETA10 = std::log2(1e19);

// Digits a conversion of an n-limb number produces.
int64_t conv_digits(int64_t n) {
  return (int64_t)std::ceil(64.0 * (double)n / BETA10);
}

// The conversion truncates (the quotient by b^E, the powers), so its lowest
// digits are not exact: R, the result read as an integer over its digits,
// is within 2^66 of floor(|x| * b^(len - expn)), i.e. the lowest digit is
// noise and the one above it is off by at most a few units.  Over 3000
// random operands of 1 to 400 limbs the distance never exceeded 2^63; a
// pure fraction (E = 0) converts exactly.
const unsigned CONV_TOL_BITS = 66;

struct ConvCase {
  int64_t len;
  int64_t expn;
  LimbPattern pat;
  int negative;
};

// Exponent 0 (E = 0, no power), 1 (E = 2, two divisions), others through
// a power of the base; lengths on both sides of the short-product threshold
// (150 limbs).
const ConvCase kCases[] = {
    {1, 0, LimbPattern::Random, 0},    {1, 1, LimbPattern::Random, 0},
    {2, 0, LimbPattern::Random, 1},    {3, 1, LimbPattern::Random, 0},
    {4, -1, LimbPattern::Random, 0},   {5, 2, LimbPattern::Random, 0},
    {9, -2, LimbPattern::Runs, 0},     {17, 0, LimbPattern::AllOnes, 0},
    {40, 1, LimbPattern::Random, 1},   {40, -3, LimbPattern::Random, 0},
    {74, 0, LimbPattern::Random, 0},   {76, 1, LimbPattern::Runs, 0},
    {90, 7, LimbPattern::Random, 0},   {150, -5, LimbPattern::Random, 0},
    {147, 2, LimbPattern::Random, 0},  {153, 0, LimbPattern::Runs, 1},
    {300, 1, LimbPattern::HighBit, 0}, {301, 0, LimbPattern::Runs, 0},
    {700, 1, LimbPattern::Random, 0},  {1000, -40, LimbPattern::Random, 0},
    {1200, 60, LimbPattern::Random, 1}, {2500, 1, LimbPattern::Random, 0},
    {2500, 0, LimbPattern::AllOnes, 0},
};

std::string case_text(const ConvCase &c, uint64_t seed) {
  return "len=" + std::to_string(c.len) + " expn=" + std::to_string(c.expn) +
         " pattern=" + std::to_string((int)c.pat) +
         " negative=" + std::to_string(c.negative) +
         " seed=" + std::to_string(seed);
}

// Converts x (given as limbs) and compares with GMP.
void check_conversion(const ConvCase &c, uint64_t seed, bool on_disk) {
  SCOPED_TRACE(case_text(c, seed));
  std::mt19937_64 rng(seed);
  Limbs xv = random_limbs_top(rng, c.len, c.pat);
  mp_float x, r;
  conv_float_from_limbs(&x, xv, c.expn, c.negative);
  // The result starts out as garbage of another length and exponent.
  conv_float_from_limbs(&r, Limbs(7, GARBAGE_LIMB), 99, 1);

  mpf_base_conv_output(&r, &x, MP_BASE10);

  const int64_t N = conv_digits(c.len);
  if (on_disk && N >= mp_cfg.disk_threshold) {
    EXPECT_TRUE(mpt_on_disk(&r));
  }
  Limbs rv = conv_table_limbs(&r);
  ASSERT_TRUE(r.len == N || r.len == N - 1) << "len " << r.len << " N " << N;
  ASSERT_NE(rv.back(), 0u);
  for (int64_t i = 0; i < r.len; i++)
    ASSERT_LT(rv[i], MP_BASE10) << "digit " << i;
  EXPECT_EQ(r.negative, c.negative);
  EXPECT_EQ(r.expn, ref_base_exponent(xv, c.expn, MP_BASE10));
  EXPECT_EQ(Limbs(conv_table_limbs(&x)), xv) << "input modified";

  Limbs want = ref_base_digits(xv, c.expn, MP_BASE10, r.len, r.expn);
  Limbs diff = ref_base_absdiff(rv, want, MP_BASE10);
  unsigned bits = 0;
  if (!diff.empty())
    bits = 64 * (unsigned)(diff.size() - 1) +
           (64 - (unsigned)__builtin_clzll(diff.back()));
  EXPECT_LE(bits, CONV_TOL_BITS)
      << "distance " << limbs_hex(diff) << "\n top digits differ: got "
      << rv.back() << " want " << want.back();

  // Every digit above the lowest two is exact: the check over them passes.
  // (Not for a value with a short decimal expansion such as 2^63: the
  // truncated quotient is 0.9223372036854775807999..., whose digits all
  // differ from the exact ones though the number is within the bound.)
  if (r.len - 2 >= r.expn && r.len > 2 && c.pat != LimbPattern::HighBit) {
    EXPECT_EQ(mpf_base_conv_check(&r, &x, MP_BASE10, r.len - 2), 1);
  }
  mpf_clear(&r);
  mpf_clear(&x);
}

TEST(BaseConv, RandomFloatsMatchGmpInRam) {
  uint64_t seed = 1000;
  for (const ConvCase &c : kCases) check_conversion(c, seed++, false);
}

// Long enough for the top split to run its halves side by side on the pool
// (the lower half's products on one thread, then on all of them once the
// upper half is done, or the other way round); the digits are GMP's.
TEST(BaseConv, HalvesOnTwoThreadsMatchGmp) {
  thread_pool_init(2);
  const int saved_threads = fft_get_nb_threads();
  const int64_t saved_min = fft_parallel_min_coeffs;
  fft_set_nb_threads(2);
  fft_parallel_min_coeffs = 256;   // the halves' products use the threads too
  const ConvCase cases[] = {{9000, 1, LimbPattern::Random, 0},
                            {12000, 0, LimbPattern::Runs, 1},
                            {9500, -3, LimbPattern::Random, 0}};
  uint64_t seed = 3000;
  for (const ConvCase &c : cases) {
    ASSERT_GE(conv_digits(c.len), 8192);
    check_conversion(c, seed++, false);
  }
  fft_parallel_min_coeffs = saved_min;
  fft_set_nb_threads(saved_threads);
}

class BaseConvDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_dir("base-conv");
    saved_threshold_ = mp_cfg.disk_threshold;
    saved_chunk_ = mp_cfg.io_chunk;
    saved_buf_ = mp_cfg.io_buf_size;
    mp_set_disk(dir_.c_str(), int64_t(1) << 40);
    mp_cfg.disk_threshold = 64;
    mp_cfg.io_chunk = 96;   // r of 2500 limbs is written in 27 pieces
    mp_cfg.io_buf_size = mp_cfg.io_chunk * 8;
  }
  void TearDown() override {
    mp_set_disk(dir_.c_str(), 0);
    mp_cfg.disk_threshold = saved_threshold_;
    mp_cfg.io_chunk = saved_chunk_;
    mp_cfg.io_buf_size = saved_buf_;
    remove_tree(dir_);
  }
  std::string dir_;
  int64_t saved_threshold_ = 0, saved_chunk_ = 0, saved_buf_ = 0;
};

TEST_F(BaseConvDisk, RandomFloatsMatchGmpWithTablesOnDisk) {
  const ConvCase cases[] = {
      {70, 0, LimbPattern::Random, 0},
      {400, 1, LimbPattern::Random, 0},
      {900, -7, LimbPattern::Runs, 1},
      {2500, 1, LimbPattern::Random, 0},
  };
  uint64_t seed = 2000;
  uint64_t written = mp_disk_written.load();
  for (const ConvCase &c : cases) check_conversion(c, seed++, true);
  EXPECT_GT(mp_disk_written.load() - written, uint64_t(8 * 2500));
  // Every working table is gone with its file.
  EXPECT_TRUE(list_dir(dir_).empty());
}

TEST(BaseConv, OneThirdGivesThrees) {
  for (int64_t len : {2, 3, 50, 200}) {
    SCOPED_TRACE("len=" + std::to_string(len));
    mp_float x, r;
    conv_float_from_limbs(&x, Limbs(len, 0x5555555555555555ULL), 0, 0);
    mpf_init(&r);
    mpf_base_conv_output(&r, &x, MP_BASE10);
    EXPECT_EQ(r.expn, 0);
    Limbs rv = conv_table_limbs(&r);
    ASSERT_GE(rv.size(), 2u);
    for (size_t i = 1; i < rv.size(); i++)
      EXPECT_EQ(rv[i], 3333333333333333333ULL) << "digit " << i;
    mpf_clear(&r);
    mpf_clear(&x);
  }
}

TEST(BaseConv, CheckBeyondTheResultLengthPassesForExactValues) {
  // 0.375 and 2^-65 have short decimal expansions: the digits beyond
  // the result are zeros, so the check may ask for more digits than exist.
  struct {
    Limbs v;
    int64_t expn;
  } cases[] = {{{0x6000000000000000ULL}, 0},
               {{0, 0, 0x8000000000000000ULL}, -1},   // 2^-65
               {{0, 0, 0x6000000000000000ULL}, 0}};
  for (auto &c : cases) {
    mp_float x, r;
    conv_float_from_limbs(&x, c.v, c.expn, 0);
    mpf_init(&r);
    mpf_base_conv_output(&r, &x, MP_BASE10);
    Limbs want = ref_base_digits(c.v, c.expn, MP_BASE10, r.len, r.expn);
    EXPECT_EQ(conv_table_limbs(&r), want);
    for (int64_t n : {r.len, r.len + 1, r.len + 5, r.len + 40})
      EXPECT_EQ(mpf_base_conv_check(&r, &x, MP_BASE10, n), 1) << "n=" << n;
    mpf_clear(&r);
    mpf_clear(&x);
  }
}

TEST(BaseConv, CorruptedDigitIsCaught) {
  std::mt19937_64 rng(77);
  for (int64_t len : {3, 120, 900}) {
    SCOPED_TRACE("len=" + std::to_string(len));
    Limbs xv = random_limbs_top(rng, len);
    mp_float x, r;
    conv_float_from_limbs(&x, xv, 1, 0);
    mpf_init(&r);
    mpf_base_conv_output(&r, &x, MP_BASE10);
    const int64_t n = r.len - 2;
    ASSERT_EQ(mpf_base_conv_check(&r, &x, MP_BASE10, n), 1);

    Limbs rv = conv_table_limbs(&r);
    const int64_t pos = r.len - 1 - (int64_t)(rng() % (uint64_t)n);
    rv[pos] = (rv[pos] + 1 + rng() % 1000) % MP_BASE10;
    mpt_set(&r, pos, rv[pos]);

    testing::internal::CaptureStdout();
    int ok = mpf_base_conv_check(&r, &x, MP_BASE10, n);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 0);
    uint64_t expected = ref_base_residue(xv, 1, MP_BASE10, n - r.expn,
                                         MP_CHECK_MODULUS);
    Limbs top(rv.end() - n, rv.end());
    uint64_t actual = ref_digits_residue(top, MP_BASE10, MP_CHECK_MODULUS);
    EXPECT_EQ(out, "mpf_base_conv_check: ERROR r=" + std::to_string(expected) +
                       " r1=" + std::to_string(actual) + "\n");
    // No digits asked: nothing to compare.
    EXPECT_EQ(mpf_base_conv_check(&r, &x, MP_BASE10, 0), 1);
    mpf_clear(&r);
    mpf_clear(&x);
  }
}

TEST(BaseConv, PowerTableLevels) {
  int64_t K = 0;
  conv_pow *tab = mpf_base_pows(&K, 13, 7450580596923828125ULL);   // 5^27
  ASSERT_EQ(K, 4);
  const int64_t digits[] = {1, 2, 3, 7};   // ceil of 1, 3, 6, 13 halved
  for (int64_t k = 0; k < K; k++) {
    EXPECT_EQ(tab[k].digits, digits[k]) << "level " << k;
    EXPECT_EQ(tab[k].value.negative, 0);
    EXPECT_EQ(conv_table_limbs(&tab[k].value),
              ref_pow(7450580596923828125ULL, digits[k]))
        << "level " << k;
  }
  mpf_base_pows_free(tab, K);

  // 2^64 as the base, and a large table whose squarings use transforms.
  for (auto [n, base] : {std::pair<int64_t, uint64_t>{37, 0},
                         {1, 19073486328125ULL},
                         {6000, 19073486328125ULL}}) {
    tab = mpf_base_pows(&K, n, base);
    EXPECT_EQ(K, 64 - __builtin_clzll((unsigned long long)n));
    EXPECT_EQ(tab[K - 1].digits, (n + 1) / 2);
    for (int64_t k = 0; k < K; k++)
      EXPECT_EQ(conv_table_limbs(&tab[k].value), ref_pow(base, tab[k].digits))
          << "n=" << n << " level " << k;
    mpf_base_pows_free(tab, K);
  }
}

TEST(BaseConv, BinaryPiGivesMpfrDigits) {
  for (int64_t digits : {1000, 20000}) {
    SCOPED_TRACE("digits=" + std::to_string(digits));
    const int64_t groups = digits / 19;
    // Enough limbs that the inexact lowest two digits lie below the groups.
    const int64_t len = (int64_t)std::ceil(digits * std::log2(10.0) / 64) + 3;
    mp_float x, r;
    conv_float_from_limbs(&x, ref_pi_limbs(len), 1, 0);
    mpf_init(&r);
    mpf_base_conv_output(&r, &x, MP_BASE10);
    EXPECT_EQ(r.expn, 1);
    Limbs rv = conv_table_limbs(&r);
    ASSERT_GE((int64_t)rv.size(), groups + 3);
    EXPECT_EQ(rv.back(), 3u);
    std::string frac = oracle_pi_frac_digits(10, groups * 19);
    for (int64_t j = 0; j < groups; j++) {
      uint64_t want = std::stoull(frac.substr(19 * j, 19));
      ASSERT_EQ(rv[rv.size() - 2 - j], want) << "group " << j;
    }
    EXPECT_EQ(mpf_base_conv_check(&r, &x, MP_BASE10, groups + 1), 1);
    mpf_clear(&r);
    mpf_clear(&x);
  }
}

}  // namespace

// Text output of floating-point numbers: formats, digit limits, disk tables
// read in chunks, and converted pi against MPFR's digits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "conv_test_util.h"
#include "numbers/numbers.h"
#include "oracle.h"
#include "oracle_conv.h"
#include "run_process.h"

namespace {

struct PrintCase {
  Limbs limbs;
  int64_t expn;
  int negative;
  int base;
  int64_t limit;
  const char *text;
};

const PrintCase kPrintCases[] = {
    // Base 10: top limb first, every limb zero-padded to 19 digits.
    {{5, 1234567890123456789ULL}, 1, 0, 10, 0,
     "0.12345678901234567890000000000000000005e+19"},
    {{9999999999999999999ULL, 7}, -2, 1, 10, 0,
     "-0.00000000000000000079999999999999999999e-38"},
    {{42}, 0, 0, 10, 0, "0.0000000000000000042e+0"},
    // Base 16 for binary numbers.
    {{0x1, 0xabcdef}, -1, 0, 16, 0,
     "0x0000000000abcdef0000000000000001p-64"},
    {{0xfedcba9876543210ULL}, 3, 1, 16, 0, "-0xfedcba9876543210p+192"},
    // Limits: whole limbs while 19 (16) or more digits are left, then the
    // head of the next limb.
    {{3, 2, 1234567890123456789ULL}, 1, 0, 10, 20,
     "0.12345678901234567890e+19"},
    {{3, 2, 1234567890123456789ULL}, 1, 0, 10, 19,
     "0.1234567890123456789e+19"},
    {{3, 2, 1234567890123456789ULL}, 1, 0, 10, 18,
     "0.123456789012345678e+19"},
    {{3, 2, 1234567890123456789ULL}, 1, 0, 10, 40,
     "0.1234567890123456789000000000000000000200e+19"},
    {{3, 2, 1234567890123456789ULL}, 1, 0, 10, 1000,
     "0.123456789012345678900000000000000000020000000000000000003e+19"},
    {{0x1122334455667788ULL, 0x99aabbccddeeff00ULL}, 0, 0, 16, 17,
     "0x99aabbccddeeff001p+0"},
    {{0x1122334455667788ULL, 0x99aabbccddeeff00ULL}, 0, 0, 16, 15,
     "0x99aabbccddeeff0p+0"},
    // Zero is "0" alone, in either base and with any limit.
    {{}, 0, 0, 10, 0, "0"},
    {{}, 0, 0, 16, 5, "0"},
};

TEST(MpfPrint, Formats) {
  for (const PrintCase &c : kPrintCases) {
    mp_float x;
    conv_float_from_limbs(&x, c.limbs, c.expn, c.negative);
    EXPECT_EQ(conv_print_text(&x, c.base, c.limit), c.text)
        << "base " << c.base << " limit " << c.limit;
    mpf_clear(&x);
  }
}

// Many limbs, more text than one written block, each limb checked against
// printf's "%019lu"; a limit cuts the text inside a late limb.
TEST(MpfPrint, LongNumbersMatchPrintf) {
  std::mt19937_64 rng(19);
  Limbs limbs(9000);
  for (auto &v : limbs) {
    v = rng() % 10000000000000000000ULL;
    if (rng() % 8 == 0) v = rng() % 1000;   // leading zeros
  }
  limbs.back() = 9999999999999999999ULL;
  std::string want = "0.";
  char text[32];
  for (size_t i = limbs.size(); i-- > 0;) {
    snprintf(text, sizeof text, "%019lu", (unsigned long)limbs[i]);
    want += text;
  }
  mp_float x;
  conv_float_from_limbs(&x, limbs, 2, 0);
  EXPECT_EQ(conv_print_text(&x, 10, 0), want + "e+38");
  const int64_t limit = 19 * 5000 + 7;
  EXPECT_EQ(conv_print_text(&x, 10, limit), want.substr(0, 2 + limit) + "e+38");
  mpf_clear(&x);
}

TEST(MpfPrint, OtherBasesAbort) {
  mp_float x;
  conv_float_from_limbs(&x, {1, 2}, 0, 0);
  EXPECT_DEATH(conv_print_text(&x, 8, 0), "mpf_print: invalid base 8");
  mpf_clear(&x);
}

TEST(MpfPrint, DiskTableIsReadInChunks) {
  std::string dir = make_test_dir("mpf-print");
  int64_t saved_threshold = mp_cfg.disk_threshold, saved_chunk = mp_cfg.io_chunk,
          saved_buf = mp_cfg.io_buf_size;
  mp_set_disk(dir.c_str(), int64_t(1) << 40);
  mp_cfg.disk_threshold = 100;
  mp_cfg.io_chunk = 64;
  mp_cfg.io_buf_size = 512;

  std::mt19937_64 rng(31);
  Limbs digits(1000), hex(1000);
  for (auto &d : digits) d = rng() % MP_BASE10;
  for (auto &h : hex) h = rng();
  mp_float on_disk, in_ram;
  for (auto [limbs, base] : {std::pair<Limbs *, int>{&digits, 10}, {&hex, 16}}) {
    conv_float_from_limbs(&on_disk, *limbs, 1, 1);
    ASSERT_TRUE(mpt_on_disk(&on_disk));
    mp_cfg.disk_threshold = INT64_MAX;
    conv_float_from_limbs(&in_ram, *limbs, 1, 1);
    mp_cfg.disk_threshold = 100;
    ASSERT_FALSE(mpt_on_disk(&in_ram));
    uint64_t read_before = mp_disk_read.load();
    // Whole, a limit inside the third chunk, a limit on a chunk boundary.
    const int64_t ld = base == 10 ? 19 : 16;
    for (int64_t n : {int64_t(0), 2 * 64 * ld + 7 * ld + 5, 64 * ld}) {
      std::string want = conv_print_text(&in_ram, base, n);
      EXPECT_EQ(conv_print_text(&on_disk, base, n), want)
          << "base " << base << " limit " << n;
      if (n == 0) {
        EXPECT_EQ(want.size(), 3 + 1000 * ld + 4u);
      }
    }
    EXPECT_GE(mp_disk_read.load() - read_before, uint64_t(8 * 1000));
    mpf_clear(&on_disk);
    mpf_clear(&in_ram);
  }
  mp_set_disk(dir.c_str(), 0);
  mp_cfg.disk_threshold = saved_threshold;
  mp_cfg.io_chunk = saved_chunk;
  mp_cfg.io_buf_size = saved_buf;
  remove_tree(dir);
}

TEST(MpfPrint, ConvertedPiReadsAsMpfrDigits) {
  const int64_t digits = 5000;
  const int64_t len = (int64_t)std::ceil(digits * std::log2(10.0) / 64) + 3;
  mp_float x, r;
  conv_float_from_limbs(&x, ref_pi_limbs(len), 1, 0);
  mpf_init(&r);
  mpf_base_conv_output(&r, &x, MP_BASE10);
  const std::string head = "0." + std::string(18, '0') + "3";
  const std::string frac = oracle_pi_frac_digits(10, digits);

  std::string all = conv_print_text(&r, 10, 0);
  EXPECT_EQ(all.substr(0, head.size() + digits), head + frac);
  EXPECT_EQ(all.size(), 2 + 19 * (size_t)r.len + 4);
  EXPECT_EQ(all.substr(all.size() - 4), "e+19");

  EXPECT_EQ(conv_print_text(&r, 10, 19 + digits), head + frac + "e+19");
  mpf_clear(&r);

  // The binary number itself in base 16: "0x" then 3 and MPFR's hex digits.
  std::string hex = conv_print_text(&x, 16, 16 + 1000);
  EXPECT_EQ(hex, "0x" + std::string(15, '0') + "3" +
                     oracle_pi_frac_digits(16, 1000) + "p+64");
  mpf_clear(&x);
}

}  // namespace

// Sizing of the FFT products: length and coefficient choice, the split of
// two-level lengths, and the 7-smooth distance table.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <cstring>
#include <unistd.h>

#include "fft_test_util.h"
#include "mpz_testutil.h"
#include "run_process.h"

namespace {

// Each case gives a product length in limbs and whether it is cyclic, with the expected transform
// length and coefficient size; 150 plain limbs take length 256 with 22-bit pieces.
TEST(FftChooseLen, LengthsAndCoefficientSizes) {
  struct Case {
    int64_t n;
    int mod;
    int64_t len;
    int bits;
  } cases[] = {{150, 0, 256, 22}, {1000, 0, 1536, 22}, {1000, 1, 1536, 21},
               {1, 0, 64, 23},    {16, 0, 64, 23}};
  for (auto &c : cases) {
    int64_t need;
    int bits;
    EXPECT_EQ(fft_choose_len(c.n, &need, &bits, (c.mod) ? MP_MUL_CYCLIC : MP_MUL_FULL), c.len) << c.n;
    EXPECT_EQ(bits, c.bits) << c.n;
  }
  // Every length is 64 times a 7-smooth number and holds the product.
  for (int mod : {0, 1})
    for (int64_t n = 1; n < 200000; n = n * 5 / 4 + 1) {
      int64_t need;
      int bits;
      int64_t len = fft_choose_len(n, &need, &bits, (mod) ? MP_MUL_CYCLIC : MP_MUL_FULL);
      ASSERT_EQ(len % 64, 0);
      int64_t k = len / 64;
      for (int p : {2, 3, 5, 7})
        while (k % p == 0) k /= p;
      EXPECT_EQ(k, 1) << n;
      // The pieces must hold the product plus two spare pieces: for 150 limbs, 2 * 22 * 256 =
      // 11264 bits against 9600 + 44.
      EXPECT_GE(2 * bits * len, 64 * n + 2 * bits) << n;
      EXPECT_GE(len, need - 1);
    }
  // Past the last row of each table no FFT exists.
  EXPECT_EQ(fft_choose_len((2 * 13 * int64_t(536870912) - 64) / 64 + 1, nullptr,
                           nullptr, MP_MUL_FULL),
            -1);
  // A cyclic product of 2^40 limbs has no transform, so its memory size comes back as the
  // impossible marker.
  EXPECT_EQ(fft_mem_size(int64_t(1) << 40, MP_OPERANDS_TWO, MP_MUL_CYCLIC), FFT_MEM_IMPOSSIBLE);
}

TEST(FftChooseLen, TwoLevelSplit) {
  for (int64_t len : {int64_t(13440), int64_t(16384), int64_t(64 * 3 * 5 * 7 * 9),
                      int64_t(1) << 22, int64_t(64) * 15625}) {
    int64_t n1, n2;
    fft_two_level_split(len, &n1, &n2);
    EXPECT_EQ(n1 * n2, len);
    EXPECT_EQ(n1 % 2, 0) << len;
    EXPECT_EQ(n2 % 8, 0) << len;
    EXPECT_LE(n2, FFT_ONE_LEVEL_MAX) << len;
  }
}

TEST(FftKTable, DistancesToTheNext7SmoothNumber) {
  fft_init();
  uint8_t own[K_TABLE_SIZE];
  // The table built again into a local array must equal the one fft_init filled.
  init_k_table(own, K_TABLE_SIZE);
  EXPECT_EQ(memcmp(own, k_table, K_TABLE_SIZE), 0);
  EXPECT_EQ(k_table[0], 1);
  EXPECT_EQ(k_table[11], 1);
  EXPECT_EQ(k_table[13], 1);
  EXPECT_EQ(k_table[17], 1);
  EXPECT_EQ(k_table[1023], 1);
  // 901 needs 44 steps to reach 945 = 3^3 * 5 * 7, while 11, 13, 17 and 1023 are each one step
  // from 12, 14, 18 and 1024.
  EXPECT_EQ(k_table[901], 44);
  int largest = 0;
  for (int n = 1; n < K_TABLE_SIZE; n++) {
    int k = n;
    for (int p : {2, 3, 5, 7})
      while (k % p == 0) k /= p;
    // A number left at 1 after stripping 2, 3, 5 and 7 is 7-smooth, and its distance is 0.
    if (k == 1) {
      EXPECT_EQ(k_table[n], 0) << n;
    }
    largest = std::max<int>(largest, k_table[n]);
  }
  EXPECT_EQ(largest, 44);
}

}  // namespace

// Hex digits of pi by the BBP formula: against MPFR's digits within the
// stated error bound, the word-arithmetic terms exactly equal to plain
// modular powers and divisions (also for moduli near 2^59), and a sum in
// pieces equal to the whole.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "limbs/limbs.h"
#include "oracle.h"

namespace {

unsigned __int128 as_u128(mp_bbp_frac f) {
  return ((unsigned __int128)f.hi << 64) | f.lo;
}

mp_bbp_frac whole_sum(uint64_t d) {
  return mp_bbp_add(mp_bbp_main(d, 0, d), mp_bbp_tail(d));
}

// Hex digits d+1 .. d+32 of pi from a string of fraction digits.
mp_bbp_frac window(const std::string &hex, uint64_t d) {
  std::string w = hex.substr(d, 32);
  return mp_bbp_frac{std::stoull(w.substr(0, 16), nullptr, 16),
                     std::stoull(w.substr(16), nullptr, 16)};
}

TEST(Bbp, HexDigitsOfPiWithinTheBound) {
  const std::string hex = oracle_pi_frac_digits(16, 70100);
  for (uint64_t d : {1, 2, 3, 7, 15, 16, 17, 63, 64, 1000, 4095, 4096, 12345,
                     65536, 70000}) {
    mp_bbp_frac got = whole_sum(d), want = window(hex, d);
    mp_limb dist = mp_bbp_distance(got, want);
    EXPECT_LE(dist, mp_bbp_error_units(d))
        << "d=" << d << " got " << std::hex << got.hi << " " << got.lo
        << " want " << want.hi << " " << want.lo;
    // The bound leaves all but the last five hex digits to compare.
    EXPECT_LT(mp_bbp_error_units(d), mp_limb(1) << 20) << d;
  }
}

// The Montgomery chains against plain powers and divisions, term by term
// ranges: the first terms (smallest moduli), the last ones (exponents 1 and
// 2), and moduli near the largest position's 2^59.
TEST(Bbp, TermsEqualPlainModularArithmetic) {
  struct Case {
    uint64_t d, k0, k1;
  } cases[] = {
      {1, 0, 1},
      {40, 0, 40},
      {1000, 0, 300},
      {1000, 990, 1000},
      {uint64_t(1) << 33, 0, 64},
      {uint64_t(1) << 33, (uint64_t(1) << 33) - 64, uint64_t(1) << 33},
      {MP_BBP_MAX_POSITION, 1, 40},
      {MP_BBP_MAX_POSITION, MP_BBP_MAX_POSITION / 2, MP_BBP_MAX_POSITION / 2 + 40},
      {MP_BBP_MAX_POSITION, MP_BBP_MAX_POSITION - 40, MP_BBP_MAX_POSITION},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(as_u128(mp_bbp_main(c.d, c.k0, c.k1)),
              as_u128(mp_bbp_main_slow(c.d, c.k0, c.k1)))
        << "d=" << c.d << " terms " << c.k0 << ".." << c.k1;
  }
}

// Every kernel set the processor runs (the portable one always) gives the
// terms exactly: the first groups (moduli from 3 and the narrowest start of
// the chains), ranges not a multiple of a group, the last groups whose
// moduli stay below 2^32 and the terms after them (52-bit chains with
// AVX-512 IFMA, else scalar words), the same at 2^52, and whole sums.
TEST(Bbp, EveryKernelSetGivesTheSameTerms) {
  const uint64_t last = ((uint64_t(1) << 32) - 6) / 8;   // 8k + 5 < 2^32
  const uint64_t last52 = ((uint64_t(1) << 52) - 6) / 8;  // and < 2^52
  struct Case {
    uint64_t d, k0, k1;
  } cases[] = {
      {5000, 0, 5000},
      {5000, 1, 37},
      {5000, 4990, 5000},
      {uint64_t(1) << 31, 0, 100},
      {uint64_t(1) << 31, last - 40, last + 40},
      {uint64_t(1) << 31, last - 7, last + 1},
      {(uint64_t(1) << 31) + 13, (uint64_t(1) << 30) + 3, (uint64_t(1) << 30) + 70},
      {uint64_t(1) << 51, last52 - 40, last52 + 40},
      {uint64_t(1) << 51, last52 - 7, last52 + 1},
  };
  for (mp_bbp_kernels kind : {MP_BBP_KERNELS_PORTABLE, MP_BBP_KERNELS_AVX2,
                              MP_BBP_KERNELS_AVX512}) {
    if (!mp_bbp_set_kernels(kind)) {
      EXPECT_NE(kind, MP_BBP_KERNELS_PORTABLE);
      continue;
    }
    for (const Case &c : cases)
      EXPECT_EQ(as_u128(mp_bbp_main(c.d, c.k0, c.k1)),
                as_u128(mp_bbp_main_slow(c.d, c.k0, c.k1)))
          << "kernels " << kind << " d=" << c.d << " terms " << c.k0 << ".."
          << c.k1;
  }
  mp_bbp_set_kernels(MP_BBP_KERNELS_AUTO);
}

TEST(Bbp, PiecesAddUpToTheWhole) {
  std::mt19937_64 rng(31);
  const uint64_t d = 200003;
  unsigned __int128 whole = as_u128(mp_bbp_main(d, 0, d));
  for (int trial = 0; trial < 3; trial++) {
    mp_bbp_frac s{0, 0};
    uint64_t k = 0;
    while (k < d) {
      uint64_t len = 1 + rng() % 50000;
      s = mp_bbp_add(s, mp_bbp_main(d, k, k + len));
      k += len;
    }
    EXPECT_EQ(as_u128(s), whole) << "trial " << trial;
  }
  // Terms beyond d belong to the tail only.
  EXPECT_EQ(as_u128(mp_bbp_main(d, d, d + 100)), 0u);
}

TEST(Bbp, DistanceIsTheShorterWayRound) {
  mp_bbp_frac zero{0, 0}, one{0, 1}, minus_one{~0ULL, ~0ULL};
  EXPECT_EQ(mp_bbp_distance(zero, one), 1u);
  EXPECT_EQ(mp_bbp_distance(minus_one, one), 2u);
  EXPECT_EQ(mp_bbp_distance(one, minus_one), 2u);
  EXPECT_EQ(mp_bbp_distance(zero, mp_bbp_frac{1, 0}), ~0ULL);
}

}  // namespace

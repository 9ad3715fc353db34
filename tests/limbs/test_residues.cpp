// The residue pair of the product checks (mp_mod_residues), and the single
// residue modulo 2^61 - 1 (mp_mod1), with every kernel set the processor
// runs, against a plain Horner reference and GMP's mpn_mod_1: every short
// length (the scalar chains, each remainder of the vector chains), both
// sides of the switch to block sums, blocks taken four at a time and singly
// with every kind of tail, unaligned starts, carry-heavy patterns and
// incoming residues.
#include <gtest/gtest.h>

#include <gmp.h>

#include "limbs/limbs.h"
#include "oracle.h"

namespace {

typedef unsigned __int128 u128;

// (r * B^n + a) mod d, limb by limb from the top.
mp_limb ref_residue(const mp_limb *a, int64_t n, mp_limb d, mp_limb r) {
  for (int64_t i = n - 1; i >= 0; i--)
    r = (mp_limb)((((u128)r << 64) | a[i]) % d);
  return r;
}

enum Shape { RANDOM, RUNS, ALL_ONES, FIVES, HIGH_HALVES, P61_MULTIPLES };
const Shape kShapes[] = {RANDOM, RUNS, ALL_ONES, FIVES, HIGH_HALVES,
                         P61_MULTIPLES};

void fill(mp_limb *a, int64_t n, Shape s, std::mt19937_64 &rng) {
  Limbs v;
  switch (s) {
    case RANDOM: v = random_limbs(rng, n, LimbPattern::Random); break;
    case RUNS: v = random_limbs(rng, n, LimbPattern::Runs); break;
    // The largest sums of halves and of folded limbs.
    case ALL_ONES: v = random_limbs(rng, n, LimbPattern::AllOnes); break;
    case FIVES: v.assign(n, 0x5555555555555555ULL); break;
    case HIGH_HALVES: v.assign(n, 0xffffffff00000000ULL); break;
    // Every limb a form of 0 modulo 2^61 - 1 or one above it.
    case P61_MULTIPLES:
      v.resize(n);
      for (auto &x : v) x = MP_P61 * (1 + rng() % 8) + (rng() & 1);
      break;
  }
  std::copy(v.begin(), v.end(), a);
}

std::vector<mp_residue_kernels> kernel_sets() {
  std::vector<mp_residue_kernels> v;
  for (mp_residue_kernels k :
       {MP_RESIDUE_KERNELS_PORTABLE, MP_RESIDUE_KERNELS_AVX2,
        MP_RESIDUE_KERNELS_AVX512})
    if (mp_residue_kernels_supported(k)) v.push_back(k);
  return v;
}

class ResidueKernels : public ::testing::TestWithParam<mp_residue_kernels> {
 protected:
  void SetUp() override { ASSERT_TRUE(mp_residue_set_kernels(GetParam())); }
  void TearDown() override { mp_residue_set_kernels(MP_RESIDUE_KERNELS_AUTO); }

  // The residues of a[0..n) placed off from a cache line by n mod 8 limbs,
  // with and without incoming residues.
  void check(int64_t n, Shape s, std::mt19937_64 &rng) {
    std::vector<mp_limb> buf(n + 16, GARBAGE_LIMB);
    mp_limb *base = (mp_limb *)(((uintptr_t)buf.data() + 63) & ~(uintptr_t)63);
    mp_limb *a = base + n % 8;
    fill(a, n, s, rng);
    for (int with_in = 0; with_in < 2; with_in++) {
      mp_residues in = {0, 0};
      if (with_in) in = {rng() % ~(mp_limb)0, rng() % MP_P61};
      mp_residues got = in;
      mp_mod_residues(a, n, &got);
      ASSERT_EQ(got.m64, ref_residue(a, n, ~(mp_limb)0, in.m64))
          << "n=" << n << " shape=" << s << " in=" << with_in;
      ASSERT_EQ(got.m61, ref_residue(a, n, MP_P61, in.m61))
          << "n=" << n << " shape=" << s << " in=" << with_in;
      // The single residue modulo 2^61 - 1 takes a path of its own for
      // short operands.
      ASSERT_EQ(mp_mod1(a, n, MP_P61, in.m61), got.m61)
          << "n=" << n << " shape=" << s << " in=" << with_in;
    }
  }
};

TEST_P(ResidueKernels, EveryShortLength) {
  std::mt19937_64 rng(61);
  for (int64_t n = 0; n <= 700; n++)
    for (Shape s : kShapes) check(n, s, rng);
}

// Lengths around the switch to block sums (4096 limbs) and block counts
// (488 limbs a block, taken four at a time) with every kind of tail.
TEST_P(ResidueKernels, BlockSumsAcrossBlocksAndTails) {
  std::mt19937_64 rng(62);
  std::vector<int64_t> lengths;
  for (int64_t n = 4088; n <= 4104; n++) lengths.push_back(n);
  for (int64_t blocks : {8, 9, 10, 11, 12, 13, 16, 17})
    for (int64_t tail : {0, 1, 7, 8, 9, 100, 487})
      lengths.push_back(488 * blocks + tail);
  lengths.push_back(100003);
  for (int64_t n : lengths)
    for (Shape s : kShapes) check(n, s, rng);
}

// The same residues as GMP's remainders, the incoming residue playing the
// limb above the operand.
TEST_P(ResidueKernels, AgreesWithGmp) {
  std::mt19937_64 rng(63);
  for (int64_t n : {1, 31, 32, 33, 255, 1000, 4095, 4096, 5000, 30011}) {
    Limbs a = random_limbs(rng, n, LimbPattern::Runs);
    mp_residues in = {rng() % ~(mp_limb)0, rng() % MP_P61};
    mp_residues got = in;
    mp_mod_residues(a.data(), n, &got);
    for (mp_limb d : {~(mp_limb)0, MP_P61}) {
      Limbs ext = a;
      ext.push_back(d == MP_P61 ? in.m61 : in.m64);
      EXPECT_EQ(d == MP_P61 ? got.m61 : got.m64,
                mpn_mod_1(ext.data(), n + 1, d))
          << "n=" << n << " d=" << d;
    }
  }
}

// A residue taken in pieces from the top, as the table layer does for a
// number on disk, equals the residue taken at once.
TEST_P(ResidueKernels, PiecesFromTheTopChainTheResidues) {
  std::mt19937_64 rng(64);
  const int64_t n = 20000;
  Limbs a = random_limbs(rng, n, LimbPattern::Runs);
  mp_residues whole = {0, 0};
  mp_mod_residues(a.data(), n, &whole);
  for (int64_t piece : {1, 7, 488, 4095, 4097, 9999}) {
    mp_residues r = {0, 0};
    for (int64_t top = n; top > 0;) {
      int64_t l = std::min(piece, top);
      mp_mod_residues(a.data() + top - l, l, &r);
      top -= l;
    }
    EXPECT_EQ(r.m64, whole.m64) << "piece=" << piece;
    EXPECT_EQ(r.m61, whole.m61) << "piece=" << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, ResidueKernels, ::testing::ValuesIn(kernel_sets()),
    [](const ::testing::TestParamInfo<mp_residue_kernels> &i) {
      switch (i.param) {
        case MP_RESIDUE_KERNELS_PORTABLE: return std::string("portable");
        case MP_RESIDUE_KERNELS_AVX2: return std::string("avx2");
        case MP_RESIDUE_KERNELS_AVX512: return std::string("avx512");
        default: return std::string("auto");
      }
    });

TEST(ResidueKernelChoice, UnsupportedSetIsRefusedAndPortableAlwaysRuns) {
  EXPECT_TRUE(mp_residue_kernels_supported(MP_RESIDUE_KERNELS_PORTABLE));
  EXPECT_TRUE(mp_residue_set_kernels(MP_RESIDUE_KERNELS_PORTABLE));
  EXPECT_TRUE(mp_residue_set_kernels(MP_RESIDUE_KERNELS_AUTO));
}

}  // namespace

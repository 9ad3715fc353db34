// The CRT step of the two-product methods against the value it must
// rebuild: residues of x modulo B^m - 1 and B^m + 1 from GMP, joined back
// into the low limbs of x, in RAM and on disk.
#include <gtest/gtest.h>

#include <random>

#include "mpz_testutil.h"
#include "table_env.h"

namespace {

const LimbPattern kPatterns[] = {LimbPattern::Random, LimbPattern::Runs,
                                 LimbPattern::AllOnes, LimbPattern::HighBit};

// zero_as_ones: x = t*(B^m - 1) for some 1 <= t < B^m, whose cyclic residue
// 0 is handed over in its all-ones form.  (x = 0 itself comes back as
// B^2m - 1, the same residue.)
void check_combine(std::mt19937_64 &rng, int64_t m, int64_t rn, int k,
                   bool disk, bool zero_as_ones) {
  SCOPED_TRACE(::testing::Message() << "m=" << m << " rn=" << rn << " k=" << k
                                    << " disk=" << disk);
  // x < B^rn, and x < B^2m - 1 so that it is its own residue.
  Limbs x = random_limbs(rng, rn, kPatterns[k % 4]);
  if (rn == 2 * m) x[rn - 1] &= ~(1ULL << 63);
  if (zero_as_ones) {
    Limbs t = random_limbs(rng, m, kPatterns[k % 4]);
    t[0] |= 2;   // 1 < t
    // t*B^m - t: the low half is B^m - t, the high half t - 1.
    x.assign(2 * m, 0);
    for (int64_t i = 0; i < m; i++) x[i] = ~t[i];
    for (int64_t i = 0; i < m && ++x[i] == 0; i++) {}
    for (int64_t i = 0; i < m; i++) x[m + i] = t[i];
    x[m] -= 1;
  }
  Limbs X = ref_mul_mod_bm1(x, Limbs{1}, m);
  Limbs Y = ref_mul_mod_bp1(x, Limbs{1}, m);
  X.resize(m, 0);
  Y.resize(m + 1, 0);
  if (zero_as_ones) std::fill(X.begin(), X.end(), ~0ULL);
  Tab tx(X, disk), ty(Y, disk), r(Limbs(3, GARBAGE_LIMB));
  mpt_crt_combine(&r, rn, &tx, &ty, m, disk ? MP_PLACE_ANY : MP_PLACE_RAM);
  EXPECT_EQ(table_all(&r), x);
  EXPECT_EQ((&tx)->len, 0);
  EXPECT_EQ((&ty)->len, 0);
}

TEST(CrtCombine, RebuildsTheValueFromBothResidues) {
  std::mt19937_64 rng(811);
  int k = 0;
  for (int64_t m : {1, 2, 3, 8, 65, 600})
    for (int64_t rn : {int64_t(1), m - 1, m, m + 1, 2 * m - 1, 2 * m}) {
      if (rn < 1) continue;
      for (int rep = 0; rep < 4; rep++) check_combine(rng, m, rn, k++, false, false);
    }
}

TEST(CrtCombine, ZeroGivenAsAllOnesResidue) {
  std::mt19937_64 rng(812);
  int k = 0;
  for (int64_t m : {1, 4, 100})
    for (int rep = 0; rep < 4; rep++) check_combine(rng, m, 2 * m, k++, false, true);
}

class CrtCombineDisk : public ::testing::Test {
 protected:
  TableEnv env;
  void SetUp() override { env.setup("crt_combine", 64); }
  void TearDown() override {
    EXPECT_TRUE(env.files().empty());
    env.teardown();
  }
};

TEST_F(CrtCombineDisk, ResiduesAndResultOnDisk) {
  std::mt19937_64 rng(813);
  int k = 0;
  for (int64_t m : {700, 1030})
    for (int64_t rn : {m - 3, m + 5, 2 * m}) check_combine(rng, m, rn, k++, true, false);
}

}  // namespace

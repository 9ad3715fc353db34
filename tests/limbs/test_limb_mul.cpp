// Single-limb multiply kernels, the basecase, Karatsuba and the general
// product against GMP's mpn layer, through both the mulx/adx kernels (when
// the processor has them) and the portable ones.
#include <algorithm>
#include <utility>
#include <gtest/gtest.h>

#include "limbs/mp_limb_impl.h"
#include "numbers/numbers.h"
#include "oracle.h"

#include <gmp.h>

namespace {

const LimbPattern kPatterns[] = {LimbPattern::Random, LimbPattern::Runs,
                                 LimbPattern::HighBit, LimbPattern::AllOnes};

// Kernel choices available on this processor: 1 = mulx/adx, 0 = portable.
std::vector<int> kernel_modes() {
  std::vector<int> m = {0};
  if (mp_limb_cpu_has_mulx()) m.push_back(1);
  return m;
}

// Selects a kernel and restores the start-up choice at scope exit.
struct KernelMode {
  int saved;
  explicit KernelMode(int mode) : saved(mp_limb_use_mulx) { mp_limb_use_mulx = mode; }
  ~KernelMode() { mp_limb_use_mulx = saved; }
};

struct ThresholdOverride {
  int64_t saved;
  explicit ThresholdOverride(int64_t t) : saved(mp_karatsuba_threshold) {
    mp_karatsuba_threshold = t;
  }
  ~ThresholdOverride() { mp_karatsuba_threshold = saved; }
};

std::string trace(int mode, uint64_t seed, int64_t na, int64_t nb, int pa, int pb) {
  return "mulx=" + std::to_string(mode) + " seed=" + std::to_string(seed) +
         " na=" + std::to_string(na) + " nb=" + std::to_string(nb) +
         " patterns=" + std::to_string(pa) + "," + std::to_string(pb);
}

Limbs gmp_mul(const Limbs &a, const Limbs &b) {
  Limbs r(a.size() + b.size(), 0);
  if (!a.empty() && !b.empty()) {
    if (a.size() >= b.size())
      mpn_mul(r.data(), a.data(), a.size(), b.data(), b.size());
    else
      mpn_mul(r.data(), b.data(), b.size(), a.data(), a.size());
  }
  return r;
}

TEST(LimbMul, SingleLimbKernelsMatchGmp) {
  const int64_t lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16,
                             17, 31, 32, 33, 74, 257};
  for (int mode : kernel_modes()) {
    KernelMode km(mode);
    uint64_t seed = 10000;
    for (int64_t n : lengths) {
      for (int p = 0; p < 4; p++) {
        seed++;
        std::mt19937_64 rng(seed);
        for (mp_limb b : {(mp_limb)0, (mp_limb)1, ~(mp_limb)0, (mp_limb)rng()}) {
          SCOPED_TRACE(trace(mode, seed, n, 1, p, p) + " b=" + std::to_string(b));
          Limbs a = random_limbs(rng, n, kPatterns[p]);
          Limbs acc = random_limbs(rng, n, kPatterns[(p + 1) % 4]);
          mp_limb cin = rng();

          // mp_mul1 with a carry limb in.
          Limbs want(n), got(n + 1, GARBAGE_LIMB);
          mp_limb wc = cin;
          if (n > 0) {
            wc = mpn_mul_1(want.data(), a.data(), n, b);
            wc += mpn_add_1(want.data(), want.data(), n, cin);
          }
          EXPECT_EQ(mp_mul1(got.data(), a.data(), n, b, cin), wc);
          EXPECT_EQ(Limbs(got.begin(), got.begin() + n), want);
          EXPECT_EQ(got[n], GARBAGE_LIMB);
          Limbs inplace = a;
          EXPECT_EQ(mp_mul1(inplace.data(), inplace.data(), n, b, cin), wc);
          EXPECT_EQ(inplace, want);
          got.assign(n + 1, GARBAGE_LIMB);
          EXPECT_EQ(mp_mul1_portable(got.data(), a.data(), n, b, cin), wc);
          EXPECT_EQ(Limbs(got.begin(), got.begin() + n), want);

          // mp_addmul1 and mp_submul1.
          for (int sub = 0; sub < 2; sub++) {
            Limbs w = acc, g = acc, gp = acc;
            mp_limb c = 0;
            if (n > 0)
              c = sub ? mpn_submul_1(w.data(), a.data(), n, b)
                      : mpn_addmul_1(w.data(), a.data(), n, b);
            mp_limb gc = sub ? mp_submul1(g.data(), a.data(), n, b)
                             : mp_addmul1(g.data(), a.data(), n, b);
            mp_limb pc = sub ? mp_submul1_portable(gp.data(), a.data(), n, b)
                             : mp_addmul1_portable(gp.data(), a.data(), n, b);
            EXPECT_EQ(gc, c) << "sub=" << sub;
            EXPECT_EQ(g, w) << "sub=" << sub;
            EXPECT_EQ(pc, c) << "sub=" << sub;
            EXPECT_EQ(gp, w) << "sub=" << sub;
          }
        }
      }
    }
  }
}

// Every shape up to 30 x 30 limbs (the fixed small shapes, every entry
// point of the unrolled rows, odd and even lengths, both orders) and long
// rows of several blocks, for every pair of patterns (all-ones by all-ones
// is the carry worst case).
std::vector<std::pair<int64_t, int64_t>> basecase_shapes() {
  std::vector<std::pair<int64_t, int64_t>> v;
  for (int64_t na = 1; na <= 30; na++)
    for (int64_t nb = 1; nb <= 30; nb++) v.push_back({na, nb});
  for (int64_t na : {31, 47, 63, 64, 65, 100, 257})
    for (int64_t nb : {1, 2, 3, 7, 8, 9, 23}) {
      v.push_back({na, nb});
      v.push_back({nb, na});
    }
  return v;
}

// fn computes the product as mp_mul_basecase does; checks it on every
// shape and pattern pair, with a sentinel above the product.
template <typename Fn>
void check_basecase(const char *what, int mode, uint64_t seed, Fn fn) {
  for (auto [na, nb] : basecase_shapes()) {
    for (int pa = 0; pa < 4; pa++) {
      for (int pb = 0; pb < 4; pb++) {
        seed++;
        std::mt19937_64 rng(seed);
        Limbs a = random_limbs(rng, na, kPatterns[pa]);
        Limbs b = random_limbs(rng, nb, kPatterns[pb]);
        Limbs want = gmp_mul(a, b);
        Limbs r(na + nb + 1, GARBAGE_LIMB);
        mp_limb top = fn(r.data(), a.data(), na, b.data(), nb);
        ASSERT_EQ(top, want[na + nb - 1]) << what << " " << trace(mode, seed, na, nb, pa, pb);
        ASSERT_EQ(Limbs(r.begin(), r.begin() + na + nb), want)
            << what << " " << trace(mode, seed, na, nb, pa, pb);
        ASSERT_EQ(r[na + nb], GARBAGE_LIMB) << what << " " << trace(mode, seed, na, nb, pa, pb);
      }
    }
  }
}

TEST(LimbMul, BasecaseMatchesGmp) {
  for (int mode : kernel_modes()) {
    KernelMode km(mode);
    check_basecase("mp_mul_basecase", mode, 11000, mp_mul_basecase);
  }
}

#if defined(MP_LIMB_X86_KERNELS)
// The assembly basecase on its own, also on the shapes the public function
// sends elsewhere (one-limb operands, the shorter operand first).
TEST(LimbMul, MulxBasecaseMatchesGmp) {
  if (!mp_limb_cpu_has_mulx()) GTEST_SKIP() << "no BMI2/ADX";
  check_basecase("mp_mul_basecase_mulx", 1, 11500, mp_mul_basecase_mulx);
}
#endif

// Checks mp_mul on (na, nb) for every pattern pair.
void check_mul(int mode, uint64_t *seed, int64_t na, int64_t nb) {
  for (int pa = 0; pa < 4; pa++) {
    for (int pb = 0; pb < 4; pb++) {
      if (pa != pb && pa != 0 && pb != 0) continue;
      ++*seed;
      SCOPED_TRACE(trace(mode, *seed, na, nb, pa, pb) +
                   " threshold=" + std::to_string(mp_karatsuba_threshold));
      std::mt19937_64 rng(*seed);
      Limbs a = random_limbs(rng, na, kPatterns[pa]);
      Limbs b = random_limbs(rng, nb, kPatterns[pb]);
      Limbs want = gmp_mul(a, b);
      Limbs r(na + nb + 1, GARBAGE_LIMB);
      mp_mul(r.data(), a.data(), na, b.data(), nb);
      ASSERT_EQ(Limbs(r.begin(), r.begin() + na + nb), want);
      ASSERT_EQ(r[na + nb], GARBAGE_LIMB);
    }
  }
}

TEST(LimbMul, MulMatchesGmpAcrossShapes) {
  ASSERT_EQ(mp_karatsuba_threshold, MP_KARATSUBA_THRESHOLD_DEFAULT);
  const int64_t nbs[] = {1, 2, 7, 23, 24, 25, 31, 47, 48, 49, 63, 74, 75, 97, 130};
  for (int mode : kernel_modes()) {
    KernelMode km(mode);
    uint64_t seed = 12000;
    for (int64_t nb : nbs) {
      // Balanced, one longer, whole blocks, and a short last block.
      for (int64_t na : {nb, nb + 1, 2 * nb, std::max(nb, 2 * nb - 3), 3 * nb - 1, 2 * nb + 5, 4 * nb + 1})
        check_mul(mode, &seed, na, nb);
    }
  }
}

TEST(LimbMul, KaratsubaWithLoweredThreshold) {
  for (int mode : kernel_modes()) {
    KernelMode km(mode);
    uint64_t seed = 13000;
    for (int64_t t : {0, 1, 2, 3, 4, 8}) {
      ThresholdOverride th(t);
      for (int64_t nb = 1; nb <= 40; nb++) check_mul(mode, &seed, nb, nb);
      for (int64_t nb : {57, 64, 99}) {
        check_mul(mode, &seed, nb, nb);
        check_mul(mode, &seed, 3 * nb + 2, nb);
      }
    }
  }
}

TEST(LimbMul, KaratsubaDirectAndHeapScratch) {
  // Direct calls at every small length, then lengths whose scratch leaves
  // the stack; scratch must be returned to the allocator.
  int64_t mpt_before = mp_mem_stats[MP_TAG_MPT].cur.load();
  uint64_t seed = 14000;
  for (int mode : kernel_modes()) {
    KernelMode km(mode);
    for (int64_t n : {1, 2, 3, 4, 5, 24, 47, 48, 49, 129, 130, 300, 515}) {
      for (int p = 0; p < 4; p++) {
        seed++;
        SCOPED_TRACE(trace(mode, seed, n, n, p, p));
        std::mt19937_64 rng(seed);
        Limbs a = random_limbs(rng, n, kPatterns[p]);
        Limbs b = random_limbs(rng, n, kPatterns[(p + 1) % 4]);
        Limbs r(2 * n + 1, GARBAGE_LIMB);
        mp_mul_karatsuba(r.data(), a.data(), b.data(), n);
        ASSERT_EQ(Limbs(r.begin(), r.begin() + 2 * n), gmp_mul(a, b));
        ASSERT_EQ(r[2 * n], GARBAGE_LIMB);
      }
    }
    check_mul(mode, &seed, 1000, 300);
  }
  EXPECT_EQ(mp_mem_stats[MP_TAG_MPT].cur.load(), mpt_before);
}

TEST(LimbMulDeathTest, MulNeedsLongerFirst) {
  mp_limb a[2] = {1, 2}, r[4];
  EXPECT_DEATH(mp_mul(r, a, 1, a, 2), "nb <= na");
}

}  // namespace

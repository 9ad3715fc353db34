// The transform engine against the definition: the forward passes equal
// the naive DFT up to the digit reversal, inverse after forward is n times
// the identity, and the two-level (matrix) convolution equals the one-level
// one; for every kernel set of this processor.
#include <random>

#include "ntt_test_util.h"
#include "threads/threads.h"

namespace {

typedef unsigned __int128 u128;
const ntt_moduli &M = ntt_default_moduli;

uint64_t mulmod(uint64_t a, uint64_t b, uint64_t m) { return (uint64_t)((u128)a * b % m); }

std::vector<uint64_t> random_elements(std::mt19937_64 &rng, int64_t n) {
  std::vector<uint64_t> v(n * NTT_ELEM_WORDS);
  for (int64_t k = 0; k < n; k++)
    for (int i = 0; i < NTT_NB_MODS; i++) {
      uint64_t p = M.mods[i];
      // Mostly uniform, with the extreme residues mixed in.
      uint64_t r = rng();
      v[k * NTT_ELEM_WORDS + i] = r % 7 == 0 ? p - 1 : r % 11 == 0 ? 0 : r % p;
    }
  return v;
}

const int64_t kLengths[] = {1,  2,   3,   5,   7,  4,  9,   25,  49,   16,
                            12, 210, 360, 420, 1024, 5040, 2 * 3 * 5 * 7 * 8 * 9};

TEST(NttTransform, InitRejectsLengthsThatAreNot7Smooth) {
  for (int64_t n : {11, 22, 13 * 16, 0})
    EXPECT_EQ(ntt_init(n, M.mods, M.roots, 0), nullptr) << n;
}

TEST(NttTransform, ForwardPassesAreTheDftInDigitReversedOrder) {
  std::mt19937_64 rng(5201);
  for (ntt_kernel_set ks : ntt_test_kernel_sets()) {
    KernelScope scope(ks);
    for (int64_t n : kLengths) {
      if (n > 420) continue;   // the naive DFT is quadratic
      SCOPED_TRACE(::testing::Message() << ntt_kernels_name(ks) << " n=" << n);
      ntt_state *st = ntt_init(n, M.mods, M.roots, 0);
      ASSERT_NE(st, nullptr);
      std::vector<uint64_t> x = random_elements(rng, n), y = x;
      ntt_fwd_passes(st, y.data());
      const uint32_t *perm = ntt_get_perm(st);
      int bad = 0;
      for (int i = 0; i < NTT_NB_MODS; i++) {
        uint64_t p = M.mods[i], w = st->root[i];
        EXPECT_EQ(pow_mod(w, n, p), 1u);
        uint64_t wf = 1;   // w^f
        for (int64_t f = 0; f < n; f++, wf = mulmod(wf, w, p)) {
          uint64_t s = 0, wjf = 1;
          for (int64_t j = 0; j < n; j++, wjf = mulmod(wjf, wf, p))
            s = (uint64_t)(((u128)s + mulmod(x[j * NTT_ELEM_WORDS + i], wjf, p)) % p);
          uint64_t got = y[(int64_t)perm[f] * NTT_ELEM_WORDS + i];
          if (got != s && bad++ < 3) ADD_FAILURE() << "lane " << i << " f " << f;
        }
      }
      // The root is primitive: w^(n/q) != 1 for each prime q of n.
      for (int q : {2, 3, 5, 7}) {
        if (n % q != 0) continue;
        for (int i = 0; i < NTT_NB_MODS; i++)
          EXPECT_NE(pow_mod(st->root[i], n / q, M.mods[i]), 1u);
      }
      ntt_state_free(st);
    }
  }
}

TEST(NttTransform, InverseAfterForwardIsNTimesTheInput) {
  std::mt19937_64 rng(5202);
  for (ntt_kernel_set ks : ntt_test_kernel_sets()) {
    KernelScope scope(ks);
    for (int64_t n : kLengths) {
      SCOPED_TRACE(::testing::Message() << ntt_kernels_name(ks) << " n=" << n);
      ntt_state *fwd = ntt_init(n, M.mods, M.roots, 0);
      ntt_state *inv = ntt_init(n, M.mods, M.roots, 1);
      std::vector<uint64_t> x = random_elements(rng, n), y = x;
      ntt_fwd_passes(fwd, y.data());
      for (int64_t k = 0; k < n * NTT_ELEM_WORDS; k++)
        ASSERT_LT(y[k], M.mods[k % NTT_ELEM_WORDS]) << "forward output unreduced";
      ntt_inv_passes(inv, y.data());
      int bad = 0;
      for (int64_t k = 0; k < n * NTT_ELEM_WORDS; k++) {
        uint64_t p = M.mods[k % NTT_ELEM_WORDS];
        ASSERT_LT(y[k], 2 * p);
        if (y[k] % p != mulmod(x[k], n, p) && bad++ < 3) ADD_FAILURE() << "word " << k;
      }
      ntt_state_free(fwd);
      ntt_state_free(inv);
    }
  }
}

TEST(NttTransform, ImpulseGivesThePowersOfTheRoot) {
  for (int64_t n : {210, 5040}) {
    ntt_state *st = ntt_init(n, M.mods, M.roots, 0);
    std::vector<uint64_t> x(n * NTT_ELEM_WORDS, 0);
    for (int i = 0; i < NTT_NB_MODS; i++) x[NTT_ELEM_WORDS + i] = 1;
    ntt_fwd_passes(st, x.data());
    const uint32_t *perm = ntt_get_perm(st);
    for (int i = 0; i < NTT_NB_MODS; i++)
      for (int64_t f = 0; f < n; f += 37)
        EXPECT_EQ(x[(int64_t)perm[f] * NTT_ELEM_WORDS + i],
                  pow_mod(st->root[i], f, M.mods[i]));
    ntt_state_free(st);
  }
}

// Cyclic convolution of a and b (lanes mod p, result in [0, p)) through a
// plan; one_level forces a single transform of the whole length.
std::vector<uint64_t> convolve(const ntt_moduli &mo, std::vector<uint64_t> a,
                               std::vector<uint64_t> b, int64_t len, bool one_level) {
  ntt_plan *plan;
  if (one_level) {
    plan = (ntt_plan *)mp_mallocz(sizeof(ntt_plan), MP_TAG_NTTSTATE);
    plan->moduli = &mo;
    plan->len = plan->level_len[0] = len;
    plan->nlevels = 1;
    plan->fwd[0] = ntt_init(len, mo.mods, mo.roots, 0);
    plan->inv[0] = ntt_init(len, mo.mods, mo.roots, 1);
  } else {
    plan = ntt_plan_new(&mo, len, fft_product_threads());
    EXPECT_EQ(plan->nlevels, 2);
  }
  bool square = a == b;
  ntt_conv(plan, a.data(), square ? a.data() : b.data(),
           NTT_STEP_FORWARD | NTT_STEP_INVERSE);
  ntt_plan_free(plan);
  for (int64_t k = 0; k < len * NTT_ELEM_WORDS; k++) a[k] %= mo.mods[k % NTT_ELEM_WORDS];
  return a;
}

TEST(NttTransform, TwoLevelConvolutionEqualsOneLevel) {
  std::mt19937_64 rng(5203);
  thread_pool_init(2);
  int saved = fft_get_nb_threads();
  for (ntt_kernel_set ks : ntt_test_kernel_sets()) {
    KernelScope scope(ks);
    for (int64_t len : {4096, 2 * 3 * 5 * 7 * 16 * 3}) {
      for (int threads : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << ntt_kernels_name(ks) << " len=" << len
                                          << " threads=" << threads);
        fft_set_nb_threads(threads);
        ntt_moduli mo;
        ntt_moduli_set_len(&mo, len);
        std::vector<uint64_t> a = random_elements(rng, len), b = random_elements(rng, len);
        EXPECT_EQ(convolve(mo, a, b, len, false), convolve(mo, a, b, len, true));
        EXPECT_EQ(convolve(mo, a, a, len, false), convolve(mo, a, a, len, true));
      }
    }
  }
  fft_set_nb_threads(saved);
}

// The column kernels on a strip of columns (a matrix of its own, ncols =
// the strip's width, col_offset = its first column) give exactly the
// columns of the whole matrix; inverse after forward is R times the input.
TEST(NttTransform, ColumnStripsMatchTheWholeMatrix) {
  std::mt19937_64 rng(5204);
  const int64_t R = 60, S = 56, total = R * S, c0 = 13, w = 22;
  ntt_moduli mo;
  ntt_moduli_set_len(&mo, total);
  ntt_state *fwd = ntt_init(R, mo.mods, mo.roots, 0);
  ntt_state *inv = ntt_init(R, mo.mods, mo.roots, 1);
  const uint32_t *perm = ntt_get_perm(fwd);
  std::vector<uint64_t> x = random_elements(rng, total), whole = x;
  ntt_cols_fwd(&mo, fwd, whole.data(), total, R, perm, S, 0, 0, S);
  std::vector<uint64_t> strip(R * w * NTT_ELEM_WORDS);
  for (int64_t r = 0; r < R; r++)
    for (int64_t c = 0; c < w; c++)
      for (int i = 0; i < NTT_ELEM_WORDS; i++)
        strip[(r * w + c) * NTT_ELEM_WORDS + i] = x[(r * S + c0 + c) * NTT_ELEM_WORDS + i];
  std::vector<uint64_t> orig = strip;
  ntt_cols_fwd(&mo, fwd, strip.data(), total, R, perm, w, c0, 0, w);
  for (int64_t r = 0; r < R; r++)
    for (int64_t c = 0; c < w; c++)
      for (int i = 0; i < NTT_ELEM_WORDS; i++)
        ASSERT_EQ(strip[(r * w + c) * NTT_ELEM_WORDS + i],
                  whole[(r * S + c0 + c) * NTT_ELEM_WORDS + i])
            << "row " << r << " column " << c;
  ntt_cols_inv(&mo, inv, strip.data(), total, R, perm, w, c0, 0, w);
  for (int64_t k = 0; k < R * w * NTT_ELEM_WORDS; k++) {
    uint64_t p = mo.mods[k % NTT_ELEM_WORDS];
    ASSERT_EQ(strip[k] % p, mulmod(orig[k], R, p)) << k;
  }
  ntt_state_free(fwd);
  ntt_state_free(inv);
}

// Negacyclic weights on a block of rows and columns equal the weights of
// the whole array at the indices the block stands for, and the inverse
// weights undo them.
TEST(NttTransform, NegacyclicWeightsOfABlock) {
  std::mt19937_64 rng(5205);
  const int64_t len = 3360, nrows = 8, ncols = 40, col0 = 17;
  ntt_moduli mo;
  ntt_moduli_set_len(&mo, len);
  std::vector<uint64_t> x = random_elements(rng, len), whole = x;
  mul_tab_nc(&mo, whole.data(), len, 1, len, 0, 0);
  std::vector<uint64_t> block(nrows * ncols * NTT_ELEM_WORDS);
  auto index = [&](int64_t r, int64_t c) { return col0 + c + r * (len / nrows); };
  for (int64_t r = 0; r < nrows; r++)
    for (int64_t c = 0; c < ncols; c++)
      for (int i = 0; i < NTT_ELEM_WORDS; i++)
        block[(r * ncols + c) * NTT_ELEM_WORDS + i] = x[index(r, c) * NTT_ELEM_WORDS + i];
  mul_tab_nc(&mo, block.data(), len, nrows, ncols, col0, 0);
  for (int64_t r = 0; r < nrows; r++)
    for (int64_t c = 0; c < ncols; c++)
      for (int i = 0; i < NTT_ELEM_WORDS; i++)
        ASSERT_EQ(block[(r * ncols + c) * NTT_ELEM_WORDS + i],
                  whole[index(r, c) * NTT_ELEM_WORDS + i]);
  // psi^len = -1: the weight of index j is a root of order 2*len.
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t p = mo.mods[i], psi = pow_mod(mo.roots[i], (p - 1) / (2 * len), p);
    EXPECT_EQ(pow_mod(psi, len, p), p - 1);
    EXPECT_EQ(whole[NTT_ELEM_WORDS + i], mulmod(x[NTT_ELEM_WORDS + i], psi, p));
  }
  mul_tab_nc(&mo, whole.data(), len, 1, len, 0, 1);
  EXPECT_EQ(whole, x);
}

TEST(NttTransform, PlansSplitLongLengthsNearTheSquareRoot) {
  ntt_moduli mo;
  ntt_moduli_set_len(&mo, 2048);
  ntt_plan *p = ntt_plan_new(&mo, 2048, fft_product_threads());
  EXPECT_EQ(p->nlevels, 1);
  ntt_plan_free(p);
  // 3360 = 2^5 3 5 7, sqrt 57.9: rows 2^i 3^j 5^k 7^l with i <= 2.
  int64_t len = 2 * 3 * 5 * 7 * 16;
  ntt_moduli_set_len(&mo, len);
  p = ntt_plan_new(&mo, len, fft_product_threads());
  EXPECT_EQ(p->nlevels, 2);
  EXPECT_EQ(p->level_len[0] * p->level_len[1], len);
  EXPECT_EQ(p->level_len[0], 60);
  ntt_plan_free(p);
}

}  // namespace

// Rounding a product's coefficients back to limbs, for every coefficient
// size of the transform tables: the value sum v_i 2^(bits i) of the rounded
// coefficients, against GMP, plain (cut at several lengths) and wrapped
// modulo B^m -/+ 1, on one worker and in ranges on several.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "products/products.h"
#include "oracle.h"
#include "threads/threads.h"

namespace {

struct Coeffs {
  std::vector<double> c;      // unscaled: fft_len * v_i at the slot of i
  std::vector<int64_t> v;     // v_i for i < 2 * fft_len
};

int64_t slot_of(int64_t i, int64_t fft_len, bool neg) {
  return neg ? (i < fft_len ? 2 * i : 2 * (i - fft_len) + 1) : i;
}

// Coefficients as a product leaves them: mostly near the size of a product
// of two pieces, some far larger (long carries), some negative, a few a
// quarter away from an integer so that rounding matters.
Coeffs make_coeffs(std::mt19937_64 &rng, int64_t fft_len, int bits, bool neg,
                   bool nonnegative) {
  Coeffs k;
  int64_t n = 2 * fft_len;
  k.c.assign(n, 0.0);
  k.v.resize(n);
  for (int64_t i = 0; i < n; i++) {
    // Below 2^44, x +/- 1/4 times fft_len is exact in a double.
    int mag = rng() % 8 == 0 ? 44 : std::min(2 * bits - 1, 44);
    int64_t x = (int64_t)(rng() >> (64 - mag));
    if (!nonnegative && rng() % 2) x = -x;
    if (rng() % 16 == 0) x = (int64_t(1) << bits) - 1;   // a full piece
    k.v[i] = x;
    double off = rng() % 4 == 0 ? 0.25 : 0.0;
    if (rng() % 8 == 0) off = -0.25;
    k.c[slot_of(i, fft_len, neg)] = ((double)x + off) * (double)fft_len;
  }
  return k;
}

// sum v_i 2^(bits i) reduced modulo 2^(64 nr) (plain), B^nr - 1 or B^nr + 1,
// as limbs (nr limbs, nr + 1 for B^nr + 1).
Limbs expected(const Coeffs &k, int bits, int64_t nr, int mod, bool neg) {
  mpz_t s, t, m;
  mpz_inits(s, t, m, nullptr);
  for (int64_t i = (int64_t)k.v.size() - 1; i >= 0; i--) {
    mpz_mul_2exp(s, s, bits);
    if (k.v[i] >= 0)
      mpz_add_ui(s, s, (unsigned long)k.v[i]);
    else
      mpz_sub_ui(s, s, (unsigned long)-k.v[i]);
  }
  mpz_set_ui(m, 1);
  mpz_mul_2exp(m, m, 64 * nr);
  if (mod) {
    if (neg)
      mpz_add_ui(m, m, 1);
    else
      mpz_sub_ui(m, m, 1);
  }
  mpz_mod(s, s, m);
  Limbs r(nr + (mod && neg ? 1 : 0), 0);
  size_t count = 0;
  mpz_export(r.data(), &count, -1, 8, 0, 0, s);
  mpz_clears(s, t, m, nullptr);
  return r;
}

Limbs canonical(Limbs r, int mod, bool neg) {
  if (!mod || neg) return r;
  bool all_ones = true;
  for (uint64_t x : r) all_ones &= x == ~0ULL;
  if (all_ones) std::fill(r.begin(), r.end(), 0);
  return r;
}

class FftToLimb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { thread_pool_init(2); }
  void SetUp() override {
    saved_threads_ = fft_get_nb_threads();
    saved_min_ = fft_parallel_min_coeffs;
  }
  void TearDown() override {
    fft_set_nb_threads(saved_threads_);
    fft_parallel_min_coeffs = saved_min_;
  }
  int saved_threads_;
  int64_t saved_min_;
};

TEST_F(FftToLimb, EveryCoefficientSizeAgreesWithGmp) {
  std::mt19937_64 rng(4711);
  // The longer length gives every size enough whole blocks for a range to
  // be packed as two chains side by side.
  for (int64_t fft_len : {64 * 5, 64 * 5 * 16})
  for (int threads : {1, 3}) {
    fft_set_nb_threads(threads);
    fft_parallel_min_coeffs = threads > 1 ? 64 : saved_min_;
    for (int bits = 13; bits <= 23; bits++) {
      const int64_t full = 2 * fft_len * bits / 64;
      struct Case {
        int mod;
        bool neg;
        int64_t nr;
        bool nonnegative;
      } cases[] = {
          {0, false, full, false},      // plain, every limb the pieces cover
          {0, false, full - 1, false},  // stops one limb early
          {0, false, full / 3, false},  // stops inside the first range
          {0, false, full + 3, true},   // more limbs than pieces: zeros
          {1, false, full, false},      // cyclic
          {1, true, full, false},       // negacyclic, right-angle slots
      };
      for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "fft_len=" << fft_len << " threads=" << threads
                     << " bits=" << bits
                     << " mod=" << c.mod << " neg=" << c.neg << " nr=" << c.nr);
        Coeffs k = make_coeffs(rng, fft_len, bits, c.neg, c.nonnegative);
        if (c.nonnegative) {
          // The top pieces stay below 2^bits so that nothing carries out.
          for (int64_t i = 0; i < 2 * fft_len; i++) {
            k.v[i] &= (int64_t(1) << bits) - 1;
            k.c[slot_of(i, fft_len, c.neg)] = (double)k.v[i] * fft_len;
          }
        }
        Limbs r(c.nr + 1, 0x5a5a5a5a5a5a5a5aULL);
        fft_to_limb(r.data(), c.nr, k.c.data(), fft_len, bits, c.neg, c.mod,
                    fft_product_threads());
        r.resize(c.nr + (c.mod && c.neg ? 1 : 0));
        ASSERT_EQ(canonical(r, c.mod, c.neg),
                  canonical(expected(k, bits, c.nr, c.mod, c.neg), c.mod, c.neg));
      }
    }
  }
}

}  // namespace

// Self-checks of FFT products, once per kernel set: clean wrapped products
// pass their random-point check, one coefficient off by a unit fails it in
// a cyclic and a negacyclic product alone, and a coefficient half a unit
// from its integer trips the rounding-distance check of any product.
#include <gtest/gtest.h>

#include <random>

#include "fft_test_util.h"
#include "mpz_testutil.h"
#include "threads/threads.h"

namespace {

class FftChecks : public KernelSetTest {};

// The hook moves coefficient `index` of the call by `units` units of the
// product (one unit is fft_len in the unscaled coefficients).
int64_t hook_index = 0;
double hook_units = 0.0;
void move_coefficient(double *c, int64_t fft_len) {
  c[hook_index % (2 * fft_len)] += hook_units * (double)fft_len;
}

struct HookScope {
  HookScope(int64_t index, double units) {
    hook_index = index;
    hook_units = units;
    fft_coeff_fault_hook = move_coefficient;
  }
  ~HookScope() { fft_coeff_fault_hook = nullptr; }
};

mp_mul_verdict product(std::mt19937_64 &rng, int64_t n, mp_mul_kind kind,
                       bool square = false) {
  Limbs a = random_limbs(rng, n), b = random_limbs(rng, n);
  Tab ta(a), tb(b), r;
  mp_mul_verdict v = MP_MUL_UNCHECKED;
  const int64_t nr = kind == MP_MUL_FULL ? 2 * n : n;
  fft_mul(&r, nr, &ta, 0, n, square ? &ta : &tb, 0, n, 0, kind,
          fft_product_threads(), &v);
  return v;
}

// One and two levels (two-level from 13001 points).
const int64_t kSizes[] = {100, 3000, 60000};
const mp_mul_kind kWrapped[] = {MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC};

TEST_P(FftChecks, CleanProductsPass) {
  std::mt19937_64 rng(2101);
  for (int64_t n : kSizes) {
    for (mp_mul_kind kind : kWrapped)
      for (bool square : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " kind=" << kind
                                          << " square=" << square);
        EXPECT_EQ(product(rng, n, kind, square), MP_MUL_PASSED);
      }
    // Plain products leave their check to the residues of the front end.
    EXPECT_EQ(product(rng, n, MP_MUL_FULL), MP_MUL_UNCHECKED) << n;
  }
}

// Cut and rounded in ranges on several workers, each taking its part of
// the values at the point.
TEST_P(FftChecks, CleanProductsPassOnSeveralWorkers) {
  thread_pool_init(2);
  const int saved = fft_get_nb_threads();
  const int64_t saved_min = fft_parallel_min_coeffs;
  fft_set_nb_threads(3);
  fft_parallel_min_coeffs = 1000;
  std::mt19937_64 rng(2104);
  for (int64_t n : kSizes)
    for (mp_mul_kind kind : kWrapped)
      EXPECT_EQ(product(rng, n, kind), MP_MUL_PASSED)
          << "n=" << n << " kind=" << kind;
  fft_parallel_min_coeffs = saved_min;
  fft_set_nb_threads(saved);
}

TEST_P(FftChecks, CoefficientOffByOneFailsTheWrappedProduct) {
  std::mt19937_64 rng(2102);
  for (int64_t n : kSizes)
    for (mp_mul_kind kind : kWrapped)
      for (int64_t index : {int64_t(0), int64_t(41), int64_t(1) << 40}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " kind=" << kind
                                          << " index=" << index);
        HookScope hook(index + 1000003 * n, index % 2 ? -1.0 : 1.0);
        EXPECT_EQ(product(rng, n, kind), MP_MUL_FAILED);
      }
}

TEST_P(FftChecks, CoefficientHalfAUnitAwayTripsTheDistanceCheck) {
  std::mt19937_64 rng(2103);
  for (int64_t n : kSizes)
    for (mp_mul_kind kind : {MP_MUL_FULL, MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC})
      for (double units : {0.5, -0.45}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " kind=" << kind
                                          << " units=" << units);
        // Coefficient 7: inside the limbs of every product here.
        HookScope hook(7, units);
        EXPECT_EQ(product(rng, n, kind), MP_MUL_FAILED);
      }
}

INSTANTIATE_FOR_KERNEL_SETS(FftChecks);

}  // namespace

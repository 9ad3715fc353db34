// Moving FloatRef values in and out of the library's floating-point numbers
// and generating operands, for the mpf_ tests.  Works on tables in RAM and
// on disk.
#pragma once
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "numbers/numbers.h"
#include "oracle_mpfr.h"

// x = v; x must be initialised.  The mantissa goes on disk when disk is set.
inline void mpf_from_ref(mp_float *x, const FloatRef &v, bool disk = false) {
  int64_t n = (int64_t)v.m.size();
  mpt_clear(x);
  if (disk && n > 0) mpt_new_disk(x, n);
  else mpt_new_ram(x, n);
  if (n > 0) {
    mp_handle h;
    mpt_open(&h, x, MP_ACCESS_WRITE);
    mpt_write(&h, v.m.data(), 0, n);
    mpt_close(&h);
  }
  x->expn = v.expn;
  x->negative = v.negative;
}

inline FloatRef mpf_to_ref(mp_float *x) {
  FloatRef v;
  v.m.assign(x->len > 0 ? x->len : 0, 0);
  if (x->len > 0) {
    mp_handle h;
    mpt_open(&h, x, MP_ACCESS_READ);
    mpt_read(&h, v.m.data(), 0, x->len);
    mpt_close(&h);
  }
  v.expn = x->expn;
  v.negative = x->negative;
  return v;
}

// Fills x with n garbage limbs and a nonsense exponent and sign, so that a
// result that keeps anything of its old value shows.
inline void mpf_fill_garbage(mp_float *x, int64_t n) {
  mpt_resize(x, n, MP_PLACE_ANY);
  for (int64_t i = 0; i < n; i++) mpt_set(x, i, GARBAGE_LIMB ^ (uint64_t)i);
  x->expn = 0x5a5a5a;
  x->negative = 1;
}

// A random number of n limbs (top limb nonzero) with the given exponent.
inline FloatRef random_float(std::mt19937_64 &rng, int64_t n, int64_t expn,
                             LimbPattern pat = LimbPattern::Random,
                             int negative = 0) {
  FloatRef v;
  v.m = random_limbs_top(rng, n, pat);
  v.expn = expn;
  v.negative = n > 0 ? negative : 0;
  return v;
}

// Checks the normal form of a result: at most p limbs, top limb nonzero,
// zero with exponent 0 and sign 0.
inline ::testing::AssertionResult normal_form(const FloatRef &x, int64_t p) {
  if ((int64_t)x.m.size() > p)
    return ::testing::AssertionFailure()
           << x.m.size() << " limbs exceed the precision " << p;
  if (x.m.empty()) {
    if (x.expn != 0 || x.negative != 0)
      return ::testing::AssertionFailure()
             << "zero with expn " << x.expn << " sign " << x.negative;
    return ::testing::AssertionSuccess();
  }
  if (x.m.back() == 0)
    return ::testing::AssertionFailure() << "top limb is zero";
  return ::testing::AssertionSuccess();
}

// Saves and restores the thresholds a test moves.
struct ThresholdGuard {
  int64_t newton = mp_newton_div_threshold;
  int64_t shortp = mp_short_product_threshold;
  int64_t fft = mp_fft_threshold;
  int64_t kara = mp_karatsuba_threshold;
  ~ThresholdGuard() {
    mp_newton_div_threshold = newton;
    mp_short_product_threshold = shortp;
    mp_fft_threshold = fft;
    mp_karatsuba_threshold = kara;
  }
};

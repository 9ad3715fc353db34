// Moving values between the library's tables and integers and the limb
// vectors of the references.  Works on tables in RAM and on disk.
#pragma once
#include <gtest/gtest.h>

#include <cstring>

#include "products/products.h"
#include "numbers/numbers.h"
#include "oracle_mpz.h"

// Limbs [i, i+n) of a table, read through a handle.
inline Limbs table_limbs(mp_table *t, int64_t i, int64_t n) {
  Limbs v(n > 0 ? n : 0);
  if (n > 0) {
    mp_handle h;
    mpt_open(&h, t, MP_ACCESS_READ);
    mpt_read(&h, v.data(), i, n);
    mpt_close(&h);
  }
  return v;
}

inline Limbs table_all(mp_table *t) { return table_limbs(t, 0, t->len); }

// Replaces the table's contents by v, in RAM or in a new disk table.
inline void table_fill(mp_table *t, const Limbs &v, bool disk = false) {
  int64_t n = (int64_t)v.size();
  if (disk) {
    mpt_clear(t);
    mpt_new_disk(t, n);
    if (n > 0) {
      mp_handle h;
      mpt_open(&h, t, MP_ACCESS_WRITE);
      mpt_write(&h, v.data(), 0, n);
      mpt_close(&h);
    }
  } else {
    mpt_resize(t, n, MP_PLACE_RAM);
    if (n > 0) memcpy(t->limbs, v.data(), 8 * n);
  }
}

inline void int_fill(mp_int *z, const SignedLimbs &v, bool disk = false) {
  table_fill(z, v.mag, disk);
  z->negative = v.negative;
}

// The value as stored, without canonicalising it.
inline SignedLimbs int_value(mp_int *z) {
  return SignedLimbs{z->negative != 0, table_all(z)};
}

// Top limb nonzero and zero without a sign.
inline ::testing::AssertionResult int_canonical(mp_int *z) {
  if (z->len < 0) return ::testing::AssertionFailure() << "negative length";
  if (z->len == 0)
    return z->negative ? ::testing::AssertionFailure() << "zero with sign 1"
                       : ::testing::AssertionSuccess();
  if (mpt_get(z, z->len - 1) == 0)
    return ::testing::AssertionFailure() << "top limb zero, len " << z->len;
  if (z->negative != 0 && z->negative != 1)
    return ::testing::AssertionFailure() << "sign " << z->negative;
  return ::testing::AssertionSuccess();
}

// Garbage in an output record: a few limbs and a sign.
inline void int_garbage(mp_int *z, int64_t n = 7) {
  Limbs g(n, GARBAGE_LIMB);
  table_fill(z, g);
  z->negative = 1;
}

// A table that clears itself, filled from a limb vector in RAM or on disk.
struct Tab {
  mp_table t;
  Tab() { mpt_init(&t); }
  Tab(const Limbs &v, bool disk = false) {
    mpt_init(&t);
    table_fill(&t, v, disk);
  }
  ~Tab() { mpt_clear(&t); }
  Tab(const Tab &) = delete;
  mp_table *operator&() { return &t; }
};

// The number of transform products so far, from the statistics line.
inline long transform_products() {
  ::testing::internal::CaptureStdout();
  fft_print_stats();
  std::string line = ::testing::internal::GetCapturedStdout();
  long count = -1;
  sscanf(line.c_str(), "FFT mul count=%ld", &count);
  return count;
}

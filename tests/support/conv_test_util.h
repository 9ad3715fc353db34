// Moving limb vectors in and out of the library's numbers, for the base
// conversion and output tests.
#pragma once
#include <cstdio>
#include <string>

#include "numbers/numbers.h"
#include "oracle.h"

// x = 0.v * B^expn with the given sign; the table goes on disk when v is at
// least the disk threshold long.
inline void conv_float_from_limbs(mp_float *x, const Limbs &v, int64_t expn,
                                  int negative) {
  mpf_init(x);
  mpt_new(x, (int64_t)v.size());
  if (!v.empty()) {
    mp_handle h;
    mpt_open(&h, x, MP_ACCESS_WRITE);
    mpt_write(&h, v.data(), 0, (int64_t)v.size());
    mpt_close(&h);
  }
  x->expn = expn;
  x->negative = negative;
}

inline Limbs conv_table_limbs(mp_table *t) {
  Limbs v(t->len > 0 ? t->len : 0);
  if (!v.empty()) {
    mp_handle h;
    mpt_open(&h, t, MP_ACCESS_READ);
    mpt_read(&h, v.data(), 0, t->len);
    mpt_close(&h);
  }
  return v;
}

// What mpf_print writes for x.
inline std::string conv_print_text(mp_float *x, int base, int64_t n) {
  char *data = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&data, &size);
  mpf_print(f, x, base, n);
  fclose(f);
  std::string s(data, size);
  free(data);
  return s;
}

// Joining a cyclic and a negacyclic residue into one product: the CRT step
// shared by the FFT and NTT methods that make two half-size products.
#include "fftmul/fftmul.h"

#define VX_UNIT "fftmul"

void mpt_crt_combine(mp_table *r, int64_t rn, mp_table *X, mp_table *Y,
                     int64_t m, int in_memory) {
  VX_ASSERT(r != X && r != Y && X != Y);
  VX_ASSERT(m >= 1 && rn >= 1 && rn <= 2 * m);
  VX_ASSERT(X->len == m && Y->len == m + 1);
  // With x = xl + xh*B^m: X = xl + xh and Y = xl - xh, so the butterfly
  // leaves 2*xl in X and 2*xh in Y, each still to be wrapped.
  mp_limb y1 = mpt_get(Y, m);
  VX_ASSERT(y1 <= 1);
  mp_limb ca = 0, cb = 0;
  mpt_butterfly(X, 0, Y, 0, m, &ca, &cb);
  mp_limb c = ca | y1;   // the sum reached B^m, which wraps into 2*xh
  mp_limb d = y1 | cb;   // the difference is negative: -B^2m wraps to -1
  if (c) d -= mpt_add_ui(Y, 0, 1, m);
  if (d) {
    if (mpt_sub_ui(X, 0, 1, m) && mpt_sub_ui(Y, 0, 1, m)) mpt_sub_ui(Y, 0, 1, m);
  }
  mpt_resize(r, rn, in_memory);
  // Halving: X and the low part of Y have the same parity, so adding
  // p*(B^m - 1) to the whole 2m-limb value first makes it even.
  if (rn > m) {
    mp_limb p = rn == 2 * m ? mpt_get(X, 0) & 1 : mpt_get(Y, rn - m) & 1;
    mpt_div1(r, m, Y, 0, rn - m, 2, p);
  }
  int64_t nl = rn < m ? rn : m;
  mp_limb p = rn >= m ? mpt_get(Y, 0) & 1 : mpt_get(X, rn) & 1;
  mpt_div1(r, 0, X, 0, nl, 2, p);
  mpt_clear(X);
  mpt_clear(Y);
}

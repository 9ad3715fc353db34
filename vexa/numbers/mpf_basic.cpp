// Floating-point numbers: records, assignment, normal form and exponent
// shifts.  value = (-1)^negative * 0.m[L-1] m[L-2] ... m[0] (base B) * B^expn.
#include <cstring>

#include "numbers/numbers_internal.h"
#include "numbers/mpf_internal.h"

void mpf_init(mp_float *x) {
  mpt_init(x);
  x->expn = 0;
  x->negative = 0;
}

void mpf_clear(mp_float *x) {
  mpt_clear(x);
  x->expn = 0;
  x->negative = 0;
}

void mpf_set_zero(mp_float *x) {
  mpt_resize(x, 0, MP_PLACE_ANY);
  x->expn = 0;
  x->negative = 0;
}

void mpf_set(mp_float *r, mp_float *a) {
  if (r == a) return;
  mpt_resize(r, a->len, MP_PLACE_ANY);
  mpt_copy(r, 0, a, 0, a->len);
  r->expn = a->expn;
  r->negative = a->negative;
}

void mpf_move(mp_float *r, mp_float *a) {
  if (r == a) return;
  mpt_clear(r);
  int64_t e = a->expn;
  int32_t neg = a->negative;
  mpt_take(r, a);
  r->expn = e;
  r->negative = neg;
  a->expn = 0;
  a->negative = 0;
}

void mpf_copy_record(mp_float *r, const mp_float *a) {
  if (r == a) return;
  mpt_copy_record(r, a);
  r->expn = a->expn;
  r->negative = a->negative;
}

void mpf_set_mpz(mp_float *r, mp_int *z, int64_t p) {
  int64_t zl = z->len;
  if (zl == 0) {
    mpf_set_zero(r);
    return;
  }
  int64_t l = p < zl ? p : zl;
  VX_ASSERT(l > 0);
  int32_t neg = z->negative;
  mpt_resize(r, l, MP_PLACE_ANY);
  mpt_copy(r, 0, z, zl - l, l);
  r->expn = zl;
  r->negative = neg;
  mpf_normalize(r);
}

void mpf_set_ui(mp_float *r, uint64_t v) {
  if (v == 0) {
    mpf_set_zero(r);
    return;
  }
  mpt_resize(r, 1, MP_PLACE_ANY);
  mpt_set(r, 0, v);
  r->expn = 1;
  r->negative = 0;
}

void mpf_set_si(mp_float *r, int64_t v) {
  // The magnitude is formed in unsigned arithmetic so that INT64_MIN works.
  uint64_t mag = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
  mpf_set_ui(r, mag);
  r->negative = v < 0 ? 1 : 0;
}

void mpf_normalize(mp_float *x) {
  int64_t old = x->len;
  mpt_normalize(x);
  if (x->len == 0) {
    x->expn = 0;
    x->negative = 0;
  } else {
    x->expn -= old - x->len;
  }
}

void mpf_keep_top(mp_float *x, int64_t n) {
  int64_t l = x->len;
  if (n == l) return;
  if (n <= 0) {
    mpf_set_zero(x);
    return;
  }
  if (n < l) {
    mpt_copy(x, 0, x, l - n, n);
    mpt_resize(x, n, MP_PLACE_ANY);
  } else {
    mpt_resize(x, n, MP_PLACE_ANY);
    mpt_copy(x, n - l, x, 0, l);
  }
}

void mpf_frac(mp_float *r, mp_float *a) {
  int64_t l = a->len, e = a->expn;
  if (e <= 0) {
    mpf_set(r, a);
    return;
  }
  if (e >= l) {
    mpf_set_zero(r);
    return;
  }
  int32_t neg = a->negative;
  // Dropping the integer limbs keeps the low l - e limbs, which is what a
  // resize keeps.
  if (r != a) {
    mpt_resize(r, l - e, MP_PLACE_ANY);
    mpt_copy(r, 0, a, 0, l - e);
  } else {
    mpt_resize(r, l - e, MP_PLACE_ANY);
  }
  r->expn = 0;
  r->negative = neg;
  mpf_normalize(r);
}

void mpf_mul_2exp(mp_float *r, mp_float *a, int64_t k, int64_t p) {
  mpf_set(r, a);
  if (r->len == 0) return;
  // Floor division so that a negative k moves the exponent down and leaves
  // a left shift of 0..63 bits.
  int64_t q = k >= 0 ? k / 64 : -((-k + 63) / 64);
  int s = (int)(k - 64 * q);
  r->expn += q;
  if (s != 0) {
    int64_t l = r->len;
    mp_limb carry = mpt_shl(r, 0, r, 0, l, s, 0);
    if (carry != 0) {
      mpt_resize(r, l + 1, MP_PLACE_ANY);
      mpt_set(r, l, carry);
      r->expn += 1;
    }
  }
  mpf_normalize(r);
  if (r->len > p) mpf_keep_top(r, p);
}

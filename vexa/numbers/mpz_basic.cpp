// Signed integers: set, move, addition, subtraction, products and shifts.
#include <cstring>

#include "numbers/numbers_internal.h"

// Starts as zero in canonical form: no limbs and sign 0.
void mpz_init(mp_int *z) {
  mpt_init(z);
  z->negative = 0;
}

void mpz_clear(mp_int *z) {
  mpt_clear(z);
  z->negative = 0;
}

// Zero in canonical form.
static void mpz_zero(mp_int *r) {
  mpt_resize(r, 0, MP_PLACE_RAM);
  r->negative = 0;
}

void mpz_set_ui(mp_int *r, uint64_t v) {
  r->negative = 0;
  // Zero gets no limbs at all, so that the top limb of any nonzero integer is nonzero.
  if (v == 0) {
    mpt_resize(r, 0, MP_PLACE_RAM);
    return;
  }
  mpt_resize(r, 1, MP_PLACE_RAM);
  r->limbs[0] = v;
}

void mpz_set_si(mp_int *r, int64_t v) {
  if (v >= 0) {
    mpz_set_ui(r, (uint64_t)v);
    return;
  }
  // Negating after the cast to unsigned also covers the most negative value: -2^63 becomes 2^63,
  // which fits in one limb.
  mpz_set_ui(r, -(uint64_t)v);
  r->negative = 1;
}

void mpz_set(mp_int *r, mp_int *a) {
  if (r == a) return;
  int64_t n = a->len;
  mpt_resize(r, n, MP_PLACE_ANY);
  if (n > 0) mpt_copy(r, 0, a, 0, n);
  r->negative = a->negative;
}

void mpz_move(mp_int *r, mp_int *a) {
  if (r == a) return;
  mpt_clear(r);
  mpt_take(r, a);
  // The record taken from a keeps no sign behind in a.
  r->negative = a->negative;
  a->negative = 0;
}

void mpz_copy_record(mp_int *r, const mp_int *a) {
  mpt_copy_record(r, a);
  r->negative = a->negative;
}

// |r| = |x| + |y| with x.len >= y.len; r may be x or y.
static void add_magnitudes(mp_int *r, mp_int *x, mp_int *y) {
  int64_t xn = x->len, yn = y->len;
  // r is sized to the longer operand first. A carry out of the top adds one limb, e.g. one limb
  // B-1 plus 1 gives the limbs 0, 1.
  mpt_resize(r, xn, MP_PLACE_ANY);
  // The primitives allow the result to be the first operand.
  mp_limb c = r == y ? mpt_add(r, 0, y, 0, x, 0, yn, 0)
                     : mpt_add(r, 0, x, 0, y, 0, yn, 0);
  if (xn > yn) {
    if (r != x) mpt_copy(r, yn, x, yn, xn - yn);
    // The carry runs through x's upper limbs only while it is nonzero.
    if (c) c = mpt_add_ui(r, yn, c, xn - yn);
  }
  if (c) {
    mpt_resize(r, xn + 1, MP_PLACE_ANY);
    mpt_set(r, xn, 1);
  }
}

// |r| = |x| - |y| for |x| > |y| (x.len >= y.len); r may be x but not y.
static void sub_magnitudes(mp_int *r, mp_int *x, mp_int *y) {
  int64_t xn = x->len, yn = y->len;
  mpt_resize(r, xn, MP_PLACE_ANY);
  // The precondition |x| > |y| means the final borrow must be zero. Normalising is needed because
  // the top limbs may cancel, e.g. (1, 0) minus (0, 1) leaves the single limb B-1.
  mp_limb c = mpt_sub(r, 0, x, 0, y, 0, yn, 0);
  if (xn > yn) {
    if (r != x) mpt_copy(r, yn, x, yn, xn - yn);
    if (c) c = mpt_sub_ui(r, yn, c, xn - yn);
  }
  VX_ASSERT(c == 0);
  mpt_normalize(r);
}

static void mpz_add_sub(mp_int *r, mp_int *a, mp_int *b, int subtract) {
  // sb is b's sign after the optional negation; a zero b is given sign 0 so that it takes the
  // adding branch.
  int sa = a->negative, sb = b->negative ^ subtract;
  if (b->len == 0) sb = 0;
  if (a->len == 0) {
    mpz_set(r, b);
    r->negative = b->len ? sb : 0;
    return;
  }
  // With equal signs the magnitudes add and the result keeps a's sign.
  if (sa == sb || b->len == 0) {
    mp_int *x = a, *y = b;
    if (b->len > a->len) {
      x = b;
      y = a;
    }
    if (y->len == 0) {
      mpz_set(r, x);
    } else {
      add_magnitudes(r, x, y);
    }
    r->negative = sa;
    return;
  }
  // With opposite signs the smaller magnitude is taken from the larger one and the result gets the
  // larger one's sign; equal magnitudes give zero.
  int c = mpt_cmp(a, b);
  if (c == 0) {
    mpz_zero(r);
    return;
  }
  mp_int *x = c > 0 ? a : b, *y = c > 0 ? b : a;
  int sign = c > 0 ? sa : sb;
  if (r == y) {
    // The subtrahend would be overwritten while it is read.
    mp_int t;
    mpz_init(&t);
    sub_magnitudes(&t, x, y);
    mpz_move(r, &t);
  } else {
    sub_magnitudes(r, x, y);
  }
  r->negative = r->len ? sign : 0;
}

void mpz_add(mp_int *r, mp_int *a, mp_int *b) { mpz_add_sub(r, a, b, 0); }

void mpz_sub(mp_int *r, mp_int *a, mp_int *b) { mpz_add_sub(r, a, b, 1); }

void mpz_mul(mp_int *r, mp_int *a, mp_int *b) {
  if (a->len == 0 || b->len == 0) {
    mpz_zero(r);
    return;
  }
  mp_int *x = a, *y = b;
  if (b->len > a->len) {
    x = b;
    y = a;
  }
  // The sign is read before mpt_mul, which may consume the operand that r also names; the product
  // is built in t and then moved into r.
  int sign = a->negative ^ b->negative;
  unsigned flags = 0;
  if (r == x) flags |= MP_MUL_CONSUME_A;
  if (r == y) flags |= MP_MUL_CONSUME_B;
  mp_int t;
  mpz_init(&t);
  mpt_mul(&t, x, 0, x->len, y, 0, y->len, flags);
  mpt_normalize(&t);
  t.negative = sign;
  mpz_move(r, &t);
}

void mpz_mul_2exp(mp_int *r, mp_int *a, int64_t k) {
  VX_ASSERT(k >= 0);
  int64_t n = a->len;
  if (n == 0) {
    mpz_zero(r);
    return;
  }
  // k splits into whole limbs and a bit shift, e.g. k = 70 gives q = 1 and s = 6.
  int64_t q = k / 64;
  int s = (int)(k % 64);
  int sign = a->negative;
  if (s == 0) {
    // mpt_copy handles the upward overlap when r is a.
    mpt_resize(r, n + q, MP_PLACE_ANY);
    mpt_copy(r, q, a, 0, n);
    if (q > 0) mpt_zero(r, 0, q);
    r->negative = sign;
    return;
  }
  mp_int t;
  mp_int *dst = r;
  if (r == a) {
    mpz_init(&t);
    dst = &t;
  }
  // One extra limb takes the bits shifted out of the top; it is dropped when they are zero.
  mpt_resize(dst, n + q + 1, MP_PLACE_ANY);
  if (q > 0) mpt_zero(dst, 0, q);
  mp_limb c = mpt_shl(dst, q, a, 0, n, s, 0);
  if (c)
    mpt_set(dst, n + q, c);
  else
    mpt_resize(dst, n + q, MP_PLACE_ANY);
  dst->negative = sign;
  if (dst != r) mpz_move(r, dst);
}

// Floating-point addition and subtraction at a given precision.
#include "numbers/numbers_internal.h"
#include "numbers/mpf_internal.h"

// t becomes n limbs holding x's top min(L_x, n) limbs at its top and zeros
// below.
static void place_top(mp_float *t, mp_float *x, int64_t n) {
  int64_t lx = x->len;
  int64_t kx = lx < n ? lx : n;
  mpt_new(t, n);
  mpt_zero(t, 0, n - kx);
  mpt_copy(t, n - kx, x, lx - kx, kx);
}

// Where y, d limbs below the top of an n-limb window, overlaps it: y's top
// *ky limbs go to window index *i0 (nothing when *ky is 0).
static void overlap(mp_float *y, int64_t n, int64_t d, int64_t *i0,
                    int64_t *ky) {
  int64_t e = n - d;
  if (e <= 0) {
    *i0 = 0;
    *ky = 0;
    return;
  }
  *ky = y->len < e ? y->len : e;
  *i0 = e - *ky;
}

static void mpf_add_sub(mp_float *r, mp_float *a, mp_float *b, int64_t p,
                        int subtract) {
  if (a->len == 0) {
    mpf_set(r, b);
    if (subtract && r->len != 0) r->negative ^= 1;
    return;
  }
  if (b->len == 0) {
    mpf_set(r, a);
    return;
  }
  VX_ASSERT(p > 0);
  int32_t sa = a->negative;
  int32_t sb = b->negative ^ (subtract ? 1 : 0);
  mp_float *x = a, *y = b;
  int32_t sx = sa, sy = sb;
  if (b->expn > a->expn) {
    x = b;
    y = a;
    sx = sb;
    sy = sa;
  }
  int64_t d = x->expn - y->expn;
  mp_float t;
  mpf_init(&t);

  if (sx == sy) {
    int64_t n = p;
    place_top(&t, x, n);
    t.expn = x->expn;
    t.negative = sx;
    int64_t i0, ky;
    overlap(y, n, d, &i0, &ky);
    if (ky > 0) {
      mp_limb c = mpt_add(&t, i0, &t, i0, y, y->len - ky, ky, 0);
      c = mpt_add_ui(&t, i0 + ky, c, n - (i0 + ky));
      if (c != 0) {
        // The sum reached B^n: one limb more on top, the lowest one dropped.
        mpt_copy(&t, 0, &t, 1, n - 1);
        mpt_set(&t, n - 1, 1);
        t.expn += 1;
      }
    }
  } else {
    if (d == 0) {
      int64_t lx = x->len, ly = y->len;
      int64_t c = lx < ly ? lx : ly;
      int64_t idx;
      int cmp = mpt_cmp_limbs(x, lx - c, y, ly - c, c, &idx);
      if (cmp < 0 || (cmp == 0 && ly > lx)) {
        mp_float *tmp = x;
        x = y;
        y = tmp;
        int32_t s = sx;
        sx = sy;
        sy = s;
      }
    }
    // One limb may cancel when the exponents differ by one.
    int64_t n = d == 1 ? p + 1 : p;
    place_top(&t, x, n);
    t.expn = x->expn;
    t.negative = sx;
    int64_t i0, ky;
    overlap(y, n, d, &i0, &ky);
    if (ky > 0) {
      mp_limb bw = mpt_sub(&t, i0, &t, i0, y, y->len - ky, ky, 0);
      bw = mpt_sub_ui(&t, i0 + ky, bw, n - (i0 + ky));
      // |x| >= |y| and both are cut on the same grid, so nothing is left.
      VX_ASSERT(bw == 0);
    }
  }
  mpf_normalize(&t);
  // The extra limb kept for a cancelling top limb is cut when it did not
  // cancel: a result never holds more than p limbs.
  if (t.len > p) mpf_keep_top(&t, p);
  mpf_move(r, &t);
}

void mpf_add(mp_float *r, mp_float *a, mp_float *b, int64_t p) {
  mpf_add_sub(r, a, b, p, 0);
}

void mpf_sub(mp_float *r, mp_float *a, mp_float *b, int64_t p) {
  mpf_add_sub(r, a, b, p, 1);
}

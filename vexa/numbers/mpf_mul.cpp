// Floating-point products: the (optionally verified) cut product, products
// by a word and powers, and the cancelling residual of the Newton iterations.
#include <cstdlib>

#include "numbers/numbers_internal.h"
#include "numbers/mpf_internal.h"

mpf_product_hook_fn mpf_mul_mod_fault_hook = nullptr;

// B mod M: the weight of one limb in the residue of a product.
static constexpr mp_limb CHECK_LIMB_WEIGHT = 0 - MP_CHECK_MODULUS;

static mp_limb top_residue(mp_float *x, int64_t n) {
  return mpt_mod1(x, x->len - n, n, MP_CHECK_MODULUS, 0);
}

void mpf_mul_mod(mp_float *r, mp_float *a, mp_float *b, int64_t p,
                 int check) {
  mp_float *x = a, *y = b;
  if (b->len > a->len) {
    x = b;
    y = a;
  }
  if (x->len == 0 || y->len == 0) {
    mpf_set_zero(r);
    return;
  }
  VX_ASSERT(p > 0);
  int64_t px = p < x->len ? p : x->len;
  int64_t py = p < y->len ? p : y->len;
  mp_limb cx = 0, cy = 0;
  if (check) {
    cx = top_residue(x, px);
    cy = top_residue(y, py);
  }
  int32_t neg = x->negative ^ y->negative;
  int64_t expn = x->expn + y->expn;

  mp_float t;
  mpf_init(&t);
  mp_float *prod = r;
  if (r == x && py == 1) {
    // A one-limb factor multiplies the used limbs in place.
    mp_limb v = mpt_get(y, y->len - 1);
    mpf_keep_top(r, px);
    mpt_resize(r, px + 1, MP_PLACE_ANY);
    mpt_mul1(r, 0, r, 0, px, v);
  } else {
    unsigned flags = 0;
    if (r == x) flags |= MP_MUL_CONSUME_A;
    if (r == y) flags |= MP_MUL_CONSUME_B;
    if (flags != 0) prod = &t;
    mpt_mul(prod, x, x->len - px, px, y, y->len - py, py, flags);
  }
  prod->negative = neg;
  prod->expn = expn;
  if (mpf_mul_mod_fault_hook) mpf_mul_mod_fault_hook(prod);

  mpf_normalize(prod);
  int64_t l = prod->len;
  int64_t k = p < l ? p : l;
  if (px + py < k) k = px + py;
  if (check) {
    int64_t d = l - k;
    mp_limb lo = d > 0 ? mpt_mod1(prod, 0, d, MP_CHECK_MODULUS, 0) : 0;
    mpf_keep_top(prod, k);
    mp_limb hi = k > 0 ? mpt_mod1(prod, 0, k, MP_CHECK_MODULUS, 0) : 0;
    mp_limb w = pow_mod(CHECK_LIMB_WEIGHT, (uint64_t)d, MP_CHECK_MODULUS);
    mp_limb out = (mp_limb)(((unsigned __int128)w * hi + lo) %
                            MP_CHECK_MODULUS);
    mp_limb in = mpf_mulmod(cx, cy, MP_CHECK_MODULUS);
    // A fault of the machine, not of the program: the run ends with one
    // line and keeps its newest checkpoint.
    if (in != out)
      mp_fail("computed wrong: mpf_mul_mod: CHKSUM ERROR: in=%016lx out=%016lx",
              (unsigned long)in, (unsigned long)out);
  } else {
    mpf_keep_top(prod, k);
  }
  if (prod != r) mpf_move(r, prod);
  mpf_clear(&t);
}

void mpf_mul_si(mp_float *r, mp_float *a, int64_t v, int64_t p) {
  mp_float f;
  mpf_init(&f);
  mpf_set_si(&f, v);
  mpf_mul_mod(r, a, &f, p, 0);
  mpf_clear(&f);
}

void mpf_pow_ui(mp_float *r, mp_float *a, uint64_t e, int64_t p) {
  VX_ASSERT(r != a);
  if (e == 0) {
    mpf_set_ui(r, 1);
    return;
  }
  if (e == 1) {
    mpf_set(r, a);
    return;
  }
  int top = 63 - __builtin_clzll(e);
  mpf_mul_mod(r, a, a, p, 0);
  if ((e >> (top - 1)) & 1) mpf_mul_mod(r, r, a, p, 0);
  for (int i = top - 2; i >= 0; i--) {
    mpf_mul_mod(r, r, r, p, 0);
    if ((e >> i) & 1) mpf_mul_mod(r, r, a, p, 0);
  }
}

// r = a - (r's limbs) in two's complement over r's window, where the window
// holds limbs of b*c below the e cancelled ones (see mpf_sub_mul_mp).
static void sub_window_from(mp_float *r, mp_float *a) {
  int64_t lr = r->len, la = a->len;
  // r's limb i sits at a's limb i + shift.
  int64_t shift = (la - a->expn) - (lr - r->expn);
  int64_t z = -shift;                  // first limb of r inside a
  if (z < 0) z = 0;
  if (z > lr) z = lr;
  mp_float t;
  mpf_init(&t);
  mpt_new(&t, lr);
  mp_limb bw = 0;
  if (z > 0) {
    mpt_zero(&t, 0, z);
    bw = mpt_sub(&t, 0, &t, 0, r, 0, z, 0);
  }
  if (lr > z) {
    // The top of r's window lies at least one limb under a's top (n > 1).
    VX_ASSERT(lr - 1 + shift < la);
    bw = mpt_sub(&t, z, a, z + shift, r, z, lr - z, bw);
  }
  (void)bw;   // the cancelled limbs above the window absorb it
  int64_t rl = (int64_t)mpt_get(&t, lr - 1);
  int32_t neg = a->negative;
  if (rl != 0) {
    VX_ASSERT(rl == -1);
    // Negative difference: r = 0 - t over the window.
    mpt_zero(r, 0, lr);
    mpt_sub(r, 0, r, 0, &t, 0, lr, 0);
    neg ^= 1;
  } else {
    int64_t e = r->expn;
    mpt_clear(r);
    mpt_take(r, &t);
    r->expn = e;
  }
  r->negative = neg;
  mpf_clear(&t);
  mpf_normalize(r);
}

// r = (top min(p, len) limbs of b) * (the same of c), cut to keep limbs.
// r differs from b and c.
static void mul_top_limbs(mp_float *r, mp_float *b, mp_float *c, int64_t p,
                          int64_t keep) {
  mp_float *x = b, *y = c;
  if (c->len > b->len) {
    x = c;
    y = b;
  }
  if (y->len == 0) {
    mpf_set_zero(r);
    return;
  }
  int64_t lx = x->len < p ? x->len : p;
  int64_t ly = y->len < p ? y->len : p;
  mpt_mul(r, x, x->len - lx, lx, y, y->len - ly, ly, 0);
  r->expn = x->expn + y->expn;
  r->negative = x->negative ^ y->negative;
  mpf_normalize(r);
  if (r->len > keep) mpf_keep_top(r, keep);
}

void mpf_sub_mul_mp(mp_float *r, mp_float *a, mp_float *b, mp_float *c,
                    int64_t n, int64_t p, unsigned flags) {
  VX_ASSERT(r != a && r != b && r != c);
  VX_ASSERT(b->negative == c->negative);
  if (n > 1 && b->len > 0 && c->len > 0 && a->len > 0) {
    int64_t e = (b->expn + c->expn) - a->expn + n - 1;
    int64_t lb = b->len < p ? b->len : p;
    int64_t lc = c->len < p ? c->len : p;
    int64_t lo = lb + lc - (p + 1);
    int64_t hi = lb + lc - e;
    int64_t m = hi > p + 2 ? hi : p + 2;
    if (e > 0 && e < p + 1 && lo > 0 && m >= mp_short_product_threshold) {
      // The wrap folds the product's top limbs, which cancel against a,
      // onto its low limbs, which lie below the precision: neither lands in
      // [lo, hi).
      int64_t nr = fft_mul_tab(r, m, b, b->len - lb, lb, c, c->len - lc, lc,
                               flags != 0 ? MP_MUL_CONSUME_A : 0,
                               MP_MUL_CYCLIC);
      VX_ASSERT(nr >= hi);
      int64_t expn = b->expn + c->expn - e;
      mpt_copy(r, 0, r, lo, hi - lo);
      mpt_resize(r, hi - lo, MP_PLACE_ANY);
      r->expn = expn;
      r->negative = 0;
      sub_window_from(r, a);
      return;
    }
  }
  // The plain route: the product of the top p limbs of b and c, kept to one
  // limb more than p, like the wrapped route's window (p + 1 limbs below the
  // product's top); a cut at p limbs would cost the Newton step built on
  // this residual its last limb.
  mul_top_limbs(r, b, c, p, p + 1);
  mpf_sub(r, a, r, p + 1);
  if (r->len > p) mpf_keep_top(r, p);
}

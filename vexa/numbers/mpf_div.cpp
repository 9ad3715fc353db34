// Floating-point division, reciprocal and reciprocal square root.  Short
// divisions are schoolbook; long ones are Newton iterations whose residuals
// use the wrapped product of mpf_sub_mul_mp.
#include <cmath>
#include <vector>

#include "numbers/numbers_internal.h"
#include "numbers/mpf_internal.h"

// Schoolbook divisions that the reciprocal's start value needs.
constexpr int64_t INV_START_PREC = 3;
// Divisors of at most this many limbs are always divided by schoolbook.
constexpr int64_t SCHOOLBOOK_DIVISOR_LIMBS = 9;
// Fixed-precision Newton steps that lift the reciprocal square root's start
// value from 53 bits to about three limbs.
constexpr int INV_SQRT_START_STEPS = 2;
constexpr int64_t INV_SQRT_START_PREC = 4;

int mpf_div_schoolbook(mp_float *r, mp_float *a, mp_float *b, int64_t p) {
  VX_ASSERT(b->len > 0 && p > 0);
  if (a->len == 0) {
    mpf_set_zero(r);
    return 0;
  }
  int64_t nb = p < b->len ? p : b->len;
  int64_t ka = p < a->len ? p : a->len;
  mp_float num, q;
  mp_table rem;
  mpf_init(&num);
  mpf_init(&q);
  mpt_new(&q, p + 1);
  if (nb == 1 && !mpt_on_disk(a) && !mpt_on_disk(b) && !mpt_on_disk(&q)) {
    // A one-limb divisor needs no padded copy of the dividend: its top ka
    // limbs are divided where they are, then the p + 1 - ka zero limbs below.
    const mp_limb d = b->limbs[b->len - 1];
    const int64_t low = p + 1 - ka;
    mp_limb r = mp_div1(q.limbs + low, a->limbs + a->len - ka, ka, d, 0);
    const mp_limb zero = 0;
    for (int64_t i = low - 1; i >= 0; i--)
      r = mp_div1(q.limbs + i, &zero, 1, d, r);
  } else {
    mpt_new(&num, nb + p);
    mpt_zero(&num, 0, nb + p - ka);
    mpt_copy(&num, nb + p - ka, a, a->len - ka, ka);
    mpt_new(&rem, nb);
    int rc = mpt_divrem(&q, 0, &rem, 0, &num, 0, nb + p, b, b->len - nb, nb);
    mpt_clear(&rem);
    mpf_clear(&num);
    if (rc != 0) {
      mpf_clear(&q);
      return -1;
    }
  }
  q.negative = a->negative ^ b->negative;
  q.expn = a->expn + 1 - b->expn;
  mpf_normalize(&q);
  if (q.len > p) mpf_keep_top(&q, p);
  mpf_move(r, &q);
  return 0;
}

void mpf_div(mp_float *r, mp_float *a, mp_float *b, int64_t p) {
  if (b->len == 0) VX_FATAL("division by zero\n");
  VX_ASSERT(p > 0);
  int64_t nb = p < b->len ? p : b->len;
  if (p < mp_newton_div_threshold || nb <= SCHOOLBOOK_DIVISOR_LIMBS) {
    if (mpf_div_schoolbook(r, a, b, p) == 0) return;
  }
  if (a->len == 0) {
    mpf_set_zero(r);
    return;
  }
  // Karp-Markstein: the quotient's first half from the half-precision
  // reciprocal, its second half from one residual.  The iteration runs on
  // the magnitudes (its residual needs factors of one sign); the operands'
  // signs are put back afterwards unless the operand is the result.
  int32_t sa = a->negative, sb = b->negative;
  a->negative = 0;
  b->negative = 0;
  // Half precision rounded up: the correction's error is about the product
  // of the reciprocal's and q0's relative errors, B^(2-2h) at worst, which
  // must stay below the last of p limbs also when p is odd.
  int64_t h = (p + 3) / 2;
  mp_float x, q0, t;
  mpf_init(&x);
  mpf_init(&q0);
  mpf_init(&t);
  mpf_inv(&x, b, h);
  mpf_mul_mod(&q0, &x, a, h, 0);
  // b's limbs are not needed after the residual when they are about to be
  // overwritten, unless they are a's as well.
  unsigned flags = (r == b && a != b) ? 1 : 0;
  mpf_sub_mul_mp(&t, a, b, &q0, h - 2, p, flags);
  mpf_mul_mod(&t, &x, &t, h, 0);
  mpf_add(r, &q0, &t, p);
  if (a != r) a->negative = sa;
  if (b != r) b->negative = sb;
  if (r->len != 0) r->negative = sa ^ sb;
  mpf_clear(&x);
  mpf_clear(&q0);
  mpf_clear(&t);
}

void mpf_inv(mp_float *r, mp_float *a, int64_t p) {
  if (a->len == 0) VX_FATAL("inverse of zero\n");
  VX_ASSERT(p > 0);
  mp_float one, x, t;
  mpf_init(&one);
  mpf_init(&x);
  mpf_init(&t);
  mpf_set_ui(&one, 1);
  VX_ASSERT(mpf_div_schoolbook(&x, &one, a, INV_START_PREC) == 0);

  // Precision ladder from p down to the start precision; each step roughly
  // doubles the correct limbs, less a guard limb.
  std::vector<int> bits;
  int64_t n = INV_START_PREC;
  if (p > INV_START_PREC) {
    n = p;
    while (n > INV_START_PREC) {
      bits.push_back((int)((n + 3) % 2));
      n = (n + 3) / 2;
    }
  }
  while (n < p) {
    int64_t m = 2 * n;
    mpf_sub_mul_mp(&t, &one, a, &x, n - 1, m, 0);
    mpf_mul_mod(&t, &x, &t, n, 0);
    mpf_add(&x, &x, &t, m);
    VX_ASSERT(!bits.empty());
    n = m + bits.back() - 3;
    bits.pop_back();
  }
  if (x.len > p) mpf_keep_top(&x, p);
  mpf_move(r, &x);
  mpf_clear(&one);
  mpf_clear(&t);
}

// Newton step x <- x + x (1 - A x^2) / 2 at precision m.
static void inv_sqrt_step(mp_float *x, mp_float *A, mp_float *one,
                          mp_float *two, mp_float *t, int64_t m) {
  mpf_mul_mod(t, x, x, m, 0);
  mpf_mul_mod(t, t, A, m, 0);
  mpf_sub(t, one, t, m);
  mpf_div(t, t, two, m / 2);
  mpf_mul_mod(t, t, x, m / 2, 0);
  mpf_add(x, x, t, m);
}

void mpf_inv_sqrt_ui(mp_float *r, uint64_t v, int64_t p) {
  VX_ASSERT(v >= 1);
  VX_ASSERT(p > 0);
  // Start value floor(2^64 / sqrt(v)) to double precision.  For v = 1 that
  // is 2^64, which a limb cannot hold: the largest limb is used instead.
  double y = std::ldexp(1.0, 64) / std::sqrt((double)v);
  uint64_t y0 = y >= std::ldexp(1.0, 64) ? ~0ULL : (uint64_t)y;
  mp_float x, A, one, two, t;
  mpf_init(&x);
  mpf_init(&A);
  mpf_init(&one);
  mpf_init(&two);
  mpf_init(&t);
  mpf_set_ui(&x, y0);
  x.expn -= 1;
  mpf_set_ui(&A, v);
  mpf_set_ui(&one, 1);
  mpf_set_ui(&two, 2);

  // The ladder below counts the start value as one correct limb and each
  // step as doubling the correct limbs less a guard limb (none in its first
  // steps).  A start of 53 bits falls short of that, and the shortfall
  // doubles along steps without a spare limb.  Steps at a fixed precision
  // first lift the start well past the limb the ladder counts on.
  for (int i = 0; i < INV_SQRT_START_STEPS; i++)
    inv_sqrt_step(&x, &A, &one, &two, &t, INV_SQRT_START_PREC);

  // Products are cut to whole limbs, so a small top limb (large v) costs up
  // to 63 bits of each: one guard limb above p, cut at the end.
  int64_t pg = p + 1;
  {
    std::vector<int> bits;
    int64_t n = pg;
    for (;;) {
      if (n == 2) {
        bits.push_back(0);
        n = 1;
        break;
      }
      bits.push_back((int)((n + 2) % 2));
      n = (n + 2) / 2;
      if (n < 2) break;
    }
    do {
      int64_t m = 2 * n;
      inv_sqrt_step(&x, &A, &one, &two, &t, m);
      VX_ASSERT(!bits.empty());
      int64_t s = m + bits.back();
      bits.pop_back();
      n = s >= 5 ? s - 2 : s;
    } while (n < pg);
  }
  if (x.len > p) mpf_keep_top(&x, p);
  mpf_move(r, &x);
  mpf_clear(&A);
  mpf_clear(&one);
  mpf_clear(&two);
  mpf_clear(&t);
}

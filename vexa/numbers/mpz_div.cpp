// Division of signed integers: truncated division with remainder, exact
// division, both by the limb algorithms for short quotients and through
// floating-point Newton division for long ones, and the integer part of a
// floating-point number.
#include <cstdlib>
#include <cstring>

#include "numbers/mpf_internal.h"
#include "numbers/numbers_internal.h"

// Divisors this short always take the limb algorithms: the floating-point
// path gains nothing on them.
constexpr int64_t MPZ_FLOAT_DIV_MIN_DIVISOR = 10;

static void mpz_zero(mp_int *r) {
  mpt_resize(r, 0, MP_PLACE_RAM);
  r->negative = 0;
}

// A non-owning view of a's limbs with the sign cleared; never cleared itself.
static void magnitude_view(mp_int *v, const mp_int *a) {
  mpz_copy_record(v, a);
  v->negative = 0;
}

static bool aliases(const mp_int *x, const mp_int *a, const mp_int *b) {
  return x == a || x == b;
}

// q, r = |a| divrem |b| through floating point, then the signs of truncated
// division.  Works on views so that q or r may alias a or b.
static void divrem_by_float(mp_int *q, mp_int *r, mp_int *a, mp_int *b) {
  int qs = a->negative ^ b->negative, rs = a->negative;
  mp_int va, vb, tq, tr;
  magnitude_view(&va, a);
  magnitude_view(&vb, b);
  mpz_init(&tq);
  mpz_init(&tr);
  mpz_divrem_float(&tq, &tr, &va, &vb);
  tq.negative = tq.len ? qs : 0;
  tr.negative = tr.len ? rs : 0;
  mpz_move(q, &tq);
  mpz_move(r, &tr);
}

void mpz_divrem(mp_int *q, mp_int *r, mp_int *a, mp_int *b) {
  VX_ASSERT(q != r);
  if (b->len == 0) VX_FATAL("division by zero\n");
  if (b->len > a->len) {
    // r takes a's value before q, which may be a, is cleared.
    mpz_set(r, a);
    mpz_zero(q);
    return;
  }
  int64_t an = a->len, bn = b->len;
  if (an - bn < mp_newton_div_threshold || bn < MPZ_FLOAT_DIV_MIN_DIVISOR) {
    mp_int tq, tr;
    mp_int *dq = q, *dr = r;
    if (aliases(q, a, b)) {
      mpz_init(&tq);
      dq = &tq;
    }
    if (aliases(r, a, b)) {
      mpz_init(&tr);
      dr = &tr;
    }
    int qs = a->negative ^ b->negative, rs = a->negative;
    mpt_resize(dq, an - bn + 1, MP_PLACE_ANY);
    mpt_resize(dr, bn, MP_PLACE_ANY);
    if (mpt_divrem(dq, 0, dr, 0, a, 0, an, b, 0, bn) == 0) {
      mpt_normalize(dq);
      mpt_normalize(dr);
      dq->negative = dq->len ? qs : 0;
      dr->negative = dr->len ? rs : 0;
      if (dq != q) mpz_move(q, dq);
      if (dr != r) mpz_move(r, dr);
      return;
    }
    // Too little memory for the limb division: release what was sized for
    // it and divide through floating point.
    if (dq != q)
      mpz_clear(dq);
    else
      mpz_zero(q);
    if (dr != r)
      mpz_clear(dr);
    else
      mpz_zero(r);
  }
  divrem_by_float(q, r, a, b);
}

void mpz_mod(mp_int *r, mp_int *a, mp_int *b) {
  mp_int q;
  mpz_init(&q);
  mpz_divrem(&q, r, a, b);
  mpz_clear(&q);
}

// fq = a / b at precision a.len + 2 - b.len, from the top limbs of a and b.
static void float_quotient(mp_float *fq, mp_int *a, mp_int *b) {
  int64_t p = a->len + 2 - b->len;
  mp_float fa, fb;
  mpf_init(&fa);
  mpf_init(&fb);
  mpf_set_mpz(&fa, a, p);
  mpf_set_mpz(&fb, b, p);
  mpf_div(fq, &fa, &fb, p);
  mpf_clear(&fa);
  mpf_clear(&fb);
}

void mpz_divrem_float(mp_int *q, mp_int *r, mp_int *a, mp_int *b) {
  VX_ASSERT(q != r);
  VX_ASSERT(!a->negative);
  VX_ASSERT(!b->negative);
  if (b->len == 0) VX_FATAL("division by zero\n");
  mp_int tq, tr;
  mpz_init(&tq);
  mpz_init(&tr);
  if (b->len > a->len) {
    mpz_set(&tr, a);
  } else {
    mp_float fq;
    mpf_init(&fq);
    float_quotient(&fq, a, b);
    mpz_set_mpf(&tq, &fq, 1);
    mpf_clear(&fq);
    // The quotient may be off by a few units: correct it with the remainder.
    mpz_mul(&tr, &tq, b);
    mpz_sub(&tr, a, &tr);
    mp_int one;
    mpz_init(&one);
    mpz_set_ui(&one, 1);
    while (tr.negative) {
      mpz_add(&tr, &tr, b);
      mpz_sub(&tq, &tq, &one);
    }
    while (mpt_cmp(&tr, b) >= 0) {
      mpz_sub(&tr, &tr, b);
      mpz_add(&tq, &tq, &one);
    }
    mpz_clear(&one);
  }
  mpz_move(q, &tq);
  mpz_move(r, &tr);
}

// q = a / b for b.len = 1 and a, q in RAM: shift out the divisor's trailing
// zero bits, then divide by its odd part.
static void divexact_limb(mp_int *q, mp_int *a, mp_limb d) {
  int64_t n = a->len;
  int sign = a->negative;
  if (q != a) mpt_resize(q, n, MP_PLACE_RAM);
  const mp_limb *src = a->limbs;
  int t = __builtin_ctzll(d);
  if (t > 0) {
    mp_shr(q->limbs, src, n, t, 0);
    src = q->limbs;
    d >>= t;
  }
  if (d == 1) {
    if (src != q->limbs) memcpy(q->limbs, src, 8 * n);
  } else {
    // A carry left over means the division was not exact; the check of
    // the quotient reports it.
    mp_divexact1(q->limbs, src, n, d, 0);
  }
  q->negative = sign;
  mpt_normalize(q);
}

// q = a / b for a multi-limb b, a, b and q in RAM.
static void divexact_limbs(mp_int *q, mp_int *a, mp_int *b) {
  int64_t an = a->len, bn = b->len;
  int sign = a->negative;
  // Zero low limbs of b are zero in a too, the division being exact.
  int64_t k = mp_find_first_ne(b->limbs, bn, 0);
  VX_ASSERT(k >= 0);
  int64_t dn = bn - k;
  mp_limb *d = (mp_limb *)mp_malloc(8 * dn, MP_TAG_MPT);
  memcpy(d, b->limbs + k, 8 * dn);
  int64_t m = an - k;
  if (q == a) {
    if (k > 0) mpt_copy(q, 0, q, k, m);
    mpt_resize(q, m, MP_PLACE_RAM);
  } else {
    mpt_resize(q, m, MP_PLACE_RAM);
    memcpy(q->limbs, a->limbs + k, 8 * m);
  }
  int t = __builtin_ctzll(d[0]);
  if (t > 0) {
    mp_shr(d, d, dn, t, 0);
    mp_shr(q->limbs, q->limbs, m, t, 0);
  }
  int64_t n = m + 1 - dn;
  if (n <= 0) {
    // Only a zero dividend (handled by the caller) is divisible by a longer
    // divisor: no quotient, which the check of the quotient refuses.
    mp_free(d, MP_TAG_MPT);
    mpz_zero(q);
    return;
  }
  mp_divexact(q->limbs, q->limbs, n, d, dn);
  mpt_resize(q, n, MP_PLACE_RAM);
  q->negative = sign;
  mpt_normalize(q);
  mp_free(d, MP_TAG_MPT);
}

mpz_divexact_hook_fn mpz_divexact_fault_hook;

namespace {

// What an exact quotient must agree with, taken before the quotient (which
// may be the dividend's record) is written.  The quotient is accepted when
// its length is one an exact quotient can have and q*b = a modulo the prime
// 2^61 - 1: a quotient that is wrong anywhere, or of a division that was not
// exact, passes with a chance of about 2^-61, for the price of one pass of
// additions over each of a, b and q.
struct exact_check {
  int64_t an, bn;
  mp_limb a61, b61;
  int sign;
};

void exact_check_begin(exact_check *c, mp_int *a, mp_int *b) {
  c->an = a->len;
  c->bn = b->len;
  c->a61 = mpt_mod1(a, 0, a->len, MP_P61, 0);
  c->b61 = mpt_mod1(b, 0, b->len, MP_P61, 0);
  c->sign = a->negative ^ b->negative;
}

void exact_check_end(const exact_check *c, mp_int *q) {
  if (mpz_divexact_fault_hook) mpz_divexact_fault_hook(q);
  bool ok;
  mp_limb q61 = 0;
  if (c->an == 0) {
    ok = q->len == 0;
  } else {
    // A nonzero a is divisible only by a b no longer than itself, and then
    // a/b has a.len - b.len or a.len - b.len + 1 limbs.
    ok = c->bn <= c->an && q->len >= c->an - c->bn &&
         q->len <= c->an - c->bn + 1 && q->len > 0 &&
         q->negative == c->sign;
    if (ok) {
      q61 = mpt_mod1(q, 0, q->len, MP_P61, 0);
      ok = mpf_mulmod(q61, c->b61, MP_P61) == c->a61;
    }
  }
  if (!ok) {
    mp_fail("computed wrong: an exact division of %ld by %ld limbs gave a "
            "quotient of %ld limbs that does not multiply back to the "
            "dividend (residues modulo 2^61 - 1: quotient %lx, divisor %lx, "
            "dividend %lx)",
            (long)c->an, (long)c->bn, (long)q->len, (unsigned long)q61,
            (unsigned long)c->b61, (unsigned long)c->a61);
  }
}

// The floating-point quotient of a, b >= 0 with the check of its lowest
// limb, into t (which is neither a nor b).
void divexact_by_float(mp_int *t, mp_int *a, mp_int *b) {
  int64_t an = a->len, bn = b->len;
  mp_limb a0 = an > 0 ? mpt_get(a, 0) : 0;
  mp_limb b0 = mpt_get(b, 0);
  if (an >= bn) {
    mp_float fq;
    mpf_init(&fq);
    float_quotient(&fq, a, b);
    mpz_set_mpf(t, &fq, 0);
    mpf_clear(&fq);
  }
  mp_limb q0 = t->len > 0 ? mpt_get(t, 0) : 0;
  if (a0 != q0 * b0) {
    mp_fail("computed wrong: ERROR: divexact failed fast case na=%ld nb=%ld",
            (long)an, (long)bn);
  }
}

}  // namespace

void mpz_divexact(mp_int *q, mp_int *a, mp_int *b) {
  VX_ASSERT(q != b);
  if (b->len == 0) VX_FATAL("division by zero\n");
  int64_t an = a->len, bn = b->len;
  int qs = a->negative ^ b->negative;
  exact_check check;
  exact_check_begin(&check, a, b);
  if (an - bn >= mp_exact_div_threshold && bn >= MPZ_FLOAT_DIV_MIN_DIVISOR) {
    mp_int va, vb, t;
    magnitude_view(&va, a);
    magnitude_view(&vb, b);
    mpz_init(&t);
    divexact_by_float(&t, &va, &vb);
    t.negative = t.len ? qs : 0;
    exact_check_end(&check, &t);
    mpz_move(q, &t);
    return;
  }
  if (!mpt_on_disk(a) && (an == 0 || bn == 1 || !mpt_on_disk(b))) {
    if (an == 0) {
      mpz_zero(q);
    } else if (bn == 1) {
      divexact_limb(q, a, mpt_get(b, 0));
      q->negative = q->len ? qs : 0;
    } else {
      divexact_limbs(q, a, b);
      q->negative = q->len ? qs : 0;
    }
  } else {
    mp_int rem;
    mpz_init(&rem);
    mpz_divrem(q, &rem, a, b);
    mpz_clear(&rem);
  }
  exact_check_end(&check, q);
}

void mpz_divexact_float(mp_int *q, mp_int *a, mp_int *b) {
  VX_ASSERT(!a->negative);
  VX_ASSERT(!b->negative);
  if (b->len == 0) VX_FATAL("division by zero\n");
  exact_check check;
  exact_check_begin(&check, a, b);
  mp_int t;
  mpz_init(&t);
  divexact_by_float(&t, a, b);
  exact_check_end(&check, &t);
  mpz_move(q, &t);
}

void mpz_set_mpf(mp_int *r, mp_float *f, int truncate) {
  int64_t L = f->len, e = f->expn;
  int sign = f->negative;
  if (L == 0 || e <= 0) {
    mpz_zero(r);
    return;
  }
  int64_t top = L < e ? L : e;
  mpt_resize(r, e, MP_PLACE_ANY);
  mpt_copy(r, e - top, f, L - top, top);
  if (e > top) mpt_zero(r, 0, e - top);
  // Rounding half away from zero, decided by the first fractional bit.
  if (!truncate && e < L && (mpt_get(f, L - e - 1) >> 63)) {
    if (mpt_add_ui(r, 0, 1, e)) {
      mpt_resize(r, e + 1, MP_PLACE_ANY);
      mpt_set(r, e, 1);
    }
  }
  mpt_normalize(r);
  r->negative = r->len ? sign : 0;
}

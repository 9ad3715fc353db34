// Partial results: the leaves of the splitting tree (one series term each)
// and the ownership of entries.
#include "pi_internal.h"

void bs_entry_init(BsEntry *e) {
  e->G_present = 0;
  e->Q_fac_present = 0;
  mpz_init(&e->P);
  mpz_init(&e->Q);
  mpz_init(&e->G);
  facset_init(&e->Q_fac);
  facset_init(&e->G_fac);
}

static void move_int(mp_int *dst, mp_int *src) {
  mpt_take(dst, src);
  dst->negative = src->negative;
  mpz_init(src);
}

void bs_entry_move(BsEntry *dst, BsEntry *src) {
  dst->G_present = src->G_present;
  dst->Q_fac_present = src->Q_fac_present;
  move_int(&dst->P, &src->P);
  move_int(&dst->Q, &src->Q);
  move_int(&dst->G, &src->G);
  facset_move(&dst->Q_fac, &src->Q_fac);
  facset_move(&dst->G_fac, &src->G_fac);
  src->G_present = 0;
  src->Q_fac_present = 0;
}

void bs_entry_clear(BsEntry *e) {
  mpz_clear(&e->P);
  mpz_clear(&e->Q);
  mpz_clear(&e->G);
  facset_clear(&e->Q_fac);
  facset_clear(&e->G_fac);
  bs_entry_init(e);
}

// Limbs of a term value, formed without touching the heap: the numbers of a
// leaf fit the inline storage of a table.
struct TermLimbs {
  mp_limb w[4];
};

static TermLimbs term_from(uint64_t v) { return TermLimbs{{v, 0, 0, 0}}; }

// w = w * m; the values of a leaf never exceed four limbs.
static void term_mul(TermLimbs *t, uint64_t m) {
  unsigned __int128 c = 0;
  for (auto &w : t->w) {
    c += (unsigned __int128)w * m;
    w = (mp_limb)c;
    c >>= 64;
  }
  VX_ASSERT(c == 0);
}

// r = t * v for a 128-bit v.
static TermLimbs term_mul128(const TermLimbs &t, unsigned __int128 v) {
  TermLimbs lo = t, hi = t;
  term_mul(&lo, (uint64_t)v);
  term_mul(&hi, (uint64_t)(v >> 64));
  VX_ASSERT(hi.w[3] == 0);
  mp_limb carry = mp_add(lo.w + 1, lo.w + 1, hi.w, 3, 0);
  VX_ASSERT(carry == 0);
  return lo;
}

static void set_term(mp_int *z, const TermLimbs &t, int negative) {
  int n = 4;
  while (n > 0 && t.w[n - 1] == 0) n--;
  VX_ASSERT(n < MP_INLINE_LIMBS);   // leaves stay in inline storage
  mpz_clear(z);
  mpt_new_ram(z, n);
  for (int i = 0; i < n; i++) z->limbs[i] = t.w[i];
  z->negative = n ? negative : 0;
}

// Pushes the entry of term k with G = g, the factors of g given as values of
// the sieve tables, and P = g * (A + B k) with the sign of the term.
static void push_term(BsState *s, int64_t k, int need_g, const TermLimbs &g,
                      SieveTable *const tabs[3], const uint64_t vals[3],
                      uint64_t A, uint64_t B, int negative) {
  VX_ASSERT(s->bs_stack_len < BS_MAX_ENTRIES);
  BsEntry *e = &s->bs_stack[s->bs_stack_len];
  if (need_g) {
    facset_new_product(&e->G_fac, tabs, vals, 3, &bs_G_const);
    set_term(&e->G, g, 0);
  }
  unsigned __int128 ab = (unsigned __int128)B * (uint64_t)k + A;
  set_term(&e->P, term_mul128(g, ab), negative);
  TermLimbs q = term_from((uint64_t)k);
  term_mul(&q, (uint64_t)k);
  term_mul(&q, (uint64_t)k);
  set_term(&e->Q, q, 0);
  facset_new(&e->Q_fac, s->sieve_k, (uint64_t)k, 3);
  e->G_present = need_g;
  e->Q_fac_present = 1;
  s->bs_stack_len++;
}

void chud_bs_term(BsState *s, int64_t k, int need_g) {
  uint64_t u = (uint64_t)k;
  // G(k) = 24 (6k-5)(2k-1)(6k-1); the factors are asked of the sieves in
  // increasing order within each table.
  TermLimbs g = term_from(24);
  term_mul(&g, 6 * u - 5);
  term_mul(&g, 2 * u - 1);
  term_mul(&g, 6 * u - 1);
  SieveTable *const tabs[3] = {s->sieve_6k, s->sieve_2k, s->sieve_6k};
  const uint64_t vals[3] = {6 * u - 5, 2 * u - 1, 6 * u - 1};
  push_term(s, k, need_g, g, tabs, vals, 13591409, 545140134, (int)(u & 1));
}

void rama_bs_term(BsState *s, int64_t k, int need_g) {
  uint64_t u = (uint64_t)k;
  // G(k) = 8 (4k-3)(2k-1)(4k-1), every term positive.
  TermLimbs g = term_from(8);
  term_mul(&g, 4 * u - 3);
  term_mul(&g, 2 * u - 1);
  term_mul(&g, 4 * u - 1);
  SieveTable *const tabs[3] = {s->sieve_4k, s->sieve_2k, s->sieve_4k};
  const uint64_t vals[3] = {4 * u - 3, 2 * u - 1, 4 * u - 1};
  push_term(s, k, need_g, g, tabs, vals, 1103, 26390, 0);
}

// Cancellation of the common part of two factor sets, with the exact
// division of the two big integers that carry them by its value.
#include <algorithm>

#include "facset/facset_internal.h"

// Cancels the common part of a1 and a2 in their own pair arrays, collecting
// it in g (room for min(len1, len2) pairs).  Which list steps is decided
// without a branch: the primes interleave at random and a branching walk
// mispredicts about every other step.  Every step writes back both powers
// and the candidate pair of g, unchanged unless the primes are equal.
// Only the first n1 pairs of a1 and n2 of a2 are looked at.
static void facset_split_in_place(FacSet *g, FacSet *a1, FacSet *a2,
                                  int64_t n1, int64_t n2) {
  FacPair *p1 = a1->pairs, *p2 = a2->pairs, *out = g->pairs;
  int64_t i = 0, j = 0, k = g->len;
  int64_t cap = n1 < n2 ? n1 : n2;
  while (i < n1 && j < n2) {
    uint64_t x = p1[i].prime, y = p2[j].prime;
    uint64_t e1 = p1[i].power, e2 = p2[j].power;
    uint64_t m = (e1 < e2 ? e1 : e2) & (0 - (uint64_t)(x == y));
    p1[i].power = e1 - m;
    p2[j].power = e2 - m;
    // A pair of power 0 is overwritten by the next one.
    if (k < cap) out[k] = {x, m};
    k += m != 0;
    i += x <= y;
    j += y <= x;
  }
  g->len = k;
}

static void facset_push(FacSet *r, uint64_t prime, uint64_t power) {
  if (power != 0) r->pairs[r->len++] = {prime, power};
}

// ra1 = a1 / g, ra2 = a2 / g and g = gcd(a1, a2) as new sets without pairs
// of power 0.
static void facset_split(FacSet *g, FacSet *ra1, FacSet *ra2, FacSet *a1,
                         FacSet *a2) {
  const FacPair *p1 = a1->pairs, *p2 = a2->pairs;
  int64_t n1 = a1->len, n2 = a2->len, i = 0, j = 0;
  facset_reserve(ra1, n1);
  facset_reserve(ra2, n2);
  while (i < n1 && j < n2) {
    if (p1[i].prime == p2[j].prime) {
      uint64_t e1 = p1[i].power, e2 = p2[j].power;
      uint64_t m = e1 < e2 ? e1 : e2;
      facset_push(ra1, p1[i].prime, e1 - m);
      facset_push(ra2, p2[j].prime, e2 - m);
      facset_push(g, p1[i].prime, m);
      i++;
      j++;
    } else if (p1[i].prime < p2[j].prime) {
      facset_push(ra1, p1[i].prime, p1[i].power);
      i++;
    } else {
      facset_push(ra2, p2[j].prime, p2[j].power);
      j++;
    }
  }
  for (; i < n1; i++) facset_push(ra1, p1[i].prime, p1[i].power);
  for (; j < n2; j++) facset_push(ra2, p2[j].prime, p2[j].power);
}

// The not-in-place rule streamed: ra1, ra2 and g become new files, pairs of
// power 0 are left out.  In place, a1 and a2 are released (their files
// deleted) once read, and their results take their records.
static void facset_split_file(FacSet *g, FacSet *ra1, FacSet *ra2, FacSet *a1,
                              FacSet *a2) {
  FacReader r1, r2;
  FacWriter wg, w1, w2;
  facset_read_open(&r1, a1);
  facset_read_open(&r2, a2);
  facset_write_open(&wg);
  facset_write_open(&w1);
  facset_write_open(&w2);
  int64_t n1 = a1->len, n2 = a2->len, i = 0, j = 0;
  FacPair x{}, y{};
  if (n1) x = facset_read(&r1);
  if (n2) y = facset_read(&r2);
  while (i < n1 && j < n2) {
    if (x.prime == y.prime) {
      uint64_t m = x.power < y.power ? x.power : y.power;
      if (x.power != m) facset_write(&w1, x.prime, x.power - m);
      if (y.power != m) facset_write(&w2, y.prime, y.power - m);
      if (m != 0) facset_write(&wg, x.prime, m);
      if (++i < n1) x = facset_read(&r1);
      if (++j < n2) y = facset_read(&r2);
    } else if (x.prime < y.prime) {
      if (x.power) facset_write(&w1, x.prime, x.power);
      if (++i < n1) x = facset_read(&r1);
    } else {
      if (y.power) facset_write(&w2, y.prime, y.power);
      if (++j < n2) y = facset_read(&r2);
    }
  }
  for (; i < n1; i++) {
    if (x.power) facset_write(&w1, x.prime, x.power);
    if (i + 1 < n1) x = facset_read(&r1);
  }
  for (; j < n2; j++) {
    if (y.power) facset_write(&w2, y.prime, y.power);
    if (j + 1 < n2) y = facset_read(&r2);
  }
  facset_read_close(&r1);
  facset_read_close(&r2);
  facset_close_write(g, &wg);
  if (ra1 == a1) {
    facset_clear(a1);
    facset_clear(a2);
  }
  facset_close_write(ra1, &w1);
  facset_close_write(ra2, &w2);
}

// m = m / d in place for an integer in RAM that d divides.  Most merges
// cancel a common part of one word: here the division itself shows that it
// was exact (no bit shifted out below, no carry left by the division from
// the bottom), so the quotient needs neither a new table nor the residue
// check of a general exact division, which near the leaves costs more than
// the division.  A division that was not exact ends the run as that check
// would.
static void divexact_word(mp_int *m, uint64_t d) {
  int64_t n = m->len;
  if (n == 0) return;
  int t = __builtin_ctzll(d);
  mp_limb lost = t ? mp_shr(m->limbs, m->limbs, n, t, 0) : 0;
  d >>= t;
  mp_limb carry = d > 1 ? mp_divexact1(m->limbs, m->limbs, n, d, 0) : 0;
  if (lost != 0 || carry != 0)
    mp_fail("computed wrong: an exact division of %ld limbs by the word %lx "
            "left a remainder",
            (long)n, (unsigned long)(d << t));
  mpt_normalize(m);
}

// Number of leading pairs of an in-memory set with a prime <= bound.
static int64_t pairs_up_to(const FacSet *a, uint64_t bound) {
  return std::upper_bound(a->pairs, a->pairs + a->len, bound,
                          [](uint64_t b, const FacPair &x) { return b < x.prime; }) -
         a->pairs;
}

void facset_div_gcd1(FacSet *ra1, FacSet *ra2, FacSet *a1, FacSet *a2,
                     mp_int *m1_out, mp_int *m2_out, mp_int *m1, mp_int *m2) {
  facset_div_gcd1_below(ra1, ra2, a1, a2, m1_out, m2_out, m1, m2, UINT64_MAX);
}

void facset_div_gcd1_below(FacSet *ra1, FacSet *ra2, FacSet *a1, FacSet *a2,
                           mp_int *m1_out, mp_int *m2_out, mp_int *m1,
                           mp_int *m2, uint64_t bound) {
  VX_ASSERT(a1 != a2);
  VX_ASSERT(m1_out != m2_out);
  FacSet g;
  if (facset_on_disk(a1) || facset_on_disk(a2)) {
    if (ra1 == a1) {
      VX_ASSERT(ra2 == a2);
    } else {
      VX_ASSERT(ra1 != a1 && ra2 != a2);
      VX_ASSERT(ra1 != ra2 && ra1 != a2 && ra2 != a1);
    }
    facset_split_file(&g, ra1, ra2, a1, a2);
  } else {
    if (ra1 == a1) {
      VX_ASSERT(ra2 == a2);
      int64_t n1 = a1->len, n2 = a2->len;
      if (bound != UINT64_MAX) {
        n1 = pairs_up_to(a1, bound);
        n2 = pairs_up_to(a2, bound);
      }
      facset_reserve(&g, n1 < n2 ? n1 : n2);
      facset_split_in_place(&g, a1, a2, n1, n2);
    } else {
      facset_reserve(&g, a1->len < a2->len ? a1->len : a2->len);
      VX_ASSERT(ra1 != a1 && ra2 != a2);
      VX_ASSERT(ra1 != ra2 && ra1 != a2 && ra2 != a1);
      facset_split(&g, ra1, ra2, a1, a2);
    }
  }
  if (g.len == 0) {
    facset_clear(&g);
    if (m1_out != m1) mpz_set(m1_out, m1);
    if (m2_out != m2) mpz_set(m2_out, m2);
    return;
  }
  uint64_t w;
  if (m1_out == m1 && m2_out == m2 && !mpt_on_disk(m1) && !mpt_on_disk(m2) &&
      facset_value_word(&g, &w)) {
    facset_clear(&g);
    divexact_word(m1, w);
    divexact_word(m2, w);
    return;
  }
  mp_int x;
  mpz_init(&x);
  facset_value(&x, &g);
  facset_clear(&g);
  mpz_divexact(m1_out, m1, &x);
  mpz_divexact(m2_out, m2, &x);
  mpz_clear(&x);
}

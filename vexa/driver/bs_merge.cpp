// Merging the results of two adjacent ranges [a, c) and [c, b):
//   P = P1 * Q2 * K^pow * 2^(shift pow) + G1 * P2,  Q = Q1 Q2,  G = G1 G2,
// after the common factors of G1 and Q2 have been divided out of both.
#include "pi_internal.h"

// Removes entries idx and idx + 1 from the stack once the merged result sits
// in slot idx.
static void close_gap(BsState *s, int idx) {
  for (int i = idx + 1; i + 1 < s->bs_stack_len; i++)
    bs_entry_move(&s->bs_stack[i], &s->bs_stack[i + 1]);
  s->bs_stack_len--;
}

static mp_int *level_power(BsState *s, int64_t *pow) {
  int L = s->bs_level;
  mp_int *v = bs_get_power1(L);
  *pow = base_pows[L].pow;
  return v;
}

// After the root merge only the root's power is still needed (for the final
// scaling); the deeper values can go.
static void release_deep_powers(BsState *s) {
  if (s->bs_level != 0) return;
  for (int k = 1; k < base_pows_count; k++) {
    mpz_clear(&base_pows[k].value);
    mpz_init(&base_pows[k].value);
  }
}

// The largest prime that G of [a, c) and Q of [c, b) can share.  Such a p
// divides a right term k and a factor of G(j) of a left term j < k, so it
// divides their difference: for Chudnovsky 6k - (6j - 5) = 6(k - j) + 5,
// 2(k - j) + 1 or 6(k - j) + 1, for Ramanujan 4(k - j) + 3, 2(k - j) + 1 or
// 4(k - j) + 1, with k - j < b - a; or it is 2 or 3 of the constant.  Near
// the leaves this bound is a few dozen while the sets run to primes of 6b,
// so the cancellation looks at a short head of each set.
static uint64_t common_prime_bound(int64_t a, int64_t b) {
  uint64_t d = (uint64_t)(b - a);
  return pi_formula == PI_FORMULA_RAMANUJAN ? 4 * d + 3 : 6 * d + 5;
}

// The numbers of a merge, for both kinds: from (P1, Q1, G1) and (P2, Q2, G2),
// G1 and Q2 already cancelled,
//   G = G1 G2 (need_g), Q = Q1 Q2, T = P1 Q2 K^pow 2^(shift pow), U = G1 P2,
//   P = T + U.
// A target may be one of the sources, which its step then consumes; T and U
// are working numbers (U may be P).  Owned cancelled copies (drop_cancelled)
// go as soon as they have been read for the last time.
struct MergeNumbers {
  mp_int *P1, *Q1, *G1, *P2, *Q2, *G2;
  mp_int *P, *Q, *G, *T, *U;
};

static void merge_numbers(BsState *s, const MergeNumbers &m, int need_g,
                          bool drop_cancelled) {
  if (need_g) mpz_mul(m.G, m.G1, m.G2);
  mpz_mul(m.Q, m.Q1, m.Q2);
  int64_t pow;
  mp_int *pw = level_power(s, &pow);
  release_deep_powers(s);
  mpz_mul(m.T, m.Q2, pw);
  if (drop_cancelled) mpz_clear(m.Q2);
  mpz_mul(m.T, m.P1, m.T);
  mpz_mul_2exp(m.T, m.T, pow * bs_shift);
  mpz_mul(m.U, m.G1, m.P2);
  if (drop_cancelled) mpz_clear(m.G1);
  mpz_add(m.P, m.T, m.U);
}

void bs_merge_mem(BsState *s, int64_t a, int64_t b, int64_t c, int need_g, int idx) {
  (void)c;
  BsEntry *e1 = &s->bs_stack[idx], *e2 = &s->bs_stack[idx + 1];
  int L = s->bs_level;
  VX_ASSERT(e1->G_present);

  facset_div_gcd1_below(&e1->G_fac, &e2->Q_fac, &e1->G_fac, &e2->Q_fac, &e1->G,
                        &e2->Q, &e1->G, &e2->Q, common_prime_bound(a, b));
  FacSet f;
  if (need_g) {
    facset_mul(&f, &e1->G_fac, &e2->G_fac);
    facset_clear(&e1->G_fac);
    facset_move(&e1->G_fac, &f);
  } else {
    facset_clear(&e1->G_fac);
  }
  if (L != 0) {
    facset_mul(&f, &e1->Q_fac, &e2->Q_fac);
    facset_clear(&e1->Q_fac);
    facset_move(&e1->Q_fac, &f);
    e1->Q_fac_present = 1;
  } else {
    facset_clear(&e1->Q_fac);
    e1->Q_fac_present = 0;
  }
  facset_clear(&e2->Q_fac);
  facset_clear(&e2->G_fac);

  // In place: G in E2's slot, Q in E1's, T in Q2's, U in P2's, P in P1's.
  MergeNumbers m = {&e1->P, &e1->Q, &e1->G, &e2->P, &e2->Q, &e2->G,
                    &e1->P, &e1->Q, &e2->G, &e2->Q, &e2->P};
  merge_numbers(s, m, need_g, false);
  if (need_g) {
    mpz_move(&e1->G, &e2->G);
    mpz_init(&e2->G);
  } else {
    mpz_clear(&e1->G);
    mpz_init(&e1->G);
  }
  e1->G_present = need_g;
  bs_entry_clear(e2);
  close_gap(s, idx);
}

// The operands stay untouched until the merged entry exists beside them, so
// that the files they live in remain a consistent state until then.
void bs_merge_disk(BsState *s, int64_t a, int64_t b, int64_t c, int need_g, int idx) {
  (void)a;
  (void)b;
  (void)c;
  BsEntry *e1 = &s->bs_stack[idx], *e2 = &s->bs_stack[idx + 1];
  int L = s->bs_level;
  VX_ASSERT(e1->G_present);
  BsEntry n;
  bs_entry_init(&n);

  FacSet g1_fac, q2_fac;
  mp_int G1, Q2;
  mpz_init(&G1);
  mpz_init(&Q2);
  facset_div_gcd1(&g1_fac, &q2_fac, &e1->G_fac, &e2->Q_fac, &G1, &Q2, &e1->G, &e2->Q);
  if (need_g) facset_mul(&n.G_fac, &g1_fac, &e2->G_fac);
  if (L != 0) {
    facset_mul(&n.Q_fac, &e1->Q_fac, &q2_fac);
    n.Q_fac_present = 1;
  }
  facset_clear(&g1_fac);
  facset_clear(&q2_fac);

  mp_int T;
  mpz_init(&T);
  MergeNumbers m = {&e1->P, &e1->Q, &G1, &e2->P, &Q2, &e2->G,
                    &n.P, &n.Q, &n.G, &T, &n.P};
  merge_numbers(s, m, need_g, true);
  mpz_clear(&T);
  n.G_present = need_g;

  // The operands' files go only once a checkpoint names the result instead.
  VX_ASSERT(pi_run_state && s == &pi_run_state->bs);
  pi_save_state(pi_run_state, &n, idx, nullptr, nullptr);
  bs_entry_clear(e1);
  bs_entry_clear(e2);
  bs_entry_move(e1, &n);
  close_gap(s, idx);
}

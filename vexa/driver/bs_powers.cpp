// Powers of the series constant, one per level of the splitting tree.  A
// range at level L is split so that its right half has pow(L) terms, so each
// merge multiplies by the one precomputed value K^pow(L).
#include <cmath>

#include "pi_internal.h"

int64_t pi_n_digits;
int pi_formula;
uint64_t bs_K;
int bs_shift;
FacSet bs_G_const;
BasePower *base_pows;
int32_t base_pows_count;

static int bit_length(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

BasePower *chud_compute_powers(int64_t n, int32_t *count) {
  int m = bit_length((uint64_t)n);
  BasePower *t = (BasePower *)mp_mallocz(sizeof(BasePower) * (m > 0 ? m : 1), MP_TAG_MPX);
  for (int k = 0; k < m; k++) {
    mpz_init(&t[k].value);
    t[k].pow = ((n >> k) + 1) >> 1;
  }
  if (m > 0) {
    VX_ASSERT(t[m - 1].pow == 1);
    mpz_set_ui(&t[m - 1].value, bs_K);
    t[m - 1].computed = 1;
  }
  *count = m;
  return t;
}

void bs_free_powers() {
  if (!base_pows) return;
  for (int k = 0; k < base_pows_count; k++) mpz_clear(&base_pows[k].value);
  mp_free(base_pows, MP_TAG_MPX);
  base_pows = nullptr;
  base_pows_count = 0;
}

mp_int *bs_get_power1(int32_t level) {
  VX_ASSERT(level >= 0 && level < base_pows_count);
  int j = level;
  while (!base_pows[j].computed) j++;   // the last level is always computed
  if (j == level) return &base_pows[level].value;
  mp_int kv;
  mpz_init(&kv);
  mpz_set_ui(&kv, bs_K);
  for (int k = j - 1; k >= level; k--) {
    BasePower *cur = &base_pows[k], *next = &base_pows[k + 1];
    mpz_mul(&cur->value, &next->value, &next->value);
    if (cur->pow == 2 * next->pow + 1) {
      mpz_mul(&cur->value, &cur->value, &kv);
    } else if (cur->pow == 2 * next->pow - 1) {
      mpz_divexact(&cur->value, &cur->value, &kv);
    } else if (cur->pow != 2 * next->pow) {
      VX_ASSERT(base_pows[k].pow == (2 * base_pows[k + 1].pow + 1));
    }
    cur->computed = 1;
  }
  mpz_clear(&kv);
  return &base_pows[level].value;
}

int64_t bs_est_size(int64_t n, int level, int formula) {
  double t = ceil((double)n / ldexp(1.0, level));
  double per_term = formula == PI_FORMULA_CHUDNOVSKY ? 8.0 : 10.4;
  return (int64_t)ceil(pow(1.073, level) * t * per_term);
}

// The integer value of a factor set: prime powers packed into full 64-bit
// words, then multiplied by a balanced product tree so that the large
// products meet operands of similar size.
#include "facset/facset_internal.h"

static void facset_push_word(uint64_t **words, int64_t *cap, int64_t *n,
                             uint64_t w) {
  if (*n == *cap) {
    int64_t c = (3 * *cap + 6) / 2;
    uint64_t *p =
        (uint64_t *)mp_realloc(*words, c * sizeof(uint64_t), MP_TAG_FAC);
    if (!p) mp_fail_oom(c * (int64_t)sizeof(uint64_t), MP_TAG_FAC);
    *words = p;
    *cap = c;
  }
  (*words)[(*n)++] = w;
}

int64_t facset_to_words(const FacSet *s, uint64_t **words, int64_t *cap) {
  // File-held sets are packed while streaming their file, which needs the
  // factor-set file layer; it does not exist yet.
  VX_ASSERT(!facset_on_disk(s));
  int64_t n = 0;
  uint64_t acc = 1;
  for (int64_t i = 0; i < s->len; i++) {
    uint64_t p = s->pairs[i].prime;
    for (uint64_t e = s->pairs[i].power; e > 0; e--) {
      unsigned __int128 t = (unsigned __int128)acc * p;
      if ((t >> 64) == 0) {
        acc = (uint64_t)t;
        continue;
      }
      facset_push_word(words, cap, &n, acc);
      acc = p;
    }
  }
  if (acc != 1) {
    facset_push_word(words, cap, &n, acc);
  }
  return n;
}

void prod_words(mp_int *r, const uint64_t *words, int64_t lo, int64_t hi) {
  VX_ASSERT(lo < hi);
  if (hi - lo == 1) {
    mpz_set_ui(r, words[lo]);
    return;
  }
  int64_t mid = lo + (hi - lo) / 2;
  mp_int t;
  mpz_init(&t);
  prod_words(r, words, lo, mid);
  prod_words(&t, words, mid, hi);
  mpz_mul(r, r, &t);
  mpz_clear(&t);
}

void facset_value(mp_int *r, const FacSet *s) {
  uint64_t *words = nullptr;
  int64_t cap = 0;
  int64_t n = facset_to_words(s, &words, &cap);
  if (n == 0)
    mpz_set_ui(r, 1);
  else
    prod_words(r, words, 0, n);
  mp_free(words, MP_TAG_FAC);
}

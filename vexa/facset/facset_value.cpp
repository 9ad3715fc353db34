// The integer value of a factor set: prime powers packed into full 64-bit
// words, then multiplied by a balanced product tree so that the large
// products meet operands of similar size.
#include "facset/facset_internal.h"

// Grows a full array to (3*cap+6)/2 words, giving capacities 3, 7, 13, 22 from an empty start.
static void facset_push_word(uint64_t **words, int64_t *cap, int64_t *n,
                             uint64_t w) {
  if (*n == *cap) {
    int64_t c = (3 * *cap + 6) / 2;
    uint64_t *p =
        (uint64_t *)mp_realloc(*words, c * sizeof(uint64_t), MP_TAG_FAC);
    *words = p;
    *cap = c;
  }
  (*words)[(*n)++] = w;
}

// Packs prime factors into words: acc collects factors while their product
// fits in 64 bits.
struct WordPacker {
  uint64_t *words;
  int64_t cap;
  int64_t n;
  // Starts at 1, the empty product; a final 1 means no word is left to push.
  uint64_t acc;
};

// Multiplies p into acc once per unit of power. When the 128-bit product has a nonzero high half,
// acc is pushed and restarts at p. Example: 2^70 packs into the word 2^63 here, and 2^7 stays in
// acc for the caller to push.
static void pack_pair(WordPacker *w, uint64_t p, uint64_t e) {
  for (; e > 0; e--) {
    unsigned __int128 t = (unsigned __int128)w->acc * p;
    if ((t >> 64) == 0) {
      w->acc = (uint64_t)t;
      continue;
    }
    facset_push_word(&w->words, &w->cap, &w->n, w->acc);
    w->acc = p;
  }
}

// Reuses the caller's array and capacity and hands back the possibly grown ones. Returns the word
// count, 0 for the empty set.
int64_t facset_to_words(const FacSet *s, uint64_t **words, int64_t *cap) {
  VX_ASSERT(!facset_on_disk(s));
  WordPacker w{*words, *cap, 0, 1};
  for (int64_t i = 0; i < s->len; i++) pack_pair(&w, s->pairs[i].prime, s->pairs[i].power);
  if (w.acc != 1) facset_push_word(&w.words, &w.cap, &w.n, w.acc);
  *words = w.words;
  *cap = w.cap;
  return w.n;
}

// Words of a packing that fit on the stack.
constexpr int64_t FACSET_VALUE_STACK_WORDS = 32;

// facset_to_words into few[FACSET_VALUE_STACK_WORDS]; -1 when they do not
// fit.
static int64_t pack_few(const FacSet *s, uint64_t *few) {
  // The packing of pack_pair, except that a full stack array returns -1 rather than growing.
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
      if (n == FACSET_VALUE_STACK_WORDS) return -1;
      few[n++] = acc;
      acc = p;
    }
  }
  if (acc != 1) {
    if (n == FACSET_VALUE_STACK_WORDS) return -1;
    few[n++] = acc;
  }
  return n;
}

// The empty set packs into no words, so it gives false.
bool facset_value_word(const FacSet *s, uint64_t *w) {
  uint64_t few[FACSET_VALUE_STACK_WORDS];
  if (facset_on_disk(s) || pack_few(s, few) != 1) return false;
  *w = few[0];
  return true;
}

// Appends at the table's old end, so batches land in the order they were packed.
static void append_words(mp_table *t, const uint64_t *words, int64_t n) {
  if (n == 0) return;
  int64_t old = t->len;
  mpt_resize(t, old + n, MP_PLACE_ANY);
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_WRITE);
  mpt_write(&h, words, old, n);
  mpt_close(&h);
}

// Once the array is full and at least facset_pack_limit words long, its words go to the table and
// the array is reused, which bounds memory for a set on disk. acc carries over between batches.
// Returns t's whole length, including any words it already held.
int64_t facset_words_to_table(mp_table *t, const FacSet *s) {
  WordPacker w{nullptr, 0, 0, 1};
  FacReader rd;
  facset_read_open(&rd, s);
  for (int64_t i = 0; i < s->len; i++) {
    FacPair q = facset_read(&rd);
    pack_pair(&w, q.prime, q.power);
    if (w.n == w.cap && w.cap >= mp_cfg.facset_pack_limit) {
      append_words(t, w.words, w.n);
      w.n = 0;
    }
  }
  facset_read_close(&rd);
  if (w.acc != 1) facset_push_word(&w.words, &w.cap, &w.n, w.acc);
  append_words(t, w.words, w.n);
  mp_free(w.words, MP_TAG_FAC);
  return t->len;
}

// Halving keeps the two operands of each multiplication at about the same size, e.g.
// (w0*w1)*(w2*w3). Requires lo < hi.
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

// For a table on disk, ranges longer than io_chunk are halved. Each shorter range is read into one
// aligned buffer, multiplied there, and the buffer is freed before the next range is read.
void prod_table(mp_int *r, mp_table *t, int64_t lo, int64_t hi) {
  VX_ASSERT(lo < hi);
  VX_ASSERT(r != t);
  if (!mpt_on_disk(t)) {
    prod_words(r, t->limbs, lo, hi);
    return;
  }
  if (hi - lo > mp_cfg.io_chunk) {
    int64_t mid = lo + (hi - lo) / 2;
    mp_int x;
    mpz_init(&x);
    prod_table(r, t, lo, mid);
    prod_table(&x, t, mid, hi);
    mpz_mul(r, r, &x);
    mpz_clear(&x);
    return;
  }
  uint64_t *buf = (uint64_t *)mp_malloc_aligned((hi - lo) * 8, MP_TAG_IO_BUF);
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_READ);
  mpt_read(&h, buf, lo, hi - lo);
  mpt_close(&h);
  prod_words(r, buf, 0, hi - lo);
  mp_free(buf, MP_TAG_IO_BUF);
}

// A set on disk is packed into a temporary table and multiplied from it. In memory, the stack
// packing is tried first, and a heap array is used only when it overflows. An empty set gives 1.
void facset_value(mp_int *r, const FacSet *s) {
  if (facset_on_disk(s)) {
    mp_table t;
    mpt_init(&t);
    int64_t n = facset_words_to_table(&t, s);
    if (n == 0) mpz_set_ui(r, 1);
    else prod_table(r, &t, 0, n);
    mpt_clear(&t);
    return;
  }
  // Near the leaves the common part of a merge packs into a word or two:
  // packed on the stack, it costs no allocation.
  uint64_t few[FACSET_VALUE_STACK_WORDS];
  int64_t nf = pack_few(s, few);
  if (nf >= 0) {
    if (nf == 0)
      mpz_set_ui(r, 1);
    else
      prod_words(r, few, 0, nf);
    return;
  }
  uint64_t *words = nullptr;
  int64_t cap = 0;
  int64_t n = facset_to_words(s, &words, &cap);
  if (n == 0)
    mpz_set_ui(r, 1);
  else
    prod_words(r, words, 0, n);
  mp_free(words, MP_TAG_FAC);
}

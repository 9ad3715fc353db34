// Segmented prime sieve: factor lists of a moving window of consecutive
// values, built from the primes up to the square root of the table's limit.
#include <cstring>

#include "facset/facset_internal.h"

// The window invariant below spells the pool size out.
static_assert(SIEVE_ENTRIES_PER_VALUE == 3);

void *facset_alloc(int64_t bytes, int tag) {
  return mp_malloc(bytes, tag);
}

uint8_t *sieve_small_primes(int64_t n) {
  VX_ASSERT(n >= 2);
  uint8_t *c = (uint8_t *)facset_alloc(n, MP_TAG_SIEVE);
  memset(c, 0, n);
  c[0] = c[1] = 1;
  int64_t lim = (int64_t)mp_isqrt((uint64_t)n);
  for (int64_t i = 2; i <= lim; i++) {
    if (c[i] || 2 * i >= n) continue;
    for (int64_t j = 2 * i; j < n; j += i) c[j] = 1;
  }
  return c;
}

// The per-prime position for a window starting at start: the first multiple
// p*m at or after start, never p itself (a prime's own list stays empty).
static void sieve_restart(SieveTable *s, uint64_t start) {
  for (int32_t i = 0; i < s->nb_primes; i++) {
    uint64_t p = s->primes[i];
    uint64_t m = start / p + (start % p != 0);
    if (m < 2) m = 2;
    uint64_t c = m % p;
    s->next_mult[i] = m;
    s->counter[i] = (uint32_t)(c ? c : p);
  }
}

SieveTable *sieve_new(uint64_t max) {
  VX_ASSERT(max < UINT64_MAX);
  SieveTable *s = (SieveTable *)facset_alloc(sizeof(SieveTable), MP_TAG_SIEVE);
  s->n = max + 1;
  int64_t r = (int64_t)mp_isqrt(s->n);
  uint8_t *small = sieve_small_primes(r + 1);
  int32_t count = 0;
  for (int64_t i = 2; i <= r; i++) count += small[i] == 0;
  s->sieve_seg_len = r;
  s->nb_primes = count;
  s->primes = (uint32_t *)facset_alloc(count * sizeof(uint32_t), MP_TAG_SIEVE);
  s->next_mult =
      (uint64_t *)facset_alloc(count * sizeof(uint64_t), MP_TAG_SIEVE);
  s->counter = (uint32_t *)facset_alloc(count * sizeof(uint32_t), MP_TAG_SIEVE);
  for (int64_t i = 2, k = 0; i <= r; i++)
    if (small[i] == 0) s->primes[k++] = (uint32_t)i;
  mp_free(small, MP_TAG_SIEVE);
  s->heads = (int64_t *)facset_alloc(r * sizeof(int64_t), MP_TAG_SIEVE);
  s->pool = (SieveEntry *)facset_alloc(
      SIEVE_ENTRIES_PER_VALUE * r * sizeof(SieveEntry), MP_TAG_SIEVE);
  s->win_end = 0;
  s->win_start = 0;
  // The state of a window at 0, so that such a first window needs no
  // special case.
  sieve_restart(s, 0);
  return s;
}

void sieve_free(SieveTable *s) {
  if (!s) return;
  mp_free(s->heads, MP_TAG_SIEVE);
  mp_free(s->pool, MP_TAG_SIEVE);
  mp_free(s->primes, MP_TAG_SIEVE);
  mp_free(s->next_mult, MP_TAG_SIEVE);
  mp_free(s->counter, MP_TAG_SIEVE);
  mp_free(s, MP_TAG_SIEVE);
}

void sieve_generate_seg(SieveTable *s, uint64_t start) {
  if (start >= s->n) return;
  if (start != s->win_end) sieve_restart(s, start);
  uint64_t len = s->n - start;
  if (len > (uint64_t)s->sieve_seg_len) len = s->sieve_seg_len;
  s->win_start = start;
  s->win_end = start + len;
  for (uint64_t i = 0; i < len; i++) s->heads[i] = SIEVE_NIL;
  // Lists must come out sorted by prime.  Walking the primes from the largest
  // down and linking each entry in front of its value's list gives that
  // order without a tail pointer per value.
  int64_t fe_count = 0;
  for (int32_t i = s->nb_primes - 1; i >= 0; i--) {
    uint64_t p = s->primes[i];
    uint64_t m = s->next_mult[i];
    uint32_t c = s->counter[i];
    for (uint64_t off = p * m - start; off < len; off += p) {
      fe_count++;
      VX_ASSERT(fe_count <= s->sieve_seg_len * 3);
      SieveEntry *e = &s->pool[fe_count - 1];
      e->prime = p;
      e->power = 1;
      if (c == p) {
        // m is a multiple of p: only here is the exponent worth a division,
        // and for 2, a quarter of all values, not even that.
        if (p == 2) {
          e->power = 1 + __builtin_ctzll(m);
        } else {
          uint64_t q = m / p;
          e->power = 2;
          while (q % p == 0) {
            q /= p;
            e->power++;
          }
        }
        c = 0;
      }
      e->next = s->heads[off];
      s->heads[off] = fe_count - 1;
      m++;
      c++;
    }
    s->next_mult[i] = m;
    s->counter[i] = c;
  }
}

int64_t sieve_list(SieveTable *s, uint64_t v) {
  VX_ASSERT(v >= 2 && v < s->n);
  if (s->win_end == 0 || v < s->win_start) {
    sieve_generate_seg(s, v);
  } else {
    while (v >= s->win_end) sieve_generate_seg(s, s->win_end);
  }
  return s->heads[v - s->win_start];
}

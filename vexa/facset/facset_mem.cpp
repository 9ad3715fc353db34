// Factor sets held in memory: records, creation from the sieve and products
// as a linear merge of sorted pair lists.
#include <unistd.h>

#include <cstring>

#include "facset/facset_internal.h"

void facset_init(FacSet *r) {
  r->pairs = r->inline_pairs;
  r->len = 0;
  r->file_size = 0;
  r->filename = nullptr;
}

static bool facset_is_inline(const FacSet *r) {
  return r->pairs == r->inline_pairs;
}

void facset_reserve(FacSet *r, int64_t cap) {
  facset_init(r);
  if (cap > FACSET_INLINE_PAIRS)
    r->pairs = (FacPair *)facset_alloc(cap * sizeof(FacPair), MP_TAG_FAC);
}

void facset_move(FacSet *dst, FacSet *src) {
  VX_ASSERT(dst != src);
  dst->len = src->len;
  dst->file_size = src->file_size;
  dst->filename = src->filename;
  if (facset_is_inline(src)) {
    dst->pairs = dst->inline_pairs;
    memcpy(dst->inline_pairs, src->inline_pairs, src->len * sizeof(FacPair));
  } else {
    dst->pairs = src->pairs;
  }
  facset_init(src);
}

void facset_clear(FacSet *r) {
  if (facset_on_disk(r)) {
    unlink(r->filename);
    mp_workfile_drop(r->filename);
    mp_mem_account(MP_ROW_DISK, -r->file_size);
    mp_free(r->filename, MP_TAG_MPX);
  } else if (!facset_is_inline(r)) {
    mp_free(r->pairs, MP_TAG_FAC);
  }
  facset_init(r);
}

// Streams the merge of two sorted pair lists, one of them at least in a
// file, into a new file.
static void facset_mul_file(FacSet *r, FacSet *a1, FacSet *a2) {
  FacReader r1, r2;
  FacWriter w;
  facset_read_open(&r1, a1);
  facset_read_open(&r2, a2);
  facset_write_open(&w);
  int64_t n1 = a1->len, n2 = a2->len, i = 0, j = 0;
  FacPair x{}, y{};
  if (n1) x = facset_read(&r1);
  if (n2) y = facset_read(&r2);
  while (i < n1 && j < n2) {
    if (x.prime == y.prime) {
      facset_write(&w, x.prime, x.power + y.power);
      if (++i < n1) x = facset_read(&r1);
      if (++j < n2) y = facset_read(&r2);
    } else if (x.prime < y.prime) {
      facset_write(&w, x.prime, x.power);
      if (++i < n1) x = facset_read(&r1);
    } else {
      facset_write(&w, y.prime, y.power);
      if (++j < n2) y = facset_read(&r2);
    }
  }
  for (; i < n1; i++) {
    facset_write(&w, x.prime, x.power);
    if (i + 1 < n1) x = facset_read(&r1);
  }
  for (; j < n2; j++) {
    facset_write(&w, y.prime, y.power);
    if (j + 1 < n2) y = facset_read(&r2);
  }
  facset_read_close(&r1);
  facset_read_close(&r2);
  facset_close_write(r, &w);
}

void facset_new(FacSet *r, SieveTable *s, uint64_t val, uint64_t pow) {
  VX_ASSERT(val < s->n);
  facset_init(r);
  if (val < 2) return;
  uint64_t prod = 1;
  for (int64_t i = sieve_list(s, val); i != SIEVE_NIL; i = s->pool[i].next) {
    const SieveEntry *e = &s->pool[i];
    // A 64-bit value has at most 15 distinct prime factors.
    VX_DASSERT(r->len < FACSET_INLINE_PAIRS);
    r->pairs[r->len++] = {e->prime, pow * e->power};
    for (uint64_t k = 0; k < e->power; k++) prod *= e->prime;
  }
  if (prod != val) r->pairs[r->len++] = {val / prod, pow};
}

void facset_mul(FacSet *r, FacSet *a1, FacSet *a2) {
  VX_ASSERT(r != a1 && r != a2);
  if (facset_on_disk(a1) || facset_on_disk(a2)) {
    facset_mul_file(r, a1, a2);
    return;
  }
  int64_t n1 = a1->len, n2 = a2->len, cap = n1 + n2;
  facset_reserve(r, cap);
  const FacPair *p1 = a1->pairs, *p2 = a2->pairs;
  FacPair *out = r->pairs;
  int64_t i = 0, j = 0, k = 0;
  while (i < n1 && j < n2) {
    if (p1[i].prime == p2[j].prime) {
      out[k++] = {p1[i].prime, p1[i].power + p2[j].power};
      i++;
      j++;
    } else if (p1[i].prime < p2[j].prime) {
      out[k++] = p1[i++];
    } else {
      out[k++] = p2[j++];
    }
  }
  while (i < n1) out[k++] = p1[i++];
  while (j < n2) out[k++] = p2[j++];
  r->len = k;
  if (facset_is_inline(r)) return;
  if (r->len >= facset_mem_limit) {
    facset_to_file(r);
    return;
  }
  if (cap - r->len >= FACSET_SHRINK_SLACK) {
    FacPair *q =
        (FacPair *)mp_realloc(r->pairs, r->len * sizeof(FacPair), MP_TAG_FAC);
    if (q) r->pairs = q;   // a failed shrink keeps the larger array
  }
}

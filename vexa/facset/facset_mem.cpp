// Factor sets held in memory: records, creation from the sieve and products
// as a linear merge of sorted pair lists.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "facset/facset_internal.h"

void facset_init(FacSet *r) {
  r->pairs = r->inline_pairs;
  r->len = 0;
  r->file_size = 0;
  r->filename = nullptr;
}

// a / d for a d that divides a.  Below 2^53 both are exact doubles and so
// is the quotient, which the correctly rounded division then gives exactly,
// at a fraction of the cost of a 64-bit integer division.
static inline uint64_t exact_quotient(uint64_t a, uint64_t d) {
  if (a < (1ULL << 53)) return (uint64_t)((double)a / (double)d);
  return a / d;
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

// Writes the factorisation of val^pow (2 <= val < s->n) to out, primes
// increasing; returns the number of pairs.  A 64-bit value has at most 15
// distinct prime factors.
static int64_t sieve_factor(FacPair *out, SieveTable *s, uint64_t val,
                            uint64_t pow) {
  int64_t n = 0;
  uint64_t prod = 1;
  for (int64_t i = sieve_list(s, val); i != SIEVE_NIL; i = s->pool[i].next) {
    const SieveEntry *e = &s->pool[i];
    out[n++] = {e->prime, pow * e->power};
    uint64_t pe = e->prime;
    for (uint64_t k = 1; k < e->power; k++) pe *= e->prime;
    prod *= pe;
  }
  if (prod != val) out[n++] = {exact_quotient(val, prod), pow};
  return n;
}

void facset_new(FacSet *r, SieveTable *s, uint64_t val, uint64_t pow) {
  VX_ASSERT(val < s->n);
  facset_init(r);
  if (val < 2) return;
  r->len = sieve_factor(r->pairs, s, val, pow);
}

namespace {

// One merge step with no branch on the primes: the smaller pair goes out,
// equal primes once with their powers added.  The primes of the two lists
// interleave at random, so a branching merge mispredicts about every other
// step (10M digits: a tenth of the run in facset_mul).
struct merge_chain {
  const FacPair *a, *ae, *b, *be;
  FacPair *out;
};

inline void merge_step(merge_chain &m) {
  FacPair x = *m.a, y = *m.b;
  // Masks rather than conditionals, which the compiler would turn back into
  // branches.
  uint64_t le = x.prime <= y.prime, ge = x.prime >= y.prime;
  uint64_t mle = 0 - le, mge = 0 - ge;
  m.out->prime = (x.prime & mle) | (y.prime & ~mle);
  m.out->power = (x.power & mle) + (y.power & mge);
  m.out++;
  m.a += le;
  m.b += ge;
}

inline bool chain_open(const merge_chain &m) { return m.a < m.ae && m.b < m.be; }

// Finishes a chain alone; returns the end of its output.
FacPair *merge_rest(merge_chain m) {
  while (chain_open(m)) merge_step(m);
  memcpy(m.out, m.a, (m.ae - m.a) * sizeof(FacPair));
  m.out += m.ae - m.a;
  memcpy(m.out, m.b, (m.be - m.b) * sizeof(FacPair));
  return m.out + (m.be - m.b);
}

// Below this many pairs one chain is cheaper than the split.
constexpr int64_t MERGE_SPLIT_MIN = 128;
constexpr int MERGE_CHAINS = 4;

// A branch-free step waits for its loads before it knows the next
// addresses; the lists are therefore cut at primes of the first one into
// MERGE_CHAINS independent merges whose steps interleave.  Each chain
// writes from where it would start if no prime were common; the outputs
// are closed up afterwards.  Returns the merged length.
int64_t merge_pairs(FacPair *out, const FacPair *p1, int64_t n1,
                    const FacPair *p2, int64_t n2) {
  if (n1 + n2 < MERGE_SPLIT_MIN || n1 < MERGE_CHAINS)
    return merge_rest({p1, p1 + n1, p2, p2 + n2, out}) - out;
  merge_chain c[MERGE_CHAINS];
  FacPair *start[MERGE_CHAINS];
  const FacPair *a = p1, *b = p2;
  for (int t = 0; t < MERGE_CHAINS; t++) {
    const FacPair *ae = p1 + n1 * (t + 1) / MERGE_CHAINS, *be = p2 + n2;
    if (t + 1 < MERGE_CHAINS) {
      // The chain takes the second list's pairs below the first prime of
      // the next chain, so that equal primes meet in one chain.
      uint64_t v = ae->prime;
      be = std::lower_bound(b, p2 + n2, v, [](const FacPair &x, uint64_t p) {
        return x.prime < p;
      });
    }
    start[t] = out + (a - p1) + (b - p2);
    c[t] = {a, ae, b, be, start[t]};
    a = ae;
    b = be;
  }
  // All chains step in turn while every one has pairs on both sides; then
  // each finishes alone.
  while (chain_open(c[0]) && chain_open(c[1]) && chain_open(c[2]) &&
         chain_open(c[3])) {
    static_assert(MERGE_CHAINS == 4, "the stepping loop names four chains");
    merge_step(c[0]);
    merge_step(c[1]);
    merge_step(c[2]);
    merge_step(c[3]);
  }
  FacPair *end = out;
  for (int t = 0; t < MERGE_CHAINS; t++) {
    FacPair *e = merge_rest(c[t]);
    if (end != start[t])
      memmove(end, start[t], (e - start[t]) * sizeof(FacPair));
    end += e - start[t];
  }
  return end - out;
}

}  // namespace

// Inserts the sorted pairs x[0..m) into the sorted out[0..n); returns the
// new length.  The lists of one term are a few pairs each: an insertion
// from the back beats a merge's set-up.
static int64_t insert_pairs(FacPair *out, int64_t n, const FacPair *x,
                            int64_t m) {
  for (int64_t k = 0; k < m; k++) {
    int64_t j = n;
    while (j > 0 && out[j - 1].prime > x[k].prime) j--;
    if (j > 0 && out[j - 1].prime == x[k].prime) {
      out[j - 1].power += x[k].power;
      continue;
    }
    memmove(out + j + 1, out + j, (n - j) * sizeof(FacPair));
    out[j] = x[k];
    n++;
  }
  return n;
}

void facset_new_product(FacSet *r, SieveTable *const *tabs,
                        const uint64_t *vals, int count, FacSet *c) {
  VX_ASSERT(r != c && !facset_on_disk(c));
  // Each value's factors go from its sieve window straight into r.
  FacPair part[FACSET_INLINE_PAIRS];
  int64_t n = c->len;
  bool fits = n <= FACSET_INLINE_PAIRS;
  if (fits) {
    facset_init(r);
    memcpy(r->pairs, c->pairs, n * sizeof(FacPair));
  }
  for (int i = 0; fits && i < count; i++) {
    VX_ASSERT(vals[i] < tabs[i]->n);
    if (vals[i] < 2) continue;
    int64_t m = sieve_factor(part, tabs[i], vals[i], 1);
    fits = n + m <= FACSET_INLINE_PAIRS;
    if (fits) n = insert_pairs(r->pairs, n, part, m);
  }
  if (fits) {
    r->len = n;
    return;
  }
  // Values with more distinct factors than inline storage holds together:
  // pairwise products from the start.
  FacSet acc, f, t;
  facset_init(&f);
  facset_mul(&acc, c, &f);
  for (int i = 0; i < count; i++) {
    facset_new(&f, tabs[i], vals[i], 1);
    facset_mul(&t, &acc, &f);
    facset_clear(&acc);
    facset_clear(&f);
    facset_move(&acc, &t);
  }
  facset_move(r, &acc);
}

void facset_mul_few(FacSet *r, FacSet *const *sets, int count) {
  int64_t total = 0;
  for (int i = 0; i < count; i++) {
    VX_ASSERT(sets[i] != r && !facset_on_disk(sets[i]));
    total += sets[i]->len;
  }
  if (total > FACSET_INLINE_PAIRS) {
    // Past inline storage: pairwise products.
    FacSet acc, t;
    facset_init(&acc);
    for (int i = 0; i < count; i++) {
      facset_mul(&t, &acc, sets[i]);
      facset_clear(&acc);
      facset_move(&acc, &t);
    }
    facset_move(r, &acc);
    return;
  }
  facset_init(r);
  int64_t n = 0;
  for (int i = 0; i < count; i++)
    n = insert_pairs(r->pairs, n, sets[i]->pairs, sets[i]->len);
  r->len = n;
}

void facset_mul(FacSet *r, FacSet *a1, FacSet *a2) {
  VX_ASSERT(r != a1 && r != a2);
  if (facset_on_disk(a1) || facset_on_disk(a2)) {
    facset_mul_file(r, a1, a2);
    return;
  }
  int64_t n1 = a1->len, n2 = a2->len, cap = n1 + n2;
  facset_reserve(r, cap);
  r->len = merge_pairs(r->pairs, a1->pairs, n1, a2->pairs, n2);
  if (facset_is_inline(r)) return;
  if (r->len >= mp_cfg.facset_file_limit) {
    facset_to_file(r);
    return;
  }
  if (cap - r->len >= FACSET_SHRINK_SLACK) {
    r->pairs = (FacPair *)mp_realloc(r->pairs, r->len * sizeof(FacPair), MP_TAG_FAC);
  }
}

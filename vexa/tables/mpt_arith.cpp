// Limb primitives lifted to ranges of tables in RAM or on disk.  With every
// table in RAM the primitive runs on the limbs; otherwise the range is walked
// in chunks of at most the I/O chunk, the carry or remainder passed from one
// chunk to the next.
#include "tables/tables_internal.h"
#include "tables/mpt_chunk.h"

namespace {

// One operand range of a chunked loop.  A RAM range is used in place; a disk
// range goes through its own streaming buffer.
struct range {
  mp_table *t;
  int64_t index;
  mp_handle h;
  // Null for a RAM table. range_load, range_dest and range_store test it to choose between the
  // table's own limbs and this buffer.
  mp_limb *buf;
};

void range_open(range *g, mp_table *t, int64_t index, mp_access access,
                int64_t c) {
  g->t = t;
  g->index = index;
  mpt_open(&g->h, t, access);
  g->buf = mpt_on_disk(t) ? mpt_chunk_buf(c) : nullptr;
}

void range_close(range *g) {
  mpt_close(&g->h);
  if (g->buf) mpt_chunk_free(g->buf);
}

// Limbs [pos, pos+l) of the range, readable (and writable in place).
mp_limb *range_load(range *g, int64_t pos, int64_t l) {
  // In RAM the returned pointer is into the table, so changes made through it are already stored.
  // On disk each load overwrites the previous chunk in buf.
  if (!g->buf) return g->t->limbs + g->index + pos;
  mpt_read(&g->h, g->buf, g->index + pos, l);
  return g->buf;
}

// Where a result for [pos, pos+l) is to be computed.
mp_limb *range_dest(range *g, int64_t pos) {
  // On disk every chunk is computed at the start of buf, so pos only matters for a RAM range.
  return g->buf ? g->buf : g->t->limbs + g->index + pos;
}

// Puts back a result computed at range_dest (or loaded and changed in place).
void range_store(range *g, int64_t pos, int64_t l) {
  // A RAM range needs nothing here, since its result was written in place.
  if (g->buf) mpt_write(&g->h, g->buf, g->index + pos, l);
}

inline bool all_ram(mp_table *a, mp_table *b = nullptr,
                    mp_table *c = nullptr) {
  return !mpt_on_disk(a) && (!b || !mpt_on_disk(b)) && (!c || !mpt_on_disk(c));
}

inline int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

typedef mp_limb (*carry_op)(mp_limb *, const mp_limb *, const mp_limb *,
                            int64_t, mp_limb);

// The carry (or borrow) out of each chunk is passed in to the next one up, so the result equals a
// single op over all n limbs. For example, if chunk 0 overflows, carry 1 enters chunk 1. On the
// chunked path each chunk of a and b is read before that chunk of r is written, so r may be the
// same range as a or b.
mp_limb chunked_add_sub(carry_op op, mp_table *r, int64_t ri, mp_table *a,
                        int64_t ai, mp_table *b, int64_t bi, int64_t n,
                        mp_limb carry) {
  if (n <= 0) return carry;
  if (all_ram(r, a, b))
    return op(r->limbs + ri, a->limbs + ai, b->limbs + bi, n, carry);
  int64_t c = mpt_chunk_len(n);
  range ga, gb, gr;
  range_open(&ga, a, ai, MP_ACCESS_READ, c);
  range_open(&gb, b, bi, MP_ACCESS_READ, c);
  range_open(&gr, r, ri, MP_ACCESS_WRITE, c);
  for (int64_t pos = 0; pos < n; pos += c) {
    int64_t l = min64(c, n - pos);
    const mp_limb *pa = range_load(&ga, pos, l);
    const mp_limb *pb = range_load(&gb, pos, l);
    carry = op(range_dest(&gr, pos), pa, pb, l, carry);
    range_store(&gr, pos, l);
  }
  range_close(&gr);
  range_close(&gb);
  range_close(&ga);
  return carry;
}

typedef mp_limb (*carry_ui_op)(mp_limb *, mp_limb, int64_t);

// Carry propagation stops at the first chunk that absorbs the carry; the
// first chunk is short because that is where it usually ends.
mp_limb chunked_add_sub_ui(carry_ui_op op, mp_table *t, int64_t i, mp_limb v,
                           int64_t n) {
  // A zero v has nothing to propagate and is returned at once.
  if (n <= 0 || v == 0) return v;
  if (all_ram(t)) return op(t->limbs + i, v, n);
  mp_limb *buf = mpt_chunk_buf(mpt_chunk_len(n));
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_WRITE);
  // The loop stops as soon as op returns 0, so only chunks the carry reaches are read and
  // rewritten. After the first piece of mpt_scan_first(n) limbs, each step takes up to a chunk.
  // The carry returned is the one left over beyond n limbs.
  for (int64_t pos = 0, l = mpt_scan_first(n); v != 0 && pos < n;) {
    mpt_read(&h, buf, i + pos, l);
    v = op(buf, v, l);
    mpt_write(&h, buf, i + pos, l);
    pos += l;
    l = mpt_chunk_len(n - pos);
  }
  mpt_close(&h);
  mpt_chunk_free(buf);
  return v;
}

}  // namespace

mp_limb mpt_add(mp_table *r, int64_t ri, mp_table *a, int64_t ai, mp_table *b,
                int64_t bi, int64_t n, mp_limb carry) {
  return chunked_add_sub(mp_add, r, ri, a, ai, b, bi, n, carry);
}

mp_limb mpt_sub(mp_table *r, int64_t ri, mp_table *a, int64_t ai, mp_table *b,
                int64_t bi, int64_t n, mp_limb borrow) {
  return chunked_add_sub(mp_sub, r, ri, a, ai, b, bi, n, borrow);
}

mp_limb mpt_add_ui(mp_table *t, int64_t i, mp_limb v, int64_t n) {
  return chunked_add_sub_ui(mp_add_ui, t, i, v, n);
}

mp_limb mpt_sub_ui(mp_table *t, int64_t i, mp_limb v, int64_t n) {
  return chunked_add_sub_ui(mp_sub_ui, t, i, v, n);
}

mp_limb mpt_shl(mp_table *tab_r, int64_t r_index, mp_table *tab_a,
                int64_t a_index, int64_t n, int s, mp_limb carry) {
  // Within one table, the destination must be at or below the source because chunks go bottom up.
  // Each write of [r_index+pos, r_index+pos+l) then ends at or below a_index+pos+l, where the next
  // unread source chunk starts.
  VX_ASSERT(tab_r != tab_a || r_index <= a_index);
  if (n <= 0) return carry;
  if (all_ram(tab_r, tab_a))
    return mp_shl(tab_r->limbs + r_index, tab_a->limbs + a_index, n, s, carry);
  int64_t c = mpt_chunk_len(n);
  range ga, gr;
  range_open(&ga, tab_a, a_index, MP_ACCESS_READ, c);
  range_open(&gr, tab_r, r_index, MP_ACCESS_WRITE, c);
  for (int64_t pos = 0; pos < n; pos += c) {
    int64_t l = min64(c, n - pos);
    const mp_limb *pa = range_load(&ga, pos, l);
    // carry takes the bits shifted out of the top of each chunk into the bottom of the next one.
    carry = mp_shl(range_dest(&gr, pos), pa, l, s, carry);
    range_store(&gr, pos, l);
  }
  range_close(&gr);
  range_close(&ga);
  return carry;
}

void mpt_mul1(mp_table *tab_r, int64_t r_index, mp_table *tab_a,
              int64_t a_index, int64_t n, mp_limb v) {
  // Same ordering rule as mpt_shl, for the same bottom-up walk.
  VX_ASSERT(tab_r != tab_a || r_index <= a_index);
  if (all_ram(tab_r, tab_a)) {
    mp_limb *r = tab_r->limbs + r_index;
    // The product has n + 1 limbs. The high limb returned by mp_mul1 is stored at r[n], or at r[0]
    // when n is not positive.
    r[n > 0 ? n : 0] = mp_mul1(r, tab_a->limbs + a_index, n, v, 0);
    return;
  }
  mp_limb hi = 0;
  if (n > 0) {
    int64_t c = mpt_chunk_len(n);
    range ga, gr;
    range_open(&ga, tab_a, a_index, MP_ACCESS_READ, c);
    range_open(&gr, tab_r, r_index, MP_ACCESS_WRITE, c);
    for (int64_t pos = 0; pos < n; pos += c) {
      int64_t l = min64(c, n - pos);
      const mp_limb *pa = range_load(&ga, pos, l);
      // hi carries the high limb of each chunk's products into the next chunk, as one mp_mul1 over
      // n limbs would.
      hi = mp_mul1(range_dest(&gr, pos), pa, l, v, hi);
      range_store(&gr, pos, l);
    }
    range_close(&gr);
    range_close(&ga);
  }
  // The final high limb goes to r_index + n. With n <= 0, hi is 0 and a zero is stored at r_index.
  mpt_set(tab_r, r_index + (n > 0 ? n : 0), hi);
}

mp_limb mpt_div1(mp_table *q, int64_t qi, mp_table *a, int64_t ai, int64_t n,
                 mp_limb d, mp_limb rem) {
  if (n <= 0) return rem;
  if (all_ram(q, a)) return mp_div1(q->limbs + qi, a->limbs + ai, n, d, rem);
  int64_t c = mpt_chunk_len(n);
  range ga, gq;
  range_open(&ga, a, ai, MP_ACCESS_READ, c);
  range_open(&gq, q, qi, MP_ACCESS_WRITE, c);
  // Long division goes from the top down, and each chunk's remainder is the incoming remainder of
  // the next lower chunk. For example, with n = 10 and c = 4, the chunks are taken at positions 6,
  // 2, then 0 with l = 2.
  for (int64_t top = n; top > 0;) {
    int64_t l = min64(c, top), pos = top - l;
    const mp_limb *pa = range_load(&ga, pos, l);
    rem = mp_div1(range_dest(&gq, pos), pa, l, d, rem);
    range_store(&gq, pos, l);
    top = pos;
  }
  range_close(&gq);
  range_close(&ga);
  return rem;
}

namespace {

// Runs a read-only remainder step over the range from the top chunk down.
template <class R, class F>
R chunked_rem_down(mp_table *t, int64_t i, int64_t n, R rem, F step) {
  // R is whatever state the step carries, a single limb or an mp_residues. The range is only read,
  // so nothing is stored back.
  int64_t c = mpt_chunk_len(n);
  range g;
  range_open(&g, t, i, MP_ACCESS_READ, c);
  for (int64_t top = n; top > 0;) {
    int64_t l = min64(c, top), pos = top - l;
    rem = step(range_load(&g, pos, l), l, rem);
    top = pos;
  }
  range_close(&g);
  return rem;
}

}  // namespace

mp_limb mpt_mod1(mp_table *t, int64_t i, int64_t n, mp_limb d, mp_limb rem) {
  if (n <= 0) return rem;
  if (all_ram(t)) return mp_mod1(t->limbs + i, n, d, rem);
  return chunked_rem_down(t, i, n, rem,
                          [d](const mp_limb *p, int64_t l, mp_limb r) {
                            return mp_mod1(p, l, d, r);
                          });
}

void mpt_mod_residues(mp_table *t, int64_t i, int64_t n, mp_residues *r) {
  if (n <= 0) return;
  if (all_ram(t)) return mp_mod_residues(t->limbs + i, n, r);
  *r = chunked_rem_down(t, i, n, *r,
                        [](const mp_limb *p, int64_t l, mp_residues x) {
                          // x arrives by value and is returned updated, so the residues pass from
                          // each chunk down to the next. They are written back to *r only after
                          // the last chunk.
                          mp_mod_residues(p, l, &x);
                          return x;
                        });
}

mp_limb mpt_rem1_base(mp_table *t, int64_t i, int64_t n, mp_limb b,
                      mp_limb rem, mp_limb base) {
  if (n <= 0) return rem;
  if (all_ram(t)) return mp_rem1_base(t->limbs + i, n, b, rem, base);
  return chunked_rem_down(t, i, n, rem,
                          [b, base](const mp_limb *p, int64_t l, mp_limb r) {
                            return mp_rem1_base(p, l, b, r, base);
                          });
}

// Compares from the top down and stops at the first differing limb. The result is the sign of that
// difference; idx gets that limb's position within the range, or -1 when all n limbs are equal.
int mpt_cmp_limbs(mp_table *a, int64_t ai, mp_table *b, int64_t bi, int64_t n,
                  int64_t *idx) {
  *idx = -1;
  if (n <= 0) return 0;
  if (all_ram(a, b)) return mp_cmp(a->limbs + ai, b->limbs + bi, n, idx);
  range ga, gb;
  int64_t c = mpt_chunk_len(n);
  range_open(&ga, a, ai, MP_ACCESS_READ, c);
  range_open(&gb, b, bi, MP_ACCESS_READ, c);
  int res = 0;
  // The first piece is mpt_scan_first(n) limbs below the top; later pieces are up to c limbs,
  // shrinking to whatever remains at the bottom.
  for (int64_t top = n, l = mpt_scan_first(n); top > 0;) {
    int64_t pos = top - l, k;
    const mp_limb *pa = range_load(&ga, pos, l);
    const mp_limb *pb = range_load(&gb, pos, l);
    res = mp_cmp(pa, pb, l, &k);
    if (res != 0) {
      *idx = pos + k;
      break;
    }
    top = pos;
    l = min64(c, top);
  }
  range_close(&gb);
  range_close(&ga);
  return res;
}

int mpt_cmp(mp_table *a, mp_table *b) {
  // Ranking by len first matches numeric order only when neither table has zero top limbs, as
  // after mpt_normalize.
  if (a->len != b->len) return a->len > b->len ? 1 : -1;
  int64_t idx;
  return mpt_cmp_limbs(a, 0, b, 0, a->len, &idx);
}

void mpt_butterfly(mp_table *a, int64_t ai, mp_table *b, int64_t bi, int64_t n,
                   mp_limb *ca, mp_limb *cb) {
  if (n <= 0) return;
  if (all_ram(a, b)) {
    mp_butterfly(a->limbs + ai, b->limbs + bi, n, ca, cb);
    return;
  }
  int64_t c = mpt_chunk_len(n);
  range ga, gb;
  // Both ranges are opened for writing, because each chunk of a and b is loaded, changed in place
  // and stored back. ca and cb keep the carries between consecutive chunks.
  range_open(&ga, a, ai, MP_ACCESS_WRITE, c);
  range_open(&gb, b, bi, MP_ACCESS_WRITE, c);
  for (int64_t pos = 0; pos < n; pos += c) {
    int64_t l = min64(c, n - pos);
    mp_butterfly(range_load(&ga, pos, l), range_load(&gb, pos, l), l, ca, cb);
    range_store(&ga, pos, l);
    range_store(&gb, pos, l);
  }
  range_close(&gb);
  range_close(&ga);
}

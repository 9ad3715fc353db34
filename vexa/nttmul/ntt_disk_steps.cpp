// The forward half of the disk transform and its row step: operands cut
// into words and column-transformed a strip at a time (step 1), the middle
// column step of three-level layouts, and the rows in RAM (step 2).  Every
// strip or row is read into one buffer while the other is being computed;
// the I/O thread runs the transfers in queue order, so a buffer may be
// refilled by a read queued right after the write that empties it.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "nttmul/ntt_disk_io.h"
#include "threads/threads.h"

namespace {

// Elements converted per call of limb_to_ntt_word inside a pool job: below
// the size at which it would divide the work among the pool itself.
constexpr int64_t NTT_DISK_CONVERT_CHUNK = 4096;

// Carry (borrow) into limb P of the folded stream lo + hi (lo - hi), from
// the limbs just below P: a limb pair decides it unless its sum is B - 1
// (its difference 0), when the carry from further down passes through.
mp_limb fold_carry_below(mp_handle *h, int64_t src_index, int64_t m,
                         int64_t hi_len, int64_t P, int neg) {
  constexpr int64_t BLOCK = 8;
  mp_limb lo[BLOCK], hi[BLOCK];
  for (int64_t i = P; i > 0;) {
    int64_t k = std::min(BLOCK, i), b = i - k;
    mpt_read(h, lo, src_index + b, k);
    memset(hi, 0, sizeof hi);
    int64_t kh = std::min(k, hi_len - b);
    if (kh > 0) mpt_read(h, hi, src_index + m + b, kh);
    for (int64_t j = k - 1; j >= 0; j--) {
      if (!neg) {
        mp_limb s = lo[j] + hi[j];
        if (s < lo[j]) return 1;
        if (s != ~(mp_limb)0) return 0;
      } else {
        if (lo[j] < hi[j]) return 1;
        if (lo[j] > hi[j]) return 0;
      }
    }
    i = b;
  }
  return 0;
}

// 2^dpl mod p per lane (2^(dpl - 192) < p, then three word shifts).
void pow2_dpl_lanes(const ntt_moduli *mo, int dpl, uint64_t *out) {
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t r = (uint64_t)1 << (dpl - 192);
    for (int k = 0; k < 3; k++) r = reduce_2by1(r, 0, &mo->div_recs[i]);
    out[i] = r;
  }
}

// Where the pieces of one strip of step 1 are: row r of the strip is the
// limb range [p, p + n) of the folded operand.
struct strip1_geom {
  int64_t nb_ntts, c0, w, m, lo_len, hi_len, src_index;
  int dpl;
  int64_t first_limb(int64_t r) const { return (r * nb_ntts + c0) * dpl / 64; }
  int64_t limbs() const { return w * dpl / 64; }
  int64_t lo_count(int64_t r) const {
    return std::clamp<int64_t>(lo_len - first_limb(r), 0, limbs());
  }
  int64_t hi_count(int64_t r) const {
    return std::clamp<int64_t>(hi_len - first_limb(r), 0, limbs());
  }
};

// Queues the raw limbs of every row of a strip into its row region: the
// low part first, the high part after it (slots[0..2*R1)).
void step1_read_strip(mp_handle *h, const strip1_geom &g, int64_t R1,
                      uint64_t *buf, mp_io_req **slots) {
  for (int64_t r = 0; r < R1; r++) {
    mp_limb *region = buf + r * g.w * NTT_ELEM_WORDS;
    int64_t p = g.first_limb(r), n1 = g.lo_count(r), n2 = g.hi_count(r);
    VX_ASSERT(n1 + n2 <= g.w * 8);
    slots[r] = ntt_disk_read_async(h, region, g.src_index + p, n1);
    slots[R1 + r] =
        ntt_disk_read_async(h, region + n1, g.src_index + g.m + p, n2);
  }
}

struct convert_job {
  strip1_geom g;
  int64_t R1, ntt_len;
  uint64_t *buf;
  mp_limb *limbs;          // one buffer of g.limbs() per worker
  int64_t limbs_stride;
  mp_limb *carries;        // per row: the fold carry into the next piece
  int neg, workers;
  bool last_strip;
  const ntt_moduli *mo;
  ntt_disk_eval *ev;
};

// Rows of one strip: fold lo -/+ hi with the row's carry, words of dpl
// bits into the row's elements, the top carry of the whole operand on its
// last element, then the negacyclic weights.
void convert_worker(void *arg, int i) {
  convert_job *j = (convert_job *)arg;
  const strip1_geom &g = j->g;
  mp_limb *L = j->limbs + i * j->limbs_stride;
  int64_t n = g.limbs();
  for (int64_t r = j->R1 * i / j->workers; r < j->R1 * (i + 1) / j->workers; r++) {
    uint64_t *region = j->buf + r * g.w * NTT_ELEM_WORDS;
    int64_t n1 = g.lo_count(r), n2 = g.hi_count(r);
    memcpy(L, region, n1 * sizeof(mp_limb));
    memset(L + n1, 0, (n - n1) * sizeof(mp_limb));
    mp_limb c = j->carries[r];
    if (n2 > 0 || c) {
      const mp_limb *H = region + n1;
      if (!j->neg) {
        c = mp_add(L, L, H, n2, c);
        c = mp_add_ui(L + n2, c, n - n2);
      } else {
        c = mp_sub(L, L, H, n2, c);
        c = mp_sub_ui(L + n2, c, n - n2);
      }
      j->carries[r] = c;
    }
    for (int64_t k0 = 0; k0 < g.w; k0 += NTT_DISK_CONVERT_CHUNK) {
      int64_t cnt = std::min(NTT_DISK_CONVERT_CHUNK, g.w - k0);
      limb_to_ntt_word(region + k0 * NTT_ELEM_WORDS, cnt, L + k0 * g.dpl / 64,
                       cnt * g.dpl / 64, nullptr, 0, g.dpl, 0, j->mo,
                       nullptr);
    }
    if (j->last_strip && r == j->R1 - 1 && j->carries[r]) {
      // The fold carried (borrowed) out of the top: worth 2^(dpl*ntt_len),
      // that is 2^dpl on the last element.
      VX_ASSERT(g.hi_len > 0);
      uint64_t c2[NTT_NB_MODS];
      pow2_dpl_lanes(j->mo, g.dpl, c2);
      uint64_t *e = region + (g.w - 1) * NTT_ELEM_WORDS;
      for (int l = 0; l < NTT_NB_MODS; l++) {
        uint64_t p = j->mo->mods[l];
        if (!j->neg) e[l] = e[l] + c2[l] >= p ? e[l] + c2[l] - p : e[l] + c2[l];
        else e[l] = e[l] >= c2[l] ? e[l] - c2[l] : e[l] + (p - c2[l]);
      }
    }
    if (j->ev)
      ntt_eval_add(j->ev->sums + r * NTT_NB_MODS, &j->ev->pt, j->mo, region,
                   g.w, r * g.nb_ntts + g.c0);
    if (j->neg)
      mul_tab_nc(j->mo, region, j->ntt_len, 1, g.w, r * g.nb_ntts + g.c0, 0);
  }
}

}  // namespace

uint64_t *ntt_disk_alloc(int64_t words) {
  uint64_t *p = (uint64_t *)mp_malloc_aligned(std::max<int64_t>(words, 1) * 8,
                                              MP_TAG_NTTDISK);
#ifdef MADV_HUGEPAGE
  // As for the in-memory arrays: first touches in huge pages are far fewer
  // page faults, which on some virtual machines cost as much as the work.
  const uintptr_t huge = (uintptr_t)1 << 21;
  uintptr_t b = ((uintptr_t)p + huge - 1) & ~(huge - 1);
  uintptr_t e = ((uintptr_t)p + 8 * words) & ~(huge - 1);
  if (e > b) (void)madvise((void *)b, e - b, MADV_HUGEPAGE);
#endif
  return p;
}

void ntt_disk_free(void *p) { mp_free(p, MP_TAG_NTTDISK); }

mp_io_req **ntt_disk_slots_new(int64_t n) {
  mp_io_req **s = (mp_io_req **)mp_mallocz(std::max<int64_t>(n, 1) * sizeof(mp_io_req *),
                                          MP_TAG_MPX);
  return s;
}

void ntt_disk_slots_wait(mp_io_req **slots, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    mpt_io_wait(slots[i]);
    slots[i] = nullptr;
  }
}

void ntt_disk_slots_free(mp_io_req **slots, int64_t n) {
  ntt_disk_slots_wait(slots, n);
  mp_free(slots, MP_TAG_MPX);
}

mp_io_req *ntt_disk_read_async(mp_handle *h, mp_limb *buf, int64_t i, int64_t n) {
  if (n <= 0) return nullptr;
  mp_io_req *r = mpt_read_async(h, buf, i, n);
  if (!r) VX_FATAL("no memory for an I/O request\n");
  return r;
}

mp_io_req *ntt_disk_write_async(mp_handle *h, const mp_limb *buf, int64_t i,
                                int64_t n) {
  if (n <= 0) return nullptr;
  mp_io_req *r = mpt_write_async(h, buf, i, n);
  if (!r) VX_FATAL("no memory for an I/O request\n");
  return r;
}

int ntt_disk_workers(int64_t items, mp_threads threads) {
  return (int)std::max<int64_t>(1, std::min<int64_t>(mp_threads_now(threads), items));
}

void ntt_step1_disk(ntt_state *fwd, mp_table *tmp, mp_table *src,
                    int64_t src_index, int64_t src_len, int64_t ntt_len,
                    int64_t R1, const uint32_t *perm, int dpl, int neg,
                    const ntt_moduli *mo, int64_t budget, mp_threads threads,
                    ntt_disk_eval *ev) {
  int64_t m = (int64_t)dpl * ntt_len / 64;
  VX_ASSERT(src_len <= 2 * m);
  int64_t nb_ntts = ntt_len / R1;
  VX_ASSERT((nb_ntts % (1 << 6)) == 0);
  int64_t strip_len = ntt_disk_strip_len(budget, R1, nb_ntts);
  int64_t nstrips = (nb_ntts + strip_len - 1) / strip_len;
  strip1_geom g = {nb_ntts, 0, strip_len, m, std::min(m, src_len),
                   std::max<int64_t>(src_len - m, 0), src_index, dpl};

  uint64_t *buf[2] = {ntt_disk_alloc(strip_len * R1 * NTT_ELEM_WORDS),
                      ntt_disk_alloc(strip_len * R1 * NTT_ELEM_WORDS)};
  int T = ntt_disk_workers(R1, threads);
  int64_t lstride = strip_len * dpl / 64;
  mp_limb *limbs = ntt_disk_alloc(T * lstride);
  mp_limb *carries = (mp_limb *)mp_mallocz(R1 * sizeof(mp_limb), MP_TAG_NTTDISK);
  mp_io_req **slots = ntt_disk_slots_new(3 * R1);
  mp_handle hs, ht;
  mpt_open(&hs, src, MP_ACCESS_READ);
  mpt_open(&ht, tmp, MP_ACCESS_WRITE);
  // Each piece starts its fold with the carry of the stream below it: the
  // piece before it in its row, or for a row's first piece the limbs just
  // under the row.
  if (g.hi_len > 0)
    for (int64_t r = 1; r < R1; r++)
      carries[r] = fold_carry_below(&hs, src_index, m, g.hi_len,
                                    r * nb_ntts * dpl / 64, neg);

  for (int64_t s = 0; s < nstrips; s++) {
    mp_status("mul1: %ld/%ld", (long)s, (long)nstrips);
    uint64_t *cur = buf[s & 1], *next = buf[(s + 1) & 1];
    g.c0 = s * strip_len;
    g.w = std::min(strip_len, nb_ntts - g.c0);
    if (s == 0) {
      step1_read_strip(&hs, g, R1, cur, slots + R1);
      ntt_disk_slots_wait(slots + R1, 2 * R1);
    }
    if (s + 1 < nstrips) {
      strip1_geom gn = g;
      gn.c0 = (s + 1) * strip_len;
      gn.w = std::min(strip_len, nb_ntts - gn.c0);
      step1_read_strip(&hs, gn, R1, next, slots + R1);
    }
    convert_job job = {g,     R1,      ntt_len, cur, limbs, lstride, carries,
                       neg,   T,       s + 1 == nstrips, mo, ev};
    thread_parallel_for(convert_worker, &job, T);
    if (R1 > 1) ntt_cols_parallel(mo, fwd, cur, ntt_len, R1, perm, g.w, g.c0, 1,
                                  threads);
    ntt_disk_slots_wait(slots, 3 * R1);
    for (int64_t r = 0; r < R1; r++)
      slots[r] = ntt_disk_write_async(&ht, cur + r * g.w * NTT_ELEM_WORDS,
                                      8 * (r * nb_ntts + g.c0), 8 * g.w);
  }
  ntt_disk_slots_free(slots, 3 * R1);
  mpt_close(&hs);
  mpt_close(&ht);
  mp_free(carries, MP_TAG_NTTDISK);
  ntt_disk_free(limbs);
  ntt_disk_free(buf[0]);
  ntt_disk_free(buf[1]);
}

void ntt_mid_step_disk(ntt_state *state, mp_table *tmp, int64_t ntt_len,
                       int64_t R1, int64_t R2, const uint32_t *perm,
                       int forward, const ntt_moduli *mo, int64_t budget,
                       mp_threads threads) {
  int64_t Q = ntt_len / R1, S = Q / R2;
  VX_ASSERT(Q * R1 == ntt_len && S * R2 == Q);
  int64_t strip = ntt_disk_strip_len(budget, R2, S);
  int64_t per_row = (S + strip - 1) / strip, total = per_row * R1;
  uint64_t *buf[2] = {ntt_disk_alloc(strip * R2 * NTT_ELEM_WORDS),
                      ntt_disk_alloc(strip * R2 * NTT_ELEM_WORDS)};
  mp_io_req **slots = ntt_disk_slots_new(2 * R2);
  mp_handle h;
  mpt_open(&h, tmp, MP_ACCESS_WRITE);
  // Strip t: big row t / per_row, columns from (t % per_row) * strip.
  auto first = [&](int64_t t) { return (t / per_row) * Q + (t % per_row) * strip; };
  auto width = [&](int64_t t) { return std::min(strip, S - (t % per_row) * strip); };
  auto transfer = [&](int64_t t, uint64_t *b, mp_io_req **sl, bool write) {
    int64_t e0 = first(t), w = width(t);
    for (int64_t q = 0; q < R2; q++) {
      uint64_t *sub = b + q * w * NTT_ELEM_WORDS;
      int64_t limb = 8 * (e0 + q * S);
      sl[q] = write ? ntt_disk_write_async(&h, sub, limb, 8 * w)
                    : ntt_disk_read_async(&h, sub, limb, 8 * w);
    }
  };
  for (int64_t t = 0; t < total; t++) {
    mp_status("mul%s: %ld/%ld", forward ? "1b" : "3b", (long)t, (long)total);
    uint64_t *cur = buf[t & 1], *next = buf[(t + 1) & 1];
    if (t == 0) {
      transfer(0, cur, slots + R2, false);
      ntt_disk_slots_wait(slots + R2, R2);
    }
    if (t + 1 < total) transfer(t + 1, next, slots + R2, false);
    ntt_cols_parallel(mo, state, cur, Q, R2, perm, width(t),
                      (t % per_row) * strip, forward, threads);
    ntt_disk_slots_wait(slots, 2 * R2);
    transfer(t, cur, slots, true);
  }
  ntt_disk_slots_free(slots, 2 * R2);
  mpt_close(&h);
  ntt_disk_free(buf[0]);
  ntt_disk_free(buf[1]);
}

void ntt_step2_disk(ntt_plan *plan, mp_table *tmp_a, mp_table *tmp_b,
                    int64_t ntt_len, int64_t S) {
  VX_ASSERT((ntt_len % S) == 0);
  VX_ASSERT(plan->len == S);
  int64_t rows = ntt_len / S, rl = NTT_ELEM_WORDS * S;
  bool square = tmp_a == tmp_b;
  mp_handle ha, hb;
  mpt_open(&ha, tmp_a, MP_ACCESS_WRITE);
  if (!square) mpt_open(&hb, tmp_b, MP_ACCESS_READ);
  mp_io_req *slots[3] = {nullptr, nullptr, nullptr};
  // cur: A's row being computed; spare: the row before it (its result) and
  // then the row after it; bb: B's row.
  uint64_t *cur = ntt_disk_alloc(rl), *spare = ntt_disk_alloc(rl);
  uint64_t *bb = square ? nullptr : ntt_disk_alloc(rl);
  mpt_read(&ha, cur, 0, rl);
  if (!square) mpt_read(&hb, bb, 0, rl);
  for (int64_t r = 0; r < rows; r++) {
    mp_status("mul2: %ld/%ld", (long)r, (long)rows);
    ntt_disk_slots_wait(slots, 3);
    if (r > 0) slots[0] = ntt_disk_write_async(&ha, spare, (r - 1) * rl, rl);
    bool more = r + 1 < rows;
    if (more) slots[1] = ntt_disk_read_async(&ha, spare, (r + 1) * rl, rl);
    if (square) {
      ntt_conv(plan, cur, cur, NTT_STEP_FORWARD | NTT_STEP_INVERSE);
    } else if (more) {
      ntt_conv(plan, cur, bb, NTT_STEP_FORWARD);
      // B's row is spent once multiplied in: its successor loads during
      // the inverse transform.
      slots[2] = ntt_disk_read_async(&hb, bb, (r + 1) * rl, rl);
      ntt_conv(plan, cur, cur, NTT_STEP_INVERSE);
    } else {
      ntt_conv(plan, cur, bb, NTT_STEP_FORWARD | NTT_STEP_INVERSE);
    }
    std::swap(cur, spare);
  }
  ntt_disk_slots_wait(slots, 3);
  mpt_write(&ha, spare, (rows - 1) * rl, rl);
  mpt_close(&ha);
  if (!square) mpt_close(&hb);
  ntt_disk_free(cur);
  ntt_disk_free(spare);
  if (bb) ntt_disk_free(bb);
}

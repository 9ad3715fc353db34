// NTT products in RAM: sizing, plans of one or two levels, the convolution,
// the single product, and the statistics.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nttmul/ntt_internal.h"
#include "threads/threads.h"

// Written by every multiplying thread through atomics only.
ntt_stats ntt_mul_stats;

namespace {

// Granularity of the length: in RAM and on disk.
constexpr int64_t NTT_GRAIN_RAM = 16;
// Disk transforms need lengths in multiples of 1024 elements.
constexpr int64_t NTT_GRAIN_DISK = 1024;
// The 7-smooth table covers y up to this.
constexpr int64_t NTT_SMOOTH_SPAN = 1024;

// The counters are independent, so relaxed order is enough. On failure, compare_exchange_weak
// reloads seen, and the loop ends once lost is stored or a larger value is already there.
void count_product(int64_t len, int64_t nwords) {
  ntt_stats &s = ntt_mul_stats;
  s.total_len.fetch_add(len, std::memory_order_relaxed);
  s.total_words.fetch_add(nwords, std::memory_order_relaxed);
  s.count.fetch_add(1, std::memory_order_relaxed);
  int64_t lost = len - nwords, seen = s.max_lost.load(std::memory_order_relaxed);
  while (lost > seen &&
         !s.max_lost.compare_exchange_weak(seen, lost, std::memory_order_relaxed)) {
  }
}

// One record is shared read-only by all row workers.
struct rows_job {
  const ntt_plan *plan;
  uint64_t *a, *b;
  int steps, workers;
};

// Worker i takes rows [R*i/T, R*(i+1)/T), so together the workers cover every row exactly once.
// With R=10 and T=3: [0,3), [3,6), [6,10).
void rows_worker(void *arg, int i) {
  rows_job *j = (rows_job *)arg;
  int64_t R = j->plan->level_len[0];
  ntt_last_step_partial(j->plan->moduli, j->plan->fwd[1], j->plan->inv[1], j->a,
                        j->b, j->plan->len, j->plan->level_len[1],
                        R * i / j->workers, R * (i + 1) / j->workers, j->steps);
}

void ntt_rows_parallel(const ntt_plan *plan, uint64_t *a, uint64_t *b,
                       int steps) {
  // T is clamped to [1, R], so each worker gets at least one row.
  int T = std::max(1, std::min<int>(mp_threads_now(plan->threads),
                                    (int)plan->level_len[0]));
  rows_job j = {plan, a, b, steps, T};
  thread_parallel_for(rows_worker, &j, T);
}


// The product of a chosen size, in RAM or with its transform on disk.
bool mul_sized(mp_table *res, int64_t nr, mp_table *a, int64_t a_off,
               int64_t na, mp_table *b, int64_t b_off, int64_t nb,
               unsigned flags, int64_t len, int dpl, mp_mul_kind kind,
               mp_threads threads) {
  if (flags & MP_MUL_DISK)
    return ntt_mul_disk(res, nr, a, a_off, na, b, b_off, nb, flags, len, dpl,
                        kind, threads);
  return ntt_mul_mem(res, nr, a, a_off, na, b, b_off, nb, flags, len, dpl, kind,
                     threads);
}

}  // namespace

// Picks the smallest k >= 4 with bits <= d*2^k. Example: nlimbs = 1000 gives bits = 64000; k=8
// gives d=246 and 62976 < 64000, so k=9 with d=246; then nw=261, g=16, x=17, e=5, p2=1, y=17, and
// len = 16*(17 + k_table[17]).
int64_t ntt_choose_len(int64_t nlimbs, int64_t *nwords, int *dpl,
                       mp_mul_kind kind, mp_store store) {
  const bool exact = mp_mul_kind_mod(kind), disk = store == MP_STORE_DISK;
  int64_t bits = 64 * nlimbs;
  int k = 4, d;
  for (;; k++) {
    // Keeps 2d + k <= 501, so sums of 2^k products of d-bit words stay below 2^501; d is capped at
    // 254 bits.
    d = std::min((NTT_COEF_BITS - k) / 2, 4 * 64 - 2);
    if (bits <= ((int64_t)d << k)) break;
  }
  int64_t nw = (bits + d - 1) / d;
  int64_t g = disk ? NTT_GRAIN_DISK : NTT_GRAIN_RAM;
  // g becomes lcm(g, 64): 16 becomes 64, and 1024 stays 1024. This makes len*dpl a multiple of 64.
  if (exact) g = g * 64 / ntt_gcd(g, 64);
  int64_t x = (nw + g - 1) / g;
  int e = x > 0 ? (int)ceil(log2((double)x)) : 0;
  // For x <= 512, p2 is 1. Above that, p2 = 2^(e-10), so y lands in (512, 1024]. Example: x=3000
  // gives e=12, p2=4 and y=750.
  int64_t p2 = e <= 9 ? 1 : (int64_t)1 << (e - 10);
  int64_t y = (x + p2 - 1) / p2;
  VX_ASSERT(y <= NTT_SMOOTH_SPAN);
  int64_t len = p2 * g * (y + k_table[y]);
  // The granularity can make the length exceed 2^k (short exact or disk
  // products).  A wrapped product folds its operands onto every element,
  // so all len terms of a coefficient may be full words: the word size
  // follows the length actually used, keeping 2*dpl + log2(len) <= 501.
  int kl = 0;
  while (((int64_t)1 << kl) < len) kl++;
  // A longer length shrinks the word size; nw is recounted with the new d.
  if (kl > k) {
    d = std::min((NTT_COEF_BITS - kl) / 2, 4 * 64 - 2);
    nw = (bits + d - 1) / d;
  }
  *nwords = nw;
  *dpl = d;
  return len;
}

// Each element is 64 bytes per operand (128 for two). One-level tables cost 132 bytes per element;
// two-level tables grow with sqrt(len).
int64_t ntt_mem_estimate(int64_t nlimbs, mp_operands ops, mp_mul_kind kind,
                         mp_store store) {
  int64_t nwords;
  int dpl;
  int64_t len = ntt_choose_len(nlimbs, &nwords, &dpl, kind, store);
  int64_t data = len * (ops == MP_OPERANDS_SQUARE ? 64 : 128);
  if (store == MP_STORE_DISK) return data;
  if (len <= NTT_ONE_LEVEL_MAX) return data + len * 132;
  return data + 2 * (int64_t)ceil(sqrt((double)len)) * 776;
}

// Two-level plans split len = R*S with R the 7-smooth divisor nearest sqrt(len). R's power of two
// runs from 2^1 to 2^(a-3), so S keeps at least 2^3; on ties the first candidate wins. Example:
// len = 2^20 gives R = S = 1024.
ntt_plan *ntt_plan_new(const ntt_moduli *mo, int64_t len, mp_threads threads) {
  ntt_plan *plan = (ntt_plan *)mp_mallocz(sizeof(ntt_plan), MP_TAG_NTTSTATE);
  plan->moduli = mo;
  plan->len = len;
  plan->threads = threads;
  if (len <= NTT_ONE_LEVEL_MAX) {
    plan->nlevels = 1;
    plan->level_len[0] = len;
  } else {
    int64_t t = (int64_t)sqrt((double)len);
    int a, b, c, d;
    VX_ASSERT(factor_2357((uint64_t)len, &a, &b, &c, &d) == 1);
    VX_ASSERT(a >= 4);
    int64_t best = 0;
    int64_t p2 = 2;
    for (int i = 1; i <= a - 3; i++, p2 *= 2) {
      int64_t p3 = p2;
      for (int j = 0; j <= b; j++, p3 *= 3) {
        int64_t p5 = p3;
        for (int k = 0; k <= c; k++, p5 *= 5) {
          int64_t p7 = p5;
          for (int l = 0; l <= d; l++, p7 *= 7)
            if (best == 0 || std::llabs(p7 - t) < std::llabs(best - t)) best = p7;
        }
      }
    }
    plan->nlevels = 2;
    plan->level_len[0] = best;
    plan->level_len[1] = len / best;
  }
  for (int l = 0; l < plan->nlevels; l++) {
    plan->fwd[l] = ntt_init(plan->level_len[l], mo->mods, mo->roots, 0);
    plan->inv[l] = ntt_init(plan->level_len[l], mo->mods, mo->roots, 1);
    VX_ASSERT(plan->fwd[l] && plan->inv[l]);
  }
  return plan;
}

// A null plan is ignored.
void ntt_plan_free(ntt_plan *plan) {
  if (!plan) return;
  for (int l = 0; l < plan->nlevels; l++) {
    ntt_state_free(plan->fwd[l]);
    ntt_state_free(plan->inv[l]);
  }
  mp_free(plan, MP_TAG_NTTSTATE);
}

void ntt_pointwise_mul(const ntt_moduli *mo, uint64_t *a, const uint64_t *b,
                       int64_t count) {
  ntt_kernel_table_of(ntt_get_kernels())->pointwise(mo, a, b, count);
}

// Rows are contiguous runs of len elements. Both rows are transformed forward, their pointwise
// product goes into ra, and only ra is inverted. When rb == ra (a square) the row is transformed
// once.
void ntt_last_step_partial(const ntt_moduli *mo, const ntt_state *fwd,
                           const ntt_state *inv, uint64_t *a, uint64_t *b,
                           int64_t ntt_len, int64_t len, int64_t row_begin,
                           int64_t row_end, int steps) {
  VX_ASSERT((ntt_len % len) == 0);
  for (int64_t r = row_begin; r < row_end; r++) {
    uint64_t *ra = a + r * len * NTT_ELEM_WORDS;
    uint64_t *rb = b + r * len * NTT_ELEM_WORDS;
    if (steps & NTT_STEP_FORWARD) {
      ntt_fwd_passes(fwd, ra);
      if (rb != ra) ntt_fwd_passes(fwd, rb);
      fwd->kernels->pointwise(mo, ra, rb, len);
    }
    if (steps & NTT_STEP_INVERSE) ntt_inv_passes(inv, ra);
  }
}

// steps selects the forward half, the inverse half or both, and the result ends in a; when b
// differs from a, b is overwritten by its transform. Two levels: R-length column passes, then
// S-length rows with the pointwise product, then inverse columns.
void ntt_conv(ntt_plan *plan, uint64_t *a, uint64_t *b, int steps) {
  const ntt_moduli *mo = plan->moduli;
  if (plan->nlevels == 1) {
    if (steps & NTT_STEP_FORWARD) {
      ntt_fwd_passes(plan->fwd[0], a);
      if (b != a) ntt_fwd_passes(plan->fwd[0], b);
      plan->fwd[0]->kernels->pointwise(mo, a, b, plan->len);
    }
    if (steps & NTT_STEP_INVERSE) ntt_inv_passes(plan->inv[0], a);
    return;
  }
  int64_t R = plan->level_len[0], S = plan->level_len[1];
  // The permutation of the first forward state serves both the forward and the inverse column
  // passes.
  const uint32_t *perm = ntt_get_perm(plan->fwd[0]);
  if (steps & NTT_STEP_FORWARD) {
    ntt_cols_parallel(mo, plan->fwd[0], a, plan->len, R, perm, S, 0, 1,
                      plan->threads);
    if (b != a)
      ntt_cols_parallel(mo, plan->fwd[0], b, plan->len, R, perm, S, 0, 1,
                        plan->threads);
  }
  ntt_rows_parallel(plan, a, b, steps);
  if (steps & NTT_STEP_INVERSE)
    ntt_cols_parallel(mo, plan->inv[0], a, plan->len, R, perm, S, 0, 0,
                      plan->threads);
}

bool ntt_mul_mem(mp_table *res, int64_t nr, mp_table *a, int64_t a_off,
                 int64_t na, mp_table *b, int64_t b_off, int64_t nb,
                 unsigned flags, int64_t ntt_len, int dpl, mp_mul_kind kind,
                 mp_threads threads) {
  VX_ASSERT(!mpt_on_disk(a) && !mpt_on_disk(b));
  int neg = mp_mul_kind_neg(kind);
  const bool check = mp_mul_kind_mod(kind);
  bool square = mpt_is_square(a, a_off, na, b, b_off, nb);
  ntt_moduli mo;
  ntt_moduli_set_len(&mo, ntt_len);
  ntt_plan *plan = ntt_plan_new(&mo, ntt_len, threads);
  uint64_t *A =
      ntt_from_limbs(a->limbs + a_off, na, ntt_len, dpl, &mo, neg, threads);
  ntt_point pt;
  uint64_t va[NTT_NB_MODS], vb[NTT_NB_MODS], vc[NTT_NB_MODS];
  if (check) {
    ntt_check_point(&pt, &mo, ntt_len, neg);
    // The check values are taken from the converted operand before its mul_tab_nc step.
    ntt_eval_at(va, &pt, &mo, A, ntt_len);
  }
  if (neg) mul_tab_nc(&mo, A, ntt_len, 1, ntt_len, 0, 0);
  // For a square B stays A: a single conversion, and ntt_conv then transforms once.
  uint64_t *B = A;
  // a's storage goes at once unless b still has to be read from it.
  bool release_a = (flags & MP_MUL_CONSUME_A) != 0;
  // A square reads b through A, and a != b keeps b in another table, so a can go now. Only a
  // non-square on one table waits until B is converted.
  if (release_a && (square || a != b)) {
    mpt_resize(a, 0, MP_PLACE_ANY);
    release_a = false;
  }
  if (!square) {
    B = ntt_from_limbs(b->limbs + b_off, nb, ntt_len, dpl, &mo, neg, threads);
    if (check) ntt_eval_at(vb, &pt, &mo, B, ntt_len);
    if (neg) mul_tab_nc(&mo, B, ntt_len, 1, ntt_len, 0, 0);
  } else if (check) {
    // A square's second factor value is the first one.
    for (int i = 0; i < NTT_NB_MODS; i++) vb[i] = va[i];
  }
  if (release_a) mpt_resize(a, 0, MP_PLACE_ANY);
  if (flags & MP_MUL_CONSUME_B) mpt_resize(b, 0, MP_PLACE_ANY);
  ntt_conv(plan, A, B, NTT_STEP_FORWARD | NTT_STEP_INVERSE);
  // This mul_tab_nc call runs after the inverse transform with its last argument set to 1, before
  // the check evaluates the result.
  if (neg) mul_tab_nc(&mo, A, ntt_len, 1, ntt_len, 0, 1);
  if (B != A) mp_free(B, MP_TAG_NTT);
  bool passed = true;
  if (check) {
    if (ntt_elem_fault_hook) ntt_elem_fault_hook(A, ntt_len);
    ntt_eval_at(vc, &pt, &mo, A, ntt_len);
    passed = ntt_check_values(vc, va, vb, &mo, ntt_len);
  }
  // A negacyclic wrapped result gets one limb more for its top limb.
  mpt_resize(res, nr + (neg && mp_mul_kind_mod(kind) ? 1 : 0), MP_PLACE_RAM);
  ntt_to_limb_modulo(res->limbs, nr, A, ntt_len, dpl, kind, &mo, threads);
  mp_free(A, MP_TAG_NTT);
  ntt_plan_free(plan);
  return passed;
}

// Sizing uses nr. For wrapped kinds nr becomes m = dpl*len/64, an integer because exact sizing
// makes len a multiple of 64.
int64_t ntt_mul(mp_table *res, int64_t nr, mp_table *a, int64_t a_off,
                int64_t na, mp_table *b, int64_t b_off, int64_t nb,
                unsigned flags, mp_mul_kind kind, mp_threads threads,
                mp_mul_verdict *verdict) {
  int mod = mp_mul_kind_mod(kind);
  VX_ASSERT(mod || na + nb <= nr);
  int64_t nwords;
  int dpl;
  int64_t len = ntt_choose_len(nr, &nwords, &dpl, kind,
                               flags & MP_MUL_DISK ? MP_STORE_DISK : MP_STORE_RAM);
  if (mod) nr = (int64_t)dpl * len / 64;
  count_product(len, nwords);
  bool passed =
      mul_sized(res, nr, a, a_off, na, b, b_off, nb, flags, len, dpl, kind, threads);
  if (verdict) *verdict = !mod ? MP_MUL_UNCHECKED : passed ? MP_MUL_PASSED : MP_MUL_FAILED;
  return nr;
}

void ntt_print_stats() {
  const ntt_stats &s = ntt_mul_stats;
  int64_t count = s.count.load(), len = s.total_len.load(),
          words = s.total_words.load(), max_lost = s.max_lost.load();
  // The surplus of elements over needed words as a percentage of words; with no words it is 0.
  double lost = words ? (double)(len - words) / (double)words * 100.0 : 0.0;
  // max_lost is scaled by 8 bytes and 2^20 for the MB figure.
  printf("NTT mul count=%ld, lost limbs=%0.1f%%, max lost=%0.3f MB\n",
         (long)count, lost, (double)max_lost * 8 / 1048576);
}

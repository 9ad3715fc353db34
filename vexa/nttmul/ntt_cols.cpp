// Column transforms of the two-level (matrix) layout: groups of columns are
// gathered into contiguous buffers, transformed there and twiddled on the
// way back, the work divided among the pool's workers.
#include <algorithm>
#include <cstring>

#include "nttmul/ntt_internal.h"
#include "threads/threads.h"

namespace {

// Per lane: W = g^-(p-1)/total (forward) or g^(p-1)/total, and the running
// column twiddle W^(first).
void column_roots(const ntt_moduli *mo, int64_t total, int forward,
                  int64_t first, uint64_t *W, uint64_t *run) {
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t p = mo->mods[i];
    // total must divide p - 1; W then has order total, and the forward direction uses the inverse
    // power g^(p-1-e).
    VX_ASSERT((p - 1) % (uint64_t)total == 0);
    uint64_t e = (p - 1) / total;
    W[i] = pow_mod(mo->roots[i], forward ? p - 1 - e : e, p);
    // Starting at W^first gives a worker that begins mid-matrix the same column twiddles as a
    // single pass from column 0.
    run[i] = pow_mod(W[i], (uint64_t)first, p);
  }
}

// base = the running twiddle as a constant; then run *= W.
void next_base(const ntt_moduli *mo, uint64_t *base, uint64_t *run,
               const uint64_t *W) {
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t p = mo->mods[i];
    base[i] = run[i];
    // base keeps the value in its first NTT_NB_MODS words and the Shoup companion in the next;
    // each call advances run by W, so successive columns get W^c, W^(c+1) and so on.
    base[NTT_NB_MODS + i] = shoup_companion(run[i], p);
    run[i] = mul_mod_fast(run[i], W[i], p, mo->mods_inv[i]);
  }
}

void cols_run(const ntt_moduli *mo, const ntt_state *st, uint64_t *data,
              int64_t total, int64_t R, const uint32_t *perm, int64_t ncols,
              int64_t col_offset, int64_t col_begin, int64_t col_end,
              int forward) {
  VX_ASSERT(st->n == R);
  if (col_begin >= col_end) return;
  // Holds up to NTT_COL_GROUP columns, each stored as R contiguous elements.
  uint64_t *buf = (uint64_t *)mp_malloc(R * NTT_COL_GROUP * NTT_ELEM_BYTES, MP_TAG_NTT);
  uint64_t W[NTT_NB_MODS], run[NTT_NB_MODS], base[NTT_CONST_WORDS];
  column_roots(mo, total, forward, col_begin + col_offset, W, run);
  const ntt_kernel_table *kt = st->kernels;
  const int64_t row = ncols * NTT_ELEM_WORDS, col = R * NTT_ELEM_WORDS;
  for (int64_t c0 = col_begin; c0 < col_end; c0 += NTT_COL_GROUP) {
    // The last group may be narrower; for example, with 5 columns left and a group size of 8, w is
    // 5.
    int64_t w = std::min<int64_t>(NTT_COL_GROUP, col_end - c0);
    uint64_t *src = data + c0 * NTT_ELEM_WORDS;
    if (forward) {
      for (int64_t r = 0; r < R; r++)
        for (int64_t k = 0; k < w; k++)
          memcpy(buf + k * col + r * NTT_ELEM_WORDS,
                 src + r * row + k * NTT_ELEM_WORDS, NTT_ELEM_BYTES);
      for (int64_t k = 0; k < w; k++) {
        // On the forward path, twiddle_out writes each transformed column straight back into the
        // matrix, so only the gather loop is needed; next_base must run once per column, in order,
        // to keep the twiddles aligned with the columns.
        ntt_fwd_passes(st, buf + k * col);
        next_base(mo, base, run, W);
        kt->twiddle_out(mo, src + k * NTT_ELEM_WORDS, row, buf + k * col, perm,
                        R, base);
      }
    } else {
      for (int64_t k = 0; k < w; k++) {
        next_base(mo, base, run, W);
        // On the inverse path, twiddle_in reads and twiddles the column into buf before the
        // inverse passes, and the loop below scatters the results back.
        kt->twiddle_in(mo, buf + k * col, perm, src + k * NTT_ELEM_WORDS, row,
                       R, base);
        ntt_inv_passes(st, buf + k * col);
      }
      for (int64_t r = 0; r < R; r++)
        for (int64_t k = 0; k < w; k++)
          memcpy(src + r * row + k * NTT_ELEM_WORDS,
                 buf + k * col + r * NTT_ELEM_WORDS, NTT_ELEM_BYTES);
    }
  }
  mp_free(buf, MP_TAG_NTT);
}

struct cols_job {
  const ntt_moduli *mo;
  const ntt_state *st;
  uint64_t *data;
  int64_t total, R;
  const uint32_t *perm;
  int64_t ncols, col_offset;
  int forward, workers;
};

void cols_worker(void *arg, int i) {
  cols_job *j = (cols_job *)arg;
  // Worker i takes the columns from ncols*i/T up to ncols*(i+1)/T; for example, with ncols = 10
  // and T = 3 the ranges are 0-3, 3-6 and 6-10, covering every column once.
  int64_t b = j->ncols * i / j->workers, e = j->ncols * (i + 1) / j->workers;
  cols_run(j->mo, j->st, j->data, j->total, j->R, j->perm, j->ncols,
           j->col_offset, b, e, j->forward);
}

}  // namespace

void ntt_cols_fwd(const ntt_moduli *mo, const ntt_state *st, uint64_t *data,
                  int64_t total, int64_t R, const uint32_t *perm,
                  int64_t ncols, int64_t col_offset, int64_t col_begin,
                  int64_t col_end) {
  cols_run(mo, st, data, total, R, perm, ncols, col_offset, col_begin, col_end, 1);
}

void ntt_cols_inv(const ntt_moduli *mo, const ntt_state *st, uint64_t *data,
                  int64_t total, int64_t R, const uint32_t *perm,
                  int64_t ncols, int64_t col_offset, int64_t col_begin,
                  int64_t col_end) {
  cols_run(mo, st, data, total, R, perm, ncols, col_offset, col_begin, col_end, 0);
}

void ntt_cols_parallel(const ntt_moduli *mo, const ntt_state *st,
                       uint64_t *data, int64_t total, int64_t R,
                       const uint32_t *perm, int64_t ncols,
                       int64_t col_offset, int forward, mp_threads threads) {
  // T never exceeds ncols, so every worker gets at least one column; with ncols = 0, T is 1 and
  // cols_run returns at once.
  int T = std::max(1, std::min<int>(mp_threads_now(threads), (int)ncols));
  cols_job j = {mo, st, data, total, R, perm, ncols, col_offset, forward, T};
  thread_parallel_for(cols_worker, &j, T);
}

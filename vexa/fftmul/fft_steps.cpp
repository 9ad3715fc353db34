// The two steps of the two-level transform of length L = N1 * N2 seen as an
// N1 x N2 matrix stored row by row: the first step transforms the N2
// columns (length N1, gathered eight at a time into contiguous scratch) and
// applies the four-step twiddles; the last step transforms, multiplies and
// transforms back the rows.  Both are divided among pool workers, each with
// its own columns or rows and its own scratch.
#include "fftmul/fft_engine.h"
#include "fftmul/fft_kernels.h"
#include "tables/tables.h"
#include "threads/threads.h"

#define VX_UNIT "fftmul"

namespace {

struct strip_scratch {
  double *tmp;    // 8 columns of N1 points
  double *w;      // N1 roots of one column
  double *wt;     // N1 negacyclic weights
  double *base;   // the roots of a strip's first column, natural order
  double *basep;  // the same in the columns' transform order
  double *step;   // w^(k r) for the 8 columns k of a strip, transform order
  double *wt0;    // the weights' part fixed per pass
};

void scratch_alloc(strip_scratch *s, int64_t N1) {
  double **arrays[] = {&s->tmp, &s->w, &s->wt, &s->base, &s->basep, &s->step,
                       &s->wt0};
  const int64_t points[] = {FFT_STRIP_LEN * N1, N1, N1, N1, N1,
                            FFT_STRIP_LEN * N1, N1};
  for (int i = 0; i < 7; i++) *arrays[i] = (double *)mp_malloc(16 * points[i], MP_TAG_FFT);
}

void scratch_free(strip_scratch *s) {
  for (double *p : {s->tmp, s->w, s->wt, s->base, s->basep, s->step, s->wt0})
    mp_free(p, MP_TAG_FFT);
}

// The twiddles of column j are w^(sign j r), r < N1, w = e^(2 pi i / L),
// applied to the column's transform, whose point r sits at perm[r].  Column
// c + k of a strip takes them as w^(sign c r) w^(sign k r): one generated
// sequence per strip and a product per point, instead of a sequence per
// column with its own sine-cosine and start-up.  Both factors are kept in
// the transform's order, so that the products run along the contiguous
// columns on the vector kernels rather than point by point while the strip
// goes back to its rows.  The products are as accurate as the generated
// sequences themselves.
void strip_prepare(strip_scratch *s, const uint32_t *perm, int64_t N1,
                   int64_t L, int sign) {
  for (int64_t k = 1; k < FFT_STRIP_LEN; k++) {
    fft_roots(s->base, N1, 0, sign * k, L);
    double *d = s->step + 2 * k * N1;
    for (int64_t r = 0; r < N1; r++) {
      d[2 * perm[r]] = s->base[2 * r];
      d[2 * perm[r] + 1] = s->base[2 * r + 1];
    }
  }
}

// Multiplies the strip's transformed columns (at tmp) by their twiddles.
void strip_twiddles(strip_scratch *s, const uint32_t *perm, int64_t N1,
                    int64_t L, int64_t c, int sign) {
  const fft_cmul_kernel cmul_to = fft_current_kernels()->cmul_to;
  fft_roots(s->base, N1, 0, sign * c, L);
  for (int64_t r = 0; r < N1; r++) {
    s->basep[2 * perm[r]] = s->base[2 * r];
    s->basep[2 * perm[r] + 1] = s->base[2 * r + 1];
  }
  cmul_to(s->tmp, s->tmp, s->basep, N1);
  for (int64_t k = 1; k < FFT_STRIP_LEN; k++) {
    double *col = s->tmp + 2 * k * N1;
    cmul_to(s->w, s->basep, s->step + 2 * k * N1, N1);
    cmul_to(col, col, s->w, N1);
  }
}

// The negacyclic weights of column j are e^(2 pi i sign (j + nb r) / 4L),
// the fixed sequence e^(2 pi i sign nb r / 4L) times one root per column.
void weights_prepare(strip_scratch *s, int64_t N1, int64_t L, int64_t nb,
                     int sign) {
  fft_roots(s->wt0, N1, 0, sign * nb, 4 * L);
}

void column_weights(strip_scratch *s, int64_t N1, int64_t L, int64_t j,
                    int sign) {
  double z[2];
  fft_roots(z, 1, sign * j, 1, 4 * L);
  for (int64_t r = 0; r < N1; r++) {
    double xr = s->wt0[2 * r], xi = s->wt0[2 * r + 1];
    s->wt[2 * r] = xr * z[0] - xi * z[1];
    s->wt[2 * r + 1] = xr * z[1] + xi * z[0];
  }
}

// A strip reads 8 points (two cache lines) from each of N1 rows a row
// length apart, a pattern the hardware prefetchers do not follow; each row
// of the next strip is asked for while the current one is gathered, and
// arrives while its columns are transformed (1M-limb products: 5% faster;
// fetching for writing instead gained nothing).
inline void prefetch_strip_row(const double *p) {
  __builtin_prefetch(p, 0, 3);
  __builtin_prefetch(p + 8, 0, 3);
}

void step_dif(const fft_plan *plan, double *data, int64_t L, int64_t N1,
              int64_t first, int64_t end, bool neg) {
  int64_t nb = L / N1;
  const int64_t strip_len = FFT_STRIP_LEN;
  VX_ASSERT((nb % strip_len) == 0);
  strip_scratch s;
  scratch_alloc(&s, N1);
  strip_prepare(&s, plan->perm, N1, L, -1);
  if (neg) weights_prepare(&s, N1, L, nb, 1);
  for (int64_t c = first; c < end; c += strip_len) {
    const bool ahead = c + strip_len < end;
    for (int64_t r = 0; r < N1; r++) {
      const double *row = data + 2 * (r * nb + c);
      if (ahead) prefetch_strip_row(row + 2 * strip_len);
      for (int64_t k = 0; k < strip_len; k++) {
        s.tmp[2 * (k * N1 + r)] = row[2 * k];
        s.tmp[2 * (k * N1 + r) + 1] = row[2 * k + 1];
      }
    }
    for (int64_t k = 0; k < strip_len; k++) {
      double *col = s.tmp + 2 * k * N1;
      if (neg) {
        column_weights(&s, N1, L, c + k, 1);
        fft_cmul(col, s.wt, N1);
      }
      fft_plan_forward(plan, col);
    }
    strip_twiddles(&s, plan->perm, N1, L, c, -1);
    // Back row by row: each row of the strip is written once, instead of
    // once per column with every row a page apart.
    for (int64_t r = 0; r < N1; r++) {
      double *row = data + 2 * (r * nb + c);
      const double *src = s.tmp + 2 * plan->perm[r];
      for (int64_t k = 0; k < strip_len; k++) {
        row[2 * k] = src[2 * k * N1];
        row[2 * k + 1] = src[2 * k * N1 + 1];
      }
    }
  }
  scratch_free(&s);
}

void step_dit(const fft_plan *plan, double *data, int64_t L, int64_t N1,
              int64_t first, int64_t end, bool neg) {
  int64_t nb = L / N1;
  const int64_t strip_len = FFT_STRIP_LEN;
  VX_ASSERT((nb % strip_len) == 0);
  strip_scratch s;
  scratch_alloc(&s, N1);
  strip_prepare(&s, plan->perm, N1, L, 1);
  if (neg) weights_prepare(&s, N1, L, nb, -1);
  for (int64_t c = first; c < end; c += strip_len) {
    const bool ahead = c + strip_len < end;
    for (int64_t r = 0; r < N1; r++) {
      const double *row = data + 2 * (r * nb + c);
      if (ahead) prefetch_strip_row(row + 2 * strip_len);
      double *dst = s.tmp + 2 * plan->perm[r];
      for (int64_t k = 0; k < strip_len; k++) {
        dst[2 * k * N1] = row[2 * k];
        dst[2 * k * N1 + 1] = row[2 * k + 1];
      }
    }
    strip_twiddles(&s, plan->perm, N1, L, c, 1);
    for (int64_t k = 0; k < strip_len; k++) {
      double *col = s.tmp + 2 * k * N1;
      fft_plan_inverse(plan, col);
      if (neg) {
        column_weights(&s, N1, L, c + k, -1);
        fft_cmul(col, s.wt, N1);
      }
    }
    for (int64_t r = 0; r < N1; r++) {
      double *row = data + 2 * (r * nb + c);
      for (int64_t k = 0; k < strip_len; k++) {
        row[2 * k] = s.tmp[2 * (k * N1 + r)];
        row[2 * k + 1] = s.tmp[2 * (k * N1 + r) + 1];
      }
    }
  }
  scratch_free(&s);
}

struct step_ctx {
  const fft_plan *plan;
  double *data;
  int64_t L, N1;
  int forward, neg, workers;
};

void step_worker(void *p, int t) {
  step_ctx *x = (step_ctx *)p;
  int64_t strips = x->L / x->N1 / FFT_STRIP_LEN;
  int64_t first = FFT_STRIP_LEN * (t * strips / x->workers);
  int64_t end = FFT_STRIP_LEN * ((t + 1) * strips / x->workers);
  if (first >= end) return;
  if (x->forward) {
    if (x->neg)
      fft_step_dif_nc(x->plan, x->data, x->L, x->N1, first, end);
    else
      fft_step_dif(x->plan, x->data, x->L, x->N1, first, end);
  } else {
    if (x->neg)
      fft_step_dit_nc(x->plan, x->data, x->L, x->N1, first, end);
    else
      fft_step_dit(x->plan, x->data, x->L, x->N1, first, end);
  }
}

int step_workers(mp_threads threads) { return mp_threads_now(threads); }

}  // namespace

void fft_step_dif(const fft_plan *plan, double *data, int64_t L, int64_t N1,
                  int64_t first, int64_t end) {
  step_dif(plan, data, L, N1, first, end, false);
}
void fft_step_dif_nc(const fft_plan *plan, double *data, int64_t L,
                     int64_t N1, int64_t first, int64_t end) {
  step_dif(plan, data, L, N1, first, end, true);
}
void fft_step_dit(const fft_plan *plan, double *data, int64_t L, int64_t N1,
                  int64_t first, int64_t end) {
  step_dit(plan, data, L, N1, first, end, false);
}
void fft_step_dit_nc(const fft_plan *plan, double *data, int64_t L,
                     int64_t N1, int64_t first, int64_t end) {
  step_dit(plan, data, L, N1, first, end, true);
}

void fft_step(const fft_plan *plan, double *data, int64_t L, int64_t N1,
              int forward, int neg, mp_threads threads) {
  step_ctx x = {plan, data, L, N1, forward, neg, step_workers(threads)};
  thread_parallel_for(step_worker, &x, x.workers);
}

void fft_last_step_partial_nc(void *p, int t) {
  fft_last_step_ctx *x = (fft_last_step_ctx *)p;
  int64_t L = x->L, N2 = x->N2, N1 = L / N2;
  VX_ASSERT((L % (N2 * 2)) == 0);
  int64_t r0 = t * N1 / x->nb_workers, r1 = (t + 1) * N1 / x->nb_workers;
  for (int64_t r = r0; r < r1; r++) {
    double *ra = x->a + 2 * r * N2;
    fft_plan_forward(x->plan, ra);
    if (x->b != x->a) {
      double *rb = x->b + 2 * r * N2;
      fft_plan_forward(x->plan, rb);
      fft_cmul(ra, rb, N2);
    } else {
      fft_cmul(ra, ra, N2);
    }
    fft_plan_inverse(x->plan, ra);
  }
}

void fft_last_step_partial(void *p, int t) {
  fft_last_step_ctx *x = (fft_last_step_ctx *)p;
  int64_t L = x->L, N2 = x->N2, N1 = L / N2;
  VX_ASSERT((L % (N2 * 2)) == 0);
  double *scratch = (double *)mp_malloc(32 * N2, MP_TAG_FFT);
  fft_real_pair_rows_prepare(scratch, x->plan->perm, N2);
  bool square = x->b == x->a;
  double *b = x->b;
  int64_t half = N1 / 2 + 1;
  int64_t j0 = t * half / x->nb_workers, j1 = (t + 1) * half / x->nb_workers;
  for (int64_t j = j0; j < j1; j++) {
    fft_plan_forward(x->plan, x->a + 2 * j * N2);
    if (!square) fft_plan_forward(x->plan, b + 2 * j * N2);
    if (j == 0 || 2 * j == N1) {
      fft_real_pair_mul_rows(x->a, b, scratch, x->plan->perm, L, j, N2);
      fft_plan_inverse(x->plan, x->a + 2 * j * N2);
    } else {
      fft_plan_forward(x->plan, x->a + 2 * (N1 - j) * N2);
      if (!square) fft_plan_forward(x->plan, b + 2 * (N1 - j) * N2);
      fft_real_pair_mul_rows(x->a, b, scratch, x->plan->perm, L, j, N2);
      fft_plan_inverse(x->plan, x->a + 2 * j * N2);
      fft_plan_inverse(x->plan, x->a + 2 * (N1 - j) * N2);
    }
  }
  mp_free(scratch, MP_TAG_FFT);
}

void fft_last_step(const fft_plan *plan, double *a, double *b, int64_t L,
                   int64_t N2, int neg, mp_threads threads) {
  fft_last_step_ctx x = {plan, a, b, L, N2, neg, step_workers(threads)};
  thread_parallel_for(neg ? fft_last_step_partial_nc : fft_last_step_partial,
                      &x, x.nb_workers);
}

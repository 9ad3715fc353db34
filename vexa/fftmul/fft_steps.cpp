// The two steps of the two-level transform of length L = N1 * N2 seen as an
// N1 x N2 matrix stored row by row: the first step transforms the N2
// columns (length N1, gathered eight at a time into contiguous scratch) and
// applies the four-step twiddles; the last step transforms, multiplies and
// transforms back the rows.  Both are divided among pool workers, each with
// its own columns or rows and its own scratch.
#include <cstring>

#include "fftmul/fft_engine.h"
#include "fftmul/fft_kernels.h"
#include "tables/tables.h"
#include "threads/threads.h"

#define VX_UNIT "fftmul"

namespace {

// Columns of a strip: 16 where the rows allow (each row then gives four
// cache lines in a row, and a strip's roots serve twice the points), else 8.
int strip_cols(int64_t nb) { return nb % 16 == 0 ? 16 : FFT_STRIP_LEN; }

// Per call: the strip scratch and the roots that do not depend on the strip.
struct strip_scratch {
  int cols;
  double *tmp;     // one strip: N1 elements of cols points
  double *step;    // e^(-2 pi i r k / L), N1 rows of cols points
  double *base;    // e^(-2 pi i r c / L), one per row
  double *wstep;   // negacyclic: e^(2 pi i (r nb + k) / 4L), cols per row
  double *wz;      // e^(2 pi i c / 4L), repeated on every row
  double *wt;      // the strip's weights
};

void scratch_alloc(strip_scratch *s, int64_t N1, int cols, bool neg) {
  s->cols = cols;
  double **arrays[] = {&s->tmp, &s->step, &s->base, &s->wstep, &s->wz,
                       &s->wt};
  const int64_t points[] = {cols * N1, cols * N1, N1,
                            cols * N1, cols * N1, cols * N1};
  for (int i = 0; i < 6; i++) {
    *arrays[i] = nullptr;
    if (i >= 3 && !neg) continue;
    *arrays[i] = (double *)mp_malloc(16 * points[i], MP_TAG_FFT);
  }
}

void scratch_free(strip_scratch *s) {
  for (double *p : {s->tmp, s->step, s->base, s->wstep, s->wz, s->wt})
    if (p) mp_free(p, MP_TAG_FFT);
}

// The twiddles of point (r, c + k) are w^(-r (c + k)), w = e^(2 pi i / L):
// w^(-r c), one generated sequence per strip, times w^(-r k), generated
// once per call; the strip kernel multiplies a point by both, which is as
// accurate as the generated sequences themselves.  The negacyclic weights of the point are
// e^(2 pi i (r nb + c + k) / 4L), split the same way.  The inverse kernel
// conjugates both.
void strip_prepare(strip_scratch *s, int64_t N1, int64_t L, int64_t nb,
                   bool neg) {
  const int cols = s->cols;
  for (int64_t k = 0; k < cols; k++) {
    fft_roots(s->base, N1, 0, -k, L);
    for (int64_t r = 0; r < N1; r++) {
      s->step[2 * (cols * r + k)] = s->base[2 * r];
      s->step[2 * (cols * r + k) + 1] = s->base[2 * r + 1];
    }
  }
  if (!neg) return;
  double z[2 * 16];
  fft_roots(z, cols, 0, 1, 4 * L);
  fft_roots(s->base, N1, 0, nb, 4 * L);
  double *zrep = s->wz;   // z repeated on every row, as a scratch
  for (int64_t r = 0; r < N1; r++)
    memcpy(zrep + 2 * cols * r, z, 16 * cols);
  fft_current_kernels()->strip_roots(s->wstep, s->base, zrep, N1, cols);
}

void strip_roots_at(strip_scratch *s, int64_t N1, int64_t L, int64_t c,
                    bool neg) {
  const fft_kernel_set *ks = fft_current_kernels();
  fft_roots(s->base, N1, 0, -c, L);
  if (!neg) return;
  double z[2];
  fft_roots(z, 1, c, 1, 4 * L);
  for (int64_t r = 0; r < N1; r++) {
    s->wz[2 * r] = z[0];
    s->wz[2 * r + 1] = z[1];
  }
  ks->strip_roots(s->wt, s->wz, s->wstep, N1, s->cols);
}

// The strips of columns [first, end) of one or two arrays (b may be null),
// which share the twiddles.
void step_strips(const fft_plan *plan, double *a, double *b, int64_t L,
                 int64_t N1, int64_t first, int64_t end, bool forward,
                 bool neg) {
  int64_t nb = L / N1;
  const int64_t strip_len = FFT_STRIP_LEN;
  VX_ASSERT((nb % strip_len) == 0);
  int cols = strip_cols(nb);
  if (first % cols != 0 || end % cols != 0) cols = FFT_STRIP_LEN;
  const int dir = forward ? FFT_FORWARD : FFT_INVERSE;
  const fft_strip_kernel pass = fft_current_kernels()->strip_pass;
  strip_scratch s;
  scratch_alloc(&s, N1, cols, neg);
  strip_prepare(&s, N1, L, nb, neg);
  for (int64_t c = first; c < end; c += cols) {
    strip_roots_at(&s, N1, L, c, neg);
    // While a's strip is transformed b's is fetched, and the next strip of
    // a while b's is.
    const double *wt = neg ? s.wt : nullptr;
    const double *next = c + cols < end ? a : nullptr;
    if (b) {
      pass(plan, a, nb, c, cols, s.tmp, s.base, s.step, wt, dir, b, c);
      pass(plan, b, nb, c, cols, s.tmp, s.base, s.step, wt, dir, next,
           c + cols);
    } else {
      pass(plan, a, nb, c, cols, s.tmp, s.base, s.step, wt, dir, next,
           c + cols);
    }
  }
  scratch_free(&s);
}

void step_dif(const fft_plan *plan, double *data, int64_t L, int64_t N1,
              int64_t first, int64_t end, bool neg) {
  step_strips(plan, data, nullptr, L, N1, first, end, true, neg);
}

void step_dit(const fft_plan *plan, double *data, int64_t L, int64_t N1,
              int64_t first, int64_t end, bool neg) {
  step_strips(plan, data, nullptr, L, N1, first, end, false, neg);
}

struct step_ctx {
  const fft_plan *plan;
  double *data;
  double *b;   // a second array transformed beside data, or null
  int64_t L, N1;
  int forward, neg, workers;
};

void step_worker(void *p, int t) {
  step_ctx *x = (step_ctx *)p;
  const int64_t unit = strip_cols(x->L / x->N1);
  int64_t strips = x->L / x->N1 / unit;
  int64_t first = unit * (t * strips / x->workers);
  int64_t end = unit * ((t + 1) * strips / x->workers);
  if (first >= end) return;
  if (x->b) {
    step_strips(x->plan, x->data, x->b, x->L, x->N1, first, end, x->forward,
                x->neg);
    return;
  }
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
  step_ctx x = {plan, data, nullptr, L, N1, forward, neg,
                step_workers(threads)};
  thread_parallel_for(step_worker, &x, x.workers);
}

void fft_step2(const fft_plan *plan, double *a, double *b, int64_t L,
               int64_t N1, int forward, int neg, mp_threads threads) {
  step_ctx x = {plan, a, b, L, N1, forward, neg, step_workers(threads)};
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

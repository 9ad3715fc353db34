// fftmul, engine layer: mixed-radix plans for 7-smooth lengths, their root
// and twiddle tables, the transforms, the pointwise products and the two
// steps of the two-level decomposition.  Used by the product front end and
// by the tests; the radix kernels behind it live in fft_kernels.h.
//
// Complex arrays are N points of two doubles (real, imaginary), stored
// contiguously.  Forward: X[f] = sum x[t] e^(-2 pi i t f / N), output in
// digit-reversed order (X[f] at perm[f]); inverse: the + exponent, input in
// digit-reversed order, output natural, unscaled (a round trip multiplies by
// N).
#pragma once
#include <cstdint>

#include "base/base.h"

struct fft_plan;

// A radix pass over m blocks of r*P consecutive points (P = 1 for a first
// stage); tw is the stage's twiddle list (null for a first stage).
typedef void (*fft_kernel)(const fft_plan *plan, double *data, int64_t m,
                           int64_t P, int r, const double *tw);

constexpr int FFT_MAX_STAGES = 64;
// Radix index 1..6 stands for radix 8, 4, 2, 3, 5, 7; 0 is not a radix.
constexpr int FFT_NB_RADIX = 7;
constexpr int fft_radix_of_index[FFT_NB_RADIX] = {0, 8, 4, 2, 3, 5, 7};
int fft_radix_index(int r);   // -1 for a radix outside the family

enum fft_direction { FFT_FORWARD = 0, FFT_INVERSE = 1 };

struct fft_plan {
  double *root;          // N points, root[k] = e^(+2 pi i k / N)
  double *twiddles;      // stage-twiddle block: room for N records
  uint32_t *perm;        // perm[f] = position of X[f] after a forward pass
  int32_t n;
  int32_t mode[2];       // direction and layout: one mode in this system
  int32_t radix[FFT_MAX_STAGES];
  const double *stage_tw[FFT_MAX_STAGES];
  fft_kernel inverse[FFT_MAX_STAGES];
  fft_kernel forward[FFT_MAX_STAGES];
  int32_t nf;
  // Stage twiddles come in groups of g = tw_group consecutive j (all j below
  // P - P % g): for each k, the halves (w.re, w.re) of the g twiddles (j, k),
  // then their halves (-w.im, w.im), so that a kernel taking g points a
  // vector loads both as whole vectors.  The j left over keep one record
  // (w.re, w.re, -w.im, w.im) each, at record j*(r-1) + k-1 as without
  // grouping (g = 1).
  int32_t tw_group;
};

// A plan for length n, or null when n has a prime factor above 7, more than
// 64 factors, or a table cannot be allocated.  Its kernels come from the
// kernel set current when it is built.
fft_plan *fft_plan_new(int64_t n);
void fft_plan_free(fft_plan *plan);
// In place; forward: natural in, digit-reversed out; inverse the converse.
void fft_plan_forward(const fft_plan *plan, double *data);
void fft_plan_inverse(const fft_plan *plan, double *data);

// root[0..count) for length n: root[k] = e^(+2 pi i k / n), by symmetry from
// the first eighth where count allows.
void fft_fill_roots(double *root, int64_t count, int64_t n);
// dst[k] = e^(2 pi i (start + k*step) / n) for k < count, in extended
// precision with few sine-cosine calls.
void fft_roots(double *dst, int64_t count, int64_t start, int64_t step,
               int64_t n);
// Whether long double has more bits than a double here (decided at start-
// up; tests clear it to run the roots' double-precision path).
extern bool fft_extended_roots;
// x[k] *= y[k] / x[k] *= conj(y[k]) for k < count.
void fft_cmul(double *x, const double *y, int64_t count);
void fft_cmul_conj(double *x, const double *y, int64_t count);

// a <- spectrum of the cyclic product of the packed real sequences whose
// forward transforms (length N, digit-reversed) are a and b; b may be a.
void fft_real_pair_mul(double *a, const double *b, const double *roots,
                       const uint32_t *perm, int64_t N);
// The same for row j and its mirror row N1 - j of the two-level layout of
// length L (rows of N2 points, row plan's perm); scratch holds 2*N2 points,
// the second half prepared by fft_real_pair_rows_prepare.
// a and b point at the start of the whole arrays; b may be a.
void fft_real_pair_rows_prepare(double *scratch, const uint32_t *perm,
                                int64_t N2);
void fft_real_pair_mul_rows(double *a, const double *b, double *scratch,
                            const uint32_t *perm, int64_t L, int64_t j,
                            int64_t N2);

// Columns are gathered eight at a time.
constexpr int64_t FFT_STRIP_LEN = 8;
// First step on columns [first, end) (multiples of 8) of the N1 x (L/N1)
// matrix, with a plan of length N1: forward (dif) leaves each column
// transformed, in natural order, times the four-step twiddles; inverse (dit)
// undoes it.  The _nc variants also apply the negacyclic weights.
void fft_step_dif(const fft_plan *plan, double *data, int64_t L, int64_t N1,
                  int64_t first, int64_t end);
void fft_step_dif_nc(const fft_plan *plan, double *data, int64_t L,
                     int64_t N1, int64_t first, int64_t end);
void fft_step_dit(const fft_plan *plan, double *data, int64_t L, int64_t N1,
                  int64_t first, int64_t end);
void fft_step_dit_nc(const fft_plan *plan, double *data, int64_t L,
                     int64_t N1, int64_t first, int64_t end);
// One of the four, its strips divided among the count of pool workers.
void fft_step(const fft_plan *plan, double *data, int64_t L, int64_t N1,
              int forward, int neg, mp_threads threads);
// The same for two arrays at once (b may be null): each strip's twiddles
// serve both.
void fft_step2(const fft_plan *plan, double *a, double *b, int64_t L,
               int64_t N1, int forward, int neg, mp_threads threads);

// Context of the last step: rows of N2 points, transformed, multiplied and
// transformed back.
struct fft_last_step_ctx {
  const fft_plan *plan;   // length N2
  double *a;
  double *b;              // may be a; its rows are transformed in place
  int64_t L;
  int64_t N2;
  int neg;
  int nb_workers;
};
void fft_last_step_partial(void *ctx, int worker);
void fft_last_step_partial_nc(void *ctx, int worker);
// Runs the last step over the multiplication thread count of pool workers.
// b's rows are transformed in place (b may be a).
void fft_last_step(const fft_plan *plan, double *a, double *b, int64_t L,
                   int64_t N2, int neg, mp_threads threads);

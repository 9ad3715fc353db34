// fftmul, kernel layer: the radix passes (2, 3, 4, 5, 7, 8) a plan strings
// together and the cut of limbs into pieces, in sets compiled for different
// instruction sets.  Every set has the same tables; a plan copies its kernels
// from the set current when it is built, the cut uses the set current when
// it runs.  The sets share one template (fft_kernel_impl.h) and differ only
// in how many points one vector carries.
#pragma once
#include "fftmul/fft_engine.h"

// Balanced pieces of one chunk of limbs, packed-real layout: piece p < np is
// the bits-bit field at bit p*bits of bytes (readable up to 16 bytes past
// the last piece), stored to c[p] with the balanced carry; returns the carry
// out of piece np-1.
typedef int64_t (*fft_cut_kernel)(double *c, const unsigned char *bytes,
                                  int64_t np, int bits, int64_t carry);
// d[i] = x[i] * y[i] for n complex points (d may be x or y).
typedef void (*fft_cmul_kernel)(double *d, const double *x, const double *y,
                                int64_t n);
// The packed-real product of a row pair in transform order: for i < n, the
// point i of rows ra, rb and the point n - 1 - i of rows ma, mb (mirrored
// frequencies), with the root c * w[i] of point i; ra and ma must not
// overlap, rb may be ra and mb may be ma.
typedef void (*fft_pair_rows_kernel)(double *ra, double *ma, const double *rb,
                                     const double *mb, const double *w,
                                     double cr, double ci, int64_t n);

// A strip of cols (8 or 16) neighbouring columns of an N1 x nb matrix (N1
// = the plan's length) from column c: forward, the columns (times wt when
// given) are transformed and left in natural order times the four-step
// twiddles base[r] * step[r][k] of point (r, c + k); inverse, the converse
// with the twiddles and wt conjugated.  base holds one point per row, step
// and wt cols points per row; scratch holds cols*N1 points.  The rows of
// the strip at column next_c of next (null: none) are prefetched.
typedef void (*fft_strip_kernel)(const fft_plan *plan, double *data,
                                 int64_t nb, int64_t c, int cols,
                                 double *scratch, const double *base,
                                 const double *step, const double *wt,
                                 int dir, const double *next, int64_t next_c);
// d[r][k] = x[r] * y[r][k] for r < n1, k < cols.
typedef void (*fft_strip_roots_kernel)(double *d, const double *x,
                                       const double *y, int64_t n1, int cols);

// Horner's rule modulo a prime below 2^48, lane by lane, over ngroups
// groups of four vectors of check_lanes doubles: k = {u, q, 1/q}, acc (4 *
// check_lanes, in and out) as check_horner in fft_kernel_impl.h describes.
// Null in a set without fused multiply-adds.
typedef void (*fft_check_kernel)(const double *c, int64_t ngroups,
                                 double scale, const double *k, double *acc);

struct fft_kernel_set {
  const char *name;
  // [direction][radix index]; row 0 forward, row 1 inverse.
  fft_kernel first[2][FFT_NB_RADIX];           // stage 0, no twiddles
  fft_kernel twiddle_first[2][FFT_NB_RADIX];   // inverse stages >= 1
  fft_kernel twiddle_after[2][FFT_NB_RADIX];   // forward stages >= 1
  fft_cut_kernel cut;
  fft_cmul_kernel cmul_to;
  fft_pair_rows_kernel pair_rows;
  fft_strip_kernel strip_pass;
  fft_strip_roots_kernel strip_roots;
  fft_check_kernel check_horner;
  int check_lanes;
  // Stage twiddles of plans built for this set are grouped by this many j
  // (fft_engine.h), the points of one vector.
  int tw_group;
};

enum fft_kernel_kind {
  FFT_KERNELS_AUTO = 0,       // the widest set this processor runs
  FFT_KERNELS_PORTABLE = 1,   // two-lane pairs, any x86-64
  FFT_KERNELS_AVX2 = 2,       // two points per vector, AVX2 + FMA
  FFT_KERNELS_AVX512 = 3,     // four points per vector, AVX-512F/DQ/VL
};

// Whether this processor runs the set (AUTO and PORTABLE always).
bool fft_kernels_supported(fft_kernel_kind kind);
// Makes the set current for plans built from now on and empties the plan
// cache (plans in use keep their kernels).  Returns false, changing
// nothing, when the set is not supported.  Tests and tuning runs call it.
bool fft_set_kernels(fft_kernel_kind kind);
// The current set (chosen at the first use when nothing was forced).
const fft_kernel_set *fft_current_kernels();

// The sets themselves, each defined in its own file compiled for its ISA.
extern const fft_kernel_set fft_kernels_portable;
extern const fft_kernel_set fft_kernels_avx2;
extern const fft_kernel_set fft_kernels_avx512;

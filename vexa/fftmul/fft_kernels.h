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

struct fft_kernel_set {
  const char *name;
  // [direction][radix index]; row 0 forward, row 1 inverse.
  fft_kernel first[2][FFT_NB_RADIX];           // stage 0, no twiddles
  fft_kernel twiddle_first[2][FFT_NB_RADIX];   // inverse stages >= 1
  fft_kernel twiddle_after[2][FFT_NB_RADIX];   // forward stages >= 1
  fft_cut_kernel cut;
  fft_cmul_kernel cmul_to;
  fft_pair_rows_kernel pair_rows;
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

// Plans of the mixed-radix transform: factorisation, roots in extended
// precision, stage twiddles, digit reversal, and the in-place transforms.
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "fftmul/fft_kernels.h"
#include "tables/tables.h"

#define VX_UNIT "fftmul"

// 2*pi as the double the roots are derived from.
constexpr long double FFT_TWO_PI = 6.283185307179586;
constexpr double FFT_SQRT_HALF = 0.7071067811865476;

int fft_radix_index(int r) {
  for (int i = 1; i < FFT_NB_RADIX; i++)
    if (fft_radix_of_index[i] == r) return i;
  return -1;
}

static void root_direct(double *dst, int64_t k, long double theta) {
  long double s, c;
  sincosl((long double)k * theta, &s, &c);
  dst[0] = (double)c;
  dst[1] = (double)s;
}

void fft_fill_roots(double *root, int64_t count, int64_t n) {
  if (n % 8 == 0 && count == n / 4) {
    int64_t e = n / 8;
    fft_fill_roots(root, e, n);
    root[2 * e] = FFT_SQRT_HALF;
    root[2 * e + 1] = FFT_SQRT_HALF;
    for (int64_t j = e + 1; j < n / 4; j++) {
      root[2 * j] = root[2 * (n / 4 - j) + 1];
      root[2 * j + 1] = root[2 * (n / 4 - j)];
    }
  } else if (n % 4 == 0 && count == n / 2) {
    int64_t q = n / 4;
    fft_fill_roots(root, q, n);
    root[2 * q] = 0.0;
    root[2 * q + 1] = 1.0;
    for (int64_t j = q + 1; j < n / 2; j++) {
      root[2 * j] = -root[2 * (n / 2 - j)];
      root[2 * j + 1] = root[2 * (n / 2 - j) + 1];
    }
  } else if (n % 2 == 0 && count == n) {
    int64_t h = n / 2;
    fft_fill_roots(root, h, n);
    for (int64_t j = h; j < n; j++) {
      root[2 * j] = -root[2 * (j - h)];
      root[2 * j + 1] = -root[2 * (j - h) + 1];
    }
  } else {
    long double theta = FFT_TWO_PI / (long double)n;
    for (int64_t k = 0; k < count; k++) root_direct(root + 2 * k, k, theta);
  }
}

// Whether long double carries more than a double's 53 bits here.  Emulators
// such as valgrind run x87 arithmetic at double precision; the roots then
// take a slower path that needs no extra bits.
static bool long_double_is_extended() {
  volatile long double one = 1.0L;
  volatile long double tiny = 1.0L / (long double)(int64_t(1) << 60);
  return one + tiny != one;
}
bool fft_extended_roots = long_double_is_extended();

// Directly evaluated sine-cosines at P = 2^10, 2^20, ... keep the doubling
// chain from drifting.
constexpr int64_t FFT_ROOT_REFRESH_MASK = (int64_t(1) << 10) - 1;

// out[k] = in[k] * (dr + i di) for k < n; the ranges do not overlap.  The
// same operations as the scalar form, in the same order: the roots do not
// depend on the instruction set.
static void rotate_roots(double *__restrict out, const double *__restrict in,
                         int64_t n, double dr, double di) {
  const __m128d vr = _mm_set1_pd(dr), vi = _mm_set_pd(di, -di);
  for (int64_t k = 0; k < n; k++) {
    __m128d x = _mm_loadu_pd(in + 2 * k);
    __m128d sw = _mm_shuffle_pd(x, x, 1);
    _mm_storeu_pd(out + 2 * k, _mm_add_pd(_mm_mul_pd(x, vr), _mm_mul_pd(sw, vi)));
  }
}

void fft_roots(double *dst, int64_t count, int64_t start, int64_t step,
               int64_t n) {
  if (count <= 0) return;
  // Exponents only matter modulo n; reduced into (-n/2, n/2] the angles,
  // and with them the error of the double 2*pi, stay small.
  start %= n;
  if (2 * start > n) start -= n;
  if (2 * start <= -n) start += n;
  step %= n;
  if (2 * step > n) step -= n;
  if (2 * step <= -n) step += n;
  long double theta = FFT_TWO_PI / (long double)n;
  long double alpha = (long double)step * theta;
  long double w0r = 1.0L, w0i = 0.0L;
  if (start != 0) sincosl((long double)start * theta, &w0i, &w0r);
  long double fr, fi;   // f(P) = e^(i P alpha)
  sincosl(alpha, &fi, &fr);
  long double wr[8], wi[8];
  wr[0] = w0r;
  wi[0] = w0i;
  dst[0] = (double)w0r;
  dst[1] = (double)w0i;
  int64_t head = count < 8 ? count : 8;
  int64_t P = 1;
  for (int64_t k = 1; k < head; k++) {
    if (k == 2 * P) {
      long double r = fr * fr - fi * fi, i = 2 * fr * fi;
      fr = r;
      fi = i;
      P *= 2;
    }
    wr[k] = wr[k - P] * fr - wi[k - P] * fi;
    wi[k] = wr[k - P] * fi + wi[k - P] * fr;
    dst[2 * k] = (double)wr[k];
    dst[2 * k + 1] = (double)wi[k];
  }
  double dr = (double)fr, di = (double)fi;
  for (int64_t k = 8; k < count; k = 2 * P) {
    if (k == 2 * P) {
      P *= 2;
      if (!fft_extended_roots) {
        // Without extra precision squaring would lose a bit a step, and so
        // would P * alpha: the exponent is reduced exactly first.
        int64_t e = (int64_t)(((__int128)P * step) % n);
        if (2 * e > n) e -= n;
        if (2 * e <= -n) e += n;
        sincosl((long double)e * theta, &fi, &fr);
      } else if ((P & FFT_ROOT_REFRESH_MASK) == 0) {
        sincosl((long double)P * alpha, &fi, &fr);
      } else {
        long double r = fr * fr - fi * fi, i = 2 * fr * fi;
        fr = r;
        fi = i;
      }
      dr = (double)fr;
      di = (double)fi;
    }
    // Roots [P, 2P) are roots [0, P) times e^(i P alpha).
    int64_t end = count < 2 * P ? count : 2 * P;
    rotate_roots(dst + 2 * P, dst, end - P, dr, di);
  }
}

void fft_cmul(double *x, const double *y, int64_t count) {
  for (int64_t k = 0; k < count; k++) {
    double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
    x[2 * k] = xr * yr - xi * yi;
    x[2 * k + 1] = xr * yi + xi * yr;
  }
}

void fft_cmul_conj(double *x, const double *y, int64_t count) {
  for (int64_t k = 0; k < count; k++) {
    double xr = x[2 * k], xi = x[2 * k + 1], yr = y[2 * k], yi = y[2 * k + 1];
    x[2 * k] = xr * yr + xi * yi;
    x[2 * k + 1] = xi * yr - xr * yi;
  }
}

void fft_plan_free(fft_plan *plan) {
  if (!plan) return;
  if (plan->root) mp_free(plan->root, MP_TAG_FFTSTATE);
  if (plan->twiddles) mp_free(plan->twiddles, MP_TAG_FFTSTATE);
  if (plan->perm) mp_free(plan->perm, MP_TAG_FFTSTATE);
  mp_free(plan, MP_TAG_FFTSTATE);
}

// Radices in the order 8, 4, 2, 3, 5, 7; the leading run of even radices is
// reversed so that a lone 4 or 2 comes first.  Returns the stage count, or
// -1 for a length outside the family.
static int factor_length(int64_t n, int32_t *radix) {
  int nf = 0;
  for (int i = 1; i < FFT_NB_RADIX; i++) {
    int r = fft_radix_of_index[i];
    while (n % r == 0) {
      if (nf == FFT_MAX_STAGES) return -1;
      radix[nf++] = r;
      n /= r;
    }
  }
  if (n != 1) return -1;
  int even = 0;
  while (even < nf && radix[even] % 2 == 0) even++;
  for (int i = 0; i < even / 2; i++) {
    int32_t t = radix[i];
    radix[i] = radix[even - 1 - i];
    radix[even - 1 - i] = t;
  }
  return nf;
}

fft_plan *fft_plan_new(int64_t n) {
  if (n < 1 || n > INT32_MAX) return nullptr;
  int32_t radix[FFT_MAX_STAGES];
  int nf = factor_length(n, radix);
  if (nf < 0) return nullptr;
  fft_plan *plan = (fft_plan *)mp_mallocz(sizeof(fft_plan), MP_TAG_FFTSTATE);
  plan->n = (int32_t)n;
  plan->nf = nf;
  memcpy(plan->radix, radix, sizeof(int32_t) * nf);
  plan->root = (double *)mp_malloc(16 * n, MP_TAG_FFTSTATE);
  plan->twiddles = (double *)mp_malloc(32 * n, MP_TAG_FFTSTATE);
  plan->perm = (uint32_t *)mp_malloc(4 * n, MP_TAG_FFTSTATE);
  fft_fill_roots(plan->root, n, n);

  const fft_kernel_set *ks = fft_current_kernels();
  plan->tw_group = ks->tw_group;
  VX_ASSERT((plan->tw_group & (plan->tw_group - 1)) == 0);
  double *tw = plan->twiddles;
  int64_t P = 1;
  for (int s = 0; s < nf; s++) {
    int r = radix[s];
    int ri = fft_radix_index(r);
    if (s == 0) {
      plan->stage_tw[s] = nullptr;
      plan->forward[s] = ks->first[FFT_FORWARD][ri];
      plan->inverse[s] = ks->first[FFT_INVERSE][ri];
    } else {
      plan->stage_tw[s] = tw;
      int64_t step = n / (P * r);
      const int64_t g = ks->tw_group, grouped = P - P % g;
      for (int64_t j = 0; j < P; j++)
        for (int q = 1; q < r; q++) {
          const double *w = plan->root + 2 * (j * q * step);
          double *re, *im;
          if (j < grouped) {
            re = tw + 4 * (r - 1) * (j - j % g) + 4 * g * (q - 1) + 2 * (j % g);
            im = re + 2 * g;
          } else {
            re = tw + 4 * (j * (r - 1) + q - 1);
            im = re + 2;
          }
          re[0] = w[0];
          re[1] = w[0];
          im[0] = -w[1];
          im[1] = w[1];
        }
      tw += 4 * P * (r - 1);
      plan->forward[s] = ks->twiddle_after[FFT_FORWARD][ri];
      plan->inverse[s] = ks->twiddle_first[FFT_INVERSE][ri];
    }
    P *= r;
  }

  for (int64_t p = 0; p < n; p++) {
    int64_t q = p, rev = 0;
    for (int s = 0; s < nf; s++) {
      rev = rev * radix[s] + q % radix[s];
      q /= radix[s];
    }
    plan->perm[rev] = (uint32_t)p;
  }
  return plan;
}

void fft_plan_forward(const fft_plan *plan, double *data) {
  int64_t n = plan->n;
  int64_t P = n;
  for (int s = plan->nf - 1; s >= 0; s--) {
    int r = plan->radix[s];
    P /= r;
    plan->forward[s](plan, data, n / (P * r), P, r, plan->stage_tw[s]);
  }
}

void fft_plan_inverse(const fft_plan *plan, double *data) {
  int64_t n = plan->n;
  int64_t P = 1;
  for (int s = 0; s < plan->nf; s++) {
    int r = plan->radix[s];
    plan->inverse[s](plan, data, n / (P * r), P, r, plan->stage_tw[s]);
    P *= r;
  }
}

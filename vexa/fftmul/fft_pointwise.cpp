// Pointwise products of transforms: the packed-real product that turns a
// complex transform of length N into a real cyclic convolution of length 2N,
// in one level and for the row pairs of the two-level layout.
#include "fftmul/fft_engine.h"
#include "fftmul/fft_kernels.h"
#include "tables/tables.h"

#define VX_UNIT "fftmul"

namespace {

struct cpx {
  double re, im;
};

inline cpx ld(const double *p) { return {p[0], p[1]}; }
inline void st(double *p, cpx v) {
  p[0] = v.re;
  p[1] = v.im;
}
inline cpx mul(cpx x, cpx y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}

// Frequencies f and its mirror N - f (positions pa/pm in a, b), with
// w = e^(2 pi i f / N), so that omega^f = conj(w):
//   t = (A[f] - conj A[N-f]) (B[f] - conj B[N-f]) / 4
//   Z[f] = A[f] B[f] - (1 + omega^f) t,  Z[N-f] = A[N-f] B[N-f] - conj(...)
// All four inputs are read before anything is written, so b may be a.
inline void pair_mul(double *ak_p, double *am_p, const double *bk_p,
                     const double *bm_p, double wr, double wi) {
  cpx ak = ld(ak_p), am = ld(am_p), bk = ld(bk_p), bm = ld(bm_p);
  cpx da = {ak.re - am.re, ak.im + am.im};
  cpx db = {bk.re - bm.re, bk.im + bm.im};
  cpx t = mul(da, db);
  t.re *= 0.25;
  t.im *= 0.25;
  cpx u = mul({1.0 + wr, -wi}, t);
  cpx zk = mul(ak, bk), zm = mul(am, bm);
  st(ak_p, {zk.re - u.re, zk.im - u.im});
  st(am_p, {zm.re - u.re, zm.im + u.im});
}

// A self-mirrored frequency: factor 2 at frequency 0, 0 at N/2.
inline void self_mul(double *a_p, const double *b_p, double factor) {
  cpx a = ld(a_p), b = ld(b_p);
  // t = (a - conj a)(b - conj b)/4 = -a.im * b.im
  double t = -a.im * b.im;
  cpx z = mul(a, b);
  st(a_p, {z.re - factor * t, z.im});
}

}  // namespace

// Transform order makes the pairing regular.  Write a position p = d S + l
// with d its top digit (radix r = M/S, M = N at first): the frequency at p
// is d + r g(l), g the digit reversal of the lower stages, and its mirror
// lies at (r - d) S + (S - 1 - l) when d != 0, its root being e^(2 pi i d /
// M) times the root of l in a transform of length S.  Slices d and r - d
// therefore pair as mirrored rows do, through the vector kernel; slice d =
// r/2 pairs with itself, and slice 0 holds the frequencies that are
// multiples of r: the same problem for length S.  perm[N/M] is S.
void fft_real_pair_mul(double *a, const double *b, const double *roots,
                       const uint32_t *perm, int64_t N) {
  VX_ASSERT(N % 2 == 0);
  const fft_pair_rows_kernel pair = fft_current_kernels()->pair_rows;
  const int64_t S0 = perm[1];
  // Roots of the first slice in transform order: frequency r f at perm[r f].
  // The products of one level are many and short: their roots stay on the
  // stack, not in heap blocks of varying sizes freed at once.
  constexpr int64_t STACK_ROOTS = 4096;
  alignas(64) double stack_w[2 * STACK_ROOTS];
  double *w = S0 <= STACK_ROOTS ? stack_w
                                : (double *)mp_malloc(16 * S0, MP_TAG_FFT);
  const int64_t r0 = N / S0;
  for (int64_t f = 0; f < S0; f++) {
    int64_t p = perm[r0 * f];
    w[2 * p] = roots[2 * r0 * f];
    w[2 * p + 1] = roots[2 * r0 * f + 1];
  }
  for (int64_t M = N; M > 1;) {
    const int64_t S = perm[N / M], r = M / S, e = N / M;
    for (int64_t d = 1; 2 * d < r; d++)
      pair(a + 2 * d * S, a + 2 * (r - d) * S, b + 2 * d * S,
           b + 2 * (r - d) * S, w, roots[2 * d * e], roots[2 * d * e + 1], S);
    if (r % 2 == 0) {
      const int64_t d = r / 2, h = S / 2;
      double *ra = a + 2 * d * S;
      const double *rb = b + 2 * d * S;
      if (h > 0)
        pair(ra, ra + 2 * (S - h), rb, rb + 2 * (S - h), w, roots[2 * d * e],
             roots[2 * d * e + 1], h);
      // An odd slice has its middle point at frequency M/2.
      if (S % 2 == 1) self_mul(ra + 2 * h, rb + 2 * h, 0.0);
    }
    M = S;
  }
  self_mul(a, b, 2.0);
  if (w != stack_w) mp_free(w, MP_TAG_FFT);
}

void fft_real_pair_rows_prepare(double *scratch, const uint32_t *perm,
                                int64_t N2) {
  // Digit reversal maps N2 - 1 - s to N2 - 1 - perm[s]: the mirrored points
  // of two rows run in opposite directions in transform order, so that with
  // the roots put in that order a row pair goes through the vector kernels
  // instead of point by point.
  double *w = scratch + 2 * N2;
  fft_roots(scratch, N2, 0, 1, N2);
  for (int64_t s = 0; s < N2; s++) {
    VX_DASSERT(perm[N2 - 1 - s] == N2 - 1 - perm[s]);
    w[2 * perm[s]] = scratch[2 * s];
    w[2 * perm[s] + 1] = scratch[2 * s + 1];
  }
}

void fft_real_pair_mul_rows(double *a, const double *b, double *scratch,
                            const uint32_t *perm, int64_t L, int64_t j,
                            int64_t N2) {
  int64_t N1 = L / N2;
  double *ra = a + 2 * j * N2;
  const double *rb = b + 2 * j * N2;
  if (j == 0) {
    self_mul(ra + 2 * perm[0], rb + 2 * perm[0], 2.0);
    self_mul(ra + 2 * perm[N2 / 2], rb + 2 * perm[N2 / 2], 0.0);
    fft_roots(scratch, N2 / 2, 0, N1, L);
    for (int64_t s = 1; s < N2 / 2; s++) {
      int64_t ps = perm[s], pm = perm[N2 - s];
      pair_mul(ra + 2 * ps, ra + 2 * pm, rb + 2 * ps, rb + 2 * pm,
               scratch[2 * s], scratch[2 * s + 1]);
    }
    return;
  }
  double *ma = a + 2 * (N1 - j) * N2;
  const double *mb = b + 2 * (N1 - j) * N2;
  if (2 * j != N1) {
    // Point s of the row pair takes the root e^(2 pi i j / L) w^s, w =
    // e^(2 pi i / N2): the second factor, in transform order, is the same
    // for every pair (prepared beside the scratch).
    double c[2];
    fft_roots(c, 1, j, 1, L);
    fft_current_kernels()->pair_rows(ra, ma, rb, mb, scratch + 2 * N2, c[0],
                                     c[1], N2);
    return;
  }
  int64_t count = N2 / 2;
  fft_roots(scratch, count, j, N1, L);
  for (int64_t s = 0; s < count; s++) {
    int64_t ps = perm[s], pm = perm[N2 - 1 - s];
    pair_mul(ra + 2 * ps, ma + 2 * pm, rb + 2 * ps, mb + 2 * pm,
             scratch[2 * s], scratch[2 * s + 1]);
  }
}

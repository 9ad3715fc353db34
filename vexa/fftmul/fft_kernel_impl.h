// The radix-pass template behind every kernel set.  Included once by each
// fft_kernels_<set>.cpp, which defines
//   FFT_KERNEL_WIDTH  complex points per vector (1, 2 or 4),
//   FFT_KERNEL_SET    the name of the fft_kernel_set record to define,
//   FFT_KERNEL_NAME   its printable name,
// and is compiled for the matching instruction set.  Everything here lives in
// an anonymous namespace so that the instantiations of different sets never
// merge at link time.
//
// One description per radix: the small DFT of radix r (r = 2, 4, 8 written
// out, the odd radices 3, 5, 7 from one pairing template) in the sign S
// (-1 forward, +1 inverse), and three pass shapes around it (first stage,
// twiddle-after forward, twiddle-first inverse).  A stage twiddle record is
// (w.re, w.re, -w.im, w.im); record (j, k) is number j*(r-1) + k-1.
#include <immintrin.h>

#include <cstring>

#include "fftmul/fft_kernels.h"

namespace {

template <int W> struct cv;
template <> struct cv<1> {
  typedef double T __attribute__((vector_size(16)));
  typedef long long I __attribute__((vector_size(16)));
  static T swap(T v) { return __builtin_shufflevector(v, v, 1, 0); }
  static T dup_re(T v) { return __builtin_shufflevector(v, v, 0, 0); }
  static T dup_im(T v) { return __builtin_shufflevector(v, v, 1, 1); }
  static T reverse(T v) { return v; }
};
#if FFT_KERNEL_WIDTH >= 2
template <> struct cv<2> {
  typedef double T __attribute__((vector_size(32)));
  typedef long long I __attribute__((vector_size(32)));
  static T swap(T v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2); }
  static T dup_re(T v) { return __builtin_shufflevector(v, v, 0, 0, 2, 2); }
  static T dup_im(T v) { return __builtin_shufflevector(v, v, 1, 1, 3, 3); }
  static T reverse(T v) { return __builtin_shufflevector(v, v, 2, 3, 0, 1); }
};
#if FFT_KERNEL_WIDTH >= 4
template <> struct cv<4> {
  typedef double T __attribute__((vector_size(64)));
  typedef long long I __attribute__((vector_size(64)));
  static T swap(T v) {
    return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
  }
  static T dup_re(T v) {
    return __builtin_shufflevector(v, v, 0, 0, 2, 2, 4, 4, 6, 6);
  }
  static T dup_im(T v) {
    return __builtin_shufflevector(v, v, 1, 1, 3, 3, 5, 5, 7, 7);
  }
  static T reverse(T v) {
    return __builtin_shufflevector(v, v, 6, 7, 4, 5, 2, 3, 0, 1);
  }
};
#endif
#endif

template <int W> inline typename cv<W>::T ld(const double *p) {
  typename cv<W>::T v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <int W> inline void st(double *p, typename cv<W>::T v) {
  memcpy(p, &v, sizeof v);
}

// -0.0 in the real lanes (Odd = 0) or in the imaginary lanes (Odd = 1).
template <int W, int Odd> inline typename cv<W>::I sign_mask() {
  typename cv<W>::I m = {};
  for (int l = 0; l < 2 * W; l++)
    m[l] = (l & 1) == Odd ? (long long)0x8000000000000000ULL : 0;
  return m;
}

// v * (S*i): a swap of the lanes and a sign flip.
template <int W, int S> inline typename cv<W>::T mul_i(typename cv<W>::T v) {
  typedef typename cv<W>::T T;
  typedef typename cv<W>::I I;
  T s = cv<W>::swap(v);
  return (T)((I)s ^ sign_mask<W, S == 1 ? 0 : 1>());
}

// The two expanded halves (w.re, w.re) and (-w.im, w.im) of the twiddles
// of W consecutive j (a group, fft_plan.h): two whole vectors, no shuffle.
template <int W> struct tw_pair {
  typename cv<W>::T re, im;
};
template <int W> inline tw_pair<W> tw_load(const double *halves) {
  return {ld<W>(halves), ld<W>(halves + 2 * W)};
}

// x*w and x*conj(w) with the expanded record.
template <int W>
inline typename cv<W>::T cmul_tw(typename cv<W>::T x, const tw_pair<W> &w) {
  return x * w.re + cv<W>::swap(x) * w.im;
}
template <int W>
inline typename cv<W>::T cmul_tw_conj(typename cv<W>::T x,
                                      const tw_pair<W> &w) {
  return x * w.re + cv<W>::swap(x * w.im);
}

// cos and sin of 2*pi*q/R for the odd radices.
template <int R> struct odd_consts;
template <> struct odd_consts<3> {
  static constexpr double c[3] = {1.0, -0.5, -0.5};
  static constexpr double s[3] = {0.0, 0.8660254037844386, -0.8660254037844386};
};
template <> struct odd_consts<5> {
  static constexpr double c[5] = {1.0, 0.30901699437494745, -0.8090169943749475,
                                  -0.8090169943749475, 0.30901699437494745};
  static constexpr double s[5] = {0.0, 0.9510565162951535, 0.5877852522924731,
                                  -0.5877852522924731, -0.9510565162951535};
};
template <> struct odd_consts<7> {
  static constexpr double c[7] = {1.0,
                                  0.6234898018587335,
                                  -0.2225209339563144,
                                  -0.9009688679024191,
                                  -0.9009688679024191,
                                  -0.2225209339563144,
                                  0.6234898018587335};
  static constexpr double s[7] = {0.0,
                                  0.7818314824680298,
                                  0.9749279121818236,
                                  0.4338837391175581,
                                  -0.4338837391175581,
                                  -0.9749279121818236,
                                  -0.7818314824680298};
};

constexpr double SQRT_HALF = 0.7071067811865476;

// X(k) = sum_t x(t) e^(S 2 pi i t k / R), in place.
// Always inlined: called out of line, the points would go through memory.
#define FFT_INLINE inline __attribute__((always_inline))

template <int W, int R, int S> struct dft {
  // Odd radices: inputs t and R - t paired into sums and differences.
  static FFT_INLINE void run(typename cv<W>::T *x) {
    typedef typename cv<W>::T T;
    constexpr int H = (R - 1) / 2;
    T s[H + 1], d[H + 1], out[R];
    T x0 = x[0];
#pragma GCC unroll 8
    for (int t = 1; t <= H; t++) {
      s[t] = x[t] + x[R - t];
      d[t] = x[t] - x[R - t];
    }
    out[0] = x0;
#pragma GCC unroll 8
    for (int t = 1; t <= H; t++) out[0] += s[t];
#pragma GCC unroll 8
    for (int k = 1; k <= H; k++) {
      T a = x0 + s[1] * odd_consts<R>::c[k % R];
      T b = d[1] * odd_consts<R>::s[k % R];
#pragma GCC unroll 8
      for (int t = 2; t <= H; t++) {
        a += s[t] * odd_consts<R>::c[(t * k) % R];
        b += d[t] * odd_consts<R>::s[(t * k) % R];
      }
      T ib = mul_i<W, S>(b);
      out[k] = a + ib;
      out[R - k] = a - ib;
    }
#pragma GCC unroll 8
    for (int k = 0; k < R; k++) x[k] = out[k];
  }
};

template <int W, int S> struct dft<W, 2, S> {
  static FFT_INLINE void run(typename cv<W>::T *x) {
    typename cv<W>::T u = x[0] + x[1], v = x[0] - x[1];
    x[0] = u;
    x[1] = v;
  }
};

template <int W, int S> struct dft<W, 4, S> {
  static FFT_INLINE void run(typename cv<W>::T *x) {
    typedef typename cv<W>::T T;
    T a = x[0] + x[2], b = x[0] - x[2], c = x[1] + x[3];
    T d = mul_i<W, S>(x[1] - x[3]);
    x[0] = a + c;
    x[2] = a - c;
    x[1] = b + d;
    x[3] = b - d;
  }
};

template <int W, int S> struct dft<W, 8, S> {
  static FFT_INLINE void run(typename cv<W>::T *x) {
    typedef typename cv<W>::T T;
    T u[4], v[4];
#pragma GCC unroll 4
    for (int t = 0; t < 4; t++) {
      u[t] = x[t] + x[t + 4];
      v[t] = x[t] - x[t + 4];
    }
    // The odd half times e^(S 2 pi i t / 8): 1, (1 + Si)/sqrt2, Si,
    // (-1 + Si)/sqrt2.
    T i1 = mul_i<W, S>(v[1]);
    v[1] = (v[1] + i1) * SQRT_HALF;
    v[2] = mul_i<W, S>(v[2]);
    T i3 = mul_i<W, S>(v[3]);
    v[3] = (i3 - v[3]) * SQRT_HALF;
    dft<W, 4, S>::run(u);
    dft<W, 4, S>::run(v);
#pragma GCC unroll 4
    for (int k = 0; k < 4; k++) {
      x[2 * k] = u[k];
      x[2 * k + 1] = v[k];
    }
  }
};

// Point l of a vector from p + l*stride doubles, and back: one load or
// store of 16 bytes per point (inserts and extracts with a memory operand
// take no shuffle port).
template <int W> inline typename cv<W>::T ld_spread(const double *p,
                                                    int64_t stride);
template <int W> inline void st_spread(double *p, int64_t stride,
                                       typename cv<W>::T v);
template <> inline cv<1>::T ld_spread<1>(const double *p, int64_t) {
  return ld<1>(p);
}
template <> inline void st_spread<1>(double *p, int64_t, cv<1>::T v) {
  st<1>(p, v);
}
#if FFT_KERNEL_WIDTH >= 2
template <> inline cv<2>::T ld_spread<2>(const double *p, int64_t s) {
  return (cv<2>::T)_mm256_insertf128_pd(
      _mm256_castpd128_pd256(_mm_loadu_pd(p)), _mm_loadu_pd(p + s), 1);
}
template <> inline void st_spread<2>(double *p, int64_t s, cv<2>::T v) {
  _mm_storeu_pd(p, _mm256_castpd256_pd128((__m256d)v));
  _mm_storeu_pd(p + s, _mm256_extractf128_pd((__m256d)v, 1));
}
#if FFT_KERNEL_WIDTH >= 4
template <> inline cv<4>::T ld_spread<4>(const double *p, int64_t s) {
  __m512d v = _mm512_castpd128_pd512(_mm_loadu_pd(p));
  v = _mm512_insertf64x2(v, _mm_loadu_pd(p + s), 1);
  v = _mm512_insertf64x2(v, _mm_loadu_pd(p + 2 * s), 2);
  v = _mm512_insertf64x2(v, _mm_loadu_pd(p + 3 * s), 3);
  return (cv<4>::T)v;
}
template <> inline void st_spread<4>(double *p, int64_t s, cv<4>::T v) {
  _mm_storeu_pd(p, _mm512_castpd512_pd128((__m512d)v));
  _mm_storeu_pd(p + s, _mm512_extractf64x2_pd((__m512d)v, 1));
  _mm_storeu_pd(p + 2 * s, _mm512_extractf64x2_pd((__m512d)v, 2));
  _mm_storeu_pd(p + 3 * s, _mm512_extractf64x2_pd((__m512d)v, 3));
}
#endif
#endif

// Stage 0: m blocks of R consecutive points, natural order out.  W blocks
// go through one small DFT on whole vectors, point t of block l in lane l;
// the blocks left over one at a time.
template <int W, int R, int S>
inline void first_blocks(double *data, int64_t b0, int64_t b1) {
  typedef typename cv<W>::T T;
  for (int64_t blk = b0; blk < b1; blk += W) {
    double *p = data + 2 * R * blk;
    T x[R];
#pragma GCC unroll 8
    for (int t = 0; t < R; t++) x[t] = ld_spread<W>(p + 2 * t, 2 * R);
    dft<W, R, S>::run(x);
#pragma GCC unroll 8
    for (int t = 0; t < R; t++) st_spread<W>(p + 2 * t, 2 * R, x[t]);
  }
}

template <int R, int S>
void k_first(const fft_plan *, double *data, int64_t m, int64_t, int,
             const double *) {
  constexpr int W = FFT_KERNEL_WIDTH;
  int64_t mw = W > 1 ? m - m % W : 0;
  if (mw > 0) first_blocks<W, R, S>(data, 0, mw);
  if (mw < m) first_blocks<1, R, S>(data, mw, m);
}

// Forward stage >= 1 (decimation in frequency): DFT, then X(k)*conj(w(j,k)).
template <int W, int R>
inline void after_cols(double *base, int64_t j0, int64_t j1, int64_t P,
                       const double *tw) {
  typedef typename cv<W>::T T;
  constexpr int64_t RS = 4 * (R - 1);
  for (int64_t j = j0; j < j1; j += W) {
    T x[R];
#pragma GCC unroll 8
    for (int t = 0; t < R; t++) x[t] = ld<W>(base + 2 * (j + t * P));
    dft<W, R, -1>::run(x);
    st<W>(base + 2 * j, x[0]);
    const double *rec = tw + RS * j;
#pragma GCC unroll 8
    for (int k = 1; k < R; k++) {
      tw_pair<W> w = tw_load<W>(rec + 4 * W * (k - 1));
      st<W>(base + 2 * (j + k * P), cmul_tw_conj<W>(x[k], w));
    }
  }
}

// Inverse stage >= 1 (decimation in time): x(t)*w(j,t), then DFT.
template <int W, int R>
inline void first_cols(double *base, int64_t j0, int64_t j1, int64_t P,
                       const double *tw) {
  typedef typename cv<W>::T T;
  constexpr int64_t RS = 4 * (R - 1);
  for (int64_t j = j0; j < j1; j += W) {
    T x[R];
    const double *rec = tw + RS * j;
    x[0] = ld<W>(base + 2 * j);
#pragma GCC unroll 8
    for (int t = 1; t < R; t++) {
      tw_pair<W> w = tw_load<W>(rec + 4 * W * (t - 1));
      x[t] = cmul_tw<W>(ld<W>(base + 2 * (j + t * P)), w);
    }
    dft<W, R, 1>::run(x);
#pragma GCC unroll 8
    for (int t = 0; t < R; t++) st<W>(base + 2 * (j + t * P), x[t]);
  }
}

constexpr int VW = FFT_KERNEL_WIDTH;

template <int R>
void k_twiddle_after(const fft_plan *, double *data, int64_t m, int64_t P,
                     int, const double *tw) {
  int64_t pw = VW > 1 ? P - P % VW : 0;
  for (int64_t blk = 0; blk < m; blk++) {
    double *base = data + 2 * R * P * blk;
    if (pw > 0) after_cols<VW, R>(base, 0, pw, P, tw);
    if (pw < P) after_cols<1, R>(base, pw, P, P, tw);
  }
}

template <int R>
void k_twiddle_first(const fft_plan *, double *data, int64_t m, int64_t P,
                     int, const double *tw) {
  int64_t pw = VW > 1 ? P - P % VW : 0;
  for (int64_t blk = 0; blk < m; blk++) {
    double *base = data + 2 * R * P * blk;
    if (pw > 0) first_cols<VW, R>(base, 0, pw, P, tw);
    if (pw < P) first_cols<1, R>(base, pw, P, P, tw);
  }
}

// Complex product of W points.
template <int W> inline typename cv<W>::T cmul(typename cv<W>::T x,
                                               typename cv<W>::T y) {
  typedef typename cv<W>::T T;
  typedef typename cv<W>::I I;
  T ys = (T)((I)cv<W>::swap(y) ^ sign_mask<W, 0>());
  return cv<W>::dup_re(x) * y + cv<W>::dup_im(x) * ys;
}

template <int W> inline typename cv<W>::T conj(typename cv<W>::T x) {
  typedef typename cv<W>::T T;
  typedef typename cv<W>::I I;
  return (T)((I)x ^ sign_mask<W, 1>());
}

// Complex products of two arrays, W points a vector.
void cmul_to(double *d, const double *x, const double *y, int64_t n) {
  constexpr int W = FFT_KERNEL_WIDTH;
  int64_t i = 0;
  for (; i + W <= n; i += W)
    st<W>(d + 2 * i, cmul<W>(ld<W>(x + 2 * i), ld<W>(y + 2 * i)));
  for (; i < n; i++)
    st<1>(d + 2 * i, cmul<1>(ld<1>(x + 2 * i), ld<1>(y + 2 * i)));
}

// For frequencies f and its mirror (w = e^(2 pi i f / N)):
//   t = (A[f] - conj A[N-f]) (B[f] - conj B[N-f]) / 4
//   Z[f] = A[f] B[f] - conj(1 + w) t,  Z[N-f] = A[N-f] B[N-f] - conj(...)
// W points of the rows at a time, the mirrored ones read and written in
// reverse; all inputs of a block are read before it is written.
void pair_rows(double *ra, double *ma, const double *rb, const double *mb,
               const double *w, double cr, double ci, int64_t n) {
  constexpr int W = FFT_KERNEL_WIDTH;
  typedef typename cv<W>::T T;
  T quarter, one, c;
  for (int l = 0; l < 2 * W; l++) {
    quarter[l] = 0.25;
    one[l] = (l & 1) ? 0.0 : 1.0;
    c[l] = (l & 1) ? ci : cr;
  }
  int64_t i = 0;
  for (; i + W <= n; i += W) {
    const int64_t m = n - i - W;
    T ak = ld<W>(ra + 2 * i), bk = ld<W>(rb + 2 * i);
    T am = cv<W>::reverse(ld<W>(ma + 2 * m));
    T bm = cv<W>::reverse(ld<W>(mb + 2 * m));
    T t = cmul<W>(ak - conj<W>(am), bk - conj<W>(bm)) * quarter;
    T u = cmul<W>(conj<W>(one + cmul<W>(c, ld<W>(w + 2 * i))), t);
    T zk = cmul<W>(ak, bk) - u, zm = cmul<W>(am, bm) - conj<W>(u);
    st<W>(ra + 2 * i, zk);
    st<W>(ma + 2 * m, cv<W>::reverse(zm));
  }
  for (; i < n; i++) {
    const int64_t m = n - 1 - i;
    cv<1>::T ak = ld<1>(ra + 2 * i), bk = ld<1>(rb + 2 * i);
    cv<1>::T am = ld<1>(ma + 2 * m), bm = ld<1>(mb + 2 * m);
    cv<1>::T q = {0.25, 0.25}, o = {1.0, 0.0}, c1 = {cr, ci};
    cv<1>::T t = cmul<1>(ak - conj<1>(am), bk - conj<1>(bm)) * q;
    cv<1>::T u = cmul<1>(conj<1>(o + cmul<1>(c1, ld<1>(w + 2 * i))), t);
    st<1>(ra + 2 * i, cmul<1>(ak, bk) - u);
    st<1>(ma + 2 * m, cmul<1>(am, bm) - conj<1>(u));
  }
}

// Column strips: every element is C (8 or 16) complex points, the same row
// of C neighbouring columns, so that a strip is transformed as it lies in
// its rows (no transposition) and every stage runs on whole vectors
// whatever its P, the first one included.

// The root (re, im) as an expanded pair on every point of a vector: two
// broadcasts and a sign flip (filled lane by lane, the vectors would be
// put together in memory and read back whole, a stalled store forwarding).
template <int W> inline tw_pair<W> tw_expand(double re, double im) {
  typedef typename cv<W>::T T;
  typedef typename cv<W>::I I;
  T r = {}, i = {};
  r += re;
  i += im;
  return {r, (T)((I)i ^ sign_mask<W, 0>())};
}

// The halves of the twiddle (j, k) of a stage grouped by g (a power of
// two) lie at re + k*step and re + k*step + im (k >= 1); the first j past
// the groups is P - P % g.
struct tw_place {
  const double *re;
  int64_t step, im;
};
inline tw_place tw_place_of(const double *tw, int64_t j, int R,
                            int64_t grouped, int g) {
  if (j < grouped)
    return {tw + 4 * (R - 1) * (j & ~(int64_t)(g - 1)) + 2 * (j & (g - 1)) -
                4 * g,
            4 * (int64_t)g, 2 * (int64_t)g};
  return {tw + 4 * j * (R - 1) - 4, 4, 2};
}

// That twiddle broadcast to every point of a vector.
template <int W> inline tw_pair<W> tw_bcast(const tw_place &at, int k) {
  const double *re = at.re + at.step * k, *im = re + at.im;
  return tw_expand<W>(re[0], im[1]);
}

// One stage of a strip transform: forward (S = -1) twiddles after the DFT,
// inverse (S = +1) before it; TW is false for stage 0 (P = 1).
template <int C, int R, int S, bool TW>
void strip_stage(double *data, int64_t m, int64_t P, const double *tw,
                 int g) {
  typedef typename cv<VW>::T T;
  constexpr int64_t SE = 2 * C;   // doubles per element
  constexpr int NV = C / VW;      // vectors per element
  const int64_t grouped = P - (P & (g - 1));
  for (int64_t blk = 0; blk < m; blk++) {
    for (int64_t j = 0; j < P; j++) {
      double *base = data + SE * (blk * R * P + j);
      tw_pair<VW> w[R];
      const bool twj = TW && j > 0;
      if (twj) {
        const tw_place at = tw_place_of(tw, j, R, grouped, g);
#pragma GCC unroll 8
        for (int k = 1; k < R; k++) w[k] = tw_bcast<VW>(at, k);
      }
#pragma GCC unroll 4
      for (int v = 0; v < NV; v++) {
        T x[R];
#pragma GCC unroll 8
        for (int t = 0; t < R; t++) x[t] = ld<VW>(base + SE * t * P + 2 * VW * v);
        if (S == 1 && twj)
#pragma GCC unroll 8
          for (int t = 1; t < R; t++) x[t] = cmul_tw<VW>(x[t], w[t]);
        dft<VW, R, S>::run(x);
        if (S == -1 && twj)
#pragma GCC unroll 8
          for (int t = 1; t < R; t++) x[t] = cmul_tw_conj<VW>(x[t], w[t]);
#pragma GCC unroll 8
        for (int t = 0; t < R; t++) st<VW>(base + SE * t * P + 2 * VW * v, x[t]);
      }
    }
  }
}

template <int C, int S, bool TW>
void strip_stage_r(int r, double *data, int64_t m, int64_t P,
                   const double *tw, int g) {
  switch (r) {
    case 2: strip_stage<C, 2, S, TW>(data, m, P, tw, g); break;
    case 3: strip_stage<C, 3, S, TW>(data, m, P, tw, g); break;
    case 4: strip_stage<C, 4, S, TW>(data, m, P, tw, g); break;
    case 5: strip_stage<C, 5, S, TW>(data, m, P, tw, g); break;
    case 7: strip_stage<C, 7, S, TW>(data, m, P, tw, g); break;
    default: strip_stage<C, 8, S, TW>(data, m, P, tw, g); break;
  }
}

template <int C>
void strip_transform(const fft_plan *plan, double *data, int dir) {
  const int64_t n = plan->n;
  const int g = plan->tw_group;
  if (dir == FFT_FORWARD) {
    int64_t P = n;
    for (int s = plan->nf - 1; s >= 0; s--) {
      int r = plan->radix[s];
      P /= r;
      if (s > 0)
        strip_stage_r<C, -1, true>(r, data, n / (P * r), P, plan->stage_tw[s],
                                   g);
      else
        strip_stage_r<C, -1, false>(r, data, n / (P * r), P, nullptr, g);
    }
  } else {
    int64_t P = 1;
    for (int s = 0; s < plan->nf; s++) {
      int r = plan->radix[s];
      if (s > 0)
        strip_stage_r<C, 1, true>(r, data, n / (P * r), P, plan->stage_tw[s],
                                  g);
      else
        strip_stage_r<C, 1, false>(r, data, n / (P * r), P, nullptr, g);
      P *= r;
    }
  }
}

// d = x * y (Conj: x * conj(y)) for one element of C points.
template <int C, bool Conj>
inline void elem_mul(double *d, const double *x, const double *y) {
  typedef typename cv<VW>::T T;
#pragma GCC unroll 4
  for (int v = 0; v < C / VW; v++) {
    T yv = ld<VW>(y + 2 * VW * v);
    if (Conj) yv = conj<VW>(yv);
    st<VW>(d + 2 * VW * v, cmul<VW>(ld<VW>(x + 2 * VW * v), yv));
  }
}

// Rows of a strip are a row length apart, a pattern the hardware
// prefetchers do not follow: while row r is gathered, row r of the next
// strip is asked for.
template <int C> inline void prefetch_row(const double *p) {
#pragma GCC unroll 4
  for (int l = 0; l < 2 * C; l += 8) __builtin_prefetch(p + l, 0, 3);
}

// d = x * y * b (Conj: x * conj(y) * conj(b)) for one element of C points,
// b one point for all of them as an expanded pair.
template <int C, bool Conj>
inline void elem_mul_tw(double *d, const double *x, const double *y,
                        const tw_pair<VW> &b) {
  typedef typename cv<VW>::T T;
#pragma GCC unroll 4
  for (int v = 0; v < C / VW; v++) {
    T yv = ld<VW>(y + 2 * VW * v);
    if (Conj) yv = conj<VW>(yv);
    T p = cmul<VW>(ld<VW>(x + 2 * VW * v), yv);
    st<VW>(d + 2 * VW * v, Conj ? cmul_tw_conj<VW>(p, b) : cmul_tw<VW>(p, b));
  }
}

// A strip through the column transform: element r of the strip is point
// (r, c..c+C-1) of the matrix of rows nb points long.  Forward: gathered
// (times wt, the negacyclic weights, when given), transformed, and put back
// in natural order times the twiddles base[r] * step[r]; inverse: the
// converse, the twiddles conjugated at the gather and wt at the scatter.
// scratch holds n1 elements.  The rows of the strip at column next_c of
// next (null: none) are prefetched.  The twiddles are formed as they are
// applied: an array of them per strip would be as large as the strip.
template <int C>
void strip_pass(const fft_plan *plan, double *data, int64_t nb, int64_t c,
                double *scratch, const double *base, const double *step,
                const double *wt, int dir, const double *next,
                int64_t next_c) {
  constexpr int64_t SE = 2 * C;
  const int64_t n1 = plan->n;
  const uint32_t *perm = plan->perm;
  double *col = data + 2 * c;
  if (dir == FFT_FORWARD) {
    for (int64_t r = 0; r < n1; r++) {
      const double *row = col + 2 * r * nb;
      if (next) prefetch_row<C>(next + 2 * (r * nb + next_c));
      if (wt)
        elem_mul<C, false>(scratch + SE * r, row, wt + SE * r);
      else
        memcpy(scratch + SE * r, row, 8 * SE);
    }
    strip_transform<C>(plan, scratch, FFT_FORWARD);
    for (int64_t r = 0; r < n1; r++)
      elem_mul_tw<C, false>(col + 2 * r * nb, scratch + SE * perm[r],
                            step + SE * r,
                            tw_expand<VW>(base[2 * r], base[2 * r + 1]));
  } else {
    for (int64_t r = 0; r < n1; r++) {
      const double *row = col + 2 * r * nb;
      if (next) prefetch_row<C>(next + 2 * (r * nb + next_c));
      elem_mul_tw<C, true>(scratch + SE * perm[r], row, step + SE * r,
                           tw_expand<VW>(base[2 * r], base[2 * r + 1]));
    }
    strip_transform<C>(plan, scratch, FFT_INVERSE);
    for (int64_t r = 0; r < n1; r++) {
      double *row = col + 2 * r * nb;
      if (wt)
        elem_mul<C, true>(row, scratch + SE * r, wt + SE * r);
      else
        memcpy(row, scratch + SE * r, 8 * SE);
    }
  }
}

void strip_pass_any(const fft_plan *plan, double *data, int64_t nb,
                    int64_t c, int cols, double *scratch, const double *base,
                    const double *step, const double *wt, int dir,
                    const double *next, int64_t next_c) {
  if (cols == 16)
    strip_pass<16>(plan, data, nb, c, scratch, base, step, wt, dir, next,
                   next_c);
  else
    strip_pass<8>(plan, data, nb, c, scratch, base, step, wt, dir, next,
                  next_c);
}

// d[r][k] = x[r] * y[r][k]: one root per row times cols per row.
void strip_roots(double *d, const double *x, const double *y, int64_t n1,
                 int cols) {
  const int nv = cols / VW;
  for (int64_t r = 0; r < n1; r++) {
    const tw_pair<VW> xv = tw_expand<VW>(x[2 * r], x[2 * r + 1]);
    for (int v = 0; v < nv; v++)
      st<VW>(d + 2 * cols * r + 2 * VW * v,
             cmul_tw<VW>(ld<VW>(y + 2 * cols * r + 2 * VW * v), xv));
  }
}

#if FFT_KERNEL_WIDTH >= 2
// v * w exactly as hi + lo by one fused multiply-add.
inline typename cv<VW>::T fms(typename cv<VW>::T a, typename cv<VW>::T b,
                              typename cv<VW>::T c) {
#if FFT_KERNEL_WIDTH == 4
  return (typename cv<VW>::T)_mm512_fmsub_pd((__m512d)a, (__m512d)b,
                                             (__m512d)c);
#else
  return (typename cv<VW>::T)_mm256_fmsub_pd((__m256d)a, (__m256d)b,
                                             (__m256d)c);
#endif
}

// Horner's rule modulo a prime q < 2^48 in doubles, every lane its own
// sum, taken in order of the coefficients.  A product a*u is split exactly
// into hi + lo by a fused multiply-add; the rounded quotient of hi by q (the
// 1.5 * 2^52 addition rounds to an integer) is taken off exactly by
// another, so that values stay within 2q of 0 and every step is exact.
// Groups of four vectors: acc[r] (vector r of a group, in and out) becomes
// acc[r] * u + rint(c[(4g + r)*D ...] * scale) for each group g in turn,
// the four chains side by side.  c * scale is rounded as the rounding to
// limbs rounds it (no fused multiply-add there).
__attribute__((optimize("fp-contract=off"))) void check_horner(
    const double *c, int64_t ngroups, double scale, const double *k,
    double *acc) {
  typedef typename cv<VW>::T T;
  constexpr int D = 2 * VW;
  T vu, vq, vqi, vs, magic;
  for (int l = 0; l < D; l++) {
    vu[l] = k[0];
    vq[l] = k[1];
    vqi[l] = k[2];
    vs[l] = scale;
    magic[l] = 6755399441055744.0;
  }
  T a[4];
  for (int r = 0; r < 4; r++) a[r] = ld<VW>(acc + D * r);
  for (int64_t g = 0; g < ngroups; g++) {
#pragma GCC unroll 4
    for (int r = 0; r < 4; r++) {
      T hi = a[r] * vu;
      T lo = fms(a[r], vu, hi);
      T kh = (hi * vqi + magic) - magic;
      T x = (ld<VW>(c + D * (4 * g + r)) * vs + magic) - magic;
      T kx = (x * vqi + magic) - magic;
      // hi - kh*q and x - kx*q, both exact.
      a[r] = (fms(kh, vq, hi) * -1.0 + lo) - fms(kx, vq, x);
    }
  }
  for (int r = 0; r < 4; r++) st<VW>(acc + D * r, a[r]);
}
constexpr fft_check_kernel check_kernel = check_horner;
#else
// Without fused multiply-adds the scalar evaluation serves.
constexpr fft_check_kernel check_kernel = nullptr;
#endif

}  // namespace

#include "fftmul/fft_cut_impl.h"

// Rows: forward, inverse; columns: radix index 1..6 = 8, 4, 2, 3, 5, 7.  The
// radix-2 butterfly has no direction, so one function serves both rows.
extern const fft_kernel_set FFT_KERNEL_SET = {
    FFT_KERNEL_NAME,
    {{nullptr, k_first<8, -1>, k_first<4, -1>, k_first<2, -1>,
      k_first<3, -1>, k_first<5, -1>, k_first<7, -1>},
     {nullptr, k_first<8, 1>, k_first<4, 1>, k_first<2, -1>, k_first<3, 1>,
      k_first<5, 1>, k_first<7, 1>}},
    {{nullptr, nullptr, nullptr, k_twiddle_first<2>, nullptr, nullptr,
      nullptr},
     {nullptr, k_twiddle_first<8>, k_twiddle_first<4>, k_twiddle_first<2>,
      k_twiddle_first<3>, k_twiddle_first<5>, k_twiddle_first<7>}},
    {{nullptr, k_twiddle_after<8>, k_twiddle_after<4>, k_twiddle_after<2>,
      k_twiddle_after<3>, k_twiddle_after<5>, k_twiddle_after<7>},
     {nullptr, nullptr, nullptr, k_twiddle_after<2>, nullptr, nullptr,
      nullptr}},
    cut_pieces,
    cmul_to,
    pair_rows,
    strip_pass_any,
    strip_roots,
    check_kernel,
    2 * FFT_KERNEL_WIDTH,
    FFT_KERNEL_WIDTH,
};

// Self-checks of FFT products: the coefficient convolution evaluated at a
// random point modulo a prime, inputs against output, for wrapped products.
// The point x satisfies x^n = 1 (cyclic) or x^n = -1 (negacyclic) for the n
// coefficients of the convolution, so that the product of the inputs'
// values is the output's value exactly when the convolution is right, and
// it changes from product to product, so that no fixed pattern of errors
// can hide from every check.
#include <emmintrin.h>

#include <mutex>

#include "fftmul/fft_kernels.h"
#include "fftmul/fftmul.h"
#include "limbs/limbs.h"

#define VX_UNIT "fftmul"

namespace {

typedef unsigned __int128 u128;

// A prime q = k*2n + 1 below 2^48 (the vector kernels evaluate in doubles
// exactly) and psi of order 2n modulo q (psi^n = -1), per length.  The
// search costs up to milliseconds, so the last few lengths are kept.
struct prime_entry {
  int64_t n;
  uint64_t q, psi;
};
constexpr int PRIME_CACHE = 16;
prime_entry prime_cache[PRIME_CACHE];
int prime_cache_next = 0;
std::mutex prime_mutex;

prime_entry prime_for(int64_t n) {
  {
    std::lock_guard<std::mutex> lock(prime_mutex);
    for (const prime_entry &e : prime_cache)
      if (e.n == n) return e;
  }
  const uint64_t step = 2 * (uint64_t)n;
  uint64_t q = 0;
  for (uint64_t k = ((uint64_t(1) << FFT_CHECK_PRIME_BITS) - 1) / step; k >= 1;
       k--)
    if (is_prime(k * step + 1)) {
      q = k * step + 1;
      break;
    }
  VX_ASSERT(q != 0);
  uint64_t psi = 0;
  for (uint64_t z = 2;; z++) {
    psi = pow_mod(z, (q - 1) / step, q);
    if (pow_mod(psi, (uint64_t)n, q) == q - 1) break;
  }
  prime_entry e = {n, q, psi};
  std::lock_guard<std::mutex> lock(prime_mutex);
  prime_cache[prime_cache_next] = e;
  prime_cache_next = (prime_cache_next + 1) % PRIME_CACHE;
  return e;
}

inline uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t q) {
  return (uint64_t)((u128)a * b % q);
}

// Shoup's product by a fixed w: w' = floor(w 2^64 / q); a*w mod q in
// [0, 2q) by two products, for a < 2^64.
inline uint64_t shoup(uint64_t w, uint64_t q) {
  return (uint64_t)(((u128)w << 64) / q);
}
inline uint64_t mul_shoup(uint64_t a, uint64_t w, uint64_t ws, uint64_t q) {
  uint64_t h = (uint64_t)(((u128)a * ws) >> 64);
  return a * w - h * q;
}

// A coefficient (an integer held in a double, rounded) modulo q, in
// [0, q).
inline uint64_t coeff_mod(double c, uint64_t q) {
  int64_t v = _mm_cvtsd_si64(_mm_set_sd(c));
  const int64_t sq = (int64_t)q;
  if (v >= sq || v <= -sq) v %= sq;
  return (uint64_t)(v < 0 ? v + sq : v);
}

}  // namespace

void fft_check_point_new(fft_check_point *pt, int64_t n, int neg) {
  prime_entry e = prime_for(n);
  pt->n = n;
  pt->q = e.q;
  // Odd powers of psi are the points with x^n = -1, even ones x^n = 1.
  uint64_t j = mp_check_random() % (2 * (uint64_t)n);
  j = neg ? (j | 1) : (j & ~(uint64_t)1);
  if (!neg && j == 0) j = 2 % (2 * (uint64_t)n);
  pt->x = pow_mod(e.psi, j, e.q);
}

// Eight runs of Horner's rule side by side, each over an eighth of the
// coefficients (c[k*stride] * scale, rounded), so that the products of one
// do not wait for the others'.
static uint64_t eval_scalar(const fft_check_point *pt, const double *c,
                            int64_t count, int64_t stride, double scale) {
  const uint64_t q = pt->q, x = pt->x, xs = shoup(x, q);
  constexpr int RUNS = 8;
  const int64_t part = count / RUNS;
  uint64_t acc[RUNS] = {};
  // The top coefficients beyond RUNS * part belong to the last run.
  for (int64_t k = count - 1; k >= RUNS * part; k--) {
    uint64_t t = mul_shoup(acc[RUNS - 1], x, xs, q);
    t = (t >= q ? t - q : t) + coeff_mod(c[k * stride] * scale, q);
    acc[RUNS - 1] = t >= q ? t - q : t;
  }
  for (int64_t k = part - 1; k >= 0; k--) {
#pragma GCC unroll 8
    for (int r = 0; r < RUNS; r++) {
      uint64_t t = mul_shoup(acc[r], x, xs, q);
      t = (t >= q ? t - q : t) +
          coeff_mod(c[(r * part + k) * stride] * scale, q);
      acc[r] = t >= q ? t - q : t;
    }
  }
  // Run r starts at coefficient r * part.
  const uint64_t xp = pow_mod(x, (uint64_t)part, q);
  uint64_t v = 0;
  for (int r = RUNS - 1; r >= 0; r--) v = (mul_mod(v, xp, q) + acc[r]) % q;
  return v;
}

// A lane value of the vector kernel (an integer in a double, within about
// 2q of 0) in [0, q).
static uint64_t lane_mod(double v, uint64_t q) {
  int64_t x = (int64_t)v % (int64_t)q;
  return (uint64_t)(x < 0 ? x + (int64_t)q : x);
}

void fft_check_stream_begin(fft_check_stream *s, const fft_check_point *pt,
                            int64_t first, int pairs, double scale) {
  const fft_kernel_set *ks = fft_current_kernels();
  s->pt = pt;
  s->kernel = ks->check_horner;
  s->lanes = ks->check_lanes;
  VX_ASSERT(s->lanes <= FFT_CHECK_MAX_LANES);
  s->pairs = pairs;
  s->scale = scale;
  s->first = first;
  s->next = first;
  s->groups = 0;
  s->npend = 0;
  s->loose = 0;
  s->step_count = -1;
  s->pw = pow_mod(pt->x, (uint64_t)first, pt->q);
  for (double &a : s->acc) a = 0.0;
  // One group moves 4D doubles on: 4D coefficients, or 2D in pairs.
  const int64_t G = 4 * s->lanes;
  const uint64_t q = pt->q;
  const uint64_t u = inv_mod(pow_mod(pt->x, (uint64_t)(pairs ? G / 2 : G), q), q);
  // u balanced around 0 keeps every product of the kernel below 2^97.
  s->k[0] = u > q / 2 ? -(double)(q - u) : (double)u;
  s->k[1] = (double)q;
  s->k[2] = 1.0 / (double)q;
}

void fft_check_stream_add(fft_check_stream *s, const double *c,
                          int64_t count) {
  const uint64_t q = s->pt->q;
  if (!s->kernel) {
    // One by one, each piece weighted by the power of its first coefficient.
    VX_ASSERT(!s->pairs);
    uint64_t v = eval_scalar(s->pt, c, count, 1, s->scale);
    s->loose = (s->loose + mul_mod(v, s->pw, q)) % q;
    if (count != s->step_count) {
      s->step_count = count;
      s->step_pw = pow_mod(s->pt->x, (uint64_t)count, q);
    }
    s->pw = mul_mod(s->pw, s->step_pw, q);
    s->next += count;
    return;
  }
  const int64_t G = 4 * s->lanes;
  if (s->npend > 0) {
    int64_t take = G - s->npend < count ? G - s->npend : count;
    for (int64_t i = 0; i < take; i++) s->pend[s->npend + i] = c[i];
    s->npend += take;
    c += take;
    count -= take;
    if (s->npend < G) return;
    s->kernel(s->pend, 1, s->scale, s->k, s->acc);
    s->groups++;
    s->npend = 0;
  }
  const int64_t ng = count / G;
  if (ng > 0) s->kernel(c, ng, s->scale, s->k, s->acc);
  s->groups += ng;
  for (int64_t i = ng * G; i < count; i++) s->pend[s->npend++] = c[i];
}

uint64_t fft_check_stream_end(fft_check_stream *s) {
  const fft_check_point *pt = s->pt;
  const uint64_t q = pt->q, x = pt->x;
  if (!s->kernel) return s->loose;
  const int64_t D = s->lanes, G = 4 * D;
  const int64_t step = s->pairs ? G / 2 : G;
  uint64_t v = 0;
  if (s->groups > 0) {
    // Vector r, lane l of group g stands at coefficient first + g*step +
    // (r*D + l) (pairs: (r*D + l)/2, plus the half length for odd l); the
    // sums hold group g times u^(groups - 1 - g).
    uint64_t re = 0, im = 0;
    for (int64_t i = G - 1; i >= 0; i--) {
      uint64_t a = lane_mod(s->acc[i], q);
      if (!s->pairs) {
        re = (mul_mod(re, x, q) + a) % q;
      } else if (i % 2 == 0) {
        re = (mul_mod(re, x, q) + a) % q;
      } else {
        im = (mul_mod(im, x, q) + a) % q;
      }
    }
    if (s->pairs) {
      // Odd lanes were taken one power of x apart too.
      v = (re + mul_mod(im, pow_mod(x, (uint64_t)s->half, q), q)) % q;
    } else {
      v = re;
    }
    v = mul_mod(v, pow_mod(x, (uint64_t)(s->first + (s->groups - 1) * step), q),
                q);
  }
  if (s->npend > 0) {
    // The last doubles, short of a group.
    const int64_t at = s->groups * step;
    uint64_t t;
    if (!s->pairs) {
      t = eval_scalar(pt, s->pend, s->npend, 1, s->scale);
      t = mul_mod(t, pow_mod(x, (uint64_t)(s->first + at), q), q);
    } else {
      uint64_t tr = eval_scalar(pt, s->pend, (s->npend + 1) / 2, 2, s->scale);
      uint64_t ti = eval_scalar(pt, s->pend + 1, s->npend / 2, 2, s->scale);
      t = (tr + mul_mod(ti, pow_mod(x, (uint64_t)s->half, q), q)) % q;
      t = mul_mod(t, pow_mod(x, (uint64_t)(s->first + at), q), q);
    }
    v = (v + t) % q;
  }
  return v;
}

uint64_t fft_check_eval(const fft_check_point *pt, const double *c,
                        int64_t count, int64_t stride, double scale) {
  if (stride != 1) return eval_scalar(pt, c, count, stride, scale);
  fft_check_stream s;
  fft_check_stream_begin(&s, pt, 0, 0, scale);
  fft_check_stream_add(&s, c, count);
  return fft_check_stream_end(&s);
}

uint64_t fft_check_eval_coeffs(const fft_check_point *pt, const double *c,
                               int64_t fft_len, int neg, double scale) {
  if (!neg) return fft_check_eval(pt, c, 2 * fft_len, 1, scale);
  if (fft_current_kernels()->check_horner) {
    // Right-angle: coefficient j in the real part, j + fft_len in the
    // imaginary part of point j: the doubles in pairs.
    fft_check_stream s;
    fft_check_stream_begin(&s, pt, 0, 1, scale);
    s.half = fft_len;
    fft_check_stream_add(&s, c, 2 * fft_len);
    return fft_check_stream_end(&s);
  }
  uint64_t lo = fft_check_eval(pt, c, fft_len, 2, scale);
  uint64_t hi = fft_check_eval(pt, c + 1, fft_len, 2, scale);
  uint64_t xl = pow_mod(pt->x, (uint64_t)fft_len, pt->q);
  return (mul_mod(hi, xl, pt->q) + lo) % pt->q;
}

bool fft_check_values(const fft_check_point *pt, uint64_t a, uint64_t b,
                      uint64_t c) {
  return mul_mod(a, b, pt->q) == c;
}

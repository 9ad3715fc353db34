// Self-checks of FFT products: the coefficient convolution evaluated at a
// random point modulo a prime, inputs against output, for wrapped products.
// The point x satisfies x^n = 1 (cyclic) or x^n = -1 (negacyclic) for the n
// coefficients of the convolution, so that the product of the inputs'
// values is the output's value exactly when the convolution is right, and
// it changes from product to product, so that no fixed pattern of errors
// can hide from every check.
#include <emmintrin.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "fftmul/fft_kernels.h"
#include "fftmul/fftmul.h"
#include "limbs/limbs.h"

#define VX_UNIT "fftmul"

namespace {

typedef unsigned __int128 u128;

std::atomic<uint64_t> point_state{0};

uint64_t next_random() {
  uint64_t s = point_state.load(std::memory_order_relaxed);
  if (s == 0) {
    uint64_t seed = ((uint64_t)time(nullptr) << 20) ^ (uint64_t)getpid() ^
                    0x2545f4914f6cdd1dULL;
    point_state.compare_exchange_strong(s, seed | 1);
  }
  // splitmix64 over an atomic counter.
  uint64_t z =
      point_state.fetch_add(0x9e3779b97f4a7c15ULL) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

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
  int64_t v = _mm_cvtsd_si64(_mm_set_sd(c)) % (int64_t)q;
  return (uint64_t)(v < 0 ? v + (int64_t)q : v);
}

}  // namespace

void fft_check_point_new(fft_check_point *pt, int64_t n, int neg) {
  prime_entry e = prime_for(n);
  pt->n = n;
  pt->q = e.q;
  // Odd powers of psi are the points with x^n = -1, even ones x^n = 1.
  uint64_t j = next_random() % (2 * (uint64_t)n);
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
// q of 0) in [0, q).
static uint64_t lane_mod(double v, uint64_t q) {
  int64_t x = (int64_t)v % (int64_t)q;
  return (uint64_t)(x < 0 ? x + (int64_t)q : x);
}

// The value of count doubles by the vector kernel into *out; false when it
// cannot serve them.  pairs = 0: double d is coefficient d; pairs = 1:
// double 2j is coefficient j and double 2j + 1 coefficient j + count/2.
static bool eval_vector(const fft_check_point *pt, const double *c,
                        int64_t count, double scale, int pairs,
                        uint64_t *out) {
  const fft_kernel_set *ks = fft_current_kernels();
  const int64_t D = ks->check_lanes;
  const uint64_t q = pt->q, x = pt->x;
  if (!ks->check_horner || count % (4 * D) != 0 || D > 16)
    return false;
  const int64_t nvec = count / D, part = nvec / 4;
  // One vector step moves D coefficients on, or D/2 in pairs.
  const int64_t step = pairs ? D / 2 : D;
  const uint64_t w = pow_mod(x, (uint64_t)step, q);
  // w balanced around 0 keeps every product of the kernel below 2^51.
  const double k[3] = {w > q / 2 ? -(double)(q - w) : (double)w, (double)q,
                       1.0 / (double)q};
  double acc[4 * 16];
  ks->check_horner(c, nvec, scale, k, acc);
  // Lane l of run r stands at coefficient r*part*step + l (pairs: l/2, plus
  // count/2 for odd l).
  const uint64_t xr = pow_mod(x, (uint64_t)(part * step), q);
  const uint64_t xh = pairs ? pow_mod(x, (uint64_t)(count / 2), q) : 1;
  uint64_t v = 0;
  for (int r = 3; r >= 0; r--) {
    uint64_t run = 0;
    if (!pairs) {
      for (int64_t l = D - 1; l >= 0; l--)
        run = (mul_mod(run, x, q) + lane_mod(acc[D * r + l], q)) % q;
    } else {
      uint64_t re = 0, im = 0;
      for (int64_t l = D - 2; l >= 0; l -= 2) {
        re = (mul_mod(re, x, q) + lane_mod(acc[D * r + l], q)) % q;
        im = (mul_mod(im, x, q) + lane_mod(acc[D * r + l + 1], q)) % q;
      }
      run = (re + mul_mod(im, xh, q)) % q;
    }
    v = (mul_mod(v, xr, q) + run) % q;
  }
  *out = v;
  return true;
}

uint64_t fft_check_eval(const fft_check_point *pt, const double *c,
                        int64_t count, int64_t stride, double scale) {
  uint64_t v;
  if (stride == 1 && eval_vector(pt, c, count, scale, 0, &v)) return v;
  return eval_scalar(pt, c, count, stride, scale);
}

uint64_t fft_check_eval_coeffs(const fft_check_point *pt, const double *c,
                               int64_t fft_len, int neg, double scale) {
  if (!neg) return fft_check_eval(pt, c, 2 * fft_len, 1, scale);
  uint64_t v;
  if (eval_vector(pt, c, 2 * fft_len, scale, 1, &v)) return v;
  // Right-angle: coefficient j in the real part, j + fft_len in the
  // imaginary part of point j.
  uint64_t lo = fft_check_eval(pt, c, fft_len, 2, scale);
  uint64_t hi = fft_check_eval(pt, c + 1, fft_len, 2, scale);
  uint64_t xl = pow_mod(pt->x, (uint64_t)fft_len, pt->q);
  return (mul_mod(hi, xl, pt->q) + lo) % pt->q;
}

bool fft_check_values(const fft_check_point *pt, uint64_t a, uint64_t b,
                      uint64_t c) {
  return mul_mod(a, b, pt->q) == c;
}

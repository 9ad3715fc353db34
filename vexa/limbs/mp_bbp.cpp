// Hexadecimal digits of pi at a given position without the digits before
// them, by the Bailey-Borwein-Plouffe formula
//
//   pi = sum_k 16^-k (4/(8k+1) - 2/(8k+4) - 1/(8k+5) - 1/(8k+6)),
//
// in exact word arithmetic: frac(16^d pi) is the sum over k of the
// fractional parts of 16^(d-k) times the four fractions, each taken to 128
// bits.  Only the floor of each part is lost, so the error is bounded by the
// number of parts alone (see mp_bbp_error_units).
#include <atomic>

#include "limbs/limbs_internal.h"
#include "limbs/mp_bbp_chain.h"

typedef unsigned __int128 u128;

namespace {

// (hi*2^64) mod m; needs hi < m.
inline mp_limb mod_shifted(mp_limb hi, mp_limb m) {
#if defined(__x86_64__)
  mp_limb q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"((mp_limb)0), "d"(hi), "rm"(m)
          : "cc");
  (void)q;
  return r;
#else
  return (mp_limb)((((u128)hi) << 64) % m);
#endif
}

// floor(2^128 c / m) for c < m.
u128 frac128(mp_limb c, mp_limb m) {
  u128 n = (u128)c << 64;
  mp_limb hi = (mp_limb)(n / m);
  mp_limb r = (mp_limb)(n % m);
  mp_limb lo = (mp_limb)(((u128)r << 64) / m);
  return ((u128)hi << 64) | lo;
}

// 2^e mod m for any e >= 0 and m >= 1, by plain binary powering.
mp_limb pow2_mod(uint64_t e, mp_limb m) {
  mp_limb r = 1 % m, b = 2 % m;
  for (; e; e >>= 1) {
    if (e & 1) r = (mp_limb)(((u128)r * b) % m);
    b = (mp_limb)(((u128)b * b) % m);
  }
  return r;
}

// floor(2^128 frac(2^e / m)) for odd m, the reference way.
u128 part_slow(uint64_t e, mp_limb m) { return frac128(pow2_mod(e, m), m); }

// x^2 * 2^-64 mod m, for odd m < 2^63, x < m, inv = m^-1 mod 2^64.  The low
// words of x^2 and q*m agree, so the difference of their high words is
// (x^2 - q m) / 2^64, in (-m, m).
inline mp_limb redc_square(mp_limb x, mp_limb m, mp_limb inv) {
  u128 t = (u128)x * x;
  mp_limb q = (mp_limb)t * inv;
  mp_limb h = (mp_limb)(((u128)q * m) >> 64);
  mp_limb th = (mp_limb)(t >> 64);
  mp_limb u = th - h;
  return th < h ? u + m : u;
}

// m^-1 mod 2^64 for odd m: 3m xor 2 is right in 5 bits, and each Newton
// step doubles that.  Inline, so that the lanes of a group overlap.
inline mp_limb inv_odd(mp_limb m) {
  mp_limb x = (3 * m) ^ 2;
  for (int i = 0; i < 4; i++) x *= 2 - m * x;
  return x;
}

inline mp_limb double_mod(mp_limb x, mp_limb m) {
  x <<= 1;
  return x >= m ? x - m : x;
}

// floor(2^128 r / m) for r < m odd, given s = r*2^128 mod m: r*2^128 - s is
// a multiple of m, so the quotient is -s * m^-1 modulo 2^128 (exact, being
// below 2^128).  inv = m^-1 mod 2^64 is lifted to 128 bits on the way.
inline u128 part_from_residue(mp_limb s, mp_limb m, mp_limb inv) {
  mp_limb h = (mp_limb)(((u128)m * inv) >> 64);
  mp_limb inv_hi = -(h * inv);
  u128 p = (u128)s * inv + ((u128)(s * inv_hi) << 64);
  return -p;
}

constexpr int LANES = 4;

// The four parts of term k < d, n = d - k >= 1, summed as
// part(8k+1, 2^(4n+2)) - part(2k+1, 2^(4n-1)) - part(8k+5, 2^(4n))
// - part(4k+3, 2^(4n-1)), where 2/(8k+4) = 1/(2(2k+1)) and
// 1/(8k+6) = 1/(2(4k+3)) have been turned into odd moduli.  The four
// residues 2^(4n+127) mod m share one chain of squarings (Montgomery form,
// R = 2^64, so the chain computes 2^(4n+63) in that form) and are then
// doubled to their own exponents.
inline u128 term(uint64_t d, uint64_t k) {
  const mp_limb m[LANES] = {8 * k + 1, 2 * k + 1, 8 * k + 5, 4 * k + 3};
  mp_limb inv[LANES], x[LANES];
  for (int j = 0; j < LANES; j++) inv[j] = mp_inv_odd(m[j]);
  uint64_t a = 4 * (d - k) + 63;
  // Start with the top bits of a while 2^v stays below the smallest
  // modulus (2k + 1 >= 3): one division puts 2^v into Montgomery form.
  int bit = 63 - __builtin_clzll(a);
  int limit = 63 - __builtin_clzll(m[1]);
  uint64_t v = 1;
  while (bit > 0) {
    uint64_t w = 2 * v + ((a >> (bit - 1)) & 1);
    if (w > (uint64_t)limit) break;
    v = w;
    bit--;
  }
  for (int j = 0; j < LANES; j++) x[j] = mod_shifted((mp_limb)1 << v, m[j]);
  for (bit--; bit >= 0; bit--) {
    for (int j = 0; j < LANES; j++) x[j] = redc_square(x[j], m[j], inv[j]);
    if ((a >> bit) & 1)
      for (int j = 0; j < LANES; j++) x[j] = double_mod(x[j], m[j]);
  }
  // 8k+1 takes 2^(4n+130), 8k+5 2^(4n+128).
  x[0] = double_mod(double_mod(double_mod(x[0], m[0]), m[0]), m[0]);
  x[2] = double_mod(x[2], m[2]);
  u128 f[LANES];
  for (int j = 0; j < LANES; j++) f[j] = part_from_residue(x[j], m[j], inv[j]);
  return f[0] - f[1] - f[2] - f[3];
}

// Term k < d the reference way (any k, including k = 0 where 2k+1 = 1).
u128 term_slow(uint64_t d, uint64_t k) {
  uint64_t n = d - k;
  return part_slow(4 * n + 2, 8 * k + 1) - part_slow(4 * n - 1, 2 * k + 1) -
         part_slow(4 * n, 8 * k + 5) - part_slow(4 * n - 1, 4 * k + 3);
}

// Terms whose moduli are all below 2^32 go through the vector chains, eight
// terms (32 lanes) at a time; the chains work in Montgomery form with
// R = 2^32, so they run the exponent 4n + 95 to reach 2^(4n+127).  Where
// the processor has AVX-512 IFMA, the terms with moduli below 2^52 do the
// same with R = 2^52 (exponent 4n + 75).
constexpr int GROUP_TERMS = 8;
constexpr int GROUP_LANES = 4 * GROUP_TERMS;
// The last k whose largest modulus, 8k + 5, is below 2^32 (2^52).
constexpr uint64_t GROUP_MAX_K = ((uint64_t(1) << 32) - 6) / 8;
constexpr uint64_t GROUP52_MAX_K = ((uint64_t(1) << 52) - 6) / 8;

// 2^e mod m for e < 64, 2 < m < 2^52 and 2^e / m < 2^50: the quotient from
// a double, which is within one of the truth, then one correction.
inline uint64_t pow2_small_mod(int e, uint64_t m) {
  uint64_t num = uint64_t(1) << e;
  uint64_t q = (uint64_t)((double)num * (1.0 / (double)m));
  int64_t r = (int64_t)(num - q * m);
  if (r < 0) r += (int64_t)m;
  if (r >= (int64_t)m) r -= (int64_t)m;
  return (uint64_t)r;
}

// rbits: the chain's Montgomery R = 2^rbits (32 or 52).
u128 group_terms(uint64_t d, uint64_t k0, mp_bbp_chain_fn chain, int rbits) {
  alignas(64) uint64_t x[GROUP_LANES], m[GROUP_LANES], inv[GROUP_LANES],
      a[GROUP_LANES];
  for (int i = 0; i < GROUP_TERMS; i++) {
    uint64_t k = k0 + i;
    uint64_t e = 4 * (d - k) + 127 - rbits;
    const uint64_t mk[4] = {8 * k + 1, 2 * k + 1, 8 * k + 5, 4 * k + 3};
    for (int j = 0; j < 4; j++) {
      m[4 * i + j] = mk[j];
      inv[4 * i + j] = inv_odd(mk[j]);
      a[4 * i + j] = e;
    }
  }
  // The chains start from 2^v in Montgomery form, v = a >> R, for the fewest
  // steps R that keep 2^(v+rbits) within a word and 2^(v+rbits) / m below
  // 2^50.
  int R = 0;
  for (int l = 0; l < GROUP_LANES; l++) {
    int64_t lim = 50 - rbits + (63 - __builtin_clzll(m[l]));
    if (lim > 63 - rbits) lim = 63 - rbits;
    while ((int64_t)(a[l] >> R) > lim) R++;
  }
  for (int l = 0; l < GROUP_LANES; l++)
    x[l] = pow2_small_mod((int)(a[l] >> R) + rbits, m[l]);
  chain(x, m, inv, a, R, GROUP_LANES);
  u128 s = 0;
  for (int i = 0; i < GROUP_TERMS; i++) {
    const uint64_t *xi = x + 4 * i, *mi = m + 4 * i, *ii = inv + 4 * i;
    // 8k+1 takes 2^(4n+130), 8k+5 2^(4n+128).
    mp_limb x0 = double_mod(double_mod(double_mod(xi[0], mi[0]), mi[0]), mi[0]);
    mp_limb x2 = double_mod(xi[2], mi[2]);
    s += part_from_residue(x0, mi[0], ii[0]) -
         part_from_residue(xi[1], mi[1], ii[1]) -
         part_from_residue(x2, mi[2], ii[2]) -
         part_from_residue(xi[3], mi[3], ii[3]);
  }
  return s;
}

std::atomic<mp_bbp_chain_fn> chain_kernel{nullptr};
// The 52-bit chains of the current set, or null (scalar terms instead).
std::atomic<mp_bbp_chain_fn> chain52_kernel{nullptr};

mp_bbp_chain_fn chain52_of(mp_bbp_chain_fn chain) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (chain == mp_bbp_chain_avx512 && __builtin_cpu_supports("avx512ifma"))
    return mp_bbp_chain52_ifma;
#endif
  (void)chain;
  return nullptr;
}

mp_bbp_chain_fn chain_of(mp_bbp_kernels kind) {
  switch (kind) {
    case MP_BBP_KERNELS_PORTABLE:
      return mp_bbp_chain_portable;
#if defined(__x86_64__)
    case MP_BBP_KERNELS_AVX2:
      return mp_bbp_chain_avx2;
    case MP_BBP_KERNELS_AVX512:
      return mp_bbp_chain_avx512;
#else
    case MP_BBP_KERNELS_AVX2:
    case MP_BBP_KERNELS_AVX512:
      break;
#endif
    case MP_BBP_KERNELS_AUTO:
      if (mp_bbp_kernels_supported(MP_BBP_KERNELS_AVX512))
        return chain_of(MP_BBP_KERNELS_AVX512);
      if (mp_bbp_kernels_supported(MP_BBP_KERNELS_AVX2))
        return chain_of(MP_BBP_KERNELS_AVX2);
      return mp_bbp_chain_portable;
  }
  VX_FATAL("unknown BBP kernel set %d\n", (int)kind);
}

mp_bbp_chain_fn current_chain(mp_bbp_chain_fn *chain52) {
  mp_bbp_chain_fn f = chain_kernel.load();
  if (!f) {
    f = chain_of(MP_BBP_KERNELS_AUTO);
    chain52_kernel.store(chain52_of(f));
    chain_kernel.store(f);
  }
  *chain52 = chain52_kernel.load();
  return f;
}

}  // namespace

void mp_bbp_chain_portable(uint64_t *x, const uint64_t *m, const uint64_t *inv,
                           const uint64_t *a, int R, int n) {
  for (int b = R - 1; b >= 0; b--)
    for (int l = 0; l < n; l++) {
      uint64_t t = x[l] * x[l];
      uint64_t q = (uint32_t)((uint32_t)t * (uint32_t)inv[l]);
      uint64_t h = (q * m[l]) >> 32, th = t >> 32;
      uint64_t u = th - h + (th < h ? m[l] : 0);
      u += u & -((a[l] >> b) & 1);
      x[l] = u >= m[l] ? u - m[l] : u;
    }
}

bool mp_bbp_kernels_supported(mp_bbp_kernels kind) {
  switch (kind) {
    case MP_BBP_KERNELS_AUTO:
    case MP_BBP_KERNELS_PORTABLE:
      return true;
#if defined(__x86_64__)
    case MP_BBP_KERNELS_AVX2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case MP_BBP_KERNELS_AVX512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#else
    case MP_BBP_KERNELS_AVX2:
    case MP_BBP_KERNELS_AVX512:
      return false;
#endif
  }
  return false;
}

bool mp_bbp_set_kernels(mp_bbp_kernels kind) {
  if (!mp_bbp_kernels_supported(kind)) return false;
  mp_bbp_chain_fn f = chain_of(kind);
  chain52_kernel.store(chain52_of(f));
  chain_kernel.store(f);
  return true;
}

mp_bbp_frac mp_bbp_main(uint64_t d, uint64_t k0, uint64_t k1) {
  VX_ASSERT(d >= 1 && d <= MP_BBP_MAX_POSITION);
  if (k1 > d) k1 = d;
  u128 s = 0;
  uint64_t k = k0;
  // 2k + 1 must be at least 3 for the Montgomery chains.
  for (; k < k1 && k < 1; k++) s += term_slow(d, k);
  mp_bbp_chain_fn chain52;
  mp_bbp_chain_fn chain = current_chain(&chain52);
  for (; k + GROUP_TERMS <= k1 && k + GROUP_TERMS - 1 <= GROUP_MAX_K;
       k += GROUP_TERMS)
    s += group_terms(d, k, chain, 32);
  if (chain52) {
    // A group that straddles the 32-bit limit goes to the wider chains.
    for (; k + GROUP_TERMS <= k1 && k + GROUP_TERMS - 1 <= GROUP52_MAX_K;
         k += GROUP_TERMS)
      s += group_terms(d, k, chain52, 52);
  }
  for (; k < k1; k++) s += term(d, k);
  return mp_bbp_frac{(mp_limb)(s >> 64), (mp_limb)s};
}

mp_bbp_frac mp_bbp_main_slow(uint64_t d, uint64_t k0, uint64_t k1) {
  VX_ASSERT(d >= 1 && d <= MP_BBP_MAX_POSITION);
  if (k1 > d) k1 = d;
  u128 s = 0;
  for (uint64_t k = k0; k < k1; k++) s += term_slow(d, k);
  return mp_bbp_frac{(mp_limb)(s >> 64), (mp_limb)s};
}

mp_bbp_frac mp_bbp_tail(uint64_t d) {
  VX_ASSERT(d >= 1 && d <= MP_BBP_MAX_POSITION);
  // Terms k >= d: 16^-(k-d) times fractions below 1, 32 of them reach the
  // last of the 128 bits.
  u128 s = 0;
  for (uint64_t i = 0; i < MP_BBP_TAIL_TERMS; i++) {
    uint64_t k = d + i;
    int sh = (int)(4 * i);
    s += frac128(4, 8 * k + 1) >> sh;
    s -= frac128(2, 8 * k + 4) >> sh;
    s -= frac128(1, 8 * k + 5) >> sh;
    s -= frac128(1, 8 * k + 6) >> sh;
  }
  return mp_bbp_frac{(mp_limb)(s >> 64), (mp_limb)s};
}

mp_bbp_frac mp_bbp_add(mp_bbp_frac a, mp_bbp_frac b) {
  u128 x = ((u128)a.hi << 64) | a.lo, y = ((u128)b.hi << 64) | b.lo;
  x += y;
  return mp_bbp_frac{(mp_limb)(x >> 64), (mp_limb)x};
}

mp_limb mp_bbp_error_units(uint64_t d) {
  // Each of the four parts of a term is floored (an error in [0, 1) unit,
  // three of them subtracted), each tail part is floored twice.
  return 3 * d + 4 * 2 * MP_BBP_TAIL_TERMS + 4;
}

mp_limb mp_bbp_distance(mp_bbp_frac a, mp_bbp_frac b) {
  u128 x = ((u128)a.hi << 64) | a.lo, y = ((u128)b.hi << 64) | b.lo;
  u128 u = x - y, w = y - x;
  u128 m = u < w ? u : w;
  return (m >> 64) ? ~(mp_limb)0 : (mp_limb)m;
}

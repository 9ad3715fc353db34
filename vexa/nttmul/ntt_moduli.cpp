// The eight NTT primes: their search with primitive roots, the constants
// derived from them, and the residue vectors used to set up the kernels.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nttmul/ntt_internal.h"

const uint64_t ntt_factors[NTT_NB_FACTORS] = {2, 3, 5, 7};
const int ntt_default_exps[NTT_NB_FACTORS] = {22, 8, 4, 3};
ntt_moduli ntt_default_moduli;

namespace {

// Exact remainder by a 128-bit division; it is slow, and here it serves only the residue vectors
// below.
uint64_t mul_mod_div(uint64_t a, uint64_t b, uint64_t m) {
  return (uint64_t)((ntt_u128)a * b % m);
}

// Shifts m left until its top bit is set. For m = 2^62 + 1, bits is 63 and m_norm is m << 1. m
// must be nonzero, since __builtin_clzll is undefined on 0.
void fill_div_rec(mod_div_rec *r, uint64_t m) {
  uint32_t bits = 64 - (uint32_t)__builtin_clzll(m);
  r->m = m;
  r->bits = bits;
  r->m_norm = m << (64 - bits);
  // floor((2^128 - 1) / m_norm) - 2^64: the high word of the dividend is
  // the complement of m_norm, which is below m_norm (top bit set).
  ntt_u128 num = ((ntt_u128)~r->m_norm << 64) | ~(uint64_t)0;
  r->v = (uint64_t)(num / r->m_norm);
}

}  // namespace

// Reciprocal at scale 2^126 for the Barrett step in mul_mod_fast; the asserts fix m to the range
// that step assumes.
uint64_t init_mul_mod_fast(uint64_t m) {
  VX_ASSERT(m < (uint64_t)1 << 63);
  VX_ASSERT(m >= (uint64_t)1 << 62);
  return (uint64_t)(((ntt_u128)1 << 126) / m);
}

// For w < m, the quotient w*2^64/m is below 2^64 and fits in the returned word.
uint64_t shoup_companion(uint64_t w, uint64_t m) {
  return (uint64_t)(((ntt_u128)w << 64) / m);
}

// g generates (Z/pZ)* when g^((p-1)/q) != 1 for every prime q dividing p - 1. The listed factors
// cover q = 2, 3, 5, 7, and the first test covers the remaining prime k.
uint64_t find_primitive_root(uint64_t N, uint64_t p, const uint64_t *factors,
                             int nf) {
  if (p <= 2) return 0;
  for (uint64_t g = 2; g < p; g++) {
    // p - 1 = k*N: g^N = 1 means g's order divides N, so misses k.
    if (p - 1 != N && pow_mod(g, N, p) == 1) continue;
    bool gen = true;
    for (int i = 0; i < nf && gen; i++)
      if (pow_mod(g, (p - 1) / factors[i], p) == 1) gen = false;
    if (gen) return g;
  }
  return 0;
}

// Slots are filled from the top down. Each search starts below the previous prime, so the primes
// come out distinct and ascending in mods. Restricting k to 1 or to a prime outside factors keeps
// p - 1 factored as find_primitive_root expects.
void find_ntt_primes(uint64_t *mods, uint64_t *roots, uint64_t *N, int count,
                     const uint64_t *factors, const int *exps, int nf) {
  uint64_t n = 1;
  for (int i = 0; i < nf; i++)
    for (int e = 0; e < exps[i]; e++) n *= factors[i];
  *N = n;
  uint64_t limit = ((uint64_t)1 << 63) - 1;
  for (int slot = count - 1; slot >= 0; slot--) {
    // The largest k with k*n + 1 <= limit.
    uint64_t k = (limit - 1) / n;
    if (k == 0) abort();
    uint64_t p = 0;
    for (; k >= 1; k--) {
      bool skip = false;
      for (int i = 0; i < nf && !skip; i++) skip = k % factors[i] == 0;
      if (skip || (k != 1 && !is_prime(k))) continue;
      if (is_prime(k * n + 1)) {
        p = k * n + 1;
        break;
      }
    }
    if (p == 0) abort();
    mods[slot] = p;
    roots[slot] = find_primitive_root(n, p, factors, nf);
    if (roots[slot] == 0) abort();
    // The next slot must hold a strictly smaller prime.
    limit = p - 1;
  }
}

void ntt_modulo_init(ntt_moduli *mo, const uint64_t factors[NTT_NB_FACTORS],
                     const int exps[NTT_NB_FACTORS]) {
  // Zeroing leaves len_inv and len_inv_shoup at 0 until ntt_moduli_set_len fills them.
  memset(mo, 0, sizeof *mo);
  find_ntt_primes(mo->mods, mo->roots, &mo->n_max, NTT_NB_MODS, factors, exps,
                  NTT_NB_FACTORS);
  for (int i = 0; i < NTT_NB_MODS; i++)
    mo->mods_inv[i] = init_mul_mod_fast(mo->mods[i]);
  // k indexes the pairs i < j in row order: (0,1), (0,2) ... (6,7), which gives NTT_NB_PAIRS = 28
  // entries.
  int k = 0;
  for (int i = 0; i < NTT_NB_MODS; i++)
    for (int j = i + 1; j < NTT_NB_MODS; j++, k++) {
      uint64_t pj = mo->mods[j];
      mo->crt_inv[k] = inv_mod(mo->mods[i] % pj, pj);
      mo->crt_inv_shoup[k] = shoup_companion(mo->crt_inv[k], pj);
    }
  double bits = 0;
  for (int i = 0; i < NTT_NB_MODS; i++) bits += log((double)mo->mods[i]) / log(2.0);
  VX_ASSERT(bits >= NTT_MIN_PRODUCT_BITS);
  // prod starts as the single limb 1 and is multiplied by each prime. tmp keeps mp_mul1's source
  // apart from its destination, and the buffer has one limb of room beyond the NTT_NB_MODS limbs
  // copied out.
  mp_limb prod[NTT_NB_MODS + 1] = {1};
  for (int i = 0; i < NTT_NB_MODS; i++) {
    mp_limb tmp[NTT_NB_MODS];
    memcpy(tmp, prod, sizeof tmp);
    mp_mul1(prod, tmp, NTT_NB_MODS, mo->mods[i], 0);
  }
  memcpy(mo->mods_prod, prod, sizeof mo->mods_prod);
  for (int i = 0; i < NTT_NB_MODS; i++) fill_div_rec(&mo->div_recs[i], mo->mods[i]);
}

// len must be 7-smooth. Example: len = 2^21 * 3 gives e[0] = 21; 22 is not above 22, so the
// default set is copied. len = 2^22 instead gives a fresh search with N = 2^23.
void ntt_moduli_set_len(ntt_moduli *mo, int64_t len) {
  VX_ASSERT(ntt_default_moduli.n_max != 0);
  int e[NTT_NB_FACTORS];
  uint64_t rest = factor_2357((uint64_t)len, &e[0], &e[1], &e[2], &e[3]);
  VX_ASSERT(rest == 1);
  if (e[0] + 1 > ntt_default_exps[0]) {
    e[0] += 1;
    ntt_modulo_init(mo, ntt_factors, e);
  } else {
    *mo = ntt_default_moduli;
  }
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t p = mo->mods[i];
    // len must divide p - 1 for each prime, so that a root of order len exists and len is
    // invertible.
    VX_ASSERT((p - 1) % (uint64_t)len == 0);
    mo->len_inv[i] = inv_mod((uint64_t)len % p, p);
    mo->len_inv_shoup[i] = shoup_companion(mo->len_inv[i], p);
  }
}

void ntt_global_init() {
  ntt_modulo_init(&ntt_default_moduli, ntt_factors, ntt_default_exps);
  // The widest available set is tried first, with the portable set as the fallback.
  ntt_set_kernels(ntt_kernels_available(NTT_KERNELS_AVX512) ? NTT_KERNELS_AVX512
                  : ntt_kernels_available(NTT_KERNELS_AVX2) ? NTT_KERNELS_AVX2
                                                            : NTT_KERNELS_PORTABLE);
}

// ---------------------------------------------------------------------------
// Residue vectors
// ---------------------------------------------------------------------------

ntt_vec8 vec8_set(uint64_t c) {
  ntt_vec8 r;
  for (int i = 0; i < NTT_NB_MODS; i++) r.v[i] = c;
  return r;
}

// Needs a, b < m in each lane, so the sum fits and one subtraction reduces it.
ntt_vec8 vec8_add(ntt_vec8 a, ntt_vec8 b, ntt_vec8 m) {
  ntt_vec8 r;
  for (int i = 0; i < NTT_NB_MODS; i++) {
    uint64_t s = a.v[i] + b.v[i];
    r.v[i] = s >= m.v[i] ? s - m.v[i] : s;
  }
  return r;
}

ntt_vec8 vec8_sub(ntt_vec8 a, ntt_vec8 b, ntt_vec8 m) {
  ntt_vec8 r;
  for (int i = 0; i < NTT_NB_MODS; i++)
    r.v[i] = a.v[i] >= b.v[i] ? a.v[i] - b.v[i] : a.v[i] + (m.v[i] - b.v[i]);
  return r;
}

ntt_vec8 vec8_mul(ntt_vec8 a, ntt_vec8 b, ntt_vec8 m) {
  ntt_vec8 r;
  for (int i = 0; i < NTT_NB_MODS; i++) r.v[i] = mul_mod_div(a.v[i], b.v[i], m.v[i]);
  return r;
}

ntt_vec8 vec8_div(ntt_vec8 a, ntt_vec8 b, ntt_vec8 m) {
  ntt_vec8 r;
  for (int i = 0; i < NTT_NB_MODS; i++)
    r.v[i] = mul_mod_div(a.v[i], inv_mod(b.v[i] % m.v[i], m.v[i]), m.v[i]);
  return r;
}

ntt_vec8 vec8_cos(ntt_vec8 x, ntt_vec8 m) {
  ntt_vec8 one = vec8_set(1);
  // Works from (x^2 + 1)/(2x), which equals (x + x^-1)/2, so only one inversion is made.
  ntt_vec8 num = vec8_add(vec8_mul(x, x, m), one, m);
  return vec8_div(num, vec8_add(x, x, m), m);
}

ntt_vec8 vec8_sin(ntt_vec8 x, ntt_vec8 m) {
  ntt_vec8 one = vec8_set(1);
  // Likewise (x^2 - 1)/(2x) equals (x - x^-1)/2.
  ntt_vec8 num = vec8_sub(vec8_mul(x, x, m), one, m);
  return vec8_div(num, vec8_add(x, x, m), m);
}

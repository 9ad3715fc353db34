// The portable kernel set: each lane in plain 64/128-bit arithmetic.  The
// lane loops are unrolled: the element then lives in registers.
#include "nttmul/ntt_kernels.h"

namespace {

// The lane-by-lane operation set given to ntt_gen::make_table. V is a plain array of eight
// residues, M is the prime array, and F is the moduli record itself, because mul_fast needs both
// mods and mods_inv.
struct OpsPortable {
  struct V {
    uint64_t x[NTT_NB_MODS];
  };
  typedef const uint64_t *M;
  typedef const ntt_moduli *F;
  static constexpr uint64_t ONES[NTT_NB_MODS] = {1, 1, 1, 1, 1, 1, 1, 1};
  static F fast_ctx(const ntt_moduli *mo) { return mo; }
  static M mods(const uint64_t *p) { return p; }
  static V load(const uint64_t *p) {
    V v;
#pragma GCC unroll 8
    for (int i = 0; i < NTT_NB_MODS; i++) v.x[i] = p[i];
    return v;
  }
  static V splat(uint64_t x) {
    V v;
#pragma GCC unroll 8
    for (int i = 0; i < NTT_NB_MODS; i++) v.x[i] = x;
    return v;
  }
  static void store(uint64_t *p, V v) {
#pragma GCC unroll 8
    for (int i = 0; i < NTT_NB_MODS; i++) p[i] = v.x[i];
  }
  // Needs a, b < m. Since every prime is below 2^63, s < 2m fits in 64 bits, and one conditional
  // subtraction brings it back into [0, m).
  static V add(V a, V b, M m) {
#pragma GCC unroll 8
    for (int i = 0; i < NTT_NB_MODS; i++) {
      uint64_t s = a.x[i] + b.x[i];
      a.x[i] = s >= m[i] ? s - m[i] : s;
    }
    return a;
  }
  // The test is made on the inputs, not on the wrapped d: when a < b, d has wrapped and adding m
  // wraps it back. For a=1, b=3, m=7: d = 2^64-2, and d + 7 gives 5.
  static V sub(V a, V b, M m) {
#pragma GCC unroll 8
    for (int i = 0; i < NTT_NB_MODS; i++) {
      uint64_t d = a.x[i] - b.x[i];
      a.x[i] = a.x[i] < b.x[i] ? d + m[i] : d;
    }
    return a;
  }
  static V add_lazy(V a, V b) {
#pragma GCC unroll 8
    for (int i = 0; i < NTT_NB_MODS; i++) a.x[i] += b.x[i];
    return a;
  }
  // Adds m so that the result a - b + m lies in (0, 2m) for a, b < m; an intermediate wrap cancels
  // modulo 2^64.
  static V sub_lazy(V a, V b, M m) {
#pragma GCC unroll 8
    for (int i = 0; i < NTT_NB_MODS; i++) a.x[i] = a.x[i] - b.x[i] + m[i];
    return a;
  }
  static V reduce(V a, M m) {
#pragma GCC unroll 8
    for (int i = 0; i < NTT_NB_MODS; i++)
      a.x[i] = a.x[i] >= m[i] ? a.x[i] - m[i] : a.x[i];
    return a;
  }
  // c holds the eight Shoup constants, followed at c + NTT_NB_MODS by their companions. The result
  // is x*c mod m up to one m, so it lies in [0, 2m).
  static V mul_shoup(V x, const uint64_t *c, M m) {
#pragma GCC unroll 8
    for (int i = 0; i < NTT_NB_MODS; i++) {
      uint64_t q = (uint64_t)(((ntt_u128)x.x[i] * c[NTT_NB_MODS + i]) >> 64);
      x.x[i] = x.x[i] * c[i] - q * m[i];
    }
    return x;
  }
  // Needs a, b < p so that a*b < 2^126, which mul_mod_fast requires; each lane uses its own prime
  // and reciprocal.
  static V mul_fast(V a, V b, F mo) {
#pragma GCC unroll 8
    for (int i = 0; i < NTT_NB_MODS; i++)
      a.x[i] = mul_mod_fast(a.x[i], b.x[i], mo->mods[i], mo->mods_inv[i]);
    return a;
  }
};

}  // namespace

const ntt_kernel_table ntt_kernels_portable = ntt_gen::make_table<OpsPortable>();

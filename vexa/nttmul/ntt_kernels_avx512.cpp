// The AVX-512 kernel set (F and DQ): one element is one 512-bit register,
// lane i modulo prime i.  The 64x64 high product is built from four 32-bit
// products; general products use Montgomery reduction followed by a Shoup
// product with 2^64 mod p, which undoes Montgomery's scale.
#include "nttmul/ntt_kernels.h"

#if NTT_X86_KERNELS
#include <immintrin.h>

namespace {

inline __m512i mulhi_u64(__m512i a, __m512i b) {
  const __m512i lo32 = _mm512_set1_epi64(0xffffffff);
  __m512i ah = _mm512_srli_epi64(a, 32), bh = _mm512_srli_epi64(b, 32);
  __m512i ll = _mm512_mul_epu32(a, b), lh = _mm512_mul_epu32(a, bh);
  __m512i hl = _mm512_mul_epu32(ah, b), hh = _mm512_mul_epu32(ah, bh);
  __m512i mid = _mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, lo32));
  mid = _mm512_add_epi64(mid, _mm512_and_si512(hl, lo32));
  __m512i hi = _mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32));
  hi = _mm512_add_epi64(hi, _mm512_srli_epi64(hl, 32));
  return _mm512_add_epi64(hi, _mm512_srli_epi64(mid, 32));
}

struct Ops512 {
  typedef __m512i V;
  typedef __m512i M;
  struct F {
    __m512i p, pinv;                // p^-1 mod 2^64
    uint64_t r[NTT_CONST_WORDS];    // 2^64 mod p as a Shoup constant
  };
  static constexpr uint64_t ONES[NTT_NB_MODS] = {1, 1, 1, 1, 1, 1, 1, 1};
  static M mods(const uint64_t *p) { return _mm512_loadu_si512(p); }
  static V load(const uint64_t *p) { return _mm512_loadu_si512(p); }
  static void store(uint64_t *p, V v) { _mm512_storeu_si512(p, v); }
  static V splat(uint64_t x) { return _mm512_set1_epi64((long long)x); }
  static V add(V a, V b, M m) {
    V s = _mm512_add_epi64(a, b);
    return _mm512_min_epu64(s, _mm512_sub_epi64(s, m));
  }
  static V sub(V a, V b, M m) {
    V d = _mm512_sub_epi64(a, b);
    return _mm512_min_epu64(d, _mm512_add_epi64(d, m));
  }
  static V add_lazy(V a, V b) { return _mm512_add_epi64(a, b); }
  static V sub_lazy(V a, V b, M m) {
    return _mm512_add_epi64(_mm512_sub_epi64(a, b), m);
  }
  static V reduce(V a, M m) { return _mm512_min_epu64(a, _mm512_sub_epi64(a, m)); }
  static V mul_shoup(V x, const uint64_t *c, M m) {
    V q = mulhi_u64(x, _mm512_loadu_si512(c + NTT_NB_MODS));
    return _mm512_sub_epi64(_mm512_mullo_epi64(x, _mm512_loadu_si512(c)),
                            _mm512_mullo_epi64(q, m));
  }
  static F fast_ctx(const ntt_moduli *mo) {
    F f;
    uint64_t pinv[NTT_NB_MODS];
    for (int i = 0; i < NTT_NB_MODS; i++) {
      uint64_t p = mo->mods[i], x = p;   // Newton: x = p^-1 mod 2^(3*2^k)
      for (int k = 0; k < 5; k++) x *= 2 - p * x;
      pinv[i] = x;
      uint64_t r = (uint64_t)(((ntt_u128)1 << 64) % p);
      f.r[i] = r;
      f.r[NTT_NB_MODS + i] = shoup_companion(r, p);
    }
    f.p = _mm512_loadu_si512(mo->mods);
    f.pinv = _mm512_loadu_si512(pinv);
    return f;
  }
  static V mul_fast(V a, V b, const F &f) {
    V hi = mulhi_u64(a, b);
    V u = _mm512_mullo_epi64(_mm512_mullo_epi64(a, b), f.pinv);
    V d = _mm512_sub_epi64(hi, mulhi_u64(u, f.p));
    d = _mm512_min_epu64(d, _mm512_add_epi64(d, f.p));
    return reduce(mul_shoup(d, f.r, f.p), f.p);
  }
};

}  // namespace

const ntt_kernel_table ntt_kernels_avx512 = ntt_gen::make_table<Ops512>();
#endif

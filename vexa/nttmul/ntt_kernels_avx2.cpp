// The AVX2 kernel set: one element is two 256-bit registers (lanes 0-3 and
// 4-7).  AVX2 has neither 64-bit low products nor unsigned 64-bit minima:
// products are built from 32-bit ones, and reductions test the sign of a
// difference that is known to lie in (-2^63, 2^63).
#include "nttmul/ntt_kernels.h"

#if NTT_X86_KERNELS
#include <immintrin.h>

namespace {

// Provides the element arithmetic that ntt_gen's shared kernels are instantiated over, using AVX2
// on x86-64. Each 8-lane element is a pair of 4-lane registers, and every operation is applied to
// both halves. The full 64-bit products AVX2 lacks are rebuilt from 32-bit products. Reductions
// compute a difference, and if it is negative, add the prime back. mul_fast is a Montgomery
// product followed by a Shoup multiply by 2^64 mod p, giving a plain a*b mod p.
typedef __m256i H;   // four lanes

// High word of the 128-bit product, from four 32x32 products; mid gathers the three terms that
// land at bit 32, each under 2^32, so their sum cannot overflow and its carry is added at the end.
inline H mulhi_u64(H a, H b) {
  const H lo32 = _mm256_set1_epi64x(0xffffffff);
  H ah = _mm256_srli_epi64(a, 32), bh = _mm256_srli_epi64(b, 32);
  H ll = _mm256_mul_epu32(a, b), lh = _mm256_mul_epu32(a, bh);
  H hl = _mm256_mul_epu32(ah, b), hh = _mm256_mul_epu32(ah, bh);
  H mid = _mm256_add_epi64(_mm256_srli_epi64(ll, 32), _mm256_and_si256(lh, lo32));
  mid = _mm256_add_epi64(mid, _mm256_and_si256(hl, lo32));
  H hi = _mm256_add_epi64(hh, _mm256_srli_epi64(lh, 32));
  hi = _mm256_add_epi64(hi, _mm256_srli_epi64(hl, 32));
  return _mm256_add_epi64(hi, _mm256_srli_epi64(mid, 32));
}
// Low word only: the high-by-high product and the cross terms' upper halves lie at or above bit 64
// and drop out.
inline H mullo_u64(H a, H b) {
  H cross = _mm256_add_epi64(_mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)),
                             _mm256_mul_epu32(_mm256_srli_epi64(a, 32), b));
  return _mm256_add_epi64(_mm256_mul_epu32(a, b), _mm256_slli_epi64(cross, 32));
}
// t + m when t < 0 (t in (-2^63, 2^63)).
inline H lift(H t, H m) {
  // cmpgt(0, t) is all ones exactly where t is negative, so p is added only there.
  return _mm256_add_epi64(t, _mm256_and_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), t), m));
}

struct Ops256 {
  struct V {
    H l, h;
  };
  typedef V M;
  struct F {
    V p, pinv;
    uint64_t r[NTT_CONST_WORDS];
  };
  static constexpr uint64_t ONES[NTT_NB_MODS] = {1, 1, 1, 1, 1, 1, 1, 1};
  static V load(const uint64_t *p) {
    return V{_mm256_loadu_si256((const H *)p), _mm256_loadu_si256((const H *)(p + 4))};
  }
  static M mods(const uint64_t *p) { return load(p); }
  static V splat(uint64_t x) {
    H h = _mm256_set1_epi64x((long long)x);
    return V{h, h};
  }
  static void store(uint64_t *p, V v) {
    _mm256_storeu_si256((H *)p, v.l);
    _mm256_storeu_si256((H *)(p + 4), v.h);
  }
  static V add(V a, V b, M m) {
    // a - (p - b) is negative exactly when a + b < p, and otherwise is already the reduced sum.
    return V{lift(_mm256_sub_epi64(a.l, _mm256_sub_epi64(m.l, b.l)), m.l),
             lift(_mm256_sub_epi64(a.h, _mm256_sub_epi64(m.h, b.h)), m.h)};
  }
  static V sub(V a, V b, M m) {
    return V{lift(_mm256_sub_epi64(a.l, b.l), m.l), lift(_mm256_sub_epi64(a.h, b.h), m.h)};
  }
  static V add_lazy(V a, V b) {
    return V{_mm256_add_epi64(a.l, b.l), _mm256_add_epi64(a.h, b.h)};
  }
  static V sub_lazy(V a, V b, M m) {
    return V{_mm256_add_epi64(_mm256_sub_epi64(a.l, b.l), m.l),
             _mm256_add_epi64(_mm256_sub_epi64(a.h, b.h), m.h)};
  }
  static V reduce(V a, M m) {
    // a - p is negative when a < p, so a is kept; otherwise a - p stays.
    return V{lift(_mm256_sub_epi64(a.l, m.l), m.l), lift(_mm256_sub_epi64(a.h, m.h), m.h)};
  }
  static H shoup_half(H x, H w, H wc, H m) {
    // q is the high word of x times the companion, and the low words of x*w - q*p give the result
    // in [0, 2p).
    H q = mulhi_u64(x, wc);
    return _mm256_sub_epi64(mullo_u64(x, w), mullo_u64(q, m));
  }
  static V mul_shoup(V x, const uint64_t *c, M m) {
    V w = load(c), wc = load(c + NTT_NB_MODS);
    return V{shoup_half(x.l, w.l, wc.l, m.l), shoup_half(x.h, w.h, wc.h, m.h)};
  }
  static F fast_ctx(const ntt_moduli *mo) {
    F f;
    uint64_t pinv[NTT_NB_MODS];
    for (int i = 0; i < NTT_NB_MODS; i++) {
      uint64_t p = mo->mods[i], x = p;
      // Newton steps for the inverse of p modulo 2^64: p*p = 1 mod 8 for odd p, and each step
      // doubles the correct bits, 3 to 6 to 12 to 24 to 48 to 96, so five are enough.
      for (int k = 0; k < 5; k++) x *= 2 - p * x;
      pinv[i] = x;
      uint64_t r = (uint64_t)(((ntt_u128)1 << 64) % p);
      f.r[i] = r;
      f.r[NTT_NB_MODS + i] = shoup_companion(r, p);
    }
    f.p = load(mo->mods);
    f.pinv = load(pinv);
    return f;
  }
  static H mont_half(H a, H b, H p, H pinv) {
    // u*p has the same low word as a*b, so the high words' difference is a*b/2^64 mod p, lying in
    // (-p, p).
    H u = mullo_u64(mullo_u64(a, b), pinv);
    return lift(_mm256_sub_epi64(mulhi_u64(a, b), mulhi_u64(u, p)), p);
  }
  static V mul_fast(V a, V b, const F &f) {
    V d{mont_half(a.l, b.l, f.p.l, f.pinv.l), mont_half(a.h, b.h, f.p.h, f.pinv.h)};
    // Multiplying by r = 2^64 mod p cancels the 2^-64 that the Montgomery step leaves.
    return reduce(mul_shoup(d, f.r, f.p), f.p);
  }
};

}  // namespace

const ntt_kernel_table ntt_kernels_avx2 = ntt_gen::make_table<Ops256>();
#endif

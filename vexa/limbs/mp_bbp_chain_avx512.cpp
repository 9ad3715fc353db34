// The BBP chains on AVX-512: eight lanes a vector, the conditional steps
// under mask registers.
#include "limbs/mp_bbp_chain.h"

#if defined(__x86_64__)
#include <immintrin.h>


void mp_bbp_chain_avx512(uint64_t *x, const uint64_t *m, const uint64_t *inv,
                         const uint64_t *a, int R, int n) {
  constexpr int V = 4;   // vectors in flight, to hide the products' latency
  const __m512i one = _mm512_set1_epi64(1);
  // Each block covers 32 lanes (four vectors of eight). The products and the reduction match the
  // AVX2 kernel, but the conditional add, the doubling and the subtraction use mask registers
  // instead of and-masks.
  for (int l0 = 0; l0 < n; l0 += 8 * V) {
    __m512i X[V], M[V], I[V], A[V];
    for (int v = 0; v < V; v++) {
      X[v] = _mm512_loadu_si512(x + l0 + 8 * v);
      M[v] = _mm512_loadu_si512(m + l0 + 8 * v);
      I[v] = _mm512_loadu_si512(inv + l0 + 8 * v);
      A[v] = _mm512_loadu_si512(a + l0 + 8 * v);
    }
    for (int b = R - 1; b >= 0; b--) {
      // _mm512_srl_epi64 takes its count from the low 64 bits of sh, so every lane tests the same
      // bit index b.
      const __m128i sh = _mm_cvtsi32_si128(b);
      for (int v = 0; v < V; v++) {
        __m512i t = _mm512_mul_epu32(X[v], X[v]);
        __m512i q = _mm512_mul_epu32(t, I[v]);
        __m512i qm = _mm512_mul_epu32(q, M[v]);
        __m512i th = _mm512_srli_epi64(t, 32);
        __m512i h = _mm512_srli_epi64(qm, 32);
        __m512i u = _mm512_sub_epi64(th, h);
        // th < h means th - h wrapped, and adding m brings u back into [0, m).
        u = _mm512_mask_add_epi64(u, _mm512_cmplt_epu64_mask(th, h), u, M[v]);
        __mmask8 bit = _mm512_test_epi64_mask(_mm512_srl_epi64(A[v], sh), one);
        u = _mm512_mask_add_epi64(u, bit, u, u);
        // The doubled u is below 2m, so one subtraction of m leaves x below m.
        X[v] = _mm512_mask_sub_epi64(u, _mm512_cmpge_epu64_mask(u, M[v]), u, M[v]);
      }
    }
    for (int v = 0; v < V; v++) _mm512_storeu_si512(x + l0 + 8 * v, X[v]);
  }
}

#endif

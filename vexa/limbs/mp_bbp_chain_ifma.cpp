// The BBP chains for moduli of 33 to 52 bits on AVX-512 IFMA: eight lanes a
// vector, 52 x 52 -> 104-bit products, Montgomery form with R = 2^52.
#include "limbs/mp_bbp_chain.h"

#if defined(__x86_64__)
#include <immintrin.h>

void mp_bbp_chain52_ifma(uint64_t *x, const uint64_t *m, const uint64_t *inv,
                         const uint64_t *a, int R, int n) {
  constexpr int V = 4;   // vectors in flight, to hide the products' latency
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i zero = _mm512_setzero_si512();
  for (int l0 = 0; l0 < n; l0 += 8 * V) {
    __m512i X[V], M[V], I[V], A[V];
    for (int v = 0; v < V; v++) {
      X[v] = _mm512_loadu_si512(x + l0 + 8 * v);
      M[v] = _mm512_loadu_si512(m + l0 + 8 * v);
      I[v] = _mm512_loadu_si512(inv + l0 + 8 * v);
      A[v] = _mm512_loadu_si512(a + l0 + 8 * v);
    }
    for (int b = R - 1; b >= 0; b--) {
      const __m128i sh = _mm_cvtsi32_si128(b);
      for (int v = 0; v < V; v++) {
        // x^2 = th 2^52 + tl; q = tl / m mod 2^52 makes q m agree with x^2
        // in the low 52 bits, so (x^2 - q m) / 2^52 = th - high(q m).
        __m512i tl = _mm512_madd52lo_epu64(zero, X[v], X[v]);
        __m512i th = _mm512_madd52hi_epu64(zero, X[v], X[v]);
        __m512i q = _mm512_madd52lo_epu64(zero, tl, I[v]);
        __m512i h = _mm512_madd52hi_epu64(zero, q, M[v]);
        __m512i u = _mm512_sub_epi64(th, h);
        u = _mm512_mask_add_epi64(u, _mm512_cmplt_epu64_mask(th, h), u, M[v]);
        __mmask8 bit = _mm512_test_epi64_mask(_mm512_srl_epi64(A[v], sh), one);
        u = _mm512_mask_add_epi64(u, bit, u, u);
        X[v] = _mm512_mask_sub_epi64(u, _mm512_cmpge_epu64_mask(u, M[v]), u, M[v]);
      }
    }
    for (int v = 0; v < V; v++) _mm512_storeu_si512(x + l0 + 8 * v, X[v]);
  }
}

#endif

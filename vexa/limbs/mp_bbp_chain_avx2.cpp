// The BBP chains on AVX2: four lanes a vector, 32 x 32 -> 64-bit products.
#include "limbs/mp_bbp_chain.h"

#if defined(__x86_64__)
#include <immintrin.h>


void mp_bbp_chain_avx2(uint64_t *x, const uint64_t *m, const uint64_t *inv,
                       const uint64_t *a, int R, int n) {
  constexpr int V = 8;   // vectors in flight, to hide the products' latency
  const __m256i one = _mm256_set1_epi64x(1);
  // Each block covers 32 lanes (eight vectors of four), which stay in registers for all R steps
  // and are stored once.
  for (int l0 = 0; l0 < n; l0 += 4 * V) {
    __m256i X[V], M[V], M1[V], I[V], A[V];
    for (int v = 0; v < V; v++) {
      X[v] = _mm256_loadu_si256((const __m256i *)(x + l0 + 4 * v));
      M[v] = _mm256_loadu_si256((const __m256i *)(m + l0 + 4 * v));
      I[v] = _mm256_loadu_si256((const __m256i *)(inv + l0 + 4 * v));
      A[v] = _mm256_loadu_si256((const __m256i *)(a + l0 + 4 * v));
      // m - 1 lets the final reduction test u >= m with AVX2's only 64-bit compare, signed
      // greater-than.
      M1[v] = _mm256_sub_epi64(M[v], one);
    }
    for (int b = R - 1; b >= 0; b--) {
      const __m128i sh = _mm_cvtsi32_si128(b);
      for (int v = 0; v < V; v++) {
        __m256i t = _mm256_mul_epu32(X[v], X[v]);
        // Only the low 32 bits of t and inv are used, so q mod 2^32 = tl * inv, and q m agrees
        // with t in its low 32 bits.
        __m256i q = _mm256_mul_epu32(t, I[v]);
        __m256i qm = _mm256_mul_epu32(q, M[v]);
        __m256i th = _mm256_srli_epi64(t, 32);
        __m256i h = _mm256_srli_epi64(qm, 32);
        // th and h are both below m, so u is in (-m, m). For example, with m = 7 and x = 3, th = 0
        // and h = 3, so u = -3 + 7 = 4, which is 9 * 2^-32 mod 7.
        __m256i u = _mm256_sub_epi64(th, h);
        u = _mm256_add_epi64(u, _mm256_and_si256(_mm256_cmpgt_epi64(h, th), M[v]));
        // u + u * bit, then reduced: both below 2^33, so signed compares do.
        __m256i bit = _mm256_and_si256(_mm256_srl_epi64(A[v], sh), one);
        u = _mm256_add_epi64(u, _mm256_and_si256(u, _mm256_sub_epi64(_mm256_setzero_si256(), bit)));
        X[v] = _mm256_sub_epi64(u, _mm256_and_si256(_mm256_cmpgt_epi64(u, M1[v]), M[v]));
      }
    }
    for (int v = 0; v < V; v++)
      _mm256_storeu_si256((__m256i *)(x + l0 + 4 * v), X[v]);
  }
}

#endif

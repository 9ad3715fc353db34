// The stage kernels written once over an element-arithmetic class O, and
// instantiated per kernel set (portable, AVX2, AVX-512) by the files that
// include this header.  O provides, for one element (8 lanes):
//   V                  the element in registers; M the eight primes
//   mods(p)            M from 8 words
//   load(p) / store(p, v), splat(x) (x in every lane)
//   add, sub(a, b, m)  [0, p) operands -> [0, p)
//   add_lazy(a, b)     a + b, unreduced
//   sub_lazy(a, b, m)  a - b + p, unreduced (in (0, 2p) for reduced a, b)
//   reduce(a, m)       [0, 2p) -> [0, p)
//   mul_shoup(x, c, m) x * c mod p in [0, 2p), x any word, c a 16-word
//                      constant (values, then Shoup companions)
//   fast_ctx(mo)       F, the context of mul_fast for the primes of mo
//   mul_fast(a, b, f)  a * b mod p in [0, p) for a, b in [0, p)
// Every instantiating file includes this in its own translation unit with
// its own target flags; O's types have internal linkage, so the
// instantiations do too.
#pragma once
#include "nttmul/ntt_internal.h"

namespace ntt_gen {

template <class O>
inline typename O::V mulc(typename O::V x, const uint64_t *c, typename O::M m) {
  return O::reduce(O::mul_shoup(x, c, m), m);
}

// y = the r-point DFT of x with the state's omega, reduced operands in and
// out.  Butterflies as in the radix tables of the engine.
template <class O, int R> struct Dft;

template <class O> struct Dft<O, 3> {
  typedef typename O::V V;
  static inline void run(V *x, const ntt_state *st, typename O::M m) {
    V t1 = O::add(x[1], x[2], m);
    V y0 = O::add(x[0], t1, m);
    V u = O::add(y0, mulc<O>(t1, st->k3[0], m), m);
    V v = mulc<O>(O::sub(x[1], x[2], m), st->k3[1], m);
    x[0] = y0;
    x[1] = O::add(u, v, m);
    x[2] = O::sub(u, v, m);
  }
};

template <class O> struct Dft<O, 5> {
  typedef typename O::V V;
  static inline void run(V *x, const ntt_state *st, typename O::M m) {
    V a = O::add(x[1], x[4], m), b = O::sub(x[1], x[4], m);
    V c = O::add(x[3], x[2], m), d = O::sub(x[3], x[2], m);
    V t = O::add(a, c, m);
    V y0 = O::add(x[0], t, m);
    V u = O::add(y0, mulc<O>(t, st->k5[0], m), m);
    V m1 = mulc<O>(O::sub(a, c, m), st->k5[1], m);
    V m2 = mulc<O>(O::add(d, b, m), st->k5[2], m);
    V m3 = mulc<O>(d, st->k5[3], m);
    V m4 = mulc<O>(b, st->k5[4], m);
    V e1 = O::add(u, m1, m), e2 = O::sub(u, m1, m);
    V f1 = O::sub(m2, m3, m), f2 = O::add(m4, m2, m);
    x[0] = y0;
    x[1] = O::add(e1, f1, m);
    x[2] = O::add(e2, f2, m);
    x[3] = O::sub(e2, f2, m);
    x[4] = O::sub(e1, f1, m);
  }
};

template <class O> struct Dft<O, 7> {
  typedef typename O::V V;
  static inline void run(V *x, const ntt_state *st, typename O::M m) {
    V a1 = O::add(x[1], x[6], m), a2 = O::add(x[2], x[5], m),
      a3 = O::add(x[3], x[4], m);
    V b1 = O::sub(x[1], x[6], m), b2 = O::sub(x[2], x[5], m),
      b3 = O::sub(x[4], x[3], m);
    V t = O::add(O::add(a1, a2, m), a3, m);
    V y0 = O::add(x[0], t, m);
    V u = O::add(y0, mulc<O>(t, st->k7[0], m), m);
    V M1 = mulc<O>(O::sub(a1, a3, m), st->k7[1], m);
    V M2 = mulc<O>(O::sub(a3, a2, m), st->k7[2], m);
    V M3 = mulc<O>(O::sub(a2, a1, m), st->k7[3], m);
    V M4 = mulc<O>(O::add(O::add(b1, b2, m), b3, m), st->k7[4], m);
    V M5 = mulc<O>(O::sub(b1, b3, m), st->k7[5], m);
    V M6 = mulc<O>(O::sub(b3, b2, m), st->k7[6], m);
    V M7 = mulc<O>(O::sub(b2, b1, m), st->k7[7], m);
    V e1 = O::add(O::add(u, M1, m), M2, m);
    V e2 = O::sub(O::sub(u, M1, m), M3, m);
    V e3 = O::add(O::sub(u, M2, m), M3, m);
    V f1 = O::add(O::add(M4, M5, m), M6, m);
    V f2 = O::sub(O::sub(M4, M5, m), M7, m);
    V f3 = O::add(O::sub(M4, M6, m), M7, m);
    x[0] = y0;
    x[1] = O::add(e1, f1, m);
    x[2] = O::add(e2, f2, m);
    x[3] = O::sub(e3, f3, m);
    x[4] = O::add(e3, f3, m);
    x[5] = O::sub(e2, f2, m);
    x[6] = O::sub(e1, f1, m);
  }
};

// One butterfly of radix R at x[0], x[inner], ..., with the twiddles of its
// j (R - 1 entries).
template <class O, int R, bool DIF> struct Butterfly {
  typedef typename O::V V;
  static inline void run(const ntt_state *st, uint64_t *x, int64_t stride,
                         const uint64_t *tw, typename O::M m) {
    V v[R];
    for (int t = 0; t < R; t++) v[t] = O::load(x + t * stride);
    if (DIF) {
      Dft<O, R>::run(v, st, m);
      for (int t = 1; t < R; t++)
        v[t] = mulc<O>(v[t], tw + (t - 1) * NTT_CONST_WORDS, m);
    } else {
      v[0] = O::reduce(v[0], m);
      for (int t = 1; t < R; t++)
        v[t] = mulc<O>(v[t], tw + (t - 1) * NTT_CONST_WORDS, m);
      Dft<O, R>::run(v, st, m);
    }
    for (int t = 0; t < R; t++) O::store(x + t * stride, v[t]);
  }
};

// Radix 2: the forward form reduces its outputs, the inverse form leaves
// x0 + t and x0 - t + p in [0, 2p).
template <class O> struct Butterfly<O, 2, true> {
  typedef typename O::V V;
  static inline void run(const ntt_state *, uint64_t *x, int64_t stride,
                         const uint64_t *tw, typename O::M m) {
    V x0 = O::load(x), x1 = O::load(x + stride);
    O::store(x, O::add(x0, x1, m));
    O::store(x + stride, mulc<O>(O::sub_lazy(x0, x1, m), tw, m));
  }
};
template <class O> struct Butterfly<O, 2, false> {
  typedef typename O::V V;
  static inline void run(const ntt_state *, uint64_t *x, int64_t stride,
                         const uint64_t *tw, typename O::M m) {
    V x0 = O::reduce(O::load(x), m);
    V t = mulc<O>(O::load(x + stride), tw, m);
    O::store(x, O::add_lazy(x0, t));
    O::store(x + stride, O::sub_lazy(x0, t, m));
  }
};

// The block/inner iteration shared by all radices and both forms.
template <class O, int R, bool DIF>
void stage(const ntt_state *st, uint64_t *data, int64_t blocks, int64_t inner,
           const uint64_t *twiddles) {
  typename O::M m = O::mods(st->mods);
  const int64_t stride = inner * NTT_ELEM_WORDS;
  for (int64_t b = 0; b < blocks; b++) {
    uint64_t *base = data + b * R * stride;
    const uint64_t *tw = twiddles;
    for (int64_t j = 0; j < inner; j++, tw += (R - 1) * NTT_CONST_WORDS)
      Butterfly<O, R, DIF>::run(st, base + j * NTT_ELEM_WORDS, stride, tw, m);
  }
}

template <class O>
void pointwise(const ntt_moduli *mo, uint64_t *a, const uint64_t *b,
               int64_t count) {
  typename O::F f = O::fast_ctx(mo);
  for (int64_t i = 0; i < count; i++)
    O::store(a + i * NTT_ELEM_WORDS,
             O::mul_fast(O::load(a + i * NTT_ELEM_WORDS),
                         O::load(b + i * NTT_ELEM_WORDS), f));
}

// The column twiddles of the two-level layout: a running power pw starts at
// 1 and advances by the constant base (16 words) per row.
// Forward: dst[r*dst_stride] = src[perm[r]] * pw_r, src lanes in [0, p).
template <class O>
void twiddle_out(const ntt_moduli *mo, uint64_t *dst, int64_t dst_stride,
                 const uint64_t *src, const uint32_t *perm, int64_t R,
                 const uint64_t *base) {
  typename O::F f = O::fast_ctx(mo);
  typename O::M m = O::mods(mo->mods);
  typename O::V pw = O::load(O::ONES);
  for (int64_t r = 0; r < R; r++) {
    typename O::V x = O::load(src + (int64_t)perm[r] * NTT_ELEM_WORDS);
    O::store(dst + r * dst_stride, O::mul_fast(x, pw, f));
    pw = mulc<O>(pw, base, m);
  }
}
// Inverse: dst[perm[r]] = src[r*src_stride] * pw_r, src lanes in [0, 2p).
template <class O>
void twiddle_in(const ntt_moduli *mo, uint64_t *dst, const uint32_t *perm,
                const uint64_t *src, int64_t src_stride, int64_t R,
                const uint64_t *base) {
  typename O::F f = O::fast_ctx(mo);
  typename O::M m = O::mods(mo->mods);
  typename O::V pw = O::load(O::ONES);
  for (int64_t r = 0; r < R; r++) {
    typename O::V x = O::reduce(O::load(src + r * src_stride), m);
    O::store(dst + (int64_t)perm[r] * NTT_ELEM_WORDS, O::mul_fast(x, pw, f));
    pw = mulc<O>(pw, base, m);
  }
}

// Weights along a row: x[c] = x[c] * pw_c with pw_0 = start (8 words) and
// pw advancing by base; lanes in [0, 2p) in, [0, p) out.
template <class O>
void weight_run(const ntt_moduli *mo, uint64_t *x, int64_t count,
                const uint64_t *start, const uint64_t *base) {
  typename O::F f = O::fast_ctx(mo);
  typename O::M m = O::mods(mo->mods);
  typename O::V pw = O::load(start);
  for (int64_t c = 0; c < count; c++) {
    typename O::V v = O::reduce(O::load(x + c * NTT_ELEM_WORDS), m);
    O::store(x + c * NTT_ELEM_WORDS, O::mul_fast(v, pw, f));
    pw = mulc<O>(pw, base, m);
  }
}

template <class O>
void words_to_elements(const ntt_moduli *mo, uint64_t *out,
                       const uint64_t *words, int64_t count,
                       const uint64_t *pw) {
  typename O::M m = O::mods(mo->mods);
  for (int64_t k = 0; k < count; k++) {
    const uint64_t *w = words + 4 * k;
    typename O::V r = mulc<O>(O::splat(w[0]), pw, m);
    for (int j = 1; j < 4; j++)
      r = O::add(r, mulc<O>(O::splat(w[j]), pw + j * NTT_CONST_WORDS, m), m);
    O::store(out + k * NTT_ELEM_WORDS, r);
  }
}

template <class O>
void crt_digits(const uint64_t *elements, int64_t count, uint64_t *digits,
                const uint64_t *bc) {
  constexpr int W = NTT_ELEM_WORDS;
  for (int64_t k0 = 0; k0 < count; k0 += W) {
    // x[i] holds residue i of the 8 elements k0..k0+7.
    uint64_t t[NTT_NB_MODS * W];
    for (int e = 0; e < W; e++)
      for (int i = 0; i < NTT_NB_MODS; i++) t[i * W + e] = elements[(k0 + e) * W + i];
    typename O::V x[NTT_NB_MODS];
    for (int i = 0; i < NTT_NB_MODS; i++) {
      typename O::M m = O::mods(bc + NTT_CRT_MODS + i * W);
      x[i] = mulc<O>(O::load(t + i * W), bc + NTT_CRT_LEN_INV + i * NTT_CONST_WORDS, m);
    }
    const uint64_t *c = bc + NTT_CRT_PAIRS;
    for (int i = 0; i < NTT_NB_MODS - 1; i++)
      for (int j = i + 1; j < NTT_NB_MODS; j++, c += NTT_CONST_WORDS) {
        // x_i < p_i < p_j: the difference needs one lift at most.
        typename O::M m = O::mods(bc + NTT_CRT_MODS + j * W);
        x[j] = mulc<O>(O::sub(x[j], x[i], m), c, m);
      }
    for (int i = 0; i < NTT_NB_MODS; i++) O::store(t + i * W, x[i]);
    for (int e = 0; e < W; e++)
      for (int i = 0; i < NTT_NB_MODS; i++) digits[(k0 + e) * W + i] = t[i * W + e];
  }
}

template <class O> constexpr ntt_kernel_table make_table() {
  return ntt_kernel_table{
      {stage<O, 2, true>, stage<O, 3, true>, stage<O, 5, true>, stage<O, 7, true>},
      {stage<O, 2, false>, stage<O, 3, false>, stage<O, 5, false>,
       stage<O, 7, false>},
      pointwise<O>,         twiddle_out<O>, twiddle_in<O>, weight_run<O>,
      words_to_elements<O>, crt_digits<O>};
}

}  // namespace ntt_gen

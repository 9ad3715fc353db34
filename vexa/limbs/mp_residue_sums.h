// The pass of the residue pair over long operands: sums of 32-bit halves
// at each position of blocks of MP_RESIDUE_BLOCK limbs, one kernel per
// instruction set (mp_residue_sums_*.cpp), chosen at run time.
//
// Modulo 2^61 - 1 a limb weighs B = 2^64 = 8, so limb i weighs 2^(3i mod 61)
// and limbs 61 apart weigh the same; modulo 2^64 - 1 every limb weighs 1.
// The block is 61 vectors of eight limbs, so that position j of every block
// has the same weight and the lanes never have to move: the pass is loads,
// a mask, a shift and adds into sums that live in the first-level cache,
// with no carry from limb to limb.  Weighing the block's 488 sums is left to
// the caller, once per operand.
#pragma once
#include <cstdint>
#include <cstring>

#include "limbs/limbs.h"

constexpr int MP_RESIDUE_BLOCK = 8 * 61;

// lo[j] and hi[j] (j < MP_RESIDUE_BLOCK) receive the sums of the low and
// of the high 32 bits of limb j of each of the nblocks blocks
// a[0 .. nblocks * BLOCK) and of the first tail (< BLOCK) limbs after them.
// Needs nblocks <= MP_RESIDUE_MAX_BLOCKS, so that every sum is below 2^60.
constexpr int64_t MP_RESIDUE_MAX_BLOCKS = int64_t(1) << 27;
typedef void (*mp_residue_sums_fn)(const mp_limb *a, int64_t nblocks,
                                   int64_t tail, mp_limb *lo, mp_limb *hi);
void mp_residue_sums_portable(const mp_limb *a, int64_t nblocks, int64_t tail,
                              mp_limb *lo, mp_limb *hi);
void mp_residue_sums_avx2(const mp_limb *a, int64_t nblocks, int64_t tail,
                          mp_limb *lo, mp_limb *hi);
void mp_residue_sums_avx512(const mp_limb *a, int64_t nblocks, int64_t tail,
                            mp_limb *lo, mp_limb *hi);

// *r = the residues of a[0..n) alone, by Horner chains in the lanes of
// vectors: the pass for operands too short for the block sums' fixed cost.
// Needs n < 2^32.
typedef void (*mp_residue_chains_fn)(const mp_limb *a, int64_t n,
                                     mp_residues *r);
void mp_residue_chains_portable(const mp_limb *a, int64_t n, mp_residues *r);
void mp_residue_chains_avx2(const mp_limb *a, int64_t n, mp_residues *r);
void mp_residue_chains_avx512(const mp_limb *a, int64_t n, mp_residues *r);

// The shapes below are compiled once in each instruction set's file: they
// have internal linkage, so that the linker cannot keep one file's copy
// (AVX-512 code, say) for another's callers.
namespace {

// The kernel's shape, instantiated per vector width L (limbs per vector) in
// each instruction set's file.  The sums of a block are BLOCK / L vectors,
// too many for the registers but close at hand in the first-level cache;
// four blocks are added together before they meet them, so that the loop is
// bound by its loads and arithmetic rather than by the stores of the sums,
// and nothing is carried from one vector to the next.  A position sums its
// whole limbs (modulo 2^64) and their high halves: the low halves' sum,
// below 2^64, is the difference.
// (GCC drops a vector_size that depends on a template parameter: the types
// are spelled out.)
template <int L> struct mp_residue_vec;
template <> struct mp_residue_vec<2> {
  typedef mp_limb type __attribute__((vector_size(16)));
};
template <> struct mp_residue_vec<4> {
  typedef mp_limb type __attribute__((vector_size(32)));
};
template <> struct mp_residue_vec<8> {
  typedef mp_limb type __attribute__((vector_size(64)));
};

template <int L>
inline void mp_residue_sums_shape(const mp_limb *a, int64_t nblocks,
                                  int64_t tail, mp_limb *lo, mp_limb *hi) {
  typedef typename mp_residue_vec<L>::type vec;
  constexpr int V = MP_RESIDUE_BLOCK / L;
  constexpr int64_t B = MP_RESIDUE_BLOCK;
  static_assert(V * L == MP_RESIDUE_BLOCK, "vectors fill the block");
  auto load = [](const mp_limb *p) {
    vec x;
    memcpy(&x, p, sizeof x);
    return x;
  };
  vec sx[V], sh[V];
  for (int k = 0; k < V; k++) sx[k] = sh[k] = vec{};
  int64_t b = 0;
  for (; b + 4 <= nblocks; b += 4, a += 4 * B)
    for (int k = 0; k < V; k++) {
      const mp_limb *p = a + L * k;
      vec x0 = load(p), x1 = load(p + B), x2 = load(p + 2 * B),
          x3 = load(p + 3 * B);
      sx[k] += (x0 + x1) + (x2 + x3);
      sh[k] += ((x0 >> 32) + (x1 >> 32)) + ((x2 >> 32) + (x3 >> 32));
    }
  for (; b < nblocks; b++, a += B)
    for (int k = 0; k < V; k++) {
      vec x = load(a + L * k);
      sx[k] += x;
      sh[k] += x >> 32;
    }
  int k = 0;
  for (; L * (k + 1) <= tail; k++) {
    vec x = load(a + L * k);
    sx[k] += x;
    sh[k] += x >> 32;
  }
  for (int j = 0; j < V; j++) sx[j] -= sh[j] << 32;
  memcpy(lo, sx, sizeof sx);
  memcpy(hi, sh, sizeof sh);
  for (int64_t j = L * k; j < tail; j++) {
    lo[j] += a[j] & 0xffffffffu;
    hi[j] += a[j] >> 32;
  }
}

namespace mp_residue_detail {
typedef unsigned __int128 u128;
inline mp_limb fold61(u128 x) {
  while (x >> 61) x = (x & MP_P61) + (x >> 61);
  return (mp_limb)(x == MP_P61 ? 0 : x);
}
// v * 2^k modulo 2^61 - 1 for any 64-bit v and 0 <= k < 61, below
// 2^61 + 2^(k+3): the bits that leave the 61 come back at the bottom.
inline mp_limb rot61(mp_limb v, int k) {
  return k == 0 ? v : ((v << k) & MP_P61) + (v >> (61 - k));
}
// s + x modulo 2^64 - 1, 2^64 - 1 kept as a form of 0.
inline mp_limb add_end_around(mp_limb s, mp_limb x) {
  s += x;
  return s + (s < x);
}
}  // namespace mp_residue_detail

// The chains' shape, per vector width L.  With the rem = n mod 4L lowest
// limbs set apart, limb i = rem + 4Lq + Lc + l sits in lane l of chain c:
// modulo 2^61 - 1 it weighs 2^(3i) = 2^(12Lq) 2^(3(rem + Lc + l)), so each
// lane runs Horner's rule over q from the top, a step being a rotation by
// 12L mod 61 (a shift pair and a mask, exact for any 64-bit lane) plus the
// limb folded below 2^61 + 8; the lanes stay below 2^63.  Four chains hide
// the steps' latency.  Each lane is then rotated by its own weight and the
// rem limbs set apart by theirs, with no chain between them.
template <int L>
inline void mp_residue_chains_shape(const mp_limb *a, int64_t n,
                                    mp_residues *r) {
  using namespace mp_residue_detail;
  typedef typename mp_residue_vec<L>::type vec;
  constexpr int C = 4, G = C * L, R = 12 * L % 61;
  const vec p61 = vec{} + MP_P61;
  auto load = [](const mp_limb *p) {
    vec x;
    memcpy(&x, p, sizeof x);
    return x;
  };
  const int64_t groups = n / G, rem = n - G * groups;
  const mp_limb *v = a + rem;
  vec t[C], sx = vec{}, sh = vec{};
  for (int c = 0; c < C; c++) t[c] = vec{};
  for (int64_t q = groups - 1; q >= 0; q--)
    for (int c = 0; c < C; c++) {
      vec x = load(v + G * q + L * c);
      vec hx = x >> 32;
      sx += x;
      sh += hx;
      t[c] = ((t[c] << R) & p61) + (t[c] >> (61 - R)) + (x & p61) + (hx >> 29);
    }
  // Low halves: the whole limbs' sum less the high halves' (both per lane).
  sx -= sh << 32;
  // Lane (c, l) weighs 2^(3(rem + Lc + l)): a rotation of the lane folded
  // below 2^61 + 4, which stays below 2^62 (a rotation by 0 is a fold).
  vec w = vec{};
  for (int c = 0; c < C; c++) {
    vec k, x = (t[c] & p61) + (t[c] >> 61);
    for (int l = 0; l < L; l++) k[l] = 3 * (rem + L * c + l) % 61;
    w += ((x << k) & p61) + (x >> (61 - k));
  }
  u128 m61 = 0, lo = 0, hi = 0;
  for (int l = 0; l < L; l++) {
    m61 += w[l];
    lo += sx[l];
    hi += sh[l];
  }
  for (int64_t i = 0; i < rem; i++) {
    m61 += rot61((a[i] & MP_P61) + (a[i] >> 61), 3 * i % 61);
    lo += a[i] & 0xffffffffu;
    hi += a[i] >> 32;
  }
  r->m61 = fold61(m61);
  hi <<= 32;
  mp_limb s = add_end_around((mp_limb)lo, (mp_limb)(lo >> 64));
  s = add_end_around(s, (mp_limb)hi);
  s = add_end_around(s, (mp_limb)(hi >> 64));
  r->m64 = s == ~(mp_limb)0 ? 0 : s;
}

}  // namespace

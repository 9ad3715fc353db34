// Limbs to balanced FFT coefficients (plain, or folded modulo B^m -/+ 1 on
// the fly) and the rounded coefficients of a product back to limbs with the
// wrap carries of a wrapped product.  Long arrays are cut and rounded in
// ranges on the pool workers: a range starting on a limb boundary finds its
// incoming carries by looking back a few limbs, and the carries out of the
// rounded ranges are added in afterwards.
#include <emmintrin.h>

#include <cstring>
#include <numeric>
#include <utility>

#include "fftmul/fft_engine.h"
#include "fftmul/fft_kernels.h"
#include "fftmul/fftmul.h"
#include "threads/threads.h"

#define VX_UNIT "fftmul"

int64_t fft_parallel_min_coeffs = FFT_PARALLEL_MIN_COEFFS_DEFAULT;

namespace {

typedef unsigned __int128 u128;

// Upper bound of chunk_limbs over every coefficient size.
constexpr int64_t CUT_CHUNK_MAX = 320;
// The cut kernels read up to 16 bytes past the last piece.
constexpr int64_t CUT_PAD_LIMBS = 2;

// Large arrays are mostly blocks of an earlier product, not zero: the cut
// writes the zero pieces above the operand.
double *coeff_alloc(int64_t fft_len) { return (double *)mp_malloc(16 * fft_len, MP_TAG_FFT); }

// Coefficient i of 2*fft_len: packed real keeps the order; right-angle puts
// the upper half in the imaginary parts.
inline int64_t slot(int64_t i, int64_t fft_len, int neg) {
  return neg ? (i < fft_len ? 2 * i : 2 * (i - fft_len) + 1) : i;
}

// The operand as a stream of limbs, optionally folded with the limbs m above:
// limb i is a[i] + a[i+m] (sign +1) or a[i] - a[i+m] (sign -1) with a running
// carry or borrow, for i < count; zero past count.
struct limb_source {
  const mp_limb *a;
  int64_t na, m, count;
  int sign;   // 0: no folding

  mp_limb high(int64_t i) const { return i + m < na ? a[i + m] : 0; }

  // Limb i of the folded stream and its carry/borrow out, given the one in.
  mp_limb fold(int64_t i, mp_limb *c) const {
    mp_limb x = a[i];
    if (sign == 0) return x;
    mp_limb h = high(i);
    if (sign > 0) {
      mp_limb s = x + h;
      mp_limb c1 = s < x;
      mp_limb s2 = s + *c;
      *c = c1 | (s2 < s);
      return s2;
    }
    mp_limb d = x - h;
    mp_limb b1 = x < h;
    mp_limb d2 = d - *c;
    *c = b1 | (d < *c);
    return d2;
  }

  // The carry or borrow entering limb i of the fold: decided by the first
  // limb below that does not just pass it on.
  mp_limb fold_in(int64_t i) const {
    if (sign == 0) return 0;
    for (int64_t k = i - 1; k >= 0; k--) {
      mp_limb x = a[k], h = high(k);
      if (sign > 0) {
        mp_limb s = x + h;
        if (s < x) return 1;
        if (s != ~(mp_limb)0) return 0;
      } else {
        if (x < h) return 1;
        if (x > h) return 0;
      }
    }
    return 0;
  }

  mp_limb limb(int64_t i) const {
    if (i < 0 || i >= count) return 0;
    mp_limb c = fold_in(i);
    return fold(i, &c);
  }
};

// The raw bits-bit piece k of the (folded) stream.
uint64_t raw_piece(const limb_source &src, int64_t k, int bits) {
  int64_t o = k * bits;
  int64_t j = o / 64;
  int sh = (int)(o % 64);
  u128 w = (u128)src.limb(j) | ((u128)src.limb(j + 1) << 64);
  return (uint64_t)(w >> sh) & ((uint64_t(1) << bits) - 1);
}

// The balanced carry entering piece i: a piece of 2^(bits-1) - 1 passes the
// carry on, any other piece decides it.
int64_t piece_carry_in(const limb_source &src, int64_t i, int bits) {
  const uint64_t half = uint64_t(1) << (bits - 1);
  for (int64_t k = i - 1; k >= 0; k--) {
    uint64_t raw = raw_piece(src, k, bits);
    if (raw >= half) return 1;
    if (raw + 1 < half) return 0;
  }
  return 0;
}

int64_t pieces_per_limb_step(int bits) {
  int64_t g = 64;
  int64_t b = bits;
  while (b) {
    int64_t t = g % b;
    g = b;
    b = t;
  }
  return 64 / g;   // q pieces of bits bits make whole limbs
}

// Limbs per chunk of the cut: a whole number of piece periods (q pieces
// fill bits*q/64 limbs), about 2 KiB of limbs so the chunk stays in L1.
int64_t chunk_limbs(int bits) {
  int64_t period = bits / (64 / pieces_per_limb_step(bits));   // limbs
  return period * ((256 + period - 1) / period);
}

// Pieces [i0, i1) into c; i0*bits is a multiple of 64.  Returns the balanced
// carry out; *fold_out receives the fold's carry out of the last limb read.
// The (folded) limbs pass through a small buffer that the current kernel
// set's cut reads; right-angle pieces go through a second buffer to their
// slots.
int64_t cut_range(double *c, const limb_source &src, int64_t fft_len, int bits,
                  int neg, int64_t i0, int64_t i1, int64_t carry,
                  mp_limb fold_c, mp_limb *fold_out, fft_check_stream *chk) {
  const int64_t climbs = chunk_limbs(bits);
  const int64_t cpieces = climbs * 64 / bits;
  const fft_cut_kernel cut = fft_current_kernels()->cut;
  mp_limb buf[CUT_CHUNK_MAX + CUT_PAD_LIMBS];
  double pieces[CUT_CHUNK_MAX * 64 / 13];
  VX_ASSERT(climbs <= CUT_CHUNK_MAX && bits >= 13);
  const unsigned char *bytes = (const unsigned char *)buf;
  int64_t pos = i0 * bits / 64;
  const int64_t limb_end = (i1 * bits + 63) / 64;
  for (int64_t ic = i0; ic < i1; ic += cpieces, pos += climbs) {
    int64_t take = src.count - pos;
    if (take > limb_end - pos) take = limb_end - pos;
    if (take > climbs) take = climbs;
    if (take < 0) take = 0;
    if (src.sign == 0) {
      memcpy(buf, src.a + pos, 8 * take);
    } else {
      for (int64_t k = 0; k < take; k++) buf[k] = src.fold(pos + k, &fold_c);
    }
    memset(buf + take, 0, 8 * (climbs + CUT_PAD_LIMBS - take));
    int64_t np = i1 - ic < cpieces ? i1 - ic : cpieces;
    if (!neg) {
      carry = cut(c + ic, bytes, np, bits, carry);
      // The check takes the pieces while they are in the cache.
      if (chk) fft_check_stream_add(chk, c + ic, np);
      continue;
    }
    carry = cut(pieces, bytes, np, bits, carry);
    if (chk) fft_check_stream_add(chk, pieces, np);
    for (int64_t p = 0; p < np; p++) c[slot(ic + p, fft_len, neg)] = pieces[p];
  }
  if (fold_out) *fold_out = fold_c;
  return carry;
}

// Range boundaries: multiples of q pieces (whole limbs), T ranges over
// [0, n).
int64_t boundary(int64_t n, int64_t q, int t, int T) {
  if (t >= T) return n;
  int64_t b = n / q * t / T * q;
  return b < n ? b : n;
}


int conversion_workers(int64_t n, mp_threads threads) {
  int t = mp_threads_now(threads);
  return n >= fft_parallel_min_coeffs && t > 1 ? t : 1;
}

// Zero coefficients for pieces [i0, i1).
void zero_pieces(double *c, int64_t fft_len, int neg, int64_t i0, int64_t i1) {
  if (i0 >= i1) return;
  if (!neg) {
    memset(c + i0, 0, 8 * (i1 - i0));
    return;
  }
  for (int64_t i = i0; i < i1; i++) c[slot(i, fft_len, neg)] = 0.0;
}

struct cut_job {
  double *c;
  const limb_source *src;
  int64_t fft_len, n;
  int bits, neg, workers;
  int64_t carry_last;
  mp_limb fold_last;
  const fft_check_point *pt;   // null: no check value
  uint64_t *values;            // per worker: its pieces' part of the value
};

void cut_worker(void *p, int t) {
  cut_job *j = (cut_job *)p;
  int64_t q = pieces_per_limb_step(j->bits);
  int64_t i0 = boundary(j->n, q, t, j->workers);
  int64_t i1 = boundary(j->n, q, t + 1, j->workers);
  if (t + 1 == j->workers) i1 = j->n;
  if (i0 < i1 || t + 1 == j->workers) {
    int64_t carry = piece_carry_in(*j->src, i0, j->bits);
    mp_limb fc = j->src->fold_in(i0 * j->bits / 64);
    mp_limb fold_out = 0;
    fft_check_stream chk;
    if (j->pt) fft_check_stream_begin(&chk, j->pt, i0, 0, 1.0);
    int64_t out = cut_range(j->c, *j->src, j->fft_len, j->bits, j->neg, i0,
                            i1, carry, fc, &fold_out, j->pt ? &chk : nullptr);
    if (j->pt) j->values[t] = fft_check_stream_end(&chk);
    if (t + 1 == j->workers) {
      j->carry_last = out;
      j->fold_last = fold_out;
    }
  }
  // The zero pieces above n are shared out too: on fresh memory most of
  // their cost is the first touch of the pages.
  const int64_t z = 2 * j->fft_len - j->n;
  int64_t z0 = j->n + z * t / j->workers / 8 * 8;
  int64_t z1 = t + 1 == j->workers ? 2 * j->fft_len
                                   : j->n + z * (t + 1) / j->workers / 8 * 8;
  zero_pieces(j->c, j->fft_len, j->neg, z0, z1);
}

// Cuts pieces [0, n) and zero-fills the rest; returns the balanced carry out
// of piece n-1 and the fold's carry out in *fold_out.
int64_t cut_all(double *c, const limb_source &src, int64_t fft_len, int bits,
                int neg, int64_t n, mp_limb *fold_out, mp_threads threads,
                const fft_check_point *pt, uint64_t *value) {
  constexpr int MAX_WORKERS = 64;
  uint64_t values[MAX_WORKERS] = {};
  int workers = conversion_workers(n, threads);
  if (workers > MAX_WORKERS) workers = MAX_WORKERS;
  cut_job j = {c, &src, fft_len, n, bits, neg, workers, 0, 0, pt, values};
  thread_parallel_for(cut_worker, &j, j.workers);
  *fold_out = j.fold_last;
  if (pt) {
    *value = 0;
    for (int t = 0; t < workers; t++) *value = (*value + values[t]) % pt->q;
  }
  return j.carry_last;
}

// value + w modulo q, w signed.
uint64_t add_signed_mod(uint64_t value, int64_t w, uint64_t q) {
  int64_t r = w % (int64_t)q;
  uint64_t u = (uint64_t)(r < 0 ? r + (int64_t)q : r);
  return (value + u) % q;
}

}  // namespace

double *limb_to_fft_normal(const mp_limb *limbs, int64_t na, int64_t fft_len,
                           int bits, int neg, mp_threads threads,
                           const fft_check_point *pt, uint64_t *value) {
  VX_ASSERT(na <= (fft_len * 2 - 1));
  double *c = coeff_alloc(fft_len);
  limb_source src = {limbs, na, 0, na, 0};
  // The pieces that hold the limbs, and one more for a pending carry.
  int64_t n = (64 * na + bits - 1) / bits + 1;
  if (n > 2 * fft_len) n = 2 * fft_len;
  mp_limb fold;
  int64_t carry =
      cut_all(c, src, fft_len, bits, neg, n, &fold, threads, pt, value);
  VX_ASSERT(carry == 0);
  return c;
}

double *limb_to_fft_modulo(const mp_limb *limbs, int64_t na, int64_t fft_len,
                           int bits, int neg, mp_threads threads,
                           const fft_check_point *pt, uint64_t *value) {
  const int64_t n2 = 2 * fft_len;
  int64_t m = bits * n2 / 64;
  VX_ASSERT(na <= 2 * m);
  double *c = coeff_alloc(fft_len);
  int64_t count = na < m ? na : m;
  limb_source src = {limbs, na, m, count, neg ? -1 : 1};
  int64_t n = (64 * count + bits - 1) / bits + 1;
  if (n > n2) n = n2;
  mp_limb fold;
  int64_t carry =
      cut_all(c, src, fft_len, bits, neg, n, &fold, threads, pt, value);
  // What is left stands at B^m, which is +1 (cyclic) or -1 (negacyclic).
  if (count < m) fold = 0;   // no limb of the top half was folded in
  int64_t w = (neg ? -(int64_t)fold : (int64_t)fold) + carry;
  if (w != 0) {
    int64_t i = n;
    VX_ASSERT(i == n2);
    c[0] += neg ? -(double)w : (double)w;
    if (pt) *value = add_signed_mod(*value, neg ? -w : w, pt->q);
  }
  return c;
}

namespace {

// One rounded coefficient: round to nearest, ties to even (the default
// rounding mode).
inline int64_t round_coeff(const double *c, double scale) {
  return _mm_cvtsd_si64(_mm_set_sd(*c * scale));
}

// The same, keeping the largest distance from the rounded integer.
inline int64_t round_coeff(const double *c, double scale, double &dist) {
  const double x = *c * scale;
  const int64_t v = _mm_cvtsd_si64(_mm_set_sd(x));
  const double d = __builtin_fabs(x - (double)v);
  dist = d > dist ? d : dist;
  return v;
}

// Pieces of a fixed size packed a block at a time: Q pieces make exactly L
// limbs, so with every position known when compiled each piece is a masked
// shift into its limb, with no count of pending bits and no test for a full
// limb (10M digits: a generic loop was 6% of the run).  The largest
// rounding distance is kept in four running maxima (piece P in dist[P % 4])
// so that no chain of dependent maxima paces the loop, and two blocks of
// distant ranges can go through side by side, their carry chains
// overlapping.
template <int BITS>
struct block_packer {
  static constexpr int G = std::gcd(64, BITS);
  static constexpr int Q = 64 / G;      // pieces of a block
  static constexpr int L = BITS / G;    // limbs of a block
  static constexpr uint64_t MASK = (uint64_t(1) << BITS) - 1;

  template <int P>
  static inline void piece(mp_limb *out, const double *c, int64_t stride,
                           double scale, int64_t &carry, uint64_t &acc,
                           double *dist) {
    constexpr int start = P * BITS, limb = start / 64, off = start % 64;
    int64_t x = round_coeff(c + P * stride, scale, dist[P % 4]) + carry;
    uint64_t low = (uint64_t)x & MASK;
    carry = x >> BITS;
    if constexpr (off + BITS < 64) {
      acc |= low << off;
    } else {
      out[limb] = acc | (low << off);
      if constexpr (off + BITS == 64)
        acc = 0;
      else
        acc = low >> (64 - off);
    }
  }

  template <size_t... P>
  static inline void all(mp_limb *out, const double *c, int64_t stride,
                         double scale, int64_t &carry, double *dist,
                         std::index_sequence<P...>) {
    uint64_t acc = 0;
    (piece<(int)P>(out, c, stride, scale, carry, acc, dist), ...);
  }

  template <size_t... P>
  static inline void all2(mp_limb *out0, const double *c0, int64_t &carry0,
                          mp_limb *out1, const double *c1, int64_t &carry1,
                          int64_t stride, double scale, double *dist,
                          std::index_sequence<P...>) {
    uint64_t acc0 = 0, acc1 = 0;
    ((piece<(int)P>(out0, c0, stride, scale, carry0, acc0, dist),
      piece<(int)P>(out1, c1, stride, scale, carry1, acc1, dist + 4)),
     ...);
  }

  static inline double max_of(const double *d, int n) {
    double m = d[0];
    for (int i = 1; i < n; i++) m = d[i] > m ? d[i] : m;
    return m;
  }

  // Pieces c[0], c[stride], ... of one block into out[0..L); returns the
  // carry out and keeps the largest rounding distance in dist.
  static int64_t block(mp_limb *out, const double *c, int64_t stride,
                       double scale, int64_t carry, double &dist) {
    double d[4] = {dist, dist, dist, dist};
    all(out, c, stride, scale, carry, d, std::make_index_sequence<Q>{});
    dist = max_of(d, 4);
    return carry;
  }

  // n blocks from c0 into out0 and n from c1 into out1 (blocks step Q
  // pieces, L limbs), the two carries in and out.
  static void blocks2(mp_limb *out0, const double *c0, int64_t &carry0,
                      mp_limb *out1, const double *c1, int64_t &carry1,
                      int64_t n, int64_t stride, double scale, double &dist) {
    double d[8];
    for (double &x : d) x = dist;
    for (int64_t b = 0; b < n; b++)
      all2(out0 + b * L, c0 + b * Q * stride, carry0, out1 + b * L,
           c1 + b * Q * stride, carry1, stride, scale, d,
           std::make_index_sequence<Q>{});
    dist = max_of(d, 8);
  }
};

typedef int64_t (*pack_block_fn)(mp_limb *out, const double *c,
                                 int64_t stride, double scale, int64_t carry,
                                 double &dist);
typedef void (*pack_blocks2_fn)(mp_limb *out0, const double *c0,
                                int64_t &carry0, mp_limb *out1,
                                const double *c1, int64_t &carry1, int64_t n,
                                int64_t stride, double scale, double &dist);

// Coefficient sizes of the transforms' tables; others take the generic loop.
constexpr int PACK_MIN_BITS = 13, PACK_MAX_BITS = 23;
const pack_block_fn pack_blocks[PACK_MAX_BITS - PACK_MIN_BITS + 1] = {
    block_packer<13>::block, block_packer<14>::block, block_packer<15>::block,
    block_packer<16>::block, block_packer<17>::block, block_packer<18>::block,
    block_packer<19>::block, block_packer<20>::block, block_packer<21>::block,
    block_packer<22>::block, block_packer<23>::block};
const pack_blocks2_fn pack_blocks2[PACK_MAX_BITS - PACK_MIN_BITS + 1] = {
    block_packer<13>::blocks2, block_packer<14>::blocks2,
    block_packer<15>::blocks2, block_packer<16>::blocks2,
    block_packer<17>::blocks2, block_packer<18>::blocks2,
    block_packer<19>::blocks2, block_packer<20>::blocks2,
    block_packer<21>::blocks2, block_packer<22>::blocks2,
    block_packer<23>::blocks2};

// Below this many blocks a range is packed as one chain.
constexpr int64_t PACK_SPLIT_MIN_BLOCKS = 32;

// Limbs from pieces [i0, i1) with no carry in, written from limb
// i0*bits/64 and never at or past limb nr; returns the signed carry out,
// which weighs B^(i1*bits/64).  i0 is a multiple of the pieces of a whole
// number of limbs.
int64_t to_limb_range(mp_limb *r, int64_t nr, const double *coeffs,
                      int64_t fft_len, int bits, int neg, int64_t i0,
                      int64_t i1, double &dist, fft_check_stream *chk) {
  const double scale = 1.0 / (double)fft_len;
  const uint64_t mask = (uint64_t(1) << bits) - 1;
  int64_t k = i0 * bits / 64, carry = 0;
  int64_t i = i0, covered = i0;
  VX_ASSERT(!chk || !neg);
  if (bits >= PACK_MIN_BITS && bits <= PACK_MAX_BITS) {
    // Whole blocks while they fit below nr; a block of Q pieces never
    // straddles fft_len (a multiple of 64), so its slots are evenly spaced.
    const int64_t q = pieces_per_limb_step(bits), l = q * bits / 64;
    VX_DASSERT(i0 % q == 0);
    const pack_block_fn fn = pack_blocks[bits - PACK_MIN_BITS];
    const int64_t stride = neg ? 2 : 1;
    // The check (packed layout) takes the coefficients a stretch ahead of
    // the packing, which then finds them in the cache.
    const int64_t stretch = 16 * q;
    int64_t nblk = (i1 - i) / q;
    if ((nr - k) / l < nblk) nblk = (nr - k) / l;
    if (!chk && !neg && nblk >= PACK_SPLIT_MIN_BLOCKS) {
      // The first and second halves of the blocks side by side; the carry
      // out of the first then enters the second at its first limb, and what
      // passes its top joins its carry out.
      const int64_t h = nblk / 2;
      int64_t carry1 = 0;
      pack_blocks2[bits - PACK_MIN_BITS](
          r + k, coeffs + slot(i, fft_len, neg), carry, r + k + h * l,
          coeffs + slot(i + h * q, fft_len, neg), carry1, h, stride, scale,
          dist);
      const int64_t at = k + h * l, end = k + 2 * h * l;
      if (carry > 0)
        carry1 += mp_add_ui(r + at, (mp_limb)carry, end - at) ? 1 : 0;
      else if (carry < 0)
        carry1 -= mp_sub_ui(r + at, (mp_limb)(-carry), end - at) ? 1 : 0;
      carry = carry1;
      i += 2 * h * q;
      k += 2 * h * l;
    }
    for (; i + q <= i1 && k + l <= nr; i += q, k += l) {
      if (chk && i == covered) {
        covered = i + stretch < i1 ? i + stretch : i1;
        fft_check_stream_add(chk, coeffs + i, covered - i);
      }
      carry = fn(r + k, coeffs + slot(i, fft_len, neg), stride, scale, carry,
                 dist);
    }
  }
  // acc holds the nacc < 64 bits not yet written; a piece that completes a
  // limb leaves its remaining bits behind (a shift by at most bits).
  uint64_t acc = 0;
  int nacc = 0;
  for (; i < i1 && k < nr; i++) {
    int64_t v = round_coeff(coeffs + slot(i, fft_len, neg), scale, dist);
    v += carry;
    uint64_t low = (uint64_t)v & mask;
    carry = v >> bits;
    acc |= low << nacc;
    nacc += bits;
    if (nacc >= 64) {
      r[k++] = acc;
      nacc -= 64;
      acc = low >> (bits - nacc);
    }
  }
  if (chk && covered < i1) fft_check_stream_add(chk, coeffs + covered, i1 - covered);
  if (k < nr && i1 == 2 * fft_len) {
    // Only a plain product whose length asks for more limbs than its
    // coefficients cover: the rest is the remaining bits and zeros.
    r[k++] = (mp_limb)acc;
    if (k < nr) memset(r + k, 0, 8 * (nr - k));
  }
  return carry;
}

struct to_limb_job {
  mp_limb *r;
  int64_t nr;
  const double *coeffs;
  int64_t fft_len;
  int bits, neg, workers;
  int64_t *carries;
  double *dists;
  const fft_check_point *pt;   // null: no check value
  uint64_t *values;
};

void to_limb_worker(void *p, int t) {
  to_limb_job *j = (to_limb_job *)p;
  int64_t n2 = 2 * j->fft_len, q = pieces_per_limb_step(j->bits);
  int64_t i0 = boundary(n2, q, t, j->workers);
  int64_t i1 = t + 1 == j->workers ? n2 : boundary(n2, q, t + 1, j->workers);
  double dist = 0.0;
  fft_check_stream chk;
  if (j->pt) fft_check_stream_begin(&chk, j->pt, i0, 0, 1.0 / (double)j->fft_len);
  j->carries[t] = to_limb_range(j->r, j->nr, j->coeffs, j->fft_len, j->bits,
                                j->neg, i0, i1, dist, j->pt ? &chk : nullptr);
  j->dists[t] = dist;
  if (j->pt) j->values[t] = fft_check_stream_end(&chk);
}

// Adds c * B^at to r[0..nr); returns what passes out of the top (+1, -1, 0).
int add_carry_at(mp_limb *r, int64_t nr, int64_t at, int64_t c) {
  if (c == 0 || at >= nr) return 0;
  if (c > 0) return mp_add_ui(r + at, (mp_limb)c, nr - at) ? 1 : 0;
  return mp_sub_ui(r + at, (mp_limb)(-c), nr - at) ? -1 : 0;
}

}  // namespace

// A correction of +1 or -1 that wrapped around the top of a wrapped result.
static void fft_wrap_carry(mp_limb *r, int64_t nr, int s, int neg) {
  if (s < 0) {
    if (mp_sub_ui(r, 1, nr)) {
      if (!neg) {
        mp_sub_ui(r, 1, nr);
      } else {
        memset(r, 0, 8 * nr);
        r[nr] = 1;
      }
    }
  } else if (s > 0) {
    if (mp_add_ui(r, 1, nr)) {
      if (!neg)
        r[0] = 1;
      else
        r[nr] = 1;
    }
  }
}

void fft_to_limb(mp_limb *r, int64_t nr, const double *coeffs,
                 int64_t fft_len, int bits, int neg, int mod,
                 mp_threads threads, double *max_dist,
                 const fft_check_point *pt, uint64_t *value) {
  const int64_t n2 = 2 * fft_len;
  constexpr int MAX_WORKERS = 64;
  int64_t carries[MAX_WORKERS];
  double dists[MAX_WORKERS];
  uint64_t values[MAX_WORKERS] = {};
  int workers = conversion_workers(n2, threads);
  if (workers > MAX_WORKERS) workers = MAX_WORKERS;
  // Right-angle coefficients are rounded in two strided halves; the check
  // takes them whole beforehand.
  if (pt && neg)
    *value = fft_check_eval_coeffs(pt, coeffs, fft_len, neg,
                                   1.0 / (double)fft_len);
  to_limb_job j = {r,        nr,      coeffs, fft_len,
                   bits,     neg,     workers, carries,
                   dists,    pt && !neg ? pt : nullptr, values};
  thread_parallel_for(to_limb_worker, &j, workers);
  if (pt && !neg) {
    *value = 0;
    for (int t = 0; t < workers; t++) *value = (*value + values[t]) % pt->q;
  }
  if (max_dist) {
    *max_dist = 0.0;
    for (int t = 0; t < workers; t++)
      if (dists[t] > *max_dist) *max_dist = dists[t];
  }
  // The carry out of each range enters the next at its first limb; what
  // passes the top joins the carry out of the last range.
  int64_t q = pieces_per_limb_step(bits);
  int64_t top = carries[workers - 1];
  for (int t = 0; t + 1 < workers; t++)
    top += add_carry_at(r, nr, boundary(n2, q, t + 1, workers) * bits / 64,
                        carries[t]);
  if (!mod) return;
  if (neg) r[nr] = 0;
  if (top != 0) {
    int64_t c = neg ? -top : top;
    int o = add_carry_at(r, nr, 0, c);
    fft_wrap_carry(r, nr, neg ? -o : o, neg);
  }
}

// The cut kernel of each kernel set: a chunk of limbs into balanced pieces,
// packed-real layout.  Included by fft_kernel_impl.h, so compiled once per
// set for its instruction set.
//
// Piece p is the bits-bit field x at bit p*bits of the chunk.  Its balanced
// value is x + cin - 2^bits * cout, where cout = (x + cin >= 2^(bits-1)):
// a piece of 2^(bits-1) or more generates a carry, a piece of exactly
// 2^(bits-1) - 1 propagates the one it gets, any other absorbs it.  The
// vector kernel takes eight pieces at a time, whose first bit is always
// byte aligned (8*bits bits are bits bytes), and finds all their carries at
// once from the generate and propagate masks by one addition, as a carry-
// lookahead adder does: with X = G|P and Y = G, the carries entering the
// bits of X + Y + cin are (X + Y + cin) ^ X ^ Y.  (100K limbs, 18-bit
// pieces: 0.46 -> 0.27 ms with the zero tail.)
#include <immintrin.h>

#include <cstring>

namespace {

// Pieces [p, np) one at a time, carry in and out.
inline int64_t cut_tail(double *c, const unsigned char *bytes, int64_t p,
                        int64_t np, int bits, int64_t carry) {
  const uint64_t mask = (uint64_t(1) << bits) - 1;
  const int64_t half = int64_t(1) << (bits - 1);
  for (; p < np; p++) {
    int64_t o = p * bits;
    uint64_t w;
    memcpy(&w, bytes + (o >> 3), 8);
    int64_t x = (int64_t)((w >> (o & 7)) & mask);
    // One select per piece on the chain instead of an add and a compare.
    int64_t out = x >= half;
    out = x == half - 1 ? carry : out;
    c[p] = (double)(x + carry - (out << bits));
    carry = out;
  }
  return carry;
}

// The carries entering eight pieces (bits 0..7) and leaving the last (bit 8)
// from their generate and propagate masks and the carry in.
inline unsigned lookahead(unsigned g, unsigned pr, int64_t carry) {
  unsigned x = g | pr;
  return (x + g + (unsigned)carry) ^ x ^ g;
}

#if FFT_KERNEL_WIDTH >= 2

// 0 or 1 in the four lanes from the four bits of the index.
alignas(32) constexpr int64_t cut_bit_lanes[16][4] = {
    {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 1, 0, 0},
    {0, 0, 1, 0}, {1, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 1, 0},
    {0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1},
    {0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}};

inline __m256i bit_lanes(unsigned m) {
  return _mm256_load_si256((const __m256i *)cut_bit_lanes[m & 15]);
}

// 256-bit vectors for both wider sets.  Gathers are slow here (slower than
// the scalar loop): instead each 128-bit half of a vector loads 16 bytes from
// the first byte of its first piece, and a byte shuffle moves the 8 bytes of
// each of its two pieces into place (the second starts at most 3 bytes
// after the first).
int64_t cut_pieces(double *c, const unsigned char *bytes, int64_t np,
                   int bits, int64_t carry) {
  int64_t start[4];   // first byte of pieces 0, 2, 4, 6
  __m256i shuffle[2], shift_of[2];
  for (int h = 0; h < 2; h++) {
    alignas(32) unsigned char ctl[32];
    int64_t sh[4];
    for (int half = 0; half < 2; half++) {
      int64_t first = (4 * h + 2 * half) * bits;
      start[2 * h + half] = first >> 3;
      for (int j = 0; j < 2; j++) {
        int64_t o = first + j * bits;
        int64_t rel = (o >> 3) - (first >> 3);
        for (int k = 0; k < 8; k++) ctl[16 * half + 8 * j + k] = (unsigned char)(rel + k);
        sh[2 * half + j] = o & 7;
      }
    }
    shuffle[h] = _mm256_load_si256((const __m256i *)ctl);
    shift_of[h] = _mm256_set_epi64x(sh[3], sh[2], sh[1], sh[0]);
  }
  int64_t p = 0;
#if FFT_KERNEL_WIDTH >= 4
  // One 512-bit vector for the eight pieces: the carries in and out become
  // masks of a masked add and subtract, and the conversion to doubles is
  // one instruction.
  {
    const __m512i shift8 = _mm512_inserti64x4(
        _mm512_castsi256_si512(shift_of[0]), shift_of[1], 1);
    const __m512i mask8 = _mm512_set1_epi64((int64_t(1) << bits) - 1);
    const __m512i half8 = _mm512_set1_epi64((int64_t(1) << (bits - 1)) - 1);
    const __m512i one8 = _mm512_set1_epi64(1);
    const __m512i full8 = _mm512_set1_epi64(int64_t(1) << bits);
    for (; p + 8 <= np; p += 8) {
      const unsigned char *src = bytes + p / 8 * bits;
      __m256i w0 = _mm256_loadu2_m128i((const __m128i *)(src + start[1]),
                                       (const __m128i *)(src + start[0]));
      __m256i w1 = _mm256_loadu2_m128i((const __m128i *)(src + start[3]),
                                       (const __m128i *)(src + start[2]));
      w0 = _mm256_shuffle_epi8(w0, shuffle[0]);
      w1 = _mm256_shuffle_epi8(w1, shuffle[1]);
      __m512i w = _mm512_inserti64x4(_mm512_castsi256_si512(w0), w1, 1);
      __m512i x = _mm512_and_si512(_mm512_srlv_epi64(w, shift8), mask8);
      unsigned g = _mm512_cmpgt_epi64_mask(x, half8);
      unsigned pr = _mm512_cmpeq_epi64_mask(x, half8);
      unsigned cin = lookahead(g, pr, carry);
      __m512i v = _mm512_mask_add_epi64(x, (__mmask8)cin, x, one8);
      v = _mm512_mask_sub_epi64(v, (__mmask8)(cin >> 1), v, full8);
      _mm512_storeu_pd(c + p, _mm512_cvtepi64_pd(v));
      carry = (cin >> 8) & 1;
    }
  }
#endif
  const __m256i mask = _mm256_set1_epi64x((int64_t(1) << bits) - 1);
  const __m256i half_m1 = _mm256_set1_epi64x((int64_t(1) << (bits - 1)) - 1);
  const __m128i base_shift = _mm_cvtsi32_si128(bits);
  // |value| < 2^51: the integer sits in the mantissa of 1.5 * 2^52 + value.
  const __m256i magic_i = _mm256_set1_epi64x(0x4338000000000000LL);
  const __m256d magic_d = _mm256_set1_pd(6755399441055744.0);
  for (; p + 8 <= np; p += 8) {
    const unsigned char *src = bytes + p / 8 * bits;
    __m256i x[2];
    unsigned g = 0, pr = 0;
    for (int h = 0; h < 2; h++) {
      __m256i w = _mm256_loadu2_m128i((const __m128i *)(src + start[2 * h + 1]),
                                      (const __m128i *)(src + start[2 * h]));
      w = _mm256_shuffle_epi8(w, shuffle[h]);
      x[h] = _mm256_and_si256(_mm256_srlv_epi64(w, shift_of[h]), mask);
      g |= (unsigned)_mm256_movemask_pd(
               _mm256_castsi256_pd(_mm256_cmpgt_epi64(x[h], half_m1)))
           << (4 * h);
      pr |= (unsigned)_mm256_movemask_pd(
                _mm256_castsi256_pd(_mm256_cmpeq_epi64(x[h], half_m1)))
            << (4 * h);
    }
    unsigned cin = lookahead(g, pr, carry);
    for (int h = 0; h < 2; h++) {
      __m256i in = bit_lanes(cin >> (4 * h));
      __m256i out = _mm256_sll_epi64(bit_lanes(cin >> (4 * h + 1)), base_shift);
      __m256i v = _mm256_sub_epi64(_mm256_add_epi64(x[h], in), out);
      __m256d d = _mm256_sub_pd(
          _mm256_castsi256_pd(_mm256_add_epi64(v, magic_i)), magic_d);
      _mm256_storeu_pd(c + p + 4 * h, d);
    }
    carry = (cin >> 8) & 1;
  }
  return cut_tail(c, bytes, p, np, bits, carry);
}

#else

int64_t cut_pieces(double *c, const unsigned char *bytes, int64_t np,
                   int bits, int64_t carry) {
  return cut_tail(c, bytes, 0, np, bits, carry);
}

#endif

}  // namespace

// The cut kernel of each kernel set against the definition of balanced
// pieces, piece by piece, on streams built to exercise the carry: long runs
// of pieces that pass a carry on, runs broken by pieces that make one, and
// counts that end inside and on the edge of the vector kernels' groups.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fft_test_util.h"
#include "fftmul/fft_kernels.h"

namespace {

class FftCut : public KernelSetTest {};

// Pieces written as a little-endian bit stream, with the 16 readable bytes
// the kernels may look at beyond the last piece.
std::vector<unsigned char> stream_of(const std::vector<uint64_t> &pieces,
                                     int bits) {
  std::vector<unsigned char> s((pieces.size() * bits + 7) / 8 + 16, 0);
  for (size_t p = 0; p < pieces.size(); p++)
    for (int k = 0; k < bits; k++)
      if ((pieces[p] >> k) & 1) {
        size_t bit = p * bits + k;
        s[bit / 8] |= (unsigned char)(1u << (bit % 8));
      }
  return s;
}

// The balanced form, one piece at a time.
int64_t reference_cut(std::vector<double> &out,
                      const std::vector<uint64_t> &pieces, int bits,
                      int64_t carry) {
  const int64_t half = int64_t(1) << (bits - 1);
  out.resize(pieces.size());
  for (size_t p = 0; p < pieces.size(); p++) {
    int64_t v = (int64_t)pieces[p] + carry;
    carry = v >= half;
    out[p] = (double)(v - (carry << bits));
  }
  return carry;
}

enum class Shape { Random, Passing, PassingBroken, Alternating, AllHigh };

std::vector<uint64_t> pieces_of(Shape shape, std::mt19937_64 &rng, int64_t n,
                                int bits) {
  const uint64_t half = uint64_t(1) << (bits - 1), top = (half << 1) - 1;
  std::vector<uint64_t> v(n);
  for (int64_t p = 0; p < n; p++) {
    switch (shape) {
      case Shape::Random: v[p] = rng() & top; break;
      case Shape::Passing: v[p] = half - 1; break;
      case Shape::PassingBroken:
        v[p] = rng() % 13 == 0 ? (rng() & 1 ? half : half - 2) : half - 1;
        break;
      case Shape::Alternating: v[p] = p & 1 ? half - 1 : half; break;
      case Shape::AllHigh: v[p] = top; break;
    }
  }
  return v;
}

TEST_P(FftCut, PiecesMatchTheBalancedDefinition) {
  std::mt19937_64 rng(4242);
  const fft_cut_kernel cut = fft_current_kernels()->cut;
  for (int bits = 13; bits <= 23; bits++)
    for (Shape shape : {Shape::Random, Shape::Passing, Shape::PassingBroken,
                        Shape::Alternating, Shape::AllHigh})
      for (int64_t n : {0, 1, 7, 8, 9, 15, 16, 17, 64, 200, 1001})
        for (int64_t carry_in : {0, 1}) {
          SCOPED_TRACE(::testing::Message()
                       << "bits=" << bits << " shape=" << (int)shape
                       << " n=" << n << " carry=" << carry_in);
          std::vector<uint64_t> pieces = pieces_of(shape, rng, n, bits);
          std::vector<unsigned char> bytes = stream_of(pieces, bits);
          std::vector<double> want;
          int64_t want_carry = reference_cut(want, pieces, bits, carry_in);
          std::vector<double> got(n + 1, 12345.0);
          int64_t got_carry = cut(got.data(), bytes.data(), n, bits, carry_in);
          ASSERT_EQ(got_carry, want_carry);
          for (int64_t p = 0; p < n; p++) ASSERT_EQ(got[p], want[p]) << p;
          ASSERT_EQ(got[n], 12345.0);
        }
}

INSTANTIATE_FOR_KERNEL_SETS(FftCut);

}  // namespace

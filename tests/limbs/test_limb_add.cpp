// Carry chains, single-limb increments, shifts, comparisons, absolute
// difference, butterfly and the word square root, against GMP's mpn layer.
#include <gtest/gtest.h>

#include <cmath>

#include "limbs/mp_limb_impl.h"
#include "numbers/numbers.h"
#include "oracle.h"

#include <gmp.h>

namespace {

const int64_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24,
                            25, 31, 33, 63, 64, 65, 74, 101, 256, 1031};
const LimbPattern kPatterns[] = {LimbPattern::Random, LimbPattern::Runs,
                                 LimbPattern::HighBit, LimbPattern::AllOnes};

std::string trace(uint64_t seed, int64_t n, int pa, int pb) {
  return "seed=" + std::to_string(seed) + " n=" + std::to_string(n) +
         " patterns=" + std::to_string(pa) + "," + std::to_string(pb);
}

typedef mp_limb (*chain_fn)(mp_limb *, const mp_limb *, const mp_limb *,
                            int64_t, mp_limb);

// Runs one carry-chain function against GMP with every aliasing the contract
// allows (separate output, r = a, r = b).
void check_chain(chain_fn fn, bool subtract) {
  uint64_t seed = 1000;
  for (int64_t n : kLengths) {
    for (int pa = 0; pa < 4; pa++) {
      for (int pb = 0; pb < 4; pb++) {
        for (mp_limb cin = 0; cin <= 1; cin++) {
          seed++;
          SCOPED_TRACE(trace(seed, n, pa, pb) + " carry=" + std::to_string(cin));
          std::mt19937_64 rng(seed);
          Limbs a = random_limbs(rng, n, kPatterns[pa]);
          Limbs b = random_limbs(rng, n, kPatterns[pb]);
          // Each value of seed gives its own generator stream, so the seed printed by trace is
          // enough to rebuild a failing case. The reference vector is built with n + 1 limbs and
          // cut back to n limbs further down.
          Limbs want(n + 1, 0);
          mp_limb want_c = cin;
          // GMP's mpn routines need n of at least 1, so for n == 0 the expected carry out is just
          // the carry in.
          if (n > 0) {
            want_c = subtract ? mpn_sub_n(want.data(), a.data(), b.data(), n)
                              : mpn_add_n(want.data(), a.data(), b.data(), n);
            // Both carries cannot be 1 at once, so want_c stays 0 or 1. Example: a = b = B^n - 1
            // and cin = 1; add_n gives B^n - 2 with carry 1, then add_1 gives B^n - 1 with no
            // carry, so the total is 1.
            want_c += subtract ? mpn_sub_1(want.data(), want.data(), n, cin)
                               : mpn_add_1(want.data(), want.data(), n, cin);
          }
          // This cuts the reference down to n limbs so that it compares equal to the n limbs read
          // back from the output.
          want.resize(n);
          for (int alias = 0; alias < 3; alias++) {
            // r holds one sentinel limb past the output. x and y are fresh copies, because in the
            // aliased runs the result overwrites them and a and b must stay intact for the next
            // alias.
            Limbs r(n + 1, GARBAGE_LIMB), x = a, y = b;
            // alias selects the output buffer: 0 writes to the separate buffer r, 1 overwrites x
            // (r = a) and 2 overwrites y (r = b).
            mp_limb *out = alias == 0 ? r.data() : alias == 1 ? x.data() : y.data();
            mp_limb c = fn(out, x.data(), y.data(), n, cin);
            Limbs got(out, out + n);
            EXPECT_EQ(c, want_c) << "alias=" << alias;
            EXPECT_EQ(got, want) << "alias=" << alias;
            // Only the separate buffer has a limb beyond n, so the overrun check applies to alias
            // 0 alone.
            if (alias == 0) {
              EXPECT_EQ(r[n], GARBAGE_LIMB) << "wrote past the end";
            }
          }
        }
      }
    }
  }
}

// The dispatched functions and the portable ones face the same GMP reference, so they must agree
// bit for bit.
TEST(LimbAdd, AddMatchesGmp) { check_chain(mp_add, false); }
TEST(LimbAdd, SubMatchesGmp) { check_chain(mp_sub, true); }
TEST(LimbAdd, PortableAddMatchesGmp) { check_chain(mp_add_portable, false); }
TEST(LimbAdd, PortableSubMatchesGmp) { check_chain(mp_sub_portable, true); }

TEST(LimbAdd, AddUiSubUiEdges) {
  // With n == 0 the value comes straight back as the carry and the array is never touched, so
  // dummy keeps its 7.
  mp_limb dummy = 7;
  EXPECT_EQ(mp_add_ui(&dummy, 5, 0), 5u);
  EXPECT_EQ(mp_sub_ui(&dummy, 5, 0), 5u);
  EXPECT_EQ(dummy, 7u);

  Limbs ones(9, ~0ULL);
  // Nine all-ones limbs plus 1 wrap to zero with carry 1, and subtracting 1 borrows back through
  // all nine.
  EXPECT_EQ(mp_add_ui(ones.data(), 1, 9), 1u);
  EXPECT_EQ(ones, Limbs(9, 0));
  EXPECT_EQ(mp_sub_ui(ones.data(), 1, 9), 1u);
  EXPECT_EQ(ones, Limbs(9, ~0ULL));

  // Propagation stops at limb n-1 even when the array continues.
  Limbs longer(6, ~0ULL);
  // Limb 0 becomes ~0 + 3 = 2 with a carry, limbs 1 to 3 wrap to 0 and the carry leaves with 1.
  // Limbs 4 and 5 lie beyond n and keep their ones.
  EXPECT_EQ(mp_add_ui(longer.data(), 3, 4), 1u);
  EXPECT_EQ(longer, (Limbs{2, 0, 0, 0, ~0ULL, ~0ULL}));
}

TEST(LimbAdd, AddUiSubUiMatchGmp) {
  uint64_t seed = 2000;
  for (int64_t n : kLengths) {
    if (n == 0) continue;
    for (int p = 0; p < 4; p++) {
      // The v values are 0 (no change), 1, all ones (the largest carry) and one arbitrary value.
      for (mp_limb v : {(mp_limb)0, (mp_limb)1, ~(mp_limb)0, (mp_limb)12345}) {
        seed++;
        SCOPED_TRACE(trace(seed, n, p, p) + " v=" + std::to_string(v));
        std::mt19937_64 rng(seed);
        Limbs a = random_limbs(rng, n, kPatterns[p]);
        Limbs want(n), got = a;
        mp_limb wc = mpn_add_1(want.data(), a.data(), n, v);
        EXPECT_EQ(mp_add_ui(got.data(), v, n), wc);
        EXPECT_EQ(got, want);
        got = a;
        wc = mpn_sub_1(want.data(), a.data(), n, v);
        EXPECT_EQ(mp_sub_ui(got.data(), v, n), wc);
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(LimbAdd, ShiftsMatchGmp) {
  uint64_t seed = 3000;
  for (int64_t n : kLengths) {
    if (n == 0) continue;
    for (int s : {1, 2, 13, 32, 63}) {
      for (int p = 0; p < 4; p++) {
        seed++;
        SCOPED_TRACE(trace(seed, n, p, p) + " shift=" + std::to_string(s));
        std::mt19937_64 rng(seed);
        Limbs a = random_limbs(rng, n, kPatterns[p]);
        // cin_low has exactly s bits, which fill the s low bits that the left shift vacates. For s
        // = 13 the mask is 0x1fff. The reference ORs it into want[0].
        mp_limb cin_low = rng() & ((1ULL << s) - 1);
        // For the right shift only the low s bits of cin_above enter, placed at the top of limb n
        // - 1 by the shift of 64 - s, which is valid since s runs from 1 to 63.
        mp_limb cin_above = rng();

        Limbs want(n);
        mp_limb wout = mpn_lshift(want.data(), a.data(), n, s);
        want[0] |= cin_low;
        Limbs got(n + 1, GARBAGE_LIMB);
        EXPECT_EQ(mp_shl(got.data(), a.data(), n, s, cin_low), wout);
        EXPECT_EQ(Limbs(got.begin(), got.begin() + n), want);
        Limbs inplace = a;
        EXPECT_EQ(mp_shl(inplace.data(), inplace.data(), n, s, cin_low), wout);
        EXPECT_EQ(inplace, want);

        wout = mpn_rshift(want.data(), a.data(), n, s);
        want[n - 1] |= cin_above << (64 - s);
        got.assign(n + 1, GARBAGE_LIMB);
        EXPECT_EQ(mp_shr(got.data(), a.data(), n, s, cin_above), wout);
        EXPECT_EQ(Limbs(got.begin(), got.begin() + n), want);
        inplace = a;
        EXPECT_EQ(mp_shr(inplace.data(), inplace.data(), n, s, cin_above), wout);
        EXPECT_EQ(inplace, want);
      }
    }
  }
}

TEST(LimbAddDeathTest, ShiftOutOfRangeIsFatal) {
  mp_limb a[2] = {1, 2}, r[2];
  // A shift must lie in 1..63, so 0 and 64 both end the process with the assertion text shown.
  EXPECT_DEATH(mp_shl(r, a, 2, 0, 0), "shift >= 1 && shift < \\(1 << 6\\)");
  EXPECT_DEATH(mp_shr(r, a, 2, 64, 0), "shift >= 1 && shift < \\(1 << 6\\)");
}

TEST(LimbAdd, CompareAndFind) {
  Limbs a = {5, 0, 7, 7, 9}, b = a;
  int64_t idx = 99;
  // mp_cmp returns the sign and writes the index of the highest differing limb to idx, or -1 when
  // the arrays are equal, n == 0 included.
  EXPECT_EQ(mp_cmp(a.data(), b.data(), 5, &idx), 0);
  EXPECT_EQ(idx, -1);
  idx = 99;
  EXPECT_EQ(mp_cmp(a.data(), b.data(), 0, &idx), 0);
  EXPECT_EQ(idx, -1);
  b[2] = 8;
  EXPECT_EQ(mp_cmp(a.data(), b.data(), 5, &idx), -1);
  EXPECT_EQ(idx, 2);
  // The scan runs from the top, so limb 2 still decides and limb 0 is never reached.
  b[0] = 0;  // lower difference does not matter
  EXPECT_EQ(mp_cmp(b.data(), a.data(), 5, &idx), 1);
  EXPECT_EQ(idx, 2);
  a[4] = ~0ULL;
  EXPECT_EQ(mp_cmp(a.data(), b.data(), 5, &idx), 1);
  EXPECT_EQ(idx, 4);

  Limbs z = {0, 0, 3, 0, 4, 0};
  // find_first_ne scans upward and find_last_ne scans downward for a limb unequal to the given
  // value, and both give -1 when there is none. In z, limbs 0 and 1 are zero, so n = 2 finds
  // nothing.
  EXPECT_EQ(mp_find_first_ne(z.data(), 6, 0), 2);
  EXPECT_EQ(mp_find_last_ne(z.data(), 6, 0), 4);
  EXPECT_EQ(mp_find_first_ne(z.data(), 2, 0), -1);
  EXPECT_EQ(mp_find_last_ne(z.data(), 0, 0), -1);
  Limbs ones(7, ~0ULL);
  EXPECT_EQ(mp_find_first_ne(ones.data(), 7, ~0ULL), -1);
  ones[6] = 1;
  EXPECT_EQ(mp_find_first_ne(ones.data(), 7, ~0ULL), 6);
  EXPECT_EQ(mp_find_last_ne(ones.data(), 7, ~0ULL), 6);
  // With n = 6 the changed limb 6 lies outside the range.
  EXPECT_EQ(mp_find_last_ne(ones.data(), 6, ~0ULL), -1);
}

// |a - b| with GMP on b padded to na limbs.
void ref_sub_abs(const Limbs &a, const Limbs &b, Limbs *r, int *neg) {
  int64_t na = a.size();
  Limbs bp = b;
  // b is zero-padded to na limbs because mp_sub_abs takes nb <= na and treats the missing high
  // limbs as zero.
  bp.resize(na, 0);
  r->assign(na, 0);
  if (na == 0) {
    *neg = 0;
    return;
  }
  *neg = mpn_cmp(a.data(), bp.data(), na) < 0;
  if (*neg)
    mpn_sub_n(r->data(), bp.data(), a.data(), na);
  else
    mpn_sub_n(r->data(), a.data(), bp.data(), na);
}

TEST(LimbAdd, SubAbsMatchesGmp) {
  uint64_t seed = 4000;
  const int64_t pairs[][2] = {{0, 0}, {1, 0}, {1, 1}, {4, 4}, {9, 8}, {25, 24},
                              {33, 7}, {64, 64}, {300, 299}};
  for (auto &pr : pairs) {
    int64_t na = pr[0], nb = pr[1];
    for (int shape = 0; shape < 5; shape++) {
      seed++;
      SCOPED_TRACE("seed=" + std::to_string(seed) + " na=" + std::to_string(na) +
                   " nb=" + std::to_string(nb) + " shape=" + std::to_string(shape));
      std::mt19937_64 rng(seed);
      Limbs a = random_limbs(rng, na), b = random_limbs(rng, nb);
      // 1: equal low parts and zero high part; 2: zero high part and a below
      // b in the top limb; 3: differ only in the lowest limb.
      if (shape >= 1 && shape <= 3) {
        for (int64_t i = 0; i < na; i++) a[i] = i < nb ? b[i] : 0;
        if (shape == 2 && nb > 0) {
          // Shape 2 sets a's limb nb-1 to one below b's, with zeros above, so that a < b. A zero
          // top limb of b would wrap under the -1, so it is raised to 1 first.
          if (b[nb - 1] == 0) b[nb - 1] = 1;
          a[nb - 1] = b[nb - 1] - 1;
        }
        if (shape == 3 && nb > 0) a[0] = b[0] + 1;
      }
      // Shape 4 replaces a with all ones.
      if (shape == 4)
        a = random_limbs(rng, na, LimbPattern::AllOnes);
      Limbs want;
      int want_neg;
      ref_sub_abs(a, b, &want, &want_neg);
      Limbs r(na + 1, GARBAGE_LIMB);
      EXPECT_EQ(mp_sub_abs(r.data(), a.data(), na, b.data(), nb), want_neg);
      EXPECT_EQ(Limbs(r.begin(), r.begin() + na), want);
      // The limb past the na-limb result must still hold the sentinel.
      EXPECT_EQ(r[na], GARBAGE_LIMB);
      Limbs inplace = a;
      EXPECT_EQ(mp_sub_abs(inplace.data(), inplace.data(), na, b.data(), nb), want_neg);
      EXPECT_EQ(inplace, want);
    }
  }
}

TEST(LimbAdd, SubAbsZeroHighPartBelowB) {
  Limbs a = {5, 1, 0, 0}, b = {7, 1};
  Limbs r(4, GARBAGE_LIMB);
  // 1·B + 5 < 1·B + 7, so the sign is 1 and the result is 2. The zero high limbs of a stay zero in
  // r.
  EXPECT_EQ(mp_sub_abs(r.data(), a.data(), 4, b.data(), 2), 1);
  EXPECT_EQ(r, (Limbs{2, 0, 0, 0}));
}

TEST(LimbAddDeathTest, SubAbsNeedsLongerFirst) {
  mp_limb a[2] = {1, 2}, r[2];
  // A first operand shorter than the second is fatal.
  EXPECT_DEATH(mp_sub_abs(r, a, 1, a, 2), "na >= nb");
}

TEST(LimbAdd, ButterflyInPiecesMatchesGmp) {
  uint64_t seed = 5000;
  for (int64_t n : {0, 1, 5, 1024, 1025, 3001}) {
    for (int p = 0; p < 4; p++) {
      seed++;
      SCOPED_TRACE(trace(seed, n, p, p));
      std::mt19937_64 rng(seed);
      Limbs a = random_limbs(rng, n, kPatterns[p]);
      Limbs b = random_limbs(rng, n, kPatterns[(p + 1) % 4]);
      mp_limb ca0 = rng() & 1, cb0 = rng() & 1;
      // a becomes a + b and b becomes a - b, with ca holding the add carry and cb the borrow, as
      // the reference shows.
      Limbs sum(n), diff(n);
      mp_limb wca = ca0, wcb = cb0;
      if (n > 0) {
        wca = mpn_add_n(sum.data(), a.data(), b.data(), n);
        wca += mpn_add_1(sum.data(), sum.data(), n, ca0);
        wcb = mpn_sub_n(diff.data(), a.data(), b.data(), n);
        wcb += mpn_sub_1(diff.data(), diff.data(), n, cb0);
      }
      // Consecutive calls over uneven pieces.
      mp_limb ca = ca0, cb = cb0;
      int64_t off = 0;
      while (off < n) {
        int64_t len = 1 + (int64_t)(rng() % 1500);
        if (len > n - off) len = n - off;
        mp_butterfly(a.data() + off, b.data() + off, len, &ca, &cb);
        off += len;
      }
      EXPECT_EQ(a, sum);
      EXPECT_EQ(b, diff);
      EXPECT_EQ(ca, wca);
      EXPECT_EQ(cb, wcb);
    }
  }
}

bool is_floor_root(uint64_t x, uint64_t r) {
  // The bounds are computed in 128 bits so that (r+1)^2 = 2^64 for r = 2^32 - 1 does not wrap.
  unsigned __int128 lo = (unsigned __int128)r * r;
  unsigned __int128 hi = (unsigned __int128)(r + 1) * (r + 1);
  return lo <= x && x < hi;
}

TEST(LimbAdd, IsqrtIsExactFloor) {
  // 0xfffffffe00000001 is (2^32 - 1)^2 = 2^64 - 2^33 + 1, the largest square that fits in 64 bits,
  // and its two neighbours follow it.
  std::vector<uint64_t> xs = {0, 1, 2, 3, 4, 8, 9, 15, 16, 1ULL << 52,
                              (1ULL << 52) + 1, 1ULL << 62, 1ULL << 63,
                              (1ULL << 63) + 12345, ~0ULL, ~0ULL - 1,
                              0xfffffffe00000001ULL, 0xfffffffe00000000ULL,
                              0xfffffffe00000002ULL};
  // Squares near the top and their neighbours, where rounding to double bites.
  for (uint64_t r : {4294967295ULL, 4294967294ULL, 3037000499ULL, 3037000500ULL,
                     94906265ULL, 2147483648ULL}) {
    // The r values stay below 2^32, so r*r fits in 64 bits and r*r + 1 cannot overflow.
    xs.push_back(r * r);
    xs.push_back(r * r - 1);
    xs.push_back(r * r + 1);
  }
  std::mt19937_64 rng(6000);
  for (int i = 0; i < 20000; i++) {
    // r takes only 32 bits, so r*r - 1 + {0,1,2} covers each square and its neighbours. For r = 0
    // the -1 wraps to ~0, which is still a valid input.
    uint64_t r = rng() >> 32;
    xs.push_back(r * r - 1 + (rng() % 3));
    // A random right shift spreads the inputs over every bit length.
    xs.push_back(rng() >> (rng() % 64));
  }
  for (uint64_t x : xs) {
    uint64_t r = mp_isqrt(x);
    // The root must be the exact floor, not merely close to it.
    EXPECT_TRUE(is_floor_root(x, r)) << "x=" << x << " got " << r;
  }
}

}  // namespace

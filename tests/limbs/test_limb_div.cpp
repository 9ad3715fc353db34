// Single-limb division, remainders, exact division and the schoolbook
// division against GMP's mpn layer.
#include <gtest/gtest.h>

#include "limbs/mp_limb_impl.h"
#include "numbers/numbers.h"
#include "oracle.h"

#include <gmp.h>

namespace {

const int64_t kLengths[] = {0, 1, 2, 3, 4, 5, 8, 17, 33, 100};
const LimbPattern kPatterns[] = {LimbPattern::Random, LimbPattern::Runs,
                                 LimbPattern::HighBit, LimbPattern::AllOnes};

std::string trace(uint64_t seed, int64_t n, int p, mp_limb d) {
  return "seed=" + std::to_string(seed) + " n=" + std::to_string(n) +
         " pattern=" + std::to_string(p) + " d=" + std::to_string(d);
}

// Divisors covering the hardware, the shifted and the unshifted paths.
std::vector<mp_limb> divisors(std::mt19937_64 &rng) {
  return {1, 2, 3, 10, 0x7fffffffffffffffULL, 1ULL << 63, (1ULL << 63) + 1,
          ~0ULL, ~0ULL - 1, 10000000000000000000ULL, rng() >> (rng() % 63),
          rng() | (1ULL << 63), MP_P61};
}

TEST(LimbDiv, Div1AndMod1MatchGmp) {
  uint64_t seed = 20000;
  for (int64_t n : kLengths) {
    for (int p = 0; p < 4; p++) {
      seed++;
      std::mt19937_64 rng(seed);
      for (mp_limb d : divisors(rng)) {
        SCOPED_TRACE(trace(seed, n, p, d));
        Limbs a = random_limbs(rng, n, kPatterns[p]);
        mp_limb rin = (p == 3) ? d - 1 : rng() % d;
        // Reference: the n+1 limb dividend with rin on top.
        Limbs ext = a;
        ext.push_back(rin);
        Limbs wq(n + 1);
        mp_limb wr = mpn_divrem_1(wq.data(), 0, ext.data(), n + 1, d);
        ASSERT_EQ(wq[n], 0u);
        wq.resize(n);

        Limbs q(n + 1, GARBAGE_LIMB);
        EXPECT_EQ(mp_div1(q.data(), a.data(), n, d, rin), wr);
        EXPECT_EQ(Limbs(q.begin(), q.begin() + n), wq);
        EXPECT_EQ(q[n], GARBAGE_LIMB);
        Limbs inplace = a;
        EXPECT_EQ(mp_div1(inplace.data(), inplace.data(), n, d, rin), wr);
        EXPECT_EQ(inplace, wq);
        EXPECT_EQ(mp_mod1(a.data(), n, d, rin), wr);
      }
    }
  }
}

// The residues modulo 2^61 - 1 sum blocks of 61 limbs: lengths around the
// block edges and long runs of all-ones limbs, against GMP.
TEST(LimbDiv, Mod1ByP61AcrossBlocks) {
  std::mt19937_64 rng(20101);
  for (int64_t n : {1, 60, 61, 62, 121, 122, 123, 487, 488, 489, 1000, 61 * 97 + 5}) {
    for (int p = 0; p < 4; p++) {
      Limbs a = random_limbs(rng, n, kPatterns[p]);
      for (mp_limb rin : {(mp_limb)0, MP_P61 - 1, rng() % MP_P61}) {
        Limbs ext = a;
        ext.push_back(rin);
        Limbs wq(n + 1);
        mp_limb wr = mpn_divrem_1(wq.data(), 0, ext.data(), n + 1, MP_P61);
        EXPECT_EQ(mp_mod1(a.data(), n, MP_P61, rin), wr) << "n=" << n << " p=" << p;
      }
    }
  }
}

TEST(LimbDiv, Div1ByTwoAndMod1Edges) {
  Limbs a = {0x5, 0x8000000000000002ULL, 0x3};
  Limbs q(3);
  // The incoming remainder 1 becomes the top bit of the quotient.
  EXPECT_EQ(mp_div1(q.data(), a.data(), 3, 2, 1), 1u);
  EXPECT_EQ(q, (Limbs{0x2, 0xc000000000000001ULL, 0x8000000000000001ULL}));
  a[0] = 4;
  EXPECT_EQ(mp_div1(q.data(), a.data(), 3, 2, 0), 0u);

  // Limbs summing to exactly 2^64 - 1 are 0 modulo 2^64 - 1.
  Limbs s = {0x7000000000000000ULL, 0x0fffffffffffffffULL, 0x8000000000000000ULL};
  EXPECT_EQ(mp_mod1(s.data(), 3, ~0ULL, 0), 0u);
  // The same reached through an end-around carry: 1 + (B-2) + (B-1).
  Limbs t = {~0ULL - 1, ~0ULL};
  EXPECT_EQ(mp_mod1(t.data(), 2, ~0ULL, 1), 0u);
  EXPECT_EQ(mp_mod1(t.data(), 2, ~0ULL, 0), ~0ULL - 1);
  EXPECT_EQ(mp_mod1(t.data(), 0, ~0ULL, 9), 9u);
}

// (r*base^n + sum a[i]*base^i) mod b by GMP, building the number by Horner.
mp_limb ref_rem1_base(const Limbs &a, mp_limb b, mp_limb r, mp_limb base) {
  int64_t n = a.size();
  Limbs x(n + 2, 0);
  x[0] = r;
  int64_t len = 1;
  for (int64_t i = n - 1; i >= 0; i--) {
    mp_limb c = mpn_mul_1(x.data(), x.data(), len, base);
    x[len] = c;
    len++;
    mpn_add_1(x.data(), x.data(), len, a[i]);
  }
  return mpn_mod_1(x.data(), len, b);
}

TEST(LimbDiv, Rem1BaseMatchesGmp) {
  uint64_t seed = 21000;
  const mp_limb bases[] = {10, 10000000000000000000ULL, ~0ULL, 1ULL << 63};
  for (mp_limb base : bases) {
    for (int64_t n : kLengths) {
      seed++;
      std::mt19937_64 rng(seed);
      std::vector<mp_limb> bs = {1, 3, base - 1, (base - 1) / 2 + 1, 1 + rng() % (base - 1)};
      if (base > (1ULL << 63) + 1) bs.push_back((1ULL << 63) + rng() % (base - (1ULL << 63)));
      for (mp_limb b : bs) {
        SCOPED_TRACE(trace(seed, n, 0, b) + " base=" + std::to_string(base));
        Limbs a(n);
        for (auto &x : a) x = (rng() % 4 == 0) ? base - 1 : rng() % base;
        mp_limb r = rng() % b;
        EXPECT_EQ(mp_rem1_base(a.data(), n, b, r, base), ref_rem1_base(a, b, r, base));
      }
    }
  }
}

TEST(LimbDivDeathTest, Rem1BasePreconditions) {
  mp_limb a[1] = {1};
  EXPECT_DEATH(mp_rem1_base(a, 1, 7, 7, 10), "r < b");
  EXPECT_DEATH(mp_rem1_base(a, 1, 10, 0, 10), "b < base");
}

TEST(LimbDiv, InverseOfOddLimbs) {
  for (mp_limb d = 1; d < 512; d += 2) EXPECT_EQ(d * mp_inv_odd(d), 1u) << d;
  std::mt19937_64 rng(22000);
  for (int i = 0; i < 10000; i++) {
    mp_limb d = rng() | 1;
    EXPECT_EQ(d * mp_inv_odd(d), 1u) << d;
  }
  EXPECT_EQ(~0ULL * mp_inv_odd(~0ULL), 1u);
}

TEST(LimbDiv, Divexact1MatchesGmp) {
  uint64_t seed = 23000;
  for (int64_t n : kLengths) {
    for (int p = 0; p < 4; p++) {
      seed++;
      std::mt19937_64 rng(seed);
      for (mp_limb d : {(mp_limb)1, (mp_limb)3, ~(mp_limb)0, (mp_limb)(rng() | 1)}) {
        SCOPED_TRACE(trace(seed, n, p, d));
        // Exact: a = q*d with q of n limbs, high limb of the product dropped
        // only when it is zero.
        Limbs q0 = random_limbs(rng, n, kPatterns[p]);
        Limbs a(n + 1, 0);
        if (n > 0) a[n] = mpn_mul_1(a.data(), q0.data(), n, d);
        if (n > 0 && a[n] != 0) {
          // Divide the n+1 limb product instead.
          q0.push_back(0);
          Limbs q(n + 1, GARBAGE_LIMB);
          EXPECT_EQ(mp_divexact1(q.data(), a.data(), n + 1, d, 0), 0u);
          EXPECT_EQ(q, q0);
        } else {
          Limbs q(n, GARBAGE_LIMB);
          EXPECT_EQ(mp_divexact1(q.data(), a.data(), n, d, 0), 0u);
          EXPECT_EQ(q, q0);
        }
        // Any operand and carry: q*d = a - c_in + c_out*B^n.
        Limbs x = random_limbs(rng, n, kPatterns[(p + 1) % 4]);
        mp_limb cin = rng() % d;
        Limbs q(n, GARBAGE_LIMB);
        mp_limb cout = mp_divexact1(q.data(), x.data(), n, d, cin);
        Limbs lhs(n + 1, 0), rhs = x;
        rhs.push_back(cout);
        if (n > 0) {
          lhs[n] = mpn_mul_1(lhs.data(), q.data(), n, d);
          mpn_add_1(lhs.data(), lhs.data(), n + 1, cin);
          EXPECT_EQ(lhs, rhs);
        } else {
          EXPECT_EQ(cout, cin);
        }
      }
    }
  }
}

TEST(LimbDiv, DivexactMatchesGmp) {
  uint64_t seed = 24000;
  const int64_t pairs[][2] = {{1, 1}, {3, 1}, {5, 2}, {8, 8}, {8, 11}, {40, 17},
                              {100, 3}, {64, 64}, {257, 40}};
  for (auto &pr : pairs) {
    int64_t nq = pr[0], dn = pr[1];
    for (int p = 0; p < 4; p++) {
      seed++;
      SCOPED_TRACE("seed=" + std::to_string(seed) + " n=" + std::to_string(nq) +
                   " dn=" + std::to_string(dn) + " pattern=" + std::to_string(p));
      std::mt19937_64 rng(seed);
      Limbs d = random_limbs_top(rng, dn, kPatterns[(p + 1) % 4]);
      d[0] |= 1;
      Limbs qw = random_limbs(rng, nq, kPatterns[p]);
      // a = q*d truncated to n limbs: the bottom-up division recovers q
      // modulo B^n whatever the high part.
      Limbs prod(nq + dn);
      if (nq >= dn)
        mpn_mul(prod.data(), qw.data(), nq, d.data(), dn);
      else
        mpn_mul(prod.data(), d.data(), dn, qw.data(), nq);
      Limbs a(prod.begin(), prod.begin() + nq);
      Limbs q(nq + 1, GARBAGE_LIMB), work = a;
      mp_divexact(q.data(), work.data(), nq, d.data(), dn);
      EXPECT_EQ(Limbs(q.begin(), q.begin() + nq), qw);
      EXPECT_EQ(q[nq], GARBAGE_LIMB);
      Limbs inplace = a;
      mp_divexact(inplace.data(), inplace.data(), nq, d.data(), dn);
      EXPECT_EQ(inplace, qw);
    }
  }
}

void check_div(uint64_t seed, const Limbs &a, const Limbs &b, const std::string &what) {
  int64_t na = a.size(), nb = b.size();
  SCOPED_TRACE(what + " seed=" + std::to_string(seed) + " na=" + std::to_string(na) +
               " nb=" + std::to_string(nb));
  Limbs wq(na - nb + 1), wr(nb);
  mpn_tdiv_qr(wq.data(), wr.data(), 0, a.data(), na, b.data(), nb);
  Limbs q(na - nb + 2, GARBAGE_LIMB), r(nb + 1, GARBAGE_LIMB), keep = a;
  mp_div(q.data(), r.data(), a.data(), na, b.data(), nb);
  EXPECT_EQ(Limbs(q.begin(), q.begin() + na - nb + 1), wq);
  EXPECT_EQ(Limbs(r.begin(), r.begin() + nb), wr);
  EXPECT_EQ(q[na - nb + 1], GARBAGE_LIMB);
  EXPECT_EQ(r[nb], GARBAGE_LIMB);
  EXPECT_EQ(a, keep) << "dividend modified";
}

TEST(LimbDiv, DivMatchesGmp) {
  uint64_t seed = 25000;
  const int64_t nbs[] = {1, 2, 3, 5, 24, 100, 256, 300};
  for (int64_t nb : nbs) {
    for (int64_t na : {nb, nb + 1, nb + 2, 2 * nb, 2 * nb + 3, nb + 300}) {
      for (int pa = 0; pa < 4; pa++) {
        for (int pb = 0; pb < 4; pb++) {
          seed++;
          std::mt19937_64 rng(seed);
          Limbs a = random_limbs(rng, na, kPatterns[pa]);
          Limbs b = random_limbs_top(rng, nb, kPatterns[pb]);
          // Vary the normalisation shift, including none (bit 63 set).
          int shift = rng() % 4 == 0 ? 0 : (int)(rng() % 64);
          b[nb - 1] = (b[nb - 1] | (1ULL << 63)) >> shift;
          check_div(seed, a, b, "random");
          // Divisor top limbs of the 0x8000...0001 kind and a dividend just
          // below a multiple of it: the quotient estimates run high.
          Limbs b2 = b;
          b2[nb - 1] = 0x8000000000000001ULL >> (shift % 3);
          if (nb > 1) b2[nb - 2] = ~0ULL;
          Limbs a2 = a;
          for (int64_t i = na - 1; i >= 0 && i >= na - 3; i--) a2[i] = ~0ULL >> 1;
          check_div(seed, a2, b2, "high estimates");
        }
      }
    }
  }
}

TEST(LimbDiv, DivEdgeShapes) {
  // One quotient limb, unshifted divisor (bit 63 already set).
  check_div(1, Limbs{5, 9, ~0ULL}, Limbs{7, 3, 1ULL << 63}, "na = nb unshifted");
  check_div(2, Limbs{5, 9, 1}, Limbs{7, 3, 1ULL << 63}, "na = nb quotient 0");
  check_div(3, Limbs{5, 9, ~0ULL}, Limbs{5, 9, ~0ULL}, "a = b");
  check_div(4, Limbs{5, 9, 12}, Limbs{5, 9, 3}, "na = nb shifted");
  check_div(5, Limbs{0, 0, 0, 0}, Limbs{1, 2}, "zero dividend");
}

TEST(LimbDiv, DivCorrectsOverestimateByTwo) {
  // With these operands the estimate from the top two limbs over the top
  // divisor limb is two above the true quotient limb.
  struct Case {
    Limbs a, b;
  };
  const Case cases[] = {
      {{0, 0, 0x7fffffffffffffffULL}, {~0ULL, 0x8000000000000000ULL}},
      {{0, 0, ~0ULL, 0x7fffffffffffffffULL}, {~0ULL, ~0ULL, 0x8000000000000001ULL}},
      {{0, 0, 0, 0x8000000000000000ULL}, {~0ULL, ~0ULL, 0x8000000000000001ULL}},
  };
  for (const Case &c : cases) {
    uint64_t before = mp_div_addback_count.load();
    check_div(0, c.a, c.b, "two add-backs");
    EXPECT_EQ(mp_div_addback_count.load() - before, 2u);
  }
}

TEST(LimbDivDeathTest, DivByZeroTopLimbIsFatal) {
  mp_limb a[3] = {1, 2, 3}, b[2] = {5, 0}, q[3], r[2];
  EXPECT_DEATH(mp_div(q, r, a, 3, b, 2), "r != 0");
}

}  // namespace

// Both residues of a product check in one pass equal GMP's remainders, for
// lengths on each side of the short path and of the block sums, and with the
// incoming residues carried on.
TEST(LimbDiv, ResiduePairEqualsBothRemainders) {
  std::mt19937_64 rng(20102);
  for (int64_t n : {0, 1, 2, 3, 4, 5, 7, 511, 512, 513, 1000, 61 * 97 + 5}) {
    for (int p = 0; p < 4; p++) {
      Limbs a = random_limbs(rng, n, kPatterns[p]);
      mp_residues in = {rng() % ~(mp_limb)0, rng() % MP_P61};
      mp_residues got = in;
      mp_mod_residues(a.data(), n, &got);
      for (mp_limb d : {~(mp_limb)0, MP_P61}) {
        Limbs ext = a;
        ext.push_back(d == MP_P61 ? in.m61 : in.m64);
        Limbs wq(n + 1);
        mp_limb want = mpn_divrem_1(wq.data(), 0, ext.data(), n + 1, d);
        EXPECT_EQ(d == MP_P61 ? got.m61 : got.m64, want)
            << "n=" << n << " p=" << p << " d=" << d;
      }
    }
  }
}

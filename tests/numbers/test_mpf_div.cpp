// Floating-point division, reciprocal and reciprocal square root against
// MPFR, on both sides of the Newton threshold, and the cancelling residual
// that their Newton steps use.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "mpf_support.h"
#include "numbers/numbers.h"
#include "oracle_mpfr.h"

namespace {

// A Newton result may be off in its last limb: by how many units of that
// limb at most (the cut result against the cut exact value).  Sweeps over
// thousands of operands, including nearly empty and full top limbs, stay
// within 1 unit for division and reciprocal and 4 for the reciprocal square
// root.
constexpr double NEWTON_LAST_LIMB_UNITS = 4;

struct Operands {
  FloatRef a, b;
};

// Operand pairs of the given lengths in carry-stressing shapes, with mixed
// signs and exponents.
std::vector<Operands> operand_pairs(std::mt19937_64 &rng, int64_t la,
                                    int64_t lb) {
  const LimbPattern pats[] = {LimbPattern::Random, LimbPattern::Runs,
                              LimbPattern::AllOnes, LimbPattern::HighBit};
  std::vector<Operands> out;
  for (LimbPattern pa : pats)
    for (LimbPattern pb : {LimbPattern::Random, LimbPattern::Runs,
                           LimbPattern::HighBit}) {
      if (pa == LimbPattern::HighBit && pb == LimbPattern::HighBit) continue;
      Operands o;
      o.a = random_float(rng, la, (int64_t)(rng() % 7) - 3, pa, rng() & 1);
      o.b = random_float(rng, lb, (int64_t)(rng() % 7) - 3, pb, rng() & 1);
      out.push_back(o);
    }
  return out;
}

struct DivCase {
  int64_t p, la, lb;
  int64_t newton;   // Newton division threshold for the case
  bool exact;       // schoolbook: the cut quotient exactly
};

// mpf_div against MPFR.  The division uses the divisor's top p limbs; the
// schoolbook path also only the dividend's top p limbs and is exact, while
// the Newton residual reaches below them into the dividend.
TEST(MpfDiv, MatchesMpfr) {
  const DivCase cases[] = {
      // schoolbook at the default threshold
      {1, 1, 1, 200, true},       {2, 3, 1, 200, true},
      {3, 1, 3, 200, true},       {5, 7, 4, 200, true},
      {10, 10, 10, 200, true},    {50, 50, 9, 200, true},
      {199, 199, 150, 200, true}, {199, 250, 250, 200, true},
      {300, 300, 9, 200, true},   {400, 100, 5, 200, true},
      // one-limb divisors: dividends shorter than p, and a divisor cut to
      // its top limb by p = 1
      {5, 2, 1, 200, true},       {300, 100, 1, 200, true},
      {1, 3, 4, 200, true},
      // Newton at the default threshold (divisors of more than 9 limbs)
      {200, 200, 10, 200, false}, {200, 200, 200, 200, false},
      {201, 50, 120, 200, false}, {260, 300, 300, 200, false},
      {399, 399, 399, 200, false}, {512, 512, 40, 200, false},
      {900, 1000, 950, 200, false},
      // Newton at a lowered threshold
      {12, 12, 10, 12, false},    {13, 20, 20, 12, false},
      {17, 17, 17, 12, false},    {40, 40, 12, 12, false},
      {64, 64, 64, 12, false},    {100, 30, 80, 12, false},
  };
  std::mt19937_64 rng(20240601);
  for (const DivCase &c : cases) {
    ThresholdGuard guard;
    mp_newton_div_threshold = c.newton;
    for (const Operands &o : operand_pairs(rng, c.la, c.lb)) {
      mp_float a, b, r;
      mpf_init(&a);
      mpf_init(&b);
      mpf_init(&r);
      mpf_from_ref(&a, o.a);
      mpf_from_ref(&b, o.b);
      mpf_fill_garbage(&r, c.p + 3);
      mpf_div(&r, &a, &b, c.p);
      FloatRef got = mpf_to_ref(&r);
      FloatRef want = fref_div(c.exact ? fref_cut(o.a, c.p) : o.a,
                               fref_cut(o.b, c.p), c.p);
      double d = fref_distance(got, want, want.expn - c.p);
      SCOPED_TRACE(testing::Message()
                   << "p=" << c.p << " la=" << c.la << " lb=" << c.lb
                   << " newton=" << c.newton << "\n a=" << fref_str(o.a)
                   << "\n b=" << fref_str(o.b) << "\n got=" << fref_str(got)
                   << "\n want=" << fref_str(want));
      EXPECT_TRUE(normal_form(got, c.p));
      EXPECT_EQ(got.negative, want.negative);
      if (c.exact) {
        EXPECT_EQ(d, 0.0);
      } else {
        EXPECT_LE(d, NEWTON_LAST_LIMB_UNITS);
      }
      // The operands are left as they were.
      EXPECT_EQ(mpf_to_ref(&a).m, o.a.m);
      EXPECT_EQ(mpf_to_ref(&b).m, o.b.m);
      mpf_clear(&a);
      mpf_clear(&b);
      mpf_clear(&r);
    }
  }
}

// The result may be either operand: the quotient is the same.
TEST(MpfDiv, ResultMayBeAnOperand) {
  std::mt19937_64 rng(77);
  for (int64_t p : {20, 250}) {
    FloatRef fa = random_float(rng, p, 2), fb = random_float(rng, p - 3, 1);
    FloatRef want = fref_div(fa, fb, p);
    for (int which = 0; which < 3; which++) {
      mp_float a, b;
      mpf_init(&a);
      mpf_init(&b);
      mpf_from_ref(&a, fa);
      mpf_from_ref(&b, fb);
      mp_float *r = which == 0 ? &a : &b;
      if (which == 2) {
        // a/a = 1 (up to the last limb on the Newton path)
        mpf_div(&a, &a, &a, p);
        FloatRef one{{1}, 1, 0};
        EXPECT_LE(fref_distance(mpf_to_ref(&a), one, 1 - p),
                  NEWTON_LAST_LIMB_UNITS)
            << "p=" << p << " got " << fref_str(mpf_to_ref(&a));
      } else {
        mpf_div(r, &a, &b, p);
        EXPECT_LE(fref_distance(mpf_to_ref(r), want, want.expn - p),
                  NEWTON_LAST_LIMB_UNITS)
            << "p=" << p << " result in operand " << which;
      }
      mpf_clear(&a);
      mpf_clear(&b);
    }
  }
}

// Just below the threshold the division is schoolbook, at it Newton; both
// agree except possibly in the last limb of the shorter one.
TEST(MpfDiv, SchoolbookAndNewtonAgreeAtThreshold) {
  std::mt19937_64 rng(199200);
  for (int rep = 0; rep < 4; rep++) {
    FloatRef fa = random_float(rng, 230, 0, LimbPattern::Runs);
    FloatRef fb = random_float(rng, 40 + rep * 60, 0);
    mp_float a, b, q199, q200;
    mpf_init(&a);
    mpf_init(&b);
    mpf_init(&q199);
    mpf_init(&q200);
    mpf_from_ref(&a, fa);
    mpf_from_ref(&b, fb);
    mpf_div(&q199, &a, &b, 199);
    mpf_div(&q200, &a, &b, 200);
    FloatRef s = mpf_to_ref(&q199), n = mpf_to_ref(&q200);
    EXPECT_LE(fref_distance(s, n, s.expn - 199), 1.0)
        << "schoolbook " << fref_str(s) << "\nnewton " << fref_str(n);
    // The schoolbook quotient is the exact quotient cut.
    FloatRef exact = fref_div(fref_cut(fa, 199), fref_cut(fb, 199), 199);
    EXPECT_EQ(fref_distance(s, exact, 0), 0.0);
    mpf_clear(&a);
    mpf_clear(&b);
    mpf_clear(&q199);
    mpf_clear(&q200);
  }
}

TEST(MpfDiv, OneThirdShortAndLong) {
  mp_float one, three, r3, r500, i3, i500;
  for (mp_float *x : {&one, &three, &r3, &r500, &i3, &i500}) mpf_init(x);
  mpf_set_ui(&one, 1);
  mpf_set_ui(&three, 3);
  mpf_div(&r3, &one, &three, 3);
  mpf_div(&r500, &one, &three, 500);
  mpf_inv(&i3, &three, 3);
  mpf_inv(&i500, &three, 500);   // the Newton ladder
  FloatRef third3 = fref_inv(FloatRef{{3}, 1, 0}, 3);
  FloatRef third500 = fref_inv(FloatRef{{3}, 1, 0}, 500);
  EXPECT_EQ(third3.m, Limbs(3, 0x5555555555555555ULL));
  FloatRef d3 = mpf_to_ref(&r3), d500 = mpf_to_ref(&r500);
  FloatRef v3 = mpf_to_ref(&i3), v500 = mpf_to_ref(&i500);
  EXPECT_EQ(d3.m, third3.m);
  EXPECT_EQ(d3.expn, 0);
  EXPECT_EQ(d500.m, third500.m);
  // The two precisions agree except possibly in the shorter one's last limb.
  EXPECT_LE(fref_distance(v3, v500, -3), 1.0);
  EXPECT_LE(fref_distance(v500, third500, -500), NEWTON_LAST_LIMB_UNITS)
      << fref_str(v500);
  EXPECT_TRUE(normal_form(v500, 500));
  for (mp_float *x : {&one, &three, &r3, &r500, &i3, &i500}) mpf_clear(x);
}

// mpf_inv over the precision ladder, with the wrapped residual at its
// default threshold and lowered so that short precisions use it too.
TEST(MpfInv, MatchesMpfr) {
  const int64_t precs[] = {1, 2, 3, 4, 5, 7, 10, 33, 74, 75, 76, 148, 149,
                           150, 151, 199, 200, 201, 299, 300, 301, 333, 600};
  std::mt19937_64 rng(4242);
  for (int64_t short_thr : {MP_SHORT_PRODUCT_THRESHOLD_DEFAULT, (int64_t)8}) {
    ThresholdGuard guard;
    mp_short_product_threshold = short_thr;
    for (int64_t p : precs)
      for (int64_t la : {(int64_t)1, (int64_t)2, p, p + 7}) {
        for (LimbPattern pat : {LimbPattern::Random, LimbPattern::Runs,
                                LimbPattern::AllOnes, LimbPattern::HighBit}) {
          FloatRef fa = random_float(rng, la, (int64_t)(rng() % 5) - 2, pat,
                                     rng() & 1);
          mp_float a, r;
          mpf_init(&a);
          mpf_init(&r);
          mpf_from_ref(&a, fa);
          mpf_fill_garbage(&r, 5);
          mpf_inv(&r, &a, p);
          FloatRef got = mpf_to_ref(&r);
          // The start value at 3 limbs uses the top 3 limbs of a; the
          // Newton steps then reach below a's top p limbs.
          FloatRef want = fref_inv(p <= 3 ? fref_cut(fa, 3) : fa, p);
          SCOPED_TRACE(testing::Message()
                       << "p=" << p << " la=" << la << " short=" << short_thr
                       << "\n a=" << fref_str(fa) << "\n got="
                       << fref_str(got) << "\n want=" << fref_str(want));
          EXPECT_TRUE(normal_form(got, p));
          EXPECT_EQ(got.negative, fa.negative);
          EXPECT_LE(fref_distance(got, want, want.expn - p),
                    NEWTON_LAST_LIMB_UNITS);
          mpf_clear(&a);
          mpf_clear(&r);
        }
      }
  }
}

TEST(MpfInvSqrt, MatchesMpfr) {
  const uint64_t values[] = {1, 2, 3, 4, 5, 10, 640320, 4294967311ULL,
                             (1ULL << 62) + 12345, (1ULL << 63) + 1,
                             ~0ULL};
  const int64_t precs[] = {1, 2, 3, 4, 5, 6, 9, 17, 40, 77, 150, 201, 333};
  for (uint64_t v : values)
    for (int64_t p : precs) {
      mp_float r;
      mpf_init(&r);
      mpf_fill_garbage(&r, 7);
      mpf_inv_sqrt_ui(&r, v, p);
      FloatRef got = mpf_to_ref(&r);
      FloatRef want = fref_inv_sqrt_ui(v, p);
      SCOPED_TRACE(testing::Message() << "v=" << v << " p=" << p << "\n got="
                                      << fref_str(got) << "\n want="
                                      << fref_str(want));
      EXPECT_TRUE(normal_form(got, p));
      EXPECT_EQ(got.negative, 0);
      EXPECT_LE(fref_distance(got, want, want.expn - p),
                NEWTON_LAST_LIMB_UNITS);
      mpf_clear(&r);
    }
}

TEST(MpfInvSqrt, OfFourIsExactlyOneHalf) {
  for (int64_t p : {1, 2, 3, 10, 100}) {
    mp_float r;
    mpf_init(&r);
    mpf_inv_sqrt_ui(&r, 4, p);
    FloatRef got = mpf_to_ref(&r);
    ASSERT_FALSE(got.m.empty());
    EXPECT_EQ(got.m.back(), 0x8000000000000000ULL) << "p=" << p;
    EXPECT_EQ(got.expn, 0);
    EXPECT_EQ(fref_distance(got, FloatRef{{1ULL << 63}, 0, 0}, -p), 0.0)
        << fref_str(got);
    mpf_clear(&r);
  }
}

// a - b*c when the top n limbs of b*c equal a's.  a is b*c (of the operands
// cut to p limbs) moved by a small delta well below its top n limbs.
TEST(MpfSubMulMp, CancellingResidual) {
  struct Case {
    int64_t p, lb, lc, n, short_thr;
  };
  const Case cases[] = {
      {20, 20, 20, 2, 8},     {20, 23, 17, 5, 8},     {30, 12, 25, 9, 8},
      {80, 80, 80, 2, 75},    {80, 90, 60, 30, 75},   {200, 200, 200, 99, 75},
      {200, 150, 205, 3, 75}, {120, 120, 120, 40, 1000},
  };
  std::mt19937_64 rng(31337);
  for (const Case &c : cases) {
    ThresholdGuard guard;
    mp_short_product_threshold = c.short_thr;
    for (int rep = 0; rep < 6; rep++) {
      int neg = rep & 1;
      FloatRef fb = random_float(rng, c.lb, (int64_t)(rng() % 3) - 1,
                                 rep < 3 ? LimbPattern::Random
                                         : LimbPattern::Runs, neg);
      FloatRef fc = random_float(rng, c.lc, (int64_t)(rng() % 3) - 1,
                                 LimbPattern::Random, neg);
      FloatRef bc = fref_mul(fref_cut(fb, c.p), fref_cut(fc, c.p), 3 * c.p);
      FloatRef delta = random_float(rng, 3, bc.expn - c.n - 1,
                                    LimbPattern::Random, (rep >> 1) & 1);
      FloatRef fa = fref_add(fref_cut(bc, c.p + 4), delta, c.p + 4, false);
      FloatRef want = fref_add(fa, bc, 4 * c.p, true);   // exact
      mp_float a, b, cc, r;
      for (mp_float *x : {&a, &b, &cc, &r}) mpf_init(x);
      mpf_from_ref(&a, fa);
      mpf_from_ref(&b, fb);
      mpf_from_ref(&cc, fc);
      mpf_fill_garbage(&r, 9);
      mpf_sub_mul_mp(&r, &a, &b, &cc, c.n, c.p, 0);
      FloatRef got = mpf_to_ref(&r);
      // Both the wrapped and the plain product keep b*c's limbs down to
      // p + 1 below its top.
      int64_t unit = fb.expn + fc.expn - c.p - 1;
      SCOPED_TRACE(testing::Message()
                   << "p=" << c.p << " lb=" << c.lb << " lc=" << c.lc
                   << " n=" << c.n << " short=" << c.short_thr << " rep="
                   << rep << "\n got=" << fref_str(got) << "\n want="
                   << fref_str(want));
      EXPECT_TRUE(normal_form(got, c.p + 1));
      EXPECT_LE(fref_distance(got, want, unit), 3.0);
      for (mp_float *x : {&a, &b, &cc, &r}) mpf_clear(x);
    }
  }
}

TEST(MpfDivDeath, DivisionByZeroAborts) {
  mp_float a, z, r;
  mpf_init(&a);
  mpf_init(&z);
  mpf_init(&r);
  mpf_set_ui(&a, 5);
  EXPECT_DEATH(mpf_div(&r, &a, &z, 10), "mplib:[0-9]+:mpf_div: ");
  EXPECT_DEATH(mpf_inv(&r, &z, 10), "mplib:[0-9]+:mpf_inv: ");
  EXPECT_DEATH(mpf_sub_mul_mp(&a, &a, &r, &z, 2, 10, 0),
               "r != a && r != b && r != c");
  mpf_clear(&a);
  mpf_clear(&z);
  mpf_clear(&r);
}

}  // namespace

// Floating-point addition, subtraction and products against MPFR, and the
// verification of the checked product.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "mpf_support.h"
#include "numbers/mpf_internal.h"
#include "numbers/numbers.h"
#include "oracle_mpfr.h"

namespace {

// The part of y that an n-limb window starting at x's top keeps (x's
// exponent is top): y's limbs below the window are not looked at.
FloatRef window_cut(const FloatRef &y, int64_t top, int64_t n) {
  FloatRef r = y;
  int64_t bottom = top - n;                    // exponent of the window's floor
  int64_t ylow = y.expn - (int64_t)y.m.size();
  if (ylow < bottom) {
    int64_t drop = bottom - ylow;
    if (drop >= (int64_t)y.m.size()) return FloatRef{};
    r.m.erase(r.m.begin(), r.m.begin() + drop);
  }
  return r;
}

struct AddCase {
  int64_t p, lx, ly, d;    // y's exponent is d limbs below x's
  LimbPattern px, py;
};

// mpf_add / mpf_sub cut both operands to the window of the result and then
// add exactly; the result is that exact sum cut to p limbs.
TEST(MpfAdd, MatchesMpfr) {
  const AddCase cases[] = {
      {1, 1, 1, 0, LimbPattern::Random, LimbPattern::Random},
      {4, 4, 4, 0, LimbPattern::AllOnes, LimbPattern::AllOnes},
      {4, 4, 4, 1, LimbPattern::AllOnes, LimbPattern::AllOnes},
      {5, 2, 7, 0, LimbPattern::Runs, LimbPattern::Random},
      {8, 8, 8, 3, LimbPattern::Random, LimbPattern::Runs},
      {8, 3, 3, 8, LimbPattern::Random, LimbPattern::Random},
      {8, 3, 3, 12, LimbPattern::Random, LimbPattern::Random},
      {10, 20, 20, 1, LimbPattern::Runs, LimbPattern::Runs},
      {16, 16, 30, 2, LimbPattern::AllOnes, LimbPattern::Random},
      {33, 10, 40, 5, LimbPattern::HighBit, LimbPattern::AllOnes},
      {100, 100, 100, 0, LimbPattern::Runs, LimbPattern::Runs},
      {100, 120, 90, 99, LimbPattern::Random, LimbPattern::AllOnes},
      {300, 310, 305, 1, LimbPattern::Random, LimbPattern::Random},
  };
  std::mt19937_64 rng(8080);
  for (const AddCase &c : cases)
    for (int signs = 0; signs < 4; signs++)
      for (int subtract = 0; subtract < 2; subtract++)
        for (int swap = 0; swap < 2; swap++) {
          int64_t ex = (int64_t)(rng() % 9) - 4;
          FloatRef fx = random_float(rng, c.lx, ex, c.px, signs & 1);
          FloatRef fy = random_float(rng, c.ly, ex - c.d, c.py, signs >> 1);
          const FloatRef &fa = swap ? fy : fx;
          const FloatRef &fb = swap ? fx : fy;
          // Magnitudes subtract when the signs differ after the flip.
          bool differ = (fa.negative ^ fb.negative ^ subtract) != 0;
          int64_t n = differ && c.d == 1 ? c.p + 1 : c.p;
          // With equal exponents x is the larger magnitude; both are cut to
          // the same window, so which one does not matter for the cut.
          FloatRef want =
              fref_add(window_cut(fa, ex, n), window_cut(fb, ex, n), c.p,
                       subtract);
          mp_float a, b, r;
          mpf_init(&a);
          mpf_init(&b);
          mpf_init(&r);
          mpf_from_ref(&a, fa);
          mpf_from_ref(&b, fb);
          mpf_fill_garbage(&r, c.p + 2);
          if (subtract) mpf_sub(&r, &a, &b, c.p);
          else mpf_add(&r, &a, &b, c.p);
          FloatRef got = mpf_to_ref(&r);
          SCOPED_TRACE(testing::Message()
                       << "p=" << c.p << " lx=" << c.lx << " ly=" << c.ly
                       << " d=" << c.d << " signs=" << signs << " sub="
                       << subtract << " swap=" << swap << "\n a="
                       << fref_str(fa) << "\n b=" << fref_str(fb)
                       << "\n got=" << fref_str(got) << "\n want="
                       << fref_str(want));
          EXPECT_TRUE(normal_form(got, c.p));
          EXPECT_EQ(fref_distance(got, want, want.expn - 2 * c.p - 4), 0.0);
          EXPECT_EQ(got.negative, want.negative);
          // Against the uncut exact sum: two cut operands and one cut
          // result, the last one limb coarser after a carry.
          FloatRef exact = fref_add(fa, fb, 4 * c.p + 2 * c.d + 8, subtract);
          EXPECT_LT(fref_distance(got, exact, ex + 1 - n), 3.0);
          mpf_clear(&a);
          mpf_clear(&b);
          mpf_clear(&r);
        }
}

// Cancellation of many top limbs with equal exponents: x and y share their
// top k limbs.
TEST(MpfAdd, CancellationWithEqualExponents) {
  std::mt19937_64 rng(555);
  for (int64_t p : {3, 12, 90})
    for (int64_t k : {(int64_t)1, p / 2, p - 1, p}) {
      FloatRef fx = random_float(rng, p, 1, LimbPattern::Runs);
      FloatRef fy = fx;
      for (int64_t i = 0; i < p - k; i++) fy.m[i] = rng();
      for (int64_t ly : {p, p + 3}) {
        FloatRef y2 = fy;
        while ((int64_t)y2.m.size() < ly) y2.m.insert(y2.m.begin(), rng());
        mp_float a, b, r;
        mpf_init(&a);
        mpf_init(&b);
        mpf_init(&r);
        mpf_from_ref(&a, fx);
        mpf_from_ref(&b, y2);
        mpf_fill_garbage(&r, 3);
        mpf_sub(&r, &a, &b, p);
        FloatRef got = mpf_to_ref(&r);
        FloatRef want = fref_add(fx, window_cut(y2, 1, p), p, true);
        EXPECT_TRUE(normal_form(got, p));
        EXPECT_EQ(fref_distance(got, want, want.expn - 3 * p), 0.0)
            << "p=" << p << " k=" << k << " ly=" << ly << "\n got "
            << fref_str(got) << "\n want " << fref_str(want);
        mpf_clear(&a);
        mpf_clear(&b);
        mpf_clear(&r);
      }
    }
}

TEST(MpfAdd, ZeroCases) {
  std::mt19937_64 rng(9);
  FloatRef fx = random_float(rng, 6, 3, LimbPattern::Random, 0);
  mp_float x, z, r;
  mpf_init(&x);
  mpf_init(&z);
  mpf_init(&r);
  mpf_from_ref(&x, fx);
  // x + (-x) = 0 and x - x = 0, with the result in a fresh record and in x.
  mp_float nx;
  mpf_init(&nx);
  mpf_set(&nx, &x);
  nx.negative = 1;
  mpf_fill_garbage(&r, 4);
  mpf_add(&r, &x, &nx, 6);
  EXPECT_TRUE(normal_form(mpf_to_ref(&r), 6));
  EXPECT_EQ(r.len, 0);
  mpf_fill_garbage(&r, 4);
  mpf_sub(&r, &x, &x, 6);
  EXPECT_EQ(r.len, 0);
  EXPECT_EQ(r.expn, 0);
  EXPECT_EQ(r.negative, 0);
  // 0 - x = -x, 0 + x = x, x - 0 = x.
  mpf_fill_garbage(&r, 4);
  mpf_sub(&r, &z, &x, 6);
  FloatRef got = mpf_to_ref(&r);
  EXPECT_EQ(got.m, fx.m);
  EXPECT_EQ(got.expn, fx.expn);
  EXPECT_EQ(got.negative, 1);
  mpf_sub(&r, &z, &r, 6);
  EXPECT_EQ(mpf_to_ref(&r).negative, 0);
  mpf_add(&r, &z, &x, 6);
  EXPECT_EQ(mpf_to_ref(&r).m, fx.m);
  mpf_sub(&r, &x, &z, 6);
  EXPECT_EQ(mpf_to_ref(&r).m, fx.m);
  EXPECT_EQ(r.negative, 0);
  // 0 - 0 = 0 without a sign.
  mpf_sub(&r, &z, &z, 6);
  EXPECT_EQ(r.len, 0);
  EXPECT_EQ(r.negative, 0);
  for (mp_float *v : {&x, &z, &r, &nx}) mpf_clear(v);
}

struct MulCase {
  int64_t p, la, lb;
};

// The product of the operands' top p limbs, cut to p limbs; with and
// without verification, and with the result in each operand.
TEST(MpfMulMod, MatchesMpfr) {
  const MulCase cases[] = {
      {1, 1, 1},      {3, 5, 1},       {4, 1, 9},      {8, 8, 8},
      {10, 30, 25},   {24, 24, 24},    {74, 74, 74},   {75, 75, 75},
      {100, 74, 75},  {80, 200, 150},  {200, 300, 1},  {400, 400, 390},
      {149, 149, 149}, {150, 150, 150}, {160, 150, 151},
      {1000, 1000, 700},
  };
  std::mt19937_64 rng(6060);
  for (const MulCase &c : cases)
    for (LimbPattern pat : {LimbPattern::Random, LimbPattern::Runs,
                            LimbPattern::AllOnes})
      for (int alias = 0; alias < 4; alias++) {
        // alias: 0 fresh result, 1 result is a, 2 result is b, 3 a*a into a
        int check = (alias + (int)pat) & 1;
        FloatRef fa = random_float(rng, c.la, (int64_t)(rng() % 5) - 2, pat,
                                   rng() & 1);
        FloatRef fb = alias == 3 ? fa
                                 : random_float(rng, c.lb,
                                                (int64_t)(rng() % 5) - 2,
                                                LimbPattern::Random, rng() & 1);
        FloatRef want = fref_mul(fref_cut(fa, c.p), fref_cut(fb, c.p), c.p);
        mp_float a, b, r;
        mpf_init(&a);
        mpf_init(&b);
        mpf_init(&r);
        mpf_from_ref(&a, fa);
        mpf_from_ref(&b, fb);
        mpf_fill_garbage(&r, 5);
        mp_float *res = alias == 0 ? &r : alias == 2 ? &b : &a;
        if (alias == 3) mpf_mul_mod(&a, &a, &a, c.p, check);
        else mpf_mul_mod(res, &a, &b, c.p, check);
        FloatRef got = mpf_to_ref(res);
        SCOPED_TRACE(testing::Message()
                     << "p=" << c.p << " la=" << c.la << " lb=" << c.lb
                     << " alias=" << alias << " check=" << check
                     << "\n got=" << fref_str(got) << "\n want="
                     << fref_str(want));
        EXPECT_TRUE(normal_form(got, c.p));
        EXPECT_EQ(fref_distance(got, want, want.expn - 3 * c.p), 0.0);
        EXPECT_EQ(got.negative, want.negative);
        mpf_clear(&a);
        mpf_clear(&b);
        mpf_clear(&r);
      }
}

TEST(MpfMulMod, ProductWithZeroIsZero) {
  std::mt19937_64 rng(1);
  mp_float x, z, r;
  mpf_init(&x);
  mpf_init(&z);
  mpf_init(&r);
  mpf_from_ref(&x, random_float(rng, 90, 2, LimbPattern::Random, 1));
  for (int check = 0; check < 2; check++) {
    mpf_fill_garbage(&r, 3);
    mpf_mul_mod(&r, &x, &z, 50, check);
    EXPECT_TRUE(normal_form(mpf_to_ref(&r), 50));
    EXPECT_EQ(r.len, 0);
    mpf_fill_garbage(&r, 3);
    mpf_mul_mod(&r, &z, &x, 50, check);
    EXPECT_EQ(r.len, 0);
    EXPECT_EQ(r.negative, 0);
  }
  mpf_mul_si(&r, &x, 0, 10);
  EXPECT_EQ(r.len, 0);
  for (mp_float *v : {&x, &z, &r}) mpf_clear(v);
}

TEST(MpfMulSi, MatchesMpfr) {
  std::mt19937_64 rng(11);
  const int64_t factors[] = {1, -1, 2, -3, 640320, INT64_MAX, INT64_MIN,
                             -(int64_t)(1ULL << 40) - 7};
  for (int64_t p : {1, 2, 5, 80})
    for (int64_t v : factors) {
      FloatRef fa = random_float(rng, p + 2, 1, LimbPattern::Runs, rng() & 1);
      uint64_t mag = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
      FloatRef fv{{mag}, 1, v < 0 ? 1 : 0};
      FloatRef want = fref_mul(fref_cut(fa, p), fv, p);
      for (int in_place = 0; in_place < 2; in_place++) {
        mp_float a, r;
        mpf_init(&a);
        mpf_init(&r);
        mpf_from_ref(&a, fa);
        mpf_fill_garbage(&r, 2);
        mp_float *res = in_place ? &a : &r;
        mpf_mul_si(res, &a, v, p);
        FloatRef got = mpf_to_ref(res);
        EXPECT_TRUE(normal_form(got, p));
        EXPECT_EQ(fref_distance(got, want, want.expn - 2 * p), 0.0)
            << "p=" << p << " v=" << v << " in_place=" << in_place
            << "\n got " << fref_str(got) << "\n want " << fref_str(want);
        EXPECT_EQ(got.negative, want.negative);
        mpf_clear(&a);
        mpf_clear(&r);
      }
    }
}

// Powers cut at every product: within a few units of the relative precision
// per product.
TEST(MpfPowUi, MatchesMpfr) {
  std::mt19937_64 rng(12);
  for (int64_t p : {1, 3, 20, 90})
    for (uint64_t e : {0ULL, 1ULL, 2ULL, 3ULL, 5ULL, 17ULL, 64ULL, 1000ULL}) {
      FloatRef fa = random_float(rng, p, (int64_t)(rng() % 3) - 1,
                                 LimbPattern::Random, rng() & 1);
      mp_float a, r;
      mpf_init(&a);
      mpf_init(&r);
      mpf_from_ref(&a, fa);
      mpf_fill_garbage(&r, 3);
      mpf_pow_ui(&r, &a, e, p);
      FloatRef got = mpf_to_ref(&r);
      FloatRef want = fref_pow_ui(fa, e, p + 2);
      SCOPED_TRACE(testing::Message() << "p=" << p << " e=" << e << "\n got="
                                      << fref_str(got) << "\n want="
                                      << fref_str(want));
      EXPECT_TRUE(normal_form(got, p));
      EXPECT_EQ(got.negative, (e & 1) ? fa.negative : 0);
      // Each of the at most 2*log2(e) cut products loses less than one
      // unit in the limb below the top one; errors add up along e.
      double bound = 4.0 * (double)(e + 1) * std::ldexp(1.0, -64 * (int)(p - 1));
      if (e <= 1) {
        EXPECT_EQ(fref_distance(got, fref_cut(want, p), 0), 0.0);
      } else {
        EXPECT_LE(fref_rel_distance(got, want), bound);
      }
      mpf_clear(&a);
      mpf_clear(&r);
    }
}

// The verified product aborts when a product limb is damaged between the
// multiplication and the verification, wherever the damaged bit lies: in a
// kept limb or in one of the limbs about to be dropped.
int64_t g_fault_limb = 0;
int g_fault_bit = 0;
void flip_one_bit(mp_table *product) {
  int64_t i = g_fault_limb < product->len ? g_fault_limb : product->len - 1;
  mpt_set(product, i, mpt_get(product, i) ^ (1ULL << g_fault_bit));
}

TEST(MpfMulModDeath, CheckCatchesDamagedProduct) {
  std::mt19937_64 rng(13);
  struct Fault {
    int64_t p, la, lb, limb;
    int bit;
  };
  const Fault faults[] = {
      {10, 20, 20, 0, 0},     // lowest limb, dropped by the cut
      {10, 20, 20, 19, 63},   // top limb
      {100, 150, 120, 57, 17},
      {3, 3, 1, 1, 5},        // one-limb factor, product formed in place
  };
  for (const Fault &f : faults) {
    mp_float a, b, r;
    mpf_init(&a);
    mpf_init(&b);
    mpf_init(&r);
    mpf_from_ref(&a, random_float(rng, f.la, 0));
    mpf_from_ref(&b, random_float(rng, f.lb, 1));
    // Operands longer than p verify without complaint.
    mpf_mul_mod(&r, &a, &b, f.p, 1);
    mpf_mul_mod(&a, &a, &b, f.p, 1);
    g_fault_limb = f.limb;
    g_fault_bit = f.bit;
    EXPECT_EXIT(
        {
          mpf_mul_mod_fault_hook = flip_one_bit;
          mpf_mul_mod(f.la == 3 ? &a : &r, &a, &b, f.p, 1);
        },
        ::testing::ExitedWithCode(1),
        "computed wrong: mpf_mul_mod: CHKSUM ERROR: in=[0-9a-f]{16} out=[0-9a-f]{16}")
        << "p=" << f.p << " limb=" << f.limb << " bit=" << f.bit;
    // Without verification the same damage goes unnoticed.
    mpf_mul_mod_fault_hook = flip_one_bit;
    mpf_mul_mod(&r, &a, &b, f.p, 0);
    mpf_mul_mod_fault_hook = nullptr;
    mpf_clear(&a);
    mpf_clear(&b);
    mpf_clear(&r);
  }
}

}  // namespace

// Division of signed integers against GMP: truncated division with
// remainder, exact division, both by the limb algorithms and through the
// floating-point path, and the integer part of a floating-point number.
#include <gtest/gtest.h>

#include <random>

#include "products/products.h"
#include "mpz_testutil.h"
#include "run_process.h"

namespace {

SignedLimbs random_int(std::mt19937_64 &rng, int64_t n,
                       LimbPattern p = LimbPattern::Random) {
  return signed_limbs(rng() & 1, random_limbs_top(rng, n, p));
}

// Restores the crossovers a test lowers.
struct Thresholds {
  int64_t newton = mp_newton_div_threshold, exact = mp_exact_div_threshold;
  int64_t kara = mp_karatsuba_threshold, fft = mp_fft_threshold;
  ~Thresholds() {
    mp_newton_div_threshold = newton;
    mp_exact_div_threshold = exact;
    mp_karatsuba_threshold = kara;
    mp_fft_threshold = fft;
  }
};

enum class DivAlias { Fresh, QisA, RisA, QisB, RisB, QisA_RisB, QisB_RisA };
const DivAlias kDivAliases[] = {DivAlias::Fresh, DivAlias::QisA,
                                DivAlias::RisA, DivAlias::QisB,
                                DivAlias::RisB, DivAlias::QisA_RisB,
                                DivAlias::QisB_RisA};

void check_divrem(const SignedLimbs &va, const SignedLimbs &vb, DivAlias al) {
  SCOPED_TRACE(::testing::Message() << "alias " << int(al) << " a.len="
                                    << va.mag.size() << " b.len="
                                    << vb.mag.size() << " a<0=" << va.negative
                                    << " b<0=" << vb.negative);
  mp_int a, b, q, r;
  mpz_init(&a);
  mpz_init(&b);
  mpz_init(&q);
  mpz_init(&r);
  int_fill(&a, va);
  int_fill(&b, vb);
  int_garbage(&q);
  int_garbage(&r, 3);
  mp_int *pq = &q, *pr = &r;
  switch (al) {
    case DivAlias::Fresh: break;
    case DivAlias::QisA: pq = &a; break;
    case DivAlias::RisA: pr = &a; break;
    case DivAlias::QisB: pq = &b; break;
    case DivAlias::RisB: pr = &b; break;
    case DivAlias::QisA_RisB: pq = &a; pr = &b; break;
    case DivAlias::QisB_RisA: pq = &b; pr = &a; break;
  }
  SignedLimbs wq, wr;
  ref_z_tdiv_qr(va, vb, &wq, &wr);
  mpz_divrem(pq, pr, &a, &b);
  EXPECT_TRUE(int_canonical(pq));
  EXPECT_TRUE(int_canonical(pr));
  EXPECT_EQ(int_value(pq), wq) << "a=" << signed_hex(va)
                               << "\nb=" << signed_hex(vb);
  EXPECT_EQ(int_value(pr), wr);
  if (pq != &a && pr != &a) {
    EXPECT_EQ(int_value(&a), va);
  }
  if (pq != &b && pr != &b) {
    EXPECT_EQ(int_value(&b), vb);
  }
  mpz_clear(&a);
  mpz_clear(&b);
  mpz_clear(&q);
  mpz_clear(&r);
}

// Divisor lengths on both sides of the nine-limb bound of the float path and
// quotient lengths around the Newton threshold t.
void divrem_sweep(uint64_t seed, int64_t t) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed << " threshold " << t);
  std::mt19937_64 rng(seed);
  const LimbPattern pats[] = {LimbPattern::Random, LimbPattern::Runs,
                              LimbPattern::AllOnes, LimbPattern::HighBit};
  int k = 0;
  for (int64_t nb : {1, 2, 3, 9, 10, 11, 40})
    for (int64_t d : {int64_t(-3), int64_t(-1), int64_t(0), int64_t(1),
                      int64_t(7), t - 1, t, t + 1, 2 * t + 5}) {
      int64_t na = nb + d;
      if (na < 0) continue;
      for (DivAlias al : kDivAliases) {
        check_divrem(random_int(rng, na, pats[k % 4]),
                     random_int(rng, nb, pats[(k / 4) % 4]), al);
        k++;
        if (::testing::Test::HasFailure()) return;
      }
    }
}

TEST(MpzDiv, DivremAgreesWithGmpAtDefaultThreshold) {
  divrem_sweep(201, mp_newton_div_threshold);
}

TEST(MpzDiv, DivremAgreesWithGmpThroughFloatPath) {
  Thresholds keep;
  mp_newton_div_threshold = 16;
  divrem_sweep(202, 16);
}

// Dividends just below and at multiples of b, where a quotient computed in
// floating point is most likely to be one off and must be corrected.
TEST(MpzDiv, DivremFloatPathNearMultiples) {
  std::mt19937_64 rng(208);
  for (int64_t t : {int64_t(16), mp_newton_div_threshold}) {
    Thresholds keep;
    mp_newton_div_threshold = t;
    for (int64_t nb : {10, 25})
      for (LimbPattern p : {LimbPattern::Random, LimbPattern::AllOnes,
                            LimbPattern::Runs}) {
        SignedLimbs vb = signed_limbs(rng() & 1, random_limbs_top(rng, nb, p));
        SignedLimbs vq = signed_limbs(false, random_limbs_top(rng, t + 3, p));
        SignedLimbs mag_b = signed_limbs(false, vb.mag);
        SignedLimbs one = signed_limbs(false, {1});
        SignedLimbs base = ref_z_mul(vq, mag_b);
        // |a| = q|b|, q|b| + 1, q|b| - 1 and q|b| + |b| - 1
        SignedLimbs mags[] = {base, ref_z_add(base, one), ref_z_sub(base, one),
                              ref_z_sub(ref_z_add(base, mag_b), one)};
        for (auto &m : mags)
          for (bool neg : {false, true})
            check_divrem(signed_limbs(neg, m.mag), vb, DivAlias::Fresh);
      }
  }
}

TEST(MpzDiv, DivremSignsAndSmallCases) {
  mp_int a, b, q, r;
  mpz_init(&a);
  mpz_init(&b);
  mpz_init(&q);
  mpz_init(&r);
  mpz_set_si(&a, -7);
  mpz_set_si(&b, 2);
  mpz_divrem(&q, &r, &a, &b);
  EXPECT_EQ(int_value(&q), signed_limbs(true, {3}));
  EXPECT_EQ(int_value(&r), signed_limbs(true, {1}));
  // Exact quotient of a negative number: the zero remainder has no sign.
  mpz_set_si(&a, -8);
  mpz_divrem(&q, &r, &a, &b);
  EXPECT_EQ(int_value(&q), signed_limbs(true, {4}));
  EXPECT_EQ(r.len, 0);
  EXPECT_EQ(r.negative, 0);
  // |a| < |b|: q is zero without sign, r = a.
  mpz_set_si(&a, -1);
  mpz_set_si(&b, -3);
  mpz_mod(&r, &a, &b);
  EXPECT_EQ(int_value(&r), signed_limbs(true, {1}));
  mpz_clear(&a);
  mpz_clear(&b);
  mpz_clear(&q);
  mpz_clear(&r);
}

void divide_by_zero() {
  mp_int a, b, q, r;
  mpz_init(&a);
  mpz_init(&b);
  mpz_init(&q);
  mpz_init(&r);
  mpz_set_ui(&a, 1);
  mpz_divrem(&q, &r, &a, &b);
}

TEST(MpzDiv, DivisionByZeroAborts) {
  EXPECT_DEATH(divide_by_zero(), "division by zero");
}

// q = a / b where a is built as q0 * b; checks the quotient and the sign.
void check_divexact(const SignedLimbs &vq, const SignedLimbs &vb,
                    bool in_place) {
  SignedLimbs va = ref_z_mul(vq, vb);
  SCOPED_TRACE(::testing::Message() << "a.len=" << va.mag.size() << " b.len="
                                    << vb.mag.size()
                                    << (in_place ? " in place" : ""));
  mp_int a, b, q;
  mpz_init(&a);
  mpz_init(&b);
  mpz_init(&q);
  int_fill(&a, va);
  int_fill(&b, vb);
  int_garbage(&q);
  mp_int *pq = in_place ? &a : &q;
  mpz_divexact(pq, &a, &b);
  EXPECT_TRUE(int_canonical(pq));
  EXPECT_EQ(int_value(pq), vq) << "b=" << signed_hex(vb);
  EXPECT_EQ(int_value(&b), vb);
  mpz_clear(&a);
  mpz_clear(&b);
  mpz_clear(&q);
}

// Divisors with zero low limbs and trailing zero bits in the lowest nonzero
// limb exercise the skipped limbs and the shift.
SignedLimbs divisor(std::mt19937_64 &rng, int64_t n, int zero_limbs,
                    int zero_bits) {
  SignedLimbs b = random_int(rng, n);
  for (int i = 0; i < zero_limbs && i < n - 1; i++) b.mag[i] = 0;
  int low = zero_limbs < n - 1 ? zero_limbs : n - 1;
  b.mag[low] = (b.mag[low] | 1) << zero_bits;
  if (b.mag[low] == 0) b.mag[low] = 1ULL << 63;
  return signed_limbs(b.negative, b.mag);
}

void divexact_sweep(uint64_t seed, int64_t t) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed << " threshold " << t);
  std::mt19937_64 rng(seed);
  int k = 0;
  for (int64_t nb : {1, 2, 3, 9, 10, 12})
    for (int64_t nq : {int64_t(1), int64_t(2), int64_t(5), t - 1, t, t + 1,
                        t + 2}) {
      SignedLimbs vb = divisor(rng, nb, k % 3, (k * 7) % 64);
      // The quotient of an a of na limbs has na - nb or na - nb + 1 limbs.
      check_divexact(random_int(rng, nq), vb, k & 1);
      k++;
      if (::testing::Test::HasFailure()) return;
    }
}

TEST(MpzDiv, DivexactAgreesWithGmpAtDefaultThreshold) {
  divexact_sweep(203, mp_exact_div_threshold);
}

TEST(MpzDiv, DivexactAgreesWithGmpThroughFloatPath) {
  Thresholds keep;
  mp_exact_div_threshold = 20;
  divexact_sweep(204, 20);
}

TEST(MpzDiv, DivexactByTwelveAndZero) {
  mp_int a, b, q;
  mpz_init(&a);
  mpz_init(&b);
  mpz_init(&q);
  table_fill(&a, {0, 0, 12});   // 12 * B^2
  a.negative = 1;
  mpz_set_ui(&b, 12);
  mpz_divexact(&q, &a, &b);
  EXPECT_EQ(int_value(&q), signed_limbs(true, {0, 0, 1}));
  mpz_set_si(&a, -36);
  mpz_divexact(&a, &a, &b);
  EXPECT_EQ(int_value(&a), signed_limbs(true, {3}));
  mpz_set_ui(&a, 0);
  mpz_set_si(&b, -5);
  mpz_divexact(&q, &a, &b);
  EXPECT_EQ(q.len, 0);
  EXPECT_EQ(q.negative, 0);
  mpz_clear(&a);
  mpz_clear(&b);
  mpz_clear(&q);
}

// The number of transform products so far, from the statistics line.
long transform_products() {
  ::testing::internal::CaptureStdout();
  fft_print_stats();
  std::string line = ::testing::internal::GetCapturedStdout();
  long count = -1;
  sscanf(line.c_str(), "FFT mul count=%ld", &count);
  return count;
}

// a.len - b.len = 429 divides by limbs, 430 with a ten-limb b through
// floating point (whose Newton division multiplies through the transform
// front end); both give the exact quotient.
TEST(MpzDiv, DivexactAroundExactThreshold) {
  std::mt19937_64 rng(205);
  SignedLimbs vb = random_int(rng, 10);
  vb.mag.back() |= 1ULL << 63;
  const int64_t t = MP_EXACT_DIV_THRESHOLD_DEFAULT;
  for (int64_t d : {t - 1, t}) {
    SignedLimbs vq = random_int(rng, d);
    vq.mag.back() |= 1ULL << 63;   // the product has exactly d + 10 limbs
    ASSERT_EQ((int64_t)ref_z_mul(vq, vb).mag.size(), d + 10);
    long before = transform_products();
    check_divexact(vq, vb, false);
    long products = transform_products() - before;
    if (d == t - 1)
      EXPECT_EQ(products, 0);
    else
      EXPECT_GT(products, 0);
  }
}

// An odd a by an even b cannot be exact: the low-limb check sees it.
void divexact_float_inexact() {
  std::mt19937_64 rng(206);
  mp_int a, b, q;
  mpz_init(&a);
  mpz_init(&b);
  mpz_init(&q);
  int_fill(&a, signed_limbs(false, random_limbs_top(rng, 40)));
  int_fill(&b, signed_limbs(false, random_limbs_top(rng, 12)));
  mpt_set(&a, 0, mpt_get(&a, 0) | 1);
  mpt_set(&b, 0, mpt_get(&b, 0) & ~1ULL);
  mpz_divexact_float(&q, &a, &b);
}

TEST(MpzDiv, DivexactFloatRejectsInexactQuotient) {
  EXPECT_DEATH(divexact_float_inexact(),
               "ERROR: divexact failed fast case na=40 nb=12");
}

// Exact divisions with the dividend and the divisor in RAM or on disk, so
// that every path (one-limb divisor, limb algorithm, floating point, and the
// division with remainder for disk operands) meets the check of its quotient.
class MpzDivexactChecked : public ::testing::Test {
 protected:
  std::string dir;
  int64_t saved_chunk = 0, saved_buf = 0;
  void SetUp() override {
    saved_chunk = mp_cfg.io_chunk;
    saved_buf = mp_cfg.io_buf_size;
    dir = make_test_dir("mpz-divexact");
    mp_set_disk(dir.c_str(), int64_t(1) << 36);
    mp_cfg.io_chunk = 16;
    mp_cfg.io_buf_size = 8 * 16;
  }
  void TearDown() override {
    mpz_divexact_fault_hook = nullptr;
    mp_cfg.io_chunk = saved_chunk;
    mp_cfg.io_buf_size = saved_buf;
    mp_set_disk("", 0);
    remove_tree(dir);
  }
};

// Where the operands of one case live and whether q is a's record.
struct Place {
  bool a_disk, b_disk, in_place;
};
const Place kPlaces[] = {{false, false, false}, {false, false, true},
                         {true, false, false},  {false, true, false},
                         {true, true, true}};

std::string place_str(const Place &p) {
  return std::string("a ") + (p.a_disk ? "disk" : "ram") + ", b " +
         (p.b_disk ? "disk" : "ram") + (p.in_place ? ", q = a" : "");
}

// q = a / b with the operands placed as asked; returns the quotient.
SignedLimbs divexact_placed(const SignedLimbs &va, const SignedLimbs &vb,
                            const Place &pl) {
  mp_int a, b, q;
  mpz_init(&a);
  mpz_init(&b);
  mpz_init(&q);
  int_fill(&a, va, pl.a_disk);
  int_fill(&b, vb, pl.b_disk);
  int_garbage(&q);
  mp_int *pq = pl.in_place ? &a : &q;
  mpz_divexact(pq, &a, &b);
  EXPECT_TRUE(int_canonical(pq));
  SignedLimbs got = int_value(pq);
  mpz_clear(&a);
  mpz_clear(&b);
  mpz_clear(&q);
  return got;
}

TEST_F(MpzDivexactChecked, ManySizesAndPlacesAgreeWithGmp) {
  std::mt19937_64 rng(211);
  const LimbPattern pats[] = {LimbPattern::Random, LimbPattern::Runs,
                              LimbPattern::AllOnes, LimbPattern::HighBit};
  int k = 0;
  for (int64_t nb : {1, 2, 9, 10, 33, 250})
    for (int64_t nq : {1, 2, 17, 431, 900}) {
      SignedLimbs vb = divisor(rng, nb, k % 3, (k * 11) % 64);
      for (LimbPattern p : {pats[k % 4], pats[(k + 1) % 4]})
        for (const Place &pl : kPlaces) {
          SignedLimbs vq = signed_limbs(rng() & 1, random_limbs_top(rng, nq, p));
          SignedLimbs va = ref_z_mul(vq, vb);
          EXPECT_EQ(divexact_placed(va, vb, pl), vq)
              << "a.len=" << va.mag.size() << " b.len=" << nb << " "
              << place_str(pl) << " seed 211 case " << k;
        }
      k++;
      if (HasFailure()) return;
    }
}

// A zero dividend is divisible by anything, also by a longer divisor; a
// nonzero one never by a longer divisor, which must not give a quotient 0.
TEST_F(MpzDivexactChecked, DivisorLongerThanDividend) {
  std::mt19937_64 rng(212);
  for (const Place &pl : kPlaces) {
    SignedLimbs vb = random_int(rng, 3);
    EXPECT_EQ(divexact_placed(SignedLimbs{}, vb, pl), SignedLimbs{})
        << place_str(pl);
    SignedLimbs va = random_int(rng, 2);
    EXPECT_EXIT(divexact_placed(va, vb, pl), ::testing::ExitedWithCode(1),
                "computed wrong: an exact division of 2 by 3 limbs gave a "
                "quotient of 0 limbs")
        << place_str(pl);
  }
}

// Dividends that are not multiples of the divisor, on every path: off by
// one (seen by the floating-point path's lowest limb already) and off by a
// multiple of B, which leaves the lowest limb of the quotient right.
TEST_F(MpzDivexactChecked, InexactDivisionIsRefused) {
  std::mt19937_64 rng(213);
  struct Case {
    int64_t nq, nb;
    SignedLimbs off;
  } cases[] = {
      {5, 1, signed_limbs(false, {1})},
      {5, 1, signed_limbs(false, {0, 1})},
      {40, 7, signed_limbs(false, {1})},
      {40, 7, signed_limbs(false, {0, 5})},
      {431, 12, signed_limbs(false, {1})},
      {431, 12, signed_limbs(false, {0, 0, 1})},
  };
  for (const Case &c : cases)
    for (const Place &pl : kPlaces) {
      SignedLimbs vb = signed_limbs(false, random_limbs_top(rng, c.nb));
      vb.mag[0] |= 1;
      SignedLimbs vq = signed_limbs(false, random_limbs_top(rng, c.nq));
      SignedLimbs va = ref_z_add(ref_z_mul(vq, vb), c.off);
      EXPECT_EXIT(divexact_placed(va, vb, pl), ::testing::ExitedWithCode(1),
                  "computed wrong: ")
          << "q.len=" << c.nq << " b.len=" << c.nb << " off "
          << signed_hex(c.off) << " " << place_str(pl);
    }
}

int64_t damaged_limb;
void damage_quotient(mp_int *q) {
  int64_t i = damaged_limb < q->len ? damaged_limb : q->len - 1;
  mpt_set(q, i, mpt_get(q, i) ^ (1ULL << 40));
}

// A quotient damaged after it was computed (one bit of one limb, the lowest,
// a middle one or the top one) is refused on every path.
TEST_F(MpzDivexactChecked, DamagedQuotientIsCaught) {
  std::mt19937_64 rng(214);
  for (int64_t nb : {1, 7, 12})
    for (int64_t nq : {3, 431})
      for (int64_t limb : {int64_t(0), nq / 2, nq - 1})
        for (const Place &pl : kPlaces) {
          SignedLimbs vb = divisor(rng, nb, 0, 3);
          SignedLimbs vq = random_int(rng, nq);
          SignedLimbs va = ref_z_mul(vq, vb);
          damaged_limb = limb;
          mpz_divexact_fault_hook = damage_quotient;
          EXPECT_EXIT(divexact_placed(va, vb, pl),
                      ::testing::ExitedWithCode(1),
                      "computed wrong: an exact division of")
              << "q.len=" << nq << " b.len=" << nb << " limb " << limb << " "
              << place_str(pl);
          mpz_divexact_fault_hook = nullptr;
          // Undamaged, the same division passes.
          EXPECT_EQ(divexact_placed(va, vb, pl), vq);
        }
}

// Builds a float from a mantissa (least significant limb first).
void float_fill(mp_float *f, bool negative, const Limbs &mant, int64_t expn) {
  table_fill(f, mant);
  f->expn = expn;
  f->negative = negative;
}

TEST(MpzDiv, SetMpfRounding) {
  const mp_limb half = 1ULL << 63, quarter3 = 3ULL << 62;
  struct Case {
    bool negative;
    Limbs mant;
    int64_t expn;
    int truncate;
    SignedLimbs want;
  } cases[] = {
      {false, {half, 2}, 1, 0, signed_limbs(false, {3})},     // 2.5 -> 3
      {true, {half, 2}, 1, 0, signed_limbs(true, {3})},       // -2.5 -> -3
      {false, {half, 2}, 1, 1, signed_limbs(false, {2})},     // truncated
      {false, {quarter3}, 0, 0, signed_limbs(false, {})},     // 0.75 -> 0
      {true, {quarter3}, 0, 0, signed_limbs(false, {})},      // no -0
      {false, {half, ~0ULL}, 1, 0, signed_limbs(false, {0, 1})},   // carry
      {true, {7}, 3, 0, signed_limbs(true, {0, 0, 7})},       // e > len
      {false, {}, 4, 0, signed_limbs(false, {})},
  };
  for (auto &c : cases) {
    mp_float f;
    mpf_init(&f);
    float_fill(&f, c.negative, c.mant, c.expn);
    mp_int r;
    mpz_init(&r);
    int_garbage(&r);
    mpz_set_mpf(&r, &f, c.truncate);
    EXPECT_TRUE(int_canonical(&r));
    EXPECT_EQ(int_value(&r), c.want) << "mantissa " << limbs_hex(c.mant)
                                     << " expn " << c.expn;
    mpz_clear(&r);
    mpf_clear(&f);
  }
}

TEST(MpzDiv, SetMpfAgreesWithGmp) {
  std::mt19937_64 rng(207);
  for (int64_t len : {1, 2, 5, 40})
    for (int64_t e : {-1, 0, 1, 2, 5, 39, 40, 41, 60})
      for (int truncate : {0, 1}) {
        bool neg = rng() & 1;
        Limbs mant = random_limbs_top(rng, len, LimbPattern::Runs);
        if (rng() & 1) mant[0] ^= 1ULL << 63;
        mp_float f;
        mpf_init(&f);
        float_fill(&f, neg, mant, e);
        mp_int r;
        mpz_init(&r);
        mpz_set_mpf(&r, &f, truncate);
        SignedLimbs want = e <= 0 ? SignedLimbs{}
                                  : ref_float_to_int(neg, mant, e, !truncate);
        EXPECT_TRUE(int_canonical(&r));
        EXPECT_EQ(int_value(&r), want)
            << "len " << len << " expn " << e << " truncate " << truncate;
        mpz_clear(&r);
        mpf_clear(&f);
      }
}

}  // namespace

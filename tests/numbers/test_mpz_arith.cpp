// Signed integers: set, move, addition, subtraction, products and shifts
// against GMP, for many sizes, signs and aliasings of result and operands.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "mpz_testutil.h"

namespace {

// The ways result and operands can share one record; in AisB and All the second operand is the
// first record.
enum class Alias { Fresh, RisA, RisB, AisB, All };
const Alias kAliases[] = {Alias::Fresh, Alias::RisA, Alias::RisB, Alias::AisB,
                          Alias::All};
const char *alias_name(Alias a) {
  switch (a) {
    case Alias::Fresh: return "r fresh";
    case Alias::RisA: return "r = a";
    case Alias::RisB: return "r = b";
    case Alias::AisB: return "a = b";
    case Alias::All: return "r = a = b";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// Lengths around the Karatsuba (25) and transform (150) thresholds.
const int64_t kSizes[] = {0, 1, 2, 3, 4, 5, 8, 23, 24, 25, 48, 74, 75, 76, 149, 150, 151, 400};
const LimbPattern kPatterns[] = {LimbPattern::Random, LimbPattern::Runs,
                                 LimbPattern::AllOnes, LimbPattern::HighBit};

// The sign comes from the low bit of one draw; the magnitude has n limbs in pattern p.
SignedLimbs random_int(std::mt19937_64 &rng, int64_t n, LimbPattern p) {
  return signed_limbs(rng() & 1, random_limbs_top(rng, n, p));
}

// The order is result, first operand, second operand, as in mpz_add, mpz_sub and mpz_mul.
typedef std::function<void(mp_int *, mp_int *, mp_int *)> BinOp;
typedef std::function<SignedLimbs(const SignedLimbs &, const SignedLimbs &)> RefOp;

// Runs op with the aliasing asked for and compares with the reference; the
// operands that are not the result must come back unchanged.
void check_binop(const BinOp &op, const RefOp &ref, const SignedLimbs &va,
                 const SignedLimbs &vb, Alias al) {
  SCOPED_TRACE(::testing::Message()
               << alias_name(al) << " a.len=" << va.mag.size()
               << " b.len=" << vb.mag.size());
  mp_int a, b, r;
  mpz_init(&a);
  mpz_init(&b);
  mpz_init(&r);
  int_fill(&a, va);
  int_fill(&b, vb);
  mp_int *pa = &a, *pb = &b, *pr = &r;
  // ea and eb are the values the operation actually receives; when b is aliased to a, both are va,
  // so the reference computes a op a.
  SignedLimbs ea = va, eb = vb;
  switch (al) {
    // Where r is a separate record, garbage in it checks that old contents never leak into the
    // result.
    case Alias::Fresh: int_garbage(&r); break;
    case Alias::RisA: pr = &a; break;
    case Alias::RisB: pr = &b; break;
    case Alias::AisB: pb = &a; eb = va; int_garbage(&r); break;
    case Alias::All: pb = pr = &a; eb = va; break;
  }
  // The reference runs before op because op may overwrite an aliased operand.
  SignedLimbs want = ref(ea, eb);
  op(pr, pa, pb);
  EXPECT_TRUE(int_canonical(pr));
  SignedLimbs got = int_value(pr);
  EXPECT_EQ(got, want) << "a=" << signed_hex(ea) << "\nb=" << signed_hex(eb)
                       << "\ngot " << signed_hex(got) << "\nwant "
                       << signed_hex(want);
  // a must come back unchanged unless it was the result.
  if (pr != &a) {
    EXPECT_EQ(int_value(&a), va);
  }
  // b is checked only when it was passed as an operand and did not receive the result.
  if (pr != &b && pb == &b) {
    EXPECT_EQ(int_value(&b), vb);
  }
  mpz_clear(&a);
  mpz_clear(&b);
  mpz_clear(&r);
}

void sweep(const BinOp &op, const RefOp &ref, uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  int k = 0;
  for (int64_t na : kSizes)
    for (int64_t nb : kSizes)
      for (Alias al : kAliases) {
        // pa uses k before the increment and pb uses it after; for example k = 3 gives pa =
        // HighBit and pb = kPatterns[4 / 4] = Runs.
        LimbPattern pa = kPatterns[k++ % 4], pb = kPatterns[(k / 4) % 4];
        check_binop(op, ref, random_int(rng, na, pa), random_int(rng, nb, pb),
                    al);
        // HasFailure covers the whole test so far, so the sweep stops at the first failing case
        // instead of going on through every remaining size.
        if (::testing::Test::HasFailure()) return;
      }
}

// Restores the crossovers a test lowers.
struct Thresholds {
  // The members copy the thresholds when the object is built, and the destructor writes them back,
  // even if the test fails part way.
  int64_t kara = mp_karatsuba_threshold, fft = mp_fft_threshold;
  ~Thresholds() {
    mp_karatsuba_threshold = kara;
    mp_fft_threshold = fft;
  }
};

TEST(MpzArith, AddAgreesWithGmp) { sweep(mpz_add, ref_z_add, 101); }

TEST(MpzArith, SubAgreesWithGmp) { sweep(mpz_sub, ref_z_sub, 102); }

TEST(MpzArith, MulAgreesWithGmpAtDefaultThresholds) {
  sweep(mpz_mul, ref_z_mul, 103);
}

TEST(MpzArith, MulAgreesWithGmpAtLoweredThresholds) {
  Thresholds keep;
  // With these values, short lengths in kSizes already cross both crossovers.
  mp_karatsuba_threshold = 8;
  mp_fft_threshold = 12;
  sweep(mpz_mul, ref_z_mul, 104);
}

TEST(MpzArith, LongProducts) {
  std::mt19937_64 rng(105);
  const int64_t shapes[][2] = {{1000, 1000}, {3001, 74}, {3001, 75}, {2500, 900}};
  for (auto &s : shapes)
    for (Alias al : {Alias::Fresh, Alias::RisA, Alias::RisB})
      check_binop(mpz_mul, ref_z_mul, random_int(rng, s[0], LimbPattern::Random),
                  random_int(rng, s[1], LimbPattern::Runs), al);
  // The empty b is never used: with All, a, b and r are one record, so this squares a 1200-limb
  // all-ones number.
  check_binop(mpz_mul, ref_z_mul, random_int(rng, 1200, LimbPattern::AllOnes),
              {}, Alias::All);
}

TEST(MpzArith, SignedEdgeCases) {
  mp_int a, b, r;
  mpz_init(&a);
  mpz_init(&b);
  mpz_init(&r);
  mpz_set_si(&a, -5);
  mpz_set_si(&b, 5);
  int_garbage(&r);
  mpz_add(&r, &a, &b);
  // -5 + 5 must give zero in its canonical form: no limbs and sign 0.
  EXPECT_EQ(r.len, 0);
  EXPECT_EQ(r.negative, 0);
  mpz_set_si(&a, 5);
  mpz_set_si(&b, 7);
  mpz_sub(&r, &a, &b);
  EXPECT_EQ(int_value(&r), signed_limbs(true, {2}));
  // The same record as both operands and the result: the square.
  mpz_set_si(&a, -3);
  mpz_mul(&a, &a, &a);
  EXPECT_EQ(int_value(&a), signed_limbs(false, {9}));
  // A carry out of the top limb extends the sum; a - a is an unsigned zero.
  table_fill(&a, {~0ULL, ~0ULL});
  a.negative = 1;
  mpz_add(&a, &a, &a);
  // Doubling -(2^128 - 1) gives -(2^129 - 2), whose limbs are {2^64 - 2, 2^64 - 1, 1}.
  EXPECT_EQ(int_value(&a), signed_limbs(true, {~0ULL - 1, ~0ULL, 1}));
  mpz_sub(&a, &a, &a);
  EXPECT_EQ(a.len, 0);
  EXPECT_EQ(a.negative, 0);
  // Products with zero are zero with sign 0.
  mpz_set_si(&a, -9);
  mpz_set_ui(&b, 0);
  mpz_mul(&r, &a, &b);
  EXPECT_EQ(r.len, 0);
  EXPECT_EQ(r.negative, 0);
  mpz_set_si(&a, INT64_MIN);
  // The magnitude 2^63 of INT64_MIN fits one unsigned limb.
  EXPECT_EQ(int_value(&a), signed_limbs(true, {1ULL << 63}));
  mpz_clear(&a);
  mpz_clear(&b);
  mpz_clear(&r);
}

TEST(MpzArith, SetMoveAndCopyRecord) {
  std::mt19937_64 rng(106);
  for (int64_t n : {0, 1, 3, 4, 5, 300}) {
    SignedLimbs v = random_int(rng, n, LimbPattern::Random);
    mp_int a, r;
    mpz_init(&a);
    mpz_init(&r);
    int_fill(&a, v);
    int_garbage(&r, 9);
    mpz_set(&r, &a);
    EXPECT_EQ(int_value(&r), v);
    EXPECT_EQ(int_value(&a), v);
    // Setting a record to itself must leave the value intact.
    mpz_set(&r, &r);
    EXPECT_EQ(int_value(&r), v);
    // A copied record shares the limbs, inline storage included.
    mp_int c;
    mpz_copy_record(&c, &a);
    EXPECT_EQ(int_value(&c), v);
    if (a.limbs == a.inline_limbs) {
      EXPECT_EQ(c.limbs, c.inline_limbs);
    }
    mp_int m;
    mpz_init(&m);
    int_garbage(&m, 20);
    mpz_move(&m, &a);   // a is not used afterwards
    EXPECT_EQ(int_value(&m), v);
    // A result that fits the inline limbs is stored there after the move.
    if (m.size <= MP_INLINE_LIMBS) {
      EXPECT_EQ(m.limbs, m.inline_limbs);
    }
    mpz_clear(&m);
    mpz_clear(&r);
  }
}

TEST(MpzArith, Mul2expAgreesWithGmp) {
  std::mt19937_64 rng(107);
  const int64_t shifts[] = {0, 1, 17, 63, 64, 65, 127, 128, 129, 640, 1000};
  int k = 0;
  for (int64_t n : {0, 1, 2, 5, 24, 75, 300})
    for (int64_t s : shifts)
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "len " << n << " shift " << s
                                          << (in_place ? " in place" : ""));
        SignedLimbs v = random_int(rng, n, kPatterns[k++ % 4]);
        mp_int a, r;
        mpz_init(&a);
        mpz_init(&r);
        int_fill(&a, v);
        mp_int *pr = &r;
        if (in_place)
          pr = &a;
        else
          int_garbage(&r);
        // In place, a is both source and result, so the shift must not overwrite limbs it still
        // has to read.
        mpz_mul_2exp(pr, &a, s);
        EXPECT_TRUE(int_canonical(pr));
        EXPECT_EQ(int_value(pr), ref_z_mul_2exp(v, s));
        mpz_clear(&a);
        mpz_clear(&r);
      }
}

TEST(MpzArith, Mul2expLengths) {
  mp_int a, r;
  mpz_init(&a);
  mpz_init(&r);
  table_fill(&a, {5, 3});
  mpz_mul_2exp(&r, &a, 64);   // exactly one limb
  EXPECT_EQ(int_value(&r), signed_limbs(false, {0, 5, 3}));
  mpz_mul_2exp(&r, &a, 65);   // one bit more, no carry out of the top
  EXPECT_EQ(r.len, 3);
  EXPECT_EQ(int_value(&r), signed_limbs(false, {0, 10, 6}));
  table_fill(&a, {1, 1ULL << 63});
  a.negative = 1;
  // 1 + 2^127 times 2^65 is 2^65 + 2^192, which gives the limbs {0, 2, 0, 1}; the sign stays
  // negative.
  mpz_mul_2exp(&r, &a, 65);   // the top bit moves into a new limb
  EXPECT_EQ(int_value(&r), signed_limbs(true, {0, 2, 0, 1}));
  mpz_clear(&a);
  mpz_clear(&r);
}

}  // namespace

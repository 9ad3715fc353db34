// Floating-point records: assignment and hand-over of records, conversion
// from integers and words, normal form, cutting, fractional part and binary
// exponent shifts.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "mpf_support.h"
#include "numbers/numbers.h"
#include "oracle_mpfr.h"

namespace {

// A fresh record is zero: no limbs, exponent 0, positive; mpf_set_si then stores one magnitude
// limb with limb exponent 1 and a separate sign flag.
TEST(MpfBasic, InitAndSetWords) {
  mp_float x;
  mpf_init(&x);
  EXPECT_EQ(x.len, 0);
  EXPECT_EQ(x.expn, 0);
  EXPECT_EQ(x.negative, 0);
  struct Case {
    int64_t v;
    FloatRef want;
  };
  // INT64_MIN cannot be negated as a signed value, so its expected magnitude is the unsigned 2^63
  // with the sign flag set; zero expects the empty record.
  const Case cases[] = {
      {0, FloatRef{}},
      {1, FloatRef{{1}, 1, 0}},
      {-1, FloatRef{{1}, 1, 1}},
      {INT64_MAX, FloatRef{{(uint64_t)INT64_MAX}, 1, 0}},
      {INT64_MIN, FloatRef{{1ULL << 63}, 1, 1}},
  };
  for (const Case &c : cases) {
    // The record is filled with six garbage limbs first, so each set must replace the length,
    // exponent and sign rather than keep stale ones.
    mpf_fill_garbage(&x, 6);
    mpf_set_si(&x, c.v);
    FloatRef got = mpf_to_ref(&x);
    EXPECT_EQ(got.m, c.want.m) << c.v;
    EXPECT_EQ(got.expn, c.want.expn) << c.v;
    EXPECT_EQ(got.negative, c.want.negative) << c.v;
  }
  mpf_fill_garbage(&x, 6);
  // The largest unsigned word still fits in one limb with exponent 1.
  mpf_set_ui(&x, ~0ULL);
  EXPECT_EQ(mpf_to_ref(&x).m, Limbs{~0ULL});
  EXPECT_EQ(x.expn, 1);
  EXPECT_EQ(x.negative, 0);
  mpf_clear(&x);
}

// set copies, move hands the record over (also inline storage), and
// copy_record duplicates the record without touching the source.
TEST(MpfBasic, SetMoveAndCopyRecord) {
  std::mt19937_64 rng(3);
  for (int64_t n : {0, 2, 4, 5, 300}) {
    FloatRef v = random_float(rng, n, -2, LimbPattern::Random, n ? 1 : 0);
    mp_float a, b;
    mpf_init(&a);
    mpf_init(&b);
    mpf_from_ref(&a, v);
    mpf_fill_garbage(&b, 7);
    mpf_set(&b, &a);
    EXPECT_EQ(mpf_to_ref(&b).m, v.m);
    EXPECT_EQ(b.expn, v.expn);
    EXPECT_EQ(b.negative, v.negative);
    // Setting a record from itself must leave the value unchanged.
    mpf_set(&b, &b);
    EXPECT_EQ(mpf_to_ref(&b).m, v.m);

    mp_float c;
    mpf_init(&c);
    mpf_fill_garbage(&c, 9);
    // After the move, a short value must sit in c's own inline buffer, not point into b's.
    mpf_move(&c, &b);
    EXPECT_EQ(mpf_to_ref(&c).m, v.m);
    EXPECT_EQ(c.expn, v.expn);
    EXPECT_EQ(c.negative, v.negative);
    if (n <= MP_INLINE_LIMBS) {
      EXPECT_EQ(c.limbs, c.inline_limbs);
    }

    mp_float d;
    // d starts uninitialized; copy_record fills every field, pointing d at its own inline buffer
    // for short values and at c's heap limbs otherwise.
    mpf_copy_record(&d, &c);
    EXPECT_EQ(mpf_to_ref(&d).m, v.m);
    EXPECT_EQ(d.expn, v.expn);
    if (c.limbs == c.inline_limbs) {
      EXPECT_EQ(d.limbs, d.inline_limbs);
    } else {
      EXPECT_EQ(d.limbs, c.limbs);
    }
    // d shares c's storage: only one of them is released.
    mpf_clear(&c);
    mpf_clear(&a);
  }
}

// mpf_set_mpz keeps the top min(zl, p) limbs and sets the limb exponent to zl. Example: zl = 10, p
// = 3 keeps mag[7..9] with exponent 10; zl = 0 gives no limbs and exponent 0.
TEST(MpfBasic, SetMpzKeepsTopLimbs) {
  std::mt19937_64 rng(4);
  for (int64_t zl : {0, 1, 3, 10})
    for (int64_t p : {1, 3, 12}) {
      Limbs mag = random_limbs_top(rng, zl);
      mp_int z;
      mpt_init(&z);
      z.negative = zl > 0 ? 1 : 0;
      mpt_resize(&z, zl, MP_PLACE_RAM);
      for (int64_t i = 0; i < zl; i++) mpt_set(&z, i, mag[i]);
      mp_float r;
      mpf_init(&r);
      mpf_fill_garbage(&r, 5);
      mpf_set_mpz(&r, &z, p);
      FloatRef got = mpf_to_ref(&r);
      int64_t keep = zl < p ? zl : p;
      EXPECT_EQ(got.m, Limbs(mag.end() - keep, mag.end())) << zl << " " << p;
      EXPECT_EQ(got.expn, zl);
      EXPECT_EQ(got.negative, z.negative);
      mpf_clear(&r);
      mpt_clear(&z);
    }
}

TEST(MpfBasic, NormalizeAndKeepTop) {
  mp_float x;
  mpf_init(&x);
  // Limbs are stored low first, so the two trailing zeros are the top ones; normalize drops them
  // and lowers the exponent by two, from 5 to 3.
  mpf_from_ref(&x, FloatRef{{7, 8, 0, 0}, 5, 1});
  mpf_normalize(&x);
  EXPECT_EQ(mpf_to_ref(&x).m, (Limbs{7, 8}));
  EXPECT_EQ(x.expn, 3);
  // An all-zero magnitude becomes the canonical zero, with the sign cleared as well.
  mpf_from_ref(&x, FloatRef{{0, 0, 0}, 5, 1});
  mpf_normalize(&x);
  EXPECT_EQ(x.len, 0);
  EXPECT_EQ(x.expn, 0);
  EXPECT_EQ(x.negative, 0);

  // Keeping the top 2 of 6 limbs leaves {5, 6} and does not change the exponent.
  mpf_from_ref(&x, FloatRef{{1, 2, 3, 4, 5, 6}, 2, 0});
  mpf_keep_top(&x, 2);
  EXPECT_EQ(mpf_to_ref(&x).m, (Limbs{5, 6}));
  EXPECT_EQ(x.expn, 2);
  mpf_keep_top(&x, 5);   // moves up; the new low limbs are the caller's
  Limbs up = mpf_to_ref(&x).m;
  ASSERT_EQ(up.size(), 5u);
  EXPECT_EQ(up[3], 5u);
  EXPECT_EQ(up[4], 6u);
  mpf_clear(&x);
}

// The exponent counts integer limbs, so frac drops the top expn limbs. Example: {1, 0, 3} with
// exponent 1 loses 3; the new top limb is 0, so it normalizes to {1} with exponent -1. When expn
// >= len, the result is zero without a sign.
TEST(MpfBasic, FracDropsIntegerLimbs) {
  struct Case {
    FloatRef a, want;
  };
  const Case cases[] = {
      {FloatRef{{1, 2, 3}, 0, 1}, FloatRef{{1, 2, 3}, 0, 1}},
      {FloatRef{{1, 2, 3}, -2, 0}, FloatRef{{1, 2, 3}, -2, 0}},
      {FloatRef{{1, 2, 3}, 1, 1}, FloatRef{{1, 2}, 0, 1}},
      {FloatRef{{1, 0, 3}, 1, 0}, FloatRef{{1}, -1, 0}},
      {FloatRef{{1, 2, 3}, 3, 0}, FloatRef{}},
      {FloatRef{{1, 2, 3}, 7, 1}, FloatRef{}},
  };
  for (const Case &c : cases)
    for (int in_place = 0; in_place < 2; in_place++) {
      mp_float a, r;
      mpf_init(&a);
      mpf_init(&r);
      mpf_from_ref(&a, c.a);
      mpf_fill_garbage(&r, 4);
      mp_float *res = in_place ? &a : &r;
      mpf_frac(res, &a);
      FloatRef got = mpf_to_ref(res);
      EXPECT_EQ(got.m, c.want.m) << fref_str(c.a);
      EXPECT_EQ(got.expn, c.want.expn) << fref_str(c.a);
      EXPECT_EQ(got.negative, c.want.negative) << fref_str(c.a);
      mpf_clear(&a);
      mpf_clear(&r);
    }
}

// The shifts straddle the limb boundary (63, 64, 65) in both directions, so whole-limb moves and
// moves with a bit shift across limbs are both reached.
TEST(MpfBasic, Mul2ExpMatchesMpfr) {
  std::mt19937_64 rng(5);
  const int64_t shifts[] = {0, 1, 63, 64, 65, 130, -1, -63, -64, -65, -200};
  for (int64_t n : {1, 3, 9})
    for (LimbPattern pat : {LimbPattern::Random, LimbPattern::AllOnes,
                            LimbPattern::HighBit})
      for (int64_t k : shifts)
        for (int64_t p : {n - 1 > 0 ? n - 1 : 1, n + 1}) {
          FloatRef a = random_float(rng, n, 1, pat, rng() & 1);
          mp_float x, r;
          mpf_init(&x);
          mpf_init(&r);
          mpf_from_ref(&x, a);
          mpf_fill_garbage(&r, 2);
          mpf_mul_2exp(&r, &x, k, p);
          FloatRef got = mpf_to_ref(&r);
          FloatRef want = fref_mul_2exp(a, k, p);
          EXPECT_TRUE(normal_form(got, p));
          EXPECT_EQ(fref_distance(got, want, want.expn - 2 * p - 2), 0.0)
              << "n=" << n << " k=" << k << " p=" << p << "\n a "
              << fref_str(a) << "\n got " << fref_str(got) << "\n want "
              << fref_str(want);
          EXPECT_EQ(got.negative, a.negative);
          // Shifting in place must give the same limbs as shifting into a separate record.
          mpf_mul_2exp(&x, &x, k, p);   // in place
          EXPECT_EQ(mpf_to_ref(&x).m, got.m);
          mpf_clear(&x);
          mpf_clear(&r);
        }
  mp_float z, r;
  mpf_init(&z);
  mpf_init(&r);
  mpf_fill_garbage(&r, 2);
  // Zero stays zero for any shift, and the garbage already in r must be cleared.
  mpf_mul_2exp(&r, &z, 5, 3);
  EXPECT_EQ(r.len, 0);
  mpf_clear(&z);
  mpf_clear(&r);
}

}  // namespace

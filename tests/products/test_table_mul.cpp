// Products and schoolbook division of table ranges against GMP: the direct
// and transform paths in RAM, operands on disk loaded into RAM, the streamed
// product of a long disk operand by a short one, and division when memory is
// short.
#include <gtest/gtest.h>

#include <random>

#include "products/products.h"
#include "nttmul/nttmul.h"
#include "mpz_testutil.h"
#include "run_process.h"

namespace {

Limbs slice(const Limbs &v, int64_t i, int64_t n) {
  return Limbs(v.begin() + i, v.begin() + i + n);
}

// ref_mul without normalising: the product in exactly na + nb limbs.
Limbs product(const Limbs &a, const Limbs &b) {
  Limbs p = ref_mul(a, b);
  p.resize(a.size() + b.size(), 0);
  return p;
}

class TableMul : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_dir("table_mul");
    mp_set_disk(dir_.c_str(), int64_t(1) << 32);
  }
  void TearDown() override {
    mp_cfg.mem_limit = mem_limit_;
    mp_cfg.io_chunk = io_chunk_;
    mp_cfg.disk_threshold = disk_threshold_;
    mp_fft_threshold = fft_threshold_;
    mp_karatsuba_threshold = kara_threshold_;
    mp_set_disk("", 0);
    // Every table of a test is cleared, so nothing may be left on disk.
    EXPECT_TRUE(list_dir(dir_).empty());
    remove_tree(dir_);
  }
  // Peak of all accounted RAM during f, above what was in use before.
  template <class F>
  int64_t peak_during(F f) {
    mp_reset_local_max();
    int64_t before = mp_mem_stats[MP_ROW_TOTAL].cur.load();
    f();
    return mp_mem_stats[MP_ROW_TOTAL].local_max.load() - before;
  }

  std::string dir_;
  int64_t mem_limit_ = mp_cfg.mem_limit, io_chunk_ = mp_cfg.io_chunk,
          disk_threshold_ = mp_cfg.disk_threshold, fft_threshold_ = mp_fft_threshold,
          kara_threshold_ = mp_karatsuba_threshold;
};

TEST_F(TableMul, KaratsubaAndTransformPathsAtThreshold) {
  const int64_t t = MP_FFT_THRESHOLD_DEFAULT;
  std::mt19937_64 rng(401);
  Limbs a = random_limbs(rng, 4 * t), b = random_limbs(rng, t, LimbPattern::Runs);
  for (int64_t bn : {t - 1, t}) {
    SCOPED_TRACE(::testing::Message() << "bn=" << bn);
    Tab ta(a), tb(b), r(Limbs(5, GARBAGE_LIMB));
    long before = transform_products();
    mpt_mul(&r, &ta, 0, 4 * t, &tb, 0, bn, 0);
    EXPECT_EQ(transform_products() - before, bn == t ? 1 : 0);
    EXPECT_EQ(table_all(&r), product(a, slice(b, 0, bn)));
  }
  // The same product at the threshold by the direct code gives the same
  // limbs.
  Tab ta(a), tb(b), r1, r2;
  mpt_mul(&r1, &ta, 0, 4 * t, &tb, 0, t, 0);
  mp_fft_threshold = t + 1;
  long before = transform_products();
  mpt_mul(&r2, &ta, 0, 4 * t, &tb, 0, t, 0);
  EXPECT_EQ(transform_products(), before);
  EXPECT_EQ(table_all(&r1), table_all(&r2));
}

TEST_F(TableMul, RamProductsAgreeWithGmp) {
  std::mt19937_64 rng(402);
  const LimbPattern pats[] = {LimbPattern::Random, LimbPattern::Runs,
                              LimbPattern::AllOnes, LimbPattern::HighBit};
  for (int lowered : {0, 1}) {
    if (lowered) {
      mp_karatsuba_threshold = 6;
      mp_fft_threshold = 10;
    }
    int k = 0;
    for (int64_t an : {1, 2, 9, 23, 24, 25, 74, 75, 76, 149, 150, 151, 200, 1000})
      for (int64_t bn : {1, 5, 23, 24, 25, 48, 74, 75, 149, 150, 1000}) {
        if (bn > an) continue;
        SCOPED_TRACE(::testing::Message() << "an=" << an << " bn=" << bn
                                          << " lowered=" << lowered);
        // Operands inside longer tables, at nonzero starts.
        int64_t ai = k % 3, bi = (k + 1) % 4;
        Limbs a = random_limbs(rng, an + ai + 2, pats[k % 4]);
        Limbs b = random_limbs(rng, bn + bi + 1, pats[(k / 4) % 4]);
        k++;
        Tab ta(a), tb(b), r(Limbs(3, GARBAGE_LIMB));
        mpt_mul(&r, &ta, ai, an, &tb, bi, bn, 0);
        ASSERT_EQ(table_all(&r), product(slice(a, ai, an), slice(b, bi, bn)));
        EXPECT_EQ(table_all(&ta), a);
        EXPECT_EQ(table_all(&tb), b);
      }
  }
}

TEST_F(TableMul, DiskOperandsLoadedIntoRam) {
  std::mt19937_64 rng(403);
  Limbs a = random_limbs(rng, 5000), b = random_limbs(rng, 400);
  struct Case {
    bool a_disk, b_disk;
    unsigned flags;
  } cases[] = {{true, false, 0}, {true, false, 1}, {false, true, 2},
               {true, true, 3},  {true, true, 0},  {true, false, 2}};
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "a_disk=" << c.a_disk << " b_disk="
                                      << c.b_disk << " flags=" << c.flags);
    Tab ta(a, c.a_disk), tb(b, c.b_disk), r(Limbs(2, GARBAGE_LIMB));
    mpt_mul(&r, &ta, 7, 4000, &tb, 3, 300, c.flags);
    EXPECT_EQ(table_all(&r), product(slice(a, 7, 4000), slice(b, 3, 300)));
    // A consumable operand may be released; a disk one always is.
    if ((c.flags & 1) && c.a_disk) {
      EXPECT_EQ(ta.t.len, 0);
    } else if (!(c.flags & 1)) {
      EXPECT_EQ(table_all(&ta), a);
    }
    if ((c.flags & 2) && c.b_disk) {
      EXPECT_EQ(tb.t.len, 0);
    } else if (!(c.flags & 2)) {
      EXPECT_EQ(table_all(&tb), b);
    }
  }
}

TEST_F(TableMul, DiskSquaresAndSharedTables) {
  std::mt19937_64 rng(404);
  Limbs a = random_limbs(rng, 3000, LimbPattern::Runs);
  for (unsigned flags : {0u, 1u, 3u}) {
    SCOPED_TRACE(::testing::Message() << "flags=" << flags);
    Tab ta(a, true), r;
    mpt_mul(&r, &ta, 10, 2000, &ta, 10, 2000, flags);
    Limbs x = slice(a, 10, 2000);
    EXPECT_EQ(table_all(&r), product(x, x));
    if (flags) {
      EXPECT_EQ(ta.t.len, 0);
    }
  }
  // Two ranges of one disk table, the shorter one consumable: both must be
  // read before the table is released.
  Tab ta(a, true), r;
  mpt_mul(&r, &ta, 1000, 2000, &ta, 0, 900, 2);
  EXPECT_EQ(table_all(&r), product(slice(a, 1000, 2000), slice(a, 0, 900)));
}

// With 1 MiB of free memory a disk operand of more than 1 MiB is not loaded;
// a short b is multiplied by chunks of a instead.
TEST_F(TableMul, StreamedProductWithLittleMemory) {
  std::mt19937_64 rng(405);
  mp_cfg.mem_limit = 0;
  mp_cfg.io_chunk = 1000;
  mp_cfg.disk_threshold = 4096;
  struct Case {
    int64_t an, bn;
    bool b_disk;
    unsigned flags;
  } cases[] = {
      {150950, 500, false, 0},   // last chunk of 950 limbs, longer than b
      {150300, 700, false, 1},   // last chunk of 300 limbs, shorter than b
      {150300, 700, true, 2},    // b read from disk and released
  };
  for (auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "an=" << c.an << " bn=" << c.bn
                                      << " b_disk=" << c.b_disk);
    Limbs a = random_limbs(rng, c.an), b = random_limbs(rng, c.bn, LimbPattern::Runs);
    Tab ta(a, true), tb(b, c.b_disk), r;
    long before = transform_products();
    int64_t peak = peak_during([&] {
      mpt_mul(&r, &ta, 0, c.an, &tb, 0, c.bn, c.flags);
    });
    // One sub-product per chunk, and far less RAM than the long operand
    // (the transform plans the chunk products keep cached included).
    EXPECT_EQ(transform_products() - before, (c.an + 999) / 1000);
    EXPECT_LT(peak, 8 * c.an / 2);
    EXPECT_TRUE(mpt_on_disk(&r));
    EXPECT_EQ(table_all(&r), product(a, b));
    if (!(c.flags & 1)) {
      EXPECT_EQ(table_all(&ta), a);
    }
    if (c.b_disk && (c.flags & 2)) {
      EXPECT_EQ(tb.t.len, 0);
    }
  }
}

TEST_F(TableMul, StreamedProductCalledDirectly) {
  std::mt19937_64 rng(406);
  mp_cfg.io_chunk = 64;
  Limbs a = random_limbs(rng, 1000), b = random_limbs(rng, 100);
  for (int64_t an : {1000, 960, 930}) {   // last chunks of 100, 60 and 30 limbs
    SCOPED_TRACE(::testing::Message() << "an=" << an);
    Tab ta(a, true), tb(b), r(Limbs(4, GARBAGE_LIMB));
    mpt_mul_small_b_disk(&r, &ta, 0, an, &tb, 0, 100, 0);
    EXPECT_EQ(table_all(&r), product(slice(a, 0, an), b));
  }
}

// When even the product of b by a piece of its own length does not fit, the
// whole product is left to the front end's disk method.
TEST_F(TableMul, LongShortOperandLeftToTheDiskTransform) {
  std::mt19937_64 rng(407);
  if (ntt_default_moduli.n_max == 0) ntt_global_init();   // mp_init's part
  mp_cfg.mem_limit = 0;
  Limbs a = random_limbs(rng, 150000), b = random_limbs(rng, 20000);
  Tab ta(a, true), tb(b), r;
  long before = transform_products() + (long)ntt_mul_stats.count.load();
  mpt_mul(&r, &ta, 0, 150000, &tb, 0, 20000, 0);
  // One call of the front end (one product, or two half-size products
  // joined by CRT when memory is short; with no memory to spare, the disk
  // transform), not one product per chunk of a.
  EXPECT_LE(transform_products() + (long)ntt_mul_stats.count.load() - before, 2);
  EXPECT_EQ(table_all(&r), product(a, b));
}

void expect_divrem(const Limbs &a, const Limbs &b, mp_table *q, int64_t qi,
                   mp_table *r, int64_t ri) {
  Limbs wq, wr;
  ref_divrem(a, b, &wq, &wr);
  wq.resize(a.size() - b.size() + 1, 0);
  wr.resize(b.size(), 0);
  EXPECT_EQ(table_limbs(q, qi, wq.size()), wq);
  EXPECT_EQ(table_limbs(r, ri, wr.size()), wr);
}

TEST_F(TableMul, DivremAgreesWithGmp) {
  std::mt19937_64 rng(408);
  int k = 0;
  for (int64_t bn : {1, 2, 3, 10, 60})
    for (int64_t d : {0, 1, 5, 120}) {
      for (int disk = 0; disk < 4; disk++) {
        int64_t an = bn + d;
        SCOPED_TRACE(::testing::Message() << "an=" << an << " bn=" << bn
                                          << " disk=" << disk);
        Limbs a = random_limbs(rng, an + 2, k & 1 ? LimbPattern::Runs
                                                   : LimbPattern::Random);
        Limbs b = random_limbs_top(rng, bn + 1, k & 2 ? LimbPattern::AllOnes
                                                      : LimbPattern::Random);
        k++;
        // bit 0: operands on disk, bit 1: results on disk
        Tab ta(a, disk & 1), tb(b, disk & 1);
        Tab q(Limbs(an - bn + 4, GARBAGE_LIMB), disk & 2),
            r(Limbs(bn + 3, GARBAGE_LIMB), disk & 2);
        ASSERT_EQ(mpt_divrem(&q, 2, &r, 1, &ta, 2, an, &tb, 1, bn), 0);
        expect_divrem(slice(a, 2, an), slice(b, 1, bn), &q, 2, &r, 1);
        // Limbs outside the result ranges are left alone.
        EXPECT_EQ(mpt_get(&q, 0), GARBAGE_LIMB);
        EXPECT_EQ(mpt_get(&q, an - bn + 3), GARBAGE_LIMB);
        EXPECT_EQ(mpt_get(&r, 0), GARBAGE_LIMB);
        EXPECT_EQ(mpt_get(&r, bn + 1), GARBAGE_LIMB);
      }
    }
}

// a on disk needs three times its size in RAM for the division: with 1 MiB
// free, 60000 limbs do not fit.
TEST_F(TableMul, DivremWithLittleMemory) {
  std::mt19937_64 rng(409);
  mp_cfg.mem_limit = 0;
  const int64_t an = 60000;
  Limbs a = random_limbs(rng, an);
  Tab ta(a, true);
  {
    Limbs b = {0x8000000000000001ULL};
    Tab tb(b), q(Limbs(an, GARBAGE_LIMB)), r(Limbs(1, GARBAGE_LIMB));
    ASSERT_EQ(mpt_divrem(&q, 0, &r, 0, &ta, 0, an, &tb, 0, 1), 0);
    expect_divrem(a, b, &q, 0, &r, 0);
  }
  {
    Limbs b = {12345, 678};
    Tab tb(b), q(Limbs(an - 1, GARBAGE_LIMB)), r(Limbs(2, GARBAGE_LIMB));
    EXPECT_EQ(mpt_divrem(&q, 0, &r, 0, &ta, 0, an, &tb, 0, 2), -1);
    EXPECT_EQ(table_all(&q), Limbs(an - 1, GARBAGE_LIMB));
    EXPECT_EQ(table_all(&r), Limbs(2, GARBAGE_LIMB));
    // With the memory back the same division succeeds.
    mp_cfg.mem_limit = mem_limit_;
    ASSERT_EQ(mpt_divrem(&q, 0, &r, 0, &ta, 0, an, &tb, 0, 2), 0);
    expect_divrem(a, b, &q, 0, &r, 0);
  }
  EXPECT_EQ(table_all(&ta), a);
}

}  // namespace

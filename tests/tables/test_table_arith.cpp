// Chunked table arithmetic: every operation on ranges of tables in RAM, on
// disk, on disk with raw I/O and in mixed placements gives the GMP result,
// leaves the limbs outside its range alone and moves exactly the bytes of
// its disk operands.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "numbers/numbers.h"
#include "oracle_mpn.h"
#include "table_env.h"

namespace {

// Chunk length for this suite; the operand sizes below straddle it.
constexpr int64_t CHUNK = 512;

// Where the tables of one case live.
struct Placement {
  // Shown in the trace of each case.
  const char *name;
  // Which of the result table and the two operands are built on disk.
  bool r_disk, a_disk, b_disk;
  // Value for mp_cfg.raw_io.
  int raw;
};

// Five placements: all RAM, all disk with plain and with raw I/O, and two mixed ones, so each
// operation meets operands in different storages.
const Placement placements[] = {
    {"ram", false, false, false, 0},
    {"disk", true, true, true, 0},
    {"disk+raw", true, true, true, 1},
    {"r,b on disk", true, false, true, 0},
    {"a on disk, raw", false, true, false, 1},
};

// Operand sizes around the chunk boundaries, and several chunks.
const int64_t sizes[] = {0, 1, 511, 512, 513, 1300, 2600};

// Working state of one case: the tables and their models.
struct Ctx {
  // The tables under test and their model vectors, which run must update to the expected result.
  mp_table *r, *a, *b;
  Limbs *vr, *va, *vb;
  int64_t ri, ai, bi, n;
  std::mt19937_64 *rng;
  // Random 0 or 1, used as a carry or borrow input.
  uint64_t bit() { return (*rng)() & 1; }
};

// Result of one run: the scalar the operation returned and the reference's.
struct Scalars {
  // Operations with no return value report {0, 0}.
  uint64_t got, want;
};

struct Op {
  const char *name;
  // The result goes into a's table at a_index - r_below (r_below = 0: in
  // place); otherwise into its own table.
  bool in_a;
  // How many limbs below a's range the result starts; only "shl down by 3 limbs" uses a nonzero
  // value.
  int64_t r_below;
  // Ranges of n limbs read from / written to each table, and single limbs
  // written to r beyond its range.
  int read_a, read_b, write_r, write_a, write_b, extra_r;
  // Applies the reference to the model vectors and the table operation to the tables, returning
  // both scalars; the caller then compares tables with models.
  std::function<Scalars(Ctx &)> run;
};

// Divisor kind chosen by n % 4: the value 2, a value with the top bit set, a small value in
// 1..1000, or a random value shifted right by 0 to 59 bits.
mp_limb random_divisor(std::mt19937_64 &rng, int64_t n) {
  switch (n % 4) {
    case 0: return 2;
    case 1: return rng() | (1ULL << 63);
    case 2: return 1 + rng() % 1000;
    default: return rng() >> (rng() % 60);
  }
}

// Horner evaluation from the top limb: r = (r × base + a[i]) mod b, with 128-bit products so
// nothing overflows. For base 10, b 7, a = {3, 2} (value 23) and r 0: i = 1 gives 2, and i = 0
// gives 23 mod 7 = 2.
mp_limb ref_rem1_base(const uint64_t *a, int64_t n, mp_limb b, mp_limb r,
                      mp_limb base) {
  for (int64_t i = n - 1; i >= 0; i--)
    r = (mp_limb)(((unsigned __int128)r * base + a[i]) % b);
  return r;
}

const Op ops[] = {
    {"add", false, 0, 1, 1, 1, 0, 0, 0,
     [](Ctx &c) {
       mp_limb cy = c.bit();
       uint64_t w = ref_add_n(c.vr->data() + c.ri, c.va->data() + c.ai,
                              c.vb->data() + c.bi, c.n, cy);
       return Scalars{mpt_add(c.r, c.ri, c.a, c.ai, c.b, c.bi, c.n, cy), w};
     }},
    {"sub", false, 0, 1, 1, 1, 0, 0, 0,
     [](Ctx &c) {
       mp_limb bw = c.bit();
       uint64_t w = ref_sub_n(c.vr->data() + c.ri, c.va->data() + c.ai,
                              c.vb->data() + c.bi, c.n, bw);
       return Scalars{mpt_sub(c.r, c.ri, c.a, c.ai, c.b, c.bi, c.n, bw), w};
     }},
    {"add in place", true, 0, 1, 1, 0, 1, 0, 0,
     [](Ctx &c) {
       mp_limb cy = c.bit();
       uint64_t w = ref_add_n(c.va->data() + c.ai, c.va->data() + c.ai,
                              c.vb->data() + c.bi, c.n, cy);
       return Scalars{mpt_add(c.a, c.ai, c.a, c.ai, c.b, c.bi, c.n, cy), w};
     }},
    {"sub in place", true, 0, 1, 1, 0, 1, 0, 0,
     [](Ctx &c) {
       // The borrow input is fixed at 1 here, so every size also sees a nonzero borrow in place.
       uint64_t w = ref_sub_n(c.va->data() + c.ai, c.va->data() + c.ai,
                              c.vb->data() + c.bi, c.n, 1);
       return Scalars{mpt_sub(c.a, c.ai, c.a, c.ai, c.b, c.bi, c.n, 1), w};
     }},
    {"shl", false, 0, 1, 0, 1, 0, 0, 0,
     [](Ctx &c) {
       int s = 1 + (*c.rng)() % 63;
       // The carry-in is masked to its low s bits, keeping it below 2^s.
       mp_limb cin = (*c.rng)() & ((1ULL << s) - 1);
       uint64_t w = ref_lshift(c.vr->data() + c.ri, c.va->data() + c.ai, c.n,
                               s, cin);
       return Scalars{mpt_shl(c.r, c.ri, c.a, c.ai, c.n, s, cin), w};
     }},
    {"shl in place", true, 0, 1, 0, 0, 1, 0, 0,
     [](Ctx &c) {
       // The largest allowed shift with a nonzero carry-in; 5 fits below 2^63.
       int s = 63;
       uint64_t w = ref_lshift(c.va->data() + c.ai, c.va->data() + c.ai, c.n,
                               s, 5);
       return Scalars{mpt_shl(c.a, c.ai, c.a, c.ai, c.n, s, 5), w};
     }},
    {"shl down by 3 limbs", true, 3, 1, 0, 0, 1, 0, 0,
     [](Ctx &c) {
       int s = 1 + (*c.rng)() % 63;
       // The reference shifts into the temporary t and then copies n limbs to ai − 3, so the model
       // never depends on an overlapping in-place shift. The returned carry is compared, but it is
       // not stored in the table.
       Limbs t(c.n + 1);
       uint64_t w = ref_lshift(t.data(), c.va->data() + c.ai, c.n, s, 0);
       std::copy(t.begin(), t.begin() + c.n, c.va->begin() + c.ai - 3);
       return Scalars{mpt_shl(c.a, c.ai - 3, c.a, c.ai, c.n, s, 0), w};
     }},
    {"mul1", false, 0, 1, 0, 1, 0, 0, 1,
     [](Ctx &c) {
       // Odd n uses the all-ones multiplier. The carry limb lands at r[ri + n], the one extra_r
       // limb counted as an extra write.
       mp_limb v = c.n % 2 ? ~0ULL : (*c.rng)();
       (*c.vr)[c.ri + c.n] =
           ref_mul_1(c.vr->data() + c.ri, c.va->data() + c.ai, c.n, v);
       mpt_mul1(c.r, c.ri, c.a, c.ai, c.n, v);
       return Scalars{0, 0};
     }},
    {"mul1 in place", true, 0, 1, 0, 0, 1, 0, 1,
     [](Ctx &c) {
       mp_limb v = (*c.rng)();
       (*c.va)[c.ai + c.n] =
           ref_mul_1(c.va->data() + c.ai, c.va->data() + c.ai, c.n, v);
       mpt_mul1(c.a, c.ai, c.a, c.ai, c.n, v);
       return Scalars{0, 0};
     }},
    {"div1", false, 0, 1, 0, 1, 0, 0, 0,
     [](Ctx &c) {
       mp_limb d = random_divisor(*c.rng, c.n);
       mp_limb rem = (*c.rng)() % d;
       uint64_t w = ref_divrem_1(c.vr->data() + c.ri, c.va->data() + c.ai,
                                 c.n, d, rem);
       return Scalars{mpt_div1(c.r, c.ri, c.a, c.ai, c.n, d, rem), w};
     }},
    {"div1 in place", true, 0, 1, 0, 0, 1, 0, 0,
     [](Ctx &c) {
       // n + 1 gives the in-place variant a different divisor kind than div1 sees for the same n.
       mp_limb d = random_divisor(*c.rng, c.n + 1);
       uint64_t w = ref_divrem_1(c.va->data() + c.ai, c.va->data() + c.ai,
                                 c.n, d, 0);
       return Scalars{mpt_div1(c.a, c.ai, c.a, c.ai, c.n, d, 0), w};
     }},
    {"mod1", false, 0, 1, 0, 0, 0, 0, 0,
     [](Ctx &c) {
       // Every third size divides by the all-ones limb, the largest divisor.
       mp_limb d = c.n % 3 == 0 ? ~0ULL : random_divisor(*c.rng, c.n);
       mp_limb rem = (*c.rng)() % d;
       uint64_t w = ref_mod_1(c.va->data() + c.ai, c.n, d, rem);
       return Scalars{mpt_mod1(c.a, c.ai, c.n, d, rem), w};
     }},
    {"rem1_base", false, 0, 1, 0, 0, 0, 0, 0,
     [](Ctx &c) {
       // The range holds base-10^19 digits: rewrite it first.
       Limbs digits(c.n);
       // Digits are kept below MP_BASE10 in both the model and the table. The table copy is
       // written through a handle, and the I/O check adds those bytes back at the rem1_base
       // adjustment.
       for (auto &x : digits) x = (*c.rng)() % MP_BASE10;
       std::copy(digits.begin(), digits.end(), c.va->begin() + c.ai);
       mp_handle h;
       mpt_open(&h, c.a, MP_ACCESS_WRITE);
       mpt_write(&h, digits.data(), c.ai, c.n);
       mpt_close(&h);
       // Odd n uses MP_CHECK_MODULUS reduced below MP_BASE10; even n uses a random divisor in
       // 1..MP_BASE10 − 1.
       mp_limb b = c.n % 2 ? MP_CHECK_MODULUS % MP_BASE10
                           : 1 + (*c.rng)() % (MP_BASE10 - 1);
       mp_limb rem = (*c.rng)() % b;
       uint64_t w = ref_rem1_base(c.va->data() + c.ai, c.n, b, rem, MP_BASE10);
       return Scalars{mpt_rem1_base(c.a, c.ai, c.n, b, rem, MP_BASE10), w};
     }},
    {"butterfly", false, 0, 1, 1, 0, 1, 1, 0,
     [](Ctx &c) {
       // Both results come from the original a and b: a ← a + b + ca and b ← a − b − cb. The
       // carries come back through ca and cb, and packing them as ca × 2 + cb lets one comparison
       // check both.
       mp_limb ca = c.bit(), cb = c.bit();
       Limbs sum(c.n + 1), dif(c.n + 1);
       uint64_t wa = ref_add_n(sum.data(), c.va->data() + c.ai,
                               c.vb->data() + c.bi, c.n, ca);
       uint64_t wb = ref_sub_n(dif.data(), c.va->data() + c.ai,
                               c.vb->data() + c.bi, c.n, cb);
       std::copy(sum.begin(), sum.begin() + c.n, c.va->begin() + c.ai);
       std::copy(dif.begin(), dif.begin() + c.n, c.vb->begin() + c.bi);
       mpt_butterfly(c.a, c.ai, c.b, c.bi, c.n, &ca, &cb);
       return Scalars{ca * 2 + cb, wa * 2 + wb};
     }},
};

class TableArith : public ::testing::Test {
 protected:
  TableEnv env;
  void SetUp() override { env.setup("table_arith", CHUNK); }
  void TearDown() override { env.teardown(); }
};

TEST_F(TableArith, EveryPlacementMatchesGmp) {
  std::mt19937_64 rng(2024);
  const LimbPattern patterns[] = {LimbPattern::Random, LimbPattern::Runs,
                                  LimbPattern::AllOnes, LimbPattern::HighBit};
  // pi runs on across every placement, operation and size, so the four patterns rotate through all
  // the cases.
  int pi = 0;
  for (const Placement &pl : placements) {
    mp_cfg.raw_io = pl.raw;
    for (const Op &op : ops) {
      for (int64_t n : sizes) {
        LimbPattern pat = patterns[pi++ % 4];
        SCOPED_TRACE(std::string(op.name) + " [" + pl.name +
                     "] n=" + std::to_string(n) +
                     " pattern=" + std::to_string(int(pat)));
        Ctx c;
        c.rng = &rng;
        c.n = n;
        // Ranges start at nonzero offsets (a at 5, b at 2, r at 7), and in-place results start at
        // ai − r_below.
        c.ai = 5;
        c.bi = 2;
        c.ri = op.in_a ? c.ai - op.r_below : 7;
        // Spare limbs above each range (3 in a, 1 in b, 4 in r) and the garbage fill of r expose
        // writes outside the intended limbs.
        Limbs va = random_limbs(rng, c.ai + n + 3, pat);
        Limbs vb = random_limbs(rng, c.bi + n + 1, pat);
        Limbs vr(c.ri + n + 4, GARBAGE_LIMB);
        mp_table ta, tb, tr;
        table_from(&ta, va, pl.a_disk);
        table_from(&tb, vb, pl.b_disk);
        table_from(&tr, vr, pl.r_disk);
        c.a = &ta;
        c.b = &tb;
        c.r = op.in_a ? &ta : &tr;
        c.va = &va;
        c.vb = &vb;
        c.vr = op.in_a ? &va : &vr;

        IoCount io;
        Scalars s = op.run(c);
        // Each range of n limbs on disk costs 8n bytes, and each extra limb 8 bytes on the table
        // holding the result. For "add" all on disk with n 513, reads are 2 × 8 × 513 = 8208 and
        // writes 8 × 513 = 4104.
        uint64_t rd = op.in_a ? 0 : op.write_r * pl.r_disk;
        uint64_t want_read =
            8 * n * (op.read_a * pl.a_disk + op.read_b * pl.b_disk);
        uint64_t want_written =
            8 * n * (rd + op.write_a * pl.a_disk + op.write_b * pl.b_disk) +
            8 * op.extra_r * (op.in_a ? pl.a_disk : pl.r_disk);
        uint64_t got_read = io.read(), got_written = io.written();
        if (std::string(op.name) == "rem1_base" && pl.a_disk)
          want_written += 8 * n;   // the digits written by the case itself

        EXPECT_EQ(s.got, s.want);
        EXPECT_EQ(table_limbs(&ta), va);
        EXPECT_EQ(table_limbs(&tb), vb);
        EXPECT_EQ(table_limbs(&tr), vr);
        EXPECT_EQ(got_read, want_read);
        EXPECT_EQ(got_written, want_written);
        mpt_clear(&ta);
        mpt_clear(&tb);
        mpt_clear(&tr);
        ASSERT_TRUE(env.files().empty());
        // Stops at the first failing case rather than repeating the failure for every later one.
        if (HasFailure()) return;
      }
    }
  }
}

struct CmpCase {
  // Limbs compared.
  int64_t n;
  int64_t diff;    // index of the highest differing limb, -1: equal
  int64_t reads;   // limbs read per operand until the answer
};

// The comparison looks at a short top piece first and stops at the first
// chunk that differs.
TEST_F(TableArith, CompareFromTheTop) {
  // With 1024-limb chunks, the 512-limb top piece and the full chunks below it differ in length.
  env.set_chunk(1024);
  // For n 3000 the top 512 limbs are 2488..2999, so diffs at 2999 and 2488 need 512 reads. 2487
  // needs 512 + 1024 = 1536, and a diff at 0 or equal operands need all 3000.
  const CmpCase cases[] = {
      {3000, 2999, 512}, {3000, 2488, 512}, {3000, 2487, 1536},
      {3000, 0, 3000},   {3000, -1, 3000},  {100, 0, 100},
      {1, 0, 1},         {0, -1, 0},
  };
  std::mt19937_64 rng(9);
  for (Store s : {Store::Ram, Store::Disk, Store::DiskRaw}) {
    mp_cfg.raw_io = s == Store::DiskRaw;
    for (const CmpCase &k : cases) {
      for (int sign : {1, -1}) {
        SCOPED_TRACE(std::string(store_name(s)) + " n=" + std::to_string(k.n) +
                     " diff=" + std::to_string(k.diff));
        // b holds the same limbs as a, offset by 3 positions. Only the chosen limb differs, 10
        // against 10 + sign, so sign 1 makes a smaller and the result −1.
        Limbs va = random_limbs(rng, k.n + 4), vb(k.n + 1);
        std::copy(va.begin() + 4, va.end(), vb.begin() + 1);
        if (k.diff >= 0) {
          va[4 + k.diff] = 10;
          vb[1 + k.diff] = 10 + sign;
        }
        mp_table a, b;
        table_from(&a, va, s != Store::Ram);
        table_from(&b, vb, s != Store::Ram);
        IoCount io;
        // The start value 1234 shows that idx is always written, including −1 when the operands
        // are equal.
        int64_t idx = 1234;
        int res = mpt_cmp_limbs(&a, 4, &b, 1, k.n, &idx);
        EXPECT_EQ(res, k.diff < 0 ? 0 : -sign);
        EXPECT_EQ(idx, k.diff);
        if (s != Store::Ram) {
          // 16 bytes per limb position compared: one 8-byte limb from each operand.
          EXPECT_EQ(io.read(), 16u * k.reads);
        }
        mpt_clear(&a);
        mpt_clear(&b);
      }
    }
  }
  EXPECT_TRUE(env.files().empty());
}

TEST_F(TableArith, CompareTables) {
  for (Store s : {Store::Ram, Store::Disk}) {
    bool d = s != Store::Ram;
    mp_table a, b, c;
    table_from(&a, Limbs{5, 6, 7}, d);
    table_from(&b, Limbs{9, 9}, d);
    table_from(&c, Limbs{5, 7, 7}, false);
    // By value, a (3 limbs) exceeds b (2 limbs). c equals a in its top limb, but its limb 1 is 7
    // against 6, so a < c.
    EXPECT_EQ(mpt_cmp(&a, &b), 1);
    EXPECT_EQ(mpt_cmp(&b, &a), -1);
    EXPECT_EQ(mpt_cmp(&a, &c), -1);
    EXPECT_EQ(mpt_cmp(&a, &a), 0);
    mpt_clear(&a);
    mpt_clear(&b);
    mpt_clear(&c);
  }
}

struct CarryCase {
  const char *name;
  bool add;
  int64_t ones;     // low limbs that pass the carry on (all ones / zeros)
  int64_t n;        // limbs the carry may run through
  int64_t chunks;   // limbs read (= written) until the carry stops
};

TEST_F(TableArith, CarryPropagationStopsEarly) {
  env.set_chunk(1024);
  // Runs of ones longer than the 512-limb first piece cost whole 1024-limb chunks: 600 or 1100
  // ones stop inside 0..1535. A run through all n reads n limbs.
  const CarryCase cases[] = {
      {"add stops in first piece", true, 10, 3000, 512},
      {"add crosses first piece", true, 600, 3000, 1536},
      {"add through everything", true, 3000, 3000, 3000},
      {"add limited by n", true, 3000, 700, 700},
      {"sub stops in first piece", false, 10, 3000, 512},
      {"sub through everything", false, 3000, 3000, 3000},
      {"sub crosses a chunk", false, 1100, 2000, 1536},
  };
  std::mt19937_64 rng(12);
  for (Store s : {Store::Ram, Store::Disk, Store::DiskRaw}) {
    mp_cfg.raw_io = s == Store::DiskRaw;
    for (const CarryCase &k : cases) {
      SCOPED_TRACE(std::string(store_name(s)) + " " + k.name);
      Limbs v = random_limbs(rng, 3010);
      // All-ones limbs pass an added carry on and zero limbs pass a borrow on. The limb after the
      // run (5 or 7) absorbs it, unless the run covers all 3000.
      for (int64_t i = 0; i < k.ones; i++) v[3 + i] = k.add ? ~0ULL : 0;
      if (k.ones < 3000) v[3 + k.ones] = k.add ? 5 : 7;
      mp_table t;
      table_from(&t, v, s != Store::Ram);
      IoCount io;
      mp_limb got = k.add ? mpt_add_ui(&t, 3, 1, k.n)
                          : mpt_sub_ui(&t, 3, 1, k.n);
      // The references update v in place, giving the expected table contents for the check below.
      mp_limb want = k.add ? ref_add_1(v.data() + 3, k.n, 1)
                           : ref_sub_1(v.data() + 3, k.n, 1);
      EXPECT_EQ(got, want);
      if (s != Store::Ram) {
        EXPECT_EQ(io.read(), 8u * k.chunks);
        EXPECT_EQ(io.written(), 8u * k.chunks);
      }
      EXPECT_EQ(table_limbs(&t), v);
      mpt_clear(&t);
    }
  }
  EXPECT_TRUE(env.files().empty());
}

TEST_F(TableArith, OverlappingShiftUpIsRefused) {
  mp_table t;
  table_from(&t, Limbs(10, 1), true);
  // r_index 3 above a_index 2 in the same table must trip the assertion, for mpt_shl and mpt_mul1
  // alike.
  EXPECT_DEATH(mpt_shl(&t, 3, &t, 2, 5, 1, 0),
               "mplib:[0-9]+:mpt_shl: Assertion `tab_r != tab_a \\|\\| "
               "r_index <= a_index' failed");
  EXPECT_DEATH(mpt_mul1(&t, 3, &t, 2, 5, 7),
               "mplib:[0-9]+:mpt_mul1: Assertion `tab_r != tab_a \\|\\| "
               "r_index <= a_index' failed");
  mpt_clear(&t);
}

}  // namespace

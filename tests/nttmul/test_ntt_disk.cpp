// Disk NTT products: bit for bit the in-memory product of the same length
// and word size, and GMP's value, for plain, B^m - 1 and B^m + 1 products
// and squares; operands and result in RAM or on disk (raw I/O too); budgets
// down to the 1 MiB floor (64-column strips, a narrower last strip), three
// levels, folds that carry or borrow, row carries near the end of a plain
// product; the progress lines, the bytes moved and the working files.
#include <cstdarg>
#include <random>
#include <string>
#include <vector>

#include <gmp.h>

#include "mpz_testutil.h"
#include "ntt_test_util.h"
#include "table_env.h"
#include "threads/threads.h"

namespace {

constexpr int64_t MiB = 1 << 20;

std::vector<std::string> g_status;

void record_status(const char *fmt, va_list ap) {
  char line[256];
  vsnprintf(line, sizeof line, fmt, ap);
  g_status.push_back(line);
}

int count_prefix(const std::string &prefix) {
  int n = 0;
  for (const std::string &s : g_status)
    if (s.compare(0, prefix.size(), prefix) == 0) n++;
  return n;
}

// How an operand is built: a pattern, or the halves of a fold (the limbs
// below m and from m on) chosen so that folding carries or borrows.
enum class Shape { Random, AllOnes, FoldCarry, FoldBorrow };

Limbs make_operand(std::mt19937_64 &rng, int64_t n, Shape s, int64_t m) {
  switch (s) {
    case Shape::Random: return random_limbs(rng, n, LimbPattern::Random);
    case Shape::AllOnes: return Limbs(n, ~0ULL);
    default: break;
  }
  Limbs a(n);
  for (int64_t i = 0; i < n; i++) {
    if (s == Shape::FoldCarry) a[i] = ~0ULL - (i < m ? 0 : rng() % 4);
    else a[i] = i < m ? rng() % 16 : ~0ULL - rng() % 4;   // lo - hi < 0
  }
  return a;
}

// GMP's a*b wrapped modulo B^m - 1 (m limbs, 0 as 0) or B^m + 1 (m + 1
// limbs): the product folded by shifts and additions, which for long
// operands is far quicker than a division by the modulus.
Limbs ref_wrapped(const Limbs &a, const Limbs &b, int64_t m, bool neg) {
  mpz_t x, y, hi, mod;
  mpz_inits(x, y, hi, mod, nullptr);
  mpz_import(x, a.size(), -1, 8, 0, 0, a.data());
  mpz_import(y, b.size(), -1, 8, 0, 0, b.data());
  mpz_mul(x, x, y);
  mpz_set_ui(mod, 1);
  mpz_mul_2exp(mod, mod, 64 * m);
  if (neg) mpz_add_ui(mod, mod, 1);
  else mpz_sub_ui(mod, mod, 1);
  // B^m is 1 (or -1): the sum of the m-limb pieces of x (with alternating
  // signs) is a few moduli at most, and one short division finishes it.
  mpz_t sum;
  mpz_init(sum);
  for (int k = 0; mpz_sgn(x) != 0; k++) {
    mpz_tdiv_r_2exp(hi, x, 64 * m);
    mpz_tdiv_q_2exp(x, x, 64 * m);
    if (neg && (k & 1)) mpz_sub(sum, sum, hi);
    else mpz_add(sum, sum, hi);
  }
  mpz_mod(x, sum, mod);
  mpz_clear(sum);
  Limbs r(m + 1, 0);
  size_t cnt = 0;
  if (mpz_sgn(x)) mpz_export(r.data(), &cnt, -1, 8, 0, 0, x);
  r.resize(neg ? m + 1 : m);
  mpz_clears(x, y, hi, mod, nullptr);
  return r;
}

// What the layout must show for a case to test what it claims.
enum class Expect { Any, Strip64, NarrowLastStrip, OneRow, ThreeLevels };

struct DiskCase {
  const char *name;
  mp_mul_kind kind;
  int64_t len;           // 0: ntt_choose_len for the operands (disk)
  int64_t na, nb;        // limbs; wrapped kinds: thousandths of m
  bool square;
  Shape shape;
  int64_t budget;        // bytes of free memory; 1 MiB is the floor
  bool ops_disk, res_disk;
  int raw, threads;
  bool three_levels;     // split threshold lowered to 0
  Expect expect;
};

const DiskCase kCases[] = {
    {"full, ram operands, narrow last strip", MP_MUL_FULL, 0, 11000, 9000, false,
     Shape::Random, MiB, false, false, 0, 1, false, Expect::NarrowLastStrip},
    {"full, all on disk, two threads", MP_MUL_FULL, 0, 40000, 25000, false,
     Shape::Random, MiB, true, true, 0, 2, false, Expect::Any},
    {"full, all ones, raw I/O", MP_MUL_FULL, 0, 30000, 30000, false,
     Shape::AllOnes, MiB, true, true, 1, 2, false, Expect::Any},
    {"square, disk", MP_MUL_FULL, 0, 30000, 30000, true, Shape::Random, MiB,
     true, true, 0, 2, false, Expect::Any},
    {"full, one row", MP_MUL_FULL, 0, 20000, 20000, false, Shape::Random,
     64 * MiB, true, false, 0, 2, false, Expect::OneRow},
    {"cyclic, folds carry", MP_MUL_CYCLIC, 24576, 2000, 2000, false,
     Shape::FoldCarry, MiB, true, true, 0, 2, false, Expect::Any},
    {"cyclic, short operands", MP_MUL_CYCLIC, 24576, 700, 300, false,
     Shape::Random, MiB, false, true, 0, 1, false, Expect::Any},
    {"negacyclic, folds borrow", MP_MUL_NEGACYCLIC, 24576, 2000, 1500, false,
     Shape::FoldBorrow, MiB, true, true, 0, 2, false, Expect::Any},
    {"negacyclic, folds carry, raw", MP_MUL_NEGACYCLIC, 20480, 2000, 2000, false,
     Shape::FoldCarry, MiB, true, false, 1, 1, false, Expect::Any},
    {"negacyclic square", MP_MUL_NEGACYCLIC, 24576, 1800, 1800, true,
     Shape::Random, MiB, true, true, 0, 2, false, Expect::Any},
    {"three levels, full", MP_MUL_FULL, 0, 40000, 35000, false, Shape::Random,
     MiB, true, true, 0, 2, true, Expect::ThreeLevels},
    {"three levels, negacyclic", MP_MUL_NEGACYCLIC, 61440, 2000, 2000, false,
     Shape::FoldBorrow, MiB, true, true, 1, 2, true, Expect::ThreeLevels},
    {"three levels, cyclic square", MP_MUL_CYCLIC, 61440, 1500, 1500, true,
     Shape::FoldCarry, MiB, false, true, 0, 1, true, Expect::ThreeLevels},
    // 2^18 elements: the 1 MiB budget gives 64 rows of 4096 elements, so
    // the strips shrink to 64 columns.
    {"1 MiB, 64-column strips", MP_MUL_CYCLIC, 262144, 300, 300, false,
     Shape::Random, MiB, true, true, 0, 2, false, Expect::Strip64},
};

// Word size for a given length: 2*dpl + log2(len) <= 501.
int dpl_for(int64_t len) {
  int kl = 0;
  while (((int64_t)1 << kl) < len) kl++;
  return std::min((NTT_COEF_BITS - kl) / 2, 4 * 64 - 2);
}

class NttDisk : public ::testing::Test {
 public:
  TableEnv env;
  int64_t saved_limit = 0, saved_split = 0;
  void SetUp() override {
    env.setup("ntt_disk", 4096);
    saved_limit = mp_cfg.mem_limit;
    saved_split = ntt_disk_split_bytes;
    thread_pool_init(2);
    mp_set_status_hook(record_status);
  }
  void TearDown() override {
    mp_set_status_hook(nullptr);
    mp_cfg.mem_limit = saved_limit;
    ntt_disk_split_bytes = saved_split;
    fft_set_nb_threads(1);
    EXPECT_TRUE(env.files().empty()) << "working files left";
    env.teardown();
  }
  // Free memory of exactly bytes (>= 1 MiB) from now on.
  static void set_budget(int64_t bytes) {
    mp_cfg.mem_limit = bytes <= MiB ? 0 : mp_mem_stats[MP_ROW_TOTAL].cur.load() + bytes;
  }
};

void expect_same(const Limbs &got, const Limbs &want, const char *what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  if (got == want) return;
  size_t i = 0;
  while (got[i] == want[i]) i++;
  ADD_FAILURE() << what << ": first wrong limb " << i << " of " << got.size()
                << std::hex << ": " << got[i] << " instead of " << want[i];
}

// The bytes a product must move with its operands and result on disk.
struct Traffic {
  uint64_t read, written;
};
Traffic minimum_traffic(int64_t len, int64_t na, int64_t nb, int64_t nr,
                        bool square, bool three) {
  uint64_t T = 64 * (uint64_t)len, nt = square ? 1 : 2;
  Traffic t;
  t.read = 8 * (uint64_t)(na + (square ? 0 : nb)) + (nt + 1) * T;
  t.written = nt * T + T + 8 * (uint64_t)nr;
  if (three) {
    t.read += (nt + 1) * T;
    t.written += (nt + 1) * T;
  }
  return t;
}

void run_case(NttDisk *fx, const DiskCase &c, uint64_t seed) {
  SCOPED_TRACE(c.name);
  std::mt19937_64 rng(seed);
  bool mod = mp_mul_kind_mod(c.kind), neg = mp_mul_kind_neg(c.kind);
  int64_t len = c.len, na = c.na, nb = c.nb, nr;
  int dpl;
  if (len == 0) {
    int64_t nw;
    len = ntt_choose_len(na + nb, &nw, &dpl, MP_MUL_FULL, MP_STORE_DISK);
    nr = na + nb;
  } else {
    dpl = dpl_for(len);
    nr = (int64_t)dpl * len / 64;
    na = nr * c.na / 1000;
    nb = nr * c.nb / 1000;
  }
  if (c.square) nb = na;
  int64_t m = (int64_t)dpl * len / 64;
  Limbs a = make_operand(rng, na, c.shape, m);
  Limbs b = c.square ? a : make_operand(rng, nb, c.shape, m);
  const int64_t off = 3;
  Limbs abuf(off, GARBAGE_LIMB), bbuf(off + 2, GARBAGE_LIMB);
  abuf.insert(abuf.end(), a.begin(), a.end());
  bbuf.insert(bbuf.end(), b.begin(), b.end());

  // The in-memory product of the same length and word size.
  Limbs want_mem;
  {
    Tab ta(abuf), tb(bbuf), r;
    if (c.square) ntt_mul_mem(&r, nr, &ta, off, na, &ta, off, na, 0, len, dpl, c.kind, fft_product_threads());
    else ntt_mul_mem(&r, nr, &ta, off, na, &tb, off + 2, nb, 0, len, dpl, c.kind, fft_product_threads());
    want_mem = table_all(&r);
  }

  mp_cfg.raw_io = c.raw;
  mp_cfg.disk_threshold = c.res_disk ? 1 : INT64_MAX;
  fft_set_nb_threads(c.threads);
  ntt_disk_split_bytes = c.three_levels ? 0 : NTT_DISK_SPLIT_BYTES_DEFAULT;
  Tab ta(abuf, c.ops_disk), tb(bbuf, c.ops_disk), r(Limbs(7, GARBAGE_LIMB));
  size_t files_before = fx->env.files().size();
  g_status.clear();
  IoCount io;
  int64_t mem0[3] = {mp_mem_stats[MP_TAG_NTTDISK].cur, mp_mem_stats[MP_TAG_NTTSTATE].cur,
                     mp_mem_stats[MP_TAG_MPX].cur};
  NttDisk::set_budget(c.budget);
  mp_reset_local_max();
  int64_t F = mp_get_free_memory();
  if (c.square) ntt_mul_disk(&r, nr, &ta, off, na, &ta, off, na, 0, len, dpl, c.kind, fft_product_threads());
  else ntt_mul_disk(&r, nr, &ta, off, na, &tb, off + 2, nb, 0, len, dpl, c.kind, fft_product_threads());
  uint64_t got_read = io.read(), got_written = io.written();
  mp_cfg.mem_limit = INT64_MAX / 2;
  // Buffers within the budget (up to the allocator's rounding), and every
  // byte given back.
  EXPECT_LE(mp_mem_stats[MP_TAG_NTTDISK].local_max - mem0[0], F + 4096);
  EXPECT_EQ(mp_mem_stats[MP_TAG_NTTDISK].cur, mem0[0]);
  EXPECT_EQ(mp_mem_stats[MP_TAG_NTTSTATE].cur, mem0[1]);
  // (A result moved to disk holds its file name in "mpx" memory.)
  if (!c.res_disk) {
    EXPECT_EQ(mp_mem_stats[MP_TAG_MPX].cur, mem0[2]);
  }
  EXPECT_EQ(mpt_on_disk(&r), c.res_disk);
  EXPECT_EQ(fx->env.files().size(), files_before + (c.res_disk ? 1 : 0))
      << "a working table was not deleted";

  Limbs got = table_all(&r);
  expect_same(got, want_mem, "disk against memory");
  Limbs want;
  switch (c.kind) {
    case MP_MUL_FULL: want = ref_mul(a, b); want.resize(nr, 0); break;
    case MP_MUL_CYCLIC: want = ref_wrapped(a, b, nr, false); break;
    case MP_MUL_NEGACYCLIC: want = ref_wrapped(a, b, nr, true); break;
  }
  expect_same(c.kind == MP_MUL_CYCLIC ? canonical_bm1(got) : got, want, "disk against GMP");
  EXPECT_EQ(table_all(&ta), abuf) << "operand a changed";
  if (!c.square) {
    EXPECT_EQ(table_all(&tb), bbuf) << "operand b changed";
  }

  // The layout the case is about, and the progress lines of each step.
  ntt_disk_layout lay;
  ntt_disk_plan_layout(&lay, len, c.square, F);
  SCOPED_TRACE(::testing::Message() << "len=" << len << " S=" << lay.S << " R1="
               << lay.R1 << " R2=" << lay.R2 << " strip=" << lay.strip_len);
  switch (c.expect) {
    case Expect::Any: break;
    case Expect::Strip64: EXPECT_EQ(lay.strip_len, 64); break;
    case Expect::NarrowLastStrip:
      EXPECT_NE((len / lay.R1) % lay.strip_len, 0);
      break;
    case Expect::OneRow: EXPECT_EQ(lay.R, 1); break;
    case Expect::ThreeLevels: EXPECT_GT(lay.R2, 1); break;
  }
  EXPECT_GT(lay.R1, c.expect == Expect::OneRow ? 0 : 1);
  int nt = c.square ? 1 : 2;
  EXPECT_EQ(count_prefix("mul1: "), nt * lay.nb_strips);
  EXPECT_EQ(count_prefix("mul2: "), len / lay.S);
  EXPECT_EQ(count_prefix("mul3: "), lay.nb_strips);
  EXPECT_EQ(count_prefix("mul1b: ") > 0, lay.R2 > 1);
  EXPECT_EQ(count_prefix("mul3b: ") > 0, lay.R2 > 1);
  if (lay.R2 > 1) {
    int64_t per_row = (lay.S + lay.mid_strip - 1) / lay.mid_strip;
    EXPECT_EQ(count_prefix("mul3b: "), per_row * lay.R1);
    EXPECT_EQ(g_status.back(), "mul3: " + std::to_string(lay.nb_strips - 1) + "/" +
                                   std::to_string(lay.nb_strips));
  }

  // Bytes moved: the layout's minimum, plus a few limbs per row for the
  // fold carries under each row and the row carries of the result.
  if (c.ops_disk && c.res_disk) {
    Traffic t = minimum_traffic(len, na, nb, nr + (neg && mod), c.square, lay.R2 > 1);
    // All-ones products carry through long runs of ones.
    uint64_t slack = 8192 * (uint64_t)lay.R1 + (c.shape == Shape::AllOnes ? 16 * nr : 0);
    EXPECT_GE(got_read, t.read);
    EXPECT_LE(got_read, t.read + slack);
    EXPECT_GE(got_written, t.written);
    EXPECT_LE(got_written, t.written + slack);
  }
  mp_cfg.raw_io = 0;
}

TEST_F(NttDisk, ProductsMatchMemoryAndGmp) {
  uint64_t seed = 7101;
  for (const DiskCase &c : kCases)
    if (c.expect != Expect::Strip64) run_case(this, c, seed++);
}

// The floor of the budget with long columns: strips of 64 columns.
TEST_F(NttDisk, SixtyFourColumnStrips) {
  if (!NTT_TEST_LARGE) GTEST_SKIP() << "large operands skipped under sanitizers";
  uint64_t seed = 7151;
  for (const DiskCase &c : kCases)
    if (c.expect == Expect::Strip64) run_case(this, c, seed++);
}

// Plain products whose result ends a few limbs past a row start: that
// row's carry lands in fewer than 5 limbs, and the rows beyond nr are
// dropped.  All-ones operands make long carries right up to the top.
TEST_F(NttDisk, RowCarriesNearTheEndOfAPlainProduct) {
  std::mt19937_64 rng(7201);
  mp_cfg.disk_threshold = 1;
  fft_set_nb_threads(2);
  const int64_t len = 24576;
  const int dpl = dpl_for(len);
  set_budget(MiB);
  ntt_disk_layout lay;
  ntt_disk_plan_layout(&lay, len, 0, mp_get_free_memory());
  mp_cfg.mem_limit = INT64_MAX / 2;
  ASSERT_GE(lay.R1, 3);
  int64_t row_limbs = len / lay.R1 * dpl / 64;
  for (int64_t row : {1, 2})
    for (int64_t past : {0, 1, 3, 4, 5, 6}) {
      int64_t nr = row * row_limbs + past;
      for (Shape s : {Shape::AllOnes, Shape::Random}) {
        SCOPED_TRACE(::testing::Message() << "nr=" << nr << " shape=" << (int)s);
        int64_t na = nr / 2 + (nr & 1), nb = nr / 2;
        Limbs a = make_operand(rng, na, s, 0), b = make_operand(rng, nb, s, 0);
        Tab ta(a, true), tb(b, true), r(Limbs(3, GARBAGE_LIMB));
        set_budget(MiB);
        ntt_mul_disk(&r, nr, &ta, 0, na, &tb, 0, nb, 0, len, dpl, MP_MUL_FULL, fft_product_threads());
        mp_cfg.mem_limit = INT64_MAX / 2;
        Limbs want = ref_mul(a, b);
        want.resize(nr, 0);
        expect_same(table_all(&r), want, "disk against GMP");
      }
    }
}

// The flag routes ntt_mul and both halves of ntt_mul_crt to the disk
// transform: lengths of the disk granularity, results against GMP, the
// consumed operands emptied, the folded operands of a cyclic pair on disk.
TEST_F(NttDisk, MulFlagRoutesToTheDisk) {
  std::mt19937_64 rng(7301);
  mp_cfg.disk_threshold = 1;
  fft_set_nb_threads(2);
  struct RouteCase {
    bool crt;
    mp_mul_kind kind;
    int64_t na, nb, nr;
    unsigned flags;
  };
  const RouteCase cases[] = {
      {false, MP_MUL_FULL, 9000, 7000, 16000, MP_MUL_DISK},
      {false, MP_MUL_NEGACYCLIC, 9000, 9000, 9000, MP_MUL_DISK | MP_MUL_CONSUME_A},
      {true, MP_MUL_FULL, 12000, 11000, 23000, MP_MUL_DISK | MP_MUL_CONSUME_B},
      {true, MP_MUL_CYCLIC, 30000, 26000, 8000,
       MP_MUL_DISK | MP_MUL_CONSUME_A | MP_MUL_CONSUME_B},
  };
  for (const RouteCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << "crt=" << c.crt << " kind=" << c.kind
                                      << " na=" << c.na << " nb=" << c.nb);
    Limbs a = random_limbs(rng, c.na), b = random_limbs(rng, c.nb);
    Tab ta(a, true), tb(b, true), r;
    long before = ntt_mul_stats.count.load();
    set_budget(MiB);
    int64_t n = c.crt ? ntt_mul_crt(&r, c.nr, &ta, 0, c.na, &tb, 0, c.nb, c.flags, c.kind, fft_product_threads())
                      : ntt_mul(&r, c.nr, &ta, 0, c.na, &tb, 0, c.nb, c.flags, c.kind, fft_product_threads());
    mp_cfg.mem_limit = INT64_MAX / 2;
    EXPECT_EQ(ntt_mul_stats.count.load() - before, c.crt ? 2 : 1);
    Limbs want;
    switch (c.kind) {
      case MP_MUL_FULL: want = ref_mul(a, b); want.resize(n, 0); break;
      case MP_MUL_CYCLIC: want = ref_wrapped(a, b, n, false); break;
      case MP_MUL_NEGACYCLIC: want = ref_wrapped(a, b, n, true); break;
    }
    Limbs got = table_all(&r);
    expect_same(c.kind == MP_MUL_CYCLIC ? canonical_bm1(got) : got, want, "against GMP");
    // (A cyclic pair folds long operands first and may keep the originals.)
    if (!(c.crt && c.kind == MP_MUL_CYCLIC)) {
      EXPECT_EQ((&ta)->len == 0, (c.flags & MP_MUL_CONSUME_A) != 0);
      EXPECT_EQ((&tb)->len == 0, (c.flags & MP_MUL_CONSUME_B) != 0);
    }
  }
}

// The end-around unit of a wrapped result, on RAM and disk tables, at the
// values where it wraps again.
TEST_F(NttDisk, WrapCarry) {
  const int64_t nr = 700;   // more than one 512-limb chunk
  struct WrapCase {
    int neg, subtract;
    mp_limb fill;           // every limb below nr
    Limbs want_low;         // limbs 0.. (the rest equal to want_fill)
    mp_limb want_fill, want_top;
  };
  const mp_limb ones = ~0ULL;
  const WrapCase cases[] = {
      {0, 0, 5, {6}, 5, 0},
      {0, 0, ones, {1}, 0, 0},            // B^nr - 1 + 1 = 1 modulo B^nr - 1
      {0, 1, 0, {ones - 1}, ones, 0},     // 0 - 1 = B^nr - 2
      {0, 1, 7, {6}, 7, 0},
      {1, 0, ones, {0}, 0, 1},            // B^nr - 1 + 1 = B^nr
      {1, 1, 0, {0}, 0, 1},               // 0 - 1 = B^nr modulo B^nr + 1
      {1, 1, 9, {8}, 9, 0},
  };
  for (bool disk : {false, true})
    for (const WrapCase &c : cases) {
      SCOPED_TRACE(::testing::Message() << "disk=" << disk << " neg=" << c.neg
                                        << " subtract=" << c.subtract << " fill=" << c.fill);
      Limbs v(nr + c.neg, c.fill);
      if (c.neg) v[nr] = 0;
      Tab t(v, disk);
      ntt_wrap_carry_disk(&t, nr, c.neg, c.subtract);
      Limbs want(nr + c.neg, c.want_fill);
      for (size_t i = 0; i < c.want_low.size(); i++) want[i] = c.want_low[i];
      if (c.neg) want[nr] = c.want_top;
      EXPECT_EQ(table_all(&t), want);
    }
}

}  // namespace

// The check of every product: faults injected into the coefficients or the
// result are caught, the product is made again by the NTT and comes out
// right; a second failure ends the run with one line; operands with long
// regular runs of bits, which make the largest coefficients, give exact
// products across the rows of the size tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "mpz_testutil.h"
#include "nttmul/ntt_internal.h"
#include "products/products.h"
#include "run_process.h"

namespace {

// A failed product is made again by the NTT, whose primes mp_init builds.
class NttPrimes : public ::testing::Environment {
 public:
  void SetUp() override { ntt_global_init(); }
};
::testing::Environment *const ntt_primes =
    ::testing::AddGlobalTestEnvironment(new NttPrimes);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Counts {
  int64_t failed = mul_check_stats.failed.load();
  int64_t redone = mul_check_stats.redone.load();
  int64_t new_failed() const { return mul_check_stats.failed.load() - failed; }
  int64_t new_redone() const { return mul_check_stats.redone.load() - redone; }
};

// A product of a and b of the kind into r by the front end; the expected
// value by GMP.
Limbs expected(const Limbs &a, const Limbs &b, mp_mul_kind kind, int64_t rn) {
  switch (kind) {
    case MP_MUL_FULL: {
      Limbs w = ref_mul(a, b);
      w.resize(rn, 0);
      return w;
    }
    case MP_MUL_CYCLIC: return ref_mul_mod_bm1(a, b, rn);
    case MP_MUL_NEGACYCLIC: return ref_mul_mod_bp1(a, b, rn);
  }
  return {};
}

Limbs got_value(mp_table *r, mp_mul_kind kind) {
  Limbs v = table_all(r);
  return kind == MP_MUL_CYCLIC ? canonical_cyclic(v) : v;
}

// Limbs of one repeated word, or the top half of one word over a bottom
// half of another.
Limbs repeated(int64_t n, uint64_t lo, uint64_t hi) {
  Limbs v(n, lo);
  for (int64_t i = n / 2; i < n; i++) v[i] = hi;
  return v;
}

constexpr uint64_t FIVES = 0x5555555555555555ULL, TENS = 0xaaaaaaaaaaaaaaaaULL,
                   ONES = ~0ULL;

// Faults in the coefficients ------------------------------------------------

// The coefficient hook damages the calls it is told to (counted from 0).
int hook_calls = 0;
int hook_target = 0;
int64_t hook_gap = 0;    // 0: one coefficient +1; else +1 and -1 this far apart

// The coefficients are those of the unscaled inverse transform: one unit of
// the product is fft_len.
void damage(double *c, int64_t fft_len) {
  if (hook_calls++ != hook_target) return;
  c[40] += (double)fft_len;
  if (hook_gap) c[40 + hook_gap] -= (double)fft_len;
}

struct HookScope {
  HookScope(int target, int64_t gap) {
    hook_calls = 0;
    hook_target = target;
    hook_gap = gap;
    fft_coeff_fault_hook = damage;
  }
  ~HookScope() { fft_coeff_fault_hook = nullptr; }
};

// A coefficient off by one unit in either half of the CRT method (the first
// FFT is the cyclic half, the second the negacyclic one), and in the single
// FFT: caught, made again by the NTT, exact.
TEST(MulChecks, DamagedCoefficientIsCaughtAndTheProductMadeAgain) {
  std::mt19937_64 rng(9101);
  const int64_t n = 20000;
  Limbs a = random_limbs(rng, n), b = random_limbs(rng, n - 3);
  const int64_t saved = mp_cfg.mem_limit;
  struct Case {
    const char *name;
    bool crt;
    int target;
  } cases[] = {{"single", false, 0}, {"crt cyclic half", true, 0},
               {"crt negacyclic half", true, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Tab ta(a), tb(b), r;
    const int64_t nr = 2 * n - 3;
    if (c.crt) {
      int64_t single = fft_mul_mem_estimate(nr, &ta, 0, n, &tb, 0, n - 3, 0,
                                            FFT_MUL_SINGLE, MP_MUL_FULL);
      int64_t crt = fft_mul_mem_estimate(nr, &ta, 0, n, &tb, 0, n - 3, 0,
                                         FFT_MUL_CRT, MP_MUL_FULL);
      ASSERT_LT(crt, single);
      mp_cfg.mem_limit = mp_mem_stats[MP_ROW_TOTAL].cur.load() + (crt + single) / 2;
    }
    Counts counts;
    {
      HookScope hook(c.target, 0);
      testing::internal::CaptureStderr();
      EXPECT_EQ(fft_mul_tab(&r, nr, &ta, 0, n, &tb, 0, n - 3, 0, MP_MUL_FULL), nr);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("Invalid chksum na=20000 nb=19997 nr=39997 mod=0 neg=0"),
                std::string::npos) << err;
      EXPECT_NE(err.find("making the product again by the NTT"), std::string::npos) << err;
    }
    mp_cfg.mem_limit = saved;
    EXPECT_EQ(counts.new_failed(), 1);
    EXPECT_EQ(counts.new_redone(), 1);
    EXPECT_TRUE(table_all(&r) == expected(a, b, MP_MUL_FULL, nr));
  }
}

// +1 and -1 in coefficients 64/gcd(bits, 64) pieces apart leave the residue
// modulo 2^64 - 1 as it was; the prime 2^61 - 1 sees them.
TEST(MulChecks, CancellingPairIsCaught) {
  std::mt19937_64 rng(9102);
  const int64_t n = 3000;
  int64_t need;
  int bits;
  fft_choose_len(2 * n, &need, &bits, MP_MUL_FULL);
  int64_t gap = 64;
  for (int64_t g = bits, h = 64; h;) {   // 64 / gcd(bits, 64)
    int64_t t = g % h;
    g = h;
    h = t;
    if (!h) gap = 64 / g;
  }
  Limbs a = random_limbs(rng, n), b = random_limbs(rng, n);
  Tab ta(a), tb(b), r;
  Counts counts;
  {
    HookScope hook(0, gap);
    testing::internal::CaptureStderr();
    fft_mul_tab(&r, 2 * n, &ta, 0, n, &tb, 0, n, 0, MP_MUL_FULL);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(counts.new_failed(), 1);
  EXPECT_TRUE(table_all(&r) == expected(a, b, MP_MUL_FULL, 2 * n));
}

// A result damaged after the product, for every method and both places:
// plain and cyclic products in RAM, the NTT methods under a tight budget,
// and the disk transform.
void flip_result(mp_table *r, int64_t rn, int attempt) {
  if (attempt != 0 || rn < 10) return;
  mp_limb v = mpt_get(r, rn / 2);
  mpt_set(r, rn / 2, v ^ (mp_limb(1) << 17));
}

class MulChecksDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_dir("mulchecks");
    mp_set_disk(dir_.c_str(), int64_t(1) << 32);
  }
  void TearDown() override {
    mul_result_fault_hook = nullptr;
    mp_set_disk("", 0);
    EXPECT_TRUE(list_dir(dir_).empty());
    remove_tree(dir_);
  }
  std::string dir_;
};

TEST_F(MulChecksDisk, DamagedResultOfEveryMethodIsMadeAgain) {
  std::mt19937_64 rng(9103);
  const int64_t n = 30000;
  Limbs a = random_limbs(rng, n), b = random_limbs(rng, n - 11);
  const int64_t saved = mp_cfg.mem_limit;
  struct Case {
    const char *name;
    mp_mul_kind kind;
    bool tight, disk;
  } cases[] = {
      {"fft plain", MP_MUL_FULL, false, false},
      {"fft cyclic", MP_MUL_CYCLIC, false, false},
      {"ntt plain", MP_MUL_FULL, true, false},
      {"ntt cyclic", MP_MUL_CYCLIC, true, false},
      {"disk plain", MP_MUL_FULL, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Tab ta(a), tb(b), r;
    const int64_t nr = c.kind == MP_MUL_FULL ? 2 * n - 11 : n;
    if (c.tight) mp_cfg.mem_limit = mp_mem_stats[MP_ROW_TOTAL].cur.load();
    Counts counts;
    mul_result_fault_hook = flip_result;
    testing::internal::CaptureStderr();
    int64_t rn = c.disk ? fft_mul_crt(&r, nr, &ta, 0, n, &tb, 0, n - 11,
                                      MP_MUL_DISK, c.kind, fft_product_threads())
                        : fft_mul_tab(&r, nr, &ta, 0, n, &tb, 0, n - 11, 0, c.kind);
    testing::internal::GetCapturedStderr();
    mul_result_fault_hook = nullptr;
    mp_cfg.mem_limit = saved;
    EXPECT_EQ(counts.new_failed(), 1);
    EXPECT_EQ(counts.new_redone(), 1);
    EXPECT_TRUE(got_value(&r, c.kind) == expected(a, b, c.kind, rn));
  }
}

// A wrapped NTT product checks its own convolution at a random point: one
// element damaged in any lane, in a cyclic or a negacyclic product alone or
// in either half of the NTT's CRT method, is seen.
int ntt_hook_calls = 0, ntt_hook_target = 0, ntt_hook_lane = 0;
void damage_element(uint64_t *e, int64_t count) {
  if (ntt_hook_calls++ != ntt_hook_target) return;
  e[(count / 3) * NTT_ELEM_WORDS + ntt_hook_lane] ^= 4;
}

TEST(MulChecks, WrappedNttProductsCheckThemselves) {
  std::mt19937_64 rng(9105);
  const int64_t n = 5000;
  Limbs a = random_limbs(rng, n), b = random_limbs(rng, n);
  for (int lane : {0, 5})
    for (mp_mul_kind kind : {MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC}) {
      SCOPED_TRACE(::testing::Message() << "lane " << lane << " kind " << kind);
      Tab ta(a), tb(b), r;
      ntt_hook_calls = 0;
      ntt_hook_target = 0;
      ntt_hook_lane = lane;
      ntt_elem_fault_hook = damage_element;
      mp_mul_verdict v;
      ntt_mul(&r, n, &ta, 0, n, &tb, 0, n, 0, kind, fft_product_threads(), &v);
      EXPECT_EQ(v, MP_MUL_FAILED);
      ntt_hook_calls = 1;   // no more damage
      ntt_mul(&r, n, &ta, 0, n, &tb, 0, n, 0, kind, fft_product_threads(), &v);
      EXPECT_EQ(v, MP_MUL_PASSED);
      ntt_elem_fault_hook = nullptr;
    }
  // Through the front end: the NTT's CRT method for a cyclic product under a
  // budget too small for the FFT (at a size past the 1 MiB floor of the
  // free-memory figure), the damage in its negacyclic half.
  const int64_t big = 200000;
  Limbs a2 = random_limbs(rng, big), b2 = random_limbs(rng, big);
  const int64_t saved = mp_cfg.mem_limit;
  Tab ta(a2), tb(b2), r;
  ntt_hook_calls = 0;
  ntt_hook_target = 1;
  ntt_hook_lane = 3;
  ntt_elem_fault_hook = damage_element;
  mp_cfg.mem_limit = mp_mem_stats[MP_ROW_TOTAL].cur.load();
  Counts counts;
  testing::internal::CaptureStderr();
  int64_t rn = fft_mul_tab(&r, big, &ta, 0, big, &tb, 0, big, 0, MP_MUL_CYCLIC);
  std::string err = testing::internal::GetCapturedStderr();
  mp_cfg.mem_limit = saved;
  ntt_elem_fault_hook = nullptr;
  EXPECT_EQ(counts.new_failed(), 1) << err;
  EXPECT_EQ(ntt_hook_calls, 4) << "both halves, then both halves again";
  EXPECT_TRUE(got_value(&r, MP_MUL_CYCLIC) == expected(a2, b2, MP_MUL_CYCLIC, rn));
}

// The disk transform checks a wrapped product the same way, its elements
// evaluated strip by strip: a clean product passes, one damaged element in
// a row of the result is seen, cyclic or negacyclic, square or not.
TEST_F(MulChecksDisk, WrappedDiskNttProductsCheckThemselves) {
  std::mt19937_64 rng(9106);
  const int64_t n = 40000;
  Limbs a = random_limbs(rng, n), b = random_limbs(rng, n);
  std::atomic<int> one{1};   // the hook counts calls from one worker
  const int64_t saved = mp_cfg.mem_limit;
  // A tight budget splits the transform into many rows and strips, whose
  // runs of elements start at their own powers of the point.
  for (bool tight : {false, true})
  for (bool square : {false, true})
    for (mp_mul_kind kind : {MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC}) {
      SCOPED_TRACE(::testing::Message() << "tight " << tight << " square "
                                        << square << " kind " << kind);
      mp_cfg.mem_limit =
          tight ? mp_mem_stats[MP_ROW_TOTAL].cur.load() : saved;
      Tab ta(a), tb(b), r;
      mp_table *tbp = square ? &ta : &tb;
      mp_mul_verdict v;
      ntt_mul(&r, n, &ta, 0, n, tbp, 0, n, MP_MUL_DISK, kind, &one, &v);
      EXPECT_EQ(v, MP_MUL_PASSED);
      ntt_hook_calls = 0;
      ntt_hook_target = 0;
      ntt_hook_lane = 2;
      ntt_elem_fault_hook = damage_element;
      ntt_mul(&r, n, &ta, 0, n, tbp, 0, n, MP_MUL_DISK, kind, &one, &v);
      ntt_elem_fault_hook = nullptr;
      EXPECT_GE(ntt_hook_calls, tight ? 4 : 1);
      EXPECT_EQ(v, MP_MUL_FAILED);
    }
  mp_cfg.mem_limit = saved;
}

// A product that fails again when made by the NTT ends the run: one line,
// status 1.
void flip_always(mp_table *r, int64_t rn, int) {
  mpt_set(r, rn - 1, mpt_get(r, rn - 1) ^ 1);
}

void product_failing_twice() {
  std::mt19937_64 rng(9104);
  Tab ta(random_limbs(rng, 2000)), tb(random_limbs(rng, 1500)), r;
  mul_result_fault_hook = flip_always;
  fft_mul_tab(&r, 3500, &ta, 0, 2000, &tb, 0, 1500, 0, MP_MUL_FULL);
}

TEST(MulChecksDeath, SecondFailureEndsTheRun) {
  EXPECT_EXIT(product_failing_twice(), ::testing::ExitedWithCode(1),
              "the machine computed wrong twice: a plain product of 2000 x "
              "1500 limbs \\(3500 limbs\\) failed its check again");
}

// Operands of long regular runs ----------------------------------------------

// All 0x5555..., all 0xaaaa..., all ones, and 0x5555... over 0xaaaa...,
// squared and multiplied at the largest size of each row of the plain size
// table (one FFT) and under a budget that leaves only the CRT method, equal
// to GMP.  The rows beyond 4M points (products of 8M limbs and more, GBs of
// transform) run only when VEXA_TEST_LARGE_ROWS names how many to add.
TEST(MulChecks, RegularOperandsAcrossTheSizeTable) {
  struct Row {
    int bits;
    int64_t maxlen;
  };
  std::vector<Row> rows = {{23, 64},      {22, 2048},    {21, 16384},  {20, 32768},
                           {19, 262144},  {18, 1048576}, {17, 4194304}};
  const Row large[] = {{16, 33554432}, {15, 67108864}, {14, 134217728}, {13, 536870912}};
  const char *more = getenv("VEXA_TEST_LARGE_ROWS");
  for (int i = 0; more && i < atoi(more) && i < 4; i++) rows.push_back(large[i]);
  struct Pattern {
    const char *name;
    uint64_t lo, hi;
  } patterns[] = {{"fives", FIVES, FIVES},
                  {"tens", TENS, TENS},
                  {"ones", ONES, ONES},
                  {"tens under fives", TENS, FIVES}};
  const int64_t saved = mp_cfg.mem_limit;
  for (const Row &row : rows) {
    // The longest product this row serves.
    int64_t nr = (2 * row.bits * row.maxlen - 64) / 64;
    if (kSanitized && nr > 200000) continue;
    const int64_t n = nr / 2;
    for (const Pattern &p : patterns)
      for (bool square : {true, false})
        for (bool crt : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "nr=" << nr << " " << p.name << (square ? " squared" : " times fives")
                       << (crt ? " crt" : " single"));
          Limbs a = repeated(n, p.lo, p.hi);
          Limbs b = square ? a : repeated(n, FIVES, FIVES);
          Tab ta(a), tb(b), r;
          mp_table *pb = square ? &ta.t : &tb.t;
          if (crt) {
            int64_t single = fft_mul_mem_estimate(2 * n, &ta.t, 0, n, pb, 0, n, 0,
                                                  FFT_MUL_SINGLE, MP_MUL_FULL);
            int64_t two = fft_mul_mem_estimate(2 * n, &ta.t, 0, n, pb, 0, n, 0,
                                               FFT_MUL_CRT, MP_MUL_FULL);
            mp_cfg.mem_limit = mp_mem_stats[MP_ROW_TOTAL].cur.load() + (two + single) / 2;
          }
          Counts counts;
          testing::internal::CaptureStderr();
          fft_mul_tab(&r, 2 * n, &ta.t, 0, n, pb, 0, n, 0, MP_MUL_FULL);
          testing::internal::GetCapturedStderr();
          mp_cfg.mem_limit = saved;
          // Correct either way; say when the FFT's own result was not.
          if (counts.new_failed())
            printf("nr=%ld %s %s %s: made again by the NTT\n", (long)nr, p.name,
                   square ? "squared" : "times fives", crt ? "crt" : "single");
          ASSERT_TRUE(table_all(&r) == expected(a, b, MP_MUL_FULL, 2 * n));
        }
  }
}

}  // namespace

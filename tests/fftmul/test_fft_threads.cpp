// Products whose two-level steps are divided among pool workers, and
// products made inside pool jobs (as the threaded binary splitting makes
// them) whose steps start nested parallel loops: same results as GMP, and no
// wait for busy workers.
#include <gtest/gtest.h>

#include <random>

#include "fft_test_util.h"
#include "mpz_testutil.h"
#include "threads/threads.h"

namespace {

struct Job {
  Limbs a, b, got;
  mp_mul_kind kind;
  int64_t m;
};

void product(Job *j) {
  Tab ta(j->a), tb(j->b), r;
  int64_t nr = j->kind == MP_MUL_FULL ? j->a.size() + j->b.size() : j->m;
  j->m = fft_mul_tab(&r, nr, &ta, 0, j->a.size(), &tb, 0, j->b.size(), 0,
                     j->kind);
  j->got = table_all(&r);
}

Limbs want(const Job &j) {
  if (j.kind == MP_MUL_FULL) {
    Limbs w = ref_mul(j.a, j.b);
    w.resize(j.a.size() + j.b.size(), 0);
    return w;
  }
  return j.kind == MP_MUL_CYCLIC ? ref_mul_mod_bm1(j.a, j.b, j.m)
                                 : ref_mul_mod_bp1(j.a, j.b, j.m);
}

Limbs got(const Job &j) {
  return j.kind == MP_MUL_CYCLIC ? canonical_cyclic(j.got) : j.got;
}

void run_job(void *p, int i) { product(&((Job *)p)[i]); }

class FftThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { thread_pool_init(2); }
  void SetUp() override { saved_ = fft_get_nb_threads(); }
  void TearDown() override { fft_set_nb_threads(saved_); }
  int saved_;
};

TEST_F(FftThreads, TwoLevelStepsOnTheWorkers) {
  std::mt19937_64 rng(901);
  for (int threads : {2, 3}) {
    fft_set_nb_threads(threads);
    for (mp_mul_kind kind : {MP_MUL_FULL, MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC}) {
      SCOPED_TRACE(::testing::Message() << "threads=" << threads << " kind=" << kind);
      Job j{random_limbs(rng, 40000), random_limbs(rng, 30000, LimbPattern::Runs),
            {}, kind, 40000};
      product(&j);
      EXPECT_TRUE(got(j) == want(j));
    }
  }
}

// Cutting and rounding in ranges: carries that run across the range
// boundaries (long runs of ones, pieces of exactly 2^(bits-1) - 1, folds
// that carry out of every limb).
TEST_F(FftThreads, RangesOfLongConversionsJoinTheirCarries) {
  std::mt19937_64 rng(903);
  fft_set_nb_threads(3);
  int64_t saved_min = fft_parallel_min_coeffs;
  fft_parallel_min_coeffs = 1000;
  Tab probe(Limbs(1, 1)), pr;
  for (mp_mul_kind kind : {MP_MUL_FULL, MP_MUL_CYCLIC, MP_MUL_NEGACYCLIC}) {
    int64_t m = 30000;
    if (kind != MP_MUL_FULL)
      m = fft_mul_tab(&pr, 30000, &probe, 0, 1, &probe, 0, 1, 0, kind);
    for (LimbPattern pat : {LimbPattern::AllOnes, LimbPattern::Runs,
                            LimbPattern::HighBit}) {
      SCOPED_TRACE(::testing::Message() << "kind=" << kind << " pattern="
                                        << (int)pat);
      int64_t na = kind == MP_MUL_FULL ? 30000 : 2 * m;
      Job j{random_limbs(rng, na, pat), random_limbs(rng, 20000, pat), {}, kind,
            m};
      product(&j);
      EXPECT_TRUE(got(j) == want(j));
    }
    // Pieces of 2^(bits-1) - 1 everywhere pass a carry through whole ranges.
    int64_t need;
    int bits;
    fft_choose_len(kind == MP_MUL_FULL ? 50000 : m, &need, &bits,
                   kind);
    Limbs a(kind == MP_MUL_FULL ? 30000 : 2 * m, 0);
    for (int64_t i = 0; i < 64 * (int64_t)a.size(); i++)
      if (i % bits != bits - 1) a[i / 64] |= 1ULL << (i % 64);
    a[0] |= 1ULL << (bits - 1);   // piece 0 starts the carry
    Job j{a, random_limbs(rng, 20000), {}, kind, m};
    product(&j);
    EXPECT_TRUE(got(j) == want(j)) << "kind=" << kind;
  }
  fft_parallel_min_coeffs = saved_min;
}

// Two jobs on the two workers, each with two-level products asking for two
// workers themselves.
TEST_F(FftThreads, ProductsInsidePoolJobs) {
  std::mt19937_64 rng(902);
  fft_set_nb_threads(2);
  Job jobs[4];
  for (int i = 0; i < 4; i++)
    jobs[i] = Job{random_limbs(rng, 30000 + 1000 * i), random_limbs(rng, 25000),
                  {}, i % 2 ? MP_MUL_CYCLIC : MP_MUL_FULL, 35000};
  thread_parallel_for(run_job, jobs, 4);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(got(jobs[i]) == want(jobs[i])) << i;
  EXPECT_EQ(thread_pool_started(), 2);
}

}  // namespace

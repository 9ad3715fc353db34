// Binary splitting against a direct rational evaluation of the series, and
// its independence of the thread count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>

#include "driver/vexa.h"
#include "oracle_series.h"
#include "products/products.h"
#include "threads/threads.h"

namespace {

Limbs limbs_of(mp_int *z) {
  Limbs r;
  for (int64_t i = 0; i < z->len; i++) r.push_back(mpt_get(z, i));
  return r;
}

struct BsResult {
  Limbs P, Q, G;
  bool p_negative = false;
  int G_present = 0, Q_fac_present = 0;
  std::string console;
};

BsResult run_bs(int formula, int64_t n, int need_g, int threads) {
  pi_cfg = RunConfig{};
  pi_cfg.threads = threads;
  pi_formula = formula;
  bs_series_begin(n);
  BsState *s = new BsState;
  bs_state_init(s);
  BsEntry root;
  bs_entry_init(&root);
  testing::internal::CaptureStdout();
  bs_loop(s, &root, 0, n, need_g, 0);
  BsResult r;
  r.console = testing::internal::GetCapturedStdout();
  r.P = limbs_of(&root.P);
  r.p_negative = root.P.negative;
  r.Q = limbs_of(&root.Q);
  if (root.G_present) r.G = limbs_of(&root.G);
  r.G_present = root.G_present;
  r.Q_fac_present = root.Q_fac_present;
  bs_entry_clear(&root);
  facset_clear(&bs_G_const);
  bs_free_powers();
  delete s;
  return r;
}

TEST(BinarySplitting, SizingOfTheRun) {
  EXPECT_EQ(pi_prec(1000), 53);
  EXPECT_EQ(pi_terms(53, PI_FORMULA_CHUDNOVSKY), 84);
  EXPECT_EQ(pi_terms(53, PI_FORMULA_RAMANUJAN), 138);
  EXPECT_EQ(pi_prec(100), 7);
  EXPECT_EQ(pi_terms(7, PI_FORMULA_CHUDNOVSKY), 20);
  EXPECT_EQ(pi_terms(7, PI_FORMULA_RAMANUJAN), 28);
  // The computing precision leaves room for every digit asked for.
  EXPECT_EQ(pi_work_prec(1000), 56);
  for (int64_t n = 1; n < 3000000; n += 9973) {
    int64_t p = pi_work_prec(n);
    EXPECT_GE(p, pi_prec(n));
    EXPECT_LE(p, pi_prec(n) + 3) << n;
    // Limbs of the result after the zero top limb, the 3 and two inexact
    // limbs still hold n digits.
    EXPECT_GE(((int64_t)ceil(64.0 * p / 63.11663380285989) - 4) * 19, n) << n;
  }
}

TEST(BinarySplitting, PowersTable) {
  pi_formula = PI_FORMULA_CHUDNOVSKY;
  bs_series_begin(6);
  ASSERT_EQ(base_pows_count, 3);
  EXPECT_EQ(base_pows[0].pow, 3);
  EXPECT_EQ(base_pows[1].pow, 2);
  EXPECT_EQ(base_pows[2].pow, 1);
  EXPECT_TRUE(base_pows[2].computed);
  EXPECT_FALSE(base_pows[0].computed);
  // K^3, computed down from K through K^2.
  mp_int *v = bs_get_power1(0);
  EXPECT_EQ(limbs_of(v), ref_mul(ref_mul(Limbs{0xe92e18b12dULL}, Limbs{0xe92e18b12dULL}),
                                 Limbs{0xe92e18b12dULL}));
  EXPECT_TRUE(base_pows[1].computed);
  facset_clear(&bs_G_const);
  bs_free_powers();
}

TEST(BinarySplitting, EstimatedSizes) {
  EXPECT_EQ(bs_est_size(1000, 0, PI_FORMULA_CHUDNOVSKY), 8000);
  EXPECT_EQ(bs_est_size(1000, 3, PI_FORMULA_CHUDNOVSKY), 1236);   // ceil(1.073^3 * 125 * 8)
  EXPECT_EQ(bs_est_size(1000, 0, PI_FORMULA_RAMANUJAN), 10400);
}

TEST(BinarySplitting, TwoTermsMergeAtTheRoot) {
  BsResult r = run_bs(PI_FORMULA_CHUDNOVSKY, 2, 0, 1);
  EXPECT_EQ(r.G_present, 0);
  EXPECT_EQ(r.Q_fac_present, 0);
  EXPECT_EQ(ref_series_check(0, 2, r.P, r.p_negative, r.Q, nullptr), "");
  // G(1) = 120 and Q(2) = 8 share the factor 8, divided out of both: Q = 1.
  EXPECT_EQ(r.Q, Limbs{1});
  EXPECT_EQ(r.console.rfind("Depth=1\n  mem   max  disk   max operation                       compl lv\n", 0), 0u)
      << r.console;
}

TEST(BinarySplitting, MatchesTheRationalSeries) {
  for (int formula : {PI_FORMULA_CHUDNOVSKY, PI_FORMULA_RAMANUJAN}) {
    for (int64_t n : {4, 6, 20, 28, 84, 138, 318, 1000}) {
      for (int need_g : {0, 1}) {
        BsResult r = run_bs(formula, n, need_g, 1);
        EXPECT_EQ(ref_series_check(formula, n, r.P, r.p_negative, r.Q,
                                   need_g ? &r.G : nullptr),
                  "")
            << "formula " << formula << " n " << n << " need_g " << need_g;
        EXPECT_EQ(r.G_present, need_g);
      }
    }
  }
}

// Tasks that finish early hand their threads to the products of the others;
// small products are threaded here so that this happens inside the tasks.
TEST(BinarySplitting, ThreadsGiveTheSameNumbers) {
  thread_pool_init(4);
  const int64_t saved_min = fft_parallel_min_coeffs;
  fft_parallel_min_coeffs = 64;
  for (int formula : {PI_FORMULA_CHUDNOVSKY, PI_FORMULA_RAMANUJAN}) {
    fft_set_nb_threads(1);
    BsResult serial = run_bs(formula, 600, 0, 1);
    for (int threads : {2, 4}) {
      fft_set_nb_threads(threads);
      BsResult par = run_bs(formula, 600, 0, threads);
      EXPECT_EQ(fft_get_nb_threads(), threads);
      EXPECT_EQ(par.P, serial.P) << threads;
      EXPECT_EQ(par.Q, serial.Q) << threads;
      EXPECT_EQ(par.p_negative, serial.p_negative);
      EXPECT_NE(par.console.find(", thread_level=0\n"), std::string::npos) << par.console;
    }
  }
  fft_set_nb_threads(1);
  fft_parallel_min_coeffs = saved_min;
}

// The side work goes to the first thread whose task ends, always while
// another still runs, and keeps its products on that thread; the tasks'
// numbers do not change.
struct SideProbe {
  std::atomic<int> calls{0};
  int threads_inside = -1;
};

void side_probe(void *arg) {
  SideProbe *p = (SideProbe *)arg;
  p->threads_inside = fft_get_nb_threads();
  p->calls++;
}

TEST(BinarySplitting, SideWorkRunsOnceBesideTheTasks) {
  thread_pool_init(4);
  fft_set_nb_threads(1);
  BsResult serial = run_bs(PI_FORMULA_CHUDNOVSKY, 2000, 0, 1);
  for (int threads : {2, 4}) {
    fft_set_nb_threads(threads);
    SideProbe probe;
    BsSideWork work = {side_probe, &probe, 0};
    bs_side_work = &work;
    BsResult par = run_bs(PI_FORMULA_CHUDNOVSKY, 2000, 0, threads);
    bs_side_work = nullptr;
    EXPECT_EQ(probe.calls.load(), 1) << threads;
    EXPECT_EQ(probe.threads_inside, 1) << threads;
    EXPECT_EQ(fft_get_nb_threads(), threads);
    EXPECT_EQ(par.P, serial.P) << threads;
    EXPECT_EQ(par.Q, serial.Q) << threads;
  }
  fft_set_nb_threads(1);
}

// A task that starts late finds the others done: it gives the halves it has
// not begun to their threads, which may give away halves of those in turn;
// the numbers are those of the serial tree, with and without side work.
void late_last_task(int index) {
  if (index == pi_cfg.threads - 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

TEST(BinarySplitting, PendingHalvesGoToThreadsOutOfWork) {
  thread_pool_init(4);
  fft_set_nb_threads(1);
  for (int64_t n : {2000, 5000}) {
    BsResult serial = run_bs(PI_FORMULA_CHUDNOVSKY, n, 1, 1);
    for (int threads : {2, 4}) {
      for (bool with_side : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "n=" << n << " threads=" << threads
                                          << " side=" << with_side);
        fft_set_nb_threads(threads);
        SideProbe probe;
        BsSideWork work = {side_probe, &probe, 0};
        bs_side_work = with_side ? &work : nullptr;
        bs_task_start_hook = late_last_task;
        int before = bs_share_count.load();
        BsResult par = run_bs(PI_FORMULA_CHUDNOVSKY, n, 1, threads);
        bs_task_start_hook = nullptr;
        bs_side_work = nullptr;
        EXPECT_GT(bs_share_count.load(), before);
        EXPECT_EQ(probe.calls.load(), with_side ? 1 : 0);
        EXPECT_EQ(fft_get_nb_threads(), threads);
        EXPECT_EQ(par.P, serial.P);
        EXPECT_EQ(par.Q, serial.Q);
        EXPECT_EQ(par.G, serial.G);
        EXPECT_EQ(par.p_negative, serial.p_negative);
      }
    }
  }
  fft_set_nb_threads(1);
}

TEST(BinarySplitting, TooManyThreadsForTheRangeRunSerially) {
  thread_pool_init(32);
  BsResult serial = run_bs(PI_FORMULA_CHUDNOVSKY, 20, 0, 1);
  for (int threads : {16, 32, 128}) {
    BsResult r = run_bs(PI_FORMULA_CHUDNOVSKY, 20, 0, threads);
    EXPECT_EQ(r.console.find("thread_level"), std::string::npos) << threads;
    EXPECT_EQ(r.P, serial.P);
    EXPECT_EQ(r.Q, serial.Q);
  }
  // Ten terms per thread: the hand-off takes place.
  EXPECT_NE(run_bs(PI_FORMULA_CHUDNOVSKY, 320, 0, 16).console.find(", thread_level=0"),
            std::string::npos);
}

TEST(BinarySplitting, TasksAreTheNodesOfTheSerialTree) {
  pi_formula = PI_FORMULA_CHUDNOVSKY;
  bs_series_begin(100);
  BsTask tasks[4];
  BsTask *cursor = tasks;
  bs_split_tasks(&cursor, 0, 100, 0, 0, 2);
  ASSERT_EQ(cursor - tasks, 4);
  // [0,100) splits at 50; [0,50) at 50 - 25 = 25; [50,100) at 100 - 25 = 75.
  const int64_t bounds[5] = {0, 25, 50, 75, 100};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(tasks[i].a, bounds[i]);
    EXPECT_EQ(tasks[i].b, bounds[i + 1]);
    EXPECT_EQ(tasks[i].level, 2);
    EXPECT_EQ(tasks[i].need_g, i < 3 ? 1 : 0);
  }
  // The merge frames combine 0+1 and 2+3 at level 1, then the halves at 0.
  BsState *s = new BsState;
  bs_state_init(s);
  s->bs_stack_len = 4;
  s->state = BS_RIGHT_DONE;
  bs_push_merge_frames(s, tasks, 2);
  ASSERT_EQ(s->frame_stack_len, 3);
  const BsFrame &whole = s->frame_stack[0], &right = s->frame_stack[1],
                &left = s->frame_stack[2];
  EXPECT_EQ(whole.next_state, BS_RIGHT_DONE);
  EXPECT_EQ(whole.level, 0);
  EXPECT_EQ(whole.c, 50);
  EXPECT_EQ(right.a, 50);
  EXPECT_EQ(right.stack_offset, 1);
  EXPECT_EQ(left.b, 50);
  EXPECT_EQ(left.c, 25);
  EXPECT_EQ(left.stack_offset, 0);
  EXPECT_EQ(left.level, 1);
  EXPECT_EQ(s->state, BS_MERGE);
  EXPECT_EQ(s->bs_level, 2);
  delete s;
  facset_clear(&bs_G_const);
  bs_free_powers();
}

}  // namespace

// The worker pool and its parallel loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/base.h"
#include "threads/threads.h"

namespace {

// The pool starts its workers once per process, as many as were configured
// at that moment, and keeps them: a case that depends on the count, or on
// no worker having started yet, runs in a process of its own (a death-test
// child started afresh), so that the cases pass in any order.  The child's
// failure messages go to stderr, which the parent shows.
template <typename F> void in_fresh_process(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        body();
        fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

struct Log {
  std::atomic<int> calls{0};
  std::vector<int> order;
  std::vector<std::thread::id> ids;
};

void record(void *p, int i) {
  Log *log = (Log *)p;
  log->order[i] = log->calls.fetch_add(1);
  log->ids[i] = std::this_thread::get_id();
}

// Without workers (count 0, also after a pool has run) the loop stays in
// the caller.
TEST(Pool, WithoutPoolRunsInOrderInTheCaller) {
  thread_pool_init(0);
  Log log;
  log.order.assign(4, -1);
  log.ids.resize(4);
  thread_parallel_for(record, &log, 4);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(log.order[i], i);
    EXPECT_EQ(log.ids[i], std::this_thread::get_id());
  }
}

TEST(Pool, CountOneNeverStartsWorkers) {
  in_fresh_process([] {
    thread_pool_init(4);
    Log log;
    log.order.assign(1, -1);
    log.ids.resize(1);
    thread_parallel_for(record, &log, 1);
    EXPECT_EQ(log.ids[0], std::this_thread::get_id());
    EXPECT_EQ(thread_pool_started(), 0);
    thread_parallel_for(record, &log, 0);
    EXPECT_EQ(log.calls.load(), 1);
  });
}

void slow(void *p, int i) {
  Log *log = (Log *)p;
  std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
  record(p, i);
  (void)log;
}

TEST(Pool, MoreIndicesThanWorkers) {
  in_fresh_process([] {
    thread_pool_init(4);
    Log log;
    log.order.assign(8, -1);
    log.ids.resize(8);
    thread_parallel_for(slow, &log, 8);
    EXPECT_EQ(log.calls.load(), 8);   // the loop returned after the last call
    // The caller runs what the workers have not started yet, so calls land
    // on the workers and possibly on the calling thread, each exactly once.
    int on_workers = 0;
    for (int i = 0; i < 8; i++) {
      EXPECT_GE(log.order[i], 0);
      on_workers += log.ids[i] != std::this_thread::get_id();
    }
    EXPECT_GT(on_workers, 0);
    std::vector<int> order = log.order;
    std::sort(order.begin(), order.end());
    for (int i = 0; i < 8; i++) EXPECT_EQ(order[i], i);
    EXPECT_EQ(thread_pool_started(), 4);
  });
}

}  // namespace

namespace {

struct Nest {
  std::atomic<int> inner_calls{0};
  int inner_count;
};

void inner(void *p, int) {
  Nest *n = (Nest *)p;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  n->inner_calls.fetch_add(1);
}

void outer(void *p, int) {
  Nest *n = (Nest *)p;
  thread_parallel_for(inner, n, n->inner_count);
}

// Every worker busy with an outer index starts a loop of its own: the
// nested loops finish (the waiting workers run their own indices), also
// when outer indices outnumber the workers.
TEST(Pool, NestedLoopsFinish) {
  in_fresh_process([] {
    thread_pool_init(4);
    for (int outer_count : {4, 9}) {
      Nest n;
      n.inner_count = 6;
      auto done = std::async(std::launch::async, [&] {
        thread_parallel_for(outer, &n, outer_count);
      });
      if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "nested parallel loops hang";
        fflush(stdout);
        std::_Exit(1);
      }
      EXPECT_EQ(n.inner_calls.load(), outer_count * 6);
    }
    EXPECT_EQ(thread_pool_started(), 4);
  });
}

}  // namespace

namespace {

void count_index(void *p, int i) { ((std::atomic<int> *)p)[i].fetch_add(1); }

struct SubmitLog {
  std::atomic<int> runs{0};
};

void count_run(void *p) { ((SubmitLog *)p)->runs.fetch_add(1); }

// Loops back to back, as the passes of a product come, while the workers
// that just ran a job watch for the next one instead of sleeping (as many
// workers as cores), and jobs submitted from another thread meanwhile:
// every index runs exactly once and nothing waits for a wake-up that
// never comes.
void back_to_back_loops() {
  thread_pool_init(2);
  auto done = std::async(std::launch::async, [] {
    std::atomic<int> hits[3];
    SubmitLog sub;
    std::thread other([&sub] {
      for (int k = 0; k < 500; k++) {
        ThreadJob *job = thread_job_submit(count_run, &sub);
        thread_job_free(job);
        // Pauses past the watch, so that some jobs find every worker
        // asleep and need the wake-up.
        if (k % 25 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (int round = 0; round < 3000; round++) {
      int count = 2 + round % 2;
      for (auto &h : hits) h.store(0);
      thread_parallel_for(count_index, hits, count);
      for (int i = 0; i < count; i++) ASSERT_EQ(hits[i].load(), 1) << round;
      // Now and then a gap long enough for the watchers to give up.
      if (round % 500 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    other.join();
    EXPECT_EQ(sub.runs.load(), 500);
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "back-to-back parallel loops hang";
    fflush(stdout);
    std::_Exit(1);
  }
  done.get();
}

TEST(Pool, BackToBackLoopsWithWatchingWorkers) { in_fresh_process(back_to_back_loops); }

// Many short loops while the workers watch for jobs and the caller spins
// for their end: a waiter sees a job done while its worker may still be
// unlocking the job's mutex, and frees the job; the record must outlive
// that last touch (ThreadSanitizer reports "destroy of a locked mutex" and
// the use after free otherwise; a plain build fails the pool's check that
// nothing holds a mutex it destroys).  Every record is freed in the end.
void short_loops_with_spinning_waiters() {
  thread_pool_init(2);
  int64_t jobs_before = mp_mem_stats[MP_TAG_FFTSTATE].cur.load();
  std::atomic<int> hits[2];
  SubmitLog sub;
  for (int round = 0; round < 20000; round++) {
    for (auto &h : hits) h.store(0, std::memory_order_relaxed);
    thread_parallel_for(count_index, hits, 2);
    ASSERT_EQ(hits[0].load() + hits[1].load(), 2) << round;
    if (round % 4 == 0) thread_job_free(thread_job_submit(count_run, &sub));
  }
  EXPECT_EQ(sub.runs.load(), 5000);
  // A worker may drop its reference just after the loop returned.
  for (int i = 0; i < 1000 && mp_mem_stats[MP_TAG_FFTSTATE].cur.load() != jobs_before; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(mp_mem_stats[MP_TAG_FFTSTATE].cur.load(), jobs_before);
}

TEST(Pool, FinishedJobsOutliveTheLastTouchOfTheirWorker) {
  in_fresh_process(short_loops_with_spinning_waiters);
}

}  // namespace

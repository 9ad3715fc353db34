// Worker pool: workers start together at the first job and live until the
// process exits; each job carries its own completion signal.
#include <immintrin.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "threads/threads.h"

#define VX_UNIT "threads"

// Written by thread_pool_init, which a test may call again while idle
// workers watch the queue.
static std::atomic<int> worker_count{0};
static int started_count = 0;
static ThreadJob *queue_head = nullptr;
static ThreadJob *queue_tail = nullptr;
static pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_cond = PTHREAD_COND_INITIALIZER;
// Set in the pool's own threads: a loop started there must not wait for
// workers that may all be waiting themselves.
static thread_local bool in_worker = false;

// Workers spinning for the next job; read and written under queue_mutex.
static int spinning_count = 0;
// Whether waiting threads spin before they sleep: only while the workers
// have a core each, else a spinner would take time from a working thread.
static std::atomic<bool> spin_enabled{false};

void thread_pool_init(int count) {
  worker_count.store(count, std::memory_order_relaxed);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  spin_enabled.store(count > 0 && cpus > 0 && count <= cpus, std::memory_order_relaxed);
}

// A product divides each of its passes among the workers, with short serial
// gaps between them; a worker put to sleep after every pass takes tens of
// microseconds to wake on this kind of virtual machine (20K-limb products
// on two threads: 1.31 -> 1.12 ms with the spinning).
// A worker that has just finished a job, and a thread waiting for a job,
// therefore watch for a while before they sleep.  Only a worker that has
// just worked spins, so an idle one never takes a core from the others.
constexpr int64_t THREAD_SPIN_NS = 200000;

static int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Spins until ready() or THREAD_SPIN_NS have passed; returns ready().
template <typename F> static bool spin_until(F ready) {
  if (!spin_enabled.load(std::memory_order_relaxed)) return ready();
  int64_t end = 0;
  for (int i = 0;; i++) {
    if (ready()) return true;
    if ((i & 63) == 0) {
      int64_t t = now_ns();
      if (end == 0)
        end = t + THREAD_SPIN_NS;
      else if (t >= end)
        return ready();
    }
    _mm_pause();
  }
}

int thread_pool_started() {
  pthread_mutex_lock(&queue_mutex);
  int n = started_count;
  pthread_mutex_unlock(&queue_mutex);
  return n;
}

bool thread_in_worker() { return in_worker; }

static void job_unref(ThreadJob *job) {
  if (__atomic_sub_fetch(&job->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  // Both holders have let go: nobody holds or waits on these any more.
  int m = pthread_mutex_destroy(&job->mutex);
  int c = pthread_cond_destroy(&job->cond);
  VX_ASSERT(m == 0 && c == 0);
  mp_free(job, MP_TAG_FFTSTATE);
}

// The runner's last touches: a waiter that spins returns as soon as it sees
// done, before the mutex is unlocked, so the record lives on until the
// runner's reference is gone too.
static void job_finish(ThreadJob *job) {
  pthread_mutex_lock(&job->mutex);
  __atomic_store_n(&job->done, 1, __ATOMIC_RELEASE);
  pthread_cond_broadcast(&job->cond);
  pthread_mutex_unlock(&job->mutex);
  job_unref(job);
}

static void *thread_worker(void *) {
  in_worker = true;
  bool worked = false;
  for (;;) {
    if (worked && spin_enabled.load(std::memory_order_relaxed)) {
      // Announced under the lock, so that a submitter that sees a spinner
      // and does not signal knows the job will be seen: the spinner takes
      // the lock again before it can sleep.
      pthread_mutex_lock(&queue_mutex);
      spinning_count++;
      pthread_mutex_unlock(&queue_mutex);
      spin_until([] { return __atomic_load_n(&queue_head, __ATOMIC_RELAXED) != nullptr; });
      pthread_mutex_lock(&queue_mutex);
      spinning_count--;
    } else {
      pthread_mutex_lock(&queue_mutex);
    }
    while (!queue_head) pthread_cond_wait(&queue_cond, &queue_mutex);
    ThreadJob *job = queue_head;
    __atomic_store_n(&queue_head, job->next, __ATOMIC_RELAXED);
    if (!queue_head) queue_tail = nullptr;
    pthread_mutex_unlock(&queue_mutex);

    // Jobs running beside each other would bounce the allocation counters'
    // cache line between cores; each job's counts are settled when it ends.
    mp_account_batch_begin();
    job->fn(job->arg);
    mp_account_batch_end();
    job_finish(job);
    worked = true;
  }
  return nullptr;
}

static int64_t thread_stack_bytes() {
  pthread_attr_t attr;
  size_t bytes = 0;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  return (int64_t)bytes;
}

ThreadJob *thread_job_submit(void (*fn)(void *), void *arg) {
  ThreadJob *job = (ThreadJob *)mp_mallocz(sizeof(ThreadJob), MP_TAG_FFTSTATE);
  pthread_mutex_init(&job->mutex, nullptr);
  pthread_cond_init(&job->cond, nullptr);
  job->fn = fn;
  job->arg = arg;
  int workers = worker_count.load(std::memory_order_relaxed);
  if (workers == 0) {
    fn(arg);
    job->done = 1;
    job->refs = 1;
    return job;
  }
  job->done = 0;
  job->refs = 2;
  pthread_mutex_lock(&queue_mutex);
  if (started_count == 0) {
    for (int i = 0; i < workers; i++) {
      pthread_t tid;
      int err = pthread_create(&tid, nullptr, thread_worker, nullptr);
      if (err == 0) {
        pthread_detach(tid);
        started_count++;
      } else if (started_count == 0) {
        // A queued job would wait for a worker that never comes; the only
        // resource a thread takes is its stack.
        pthread_mutex_unlock(&queue_mutex);
        if (err == EAGAIN || err == ENOMEM) mp_fail_oom_for(thread_stack_bytes(), "thread stack");
        mp_fail("cannot start a worker thread: %s", strerror(err));
      }
    }
  }
  if (queue_tail) queue_tail->next = job;
  else __atomic_store_n(&queue_head, job, __ATOMIC_RELAXED);
  queue_tail = job;
  if (spinning_count == 0) pthread_cond_signal(&queue_cond);
  pthread_mutex_unlock(&queue_mutex);
  return job;
}

void thread_job_wait(ThreadJob *job) {
  if (spin_until([job] { return __atomic_load_n(&job->done, __ATOMIC_ACQUIRE) != 0; }))
    return;
  pthread_mutex_lock(&job->mutex);
  while (!job->done) pthread_cond_wait(&job->cond, &job->mutex);
  pthread_mutex_unlock(&job->mutex);
}

void thread_job_free(ThreadJob *job) {
  if (!job) return;
  thread_job_wait(job);
  job_unref(job);
}

struct ParallelRecord {
  ThreadJob *job;
  void (*fn)(void *, int);
  void *arg;
  int index;
};

// Takes the job out of the queue if no worker has taken it yet.
static bool job_claim(ThreadJob *job) {
  bool found = false;
  pthread_mutex_lock(&queue_mutex);
  ThreadJob *prev = nullptr;
  for (ThreadJob *j = queue_head; j; prev = j, j = j->next) {
    if (j != job) continue;
    if (prev)
      prev->next = j->next;
    else
      __atomic_store_n(&queue_head, j->next, __ATOMIC_RELAXED);
    if (queue_tail == j) queue_tail = prev;
    found = true;
    break;
  }
  pthread_mutex_unlock(&queue_mutex);
  return found;
}

static void parallel_trampoline(void *p) {
  ParallelRecord *rec = (ParallelRecord *)p;
  rec->fn(rec->arg, rec->index);
}

void thread_parallel_for(void (*fn)(void *, int), void *arg, int count) {
  if (count < 1) return;
  if (count == 1) {
    fn(arg, 0);
    return;
  }
  ParallelRecord *recs =
      (ParallelRecord *)mp_malloc(sizeof(ParallelRecord) * count, MP_TAG_FFTSTATE);
  for (int i = 0; i < count; i++) {
    recs[i].fn = fn;
    recs[i].arg = arg;
    recs[i].index = i;
    recs[i].job = nullptr;
  }
  // The last index runs here at once; of the others, those nobody has
  // started yet run here too, from the last one down, while free workers
  // take them from the front.  Inside a worker that is what keeps nesting
  // safe (the other workers may be busy with loops of their own); on the
  // main thread it saves a wake-up and keeps a core busy that would only
  // wait, and a worker that spins for work never finds a job this thread
  // was about to take.  Every job waited for below is then running
  // somewhere and finishes without waiting for this thread.
  for (int i = 0; i + 1 < count; i++)
    recs[i].job = thread_job_submit(parallel_trampoline, &recs[i]);
  fn(arg, count - 1);
  for (int i = count - 2; i >= 0; i--) {
    ThreadJob *job = recs[i].job;
    if (job && job_claim(job)) {
      job->fn(job->arg);
      job_finish(job);
    }
  }
  for (int i = 0; i < count; i++) thread_job_free(recs[i].job);
  mp_free(recs, MP_TAG_FFTSTATE);
}

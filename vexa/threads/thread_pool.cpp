// Worker pool: workers start together at the first job and live until the
// process exits; each job carries its own completion signal.
#include <cstdlib>

#include "mplib/mp_limbs.h"
#include "threads/threads.h"

#define VX_UNIT "threads"

static int worker_count = 0;
static int started_count = 0;
static ThreadJob *queue_head = nullptr;
static ThreadJob *queue_tail = nullptr;
static pthread_mutex_t queue_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_cond = PTHREAD_COND_INITIALIZER;
// Set in the pool's own threads: a loop started there must not wait for
// workers that may all be waiting themselves.
static thread_local bool in_worker = false;

void thread_pool_init(int count) { worker_count = count; }

int thread_pool_started() {
  pthread_mutex_lock(&queue_mutex);
  int n = started_count;
  pthread_mutex_unlock(&queue_mutex);
  return n;
}

bool thread_in_worker() { return in_worker; }

static void job_finish(ThreadJob *job) {
  pthread_mutex_lock(&job->mutex);
  job->done = 1;
  pthread_cond_broadcast(&job->cond);
  pthread_mutex_unlock(&job->mutex);
}

static void *thread_worker(void *) {
  in_worker = true;
  for (;;) {
    pthread_mutex_lock(&queue_mutex);
    while (!queue_head) pthread_cond_wait(&queue_cond, &queue_mutex);
    ThreadJob *job = queue_head;
    queue_head = job->next;
    if (!queue_head) queue_tail = nullptr;
    pthread_mutex_unlock(&queue_mutex);

    // Jobs running beside each other would bounce the allocation counters'
    // cache line between cores; each job's counts are settled when it ends.
    mp_account_batch_begin();
    job->fn(job->arg);
    mp_account_batch_end();
    job_finish(job);
  }
  return nullptr;
}

ThreadJob *thread_job_submit(void (*fn)(void *), void *arg) {
  ThreadJob *job = (ThreadJob *)mp_mallocz(sizeof(ThreadJob), MP_TAG_FFTSTATE);
  if (!job) {
    // Without a record nobody could wait for the job: do the work now.
    fn(arg);
    return nullptr;
  }
  pthread_mutex_init(&job->mutex, nullptr);
  pthread_cond_init(&job->cond, nullptr);
  job->fn = fn;
  job->arg = arg;
  if (worker_count == 0) {
    fn(arg);
    job->done = 1;
    return job;
  }
  job->done = 0;
  pthread_mutex_lock(&queue_mutex);
  if (started_count == 0) {
    for (int i = 0; i < worker_count; i++) {
      pthread_t tid;
      if (pthread_create(&tid, nullptr, thread_worker, nullptr) == 0) {
        pthread_detach(tid);
        started_count++;
      }
    }
  }
  if (queue_tail) queue_tail->next = job;
  else queue_head = job;
  queue_tail = job;
  pthread_cond_signal(&queue_cond);
  pthread_mutex_unlock(&queue_mutex);
  return job;
}

void thread_job_wait(ThreadJob *job) {
  pthread_mutex_lock(&job->mutex);
  while (!job->done) pthread_cond_wait(&job->cond, &job->mutex);
  pthread_mutex_unlock(&job->mutex);
}

void thread_job_free(ThreadJob *job) {
  if (!job) return;
  thread_job_wait(job);
  pthread_mutex_destroy(&job->mutex);
  pthread_cond_destroy(&job->cond);
  mp_free(job, MP_TAG_FFTSTATE);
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
      queue_head = j->next;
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
  ParallelRecord *recs = (ParallelRecord *)malloc(sizeof(ParallelRecord) * count);
  if (!recs) {
    for (int i = 0; i < count; i++) fn(arg, i);
    return;
  }
  for (int i = 0; i < count; i++) {
    recs[i].fn = fn;
    recs[i].arg = arg;
    recs[i].index = i;
    recs[i].job = thread_job_submit(parallel_trampoline, &recs[i]);
  }
  // The jobs nobody has started yet run here, from the last one down, while
  // free workers take them from the front.  Inside a worker that is what
  // keeps nesting safe (the other workers may be busy with loops of their
  // own); on the main thread it saves a wake-up and keeps a core busy that
  // would only wait.  Every job waited for below is then running somewhere
  // and finishes without waiting for this thread.
  for (int i = count - 1; i >= 0; i--) {
    ThreadJob *job = recs[i].job;
    if (job && job_claim(job)) {
      job->fn(job->arg);
      job_finish(job);
    }
  }
  for (int i = 0; i < count; i++) thread_job_free(recs[i].job);
  free(recs);
}

// threads: a lazily started pool of worker threads with one FIFO job queue,
// and a parallel loop over it.
#pragma once
#include <pthread.h>

#include <cstdint>

struct ThreadJob {
  void (*fn)(void *);
  void *arg;
  int32_t done;          // written under mutex; read under it or atomically
  ThreadJob *next;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  // Holders: the thread that runs the job and the one that frees it.  A
  // waiter may see done while the runner is still unlocking the mutex; the
  // last holder to let go destroys and frees the record.
  int32_t refs;
};

// Configures count workers, started at the first submitted job.  Without a
// call (or with count 0) jobs run in the submitting thread.
void thread_pool_init(int count);
// Workers started so far.
int thread_pool_started();
// Queues fn(arg); returns the job.  When no worker can be started at the
// first job, the run ends (out of memory for a stack, or the system's reason).
ThreadJob *thread_job_submit(void (*fn)(void *), void *arg);
void thread_job_wait(ThreadJob *job);
// Waits for the job, then frees it.  A null job is nothing.
void thread_job_free(ThreadJob *job);
// Runs fn(arg, i) for 0 <= i < count on the pool; returns when all returned.
// count 1 runs in the calling thread without touching the queue.  May be
// called from inside a pool job (a product inside a threaded task): the
// calling worker then runs the indices no free worker has taken, so nested
// loops never wait for busy workers.
void thread_parallel_for(void (*fn)(void *, int), void *arg, int count);
// Whether the calling thread is one of the pool's workers.
bool thread_in_worker();

// The registry of the run's working files, which both ways of ending early
// (and the termination signals) remove.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>

#include "base/base_internal.h"

// ---------------------------------------------------------------------------
// Working files
// ---------------------------------------------------------------------------
// A fixed array of name pointers behind a lock word.  The lock is never a
// mutex: the exit paths, a signal handler among them, take it too, and
// take it for good, so that from then on no name is freed, dropped or
// kept and no new name is registered while they unlink what they see.  A
// thread holds the lock with the termination signals blocked, so a handler
// never waits for the thread it interrupted, and does nothing in between
// that could wait for the interrupted thread either: names are copied
// before the lock is taken and freed after it is released.

namespace {

constexpr int WORKFILE_SLOTS = 16384;
std::atomic<char *> workfile_slots[WORKFILE_SLOTS];
std::atomic<int> workfile_used{0};      // slots [0, used) may be live
int workfile_hint = 0;                  // no free slot below this one
std::atomic<pid_t> workfile_owner{0};   // the process whose files they are

enum { REG_FREE = 0, REG_HELD = 1, REG_ENDING = 2 };
std::atomic<int> workfile_lock{REG_FREE};
// Set before the exit path takes the lock: a file created from now on may
// have been missed by its scan.
std::atomic<bool> workfile_ending{false};
// Threads inside mp_workfile_open.
std::atomic<int> workfile_creating{0};

const int termination_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT};

[[noreturn]] void pause_until_exit() {
  for (;;) pause();
}

sigset_t registry_lock() {
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : termination_signals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  for (;;) {
    int s = REG_FREE;
    if (workfile_lock.compare_exchange_weak(s, REG_HELD, std::memory_order_acquire)) return old;
    // The process is ending and its exit path owns the registry: wait for
    // the end (the termination signals stay blocked in this thread).
    if (s == REG_ENDING) pause_until_exit();
    sched_yield();
  }
}

void registry_unlock(const sigset_t &old) {
  workfile_lock.store(REG_FREE, std::memory_order_release);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// With the lock held, like everything that writes the registry.
int workfile_find_free() {
  int used = workfile_used.load(std::memory_order_relaxed);
  for (int i = workfile_hint; i < used; i++)
    if (workfile_slots[i].load(std::memory_order_relaxed) == nullptr) return i;
  return used < WORKFILE_SLOTS ? used : -1;
}

// With the lock held; returns the name, which the caller frees after
// releasing the lock.
char *workfile_release(int i) {
  char *p = workfile_slots[i].load(std::memory_order_relaxed);
  workfile_slots[i].store(nullptr, std::memory_order_relaxed);
  if (i < workfile_hint) workfile_hint = i;
  int used = workfile_used.load(std::memory_order_relaxed);
  while (used > 0 && workfile_slots[used - 1].load(std::memory_order_relaxed) == nullptr) used--;
  workfile_used.store(used, std::memory_order_relaxed);
  return p;
}

// Forgets names whose files no longer exist (an owner that deleted a file
// without dropping it).
void workfile_sweep() {
  for (int i = 0; i < workfile_used.load(std::memory_order_relaxed); i++) {
    sigset_t old = registry_lock();
    char *gone = nullptr;
    char *p = workfile_slots[i].load(std::memory_order_relaxed);
    if (p && access(p, F_OK) != 0 && errno == ENOENT) gone = workfile_release(i);
    registry_unlock(old);
    mp_free(gone, MP_TAG_MPX);
  }
}

void workfile_forget(const char *path) {
  sigset_t old = registry_lock();
  char *gone = nullptr;
  int used = workfile_used.load(std::memory_order_relaxed);
  for (int i = 0; i < used; i++) {
    char *p = workfile_slots[i].load(std::memory_order_relaxed);
    if (p && strcmp(p, path) == 0) {
      gone = workfile_release(i);
      break;
    }
  }
  registry_unlock(old);
  mp_free(gone, MP_TAG_MPX);
}

}  // namespace

void mp_workfile_add(const char *path) {
  char *copy = mp_strdup(path, MP_TAG_MPX);
  for (int attempt = 0;; attempt++) {
    sigset_t old = registry_lock();
    pid_t none = 0;
    workfile_owner.compare_exchange_strong(none, getpid());
    int i = workfile_find_free();
    if (i >= 0) {
      workfile_slots[i].store(copy, std::memory_order_relaxed);
      workfile_hint = i + 1;
      if (i >= workfile_used.load(std::memory_order_relaxed))
        workfile_used.store(i + 1, std::memory_order_relaxed);
      registry_unlock(old);
      return;
    }
    registry_unlock(old);
    if (attempt > 0) {
      mp_free(copy, MP_TAG_MPX);
      mp_fail("too many working files (%d) to create '%s'", WORKFILE_SLOTS, path);
    }
    workfile_sweep();
  }
}

void mp_workfile_drop(const char *path) { workfile_forget(path); }

void mp_workfile_keep(const char *path) { workfile_forget(path); }

int mp_workfile_open(const char *path, int flags, int mode) {
  // Creators announce themselves, with the termination signals blocked so
  // that an exit path never waits for the thread it runs on.  The exit path
  // waits for announced creators after its scan: each of them has either
  // made its file before the scan or sees the end coming and removes it;
  // one that comes later makes no file.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : termination_signals) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  workfile_creating.fetch_add(1);
  int fd = -1;
  if (!workfile_ending.load()) {
    fd = open(path, flags, mode);
    if (fd < 0 || !workfile_ending.load()) {
      workfile_creating.fetch_sub(1);
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      return fd;
    }
    unlink(path);
  }
  workfile_creating.fetch_sub(1);
  pause_until_exit();
}

void mp_workfile_remove_all() {
  if (workfile_owner.load() != getpid()) return;
  workfile_ending.store(true);
  for (;;) {
    int s = workfile_lock.load(std::memory_order_acquire);
    if (s == REG_ENDING) break;
    // Held by another thread for a few instructions (this thread, had it
    // held the lock, would have the termination signals blocked).
    if (s == REG_FREE && workfile_lock.compare_exchange_weak(s, REG_ENDING, std::memory_order_acquire))
      break;
    sched_yield();
  }
  int used = workfile_used.load(std::memory_order_relaxed);
  for (int i = 0; i < used; i++) {
    char *p = workfile_slots[i].load(std::memory_order_relaxed);
    if (p) unlink(p);
  }
  while (workfile_creating.load() != 0) sched_yield();
}

static void on_termination_signal(int sig) {
  int saved = errno;
  mp_workfile_remove_all();
  errno = saved;
  // SA_RESETHAND has restored the default action; the signal is blocked
  // until this handler returns and then ends the process as it would have.
  raise(sig);
}

void mp_workfile_install_signal_handlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_termination_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : termination_signals) sigaction(sig, &sa, nullptr);
  // A file grown past the size limit then fails its write (EFBIG), which is
  // reported like any other write error.
  signal(SIGXFSZ, SIG_IGN);
}

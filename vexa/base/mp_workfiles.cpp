// The registry of the run's working files, which both ways of ending early
// (and the termination signals) remove.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/base_internal.h"

// ---------------------------------------------------------------------------
// Working files
// ---------------------------------------------------------------------------
// A fixed array of name pointers: the signal handler walks it without a
// lock, reading only pointers that were published with release order.
// Names are accounted copies (tag "mpx"); a dropped name is unpublished
// before it is freed.

namespace {

constexpr int WORKFILE_SLOTS = 16384;
std::atomic<char *> workfile_slots[WORKFILE_SLOTS];
std::atomic<int> workfile_used{0};      // slots [0, used) may be live
int workfile_hint = 0;                  // no free slot below this one
std::atomic<pid_t> workfile_owner{0};   // the process whose files they are
std::mutex workfile_lock;               // serialises add and drop

// Called with the lock held, like everything that writes the registry.
int workfile_find_free() {
  int used = workfile_used.load(std::memory_order_relaxed);
  for (int i = workfile_hint; i < used; i++)
    if (workfile_slots[i].load(std::memory_order_relaxed) == nullptr) return i;
  return used < WORKFILE_SLOTS ? used : -1;
}

void workfile_release(int i) {
  char *p = workfile_slots[i].load(std::memory_order_relaxed);
  workfile_slots[i].store(nullptr, std::memory_order_release);
  mp_free(p, MP_TAG_MPX);
  if (i < workfile_hint) workfile_hint = i;
  int used = workfile_used.load(std::memory_order_relaxed);
  while (used > 0 && workfile_slots[used - 1].load(std::memory_order_relaxed) == nullptr) used--;
  workfile_used.store(used, std::memory_order_release);
}

// Forgets names whose files no longer exist (an owner that deleted a file
// without dropping it).
void workfile_sweep() {
  int used = workfile_used.load(std::memory_order_relaxed);
  for (int i = 0; i < used; i++) {
    char *p = workfile_slots[i].load(std::memory_order_relaxed);
    if (p && access(p, F_OK) != 0 && errno == ENOENT) workfile_release(i);
  }
}

void workfile_forget(const char *path) {
  std::lock_guard<std::mutex> g(workfile_lock);
  int used = workfile_used.load(std::memory_order_relaxed);
  for (int i = 0; i < used; i++) {
    char *p = workfile_slots[i].load(std::memory_order_relaxed);
    if (p && strcmp(p, path) == 0) {
      workfile_release(i);
      return;
    }
  }
}

}  // namespace

void mp_workfile_add(const char *path) {
  char *copy = mp_strdup(path, MP_TAG_MPX);
  if (!copy) mp_fail_oom((int64_t)strlen(path) + 1, MP_TAG_MPX);
  std::lock_guard<std::mutex> g(workfile_lock);
  if (workfile_owner.load() == 0) workfile_owner.store(getpid());
  int i = workfile_find_free();
  if (i < 0) {
    workfile_sweep();
    i = workfile_find_free();
    if (i < 0) mp_fail("too many working files (%d) to create '%s'", WORKFILE_SLOTS, path);
  }
  workfile_slots[i].store(copy, std::memory_order_release);
  workfile_hint = i + 1;
  if (i >= workfile_used.load(std::memory_order_relaxed))
    workfile_used.store(i + 1, std::memory_order_release);
}

void mp_workfile_drop(const char *path) { workfile_forget(path); }

void mp_workfile_keep(const char *path) { workfile_forget(path); }

void mp_workfile_remove_all() {
  if (workfile_owner.load() != getpid()) return;
  int used = workfile_used.load(std::memory_order_acquire);
  for (int i = 0; i < used; i++) {
    char *p = workfile_slots[i].load(std::memory_order_acquire);
    if (p) unlink(p);
  }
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
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT}) sigaction(sig, &sa, nullptr);
  // A file grown past the size limit then fails its write (EFBIG), which is
  // reported like any other write error.
  signal(SIGXFSZ, SIG_IGN);
}

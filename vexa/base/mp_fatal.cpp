// The two ways the process ends early.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base_internal.h"

// ---------------------------------------------------------------------------
// Ending the process
// ---------------------------------------------------------------------------

// Only the first thread to fail reports; the others wait for the exit.
static std::atomic<int> failing{0};

// Two buffers, so that a new note is complete before it is published.
static char failure_notes[2][4096];
static std::atomic<int> failure_note{-1};   // buffer in use, or -1

void mp_set_failure_note(const char *line) {
  if (!line) {
    failure_note.store(-1);
    return;
  }
  int next = failure_note.load() == 0 ? 1 : 0;
  snprintf(failure_notes[next], sizeof failure_notes[next], "%s", line);
  failure_note.store(next);
}

static void print_failure_note() {
  int i = failure_note.load();
  if (i >= 0) fprintf(stderr, "%s\n", failure_notes[i]);
}

static void enter_failure() {
  if (failing.exchange(1) != 0)
    for (;;) pause();
  // Progress lines end with a carriage return; show what was printed before
  // the error line.
  fflush(stdout);
}

[[noreturn]] static void exit_failure() {
  print_failure_note();
  fflush(stderr);
  mp_workfile_remove_all();
  // Other threads may still run: no static destructors, no atexit handlers.
  _exit(1);
}

void mp_fail(const char *fmt, ...) {
  enter_failure();
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit_failure();
}

void mp_fail_file(const char *op, const char *path, const char *detail) {
  mp_fail("cannot %s '%s': %s", op, path, detail);
}

void mp_fail_errno(const char *op, const char *path, int err) {
  mp_fail_file(op, path, strerror(err));
}

void mp_fail_fd(const char *op, int fd, int err) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) n = snprintf(path, sizeof path, "file descriptor %d", fd);
  path[n] = '\0';
  if (err == 0) mp_fail_file(op, path, "unexpected end of file");
  mp_fail_errno(op, path, err);
}

void mp_fail_oom_for(int64_t bytes, const char *what) {
  mp_fail("out of memory: cannot allocate %lld bytes (%s)", (long long)bytes, what);
}

void mp_fail_oom(int64_t bytes, int tag) {
  mp_fail_oom_for(bytes, tag >= 0 && tag < MP_TAG_COUNT ? mp_tag_names[tag] : "?");
}

void mp_fatal_at(const char *unit, int line, const char *func, const char *fmt,
                 ...) {
  enter_failure();
  fprintf(stderr, "%s:%d:%s: ", unit, line, func);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  print_failure_note();
  fflush(stderr);
  mp_workfile_remove_all();
  abort();
}

void mp_fatal_in(const char *unit, const char *file, int line, const char *func,
                 const char *fmt, ...) {
  char detail[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(detail, sizeof detail, fmt, ap);
  va_end(ap);
  size_t n = strlen(detail);
  while (n > 0 && detail[n - 1] == '\n') detail[--n] = '\0';
  const char *base = strrchr(file, '/');
  mp_fatal_at(unit, line, func, "%s (%s)\n", detail, base ? base + 1 : file);
}

void mp_assert_fail(const char *unit, const char *file, int line,
                    const char *func, const char *expr) {
  mp_fatal_in(unit, file, line, func, "Assertion `%s' failed.\n", expr);
}

/* Fault injection for tests that run the real programs: loaded with
 * LD_PRELOAD, it makes the Nth open, write, read, fallocate, rename or
 * unlink, or the fsync of a descriptor, of a chosen set of files fail with a chosen errno, or stall there
 * forever (so that a test can send a signal while the program holds its
 * files).
 *
 * Environment:
 *   VEXA_FAULT_MATCH   substring of the paths that count; nothing is counted
 *                      without it.  Transfers count on descriptors opened on
 *                      such paths.
 *   VEXA_FAULT_OP      open | write | read | fallocate | rename | unlink | fsync
 *   VEXA_FAULT_NTH     1-based number of the call of that kind that fails
 *   VEXA_FAULT_ERRNO   ENOSPC (default) | EIO | EACCES | EOPNOTSUPP
 *   VEXA_FAULT_STALL   when set, the chosen call blocks forever instead
 *   VEXA_FAULT_STALL_MARK  file created when that call begins to block, so
 *                      that a test knows the program is held there
 *   VEXA_FAULT_COUNTS  file that receives "open=%ld write=%ld read=%ld
 *                      fallocate=%ld rename=%ld unlink=%ld fsync=%ld\n" when the
 *                      program exits normally (how many calls of each kind
 *                      were seen)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { OP_OPEN, OP_WRITE, OP_READ, OP_FALLOCATE, OP_RENAME, OP_UNLINK, OP_FSYNC, OP_COUNT };
static const char *const op_names[OP_COUNT] = {"open",   "write",  "read", "fallocate",
                                               "rename", "unlink", "fsync"};

#define MAX_FD 65536
static atomic_uchar tracked[MAX_FD];
static atomic_long counts[OP_COUNT];

static int cfg_loaded;
static const char *cfg_match;
static int cfg_op = -1;
static long cfg_nth;
static int cfg_errno = ENOSPC;
static int cfg_stall;
static const char *cfg_stall_mark;

static void load_config(void) {
  if (cfg_loaded) return;
  cfg_match = getenv("VEXA_FAULT_MATCH");
  const char *op = getenv("VEXA_FAULT_OP");
  for (int i = 0; op && i < OP_COUNT; i++)
    if (strcmp(op, op_names[i]) == 0) cfg_op = i;
  const char *nth = getenv("VEXA_FAULT_NTH");
  cfg_nth = nth ? atol(nth) : 0;
  const char *e = getenv("VEXA_FAULT_ERRNO");
  if (e && strcmp(e, "EIO") == 0) cfg_errno = EIO;
  if (e && strcmp(e, "EACCES") == 0) cfg_errno = EACCES;
  if (e && strcmp(e, "EOPNOTSUPP") == 0) cfg_errno = EOPNOTSUPP;
  cfg_stall = getenv("VEXA_FAULT_STALL") != NULL;
  cfg_stall_mark = getenv("VEXA_FAULT_STALL_MARK");
  cfg_loaded = 1;
}

static int path_counts(const char *path) {
  load_config();
  return cfg_match && path && strstr(path, cfg_match) != NULL;
}

static int fd_counts(int fd) {
  return fd >= 0 && fd < MAX_FD && atomic_load(&tracked[fd]);
}

/* Counts one call; nonzero (errno set) when this call is the one to fail. */
static int hit(int op) {
  long n = atomic_fetch_add(&counts[op], 1) + 1;
  if (op != cfg_op || n != cfg_nth) return 0;
  if (cfg_stall) {
    if (cfg_stall_mark) {
      static int (*real_open)(const char *, int, ...);
      if (!real_open) real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
      int fd = real_open(cfg_stall_mark, O_WRONLY | O_CREAT, 0666);
      if (fd >= 0) close(fd);
    }
    for (;;) pause();
  }
  errno = cfg_errno;
  return 1;
}

/* The next definition of name (the C library's, or a sanitizer's). */
#define REAL(name)                         \
  static __typeof__(name) *real_##name;    \
  if (!real_##name) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

static int after_open(const char *path, int fd) {
  if (fd >= 0 && fd < MAX_FD) atomic_store(&tracked[fd], (unsigned char)path_counts(path));
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

#define OPEN_LIKE(name)                                                    \
  int name(const char *path, int flags, ...) {                             \
    va_list ap;                                                            \
    va_start(ap, flags);                                                   \
    mode_t mode = mode_arg(flags, ap);                                     \
    va_end(ap);                                                            \
    REAL(name);                           \
    if (path_counts(path) && hit(OP_OPEN)) return -1;                      \
    return after_open(path, real_##name(path, flags, mode));               \
  }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                                  \
  int name(int dirfd, const char *path, int flags, ...) {                  \
    va_list ap;                                                            \
    va_start(ap, flags);                                                   \
    mode_t mode = mode_arg(flags, ap);                                     \
    va_end(ap);                                                            \
    REAL(name);                      \
    if (path_counts(path) && hit(OP_OPEN)) return -1;                      \
    return after_open(path, real_##name(dirfd, path, flags, mode));        \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

/* The fortified forms of a two-argument open. */
#define OPEN2_LIKE(name)                                                   \
  int name(const char *path, int flags) {                                  \
    REAL(name);                                \
    if (path_counts(path) && hit(OP_OPEN)) return -1;                      \
    return after_open(path, real_##name(path, flags));                     \
  }
OPEN2_LIKE(__open_2)
OPEN2_LIKE(__open64_2)

int close(int fd) {
  REAL(close);
  if (fd >= 0 && fd < MAX_FD) atomic_store(&tracked[fd], 0);
  return real_close(fd);
}

ssize_t write(int fd, const void *buf, size_t n) {
  REAL(write);
  if (fd_counts(fd) && hit(OP_WRITE)) return -1;
  return real_write(fd, buf, n);
}

#define PWRITE_LIKE(name)                                                  \
  ssize_t name(int fd, const void *buf, size_t n, off_t off) {             \
    REAL(name);             \
    if (fd_counts(fd) && hit(OP_WRITE)) return -1;                         \
    return real_##name(fd, buf, n, off);                                   \
  }
PWRITE_LIKE(pwrite)
PWRITE_LIKE(pwrite64)

ssize_t read(int fd, void *buf, size_t n) {
  REAL(read);
  if (fd_counts(fd) && hit(OP_READ)) return -1;
  return real_read(fd, buf, n);
}

#define PREAD_LIKE(name)                                                   \
  ssize_t name(int fd, void *buf, size_t n, off_t off) {                   \
    REAL(name);                   \
    if (fd_counts(fd) && hit(OP_READ)) return -1;                          \
    return real_##name(fd, buf, n, off);                                   \
  }
PREAD_LIKE(pread)
PREAD_LIKE(pread64)

#define FALLOCATE_LIKE(name)                                               \
  int name(int fd, int mode, off_t off, off_t len) {                       \
    REAL(name);                           \
    if (fd_counts(fd) && hit(OP_FALLOCATE)) return -1;                     \
    return real_##name(fd, mode, off, len);                                \
  }
FALLOCATE_LIKE(fallocate)
FALLOCATE_LIKE(fallocate64)

int rename(const char *from, const char *to) {
  REAL(rename);
  if ((path_counts(from) || path_counts(to)) && hit(OP_RENAME)) return -1;
  return real_rename(from, to);
}

int unlink(const char *path) {
  REAL(unlink);
  if (path_counts(path) && hit(OP_UNLINK)) return -1;
  return real_unlink(path);
}

int fsync(int fd) {
  REAL(fsync);
  if (fd_counts(fd) && hit(OP_FSYNC)) return -1;
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (fd_counts(fd) && hit(OP_FSYNC)) return -1;
  return real_fdatasync(fd);
}

__attribute__((destructor)) static void write_counts(void) {
  const char *path = getenv("VEXA_FAULT_COUNTS");
  if (!path) return;
  FILE *f = fopen(path, "w");
  if (!f) return;
  fprintf(f, "open=%ld write=%ld read=%ld fallocate=%ld rename=%ld unlink=%ld fsync=%ld\n",
          atomic_load(&counts[0]), atomic_load(&counts[1]), atomic_load(&counts[2]),
          atomic_load(&counts[3]), atomic_load(&counts[4]), atomic_load(&counts[5]),
          atomic_load(&counts[6]));
  fclose(f);
}

// Number tables: creation, resizing, moving between RAM and disk, release.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tables/tables_internal.h"

// Disk capacities grow in steps of this many limbs, so that the limb data of
// every file is a whole number of 4096-byte pages.
constexpr int64_t DISK_SIZE_STEP = 512;
// Shrinking keeps the storage while the slack stays below these (limbs).
constexpr int64_t RAM_SHRINK_SLACK = 1024;
constexpr int64_t DISK_SHRINK_SLACK = 1048576;

static inline int64_t disk_round(int64_t n) {
  return (n + DISK_SIZE_STEP - 1) / DISK_SIZE_STEP * DISK_SIZE_STEP;
}

static inline int64_t file_bytes(int64_t size) {
  return MP_FILE_DATA_OFFSET + 8 * size;
}

static inline bool uses_inline(const mp_table *t) {
  return t->limbs == t->inline_limbs;
}

void mpt_init(mp_table *t) {
  memset((void *)t, 0, sizeof *t);
  t->limbs = t->inline_limbs;
  t->size = MP_INLINE_LIMBS;
}

void mpt_new_ram(mp_table *t, int64_t n) {
  memset((void *)t, 0, sizeof *t);
  if (n > MP_INLINE_LIMBS - 1) {
    t->limbs = (mp_limb *)mp_malloc(8 * n, MP_TAG_MPT);
    t->size = n;
  } else {
    t->limbs = t->inline_limbs;
    t->size = MP_INLINE_LIMBS;
  }
  t->len = n;
}

// Reserves the bytes of a table file up front so that a full disk shows now
// rather than in the middle of a computation.  Only a file system that
// cannot reserve gets a sparse file instead; any other error (no space,
// quota, I/O) is the caller's to report.
static int reserve_file(int fd, int64_t bytes) {
  for (;;) {
    if (fallocate(fd, 0, 0, bytes) == 0) return 0;
    if (errno != EINTR) break;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  return ftruncate(fd, bytes);
}

[[noreturn]] static void fail_reserve(const char *path, int64_t bytes, int err) {
  char op[64];
  snprintf(op, sizeof op, "reserve %lld bytes for", (long long)bytes);
  mp_fail_errno(op, path, err);
}

int mpt_new_disk_filename(mp_table *t, int64_t n, const char *name) {
  memset((void *)t, 0, sizeof *t);
  t->len = n;
  t->size = disk_round(n);
  if (name) {
    t->filename = mp_strdup(name, MP_TAG_MPX);
    mp_workfile_add(t->filename);
  } else {
    t->filename = mp_new_filename("mpt");
  }
  // The name is new: never truncate a file that is already there (it may
  // belong to a checkpoint).
  int fd = mp_workfile_open(t->filename, O_WRONLY | O_CREAT | O_EXCL |
                                 (mp_cfg.raw_io ? O_DIRECT : 0), 0666);
  if (fd < 0) mp_fail_errno("create", t->filename, errno);
  if (reserve_file(fd, file_bytes(t->size)) != 0)
    fail_reserve(t->filename, file_bytes(t->size), errno);
  if (close(fd) != 0 && errno != EINTR) mp_fail_errno("create", t->filename, errno);
  mp_mem_account(MP_ROW_DISK, 8 * t->size);
  return 0;
}

void mpt_new_disk(mp_table *t, int64_t n) {
  int rc = mpt_new_disk_filename(t, n, nullptr);
  VX_ASSERT(rc == 0);
}

void mpt_new(mp_table *t, int64_t n) {
  if (n >= mp_cfg.disk_threshold) mpt_new_disk(t, n);
  else mpt_new_ram(t, n);
}

void mpt_release_operand(mp_table *t) { mpt_resize(t, 0, MP_PLACE_RAM); }

void mpt_clear(mp_table *t) {
  if (!mpt_on_disk(t)) {
    if (!uses_inline(t)) mp_free(t->limbs, MP_TAG_MPT);
  } else if (t->filename) {
    // A cleared record (all zero) looks like a nameless disk table; clearing
    // it again is harmless.
    unlink(t->filename);
    mp_workfile_drop(t->filename);
    mp_mem_account(MP_ROW_DISK, -8 * t->size);
    mp_free(t->filename, MP_TAG_MPX);
  }
  memset((void *)t, 0, sizeof *t);
}

void mpt_copy_record(mp_table *dst, const mp_table *src) {
  dst->limbs = uses_inline(src) ? dst->inline_limbs : src->limbs;
  dst->len = src->len;
  dst->size = src->size;
  dst->filename = src->filename;
  memcpy(dst->inline_limbs, src->inline_limbs, sizeof dst->inline_limbs);
}

void mpt_take(mp_table *dst, mp_table *src) {
  mpt_copy_record(dst, src);
  memset((void *)src, 0, sizeof *src);
}

void mpt_swap(mp_table *a, mp_table *b) {
  mp_table t;
  mpt_take(&t, a);
  mpt_take(a, b);
  mpt_take(b, &t);
}

void mpt_to_disk(mp_table *t) {
  if (mpt_on_disk(t)) return;
  mp_table d;
  mpt_new_disk(&d, t->len);
  mpt_copy(&d, 0, t, 0, t->len);
  mpt_clear(t);
  mpt_take(t, &d);
}

void mpt_spill(mp_table *t) {
  if (!mpt_on_disk(t) && t->len >= mp_cfg.disk_threshold) mpt_to_disk(t);
}

void mpt_resize_disk(mp_table *t, int64_t n) {
  mpt_to_disk(t);
  if (n <= t->size && n >= t->size - (DISK_SHRINK_SLACK - 1)) {
    t->len = n;
    return;
  }
  int64_t c = disk_round(n);
  int fd = open(t->filename, O_RDWR);
  if (fd < 0) mp_fail_errno("open", t->filename, errno);
  if (c <= t->size) {
    if (ftruncate(fd, file_bytes(c)) != 0)
      mp_fail_errno("shrink", t->filename, errno);
  } else if (reserve_file(fd, file_bytes(c)) != 0) {
    fail_reserve(t->filename, file_bytes(c), errno);
  }
  if (close(fd) != 0 && errno != EINTR) mp_fail_errno("resize", t->filename, errno);
  mp_mem_account(MP_ROW_DISK, 8 * (c - t->size));
  t->size = c;
  t->len = n;
}

// New RAM storage of exactly n limbs (inline when n fits), keeping the low
// limbs.
static void ram_realloc(mp_table *t, int64_t n) {
  int64_t keep = t->len < n ? t->len : n;
  if (uses_inline(t)) {
    if (n <= MP_INLINE_LIMBS) {
      t->len = n;
      return;
    }
    mp_limb *p = (mp_limb *)mp_malloc(8 * n, MP_TAG_MPT);
    memcpy(p, t->inline_limbs, 8 * keep);
    t->limbs = p;
    t->size = n;
  } else if (n <= MP_INLINE_LIMBS) {
    memcpy(t->inline_limbs, t->limbs, 8 * keep);
    mp_free(t->limbs, MP_TAG_MPT);
    t->limbs = t->inline_limbs;
    t->size = MP_INLINE_LIMBS;
  } else {
    mp_limb *p = (mp_limb *)mp_realloc(t->limbs, 8 * n, MP_TAG_MPT);
    t->limbs = p;
    t->size = n;
  }
  t->len = n;
}

void mpt_resize(mp_table *t, int64_t n, mp_place place) {
  // MP_PLACE_RAM promises a RAM table even when the length does not change.
  const bool force_ram = place == MP_PLACE_RAM;
  if (n == t->len && !(force_ram && mpt_on_disk(t))) return;
  if (mpt_on_disk(t)) {
    if (!force_ram) {
      mpt_resize_disk(t, n);
      return;
    }
    mp_table r;
    mpt_new_ram(&r, n);
    mpt_copy(&r, 0, t, 0, t->len < n ? t->len : n);
    mpt_clear(t);
    mpt_take(t, &r);
    return;
  }
  if (n <= t->size) {
    // A heap block shrunk to what the inline storage holds is released, so
    // that emptying a table (resize to 0) gives its memory back.
    bool to_inline = n <= MP_INLINE_LIMBS && !uses_inline(t);
    if (t->size - n < RAM_SHRINK_SLACK && !to_inline) {
      t->len = n;
      return;
    }
  } else if (n >= mp_cfg.disk_threshold && !force_ram) {
    mpt_resize_disk(t, n);
    return;
  }
  ram_realloc(t, n);
}

// Positional file transfers.  With raw I/O the file was opened with O_DIRECT,
// which only accepts whole 4096-byte blocks at aligned offsets from aligned
// addresses; partial blocks go through a per-thread bounce block.  The bulk
// of an unaligned read is read to the next aligned address of the caller's
// own buffer and moved down; the bulk of an unaligned write is copied
// through an aligned buffer, since the caller's data is not ours to move.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tables/tables_internal.h"

// The unit of direct I/O: offsets, lengths and addresses are multiples of it.
constexpr int64_t RAW_BLOCK = 4096;

// One per thread, so that the I/O thread, the workers and the main thread
// never share it.  Static storage: it is not part of the accounted heap.
alignas(RAW_BLOCK) static thread_local unsigned char bounce[RAW_BLOCK];

int64_t mp_pread_all(int fd, void *buf, int64_t n, int64_t offset) {
  int64_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, (char *)buf + done, n - done, offset + done);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (r == 0) break;   // end of file
    done += r;
  }
  return done;
}

int64_t mp_pwrite_all(int fd, const void *buf, int64_t n, int64_t offset) {
  int64_t done = 0;
  while (done < n) {
    ssize_t r = pwrite(fd, (const char *)buf + done, n - done, offset + done);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (r == 0) {   // no progress: retrying would spin forever
      errno = EIO;
      return -1;
    }
    done += r;
  }
  return n;
}

static inline bool aligned(const void *p) {
  return ((uintptr_t)p & (RAW_BLOCK - 1)) == 0;
}

// Direct transfers of whole blocks.  A read of the block that holds the end
// of the file returns fewer bytes; that is only an error when the caller
// needs bytes beyond what came back.
static void raw_read(const char *op, int fd, void *p, int64_t n, int64_t off,
                     int64_t needed) {
  int64_t r = mp_pread_all(fd, p, n, off);
  if (r < needed) mp_fail_fd(op, fd, r < 0 ? errno : 0);
}

static void raw_write(int fd, const void *p, int64_t n, int64_t off) {
  if (mp_pwrite_all(fd, p, n, off) != n) mp_fail_fd("write", fd, errno);
}

// Read-modify-write of the partial block that holds byte offset o.
static void raw_write_partial(int fd, const char *p, int64_t o, int64_t k) {
  int64_t base = o & ~(RAW_BLOCK - 1);
  raw_read("read", fd, bounce, RAW_BLOCK, base, RAW_BLOCK);
  memcpy(bounce + (o - base), p, k);
  raw_write(fd, bounce, RAW_BLOCK, base);
}

// Largest piece of an unaligned write copied through an aligned buffer.
constexpr int64_t RAW_COPY_MAX = int64_t(1) << 20;

static int64_t raw_pwrite(int fd, const char *p, int64_t n, int64_t o) {
  const int64_t asked = n;
  if (n == 0) return 0;
  if (o & (RAW_BLOCK - 1)) {
    int64_t k = RAW_BLOCK - (o & (RAW_BLOCK - 1));
    if (k > n) k = n;
    raw_write_partial(fd, p, o, k);
    p += k, o += k, n -= k;
  }
  int64_t w = n & ~(RAW_BLOCK - 1);
  if (w > 0) {
    if (aligned(p)) {
      raw_write(fd, p, w, o);
      p += w, o += w, n -= w;
    } else {
      if (w >= 2 * RAW_BLOCK) {
        int64_t piece = w < RAW_COPY_MAX ? w : RAW_COPY_MAX;
        char *copy = (char *)mp_malloc_aligned(piece, MP_TAG_IO_BUF);
        while (w > 0) {
          int64_t k = w < piece ? w : piece;
          memcpy(copy, p, k);
          raw_write(fd, copy, k, o);
          p += k, o += k, n -= k, w -= k;
        }
        mp_free(copy, MP_TAG_IO_BUF);
      } else {
        memcpy(bounce, p, RAW_BLOCK);
        raw_write(fd, bounce, RAW_BLOCK, o);
        p += RAW_BLOCK, o += RAW_BLOCK, n -= RAW_BLOCK;
      }
    }
  }
  if (n > 0) raw_write_partial(fd, p, o, n);
  mp_disk_written.fetch_add(asked);
  return asked;
}

static int64_t raw_pread(int fd, char *p, int64_t n, int64_t o) {
  const int64_t asked = n;
  if (n == 0) return 0;
  if (o & (RAW_BLOCK - 1)) {
    int64_t base = o & ~(RAW_BLOCK - 1);
    int64_t k = RAW_BLOCK - (o - base);
    if (k > n) k = n;
    raw_read("read", fd, bounce, RAW_BLOCK, base, o - base + k);
    memcpy(p, bounce + (o - base), k);
    p += k, o += k, n -= k;
  }
  int64_t w = n & ~(RAW_BLOCK - 1);
  if (w > 0) {
    if (aligned(p)) {
      raw_read("read", fd, p, w, o, w);
      p += w, o += w, n -= w;
    } else {
      if (w >= 2 * RAW_BLOCK) {
        int64_t s = RAW_BLOCK - ((uintptr_t)p & (RAW_BLOCK - 1));
        int64_t v = w - RAW_BLOCK;
        raw_read("read", fd, p + s, v, o, v);
        memmove(p, p + s, v);
        p += v, o += v, n -= v;
      }
      raw_read("read", fd, bounce, RAW_BLOCK, o, RAW_BLOCK);
      memcpy(p, bounce, RAW_BLOCK);
      p += RAW_BLOCK, o += RAW_BLOCK, n -= RAW_BLOCK;
    }
  }
  if (n > 0) {
    raw_read("read", fd, bounce, RAW_BLOCK, o, n);
    memcpy(p, bounce, n);
  }
  mp_disk_read.fetch_add(asked);
  return asked;
}

int64_t mp_pread(int fd, void *buf, int64_t n, int64_t offset) {
  if (mp_cfg.raw_io) return raw_pread(fd, (char *)buf, n, offset);
  int64_t r = mp_pread_all(fd, buf, n, offset);
  if (r > 0) mp_disk_read.fetch_add(r);
  return r;
}

int64_t mp_pwrite(int fd, const void *buf, int64_t n, int64_t offset) {
  if (mp_cfg.raw_io) return raw_pwrite(fd, (const char *)buf, n, offset);
  mp_disk_written.fetch_add(n);
  return mp_pwrite_all(fd, buf, n, offset);
}

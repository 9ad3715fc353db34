// Buffered sequential files for factor sets: one aligned buffer, positional
// transfers, nothing but forward reading or appending.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "facset/facset_internal.h"

// A refill keeps unread bytes at the start; room for two maximal pairs leaves space to complete a
// pair cut at the buffer's end.
void bio_open_file(BioFile *f, const char *path, int access, int64_t buf_size) {
  VX_ASSERT(access == BIO_READ || access == BIO_WRITE);
  VX_ASSERT(buf_size >= 2 * FACSET_MAX_PAIR_BYTES);
  // Factor-set files get new names: never truncate one already there.
  int fd = access == BIO_WRITE ? mp_workfile_open(path, O_WRONLY | O_CREAT | O_EXCL, 0666)
                               : open(path, O_RDONLY);
  if (fd < 0) mp_fail_errno(access == BIO_WRITE ? "create" : "open", path, errno);
  f->buf = (uint8_t *)mp_malloc_aligned(buf_size, MP_TAG_IO_BUF);
  f->path = path;
  f->access = access;
  f->fd = fd;
  f->buf_size = buf_size;
  f->buf_ptr = f->buf;
  // Writing treats buf_end as the full mark; reading starts with no valid data, so the first read
  // must fill.
  f->buf_end = access == BIO_WRITE ? f->buf + buf_size : f->buf;
  f->eof = 0;
  f->pos = 0;
}

void bio_flush_buf(BioFile *f) {
  VX_ASSERT(f->access == BIO_WRITE);
  int64_t n = f->buf_ptr - f->buf;
  if (f->fd >= 0 && n > 0) {
    // The bytes since the last flush go at pos, then pos advances by n, so successive flushes lie
    // end to end.
    if (mp_pwrite_all(f->fd, f->buf, n, f->pos) != n) mp_fail_errno("write", f->path, errno);
    mp_disk_written += (uint64_t)n;
    f->pos += n;
  }
  f->buf_ptr = f->buf;
}

void bio_fill_buf(BioFile *f) {
  VX_ASSERT(f->access != BIO_WRITE);
  if (f->fd < 0) return;
  int64_t unread = f->buf_end - f->buf_ptr;
  // pos skips the consumed bytes: with 4096 valid and buf_ptr at 4090, pos grows by 4090, 6 bytes
  // move to the front and 4090 are read from pos + 6.
  f->pos += f->buf_ptr - f->buf;
  memmove(f->buf, f->buf_ptr, unread);
  int64_t want = f->buf_size - unread;
  int64_t got = mp_pread_all(f->fd, f->buf + unread, want, f->pos + unread);
  if (got < 0) mp_fail_errno("read", f->path, errno);
  mp_disk_read += (uint64_t)got;
  f->eof = got < want;
  f->buf_ptr = f->buf;
  f->buf_end = f->buf + unread + got;
}

void bio_seek(BioFile *f, int64_t pos) {
  if (f->access == BIO_WRITE) {
    bio_flush_buf(f);
  } else {
    // Nothing unread is kept, so the next fill reads at the new pos.
    f->buf_ptr = f->buf_end = f->buf;
    f->eof = 0;
  }
  f->pos = pos;
}

void bio_close(BioFile *f) {
  if (f->fd < 0) return;
  if (f->access == BIO_WRITE) bio_flush_buf(f);
  if (close(f->fd) != 0 && errno != EINTR && f->access == BIO_WRITE)
    mp_fail_errno("write", f->path, errno);
  // With fd at -1, a second close returns at once.
  f->fd = -1;
  mp_free(f->buf, MP_TAG_IO_BUF);
  f->buf = f->buf_ptr = f->buf_end = nullptr;
}

// Limb-level access to number tables, the same interface for RAM and disk.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tables/tables_internal.h"
#include "tables/mpt_chunk.h"

// A RAM table opens no file and leaves fd at -1, which later calls read as "use the limbs". A
// write handle opens the file read-write because with raw I/O a partial block is read back before
// it is rewritten. O_DIRECT is set exactly when mp_cfg.raw_io makes mp_pread and mp_pwrite take
// their aligned path. A failed open ends the run.
void mpt_open(mp_handle *h, mp_table *t, mp_access access) {
  h->tab = t;
  h->fd = -1;
  if (!mpt_on_disk(t)) return;
  int flags = (access == MP_ACCESS_WRITE ? O_RDWR : O_RDONLY) |
              (mp_cfg.raw_io ? O_DIRECT : 0);
  h->fd = open(t->filename, flags);
  if (h->fd < 0) mp_fail_errno("open", t->filename, errno);
}

void mpt_close(mp_handle *h) {
  // A write-back error of the file system may only show here.
  if (h->fd >= 0 && close(h->fd) != 0 && errno != EINTR)
    mp_fail_errno("write", h->tab->filename, errno);
  // Clearing tab and fd makes a second close of the same handle a no-op rather than a close of a
  // stale descriptor.
  h->tab = nullptr;
  h->fd = -1;
}

// i and n count limbs; limb i of a file sits at byte MP_FILE_DATA_OFFSET + 8 i. In RAM memmove is
// used, so buf may overlap the table's own limbs.
void mpt_read(mp_handle *h, mp_limb *buf, int64_t i, int64_t n) {
  if (n <= 0) return;
  mp_table *t = h->tab;
  if (!mpt_on_disk(t)) {
    memmove(buf, t->limbs + i, 8 * n);
    return;
  }
  int64_t ret = mp_pread(h->fd, buf, 8 * n, MP_FILE_DATA_OFFSET + 8 * i);
  // A short read past the end of the file is reported with errno 0; a failed read reports its
  // errno. Both end the run.
  if (ret != 8 * n) mp_fail_fd("read", h->fd, ret < 0 ? errno : 0);
}

// Mirrors mpt_read: memmove in RAM, a positional write at MP_FILE_DATA_OFFSET + 8 i on disk, and
// the run ends on any short write.
void mpt_write(mp_handle *h, const mp_limb *buf, int64_t i, int64_t n) {
  if (n <= 0) return;
  mp_table *t = h->tab;
  if (!mpt_on_disk(t)) {
    memmove(t->limbs + i, buf, 8 * n);
    return;
  }
  int64_t ret = mp_pwrite(h->fd, buf, 8 * n, MP_FILE_DATA_OFFSET + 8 * i);
  if (ret != 8 * n) mp_fail_fd("write", h->fd, errno);
}

// On a disk table every call opens and closes the file to move one limb.
mp_limb mpt_get(mp_table *t, int64_t i) {
  if (!mpt_on_disk(t)) return t->limbs[i];
  mp_handle h;
  mp_limb v;
  mpt_open(&h, t, MP_ACCESS_READ);
  mpt_read(&h, &v, i, 1);
  mpt_close(&h);
  return v;
}

void mpt_set(mp_table *t, int64_t i, mp_limb v) {
  if (!mpt_on_disk(t)) {
    t->limbs[i] = v;
    return;
  }
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_WRITE);
  mpt_write(&h, &v, i, 1);
  mpt_close(&h);
}

mp_limb *mpt_chunk_buf(int64_t n) {
  // A request for zero limbs still allocates one limb, so mpt_chunk_free always gets a real
  // allocation.
  mp_limb *p = (mp_limb *)mp_malloc_aligned(8 * (n > 0 ? n : 1), MP_TAG_IO_BUF);
  return p;
}

void mpt_chunk_free(mp_limb *p) { mp_free(p, MP_TAG_IO_BUF); }

int64_t mpt_chunk_len(int64_t n) {
  // The buffer length is the smaller of n and mp_cfg.io_chunk. For example, n = 100 with an
  // io_chunk of 4096 gives 100.
  int64_t c = mp_cfg.io_chunk;
  return n < c ? n : c;
}

void mpt_copy(mp_table *r, int64_t ri, mp_table *a, int64_t ai, int64_t n) {
  if (n <= 0) return;
  // A RAM destination takes a plain memmove, or a single mpt_read straight into its limbs when the
  // source is on disk. Only a disk destination is moved in chunks.
  if (!mpt_on_disk(r)) {
    if (!mpt_on_disk(a)) {
      if (r == a && ri == ai) return;
      memmove(r->limbs + ri, a->limbs + ai, 8 * n);
      return;
    }
    mp_handle ha;
    mpt_open(&ha, a, MP_ACCESS_READ);
    mpt_read(&ha, r->limbs + ri, ai, n);
    mpt_close(&ha);
    return;
  }
  if (r == a && ri == ai) return;
  int64_t c = mpt_chunk_len(n);
  mp_limb *buf = mpt_chunk_buf(c);
  mp_handle ha, hr;
  mpt_open(&ha, a, MP_ACCESS_READ);
  mpt_open(&hr, r, MP_ACCESS_WRITE);
  // Within one table an upward move must take the chunks from the top so
  // that no chunk is overwritten before it has been read.
  bool down = r == a && ai < ri;
  for (int64_t done = 0; done < n;) {
    int64_t l = n - done < c ? n - done : c;
    // For example, with n = 10 and c = 4, an upward move copies offsets 6, then 2, then 0 with l =
    // 2; otherwise the order is 0, 4, 8.
    int64_t off = down ? n - done - l : done;
    mpt_read(&ha, buf, ai + off, l);
    mpt_write(&hr, buf, ri + off, l);
    done += l;
  }
  mpt_close(&hr);
  mpt_close(&ha);
  mpt_chunk_free(buf);
}

void mpt_zero(mp_table *t, int64_t i, int64_t n) {
  if (n <= 0) return;
  if (!mpt_on_disk(t)) {
    memset(t->limbs + i, 0, 8 * n);
    return;
  }
  int64_t c = mpt_chunk_len(n);
  mp_limb *buf = mpt_chunk_buf(c);
  // One zeroed buffer is written again and again, since mpt_write does not change it.
  memset(buf, 0, 8 * c);
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_WRITE);
  for (int64_t done = 0; done < n; done += c) {
    int64_t l = n - done < c ? n - done : c;
    mpt_write(&h, buf, i + done, l);
  }
  mpt_close(&h);
  mpt_chunk_free(buf);
}

void mpt_normalize(mp_table *t) {
  // A nonzero top limb costs one mpt_get and leaves len as it is.
  if (t->len <= 0 || mpt_get(t, t->len - 1) != 0) return;
  if (!mpt_on_disk(t)) {
    t->len = mp_find_last_ne(t->limbs, t->len, 0) + 1;
    return;
  }
  // Usually only a few top limbs are zero: look at a short piece first.
  int64_t n = t->len;
  mp_limb *buf = mpt_chunk_buf(mpt_chunk_len(n));
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_READ);
  int64_t top = n, l = mpt_scan_first(n), found = -1;
  while (top > 0) {
    mpt_read(&h, buf, top - l, l);
    int64_t k = mp_find_last_ne(buf, l, 0);
    if (k >= 0) {
      found = top - l + k;
      break;
    }
    top -= l;
    l = mpt_chunk_len(top);
  }
  mpt_close(&h);
  mpt_chunk_free(buf);
  // found stays -1 when every limb is zero, so len becomes 0, as in the RAM case.
  t->len = found + 1;
}

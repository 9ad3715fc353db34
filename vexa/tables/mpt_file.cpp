// Number-table files: the header that makes a disk table loadable, adopting
// an existing file, and giving a table file its final name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tables/tables_internal.h"

static const uint8_t MPT_MAGIC[8] = {'M', 'P', 'T', 0x01, 'F', 'I', 'L', 'E'};
// Header field offsets (bytes), little-endian 64-bit words.
constexpr int HDR_LEN = 8;
constexpr int HDR_SIZE = 16;
constexpr int HDR_KIND = 24;
constexpr int HDR_SIGN = 32;
constexpr int HDR_RESERVED = 40;
constexpr int HDR_EXPN = 48;
constexpr int64_t PAGE = 4096;
// Largest size field whose file length is representable.
constexpr int64_t MAX_FILE_LIMBS = (INT64_MAX - 2 * PAGE) / 8;

static void put64(uint8_t *p, int64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)((uint64_t)v >> (8 * i));
}

static int64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
  return (int64_t)v;
}

void mpt_header_set(uint8_t *header, int64_t kind, int negative, int64_t expn) {
  put64(header + HDR_KIND, kind);
  put64(header + HDR_SIGN, negative);
  put64(header + HDR_RESERVED, 0);
  put64(header + HDR_EXPN, expn);
}

void mpt_header_get(const uint8_t *header, int64_t *kind, int *negative,
                    int64_t *expn) {
  *kind = get64(header + HDR_KIND);
  *negative = get64(header + HDR_SIGN) != 0 ? 1 : 0;
  *expn = get64(header + HDR_EXPN);
}

void mpt_update_disk(mp_table *t, uint8_t *header) {
  mpt_to_disk(t);
  memcpy(header, MPT_MAGIC, sizeof MPT_MAGIC);
  put64(header + HDR_LEN, t->len);
  put64(header + HDR_SIZE, t->size);
  mp_handle h;
  mpt_open(&h, t, MP_ACCESS_WRITE);
  if (mp_pwrite(h.fd, header, MP_FILE_HEADER_SIZE, 0) != MP_FILE_HEADER_SIZE)
    mp_fail_errno("write the header of", t->filename, errno);
  mpt_close(&h);
}

int mpt_load_disk(mp_table *t, uint8_t *header, const char *path) {
  int fd = open(path, O_RDONLY | (mp_cfg.raw_io ? O_DIRECT : 0));
  if (fd < 0) mp_fail_errno("open", path, errno);
  // A file too short for a header cannot be read whole-block by direct I/O;
  // its length tells the same thing.
  int64_t flen = lseek(fd, 0, SEEK_END);
  if (flen < 0) mp_fail_errno("read", path, errno);
  if (flen < MP_FILE_HEADER_SIZE) mp_fail_file("load", path, "read error");
  int64_t got = mp_pread(fd, header, MP_FILE_HEADER_SIZE, 0);
  if (got < 0) mp_fail_errno("read the header of", path, errno);
  if (got != MP_FILE_HEADER_SIZE) mp_fail_file("load", path, "read error");
  int64_t len = get64(header + HDR_LEN), size = get64(header + HDR_SIZE);
  // Lengths outside the reserved limbs would make later reads leave the file.
  if (memcmp(header, MPT_MAGIC, sizeof MPT_MAGIC) != 0 || size < 0 ||
      size > MAX_FILE_LIMBS || len < 0 || len > size)
    mp_fail_file("load", path, "Invalid header");
  int64_t expected = (8 * size + 2 * PAGE - 1) / PAGE * PAGE;
  if (flen != expected) {
    char detail[96];
    snprintf(detail, sizeof detail, "Invalid file size %ld %ld", (long)flen, (long)expected);
    mp_fail_file("load", path, detail);
  }
  char *name = mp_strdup(path, MP_TAG_MPX);
  memset((void *)t, 0, sizeof *t);
  t->len = len;
  t->size = size;
  t->limbs = nullptr;
  t->filename = name;
  mp_mem_account(MP_ROW_DISK, 8 * size);
  close(fd);
  return 0;
}

void mpt_unload_disk(mp_table *t) {
  mp_mem_account(MP_ROW_DISK, -8 * t->size);
  mp_free(t->filename, MP_TAG_MPX);
  memset((void *)t, 0, sizeof *t);
}

int mpt_rename(mp_table *t, const char *path) {
  if (!mpt_on_disk(t)) {
    errno = EINVAL;
    return -1;
  }
  char *name = mp_strdup(path, MP_TAG_MPX);
  if (rename(t->filename, path) != 0) {
    int err = errno;
    mp_free(name, MP_TAG_MPX);
    errno = err;
    return -1;
  }
  // The file now has a name of its owner's choosing: a failure of this run
  // must not remove it.
  mp_workfile_keep(t->filename);
  mp_free(t->filename, MP_TAG_MPX);
  t->filename = name;
  return 0;
}

int mpt_file_digest(const char *path, char text[MP_DIGEST_TEXT], int64_t *file_len) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  int rc = -1;
  uint8_t header[MP_FILE_HEADER_SIZE];
  int64_t flen = lseek(fd, 0, SEEK_END);
  if (flen >= 0) {
    *file_len = flen;
    mp_digest d;
    mp_digest_init(&d);
    rc = mp_digest_add_file(&d, fd, 0, flen < MP_FILE_HEADER_SIZE ? flen : MP_FILE_HEADER_SIZE);
    if (rc == 0 && flen >= MP_FILE_HEADER_SIZE) {
      rc = mp_pread_all(fd, header, MP_FILE_HEADER_SIZE, 0) == MP_FILE_HEADER_SIZE ? 0 : -1;
      int64_t len = get64(header + HDR_LEN);
      // A length that leaves the file is damage the header's own bytes
      // already show; the limbs then add nothing.
      if (rc == 0 && len >= 0 && len <= (flen - PAGE) / 8)
        rc = mp_digest_add_file(&d, fd, PAGE, 8 * len);
    }
    if (rc == 0) mp_digest_text(&d, text);
  }
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

// Factor-set files: the pair writer and reader, finishing a file into a set,
// moving a set into a file and adopting an existing file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "facset/facset_internal.h"

// The eight bytes that start every factor-set file: facset_close_write writes them first in the
// header, and facset_init_file refuses any file whose first eight bytes differ.
const uint8_t FACSET_MAGIC[8] = {'F', 'A', 'C', 0, 'F', 'I', 'L', 'E'};

// Stores v little-endian, lowest byte first, so a file reads the same on any host; get64 reverses
// it.
static void put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
  return v;
}

// Writes v in groups of seven bits, low group first, with the top bit set on every byte but the
// last, and returns the byte after it. Example: 300 becomes 0xAC 0x02.
static uint8_t *put_varint(uint8_t *p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = (uint8_t)(v | 0x80);
    v >>= 7;
  }
  *p++ = (uint8_t)v;
  return p;
}

// The 20-byte margin kept in the buffer holds one whole pair; a varint
// longer than 10 bytes is not one this writer made.  The file may come from
// a checkpoint, so damage is the user's failure, not a broken invariant.
static const uint8_t *get_varint(const BioFile *f, const uint8_t *p, const uint8_t *end,
                                 uint64_t *v) {
  uint64_t r = 0;
  // Ten groups of seven bits cover 64 bits, so a tenth byte that still has its top bit set ends
  // the loop and is reported as corrupt.
  for (int shift = 0; shift < 70; shift += 7) {
    if (p >= end) mp_fail_file("read", f->path, "factor-set data truncated");
    uint8_t b = *p++;
    r |= (uint64_t)(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *v = r;
      return p;
    }
  }
  mp_fail_file("read", f->path, "factor-set data corrupt");
}

// The write position starts past the header, which facset_close_write fills in last, once the data
// length and pair count are known. With prev at 0, the first pair's delta is its prime itself.
void facset_write_open(FacWriter *w) {
  w->filename = mp_new_filename("fac");
  VX_ASSERT(w->filename != nullptr);
  bio_open_file(&w->bio, w->filename, BIO_WRITE, mp_cfg.io_buf_size);
  bio_seek(&w->bio, FACSET_DATA_OFFSET);
  w->prev = 0;
  w->count = 0;
}

// Each pair is stored as the prime's delta from the previous prime, then the power. Primes must
// rise strictly, so deltas are positive: primes 2, 3, 7 are stored as deltas 2, 1, 4. The buffer
// is flushed first when less than FACSET_MAX_PAIR_BYTES remain, so both varints are written
// without further checks.
void facset_write(FacWriter *w, uint64_t p, uint64_t e) {
  VX_DASSERT(w->count == 0 || p > w->prev);
  if (w->bio.buf_ptr + FACSET_MAX_PAIR_BYTES >= w->bio.buf_end) bio_flush_buf(&w->bio);
  uint8_t *q = put_varint(w->bio.buf_ptr, p - w->prev);
  w->bio.buf_ptr = put_varint(q, e);
  w->prev = p;
  w->count++;
}

// The data length is the flushed position plus the buffered bytes, minus the data offset. An empty
// file is truncated to the data offset, so that facset_init_file's size check holds for it. The
// set takes over the filename and the writer's copy is nulled, leaving the name one owner. The
// data bytes are charged to the disk row, which facset_clear credits back.
void facset_close_write(FacSet *r, FacWriter *w) {
  int64_t data = w->bio.pos + (w->bio.buf_ptr - w->bio.buf) - FACSET_DATA_OFFSET;
  uint8_t header[FACSET_HEADER_SIZE];
  memcpy(header, FACSET_MAGIC, 8);
  put64(header + 8, (uint64_t)data);
  put64(header + 16, (uint64_t)w->count);
  if (mp_pwrite_all(w->bio.fd, header, FACSET_HEADER_SIZE, 0) != FACSET_HEADER_SIZE)
    mp_fail_errno("write", w->filename, errno);
  mp_disk_written += FACSET_HEADER_SIZE;
  if (data == 0 && ftruncate(w->bio.fd, FACSET_DATA_OFFSET) != 0)
    mp_fail_errno("truncate", w->filename, errno);
  bio_close(&w->bio);
  mp_mem_account(MP_ROW_DISK, data);
  facset_init(r);
  r->pairs = nullptr;
  r->len = w->count;
  r->file_size = data;
  r->filename = w->filename;
  w->filename = nullptr;
}

// An in-memory set is read straight from its pairs array. A null pairs pointer tells facset_read
// and facset_read_close that a file is open instead.
void facset_read_open(FacReader *rd, const FacSet *s) {
  rd->idx = 0;
  rd->prev = 0;
  rd->bio.fd = -1;
  rd->pairs = s->pairs;
  if (!facset_on_disk(s)) return;
  bio_open_file(&rd->bio, s->filename, BIO_READ, mp_cfg.io_buf_size);
  bio_seek(&rd->bio, FACSET_DATA_OFFSET);
}

// Callers read at most the set's len pairs, as the merges do. From a file, the buffer is refilled
// when less than a whole pair's margin is left, unless end of file was reached. The delta is added
// to prev to recover the prime.
FacPair facset_read(FacReader *rd) {
  if (rd->pairs) return rd->pairs[rd->idx++];
  BioFile *f = &rd->bio;
  if (f->buf_ptr + FACSET_MAX_PAIR_BYTES >= f->buf_end && !f->eof) bio_fill_buf(f);
  // A file shorter than its pair count says is damaged, not a programming
  // error: it may come from a checkpoint.
  if (!(f->buf_ptr < f->buf_end)) mp_fail_file("read", f->path, "factor-set data truncated");
  uint64_t d, e;
  const uint8_t *p = get_varint(f, f->buf_ptr, f->buf_end, &d);
  p = get_varint(f, p, f->buf_end, &e);
  f->buf_ptr = (uint8_t *)p;
  rd->prev += d;
  rd->idx++;
  return FacPair{rd->prev, e};
}

// Only a file reader holds an open file.
void facset_read_close(FacReader *rd) {
  if (!rd->pairs) bio_close(&rd->bio);
}

// Pairs of power 0, which facset_split_in_place can leave behind, are dropped. r's memory is
// released and r takes the file's record, with len the count actually written.
void facset_to_file(FacSet *r) {
  if (facset_on_disk(r)) return;
  FacWriter w;
  facset_write_open(&w);
  for (int64_t i = 0; i < r->len; i++)
    if (r->pairs[i].power != 0) facset_write(&w, r->pairs[i].prime, r->pairs[i].power);
  FacSet t;
  facset_close_write(&t, &w);
  facset_clear(r);
  facset_move(r, &t);
}

// Adopts a file, such as a checkpoint, without reading its pairs. The header must carry the magic,
// a data length that plus the offset equals the real file size, and a plausible pair count: 100
// data bytes allow at most 50 pairs.
void facset_init_file(FacSet *r, const char *path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) mp_fail_errno("open", path, errno);
  uint8_t header[FACSET_HEADER_SIZE];
  int64_t got = mp_pread_all(fd, header, FACSET_HEADER_SIZE, 0);
  if (got != FACSET_HEADER_SIZE) {
    // errno is taken before close can change it. A short read with no error is reported as a
    // too-short file.
    int err = got < 0 ? errno : 0;
    close(fd);
    if (err) mp_fail_errno("read", path, err);
    mp_fail_file("read", path, "not a factor-set file (too short)");
  }
  mp_disk_read += FACSET_HEADER_SIZE;
  int64_t flen = lseek(fd, 0, SEEK_END);
  int seek_err = errno;
  close(fd);
  if (flen < 0) mp_fail_errno("seek in", path, seek_err);
  if (memcmp(header, FACSET_MAGIC, 8) != 0)
    mp_fail_file("read", path, "not a factor-set file (bad magic)");
  uint64_t data = get64(header + 8), count = get64(header + 16);
  if (data > (uint64_t)(INT64_MAX - FACSET_DATA_OFFSET) ||
      (int64_t)data + FACSET_DATA_OFFSET != flen)
    mp_fail_file("read", path, "factor-set file size does not match its header");
  // Every pair takes at least two bytes.
  if (count > data / 2) mp_fail_file("read", path, "factor-set header corrupt (pair count)");
  // The set owns a copy of the path, and facset_clear unlinks that file, so clearing an adopted
  // set deletes the adopted file.
  char *name = mp_strdup(path, MP_TAG_MPX);
  facset_init(r);
  r->pairs = nullptr;
  r->len = (int64_t)count;
  r->file_size = (int64_t)data;
  r->filename = name;
  mp_mem_account(MP_ROW_DISK, (int64_t)data);
}

// Returns 0 with text and file_len set, or -1 if open, seek or read fails. The data bytes are
// digested only when the header's data length fits within the file; otherwise only the header is
// digested.
int facset_file_digest(const char *path, char text[MP_DIGEST_TEXT], int64_t *file_len) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  int rc = -1;
  int64_t flen = lseek(fd, 0, SEEK_END);
  if (flen >= 0) {
    *file_len = flen;
    mp_digest d;
    mp_digest_init(&d);
    int64_t head = flen < FACSET_HEADER_SIZE ? flen : FACSET_HEADER_SIZE;
    uint8_t header[FACSET_HEADER_SIZE];
    rc = mp_pread_all(fd, header, head, 0) == head ? 0 : -1;
    if (rc == 0) {
      mp_digest_add(&d, header, head);
      uint64_t data = head == FACSET_HEADER_SIZE ? get64(header + 8) : 0;
      // Pair data that leaves the file is damage the header already shows.
      if (flen >= FACSET_DATA_OFFSET && data <= (uint64_t)(flen - FACSET_DATA_OFFSET))
        rc = mp_digest_add_file(&d, fd, FACSET_DATA_OFFSET, (int64_t)data);
    }
    if (rc == 0) mp_digest_text(&d, text);
  }
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

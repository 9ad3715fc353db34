#include "digit_reader.h"

#include <errno.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

static const unsigned char number_table_magic[8] = {0x4D, 0x50, 0x54, 0x01,
                                                    0x46, 0x49, 0x4C, 0x45};
// Header fields (little-endian 64-bit words).
enum { HDR_MAGIC = 0, HDR_LEN = 8, HDR_SIZE = 16, HDR_KIND = 24, HDR_EXPONENT = 48 };

static int64_t header_word(const unsigned char *h, int offset) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | h[offset + i];
  return (int64_t)v;
}

// 64-bit file positioning: long is 32-bit on Windows.
static int seek64(FILE *f, int64_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(f, offset, whence);
#else
  return fseeko(f, (off_t)offset, whence);
#endif
}

static int64_t tell64(FILE *f) {
#ifdef _WIN32
  return _ftelli64(f);
#else
  return (int64_t)ftello(f);
#endif
}

static const uint64_t TEN19 = 10000000000000000000ULL;

// Largest len whose limbs end within a 64-bit file offset.
#define MAX_LIMBS ((INT64_MAX - DIGIT_READER_DATA_OFFSET) / 8)

static digit_reader *fail_with(digit_reader *r, struct digit_reader_status *st,
                               enum digit_reader_error e, int err) {
  st->error = e;
  st->err = err;
  digit_reader_free(r);
  return NULL;
}

// Reads count limbs from limb index first on; false on a short read.
static bool read_limbs(digit_reader *r, uint64_t *dst, int64_t first, int64_t count) {
  errno = 0;
  // Limbs are little-endian on disk, as on every host this tool is built for.
  if (seek64(r->file, DIGIT_READER_DATA_OFFSET + 8 * first, SEEK_SET) != 0 ||
      fread(dst, sizeof(uint64_t), (size_t)count, r->file) != (size_t)count) {
    r->err = ferror(r->file) ? (errno ? errno : EIO) : 0;
    return false;
  }
  return true;
}

// The kind of the limbs against the base asked for, from the top limbs.
static enum digit_reader_error check_limb_kind(digit_reader *r, int64_t len) {
  uint64_t top[DIGIT_READER_PROBE_LIMBS];
  int64_t k = len < DIGIT_READER_PROBE_LIMBS ? len : DIGIT_READER_PROBE_LIMBS;
  if (k == 0) return DR_OK;
  if (!read_limbs(r, top, len - k, k)) return DR_READ;
  int64_t big = 0;
  for (int64_t i = 0; i < k; i++) big += top[i] >= TEN19;
  if (r->base == 10) return big > 0 ? DR_BINARY_LIMBS : DR_OK;
  return big == 0 && k == DIGIT_READER_PROBE_LIMBS ? DR_DECIMAL_LIMBS : DR_OK;
}

digit_reader *digit_reader_open(const char *path, int base, int64_t a,
                                struct digit_reader_status *st) {
  memset(st, 0, sizeof *st);
  if (base != 2 && base != 10 && base != 16) return fail_with(NULL, st, DR_BAD_BASE, 0);
  if (a < 0) return fail_with(NULL, st, DR_BAD_POSITION, 0);
  digit_reader *r = (digit_reader *)calloc(1, sizeof(digit_reader));
  if (!r) return fail_with(NULL, st, DR_NO_MEMORY, 0);
  r->base = base;
  errno = 0;
  r->file = fopen(path, "rb");
  if (!r->file) return fail_with(r, st, DR_OPEN, errno);
  errno = 0;
  size_t got = fread(r->header, 1, DIGIT_READER_HEADER_BYTES, r->file);
  if (got != DIGIT_READER_HEADER_BYTES) {
    // A directory opens but cannot be read.
    if (ferror(r->file)) return fail_with(r, st, DR_READ, errno ? errno : EIO);
    return fail_with(r, st, DR_NOT_NUMBER_TABLE, 0);
  }
  if (memcmp(r->header + HDR_MAGIC, number_table_magic, 8) != 0)
    return fail_with(r, st, DR_NOT_NUMBER_TABLE, 0);
  int64_t kind = header_word(r->header, HDR_KIND);
  if (kind != DIGIT_READER_KIND_FLOAT) {
    st->value = kind;
    return fail_with(r, st, DR_NOT_FLOAT, 0);
  }
  int64_t len = header_word(r->header, HDR_LEN);
  int64_t size = header_word(r->header, HDR_SIZE);
  int64_t expn = header_word(r->header, HDR_EXPONENT);
  if (len < 0 || len > MAX_LIMBS || size < len || expn < 0)
    return fail_with(r, st, DR_BAD_HEADER, 0);
  // Every limb below len must be in the file.
  int64_t need = DIGIT_READER_DATA_OFFSET + 8 * len;
  int64_t flen = seek64(r->file, 0, SEEK_END) == 0 ? tell64(r->file) : -1;
  if (flen < 0) return fail_with(r, st, DR_READ, errno ? errno : EIO);
  if (flen < need) {
    st->value = flen;
    st->expected = need;
    return fail_with(r, st, DR_TRUNCATED, 0);
  }
  enum digit_reader_error kind_error = check_limb_kind(r, len);
  if (kind_error != DR_OK) return fail_with(r, st, kind_error, r->err);
  int64_t per_limb = 19;
  if (base != 10) {
    r->bits = base == 2 ? 1 : 4;
    r->mask = (uint64_t)base - 1;
    per_limb = 64;
    // a counts bits from here on; a position this far out lies beyond any file.
    if (a > INT64_MAX / r->bits) return fail_with(r, st, DR_BAD_POSITION, 0);
    a *= r->bits;
  }
  // remaining = len - (expn + a / per_limb), without overflowing: both
  // subtrahends are non-negative.
  int64_t limb_index = a / per_limb;
  if (len <= expn || len - expn <= limb_index) return fail_with(r, st, DR_BAD_POSITION, 0);
  r->remaining = len - expn - limb_index;
  r->skip = a % per_limb;
  r->buffer = (uint64_t *)malloc(sizeof(uint64_t) * DIGIT_READER_BLOCK_LIMBS);
  if (!r->buffer) return fail_with(r, st, DR_NO_MEMORY, 0);
  r->block_len = r->in_buffer = 0;
  return r;
}

int64_t digit_reader_fill(digit_reader *r) {
  int64_t R = r->remaining;
  if (R <= 0) return -1;
  int64_t first = R >= DIGIT_READER_BLOCK_LIMBS ? R - DIGIT_READER_BLOCK_LIMBS : 0;
  int64_t count = R - first;
  if (!read_limbs(r, r->buffer, first, count)) return -2;
  r->remaining = first;
  r->in_buffer = r->block_len = count;
  return count;
}

// Takes the next limb downwards into r->limb; 0, or what digit_reader_fill
// returned (-1 at the end of the number, -2 on a failed read).
static int next_limb(digit_reader *r) {
  if (r->in_buffer == 0) {
    int64_t got = digit_reader_fill(r);
    if (got < 0) return (int)got;
  }
  r->in_buffer--;
  r->limb = r->buffer[r->in_buffer];
  return 0;
}

int digit_reader_next(digit_reader *r) {
  int d;
  if (r->base == 10) {
    if (r->left == 0) {
      int e = next_limb(r);
      if (e < 0) return e;
      uint64_t v = r->limb;
      for (int i = 0; i < 19; i++) {
        r->digits[i] = (char)(v % 10);
        v /= 10;
      }
      r->left = 19 - (int)r->skip;
      r->skip = 0;
    }
    d = r->digits[r->left - 1];
    r->left--;
  } else {
    if (r->left == 0) {
      int e = next_limb(r);
      if (e < 0) return e;
      r->left = 64 - (int)r->skip;
      r->skip = 0;
    }
    d = (int)((r->limb >> (r->left - r->bits)) & r->mask);
    r->left -= r->bits;
  }
  return d <= 9 ? '0' + d : 'A' + d - 10;
}

void digit_reader_free(digit_reader *r) {
  if (!r) return;
  if (r->file) fclose(r->file);
  free(r->buffer);
  free(r);
}

#include "digit_reader.h"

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
static int seek64(FILE *f, int64_t offset) {
#ifdef _WIN32
  return _fseeki64(f, offset, SEEK_SET);
#else
  return fseeko(f, (off_t)offset, SEEK_SET);
#endif
}

digit_reader *digit_reader_open(const char *path, int base, int64_t a) {
  if ((base != 2 && base != 10 && base != 16) || a < 0) return NULL;
  digit_reader *r = (digit_reader *)calloc(1, sizeof(digit_reader));
  if (!r) return NULL;
  r->base = base;
  r->file = fopen(path, "rb");
  if (!r->file) goto fail;
  if (fread(r->header, 1, DIGIT_READER_HEADER_BYTES, r->file) != DIGIT_READER_HEADER_BYTES)
    goto fail;
  if (memcmp(r->header + HDR_MAGIC, number_table_magic, 8) != 0) goto fail;
  if (header_word(r->header, HDR_KIND) != DIGIT_READER_KIND_FLOAT) goto fail;
  {
    int64_t len = header_word(r->header, HDR_LEN);
    int64_t expn = header_word(r->header, HDR_EXPONENT);
    if (expn < 0) goto fail;
    int64_t per_limb = 19;
    if (base != 10) {
      r->bits = base == 2 ? 1 : 4;
      r->mask = (uint64_t)base - 1;
      per_limb = 64;
      // a counts bits from here on; a position this far out lies beyond any file.
      if (a > INT64_MAX / r->bits) goto fail;
      a *= r->bits;
    }
    // remaining = len - (expn + a / per_limb), without overflowing on a
    // corrupt header: both subtrahends are non-negative.
    int64_t limb_index = a / per_limb;
    if (len <= expn || len - expn <= limb_index) goto fail;
    r->remaining = len - expn - limb_index;
    r->skip = a % per_limb;
  }
  r->buffer = (uint64_t *)malloc(sizeof(uint64_t) * DIGIT_READER_BLOCK_LIMBS);
  if (!r->buffer) goto fail;
  r->block_len = r->in_buffer = 0;
  return r;
fail:
  digit_reader_free(r);
  return NULL;
}

int64_t digit_reader_fill(digit_reader *r) {
  int64_t R = r->remaining;
  if (R <= 0) return -1;
  int64_t first = R >= DIGIT_READER_BLOCK_LIMBS ? R - DIGIT_READER_BLOCK_LIMBS : 0;
  int64_t count = R - first;
  // Limbs are little-endian on disk, as on every host this tool is built for.
  if (seek64(r->file, DIGIT_READER_DATA_OFFSET + 8 * first) != 0 ||
      fread(r->buffer, sizeof(uint64_t), (size_t)count, r->file) != (size_t)count) {
    fprintf(stderr, "vexadump: short read of limbs [%lld, %lld)\n", (long long)first,
            (long long)R);
    abort();
  }
  r->remaining = first;
  r->in_buffer = r->block_len = count;
  return count;
}

// Takes the next limb downwards into r->limb; false at the end of the number.
static bool next_limb(digit_reader *r) {
  if (r->in_buffer == 0 && digit_reader_fill(r) < 0) return false;
  r->in_buffer--;
  r->limb = r->buffer[r->in_buffer];
  return true;
}

int digit_reader_next(digit_reader *r) {
  int d;
  if (r->base == 10) {
    if (r->left == 0) {
      if (!next_limb(r)) return -1;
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
      if (!next_limb(r)) return -1;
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

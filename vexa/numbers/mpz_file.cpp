// Integers as number-table files: the header's kind, sign and exponent.
#include <cstring>

#include "numbers/numbers_internal.h"

// Header offsets of the fields filled by the number's own layer.
constexpr int HDR_KIND = 24;
constexpr int HDR_SIGN = 32;
constexpr int HDR_RESERVED = 40;
constexpr int HDR_EXPN = 48;

static void put_i64(uint8_t *h, int off, int64_t v) {
  uint64_t u = (uint64_t)v;
  for (int i = 0; i < 8; i++) h[off + i] = (uint8_t)(u >> (8 * i));
}

static int64_t get_i64(const uint8_t *h, int off) {
  uint64_t u = 0;
  for (int i = 0; i < 8; i++) u |= (uint64_t)h[off + i] << (8 * i);
  return (int64_t)u;
}

void mpz_save(mp_int *z) {
  uint8_t header[MP_FILE_HEADER_SIZE];
  memset(header, 0, sizeof header);
  put_i64(header, HDR_KIND, MP_KIND_INT);
  put_i64(header, HDR_SIGN, z->negative);
  put_i64(header, HDR_RESERVED, 0);
  put_i64(header, HDR_EXPN, 0);
  mpt_update_disk(z, header);
}

int mpz_load(mp_int *z, const char *path) {
  uint8_t header[MP_FILE_HEADER_SIZE];
  if (mpt_load_disk(z, header, path) != 0) return -1;
  if (get_i64(header, HDR_KIND) != MP_KIND_INT) {
    // Not an integer: give up the table without deleting the file, undoing
    // what the load reserved for it.
    mp_mem_account(MP_ROW_DISK, -8 * z->size);
    mp_free(z->filename, MP_TAG_MPX);
    memset((void *)z, 0, sizeof(mp_int));
    return -1;
  }
  z->negative = get_i64(header, HDR_SIGN) != 0;
  return 0;
}

// Floating-point numbers as number-table files: kind 2, with the sign and the
// exponent in the header.
#include <cstring>

#include "numbers/numbers_internal.h"
#include "numbers/mpf_internal.h"

// Header fields filled here; the table layer fills magic, len and size.
constexpr int HDR_KIND = 24;
constexpr int HDR_SIGN = 32;
constexpr int HDR_RESERVED = 40;
constexpr int HDR_EXPN = 48;

static void put64(uint8_t *p, int64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)((uint64_t)v >> (8 * i));
}

static int64_t get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
  return (int64_t)v;
}

void mpf_save(mp_float *x) {
  uint8_t header[MP_FILE_HEADER_SIZE];
  memset(header, 0, sizeof header);
  put64(header + HDR_KIND, MP_KIND_FLOAT);
  put64(header + HDR_SIGN, (int64_t)x->negative);
  put64(header + HDR_RESERVED, 0);
  put64(header + HDR_EXPN, x->expn);
  mpt_update_disk(x, header);
}

int mpf_load(mp_float *x, const char *path) {
  // Whatever x held is released; an all-zero (cleared) record holds nothing.
  if (x->limbs != nullptr || x->filename != nullptr) mpt_clear(x);
  uint8_t header[MP_FILE_HEADER_SIZE];
  mpt_load_disk(x, header, path);
  if (get64(header + HDR_KIND) != MP_KIND_FLOAT) {
    // Not ours: give the file back untouched and leave x an empty number.
    mp_mem_account(MP_ROW_DISK, -8 * x->size);
    mp_free(x->filename, MP_TAG_MPX);
    mpf_init(x);
    return -1;
  }
  x->negative = get64(header + HDR_SIGN) != 0 ? 1 : 0;
  x->expn = get64(header + HDR_EXPN);
  return 0;
}

// Floating-point numbers as number-table files: kind 2, with the sign and the
// exponent in the header.
#include <cstring>

#include "numbers/numbers_internal.h"
#include "numbers/mpf_internal.h"

void mpf_save(mp_float *x) {
  uint8_t header[MP_FILE_HEADER_SIZE];
  memset(header, 0, sizeof header);
  mpt_header_set(header, MP_KIND_FLOAT, x->negative, x->expn);
  mpt_update_disk(x, header);
}

int mpf_load(mp_float *x, const char *path) {
  // Whatever x held is released; an all-zero (cleared) record holds nothing.
  if (x->limbs != nullptr || x->filename != nullptr) mpt_clear(x);
  uint8_t header[MP_FILE_HEADER_SIZE];
  mpt_load_disk(x, header, path);
  int64_t kind, expn;
  int negative;
  mpt_header_get(header, &kind, &negative, &expn);
  if (kind != MP_KIND_FLOAT) {
    // Not ours: give the file back untouched and leave x an empty number.
    mpt_unload_disk(x);
    mpf_init(x);
    return -1;
  }
  x->negative = negative;
  x->expn = expn;
  return 0;
}

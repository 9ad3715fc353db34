// Integers as number-table files: kind 1 and the sign in the header.
#include <cstring>

#include "numbers/numbers_internal.h"

void mpz_save(mp_int *z) {
  uint8_t header[MP_FILE_HEADER_SIZE];
  memset(header, 0, sizeof header);
  mpt_header_set(header, MP_KIND_INT, z->negative, 0);
  mpt_update_disk(z, header);
}

int mpz_load(mp_int *z, const char *path) {
  uint8_t header[MP_FILE_HEADER_SIZE];
  if (mpt_load_disk(z, header, path) != 0) return -1;
  int64_t kind, expn;
  int negative;
  mpt_header_get(header, &kind, &negative, &expn);
  if (kind != MP_KIND_INT) {
    // Not an integer: give up the table without deleting the file.
    mpt_unload_disk(z);
    z->negative = 0;
    return -1;
  }
  z->negative = negative;
  return 0;
}

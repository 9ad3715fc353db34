// Limb operations built on the carry chains: absolute difference, the
// sum/difference butterfly of long operands, and the integer square root of
// a word.
#include <cmath>
#include <cstring>

#include "limbs/limbs_internal.h"
#include "limbs/mp_limb_impl.h"

namespace {
// Limbs of the stack buffer that holds the sum while the butterfly
// overwrites b.
constexpr int64_t BUTTERFLY_CHUNK = 1024;
}  // namespace

int mp_sub_abs(mp_limb *r, const mp_limb *a, int64_t na, const mp_limb *b,
               int64_t nb) {
  VX_ASSERT(na >= nb);
  if (nb < 0) nb = 0;
  if (na > nb && mp_find_last_ne(a + nb, na - nb, 0) >= 0) {
    mp_limb borrow = mp_sub(r, a, b, nb, 0);
    if (r != a) memcpy(r + nb, a + nb, (na - nb) * sizeof(mp_limb));
    mp_sub_ui(r + nb, borrow, na - nb);
    return 0;
  }
  if (na > nb) memset(r + nb, 0, (na - nb) * sizeof(mp_limb));
  // Limbs above the highest difference are equal and give zero.
  int64_t i = nb - 1;
  while (i >= 0 && a[i] == b[i]) i--;
  int64_t len = i + 1;
  if (len < nb) memset(r + len, 0, (nb - len) * sizeof(mp_limb));
  if (i >= 0 && a[i] < b[i]) {
    mp_sub(r, b, a, len, 0);
    return 1;
  }
  mp_sub(r, a, b, len, 0);
  return 0;
}

void mp_butterfly(mp_limb *a, mp_limb *b, int64_t n, mp_limb *ca,
                  mp_limb *cb) {
  mp_limb sum[BUTTERFLY_CHUNK];
  for (int64_t off = 0; off < n; off += BUTTERFLY_CHUNK) {
    int64_t len = n - off < BUTTERFLY_CHUNK ? n - off : BUTTERFLY_CHUNK;
    *ca = mp_add(sum, a + off, b + off, len, *ca);
    *cb = mp_sub(b + off, a + off, b + off, len, *cb);
    memcpy(a + off, sum, len * sizeof(mp_limb));
  }
}

uint64_t mp_isqrt(uint64_t x) {
  uint64_t r = (uint64_t)std::sqrt((double)x);
  // Above 2^52 the conversion to double rounds, which can leave the root one
  // off; settle it exactly (r*r must stay below 2^64).
  const uint64_t max_root = 0xffffffffULL;
  if (r > max_root) r = max_root;
  while (r * r > x) r--;
  while (r < max_root && (r + 1) * (r + 1) <= x) r++;
  return r;
}

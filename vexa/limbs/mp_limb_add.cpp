// Carry chains on limb arrays: addition and subtraction of equal-length
// arrays, single-limb increments, shifts, comparisons and searches.
// mp_add and mp_sub are the hottest loops of the program, so on x86-64 they
// run the four-limb adc/sbb chains of mp_limb_x86.cpp; other targets use the
// portable code.
#include "limbs/limbs_internal.h"
#include "limbs/mp_limb_impl.h"

// With carry 0 or 1, at most one of the two additions wraps, because a[i] + 1 wraps only to 0. The
// OR of the two flags is then the carry out.
mp_limb mp_add_portable(mp_limb *r, const mp_limb *a, const mp_limb *b,
                        int64_t n, mp_limb carry) {
  for (int64_t i = 0; i < n; i++) {
    mp_limb s = a[i] + carry;
    mp_limb c1 = s < carry;
    mp_limb t = s + b[i];
    carry = c1 | (t < s);
    r[i] = t;
  }
  return carry;
}

// With borrow 0 or 1, the two flags are never both set, because x < y leaves d >= 1.
mp_limb mp_sub_portable(mp_limb *r, const mp_limb *a, const mp_limb *b,
                        int64_t n, mp_limb borrow) {
  for (int64_t i = 0; i < n; i++) {
    mp_limb x = a[i], y = b[i];
    mp_limb d = x - y;
    mp_limb b1 = x < y;
    r[i] = d - borrow;
    borrow = b1 | (d < borrow);
  }
  return borrow;
}

mp_limb mp_add(mp_limb *r, const mp_limb *a, const mp_limb *b, int64_t n,
               mp_limb carry) {
#if defined(MP_LIMB_X86_KERNELS)
  return mp_add_n_x86(r, a, b, n, carry);
#else
  return mp_add_portable(r, a, b, n, carry);
#endif
}

mp_limb mp_sub(mp_limb *r, const mp_limb *a, const mp_limb *b, int64_t n,
               mp_limb borrow) {
#if defined(MP_LIMB_X86_KERNELS)
  return mp_sub_n_x86(r, a, b, n, borrow);
#else
  return mp_sub_portable(r, a, b, n, borrow);
#endif
}

mp_limb mp_add_ui(mp_limb *r, mp_limb v, int64_t n) {
  // With no limbs to add into, v is returned whole as the carry.
  if (n < 1) return v;
  mp_limb x = r[0] + v;
  r[0] = x;
  // x >= v exactly when r[0] + v did not wrap. Otherwise the carry ripples up and stops at the
  // first limb that does not wrap to zero. A return of 1 means every limb wrapped.
  if (x >= v) return 0;
  for (int64_t i = 1; i < n; i++)
    if (++r[i] != 0) return 0;
  return 1;
}

mp_limb mp_sub_ui(mp_limb *r, mp_limb v, int64_t n) {
  if (n < 1) return v;
  mp_limb x = r[0];
  r[0] = x - v;
  if (x >= v) return 0;
  for (int64_t i = 1; i < n; i++)
    if (r[i]-- != 0) return 0;
  return 1;
}

mp_limb mp_shl(mp_limb *r, const mp_limb *a, int64_t n, int shift,
               mp_limb c) {
  VX_ASSERT(shift >= 1 && shift < (1 << 6));
  int back = 64 - shift;
  for (int64_t i = 0; i < n; i++) {
    mp_limb x = a[i];
    r[i] = (x << shift) | c;
    // back is in 1..63, so both shifts are defined, and the bits leaving the top of each limb
    // become the low bits of the next limb.
    c = x >> back;
  }
  return c;
}

mp_limb mp_shr(mp_limb *r, const mp_limb *a, int64_t n, int shift,
               mp_limb c) {
  VX_ASSERT(shift >= 1 && shift < (1 << 6));
  if (n < 1) return c;
  int back = 64 - shift;
  for (int64_t i = n - 1; i >= 0; i--) {
    mp_limb x = a[i];
    r[i] = (x >> shift) | (c << back);
    c = x;
  }
  // The bits shifted out of a[0] come back left-aligned. For example, shift 1 with an odd a[0]
  // returns 2^63.
  return c << back;
}

int mp_cmp(const mp_limb *a, const mp_limb *b, int64_t n, int64_t *idx) {
  for (int64_t i = n - 1; i >= 0; i--) {
    if (a[i] != b[i]) {
      *idx = i;
      return a[i] > b[i] ? 1 : -1;
    }
  }
  *idx = -1;
  return 0;
}

int64_t mp_find_first_ne(const mp_limb *a, int64_t n, mp_limb v) {
  for (int64_t i = 0; i < n; i++)
    if (a[i] != v) return i;
  return -1;
}

int64_t mp_find_last_ne(const mp_limb *a, int64_t n, mp_limb v) {
  for (int64_t i = n - 1; i >= 0; i--)
    if (a[i] != v) return i;
  return -1;
}

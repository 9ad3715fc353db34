// Carry chains on limb arrays: addition and subtraction of equal-length
// arrays, single-limb increments, shifts, comparisons and searches.
// mp_add and mp_sub are the hottest loops of the program, so on x86-64 they
// run a four-limb adc/sbb chain in assembly; the tail of n mod 4 limbs and
// other targets use the portable code.
#include "mplib/mp_internal.h"
#include "mplib/mp_limb_impl.h"

// Adds a, b and the incoming carry (0 or 1) limb by limb. a[i] and b[i] are read before r[i] is
// written, so r may equal a or b. a[i] + carry wraps only when a[i] is all ones and carry is 1; s
// is then 0 and s + b[i] cannot wrap, so c1 and the second carry are never both 1.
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

// The borrow is kept out of x - y so each step has at most one wrap. d < borrow only when d is 0
// and borrow is 1, which needs x == y, so b1 is 0 then. Example: x = y = 5 with borrow 1 gives
// r[i] = 2^64 - 1 and borrow 1.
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

#if defined(__x86_64__)
// blocks >= 1 groups of four limbs.  Every limb of a block is loaded before
// the block is stored, so r may equal a or b.
static inline mp_limb add_blocks_x86(mp_limb *r, const mp_limb *a,
                                     const mp_limb *b, uint64_t blocks,
                                     mp_limb carry) {
  mp_limb t0, t1, t2, t3;
  // negq sets CF exactly when the carry is nonzero. movl leaves the flags alone, so the closing
  // adcq turns the final CF into a 0 or 1 limb.
  __asm__ volatile(
      "negq %[c]\n\t"  // CF = (carry != 0)
      ".p2align 4\n"
      "1:\n\t"
      "movq (%[a]), %[t0]\n\t"
      "adcq (%[b]), %[t0]\n\t"
      "movq 8(%[a]), %[t1]\n\t"
      "adcq 8(%[b]), %[t1]\n\t"
      "movq 16(%[a]), %[t2]\n\t"
      "adcq 16(%[b]), %[t2]\n\t"
      "movq 24(%[a]), %[t3]\n\t"
      "adcq 24(%[b]), %[t3]\n\t"
      "movq %[t0], (%[r])\n\t"
      "movq %[t1], 8(%[r])\n\t"
      "movq %[t2], 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      "leaq 32(%[a]), %[a]\n\t"
      "leaq 32(%[b]), %[b]\n\t"
      "leaq 32(%[r]), %[r]\n\t"
      "decq %[k]\n\t"  // dec leaves CF alone
      "jnz 1b\n\t"
      "movl $0, %k[c]\n\t"
      "adcq %[c], %[c]\n\t"
      : [r] "+r"(r), [a] "+r"(a), [b] "+r"(b), [k] "+r"(blocks),
        [c] "+r"(carry), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2),
        [t3] "=&r"(t3)
      :
      : "cc", "memory");
  return carry;
}

static inline mp_limb sub_blocks_x86(mp_limb *r, const mp_limb *a,
                                     const mp_limb *b, uint64_t blocks,
                                     mp_limb borrow) {
  mp_limb t0, t1, t2, t3;
  // The borrow rides CF through the sbb chain the same way, and it leaves as 0 or 1.
  __asm__ volatile(
      "negq %[c]\n\t"
      ".p2align 4\n"
      "1:\n\t"
      "movq (%[a]), %[t0]\n\t"
      "sbbq (%[b]), %[t0]\n\t"
      "movq 8(%[a]), %[t1]\n\t"
      "sbbq 8(%[b]), %[t1]\n\t"
      "movq 16(%[a]), %[t2]\n\t"
      "sbbq 16(%[b]), %[t2]\n\t"
      "movq 24(%[a]), %[t3]\n\t"
      "sbbq 24(%[b]), %[t3]\n\t"
      "movq %[t0], (%[r])\n\t"
      "movq %[t1], 8(%[r])\n\t"
      "movq %[t2], 16(%[r])\n\t"
      "movq %[t3], 24(%[r])\n\t"
      "leaq 32(%[a]), %[a]\n\t"
      "leaq 32(%[b]), %[b]\n\t"
      "leaq 32(%[r]), %[r]\n\t"
      "decq %[k]\n\t"
      "jnz 1b\n\t"
      "movl $0, %k[c]\n\t"
      "adcq %[c], %[c]\n\t"
      : [r] "+r"(r), [a] "+r"(a), [b] "+r"(b), [k] "+r"(blocks),
        [c] "+r"(borrow), [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2),
        [t3] "=&r"(t3)
      :
      : "cc", "memory");
  return borrow;
}
#endif

mp_limb mp_add(mp_limb *r, const mp_limb *a, const mp_limb *b, int64_t n,
               mp_limb carry) {
#if defined(__x86_64__)
  // When n < 1 no limb is touched and the incoming carry is returned as it came.
  if (n < 1) return carry;
  // The blocks cover n rounded down to a multiple of four. Example: n = 11 gives 2 blocks of 8
  // limbs, and the portable loop finishes the last 3 with the block carry.
  uint64_t blocks = (uint64_t)n >> 2;
  if (blocks) carry = add_blocks_x86(r, a, b, blocks, carry);
  int64_t done = (int64_t)blocks * 4;
  return mp_add_portable(r + done, a + done, b + done, n - done, carry);
#else
  return mp_add_portable(r, a, b, n, carry);
#endif
}

mp_limb mp_sub(mp_limb *r, const mp_limb *a, const mp_limb *b, int64_t n,
               mp_limb borrow) {
#if defined(__x86_64__)
  if (n < 1) return borrow;
  uint64_t blocks = (uint64_t)n >> 2;
  if (blocks) borrow = sub_blocks_x86(r, a, b, blocks, borrow);
  int64_t done = (int64_t)blocks * 4;
  return mp_sub_portable(r + done, a + done, b + done, n - done, borrow);
#else
  return mp_sub_portable(r, a, b, n, borrow);
#endif
}

// Returns v itself when n < 1. Otherwise it returns 1 only when the carry leaves the top limb.
// Example: r = {2^64-1, 2^64-1} with v = 1 becomes {0, 0} and returns 1.
mp_limb mp_add_ui(mp_limb *r, mp_limb v, int64_t n) {
  if (n < 1) return v;
  mp_limb x = r[0] + v;
  r[0] = x;
  if (x >= v) return 0;
  for (int64_t i = 1; i < n; i++)
    if (++r[i] != 0) return 0;
  return 1;
}

// A limb that was 0 before the decrement wraps, so the borrow moves on to the next limb; the first
// nonzero limb stops it.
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
  // A shift of 0 is excluded because x >> 64 is undefined.
  VX_ASSERT(shift >= 1 && shift < (1 << 6));
  int back = 64 - shift;
  // c fills the low shift bits of r[0]. Going upward with a[i] read before r[i] is written lets r
  // equal a.
  for (int64_t i = 0; i < n; i++) {
    mp_limb x = a[i];
    r[i] = (x << shift) | c;
    c = x >> back;
  }
  return c;
}

// Runs from the top down. c is the limb above a[n-1], and its low shift bits enter the top of
// r[n-1]. The return value is the shift bits dropped from a[0], placed at the top of a limb. When
// n < 1, c comes back without the shift.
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
  return c << back;
}

int mp_cmp(const mp_limb *a, const mp_limb *b, int64_t n, int64_t *idx) {
  // Scans from the most significant limb. idx gets the highest differing index, or -1 when the
  // arrays are equal.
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

// With v = 0 this finds the top nonzero limb. It returns -1 when every limb equals v or n < 1.
int64_t mp_find_last_ne(const mp_limb *a, int64_t n, mp_limb v) {
  for (int64_t i = n - 1; i >= 0; i--)
    if (a[i] != v) return i;
  return -1;
}

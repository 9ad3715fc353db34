/*
 * Wraps GMP's mpn primitives behind plain uint64_t arrays so that tests can compare the library's
 * limb routines against them. Each wrapper casts the pointers to GMP's types and calls one or two
 * mpn functions. When n <= 0 it touches nothing and returns the incoming carry, borrow or value
 * unchanged.
 */
#include "oracle_mpn.h"

#include <gmp.h>

#include <vector>

// The pointer casts from uint64_t to mp_ptr below are only valid when GMP's limb has this width.
static_assert(sizeof(mp_limb_t) == sizeof(uint64_t), "64-bit limbs expected");

uint64_t ref_add_n(uint64_t *r, const uint64_t *a, const uint64_t *b,
                   int64_t n, uint64_t carry) {
  if (n <= 0) return carry;
  mp_limb_t c = mpn_add_n((mp_ptr)r, (mp_srcptr)a, (mp_srcptr)b, n);
  // mpn_add_n takes no carry in, so the incoming carry is added in a second pass. A carry from the
  // first pass leaves r at most B^n - 2, so the second pass cannot carry too and c stays 0 or 1.
  if (carry) c += mpn_add_1((mp_ptr)r, (mp_srcptr)r, n, 1);
  return c;
}

uint64_t ref_sub_n(uint64_t *r, const uint64_t *a, const uint64_t *b,
                   int64_t n, uint64_t borrow) {
  if (n <= 0) return borrow;
  mp_limb_t c = mpn_sub_n((mp_ptr)r, (mp_srcptr)a, (mp_srcptr)b, n);
  // Likewise, a borrow from mpn_sub_n leaves r at least 1, so subtracting the incoming borrow
  // cannot borrow again.
  if (borrow) c += mpn_sub_1((mp_ptr)r, (mp_srcptr)r, n, 1);
  return c;
}

uint64_t ref_add_1(uint64_t *r, int64_t n, uint64_t v) {
  if (n <= 0) return v;
  return mpn_add_1((mp_ptr)r, (mp_srcptr)r, n, v);
}

uint64_t ref_sub_1(uint64_t *r, int64_t n, uint64_t v) {
  if (n <= 0) return v;
  return mpn_sub_1((mp_ptr)r, (mp_srcptr)r, n, v);
}

uint64_t ref_lshift(uint64_t *r, const uint64_t *a, int64_t n, int s,
                    uint64_t c) {
  if (n <= 0) return c;
  mp_limb_t out = mpn_lshift((mp_ptr)r, (mp_srcptr)a, n, s);
  // mpn_lshift shifts zeros in at the bottom, so the incoming bits are ORed into r[0] afterwards;
  // this needs c < 2^s.
  r[0] |= c;
  return out;
}

uint64_t ref_mul_1(uint64_t *r, const uint64_t *a, int64_t n, uint64_t v) {
  if (n <= 0) return 0;
  return mpn_mul_1((mp_ptr)r, (mp_srcptr)a, n, v);
}

uint64_t ref_divrem_1(uint64_t *q, const uint64_t *a, int64_t n, uint64_t d,
                      uint64_t rem) {
  // The incoming remainder is the limb above a; it is below d, so the
  // quotient limb above q[n-1] is zero.
  std::vector<mp_limb_t> x(a, a + n), y(n + 1);
  x.push_back(rem);
  mp_limb_t r = mpn_divrem_1(y.data(), 0, x.data(), n + 1, d);
  for (int64_t i = 0; i < n; i++) q[i] = y[i];
  return r;
}

uint64_t ref_mod_1(const uint64_t *a, int64_t n, uint64_t d, uint64_t rem) {
  std::vector<mp_limb_t> x(a, a + n);
  x.push_back(rem);
  // With rem appended as the top limb, x is rem*B^n + a; for n = 0 this is just rem mod d.
  return mpn_mod_1(x.data(), n + 1, d);
}

int ref_cmp(const uint64_t *a, const uint64_t *b, int64_t n) {
  if (n <= 0) return 0;
  int c = mpn_cmp((mp_srcptr)a, (mp_srcptr)b, n);
  // mpn_cmp promises only the sign of its result, so it is folded to -1, 0 or 1.
  return c > 0 ? 1 : c < 0 ? -1 : 0;
}

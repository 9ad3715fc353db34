// GMP references of tune.cpp (see tune_gmp.h).
#include "tune_gmp.h"

#include <gmp.h>

// Checks GMP's mpn multiplication and truncating division on raw 64-bit limb arrays, and tests
// exactly whether a float result r is close to a - b*c. The assertion lets uint64_t arrays be
// passed as GMP limb arrays.
static_assert(sizeof(mp_limb_t) == sizeof(uint64_t), "64-bit GMP limbs");

void gmp_mul(uint64_t *r, const uint64_t *a, int64_t na, const uint64_t *b,
             int64_t nb) {
  mpn_mul((mp_ptr)r, (mp_srcptr)a, na, (mp_srcptr)b, nb);
}

void gmp_tdiv_qr(uint64_t *q, uint64_t *r, const uint64_t *a, int64_t na,
                 const uint64_t *b, int64_t nb) {
  // The third argument (qxn) must be zero for mpn_tdiv_qr.
  mpn_tdiv_qr((mp_ptr)q, (mp_ptr)r, 0, (mp_srcptr)a, na, (mp_srcptr)b, nb);
}

// z = x * B^(x.expn - x.len - low): x as an integer in units of B^low.
static void scaled(mpz_t z, const gmp_float_view &x, int64_t low) {
  // Limbs are read least significant first, 8 bytes each, in native byte order.
  mpz_import(z, x.len, -1, 8, 0, 0, x.limbs);
  mpz_mul_2exp(z, z, 64 * (x.expn - x.len - low));
  if (x.negative) mpz_neg(z, z);
}

bool gmp_sub_mul_close(const gmp_float_view &r, const gmp_float_view &a,
                       const gmp_float_view &b, const gmp_float_view &c,
                       int64_t tol_expn) {
  // Everything in units of the lowest limb present.
  int64_t bc_low = (b.expn - b.len) + (c.expn - c.len);
  int64_t low = a.expn - a.len;
  if (bc_low < low) low = bc_low;
  if (r.len > 0 && r.expn - r.len < low) low = r.expn - r.len;
  if (tol_expn < low) low = tol_expn;
  mpz_t zr, za, zb, zc, tol;
  mpz_inits(zr, za, zb, zc, tol, nullptr);
  scaled(za, a, low);
  scaled(zb, b, b.expn - b.len);
  scaled(zc, c, c.expn - c.len);
  mpz_mul(zb, zb, zc);
  // The product's lowest limb sits at bc_low, which is at or above low. For example, bc_low = -3
  // and low = -4 shifts left by 64 bits.
  mpz_mul_2exp(zb, zb, 64 * (bc_low - low));
  mpz_sub(za, za, zb);   // a - b*c
  // If r has no limbs, zr stays 0 from mpz_inits, so r counts as zero.
  if (r.len > 0) scaled(zr, r, low);
  mpz_sub(zr, zr, za);
  mpz_abs(zr, zr);
  mpz_set_ui(tol, 1);
  mpz_mul_2exp(tol, tol, 64 * (tol_expn - low));
  bool ok = mpz_cmp(zr, tol) < 0;
  mpz_clears(zr, za, zb, zc, tol, nullptr);
  return ok;
}

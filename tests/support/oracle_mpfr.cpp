/*
 * MPFR references for the library's floats, which are a limb mantissa under an exponent counted in
 * limbs. Operands enter exactly through set_exact, and each operation rounds once toward zero at
 * p+1 limbs. top_limbs then cuts the result to p limbs with a nonzero top limb. The distance
 * helpers measure errors, and fref_str prints values for messages.
 */
#include "oracle_mpfr.h"

#include <gmp.h>
#include <mpfr.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int64_t LIMB_BITS = 64;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // This rounds toward minus infinity where C truncates: floor_div(-1, 64) is -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Bits that hold x exactly.
mpfr_prec_t exact_prec(const FloatRef &x) {
  // Each limb takes 64 bits, and an empty mantissa still needs MPFR's minimum precision.
  return std::max<mpfr_prec_t>(LIMB_BITS * (mpfr_prec_t)x.m.size(),
                               MPFR_PREC_MIN);
}

// v = x exactly; v is initialised here.
void set_exact(mpfr_t v, const FloatRef &x) {
  mpfr_init2(v, exact_prec(x));
  mpz_t z;
  mpz_init(z);
  if (!x.m.empty())
    mpz_import(z, x.m.size(), -1, sizeof(uint64_t), 0, 0, x.m.data());
  mpfr_set_z(v, z, MPFR_RNDN);   // exact at this precision
  // Scaling by a power of two changes only the exponent, so the value stays exact.
  mpfr_mul_2si(v, v, LIMB_BITS * (x.expn - (int64_t)x.m.size()), MPFR_RNDN);
  if (x.negative) mpfr_neg(v, v, MPFR_RNDN);
  mpz_clear(z);
}

// The top p limbs of v, cut toward zero.  v must already be cut toward zero
// to at least 64*p bits (then cutting it again is the cut of the exact
// value).
FloatRef top_limbs(const mpfr_t v, int64_t p) {
  FloatRef r;
  // Zero returns a default-constructed FloatRef.
  if (mpfr_zero_p(v)) return r;
  int64_t e2 = mpfr_get_exp(v);   // 2^(e2-1) <= |v| < 2^e2
  // e is ceil(e2/64), so 2^(64(e-1)) <= |v| < 2^(64e) and the top limb is nonzero. For example, e2
  // 1 gives 1, e2 0 gives 0 and e2 65 gives 2.
  int64_t e = floor_div(e2 + LIMB_BITS - 1, LIMB_BITS);
  mpfr_t t;
  mpfr_init2(t, mpfr_get_prec(v));
  mpfr_abs(t, v, MPFR_RNDN);
  // This moves the top p limbs above the binary point. The integer part is then below 2^(64p) and
  // fits the p zeroed limbs that the export fills.
  mpfr_mul_2si(t, t, LIMB_BITS * (p - e), MPFR_RNDN);
  mpz_t z;
  mpz_init(z);
  mpfr_get_z(z, t, MPFR_RNDZ);
  r.m.assign(p, 0);
  size_t count = 0;
  mpz_export(r.m.data(), &count, -1, sizeof(uint64_t), 0, 0, z);
  r.expn = e;
  r.negative = mpfr_signbit(v) ? 1 : 0;
  mpz_clear(z);
  mpfr_clear(t);
  return r;
}

// The result keeps one limb beyond p, so the single rounding toward zero leaves more than the 64*p
// bits that top_limbs needs.
mpfr_prec_t result_prec(int64_t p) { return LIMB_BITS * (p + 1); }

}  // namespace

// op(a, b) from exact operands, cut to the top p limbs.
static FloatRef binary_ref(const FloatRef &a, const FloatRef &b, int64_t p,
                           int (*op)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t)) {
  mpfr_t x, y, r;
  set_exact(x, a);
  set_exact(y, b);
  mpfr_init2(r, result_prec(p));
  // The operands are exact, so this is the only rounding before the cut.
  op(r, x, y, MPFR_RNDZ);
  FloatRef out = top_limbs(r, p);
  mpfr_clears(x, y, r, (mpfr_ptr)0);
  return out;
}

FloatRef fref_add(const FloatRef &a, const FloatRef &b, int64_t p,
                  bool subtract) {
  return binary_ref(a, b, p, subtract ? mpfr_sub : mpfr_add);
}

FloatRef fref_mul(const FloatRef &a, const FloatRef &b, int64_t p) {
  return binary_ref(a, b, p, mpfr_mul);
}

FloatRef fref_div(const FloatRef &a, const FloatRef &b, int64_t p) {
  return binary_ref(a, b, p, mpfr_div);
}

FloatRef fref_inv(const FloatRef &a, int64_t p) {
  mpfr_t x, r;
  set_exact(x, a);
  mpfr_init2(r, result_prec(p));
  mpfr_ui_div(r, 1, x, MPFR_RNDZ);
  FloatRef out = top_limbs(r, p);
  mpfr_clears(x, r, (mpfr_ptr)0);
  return out;
}

FloatRef fref_inv_sqrt_ui(uint64_t v, int64_t p) {
  mpfr_t x, r;
  mpfr_init2(x, LIMB_BITS);
  mpfr_set_ui(x, v, MPFR_RNDN);
  mpfr_init2(r, result_prec(p));
  // v is held exactly at 64 bits, and the result is 1/sqrt(v).
  mpfr_rec_sqrt(r, x, MPFR_RNDZ);
  FloatRef out = top_limbs(r, p);
  mpfr_clears(x, r, (mpfr_ptr)0);
  return out;
}

FloatRef fref_pow_ui(const FloatRef &a, uint64_t e, int64_t p) {
  mpfr_t x, r;
  set_exact(x, a);
  mpfr_init2(r, result_prec(p));
  mpfr_pow_ui(r, x, e, MPFR_RNDZ);
  FloatRef out = top_limbs(r, p);
  mpfr_clears(x, r, (mpfr_ptr)0);
  return out;
}

FloatRef fref_mul_2exp(const FloatRef &a, int64_t k, int64_t p) {
  mpfr_t x, r;
  set_exact(x, a);
  mpfr_init2(r, result_prec(p));
  // k counts bits, not limbs.
  mpfr_mul_2si(r, x, k, MPFR_RNDZ);
  FloatRef out = top_limbs(r, p);
  mpfr_clears(x, r, (mpfr_ptr)0);
  return out;
}

FloatRef fref_cut(const FloatRef &a, int64_t p) {
  mpfr_t x;
  set_exact(x, a);
  // No operation is applied; x is exact, so this is a truncated to p limbs.
  FloatRef out = top_limbs(x, p);
  mpfr_clear(x);
  return out;
}

double fref_distance(const FloatRef &x, const FloatRef &y,
                     int64_t unit_expn) {
  mpfr_t a, b, d;
  set_exact(a, x);
  set_exact(b, y);
  // Enough bits for the exact difference of both spans.
  int64_t top = std::max(x.expn, y.expn) + 1;
  int64_t bot = std::min(x.expn - (int64_t)x.m.size(),
                         y.expn - (int64_t)y.m.size());
  mpfr_init2(d, LIMB_BITS * (top - bot + 1));
  mpfr_sub(d, a, b, MPFR_RNDN);
  mpfr_abs(d, d, MPFR_RNDN);
  // The difference is measured in units of 2^(64*unit_expn): with unit_expn -3, a difference of
  // 2^-192 reads 1.0.
  mpfr_mul_2si(d, d, -LIMB_BITS * unit_expn, MPFR_RNDN);
  double out = mpfr_get_d(d, MPFR_RNDN);
  mpfr_clears(a, b, d, (mpfr_ptr)0);
  return out;
}

double fref_rel_distance(const FloatRef &x, const FloatRef &y) {
  mpfr_t a, b, d;
  set_exact(a, x);
  set_exact(b, y);
  int64_t top = std::max(x.expn, y.expn) + 1;
  int64_t bot = std::min(x.expn - (int64_t)x.m.size(),
                         y.expn - (int64_t)y.m.size());
  mpfr_init2(d, LIMB_BITS * (top - bot + 1));
  mpfr_sub(d, a, b, MPFR_RNDN);
  // The error is taken relative to y as |x - y| / |y|, rounded to nearest.
  mpfr_div(d, d, b, MPFR_RNDN);
  mpfr_abs(d, d, MPFR_RNDN);
  double out = mpfr_get_d(d, MPFR_RNDN);
  mpfr_clears(a, b, d, (mpfr_ptr)0);
  return out;
}

std::string fref_str(const FloatRef &x) {
  std::string s = x.negative ? "-0." : "0.";
  char buf[24];
  for (size_t i = x.m.size(); i-- > 0;) {
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)x.m[i]);
    s += buf;
    if (i) s += '_';
  }
  // The limbs are joined by '_' and followed by the limb exponent, so {1} with expn 2 gives
  // "0.0000000000000001 e2".
  snprintf(buf, sizeof buf, " e%lld", (long long)x.expn);
  s += buf;
  return s;
}

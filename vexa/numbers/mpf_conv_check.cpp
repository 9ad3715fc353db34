// Verification of a base conversion modulo the checksum modulus: the top n
// digits of the result against floor(x * b^k) computed from the binary input.
#include <cmath>

#include "numbers/numbers_internal.h"

static mp_limb check_mulmod(mp_limb a, mp_limb b) {
  return (mp_limb)(((unsigned __int128)a * b) % MP_CHECK_MODULUS);
}

static mp_limb check_addmod(mp_limb a, mp_limb b) {
  mp_limb s = a + b;
  if (s < a || s >= MP_CHECK_MODULUS) s -= MP_CHECK_MODULUS;
  return s;
}

static mp_limb check_int_residue(mp_int *z) {
  if (z->len == 0) return 0;
  return mpt_mod1(z, 0, z->len, MP_CHECK_MODULUS, 0);
}

int mpf_base_conv_check(mp_float *r, mp_float *x, mp_limb b, int64_t n) {
  if (n < 1) return 1;
  VX_ASSERT(b > MP_CHECK_MODULUS);
  const int64_t digits = n;
  n -= r->expn;   // base digits below the point
  VX_ASSERT(n >= 0);
  const int z = __builtin_ctzll(b);
  const mp_limb o = b >> z;
  const int64_t p =
      (int64_t)std::ceil(std::log2((double)o) * (double)n / 64.0 + 10.0);

  // x * b^n = (I1 + f) * o^n with I1 + f = x * 2^(z*n), an exact shift.
  mp_float t;
  mp_int I;
  mpf_init(&t);
  mpz_init(&I);
  // Magnitudes only: the digits of r are those of |x|.  The record copy
  // shares x's limbs and is only read.
  mp_float xa;
  mpf_copy_record(&xa, x);
  xa.negative = 0;
  mpf_mul_2exp(&t, &xa, (int64_t)z * n, x->len + 1);
  mpz_set_mpf(&I, &t, 1);
  const mp_limb on = pow_mod(o % MP_CHECK_MODULUS, (uint64_t)n,
                             MP_CHECK_MODULUS);
  const mp_limb c1 = check_mulmod(check_int_residue(&I), on);

  mp_float of, pw;
  mpf_init(&of);
  mpf_init(&pw);
  mpf_set_ui(&of, o);
  mpf_frac(&t, &t);
  mpf_pow_ui(&pw, &of, (uint64_t)n, p);
  mpf_mul_mod(&t, &t, &pw, p, 0);
  mpz_set_mpf(&I, &t, 1);
  const mp_limb expected = check_addmod(check_int_residue(&I), c1);
  mpf_clear(&pw);
  mpf_clear(&of);
  mpf_clear(&t);
  mpz_clear(&I);

  const int64_t m = digits < r->len ? digits : r->len;
  mp_limb actual =
      m > 0 ? mpt_rem1_base(r, r->len - m, m, MP_CHECK_MODULUS, 0, b) : 0;
  if (digits > r->len)
    actual = check_mulmod(actual, pow_mod(b % MP_CHECK_MODULUS,
                                          (uint64_t)(digits - r->len),
                                          MP_CHECK_MODULUS));
  if (expected == actual) return 1;
  printf("mpf_base_conv_check: ERROR r=%lu r1=%lu\n", (unsigned long)expected,
         (unsigned long)actual);
  // The caller may abort on a failed check; the line must not stay buffered.
  fflush(stdout);
  return 0;
}

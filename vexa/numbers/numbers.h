// numbers: signed integers, floating-point numbers, base conversion and
// result output.  Their products go through the product front end.
#pragma once

#include <cstdio>

#include "products/products.h"

// ---------------------------------------------------------------------------
// Big integers: a table plus a sign, canonical (top limb nonzero, zero has
// sign 0).  Results may alias operands unless stated.
// ---------------------------------------------------------------------------

struct mp_int : mp_table {
  int32_t negative;
};

// An empty RAM integer (zero) / release of its limbs or file.
void mpz_init(mp_int *z);
void mpz_clear(mp_int *z);
void mpz_set_ui(mp_int *r, uint64_t v);
void mpz_set_si(mp_int *r, int64_t v);
// r = a (nothing when r is a).
void mpz_set(mp_int *r, mp_int *a);
// Releases r's storage and takes over a's record; a is dead afterwards.
void mpz_move(mp_int *r, mp_int *a);
// r becomes a second record of a's storage (r's own is not released); only
// one of the two may be cleared.
void mpz_copy_record(mp_int *r, const mp_int *a);
void mpz_add(mp_int *r, mp_int *a, mp_int *b);
void mpz_sub(mp_int *r, mp_int *a, mp_int *b);
// r = a*b through mpt_mul; an operand that is also r may be consumed.
void mpz_mul(mp_int *r, mp_int *a, mp_int *b);
// r = a*2^k, k >= 0.
void mpz_mul_2exp(mp_int *r, mp_int *a, int64_t k);
// Truncated division: q = a/b toward zero, r = a - q*b with a's sign.
// q != r; b = 0 aborts.  Falls back to the floating-point path when the
// limb division lacks memory.
void mpz_divrem(mp_int *q, mp_int *r, mp_int *a, mp_int *b);
// The remainder of mpz_divrem.
void mpz_mod(mp_int *r, mp_int *a, mp_int *b);
// mpz_divrem for a, b >= 0 through a floating-point quotient, corrected by
// the remainder.  q != r.
void mpz_divrem_float(mp_int *q, mp_int *r, mp_int *a, mp_int *b);
// q = a/b when b divides a exactly.  q != b; b = 0 aborts.  Every quotient
// is checked: its length must be one of a.len - b.len, a.len - b.len + 1
// (0 only for a = 0, so a nonzero a by a longer b fails) and q*b must equal
// a modulo the prime 2^61 - 1.  A quotient that fails (a fault of the
// machine or a division that was not exact) ends the run with one line
// "computed wrong: ..." and status 1, never with a wrong quotient.
void mpz_divexact(mp_int *q, mp_int *a, mp_int *b);
// mpz_divexact for a, b >= 0 through a rounded floating-point quotient, with
// the same check, after the check of the lowest limb (q0*b0 = a0 modulo
// 2^64), whose failure is "computed wrong: ERROR: divexact failed fast case
// na=<a.len> nb=<b.len>".
void mpz_divexact_float(mp_int *q, mp_int *a, mp_int *b);
// Test hook: called, when set, with every exact quotient just before it is
// checked.  Tests damage it to see the check fire.  Null in normal runs.
typedef void (*mpz_divexact_hook_fn)(mp_int *q);
extern mpz_divexact_hook_fn mpz_divexact_fault_hook;
struct mp_float;
// Integer part of f: truncated toward zero (truncate = 1) or rounded half
// away from zero by the first fractional bit; 0 when f's exponent is <= 0.
void mpz_set_mpf(mp_int *r, mp_float *f, int truncate);
// Writes the header (kind 1, sign) into z's file, moving z to disk.
void mpz_save(mp_int *z);
// Opens a number-table file as z (which then owns the file).  -1 when the
// file is not an integer: the file stays and z holds no table.
int mpz_load(mp_int *z, const char *path);

// ---------------------------------------------------------------------------
// Big floating-point numbers: value = (-1)^negative * 0.m * B^expn
// ---------------------------------------------------------------------------

constexpr mp_limb MP_CHECK_MODULUS = 0x8765024264769eb1ULL;

struct mp_float : mp_table {
  int64_t expn;
  int32_t negative;
};

// With L = len the value is (-1)^negative * sum limbs[i] * B^(i - L + expn).
// Normal form: top limb nonzero; zero has len 0, expn 0 and sign 0.  A
// precision p (limbs, p >= 1) keeps at most the top p limbs of a result,
// cut toward zero.  Results may be an operand unless stated otherwise.

// An empty RAM number (zero) / release of its limbs or file.
void mpf_init(mp_float *x);
void mpf_clear(mp_float *x);
// r = a (nothing when r is a).
void mpf_set(mp_float *r, mp_float *a);
// Releases r's storage and takes over a's record; a is left empty.
void mpf_move(mp_float *r, mp_float *a);
// r becomes a second record of a's storage (r's own is not released); only
// one of the two may be cleared.
void mpf_copy_record(mp_float *r, const mp_float *a);
// r = the top min(p, z.len) limbs of z, expn = z.len, z's sign.
void mpf_set_mpz(mp_float *r, mp_int *z, int64_t p);
void mpf_set_ui(mp_float *r, uint64_t v);
void mpf_set_si(mp_float *r, int64_t v);
// Drops zero limbs at the top, lowering expn; all zero becomes 0.
void mpf_normalize(mp_float *x);
// Keeps the top n limbs: n < len drops low limbs; n > len moves the limbs
// up by n - len and leaves the new low limbs undefined for the caller.
void mpf_keep_top(mp_float *x, int64_t n);
// r = the fractional part of a with a's sign (0 when expn >= len).
void mpf_frac(mp_float *r, mp_float *a);
// r = a * 2^k for any k, at precision p.
void mpf_mul_2exp(mp_float *r, mp_float *a, int64_t k, int64_t p);
// r = a*b at precision p from the top min(p, len) limbs of each operand.
// check != 0 verifies the product modulo MP_CHECK_MODULUS and aborts with
// "mpf_mul_mod: CHKSUM ERROR: ..." on a mismatch.  An operand that is also
// r may be consumed by the product.
void mpf_mul_mod(mp_float *r, mp_float *a, mp_float *b, int64_t p, int check);
// r = a*v at precision p.
void mpf_mul_si(mp_float *r, mp_float *a, int64_t v, int64_t p);
// r = a + b / a - b at precision p.  Both operands are first cut to the
// result's window (p limbs below the larger exponent's top, p + 1 when the
// exponents differ by one and the magnitudes subtract), then added exactly.
// A zero operand gives the other one uncut.
void mpf_add(mp_float *r, mp_float *a, mp_float *b, int64_t p);
void mpf_sub(mp_float *r, mp_float *a, mp_float *b, int64_t p);
// r = a - b*c at precision p, for a Newton residual whose top n limbs of b*c
// are known to equal a's: b*c is then formed as a wrapped product of about
// p + 2 limbs and kept from p + 1 limbs below its top.  Only the top p limbs
// of b and c are used.  r must differ from a, b and c; b and c have one
// sign.  flags != 0 lets the product consume b's table.
void mpf_sub_mul_mp(mp_float *r, mp_float *a, mp_float *b, mp_float *c,
                    int64_t n, int64_t p, unsigned flags);
// r = a/b at precision p from the top p limbs of b; b = 0 aborts.  Below
// mp_newton_div_threshold limbs (or for divisors of at most 9 limbs) the
// exact quotient of the top p limbs cut; above, a Newton division whose
// last limb may be off by a unit.
void mpf_div(mp_float *r, mp_float *a, mp_float *b, int64_t p);
// r = 1/a at precision p (last limb within a unit); a = 0 aborts.
void mpf_inv(mp_float *r, mp_float *a, int64_t p);
// r = 1/sqrt(v) for v >= 1 at precision p (last limb within a few units).
void mpf_inv_sqrt_ui(mp_float *r, uint64_t v, int64_t p);
// r = a^e at precision p, every product cut; r must not be a.
void mpf_pow_ui(mp_float *r, mp_float *a, uint64_t e, int64_t p);
// Writes the file header (kind 2, sign, expn) into x's table, moving it to
// disk first when it is in RAM; the disk directory must be set.
void mpf_save(mp_float *x);
// Opens a number-table file as x (x's old storage is released); 0, or -1
// when the file is not of kind 2: the file stays and x is an empty number.
int mpf_load(mp_float *x, const char *path);

// Base conversion and result output
// ---------------------------------------------------------------------------

// A converted number is an mp_float whose limbs are base-b digits (each
// below b) and whose expn counts base-b digits.
constexpr mp_limb MP_BASE10 = 0x8ac7230489e80000ULL;   // 10^19

// One level of a power table: value = base^digits.
struct conv_pow {
  int64_t digits;
  mp_int value;
};

// r = x converted to base b (2 <= b): ceil(64*len(x)/log2(b)) digits,
// normalised, expn in base-b digits, x's sign.  r must not be x; x is not
// modified; r may be or go on disk.  The digits are those of |x| truncated
// except at the bottom: the lowest digit is noise and the one above it may
// be off by a few units (about 2^64 units of the last digit at most).  A
// value lying just above one with a short base-b expansion (a run of zero
// digits, rare except for sparse inputs) may come out with b-1 digits in
// place of the zeros; mpf_base_conv_check detects that.
void mpf_base_conv_output(mp_float *r, mp_float *x, mp_limb b);
// 1 when the top n base-b digits of r equal floor(|x| * b^(n - r->expn))
// modulo MP_CHECK_MODULUS (digits beyond len(r) count as zeros); otherwise
// prints "mpf_base_conv_check: ERROR r=<expected> r1=<actual>" on stdout and
// returns 0.  n < 1 returns 1.  Needs n >= r->expn and b > MP_CHECK_MODULUS
// (the driver's b = 10^19 is).  Neither number is modified.
int mpf_base_conv_check(mp_float *r, mp_float *x, mp_limb b, int64_t n);
// Power table for n >= 1 digits: K = bit length of n levels (stored in
// *count); with n_{K-1} = n and n_{k-1} = n_k / 2, level k holds
// digits = ceil(n_k / 2) and value = base^digits.  base 0 stands for 2^64.
// Release it with mpf_base_pows_free.
conv_pow *mpf_base_pows(int64_t *count, int64_t n, mp_limb base);
void mpf_base_pows_free(conv_pow *tab, int64_t count);
// Text of x on f: base 10 for converted numbers ("0." digits "e%+ld", 19
// digits a limb), base 16 for binary ones ("0x" digits "p%+ld", 16 digits a
// limb); "-" first for a negative x, "0" for zero.  At most n digits (0: all).
// Any other base is fatal.  x may be on disk; it is not modified.
void mpf_print(FILE *f, mp_float *x, int base, int64_t n);

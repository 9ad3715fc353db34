// GMP/MPFR references for base conversion: exact digits of binary numbers in
// another base and binary pi.  Plain vectors only (no gmp.h here).
#pragma once
#include <cstdint>
#include <string>

#include "oracle.h"

// x = 0.x[n-1] ... x[0] (base 2^64) * 2^(64*expn), x non-negative.

// The exponent e of x in base `base`: base^(e-1) <= x < base^e (x != 0).
int64_t ref_base_exponent(const Limbs &x, int64_t expn, uint64_t base);

// floor(x * base^(n - e)) written as base-`base` digits, least significant
// first: n digits when x < base^e (more when it is larger).
Limbs ref_base_digits(const Limbs &x, int64_t expn, uint64_t base, int64_t n,
                      int64_t e);

// |A - B| of two base-`base` digit vectors (binary limbs, normalised).
Limbs ref_base_absdiff(const Limbs &a, const Limbs &b, uint64_t base);

// floor(x * base^k) mod m, the checksum a base conversion is verified with.
uint64_t ref_base_residue(const Limbs &x, int64_t expn, uint64_t base,
                          int64_t k, uint64_t m);
// The digit vector (least significant first) read as a number, mod m.
uint64_t ref_digits_residue(const Limbs &digits, uint64_t base, uint64_t m);

// base^e (base 0 stands for 2^64).
Limbs ref_pow(uint64_t base, int64_t e);

// pi truncated to n limbs: top limb 3, then n - 1 fraction limbs
// (the mantissa of pi with expn 1).
Limbs ref_pi_limbs(int64_t n);

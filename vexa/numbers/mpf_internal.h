// Internal header of the floating-point numbers: helpers their source files
// share and the test hook of the checked product.  It does not define the
// unit name, so tests may include it.
#pragma once
#include "numbers/numbers.h"

// Called, when set, by mpf_mul_mod on every product it has just formed and
// before that product is normalised, cut and verified.  Tests install a hook
// that damages the product to show that the verification catches it.  The
// table is the product mantissa (px + py limbs, or px + 1 for a one-limb
// factor).  Process-wide; null in normal operation.
typedef void (*mpf_product_hook_fn)(mp_table *product);
extern mpf_product_hook_fn mpf_mul_mod_fault_hook;

// r = a/b cut to p limbs by schoolbook division of the top limbs.  Returns 0,
// or -1 when memory does not allow the division (r untouched).  b != 0.
int mpf_div_schoolbook(mp_float *r, mp_float *a, mp_float *b, int64_t p);

// Sets x to zero (no limbs, exponent 0, sign 0), keeping its storage record.
void mpf_set_zero(mp_float *x);

// (a * b) mod m through a 128-bit product; needs m != 0.
inline mp_limb mpf_mulmod(mp_limb a, mp_limb b, mp_limb m) {
  return (mp_limb)(((unsigned __int128)a * b) % m);
}

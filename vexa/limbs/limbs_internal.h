// Internal header of the limb layer: what its source files share beyond the
// layer's offer.
#pragma once
#include "limbs/limbs.h"

#define VX_UNIT "mplib"

// Stack scratch used by the limb primitives before they fall back to the
// accounted heap.
constexpr int64_t MP_STACK_LIMBS = 256;

// (r*B^n + a) mod (2^61 - 1), needs r < 2^61 - 1: mp_mod1's case of that
// divisor, the residue pair's pass without its sum modulo 2^64 - 1 where
// that sum is a large share of the work (short operands).
mp_limb mp_mod_p61(const mp_limb *a, int64_t n, mp_limb r);

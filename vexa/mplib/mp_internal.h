// Internal header of the mplib unit: what its source files share beyond the
// unit's public offer.
#pragma once
#include "mplib/mplib.h"

#define VX_UNIT "mplib"

// Stack scratch used by the limb primitives before they fall back to the
// accounted heap.
constexpr int64_t MP_STACK_LIMBS = 256;

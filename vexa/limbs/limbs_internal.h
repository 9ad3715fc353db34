// Internal header of the limb layer: what its source files share beyond the
// layer's offer.
#pragma once
#include "limbs/limbs.h"

#define VX_UNIT "mplib"

// Stack scratch used by the limb primitives before they fall back to the
// accounted heap.
constexpr int64_t MP_STACK_LIMBS = 256;

// Internal header of the base layer.
#pragma once
#include "base/base.h"

#define VX_UNIT "mplib"

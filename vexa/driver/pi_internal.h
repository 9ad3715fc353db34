// Internal header of the driver unit.
#pragma once
#include "driver/vexa.h"

#define VX_UNIT "vexa"

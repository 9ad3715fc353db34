// Internal header of the table layer.
#pragma once
#include "tables/tables.h"

#define VX_UNIT "mplib"

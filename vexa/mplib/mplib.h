// mplib: the multi-precision number library of vexa.
//
// Limbs are unsigned 64-bit digits of base B = 2^64, least significant first.
// Lengths and indexes are signed 64-bit.  A length below 1 is an empty operand.
// Every heap block goes through the accounted allocator with a purpose tag.
//
// The library comes in layers; a lower one never includes a higher one:
//   mp_limbs.h    limbs, fatal errors, accounting and settings
//   mp_tables.h   tables in RAM or on disk, transfers, table arithmetic,
//                 streams
//   mp_numbers.h  integers, floats, base conversion and output
// Code that needs only a lower layer (the transform units) includes that.
#pragma once

#include "mplib/mp_limbs.h"
#include "mplib/mp_tables.h"
#include "mplib/mp_numbers.h"

// Internal header of the facset unit.
#pragma once
#include "facset/facset.h"

#define VX_UNIT "facset"

// Accounted allocation that treats exhaustion as fatal: the sieve and the
// factor sets have no smaller fallback.
void *facset_alloc(int64_t bytes, int tag);

// r = the empty set with room for cap pairs: inline when they fit, else a
// heap array (tag MP_TAG_FAC).  r's previous contents are not looked at.
void facset_reserve(FacSet *r, int64_t cap);

// *w = value(s) when s is in memory and its value is one word above 1.
bool facset_value_word(const FacSet *s, uint64_t *w);

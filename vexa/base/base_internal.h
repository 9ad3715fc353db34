// Internal header of the base layer.
#pragma once
#include "base/base.h"

#define VX_UNIT "mplib"

// Large blocks (mp_blocks.cpp): requests of MP_HEAP_MAX_BLOCK bytes and more
// are mappings of the program's own, starting on 2 MiB boundaries, and a
// few freed ones are kept for later requests while the counted use plus
// the kept bytes stay within the run's counted peak and the methods' limit.
// The allocator counts a block by its mapped size, a multiple of 4096.
//
// A block of at least size bytes, counted under tag, or null when the
// system refuses it (or too many are live); *dirty = how many of its first
// bytes may be nonzero (the rest is fresh, zero).
void *mp_block_take(int64_t size, int tag, int64_t *dirty);
// The mapped size of p when it is such a block, else -1 (any pointer).
int64_t mp_block_size(const void *p);
// Resizes a block keeping its first bytes and counts the change under tag;
// null when the system refuses (the block is then unchanged).
void *mp_block_resize(void *p, int64_t size, int tag);
// Keeps or unmaps a block whose bytes are already off the counted use.
void mp_block_free(void *p);
// Unmaps the oldest kept blocks until the counted use plus the kept bytes
// fit.  Called after every allocation has been counted; costs one load
// when nothing is kept.
void mp_block_make_room();

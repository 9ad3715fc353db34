// Helpers shared by the chunked loops over disk tables.
#pragma once
#include "tables/tables_internal.h"

// Early-exit scans (compare from the top, highest nonzero limb, carry
// propagation) look at this many limbs first: the usual answer is near.
constexpr int64_t MP_SCAN_FIRST_CHUNK = 512;

// Limbs of one step of a chunked loop over n limbs: min(n, I/O chunk).
int64_t mpt_chunk_len(int64_t n);
// The first step of an early-exit scan over n limbs.
inline int64_t mpt_scan_first(int64_t n) {
  int64_t l = mpt_chunk_len(n);
  return l < MP_SCAN_FIRST_CHUNK ? l : MP_SCAN_FIRST_CHUNK;
}
// Streaming buffer of n limbs (at least one), 4096-aligned, tag "io_buf";
// never null.
mp_limb *mpt_chunk_buf(int64_t n);
void mpt_chunk_free(mp_limb *p);

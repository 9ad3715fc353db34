// The residue pair's kernels on AVX-512: the block sums eight limbs a
// vector; the chains four (measured faster than eight here, their steps
// being bound by the arithmetic ports rather than by the loads).
#include "limbs/mp_residue_sums.h"

#if defined(__x86_64__)
void mp_residue_sums_avx512(const mp_limb *a, int64_t nblocks, int64_t tail,
                            mp_limb *lo, mp_limb *hi) {
  mp_residue_sums_shape<8>(a, nblocks, tail, lo, hi);
}

void mp_residue_chains_avx512(const mp_limb *a, int64_t n, mp_residues *r) {
  mp_residue_chains_shape<4>(a, n, r);
}
#endif

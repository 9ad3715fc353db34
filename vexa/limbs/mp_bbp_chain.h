// The vector part of the BBP sum: Montgomery chains of many lanes at once,
// one kernel per instruction set (mp_bbp_chain_*.cpp), chosen at run time.
#pragma once
#include <cstdint>

// Lanes l < n (n a multiple of 16): x[l] runs the bits R-1 .. 0 of a[l] from
// the top, each step x <- x^2 2^-32 mod m[l], then x <- 2x mod m[l] when the
// bit is set.  Needs m[l] odd and below 2^32, inv[l] = m[l]^-1 mod 2^32 (the
// high half is ignored), x[l] < m[l] on entry; x[l] < m[l] on return.
typedef void (*mp_bbp_chain_fn)(uint64_t *x, const uint64_t *m,
                                const uint64_t *inv, const uint64_t *a, int R,
                                int n);
void mp_bbp_chain_portable(uint64_t *x, const uint64_t *m, const uint64_t *inv,
                           const uint64_t *a, int R, int n);
void mp_bbp_chain_avx2(uint64_t *x, const uint64_t *m, const uint64_t *inv,
                       const uint64_t *a, int R, int n);
void mp_bbp_chain_avx512(uint64_t *x, const uint64_t *m, const uint64_t *inv,
                         const uint64_t *a, int R, int n);
// The same for moduli below 2^52 with steps x <- x^2 2^-52 mod m[l] and
// inv[l] = m[l]^-1 mod 2^52 (the bits above ignored); needs AVX-512 IFMA.
void mp_bbp_chain52_ifma(uint64_t *x, const uint64_t *m, const uint64_t *inv,
                         const uint64_t *a, int R, int n);

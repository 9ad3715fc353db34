// fftmul: the entry of every large product.
//
// Three kinds of product, chosen by mod and neg:
//   mod = 0:          the full product a*b of nr limbs;
//   mod = 1, neg = 0: a*b mod (B^nr' - 1), nr' limbs (cyclic);
//   mod = 1, neg = 1: a*b mod (B^nr' + 1), nr' + 1 limbs, value in [0, B^nr'].
// For wrapped products nr is the wanted length; the method may enlarge it to
// nr' >= nr and returns nr'.  Callers must read the returned length.
#pragma once
#include "mplib/mp_tables.h"

// r = a[ai..ai+na) * b[bi..bi+nb) as above; r is resized and fully written.
// r must differ from a and b.  Flags as for mpt_mul (MP_MUL_*): a consumable
// operand may be emptied once read.  Returns the result length.
int64_t fft_mul_tab(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                    int64_t na, mp_table *b, int64_t bi, int64_t nb,
                    unsigned flags, int neg, int mod);

// Bytes of RAM a product would need with the given method (1 single FFT,
// 2 FFT with CRT, 3 single NTT, 4 NTT with CRT).  a may be null (only the
// lengths and the squaring test matter).
int64_t fft_mul_mem_estimate(int64_t nr, const mp_table *a, int64_t ai,
                             int64_t na, const mp_table *b, int64_t bi,
                             int64_t nb, unsigned flags, int method, int mod);

// x mod (B^2m - 1) from X = x mod (B^m - 1) (m limbs; B^m - 1 may stand
// for 0) and Y = x mod (B^m + 1) (m + 1 limbs, top limb 0 or 1): r is
// resized to rn <= 2m limbs (forced into RAM when in_memory) and receives the
// low rn limbs.  X and Y are consumed (cleared); r differs from both.
void mpt_crt_combine(mp_table *r, int64_t rn, mp_table *X, mp_table *Y,
                     int64_t m, int in_memory);

// Byte limit of the plan cache, set by mp_init from the RAM budget.
extern int64_t fft_plan_cache_limit;

// Distance from n to the next 7-smooth number, for 0 <= n <= 1024.
constexpr int K_TABLE_SIZE = 1025;
extern uint8_t k_table[K_TABLE_SIZE];
void init_k_table(uint8_t *table, int size);

// Library start-up of the unit (called by mp_init).
void fft_init();
// Releases cached plans at the end of a run.
void fft_plan_cache_clear();
// "FFT mul count=..." statistics line.
void fft_print_stats();

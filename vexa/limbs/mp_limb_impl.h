// Kernels behind the limb primitives: the portable versions, the switch that
// selects the x86-64 mulx/adcx/adox kernels, and the counter of the rare
// correction path of the schoolbook division.  Shared by mp_limb_*.cpp and
// by the tests that check every kernel against an independent reference.
#pragma once
#include <atomic>

#include "limbs/limbs.h"

// Portable kernels (unsigned __int128 arithmetic), same contracts as the
// public functions of the same name without the suffix.  On x86-64 the public
// mp_add/mp_sub always use the adc-chain kernels; mp_mul1, mp_addmul1 and
// mp_submul1 use the portable ones when the processor lacks BMI2 or ADX.
mp_limb mp_add_portable(mp_limb *r, const mp_limb *a, const mp_limb *b,
                        int64_t n, mp_limb carry);
mp_limb mp_sub_portable(mp_limb *r, const mp_limb *a, const mp_limb *b,
                        int64_t n, mp_limb borrow);
mp_limb mp_mul1_portable(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b,
                         mp_limb c);
mp_limb mp_addmul1_portable(mp_limb *r, const mp_limb *a, int64_t n,
                            mp_limb b);
mp_limb mp_submul1_portable(mp_limb *r, const mp_limb *a, int64_t n,
                            mp_limb b);

#if defined(__x86_64__) && defined(__ELF__)
#define MP_LIMB_X86_KERNELS 1
// Assembly kernels (mp_limb_x86.cpp), same contracts as the public functions;
// the *_mulx ones need BMI2 and ADX.
extern "C" {
mp_limb mp_add_n_x86(mp_limb *r, const mp_limb *a, const mp_limb *b, int64_t n,
                     mp_limb carry);
mp_limb mp_sub_n_x86(mp_limb *r, const mp_limb *a, const mp_limb *b, int64_t n,
                     mp_limb borrow);
mp_limb mp_mul1_mulx(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b,
                     mp_limb c);
mp_limb mp_addmul1_mulx(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b);
mp_limb mp_submul1_mulx(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b);
// Same contract as mp_mul_basecase, for na >= 1 and nb >= 1; fastest with
// the longer operand first (one row per limb of b).
mp_limb mp_mul_basecase_mulx(mp_limb *r, const mp_limb *a, int64_t na,
                             const mp_limb *b, int64_t nb);
}
#endif

// Nonzero when the mulx/adcx/adox kernels run (set at start-up from the
// processor's features).  Tests clear it, single-threaded, to exercise the
// portable kernels through the public functions; it must not be set on a
// processor without BMI2 and ADX.
extern int mp_limb_use_mulx;
// True when this processor can run the mulx/adcx/adox kernels.
bool mp_limb_cpu_has_mulx();

// Number of add-back corrections performed by mp_div since start-up; lets the
// tests prove that an operand took the double-correction path.
extern std::atomic<uint64_t> mp_div_addback_count;

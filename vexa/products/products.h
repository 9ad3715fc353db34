// products: the one entry of every product of tables.  Short operands by
// the limb product; long ones by the method the memory estimates allow (one
// FFT, two half-size wrapped FFTs joined by CRT, one NTT or an NTT pair, in
// RAM or with the transform data on disk), with the checksums; operands on
// disk are loaded, streamed or left to the disk transform.  Built on the
// FFT and NTT units, which know nothing of each other.
#pragma once
#include "fftmul/fftmul.h"
#include "nttmul/nttmul.h"

// Installs the run's settings (mp_settings_derive has run on them) and
// starts the transform units.
void mp_init(const mp_settings *s);

// r = a*b, r resized to an+bn limbs (the whole table, from index 0).  Needs
// bn <= an, r distinct from a and b.  Flags MP_MUL_*: an operand marked
// consumable may be emptied (resized to 0) once read; MP_MUL_IN_RAM keeps
// the product in RAM.  bn below mp_fft_threshold: direct limb product.
void mpt_mul(mp_table *r, mp_table *a, int64_t ai, int64_t an, mp_table *b,
             int64_t bi, int64_t bn, unsigned flags);
// mpt_mul with an operand on disk: loads the operands into RAM when the
// memory estimate allows, else streams a against a short b held in RAM, else
// leaves the product to the disk transform.  Same contract as mpt_mul.
void mpt_mul_disk(mp_table *r, mp_table *a, int64_t ai, int64_t an,
                  mp_table *b, int64_t bi, int64_t bn, unsigned flags);
// r = a*b with b (copied into RAM when on disk) multiplied by consecutive
// chunks of a read through a handle; r is resized to an+bn limbs and may be
// on disk.  Needs bn <= an.  Consumes b when flag 2 is set; a is only read.
void mpt_mul_small_b_disk(mp_table *r, mp_table *a, int64_t ai, int64_t an,
                          mp_table *b, int64_t bi, int64_t bn, unsigned flags);

// The ways a product can be made, in the order of their memory needs.
enum fft_mul_method {
  FFT_MUL_SINGLE = 1,   // one FFT
  FFT_MUL_CRT = 2,      // two half-size wrapped FFTs joined by CRT
  NTT_MUL_SINGLE = 3,   // one NTT
  NTT_MUL_CRT = 4,      // two half-size wrapped NTTs joined by CRT
};

// r = a[ai..ai+na) * b[bi..bi+nb) of the given kind, on the multiplication
// thread count of the calling thread (fft_product_threads); r is resized and
// fully written, then handed to the table layer (moved to disk past its
// threshold) unless MP_MUL_IN_RAM.  r must differ from a and b; a and b may
// be the same range (a square).  Operands may be on disk.
// MP_MUL_CONSUME_A/B: that operand is emptied (resized to 0) once the
// product has passed its check.  Every product is checked: plain and cyclic
// products by a residue modulo 2^64 - 1, plain ones also modulo the prime
// 2^61 - 1 (which sees an error in either half of the CRT methods).  A
// product that fails is reported on stderr ("Invalid chksum ...: making the
// product again by the NTT") and made again by the NTT; a second failure
// ends the run (mp_fail).  Returns the result length (nr or nr'; the NTT's
// nr' after a second try may differ from the first method's).
int64_t fft_mul_tab(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                    int64_t na, mp_table *b, int64_t bi, int64_t nb,
                    unsigned flags, mp_mul_kind kind);
// The method choice for operands in RAM (or, with MP_MUL_DISK, the disk
// methods), the transform's steps on threads workers.  Same contract as
// fft_mul_tab except that the result stays where the table layer puts it.
int64_t fft_mul_crt(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                    int64_t na, mp_table *b, int64_t bi, int64_t nb,
                    unsigned flags, mp_mul_kind kind, mp_threads threads);
// Bytes of RAM the product would need with the method, besides its operands
// (which stay until the product is checked).  a may be null (only the lengths and the squaring test --
// same table, start and length -- matter).  Too large for any FFT:
// FFT_MEM_IMPOSSIBLE.
int64_t fft_mul_mem_estimate(int64_t nr, const mp_table *a, int64_t ai,
                             int64_t na, const mp_table *b, int64_t bi,
                             int64_t nb, unsigned flags, fft_mul_method method,
                             mp_mul_kind kind);
// x mod (B^2m - 1) from X = x mod (B^m - 1) (m limbs; B^m - 1 may stand
// for 0) and Y = x mod (B^m + 1) (m + 1 limbs, top limb 0 or 1): r is
// resized to rn <= 2m limbs (in RAM with MP_PLACE_RAM) and receives the
// low rn limbs.  X and Y are consumed (cleared); r differs from both.
void mpt_crt_combine(mp_table *r, int64_t rn, mp_table *X, mp_table *Y,
                     int64_t m, mp_place place);


// Two half-size wrapped products (B^m - 1 and B^m + 1) joined by
// mpt_crt_combine.  kind MP_MUL_FULL: res = the product, nr limbs (needs
// na + nb <= nr), returns nr.  MP_MUL_CYCLIC: res = the product modulo
// B^2m - 1, 2m limbs (2m >= nr; operands of up to 4m limbs), returns 2m.
// Flags as for ntt_mul; *verdict (when not null) is MP_MUL_FAILED when
// either half failed its own check.
int64_t ntt_mul_crt(mp_table *res, int64_t nr, mp_table *a, int64_t a_off,
                    int64_t na, mp_table *b, int64_t b_off, int64_t nb,
                    unsigned flags, mp_mul_kind kind, mp_threads threads,
                    mp_mul_verdict *verdict = nullptr);

// Statistics of the product checks, counted by every thread that multiplies:
// products checked, checks failed, products made again by the NTT.
struct mul_stats {
  std::atomic<int64_t> checked;
  std::atomic<int64_t> failed;
  std::atomic<int64_t> redone;
  // CPU time spent taking the residues, summed over the threads that took them:
  // the cost of the checks, set against the run's CPU time.
  std::atomic<int64_t> check_ns;
};
extern mul_stats mul_check_stats;
// "Product checks=..." statistics line.
void mul_print_stats();

// Test hook: called, when set, with every product's result (rn limbs) just
// before it is checked; attempt is 0 for the first product and 1 when it is
// made again by the NTT.  Tests damage the result to see the checks fire.
typedef void (*mul_fault_hook_fn)(mp_table *r, int64_t rn, int attempt);
extern mul_fault_hook_fn mul_result_fault_hook;

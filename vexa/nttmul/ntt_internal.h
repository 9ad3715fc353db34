// Internal header of the nttmul unit: transform states and their kernels,
// plans, conversion to and from elements, the CRT.  Shared by the unit's
// files, the disk transform and the tests.
#pragma once
#include "nttmul/nttmul.h"

#define VX_UNIT "nttmul"

// Words of one element and of one constant or twiddle entry (the 8 values
// followed by their 8 Shoup companions).
constexpr int NTT_ELEM_WORDS = NTT_NB_MODS;
constexpr int NTT_CONST_WORDS = 2 * NTT_NB_MODS;
constexpr int64_t NTT_ELEM_BYTES = 8 * NTT_ELEM_WORDS;
constexpr int NTT_MAX_STAGES = 32;
// Lengths up to this use one level; longer ones a matrix of two.
constexpr int64_t NTT_ONE_LEVEL_MAX = 2048;
// Columns gathered together by the column kernels.
constexpr int NTT_COL_GROUP = 4;

struct ntt_state;
// One stage: blocks blocks of radix*inner elements; twiddles: inner*(r-1)
// entries.  The DIF form takes [0, p) and leaves [0, p); the DIT form takes
// [0, 2p) and leaves [0, 2p).
typedef void (*ntt_pass_fn)(const ntt_state *st, uint64_t *data,
                            int64_t blocks, int64_t inner,
                            const uint64_t *twiddles);

// The radices in stage order and their kernels: index 0..3 = radix 2,3,5,7.
constexpr int NTT_NB_RADICES = 4;
struct ntt_kernel_table {
  ntt_pass_fn dif[NTT_NB_RADICES];
  ntt_pass_fn dit[NTT_NB_RADICES];
  // a[i] = a[i]*b[i] mod p over count elements, inputs in [0, p).
  void (*pointwise)(const ntt_moduli *mo, uint64_t *a, const uint64_t *b,
                    int64_t count);
  // Column twiddles (ntt_cols_fwd / ntt_cols_inv): the running power starts
  // at 1 and advances by base (a 16-word constant) per row.
  // out: dst[r*dst_stride] = src[perm[r]] * base^r, src in [0, p).
  void (*twiddle_out)(const ntt_moduli *mo, uint64_t *dst, int64_t dst_stride,
                      const uint64_t *src, const uint32_t *perm, int64_t R,
                      const uint64_t *base);
  // in: dst[perm[r]] = src[r*src_stride] * base^r, src in [0, 2p).
  void (*twiddle_in)(const ntt_moduli *mo, uint64_t *dst, const uint32_t *perm,
                     const uint64_t *src, int64_t src_stride, int64_t R,
                     const uint64_t *base);
  // Weights: x[c] = x[c] * start * base^c, x in [0, 2p) in, [0, p) out.
  void (*weight_run)(const ntt_moduli *mo, uint64_t *x, int64_t count,
                     const uint64_t *start, const uint64_t *base);
  // Words of 4 limbs to elements: out[k] = sum_j words[4k+j] * pw[j] mod p
  // where pw[j] (16-word constants) is 2^(64j) mod p.
  void (*words_to_elements)(const ntt_moduli *mo, uint64_t *out,
                            const uint64_t *words, int64_t count,
                            const uint64_t *pw);
  // Garner's mixed-radix digits of count elements (a multiple of 8) of the
  // unscaled inverse transform: lanes scaled by len_inv, then
  // digits[8k+i] = x_i of element k.  bc holds the broadcast constants of
  // ntt_crt_constants.
  void (*crt_digits)(const uint64_t *elements, int64_t count,
                     uint64_t *digits, const uint64_t *bc);
};

// Broadcast constants of crt_digits: for each prime i its value in 8 words
// (NTT_CRT_MODS), len_inv[i] as a 16-word constant (NTT_CRT_LEN_INV), and
// for each pair the Garner inverse as a 16-word constant (NTT_CRT_PAIRS).
constexpr int NTT_CRT_MODS = 0;
constexpr int NTT_CRT_LEN_INV = NTT_CRT_MODS + NTT_NB_MODS * NTT_ELEM_WORDS;
constexpr int NTT_CRT_PAIRS = NTT_CRT_LEN_INV + NTT_NB_MODS * NTT_CONST_WORDS;
constexpr int NTT_CRT_CONST_WORDS = NTT_CRT_PAIRS + NTT_NB_PAIRS * NTT_CONST_WORDS;
void ntt_crt_constants(const ntt_moduli *mo, uint64_t *bc);
extern const ntt_kernel_table ntt_kernels_portable;
#if defined(__x86_64__)
#define NTT_X86_KERNELS 1
extern const ntt_kernel_table ntt_kernels_avx2;
extern const ntt_kernel_table ntt_kernels_avx512;
#endif
const ntt_kernel_table *ntt_kernel_table_of(ntt_kernel_set set);

// One transform length and direction.
struct ntt_state {
  uint64_t mods[NTT_NB_MODS];
  uint64_t root[NTT_NB_MODS];      // w per lane for this direction
  int64_t n;
  uint64_t *tw_table;              // n - 1 entries of 16 words
  int32_t nstages;
  ntt_pass_fn dif_pass[NTT_MAX_STAGES];
  ntt_pass_fn dit_pass[NTT_MAX_STAGES];
  int32_t radix[NTT_MAX_STAGES];
  uint64_t *stage_tw[NTT_MAX_STAGES];
  uint64_t k3[2][NTT_CONST_WORDS];
  uint64_t k5[5][NTT_CONST_WORDS];
  uint64_t k7[8][NTT_CONST_WORDS];
  uint32_t *perm;                  // digit reversal, built by ntt_get_perm
  const ntt_kernel_table *kernels; // pointwise product of this set
};

// The state of length n (7-smooth) for direction 0 (w = g^-(p-1)/n, the
// forward transform) or 1 (w = g^(p-1)/n); null when n is not 7-smooth.
// Kernels of the current set.
ntt_state *ntt_init(int64_t n, const uint64_t *mods, const uint64_t *roots,
                    int direction);
void ntt_state_free(ntt_state *st);
// In place over n elements: natural order in, digit-reversed out.
void ntt_fwd_passes(const ntt_state *st, uint64_t *data);
// In place: digit-reversed in, natural order out, not scaled by 1/n.
void ntt_inv_passes(const ntt_state *st, uint64_t *data);
// After a forward run frequency f sits at position perm[f].  Built on the
// first call: call before workers share the state.
const uint32_t *ntt_get_perm(ntt_state *st);

// Column transforms of a matrix of R = st->n rows whose rows are ncols
// elements apart; column c stands for global column col_offset + c, and
// total is the length whose root twiddles the columns.  Forward: each
// column is transformed, element (r, c) becomes frequency r times
// W^(r*(col_offset + c)), rows in natural order.  Inverse: the mirror.
// Columns [col_begin, col_end).
void ntt_cols_fwd(const ntt_moduli *mo, const ntt_state *st, uint64_t *data,
                  int64_t total, int64_t R, const uint32_t *perm,
                  int64_t ncols, int64_t col_offset, int64_t col_begin,
                  int64_t col_end);
void ntt_cols_inv(const ntt_moduli *mo, const ntt_state *st, uint64_t *data,
                  int64_t total, int64_t R, const uint32_t *perm,
                  int64_t ncols, int64_t col_offset, int64_t col_begin,
                  int64_t col_end);
// The same over all ncols columns, divided among the count of pool
// workers.  Call from outside pool jobs.
void ntt_cols_parallel(const ntt_moduli *mo, const ntt_state *st,
                       uint64_t *data, int64_t total, int64_t R,
                       const uint32_t *perm, int64_t ncols,
                       int64_t col_offset, int forward, mp_threads threads);

// count elements (tag "ntt", freed with mp_free).  Large arrays are asked
// to live in huge pages: their first touch is then ~500 times fewer page
// faults, which on some virtual machines costs as much as the transforms.
uint64_t *ntt_alloc_elements(int64_t count);

// ---------------------------------------------------------------------------
// Plans and convolution
// ---------------------------------------------------------------------------

struct ntt_plan {
  const ntt_moduli *moduli;
  int64_t len;
  int64_t level_len[2];            // R (rows = column length) and S
  int32_t nlevels;
  ntt_state *fwd[2];
  ntt_state *inv[2];
  mp_threads threads;              // workers of the two-level steps
};

ntt_plan *ntt_plan_new(const ntt_moduli *mo, int64_t len, mp_threads threads);
void ntt_plan_free(ntt_plan *plan);

constexpr int NTT_STEP_FORWARD = 1;    // transforms of a and b, a *= b
constexpr int NTT_STEP_INVERSE = 2;    // inverse transform of a
// a <- cyclic convolution of a and b (unscaled by 1/len) over plan->len
// elements in [0, p); the result lanes lie in [0, 2p).  a may equal b.
void ntt_conv(ntt_plan *plan, uint64_t *a, uint64_t *b, int steps);
// a[i] *= b[i] lane by lane (mul_mod_fast), count elements in [0, p).
void ntt_pointwise_mul(const ntt_moduli *mo, uint64_t *a, const uint64_t *b,
                       int64_t count);
// Rows [row_begin, row_end) of len elements of the matrix of ntt_len
// elements: the row transforms of ntt_conv's two-level form.
void ntt_last_step_partial(const ntt_moduli *mo, const ntt_state *fwd,
                           const ntt_state *inv, uint64_t *a, uint64_t *b,
                           int64_t ntt_len, int64_t len, int64_t row_begin,
                           int64_t row_end, int steps);

// ---------------------------------------------------------------------------
// Conversion, weights, CRT
// ---------------------------------------------------------------------------

// out[0..ntt_len) = the words of dpl bits of the stream lo + hi (or lo - hi
// with subtract), lo_len and hi_len limbs (hi_len <= lo_len), reduced per
// lane.  A carry (borrow) out of the top of lo is worth 2^(dpl*ntt_len):
// it needs dpl*ntt_len = 64*lo_len and is added to (subtracted from) the
// last element.  lo may be null when lo_len = 0.
void limb_to_ntt_word(uint64_t *out, int64_t ntt_len, const mp_limb *lo,
                      int64_t lo_len, const mp_limb *hi, int64_t hi_len,
                      int dpl, int subtract, const ntt_moduli *mo,
                      mp_threads threads);
// A new element array (tag "ntt") of the operand folded at
// m = dpl*ntt_len/64 limbs: lo + hi (cyclic) or lo - hi (neg).  Needs
// len_limbs <= 2m.
uint64_t *ntt_from_limbs(const mp_limb *limbs, int64_t len_limbs,
                         int64_t ntt_len, int dpl, const ntt_moduli *mo,
                         int neg, mp_threads threads);
// Multiplies transform index j by psi^j (forward) or psi^-j (inverse),
// psi of order 2*ntt_len; the block is nrows rows of ncols elements, element
// (r, c) standing for index col_offset + c + r*(ntt_len/nrows).  Lanes in
// [0, 2p) in, [0, p) out.
void mul_tab_nc(const ntt_moduli *mo, uint64_t *tab, int64_t ntt_len,
                int64_t nrows, int64_t ncols, int64_t col_offset, int inverse);
// CRT of count elements (lanes of the unscaled inverse transform, any
// 64-bit value) into signed coefficients of dpl-bit words, carried into
// out[0..nr) from bit 0; stops once nr limbs are written.  carry: 5 limbs,
// signed, in and out.
void ntt_crt_to_limbs(mp_limb *out, int64_t nr, mp_limb carry[5],
                      const uint64_t *elements, int64_t count, int dpl,
                      const ntt_moduli *mo);
// out[0..nr) (plus out[nr] for MP_MUL_NEGACYCLIC) from the convolution's
// count elements: plain (the final carry dropped), or folded end-around
// modulo B^nr - 1 / B^nr + 1 (needs nr >= 5).
void ntt_to_limb_modulo(mp_limb *out, int64_t nr, const uint64_t *elements,
                        int64_t count, int dpl, mp_mul_kind kind,
                        const ntt_moduli *mo, mp_threads threads);

// ---------------------------------------------------------------------------
// Disk transform (ntt_mul_disk's steps)
// ---------------------------------------------------------------------------
// The transform of ntt_len elements as a matrix of R rows of S elements
// (element r*S + c is word r*S + c of the folded operand; in a transform
// table element k is limbs 8k..8k+7).  Step 1 transforms the columns (length
// R1) a strip at a time, the middle steps (three levels only, R = R1*R2)
// the columns of length R2 inside each of the R1 big rows of R2*S elements,
// step 2 the rows of S elements in RAM, step 3 the columns backwards with
// the CRT.  Buffers come from the budget (bytes of free RAM).
struct ntt_disk_layout {
  int64_t S, R;            // row length (a multiple of 64) and row count
  int64_t R1, R2;          // R = R1*R2; R2 = 1 below ntt_disk_split_bytes
  int64_t strip_len;       // columns per strip of steps 1 and 3
  int64_t nb_strips;       // strips of steps 1 and 3
  int64_t mid_strip;       // columns per strip of the middle steps
};
void ntt_disk_plan_layout(ntt_disk_layout *lay, int64_t ntt_len, int square,
                          int64_t budget);
// Columns per strip of a column step whose columns are R long.
int64_t ntt_disk_strip_len(int64_t budget, int64_t R, int64_t ncols);

struct ntt_disk_eval;
// tmp[0 .. 8*ntt_len) = the elements of src[src_index .. +src_len) (folded
// at m = dpl*ntt_len/64 limbs: lo + hi, or lo - hi when neg; needs
// src_len <= 2m) weighted for neg, with the columns of R1 transformed
// forward and twiddled (order ntt_len).  src is only read; src and tmp may
// be in RAM or on disk.  "mul1: i/n" per strip.
void ntt_step1_disk(ntt_state *fwd, mp_table *tmp, mp_table *src,
                    int64_t src_index, int64_t src_len, int64_t ntt_len,
                    int64_t R1, const uint32_t *perm, int dpl, int neg,
                    const ntt_moduli *mo, int64_t budget, mp_threads threads,
                    ntt_disk_eval *ev);
// Columns of R2 inside each big row of R2*S elements, forward or inverse,
// twiddled with the order R2*S.  "mul1b: i/n" / "mul3b: i/n" per strip.
void ntt_mid_step_disk(ntt_state *state, mp_table *tmp, int64_t ntt_len,
                       int64_t R1, int64_t R2, const uint32_t *perm,
                       int forward, const ntt_moduli *mo, int64_t budget,
                       mp_threads threads);
// Each row of S elements of tmp_a: forward, times the same row of tmp_b,
// inverse (tmp_b = tmp_a for a square; tmp_b is only read).  "mul2: i/n".
void ntt_step2_disk(ntt_plan *plan, mp_table *tmp_a, mp_table *tmp_b,
                    int64_t ntt_len, int64_t S);
// res = the inverse column transforms of tmp, unweighted for neg, by CRT:
// nr limbs (plain: the top carry dropped) or, for mod, folded modulo
// B^nr -/+ 1 (res[nr] = 0 or 1 for neg).  res is resized (it may go to
// disk).  "mul3: i/n".
void ntt_step3_disk(ntt_state *inv, mp_table *res, int64_t nr, mp_table *tmp,
                    int64_t ntt_len, int64_t R1, const uint32_t *perm, int dpl,
                    int neg, int mod, const ntt_moduli *mo, int64_t budget,
                    mp_threads threads, ntt_disk_eval *ev);
// The unit B^nr carried out of (or borrowed from) the top of a wrapped
// result, given back at the bottom: subtract 1 (subtract set) or add 1,
// modulo B^nr - 1 or, with neg, B^nr + 1 (res then has nr + 1 limbs).
void ntt_wrap_carry_disk(mp_table *res, int64_t nr, int neg, int subtract);

// ---------------------------------------------------------------------------
// Self-check of wrapped products (ntt_check.cpp)
// ---------------------------------------------------------------------------
// A wrapped product checks its convolution at a random point: with w^len = 1
// (cyclic) or w^len = -1 (negacyclic) in every lane, the unscaled result C
// of the convolution of A and B satisfies C(w) = len * A(w) * B(w) lane by
// lane, whatever the transforms did in between.

struct ntt_point {
  uint64_t w[NTT_NB_MODS];
  uint64_t w_shoup[NTT_NB_MODS];
};
// Test hook: called, when set, with the unscaled convolution of a wrapped
// product just before it is checked.
typedef void (*ntt_elem_hook_fn)(uint64_t *elems, int64_t count);
extern ntt_elem_hook_fn ntt_elem_fault_hook;
// A fresh random point for the product's primes and length.
void ntt_check_point(ntt_point *pt, const ntt_moduli *mo, int64_t len, int neg);
// out[i] = sum over k < count of elems[k][i] * w[i]^k mod p_i (lanes of
// elems in [0, 2p)).
void ntt_eval_at(uint64_t out[NTT_NB_MODS], const ntt_point *pt,
                 const ntt_moduli *mo, const uint64_t *elems, int64_t count);
// acc[i] += sum over k < count of elems[k][i] * w[i]^(first + k) mod p_i:
// the share of a run of elements that starts at index first.
void ntt_eval_add(uint64_t acc[NTT_NB_MODS], const ntt_point *pt,
                  const ntt_moduli *mo, const uint64_t *elems, int64_t count,
                  int64_t first);
// The disk transform meets its elements a strip of rows at a time: each row
// adds its runs to its own sums (rows are split among the workers), which
// are added up once the step is over.  Null when the product is not checked.
struct ntt_disk_eval {
  ntt_point pt;
  int64_t rows;
  uint64_t *sums;   // rows x NTT_NB_MODS
};
void ntt_disk_eval_init(ntt_disk_eval *ev, const ntt_moduli *mo, int64_t len,
                        int neg, int64_t rows);
// The value of the elements seen since the last call; the sums restart.
void ntt_disk_eval_take(ntt_disk_eval *ev, const ntt_moduli *mo,
                        uint64_t out[NTT_NB_MODS]);
void ntt_disk_eval_free(ntt_disk_eval *ev);
// True when c = len * a * b in every lane.
bool ntt_check_values(const uint64_t c[NTT_NB_MODS], const uint64_t a[NTT_NB_MODS],
                      const uint64_t b[NTT_NB_MODS], const ntt_moduli *mo,
                      int64_t len);

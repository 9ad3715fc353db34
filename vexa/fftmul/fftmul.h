// fftmul: products by floating-point FFT (one or two levels), their sizing
// and memory, the coefficient conversions and the plan cache.  Unaware of
// the NTT and of who multiplies: the product front end chooses the method.
//
// Three kinds of product (mp_mul_kind):
//   MP_MUL_FULL:       the full product a*b of nr limbs (nr >= na + nb);
//   MP_MUL_CYCLIC:     a*b mod (B^nr' - 1), nr' limbs, where B^nr' - 1 may
//                      stand for 0;
//   MP_MUL_NEGACYCLIC: a*b mod (B^nr' + 1), nr' + 1 limbs, value in
//                      [0, B^nr'].
// For wrapped products nr is the wanted length; the method enlarges it to the
// length nr' >= nr its transform fits exactly and returns nr'.  Callers must
// read the returned length.  Operands of a wrapped product are at most 2*nr'
// limbs long.
#pragma once
#include "tables/tables.h"

// One FFT product of the kind, its length and coefficient size taken from
// the size tables for nr limbs (a wrapped kind enlarges nr to the length
// nr' its transform fits exactly); counted in the statistics.  Operands in
// RAM; a wrapped product takes operands of at most 2*nr' limbs.  Flags,
// result and verdict as for fft_mul_core; no checksum.  Returns nr (or nr').
int64_t fft_mul(mp_table *r, int64_t nr, mp_table *a, int64_t ai, int64_t na,
                mp_table *b, int64_t bi, int64_t nb, unsigned flags,
                mp_mul_kind kind, mp_threads threads,
                mp_mul_verdict *verdict = nullptr);
// One FFT product of length fft_len (a multiple of 64, 7-smooth) with
// coefficients of bits bits: r is resized to nr limbs (nr + 1 when
// negacyclic).  For a wrapped kind nr must be 2*bits*fft_len/64.  No checksum.
// The steps run on threads workers (mp_threads).  *verdict (when given):
// FAILED when a coefficient lies too far from an integer (FFT_ROUND_BOUND)
// or, for a wrapped kind, when the convolution fails at a random point;
// else PASSED (wrapped) or UNCHECKED (plain, whose residues the product
// front end checks).
void fft_mul_core(mp_table *r, int64_t nr, mp_table *a, int64_t ai,
                  int64_t na, mp_table *b, int64_t bi, int64_t nb,
                  unsigned flags, int64_t fft_len, int bits, mp_mul_kind kind,
                  mp_threads threads, mp_mul_verdict *verdict = nullptr);

// Too large for any FFT, or for the memory of any method.
constexpr int64_t FFT_MEM_IMPOSSIBLE = (int64_t(1) << 55) - 1;
// Bytes of the coefficient arrays of one FFT product of n limbs.
int64_t fft_mem_size(int64_t n, mp_operands ops, mp_mul_kind kind);
// Transform length for a product of n limbs (a multiple of 64, 7-smooth),
// or -1 when no coefficient size fits; *need = minimal points + 1, *bits =
// coefficient size.  A wrapped kind takes the table of wrapped products.
int64_t fft_choose_len(int64_t n, int64_t *need, int *bits, mp_mul_kind kind);

// Coefficient arrays (2*fft_len doubles, tag "fft", freed by the caller with
// mp_free): balanced bits-bit pieces of the limbs, packed real (neg = 0) or
// right-angle (neg = 1).  _normal needs na <= 2*fft_len - 1 and a product
// that cannot wrap; _modulo folds the operand (na <= 2m limbs,
// m = 2*bits*fft_len/64) modulo B^m - 1 (neg = 0) or B^m + 1 (neg = 1).
// With pt, *value receives the coefficients' value at the check point
// (fft_check_point below), taken as they are cut.
struct fft_check_point;
double *limb_to_fft_normal(const mp_limb *limbs, int64_t na, int64_t fft_len,
                           int bits, int neg, mp_threads threads,
                           const fft_check_point *pt = nullptr,
                           uint64_t *value = nullptr);
double *limb_to_fft_modulo(const mp_limb *limbs, int64_t na, int64_t fft_len,
                           int bits, int neg, mp_threads threads,
                           const fft_check_point *pt = nullptr,
                           uint64_t *value = nullptr);
// r[0..nr) (and r[nr] when neg and mod) from the unscaled inverse transform:
// rounded, carried, and for mod wrapped back modulo B^nr -/+ 1.  *max_dist
// (when given) receives the largest distance of a scaled coefficient from
// its rounded integer; with pt, *value the rounded coefficients' value at
// the check point, taken as they are rounded.
void fft_to_limb(mp_limb *r, int64_t nr, const double *coeffs,
                 int64_t fft_len, int bits, int neg, int mod,
                 mp_threads threads, double *max_dist = nullptr,
                 const fft_check_point *pt = nullptr,
                 uint64_t *value = nullptr);

// Coefficient arrays of at least this many coefficients are cut and rounded
// in ranges on the multiplication threads (tunable; tests lower it).
constexpr int64_t FFT_PARALLEL_MIN_COEFFS_DEFAULT = int64_t(1) << 17;
extern int64_t fft_parallel_min_coeffs;

// Products of this many points or fewer use one level; longer ones split
// into rows of at most this many points.
constexpr int64_t FFT_ONE_LEVEL_MAX = 13000;
// Split of a two-level length into n1 rows of n2 points (n2 = 8*d <= 13000,
// n1 even).
void fft_two_level_split(int64_t fft_len, int64_t *n1, int64_t *n2);

// Plan cache.  Plans shorter than FFT_PLAN_CACHE_MAX_LEN are kept (each
// counted as FFT_PLAN_COST_PER_POINT bytes per point) within
// mp_cfg.fft_plan_cache_limit bytes, set by mp_init from the RAM budget.
constexpr int64_t FFT_PLAN_CACHE_MAX_LEN = 65536;
constexpr int64_t FFT_PLAN_COST_PER_POINT = 48;
struct fft_cache_entry;
struct fft_plan;
// A plan of the length, from the cache or built; release it when done.
fft_cache_entry *fft_plan_get(int64_t len);
const fft_plan *fft_entry_plan(const fft_cache_entry *e);
void fft_plan_release(fft_cache_entry *e);
// Empties the cache: plans not in use are freed, plans in use leave the
// cache and are freed by their last release.
void fft_plan_cache_clear();
int64_t fft_plan_cache_bytes();


// Library start-up of the unit (called by mp_init).
void fft_init();
// Statistics of the products and plans, counted by every thread that
// multiplies.
struct fft_stats {
  std::atomic<int64_t> count;            // products
  std::atomic<int64_t> len_sum;          // sum of their transform lengths
  std::atomic<int64_t> need_sum;         // sum of the points they needed
  std::atomic<int64_t> plans_built;      // plans built (not found cached)
  std::atomic<int64_t> plan_len_built;   // sum of the lengths built
  std::atomic<int64_t> plan_len_asked;   // sum of the lengths asked for
};
extern fft_stats fft_mul_stats;
// "FFT mul count=..." statistics line.
void fft_print_stats();

// Checks of a product by its coefficients.  The largest distance of an
// unscaled output coefficient (times 1/fft_len) from its rounded integer
// must stay below FFT_ROUND_BOUND: well short of the 0.5 where rounding
// goes wrong.
constexpr double FFT_ROUND_BOUND = 0.375;
// A random point x modulo a prime q below 2^48 with 2n | q - 1, where x^n
// = 1 (neg = 0) or x^n = -1 (neg = 1): a convolution of length n, cyclic or
// negacyclic, holds at x as it holds as polynomials; a new point each time.
constexpr int FFT_CHECK_PRIME_BITS = 48;
struct fft_check_point {
  int64_t n;
  uint64_t q, x;
};
void fft_check_point_new(fft_check_point *pt, int64_t n, int neg);
// sum c[k*stride]*scale (rounded to integers) x^k for k < count, mod q.
uint64_t fft_check_eval(const fft_check_point *pt, const double *c,
                        int64_t count, int64_t stride, double scale);
// The same for the 2*fft_len coefficients of an array in its layout
// (packed real, or right-angle when neg).
uint64_t fft_check_eval_coeffs(const fft_check_point *pt, const double *c,
                               int64_t fft_len, int neg, double scale);
// The same taken a piece at a time, in the order of the coefficients from
// coefficient first: pairs = 0, double d of the pieces is the next
// coefficient; pairs = 1 (a right-angle array taken whole from its start),
// doubles 2j and 2j + 1 are coefficients j and j + half.
constexpr int FFT_CHECK_MAX_LANES = 16;
struct fft_check_stream {
  const fft_check_point *pt;
  void (*kernel)(const double *, int64_t, double, const double *, double *);
  int64_t lanes;
  int pairs;
  double scale;
  int64_t first, next, groups, half;
  double k[3];
  double acc[4 * FFT_CHECK_MAX_LANES];
  double pend[4 * FFT_CHECK_MAX_LANES];
  int64_t npend;
  uint64_t loose, pw, step_pw;
  int64_t step_count;
};
void fft_check_stream_begin(fft_check_stream *s, const fft_check_point *pt,
                            int64_t first, int pairs, double scale);
void fft_check_stream_add(fft_check_stream *s, const double *c,
                          int64_t count);
uint64_t fft_check_stream_end(fft_check_stream *s);
// Whether a(x) b(x) = c(x) modulo q.
bool fft_check_values(const fft_check_point *pt, uint64_t a, uint64_t b,
                      uint64_t c);

// Test hook: called with the product's coefficients (2*fft_len doubles,
// unscaled) just before they are rounded back to limbs.
typedef void (*fft_coeff_hook_fn)(double *coeffs, int64_t fft_len);
extern fft_coeff_hook_fn fft_coeff_fault_hook;

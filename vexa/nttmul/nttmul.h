// nttmul: products by number-theoretic transforms over eight primes just
// below 2^63 (products too long for the floating-point FFT), in RAM or with
// their transform data on disk.  Unaware of the FFT and of who multiplies.  The transform engine, plans,
// conversion and CRT that the unit's files share are in ntt_internal.h.
#pragma once

#include <cstdint>

#include "tables/tables.h"

// ---------------------------------------------------------------------------
// The eight NTT primes and modular arithmetic
// ---------------------------------------------------------------------------
// Every convolution is computed modulo eight primes 2^62 <= p < 2^63 at once.
// One transform coefficient (an "element") is 8 consecutive words, lane i
// holding a residue modulo mods[i]; arrays of elements are contiguous.

constexpr int NTT_NB_MODS = 8;
constexpr int NTT_NB_PAIRS = NTT_NB_MODS * (NTT_NB_MODS - 1) / 2;
// The CRT range: sum of log2 of the primes is at least this, so that every
// coefficient of magnitude below 2^501 is recovered with its sign.
constexpr int NTT_MIN_PRODUCT_BITS = 502;
constexpr int NTT_COEF_BITS = 501;
// Factors of N and the default exponents: N = 2^22 * 3^8 * 5^4 * 7^3.
constexpr int NTT_NB_FACTORS = 4;
extern const uint64_t ntt_factors[NTT_NB_FACTORS];
extern const int ntt_default_exps[NTT_NB_FACTORS];

typedef unsigned __int128 ntt_u128;

// Division by an invariant word with a precomputed reciprocal.
struct mod_div_rec {
  uint64_t m;          // the divisor
  uint64_t v;          // floor((2^128 - 1) / m_norm) - 2^64
  uint64_t m_norm;     // m << (64 - bits), top bit set
  uint32_t bits;       // bit length of m
};

// The primes and every constant derived from them; a plain value, copied
// whole.  len_inv / len_inv_shoup are set per product by ntt_moduli_set_len.
struct ntt_moduli {
  uint64_t mods[NTT_NB_MODS];           // ascending, p = k*n_max + 1
  uint64_t mods_inv[NTT_NB_MODS];       // floor(2^126 / p)
  uint64_t n_max;                       // N, divides every p - 1
  uint64_t roots[NTT_NB_MODS];          // smallest primitive root mod p
  uint64_t crt_inv[NTT_NB_PAIRS];       // (p_i mod p_j)^-1 mod p_j, pairs i<j
  uint64_t crt_inv_shoup[NTT_NB_PAIRS];
  uint64_t mods_prod[NTT_NB_MODS];      // product of the primes, 8 limbs
  mod_div_rec div_recs[NTT_NB_MODS];
  uint64_t len_inv[NTT_NB_MODS];        // (transform length)^-1 mod p
  uint64_t len_inv_shoup[NTT_NB_MODS];
};

// The set for N = 2^22 3^8 5^4 7^3, built by ntt_global_init and read-only
// afterwards.
extern ntt_moduli ntt_default_moduli;

// Library start-up of the unit (called by mp_init before any product):
// builds the default primes, the 7-smooth distance table and picks the
// transform kernels for this processor.
void ntt_global_init();
// Searches the eight primes k*N + 1 (N = prod factors[i]^exps[i]) downward
// from 2^63 and fills every field but len_inv / len_inv_shoup.
void ntt_modulo_init(ntt_moduli *mo, const uint64_t factors[NTT_NB_FACTORS],
                     const int exps[NTT_NB_FACTORS]);
// Prepares a product's own copy for the 7-smooth transform length len: the
// default set when len's power of two is at most 2^21, else a fresh search
// with N = 2*len; then len_inv.  Needs ntt_global_init to have run.
void ntt_moduli_set_len(ntt_moduli *mo, int64_t len);

// floor(2^126 / m); needs 2^62 <= m < 2^63.
uint64_t init_mul_mod_fast(uint64_t m);
// floor(w * 2^64 / m), for w < m: the companion of a Shoup constant.
uint64_t shoup_companion(uint64_t w, uint64_t m);
// The smallest generator g >= 2 of (Z/pZ)*, 0 when none (or p <= 2).
// p - 1 = k*N with k 1 or a prime not among the factors.
uint64_t find_primitive_root(uint64_t N, uint64_t p, const uint64_t *factors,
                             int nf);
// count primes k*N + 1 below 2^63 (largest searched first, stored ascending)
// with their roots; *N receives the product of factors[i]^exps[i].  Aborts
// when the candidates run out.
void find_ntt_primes(uint64_t *mods, uint64_t *roots, uint64_t *N, int count,
                     const uint64_t *factors, const int *exps, int nf);

// a*b mod m in [0, m) for a*b < 2^126, minv = init_mul_mod_fast(m).  Barrett
// with a 2^126 scale: no division.
inline uint64_t mul_mod_fast(uint64_t a, uint64_t b, uint64_t m,
                             uint64_t minv) {
  ntt_u128 t = (ntt_u128)a * b;
  uint64_t q = (uint64_t)(((ntt_u128)(uint64_t)(t >> 62) * minv) >> 64);
  __int128 r = (__int128)(t - (ntt_u128)q * m) - 2 * (__int128)m;
  if (r < 0) r += m;
  if (r < 0) r += m;
  return (uint64_t)r;
}
// x*w mod m up to one m: a value in [0, 2m) for any 64-bit x, w < m,
// w_comp = shoup_companion(w, m).
inline uint64_t mul_mod_shoup(uint64_t x, uint64_t w, uint64_t w_comp,
                              uint64_t m) {
  uint64_t q = (uint64_t)(((ntt_u128)x * w_comp) >> 64);
  return x * w - q * m;
}
// (r*2^64 + x) mod m for r < m, by the record's reciprocal.
inline uint64_t reduce_2by1(uint64_t r, uint64_t x, const mod_div_rec *rec) {
  uint32_t s = 64 - rec->bits;
  uint64_t hi = r, lo = x;
  if (s > 0) {
    hi = (r << s) | (x >> rec->bits);
    lo = x << s;
  }
  uint64_t b = lo >> 63;
  ntt_u128 p = (ntt_u128)rec->v * (hi + b) + (uint64_t)(lo + (b ? rec->m_norm : 0));
  uint64_t q = hi + (uint64_t)(p >> 64);
  __int128 t = (__int128)(((ntt_u128)r << 64) | x) -
               (__int128)(((ntt_u128)q + 1) * rec->m);
  if (t < 0) t += rec->m;
  return (uint64_t)t;
}

// Residue vectors: one value per lane, each lane modulo its own prime.  Used
// by the set-up of the transform constants only.
struct ntt_vec8 {
  uint64_t v[NTT_NB_MODS];
};
ntt_vec8 vec8_set(uint64_t c);
ntt_vec8 vec8_add(ntt_vec8 a, ntt_vec8 b, ntt_vec8 m);
ntt_vec8 vec8_sub(ntt_vec8 a, ntt_vec8 b, ntt_vec8 m);
ntt_vec8 vec8_mul(ntt_vec8 a, ntt_vec8 b, ntt_vec8 m);
ntt_vec8 vec8_div(ntt_vec8 a, ntt_vec8 b, ntt_vec8 m);
// (x + x^-1)/2 and (x - x^-1)/2.
ntt_vec8 vec8_cos(ntt_vec8 x, ntt_vec8 m);
ntt_vec8 vec8_sin(ntt_vec8 x, ntt_vec8 m);

// ---------------------------------------------------------------------------
// Transform kernels
// ---------------------------------------------------------------------------
// The stage kernels come in sets: portable C++, AVX2 and AVX-512 (F, DQ).
// ntt_global_init picks the widest set this processor runs; a transform
// state keeps the set that was current when it was built.
enum ntt_kernel_set {
  NTT_KERNELS_PORTABLE = 0,
  NTT_KERNELS_AVX2 = 1,
  NTT_KERNELS_AVX512 = 2,
  NTT_KERNELS_COUNT
};
// True when the processor (and this build) can run the set.
bool ntt_kernels_available(ntt_kernel_set set);
// The current set; ntt_set_kernels asserts availability.  Set it only while
// no product runs (start-up, tests).
ntt_kernel_set ntt_get_kernels();
void ntt_set_kernels(ntt_kernel_set set);
const char *ntt_kernels_name(ntt_kernel_set set);

// ---------------------------------------------------------------------------
// Products
// ---------------------------------------------------------------------------
// Operands are cut into words of dpl bits (193..254), each word one element;
// the cyclic convolution of ntt_len elements is computed modulo the eight
// primes and rebuilt by CRT.  Kinds (mp_mul_kind): the plain product, or the
// product modulo B^m - 1 / B^m + 1 with m = ntt_len * dpl / 64 (B = 2^64).

// Word size and transform length for a product of nlimbs limbs: *nwords
// words of *dpl bits.  exact: ntt_len * dpl is a multiple of 64 (wrapped
// products).  disk: the granularity of the disk transform (1024).  The
// length is 7-smooth, a multiple of 16 (64 exact; 1024 on disk), and every
// coefficient of the cyclic convolution is below 2^501 in magnitude.
int64_t ntt_choose_len(int64_t nlimbs, int64_t *nwords, int *dpl,
                       mp_mul_kind kind, mp_store store);
// Bytes of RAM (or of disk with disk set) one NTT product of nlimbs limbs
// needs: element arrays plus transform tables.
int64_t ntt_mem_estimate(int64_t nlimbs, mp_operands ops, mp_mul_kind kind,
                         mp_store store);

// res = a[a_off..a_off+na) * b[b_off..b_off+nb), operands in RAM (or
// anywhere with MP_MUL_DISK).
//   MP_MUL_FULL: needs na + nb <= nr; res gets nr limbs; returns nr.
//   MP_MUL_CYCLIC / MP_MUL_NEGACYCLIC: the product modulo B^m - 1 / B^m + 1
//   for the transform's m >= nr (needs na, nb <= 2m); res gets m limbs
//   (m + 1 for B^m + 1, top limb 0 or 1; a cyclic 0 may come out as
//   B^m - 1); returns m.
// Squaring when a and b are the same table, offset and length.  Flags:
// MP_MUL_CONSUME_A / _B empty that operand (resized to 0) once converted;
// MP_MUL_DISK runs ntt_mul_disk (length granularity 1024; operands and
// result may then be on disk).
// res is resized (in RAM unless MP_MUL_DISK) after both operands are read,
// so it may be one of the operand tables.  The steps run on threads workers.
// A wrapped product checks its convolution at a random point and reports in
// *verdict (when not null) MP_MUL_PASSED or MP_MUL_FAILED; a plain one
// MP_MUL_UNCHECKED.
int64_t ntt_mul(mp_table *res, int64_t nr, mp_table *a, int64_t a_off,
                int64_t na, mp_table *b, int64_t b_off, int64_t nb,
                unsigned flags, mp_mul_kind kind, mp_threads threads,
                mp_mul_verdict *verdict = nullptr);
// The in-memory product for a chosen length and word size (ntt_mul's steps
// after the sizing): nr is the result length (m for wrapped kinds).  False
// when a wrapped product failed its check.
bool ntt_mul_mem(mp_table *res, int64_t nr, mp_table *a, int64_t a_off,
                 int64_t na, mp_table *b, int64_t b_off, int64_t nb,
                 unsigned flags, int64_t ntt_len, int dpl, mp_mul_kind kind,
                 mp_threads threads);

// The same product with the transform data in disk tables: only strips of
// the transform, rows of it and I/O buffers are in RAM (sized from
// mp_get_free_memory(), read once).  Needs ntt_len a multiple of 1024
// (ntt_choose_len with disk) and dpl*ntt_len a multiple of 64.  Operands
// and res may be in RAM or on disk; res is resized without force_ram (it
// may go to disk) after both operands are read, so it may be an operand
// table.  Two working tables of 64*ntt_len bytes (one for a square) live in
// the disk directory during the call and are deleted before it returns.
// Transfers overlap the transforms through the I/O thread; progress goes to
// mp_status ("mul1: i/n", "mul2: i/n", "mul3: i/n", and "mul1b" / "mul3b"
// for three levels).  The result is identical to ntt_mul_mem's.  Returns
// false when a wrapped product fails its check at a random point (always
// true for a plain one, which the front end checks by residues).
bool ntt_mul_disk(mp_table *res, int64_t nr, mp_table *a, int64_t a_off,
                  int64_t na, mp_table *b, int64_t b_off, int64_t nb,
                  unsigned flags, int64_t ntt_len, int dpl, mp_mul_kind kind,
                  mp_threads threads);
// Transforms of at least this many bytes (64 per element) are split into
// three levels on disk, so that the column strips stay long.  Tunable.
constexpr int64_t NTT_DISK_SPLIT_BYTES_DEFAULT = 1000000000000;
extern int64_t ntt_disk_split_bytes;

// Statistics of the products made, counted by every thread that multiplies.
struct ntt_stats {
  std::atomic<int64_t> count;         // products
  std::atomic<int64_t> total_len;     // sum of transform lengths
  std::atomic<int64_t> total_words;   // sum of the words the operands needed
  std::atomic<int64_t> max_lost;      // largest surplus of elements
};
extern ntt_stats ntt_mul_stats;
// "NTT mul count=..." statistics line.
void ntt_print_stats();

// limbs: primitives on limb arrays in RAM (carry chains, products by
// Karatsuba over a mulx basecase, division) and word-size number theory
// (modular powers and inverses, primality, 7-smooth numbers).  Built on base.
#pragma once

#include <cstdint>

#include "base/base.h"

// ---------------------------------------------------------------------------
// Limb primitives on arrays in RAM
// ---------------------------------------------------------------------------
// Unless stated otherwise r may equal the first operand but must not overlap
// any operand at another offset.  Carries and borrows are 0 or 1.

// r[0..n) = a + b + carry; returns the carry out.  r may be a or b.
mp_limb mp_add(mp_limb *r, const mp_limb *a, const mp_limb *b, int64_t n,
               mp_limb carry);
// r[0..n) = a - b - borrow; returns the borrow out.  r may be a or b.
mp_limb mp_sub(mp_limb *r, const mp_limb *a, const mp_limb *b, int64_t n,
               mp_limb borrow);
// r[0..n) += v in place, stopping once the carry is 0; returns the carry out
// of limb n-1.  n < 1 returns v.
mp_limb mp_add_ui(mp_limb *r, mp_limb v, int64_t n);
mp_limb mp_sub_ui(mp_limb *r, mp_limb v, int64_t n);
// r[0..n) = low part of a*b + c; returns the limb above.
mp_limb mp_mul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b, mp_limb c);
// r[0..n) += a*b; returns the carry limb.
mp_limb mp_addmul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b);
// r[0..n) -= a*b; returns the borrow limb (to subtract from r[n]).
mp_limb mp_submul1(mp_limb *r, const mp_limb *a, int64_t n, mp_limb b);
// r[0..na+nb) = a*b by rows; returns the top limb.  r overlaps neither.
mp_limb mp_mul_basecase(mp_limb *r, const mp_limb *a, int64_t na,
                        const mp_limb *b, int64_t nb);
// Shift by s in 1..63.  mp_shl returns the bits shifted out of the top (low
// s bits); c enters at the bottom.  mp_shr runs from the top, c plays the
// limb above a[n-1], returns the bits shifted out of the bottom in the top
// bits.  r may be a.
mp_limb mp_shl(mp_limb *r, const mp_limb *a, int64_t n, int s, mp_limb c);
mp_limb mp_shr(mp_limb *r, const mp_limb *a, int64_t n, int s, mp_limb c);
// q = (r*B^n + a) div d, returns the remainder.  Needs r < d, d != 0.
mp_limb mp_div1(mp_limb *q, const mp_limb *a, int64_t n, mp_limb d, mp_limb r);
// (r*B^n + a) mod d.  The divisors 2^64 - 1 and MP_P61 take a fast path of
// additions.
mp_limb mp_mod1(const mp_limb *a, int64_t n, mp_limb d, mp_limb r);
// The prime 2^61 - 1, the modulus of the residues that check products and
// files: it divides neither B^m - 1 nor B^m + 1 for the lengths m of the
// transforms (61 divides none of them), and a residue costs one addition
// per limb.
constexpr mp_limb MP_P61 = (mp_limb(1) << 61) - 1;
// The residues of a number modulo 2^64 - 1 and MP_P61 together, the pair that
// checks a product.
struct mp_residues {
  mp_limb m64, m61;
};
// r becomes the residues of r*B^n + a, in one pass over a.
void mp_mod_residues(const mp_limb *a, int64_t n, mp_residues *r);
// The vector kernels of mp_mod_residues' pass over long operands, chosen at
// run time (the widest the processor runs) unless a test or a benchmark
// forces one.  Same residues with each.
enum mp_residue_kernels {
  MP_RESIDUE_KERNELS_AUTO,
  MP_RESIDUE_KERNELS_PORTABLE,
  MP_RESIDUE_KERNELS_AVX2,
  MP_RESIDUE_KERNELS_AVX512,
};
bool mp_residue_kernels_supported(mp_residue_kernels kind);
// false (and nothing changed) when the processor cannot run the set.
bool mp_residue_set_kernels(mp_residue_kernels kind);
// a holds radix-base digits (each < base): (r*base^n + a) mod b.
// Needs r < b < base.
mp_limb mp_rem1_base(const mp_limb *a, int64_t n, mp_limb b, mp_limb r,
                     mp_limb base);
// Exact division by an odd d from the bottom; returns the final carry
// (0 when d divides c + a exactly).
mp_limb mp_divexact1(mp_limb *q, const mp_limb *a, int64_t n, mp_limb d,
                     mp_limb c);
// q[0..n) = a / d (mod B^n) for d[0] odd; destroys a[0..n).  q may be a.
void mp_divexact(mp_limb *q, mp_limb *a, int64_t n, const mp_limb *d,
                 int64_t dn);
// d^-1 mod 2^64 for odd d.
mp_limb mp_inv_odd(mp_limb d);
// Compares from the top: 1, -1 or 0; *idx = highest differing index or -1.
int mp_cmp(const mp_limb *a, const mp_limb *b, int64_t n, int64_t *idx);
int64_t mp_find_first_ne(const mp_limb *a, int64_t n, mp_limb v);
int64_t mp_find_last_ne(const mp_limb *a, int64_t n, mp_limb v);
// r[0..na) = |a - b|, needs na >= nb; returns 1 when b > a.
int mp_sub_abs(mp_limb *r, const mp_limb *a, int64_t na, const mp_limb *b,
               int64_t nb);
// In place: a <- a + b + *ca, b <- a - b - *cb (old values); the carry and
// the borrow are passed on for consecutive calls over a long operand.
void mp_butterfly(mp_limb *a, mp_limb *b, int64_t n, mp_limb *ca, mp_limb *cb);
// floor(sqrt(x)) through double precision.
uint64_t mp_isqrt(uint64_t x);

// r[0..2n) = a*b for n-limb operands; r overlaps neither.
void mp_mul_karatsuba(mp_limb *r, const mp_limb *a, const mp_limb *b,
                      int64_t n);
// r[0..na+nb) = a*b; needs nb <= na; r overlaps neither.
void mp_mul(mp_limb *r, const mp_limb *a, int64_t na, const mp_limb *b,
            int64_t nb);
// q[0..na-nb+1) = a div b, r[0..nb) = a mod b.  Needs na >= nb and
// b[nb-1] != 0; a is not modified; q and r overlap nothing.
void mp_div(mp_limb *q, mp_limb *r, const mp_limb *a, int64_t na,
            const mp_limb *b, int64_t nb);

// ---------------------------------------------------------------------------
// Word-size helpers
// ---------------------------------------------------------------------------
// Products are formed in 128 bits and reduced by a 128-by-64 division.  None
// of these allocates memory or keeps state.

// The 25 primes 2, 3, 5, ..., 97 in ascending order; the first twelve are
// the bases of the primality test.
constexpr int NTT_SMALL_PRIME_COUNT = 25;
extern const uint32_t ntt_small_primes[NTT_SMALL_PRIME_COUNT];

// a^e mod m by right-to-left binary powering; e = 0 gives 1.  Needs a < m.
uint64_t pow_mod(uint64_t a, uint64_t e, uint64_t m);
// A fresh random word for the self-checks of products: the points differ
// from product to product and from run to run, so that no fixed pattern of
// errors can hide from every check.  Safe from any thread.
uint64_t mp_check_random();
// a^-1 mod m in [0, m) by the extended Euclidean algorithm; a = 0 gives 0.
// a and m must be coprime.
uint64_t inv_mod(uint64_t a, uint64_t m);
// 1 when n is prime, else 0 (trial division by the small primes, then the
// strong probable-prime test to the twelve smallest prime bases, which is
// exact for every 64-bit n).
int is_prime(uint64_t n);
// gcd by Euclid's algorithm on signed values; a gcd with 0 is the other
// argument.
int64_t ntt_gcd(int64_t a, int64_t b);
// Strips the factors 2, 3, 5 and 7 of n, storing their exponents in *a, *b,
// *c, *d, and returns the cofactor (1 exactly when n is 7-smooth).  n = 0
// has no such factorisation: the result is 0 with all exponents 0.
uint64_t factor_2357(uint64_t n, int *a, int *b, int *c, int *d);
// Largest 2^i 3^j 5^k 7^l dividing n that is <= max, at least 1.  Needs n
// 7-smooth.
uint64_t find_largest_divisor(uint64_t n, uint64_t max);
// ---------------------------------------------------------------------------
// Hexadecimal digits of pi by the Bailey-Borwein-Plouffe formula
// ---------------------------------------------------------------------------
// frac(16^d pi) as a 128-bit fixed-point fraction (hi, lo: the hex digits
// d+1 .. d+32 of pi) is the sum modulo 2^128 of mp_bbp_main over the terms
// k in [0, d), in as many pieces as wanted, and of mp_bbp_tail; it lies
// within mp_bbp_error_units(d) units of 2^-128 of the true value (modulo 1).
// Exact word arithmetic only: no floating point.  The time is that of about
// 4 d log2(d) word products.

struct mp_bbp_frac {
  mp_limb hi, lo;
};
// Positions up to this keep every modulus below 2^63.
constexpr uint64_t MP_BBP_MAX_POSITION = uint64_t(1) << 56;
constexpr uint64_t MP_BBP_TAIL_TERMS = 32;
// The terms k in [k0, min(k1, d)) of frac(16^d pi); needs 1 <= d <= max.
mp_bbp_frac mp_bbp_main(uint64_t d, uint64_t k0, uint64_t k1);
// The vector kernels of mp_bbp_main, chosen at run time (the widest the
// processor runs) unless a test forces one.  Same results with each.
enum mp_bbp_kernels {
  MP_BBP_KERNELS_AUTO,
  MP_BBP_KERNELS_PORTABLE,
  MP_BBP_KERNELS_AVX2,
  MP_BBP_KERNELS_AVX512,
};
bool mp_bbp_kernels_supported(mp_bbp_kernels kind);
// false (and nothing changed) when the processor cannot run the set.
bool mp_bbp_set_kernels(mp_bbp_kernels kind);
// The same by plain modular powers and divisions: the reference of tests.
mp_bbp_frac mp_bbp_main_slow(uint64_t d, uint64_t k0, uint64_t k1);
// The terms k >= d.
mp_bbp_frac mp_bbp_tail(uint64_t d);
// a + b modulo 2^128.
mp_bbp_frac mp_bbp_add(mp_bbp_frac a, mp_bbp_frac b);
// Bound of the error of the complete sum, in units of 2^-128.
mp_limb mp_bbp_error_units(uint64_t d);
// |a - b| modulo 2^128, the shorter way round, saturated to 2^64 - 1.
mp_limb mp_bbp_distance(mp_bbp_frac a, mp_bbp_frac b);

// Distance from n to the next 7-smooth number, for 0 <= n <= 1024.
constexpr int K_TABLE_SIZE = 1025;
extern uint8_t k_table[K_TABLE_SIZE];
void init_k_table(uint8_t *table, int size);

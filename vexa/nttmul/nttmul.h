// nttmul: products by number-theoretic transforms over primes just below
// 2^63, and the word-size number theory they are built on.
#pragma once

#include <cstdint>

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

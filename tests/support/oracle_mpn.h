// GMP mpn references for the limb operations, on plain arrays (this header
// does not include gmp.h).  Arrays are least significant limb first.
#pragma once
#include <cstdint>

// r = a + b + carry (carry 0/1); returns the carry out.
uint64_t ref_add_n(uint64_t *r, const uint64_t *a, const uint64_t *b,
                   int64_t n, uint64_t carry);
// r = a - b - borrow; returns the borrow out.
uint64_t ref_sub_n(uint64_t *r, const uint64_t *a, const uint64_t *b,
                   int64_t n, uint64_t borrow);
// r += v / r -= v in place over n limbs; returns the carry / borrow out.
uint64_t ref_add_1(uint64_t *r, int64_t n, uint64_t v);
uint64_t ref_sub_1(uint64_t *r, int64_t n, uint64_t v);
// r = (a << s) | c (c < 2^s enters at the bottom); returns the bits out.
uint64_t ref_lshift(uint64_t *r, const uint64_t *a, int64_t n, int s,
                    uint64_t c);
// r[0..n) = low part of a*v; returns the limb above.
uint64_t ref_mul_1(uint64_t *r, const uint64_t *a, int64_t n, uint64_t v);
// q = (rem*B^n + a) div d; returns the remainder (rem < d).
uint64_t ref_divrem_1(uint64_t *q, const uint64_t *a, int64_t n, uint64_t d,
                      uint64_t rem);
// (rem*B^n + a) mod d.
uint64_t ref_mod_1(const uint64_t *a, int64_t n, uint64_t d, uint64_t rem);
// Sign of a - b over n limbs.
int ref_cmp(const uint64_t *a, const uint64_t *b, int64_t n);

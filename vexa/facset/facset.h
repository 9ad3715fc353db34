// facset: integers held as sorted lists of prime powers, the segmented prime
// sieve that factorises the series terms, and factor-set files.
#pragma once
#include <cstdint>

#include "mplib/mplib.h"

// Limits set by the driver when a disk path is given (else INT64_MAX):
// a product with at least facset_mem_limit pairs moves to a file at once;
// the word buffer of a file-held set's value is appended to a number table
// once its capacity reaches facset_pack_limit words.
extern int64_t facset_mem_limit;
extern int64_t facset_pack_limit;

// ---------------------------------------------------------------------------
// Segmented prime sieve
// ---------------------------------------------------------------------------
// A table keeps the primes up to floor(sqrt(n)) and sieves a moving window of
// sieve_seg_len consecutive values, attaching to each value the list of its
// small prime factors with their exponents, sorted by prime.  What remains of
// a value after dividing those out is 1 or a single prime.  Memory is O(sqrt
// n); all arrays use the tag MP_TAG_SIEVE.

// Entries available per window value.
constexpr int64_t SIEVE_ENTRIES_PER_VALUE = 3;
// End of a factor list.
constexpr int64_t SIEVE_NIL = -1;

struct SieveEntry {
  int64_t next;        // pool index of the next entry of the list, or SIEVE_NIL
  uint64_t prime;
  uint64_t power;
};

struct SieveTable {
  uint64_t n;              // every value asked for is below n
  int64_t sieve_seg_len;   // window length, floor(sqrt(n))
  int32_t nb_primes;
  uint32_t *primes;        // the primes <= sieve_seg_len, increasing
  uint64_t *next_mult;     // per prime: smallest m with p*m >= window end
  uint32_t *counter;       // per prime: m mod p kept in 1..p (p: p divides m)
  uint64_t win_end;        // 0: no window yet
  uint64_t win_start;
  int64_t *heads;          // per window value: first pool index of its list
  SieveEntry *pool;        // SIEVE_ENTRIES_PER_VALUE * sieve_seg_len entries
};

// A table for the values 0 .. max (max < UINT64_MAX), without a window yet.
// Free it with sieve_free.
SieveTable *sieve_new(uint64_t max);
void sieve_free(SieveTable *s);
// Byte array of n >= 2 entries (tag MP_TAG_SIEVE, freed by the caller with
// that tag): entry i is 0 exactly when i is prime.
uint8_t *sieve_small_primes(int64_t n);
// Fills the window [start, min(start + sieve_seg_len, n)); nothing when
// start >= n.  A start equal to the current window end continues every
// prime's position; any other start recomputes it.  The lists of the
// previous window are lost.
void sieve_generate_seg(SieveTable *s, uint64_t start);
// Moves the window forward through consecutive windows until it holds v,
// 2 <= v < n, and returns the pool index of v's factor list (SIEVE_NIL when
// v has no prime factor <= sieve_seg_len other than itself).  The first
// window, and a window for a v below the current one, opens at v.  Values
// far ahead of the window cost every window between.  The index is valid
// until the window moves.
int64_t sieve_list(SieveTable *s, uint64_t v);

// ---------------------------------------------------------------------------
// Factor sets
// ---------------------------------------------------------------------------
// A positive integer held as the list of its prime factors with their powers,
// primes strictly increasing.  A pair of power 0 stands for factor 1 (it may
// remain after an in-place division).  The empty set is 1.  Small sets live
// in the record's inline storage, larger ones in a heap array (tag
// MP_TAG_FAC); a set may also be held in a factor-set file (pairs null).
// A set owns its storage: release it with facset_clear; move a record only
// with facset_move (inline storage must be re-pointed).

constexpr int FACSET_INLINE_PAIRS = 32;
// A heap product this many pairs below its capacity is shrunk to its length.
constexpr int64_t FACSET_SHRINK_SLACK = 1024;

struct FacPair {
  uint64_t prime;
  uint64_t power;
};

struct FacSet {
  FacPair *pairs;        // inline_pairs, a heap array, or null when file-held
  int64_t len;           // number of pairs
  int64_t file_size;     // bytes of encoded pair data (file form only)
  char *filename;        // file form only
  FacPair inline_pairs[FACSET_INLINE_PAIRS];
};

inline bool facset_on_disk(const FacSet *s) { return s->pairs == nullptr; }

// r = the empty set (1) in inline storage; r's previous contents are not
// looked at.
void facset_init(FacSet *r);
// dst takes over src's set (dst's previous contents are not released); src
// is left as the empty set.  dst and src must differ.
void facset_move(FacSet *dst, FacSet *src);
// Releases r's storage and leaves r as the empty set.  r must be held in
// memory (file-held sets come with the factor-set files).
void facset_clear(FacSet *r);

// r = val^pow for val < s->n, in inline storage; val < 2 gives the empty set
// without moving the window.  The window of s moves forward to val, so a
// table serves increasing values (a smaller value reopens the window there).
// r's previous contents are not looked at.
void facset_new(FacSet *r, SieveTable *s, uint64_t val, uint64_t pow);
// r = a1 * a2 for in-memory operands.  r must differ from a1 and a2 (a1 may
// equal a2); r's previous contents are not looked at.  A pair of power 0 in
// an operand is kept.  Up to FACSET_INLINE_PAIRS pairs of capacity the result
// is inline, else a heap array, shrunk when FACSET_SHRINK_SLACK or more pairs
// stay unused.  Moving a product of facset_mem_limit pairs to a file comes
// with the factor-set files; until then the limit keeps its no-disk value.
void facset_mul(FacSet *r, FacSet *a1, FacSet *a2);
// With g = gcd(a1, a2): ra1 = a1 / g, ra2 = a2 / g, m1_out = m1 / value(g),
// m2_out = m2 / value(g), where value(g) must divide m1 and m2 exactly.
// a1 and a2 are held in memory (file-held operands come with the factor-set
// files) and must differ.  Either in place (ra1 == a1 and ra2 == a2: the
// powers of g are subtracted and pairs of power 0 remain) or not at all
// (ra1, ra2 distinct from a1, a2 and from each other; their previous
// contents are not looked at; they get no pairs of power 0).  m1_out may be
// m1 and m2_out may be m2; m1_out and m2_out must differ.  Without a common
// prime the integers are copied (or left alone when in place).
void facset_div_gcd1(FacSet *ra1, FacSet *ra2, FacSet *a1, FacSet *a2,
                     mp_int *m1_out, mp_int *m2_out, mp_int *m1, mp_int *m2);

// Packs value(s) of an in-memory set into 64-bit words whose product it is:
// each word is filled with prime factors while the product fits, pairs of
// power 0 contribute nothing.  *words (tag MP_TAG_FAC, may start null) has
// room for *cap words and grows to (3 * *cap + 6) / 2 when full; the words
// are appended from index 0.  Returns the number of words (0 for value 1).
int64_t facset_to_words(const FacSet *s, uint64_t **words, int64_t *cap);
// r = words[lo] * ... * words[hi - 1] by a balanced product tree, lo < hi.
// r must not point into words.
void prod_words(mp_int *r, const uint64_t *words, int64_t lo, int64_t hi);
// r = value(s) for an in-memory set.
void facset_value(mp_int *r, const FacSet *s);

// facset: integers held as sorted lists of prime powers, the segmented prime
// sieve that factorises the series terms, and factor-set files.
#pragma once
#include <cstdint>

#include "numbers/numbers.h"

// The run's settings hold the two limits of factor sets (INT64_MAX without a
// disk directory): a product with at least mp_cfg.facset_file_limit pairs
// moves to a file at once; the word buffer of a file-held set's value is
// appended to a number table once its capacity reaches
// mp_cfg.facset_pack_limit words.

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

// A table owns its arrays: it cannot be copied.
struct SieveTable {
  SieveTable() = default;
  SieveTable(const SieveTable &) = delete;
  SieveTable &operator=(const SieveTable &) = delete;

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
// with facset_move (inline storage must be re-pointed); the record cannot be
// copied.

constexpr int FACSET_INLINE_PAIRS = 32;
// A heap product this many pairs below its capacity is shrunk to its length.
constexpr int64_t FACSET_SHRINK_SLACK = 1024;

struct FacPair {
  uint64_t prime;
  uint64_t power;
};

struct FacSet {
  FacSet() = default;
  FacSet(const FacSet &) = delete;
  FacSet &operator=(const FacSet &) = delete;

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
// Releases r's storage and leaves r as the empty set; a file-held set deletes
// its file and un-counts its data from the disk row.
void facset_clear(FacSet *r);

// r = val^pow for val < s->n, in inline storage; val < 2 gives the empty set
// without moving the window.  The window of s moves forward to val, so a
// table serves increasing values (a smaller value reopens the window there).
// r's previous contents are not looked at.
void facset_new(FacSet *r, SieveTable *s, uint64_t val, uint64_t pow);
// r = a1 * a2.  r must differ from a1 and a2 (a1 may equal a2); r's previous
// contents are not looked at.  A pair of power 0 in an operand is kept.  With
// both operands in memory: up to FACSET_INLINE_PAIRS pairs of capacity the
// result is inline, else a heap array, shrunk when FACSET_SHRINK_SLACK or
// more pairs stay unused, and moved to a file at once when it has
// mp_cfg.facset_file_limit pairs or more.  With an operand in a file the product is
// streamed into a new file, whatever its length.
void facset_mul(FacSet *r, FacSet *a1, FacSet *a2);
// r = c * vals[0] * ... * vals[count - 1], each value factorised from its
// own table tabs[i] (vals[i] < tabs[i]->n; values below 2 count as 1), c an
// in-memory set: what facset_new of each value and facset_mul_few with c
// give, without a record per value.  The tables' windows move as in
// facset_new.  r must differ from c; r's previous contents are not looked
// at.
void facset_new_product(FacSet *r, SieveTable *const *tabs,
                        const uint64_t *vals, int count, FacSet *c);
// r = the product of count in-memory sets, as facset_mul would give it by
// pairwise products.  Sets of one series term are a few short lists: when
// their lengths add up to at most FACSET_INLINE_PAIRS, one insertion pass
// into r's inline storage replaces a merge (and a record) per set.  r must
// differ from every set; r's previous contents are not looked at.
void facset_mul_few(FacSet *r, FacSet *const *sets, int count);
// With g = gcd(a1, a2): ra1 = a1 / g, ra2 = a2 / g, m1_out = m1 / value(g),
// m2_out = m2 / value(g), where value(g) must divide m1 and m2 exactly.
// a1 and a2 must differ; either may be file-held, and then ra1 and ra2
// are file-held too.  Either in place (ra1 == a1 and ra2 == a2: the
// powers of g are subtracted and pairs of power 0 remain) or not at all
// (ra1, ra2 distinct from a1, a2 and from each other; their previous
// contents are not looked at; they get no pairs of power 0).  m1_out may be
// m1 and m2_out may be m2; m1_out and m2_out must differ.  Without a common
// prime the integers are copied (or left alone when in place).
void facset_div_gcd1(FacSet *ra1, FacSet *ra2, FacSet *a1, FacSet *a2,
                     mp_int *m1_out, mp_int *m2_out, mp_int *m1, mp_int *m2);

// facset_div_gcd1 for sets whose common primes the caller knows to be at
// most bound (from the values the sets were made of): an in-place division
// of sets in memory walks only their pairs up to bound, the rest stays as
// it is.  Other forms walk everything.  Should a common prime above bound
// exist after all, it is simply not cancelled: the results stay exact, a
// factor of both integers larger.
void facset_div_gcd1_below(FacSet *ra1, FacSet *ra2, FacSet *a1, FacSet *a2,
                           mp_int *m1_out, mp_int *m2_out, mp_int *m1,
                           mp_int *m2, uint64_t bound);

// Packs value(s) of an in-memory set into 64-bit words whose product it is:
// each word is filled with prime factors while the product fits, pairs of
// power 0 contribute nothing.  *words (tag MP_TAG_FAC, may start null) has
// room for *cap words and grows to (3 * *cap + 6) / 2 when full; the words
// are appended from index 0.  Returns the number of words (0 for value 1).
int64_t facset_to_words(const FacSet *s, uint64_t **words, int64_t *cap);
// r = words[lo] * ... * words[hi - 1] by a balanced product tree, lo < hi.
// r must not point into words.
void prod_words(mp_int *r, const uint64_t *words, int64_t lo, int64_t hi);
// Appends to t (a table, resized as it grows) the words whose product is
// value(s), for a set in memory or in a file: words are buffered and the
// buffer is appended to t whenever it is full and its capacity has reached
// mp_cfg.facset_pack_limit, and once at the end.  Returns t's new length.
int64_t facset_words_to_table(mp_table *t, const FacSet *s);
// r = t[lo] * ... * t[hi - 1], lo < hi, for t in RAM or on disk (disk ranges
// of more than an I/O chunk are halved; a range of at most one chunk is
// read into an "io_buf" buffer).  r must not be t.
void prod_table(mp_int *r, mp_table *t, int64_t lo, int64_t hi);
// r = value(s), for a set in memory or in a file.
void facset_value(mp_int *r, const FacSet *s);

// ---------------------------------------------------------------------------
// Factor-set files
// ---------------------------------------------------------------------------
// File layout, little-endian: magic "FAC\0FILE" at 0, data size (bytes of
// pair data) at 8, pair count at 16, pair data from 4096; the file is exactly
// 4096 + data size bytes.  Pair data: for each pair, increasing primes, the
// difference to the previous prime (0 before the first) and the power, both
// as base-128 varints, least significant group first, high bit set on every
// byte but the last.  A pair takes at most FACSET_MAX_PAIR_BYTES bytes.

constexpr int64_t FACSET_DATA_OFFSET = 4096;
constexpr int64_t FACSET_HEADER_SIZE = 24;
constexpr int64_t FACSET_MAX_PAIR_BYTES = 20;
extern const uint8_t FACSET_MAGIC[8];

enum { BIO_READ = 1, BIO_WRITE = 2 };

// A file read or written strictly sequentially through one aligned buffer
// (tag "io_buf").  Belongs to one thread.
struct BioFile {
  BioFile() = default;
  BioFile(const BioFile &) = delete;
  BioFile &operator=(const BioFile &) = delete;

  int32_t access;      // BIO_READ or BIO_WRITE
  int32_t fd;          // -1 when closed
  uint8_t *buf;
  int64_t buf_size;
  uint8_t *buf_ptr;    // next byte to read / to write
  uint8_t *buf_end;    // write: end of the buffer; read: end of valid data
  int32_t eof;         // read: the last fill returned less than asked
  int64_t pos;         // file position of the buffer's first byte
  const char *path;    // borrowed from the opener, for failure messages
};

// Opens path for reading, or for writing (created or truncated, mode 0666),
// with a buffer of buf_size bytes at position 0.  path must outlive the
// open file.  Failure to open, or no memory, ends the run through mp_fail.
void bio_open_file(BioFile *f, const char *path, int access, int64_t buf_size);
// Read: drops the buffered data; write: flushes; then moves to pos.
void bio_seek(BioFile *f, int64_t pos);
// Write mode: writes the buffered bytes at the position (counted in
// mp_disk_written); a short write ends the run through mp_fail.
void bio_flush_buf(BioFile *f);
// Read mode: keeps the unread bytes at the buffer start and reads after
// them up to the buffer's size (counted in mp_disk_read); sets eof when
// fewer bytes came than asked.  A read error ends the run through mp_fail.
void bio_fill_buf(BioFile *f);
// Flushes (write mode), closes and frees the buffer.
void bio_close(BioFile *f);

// Appends pairs to a new file "fac" of the disk directory.
struct FacWriter {
  char *filename;      // tag "mpx", handed to the set by facset_close_write
  uint64_t prev;
  int64_t count;
  BioFile bio;
};
// Yields the pairs of a set, in memory or in a file, one by one.
struct FacReader {
  const FacPair *pairs;   // in-memory set; null for a file
  int64_t idx;
  uint64_t prev;
  BioFile bio;
};

void facset_write_open(FacWriter *w);
// Appends (p, e); p must exceed the previous prime written.
void facset_write(FacWriter *w, uint64_t p, uint64_t e);
// r (previous contents not looked at) becomes the file-held set of the
// writer's pairs: the header is written, the data size is added to the disk
// row and the writer is closed.
void facset_close_write(FacSet *r, FacWriter *w);
void facset_read_open(FacReader *rd, const FacSet *s);
// The next pair; callers read exactly s->len pairs.
FacPair facset_read(FacReader *rd);
void facset_read_close(FacReader *rd);
// Moves an in-memory set into a new file, leaving out pairs of power 0;
// nothing for a file-held set.
void facset_to_file(FacSet *r);
// r (previous contents not looked at) adopts an existing factor-set file:
// r owns it afterwards and clearing r deletes it.  An unopenable file, a
// short header, a wrong magic or a size other than 4096 + data size is
// fatal.
void facset_init_file(FacSet *r, const char *path);
// The digest (mp_digest) of a factor-set file: its 24 header bytes, then its
// pair data (none when the header's data size does not fit the file), and
// the file's length.  0, or -1 with errno when the file cannot be read.
int facset_file_digest(const char *path, char text[MP_DIGEST_TEXT], int64_t *file_len);

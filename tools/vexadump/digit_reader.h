// Sequential reader of the digits of a number-table file, from a given
// fractional position downwards, without loading the whole number.
#pragma once
#include <stdint.h>
#include <stdio.h>

// Limbs per block: 8 MiB of 64-bit limbs.
#define DIGIT_READER_BLOCK_LIMBS 1048576
// Bytes before limb 0 in a number-table file; the header proper is the first 56.
#define DIGIT_READER_DATA_OFFSET 4096
#define DIGIT_READER_HEADER_BYTES 56
// Kind of a floating-point number in the header.
#define DIGIT_READER_KIND_FLOAT 2

// Why a file cannot be read as asked.
enum digit_reader_error {
  DR_OK = 0,
  DR_BAD_BASE,          // base not 2, 10 or 16
  DR_BAD_POSITION,      // before the first digit or beyond the number
  DR_OPEN,              // the file cannot be opened (err)
  DR_READ,              // reading failed (err; 0: the file ended early)
  DR_NOT_NUMBER_TABLE,  // too short for a header, or a wrong magic
  DR_NOT_FLOAT,         // kind is not 2 (value: the kind)
  DR_BAD_HEADER,        // len, size or exponent impossible
  DR_TRUNCATED,         // fewer bytes than len limbs need (value, expected)
  DR_BINARY_LIMBS,      // base 10 asked, the limbs are binary
  DR_DECIMAL_LIMBS,     // base 2 or 16 asked, the limbs are base-10^19 digits
  DR_NO_MEMORY
};

struct digit_reader_status {
  enum digit_reader_error error;
  int err;              // errno of DR_OPEN / DR_READ
  int64_t value;        // DR_NOT_FLOAT: kind; DR_TRUNCATED: file bytes
  int64_t expected;     // DR_TRUNCATED: bytes the header needs
};

// Limbs at the top of a file that decide whether its limbs are binary or
// base-10^19 digits: a base-10 file has every limb below 10^19, a binary
// one shows a limb at or above it among so many with probability
// 1 - 0.542^64, that is, always.
#define DIGIT_READER_PROBE_LIMBS 64

struct digit_reader {
  FILE *file;
  unsigned char header[DIGIT_READER_HEADER_BYTES];
  int base;            // 2, 10 or 16
  uint64_t *buffer;    // DIGIT_READER_BLOCK_LIMBS limbs
  int64_t in_buffer;   // limbs of the block not used yet; the next is buffer[in_buffer - 1]
  int64_t block_len;   // limbs in the current block
  int64_t remaining;   // limbs below the current block still to be read
  int64_t skip;        // digits (base 10) or bits (bases 2, 16) to skip in the first limb
  int bits;            // bits per digit in bases 2 and 16
  uint64_t mask;       // base - 1 in bases 2 and 16
  int left;            // digits (base 10) or bits left in the current limb
  uint64_t limb;       // current limb (bases 2, 16)
  char digits[19];     // decimal digits of the current limb, least significant first
  int err;             // errno of a failed block read (0: the file ended early)
};

// Opens path and positions the reader before fractional digit a (0-based).
// Returns null, with the reason in *st, when the base is not 2, 10 or 16, a
// is negative, the file cannot be opened or read, is not a floating-point
// number table, is shorter than its header promises, holds limbs of the
// other kind than the base asks for (decided on the top
// DIGIT_READER_PROBE_LIMBS limbs; a base-10 file of fewer limbs read in base
// 2 or 16 is not recognised), or a lies outside the fractional limbs of the
// number.  The caller frees the reader.
digit_reader *digit_reader_open(const char *path, int base, int64_t a,
                                struct digit_reader_status *st);

// Loads the next block below the current one into the buffer (at most
// DIGIT_READER_BLOCK_LIMBS limbs).  Returns the limbs read, -1 when no limb
// is left, -2 when the read fails (r->err says why).
int64_t digit_reader_fill(digit_reader *r);

// The next digit as '0'-'9' or 'A'-'F', -1 at the end of the number, -2
// when reading failed.
int digit_reader_next(digit_reader *r);

// Closes the file and releases the buffer and the reader (null is allowed).
void digit_reader_free(digit_reader *r);

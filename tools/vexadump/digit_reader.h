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
};

// Opens path and positions the reader before fractional digit a (0-based).
// Returns null when the base is not 2, 10 or 16, a is negative, the file is
// missing or not a floating-point number table, or a lies outside the
// fractional limbs of the number.  The caller frees the reader.
digit_reader *digit_reader_open(const char *path, int base, int64_t a);

// Loads the next block below the current one into the buffer (at most
// DIGIT_READER_BLOCK_LIMBS limbs).  Returns the limbs read, or -1 when no limb
// is left.  A short read of the file aborts the program.
int64_t digit_reader_fill(digit_reader *r);

// The next digit as '0'-'9' or 'A'-'F', or a negative value at the end of
// the number.
int digit_reader_next(digit_reader *r);

// Closes the file and releases the buffer and the reader (null is allowed).
void digit_reader_free(digit_reader *r);

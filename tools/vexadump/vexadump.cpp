// vexadump: prints digits of a number-table result file at any position.
#include <stdio.h>
#include <stdlib.h>

#include "digit_reader.h"

#define DEFAULT_DIGIT_COUNT 50
#define DIGITS_PER_GROUP 10

static const char usage_text[] =
    "usage: vexadump filename base pos [nb_digits]\n"
    "\n"
    "Dump digits using vexa internal floating point format\n"
    "Example to display 50 digits starting from position 1:\n"
    "vexadump pi_base10 10 1";

// Prints n digits of the file from the 1-based fractional position pos, in
// groups of ten separated by a space; exits with status 1 when the position
// cannot be shown.
static void dump_digits(const char *path, int base, int64_t pos, int64_t n) {
  digit_reader *r = pos >= 1 ? digit_reader_open(path, base, pos - 1) : NULL;
  if (!r) {
    fprintf(stderr, "%s: cannot display at this position\n", path);
    exit(1);
  }
  for (int64_t i = 0; i < n; i++) {
    int c = digit_reader_next(r);
    if (c < 0) break;
    putchar(c);
    if (i % DIGITS_PER_GROUP == DIGITS_PER_GROUP - 1 && i != n - 1) putchar(' ');
  }
  digit_reader_free(r);
}

// The position as a 64-bit integer (strtod, so that 1e12 is accepted); values
// that do not fit, including NaN, become 0, which no file can display.
static int64_t parse_position(const char *text) {
  double v = strtod(text, NULL);
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return (int64_t)v;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    puts(usage_text);
    return 1;
  }
  int base = atoi(argv[2]);
  int64_t pos = parse_position(argv[3]);
  int64_t n = argc > 4 ? atoi(argv[4]) : DEFAULT_DIGIT_COUNT;
  dump_digits(argv[1], base, pos, n);
  putchar('\n');
  return 0;
}

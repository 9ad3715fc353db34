// vexadump: prints digits of a number-table result file at any position.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "digit_reader.h"

#define DEFAULT_DIGIT_COUNT 50
#define DIGITS_PER_GROUP 10

static const char usage_text[] =
    "usage: vexadump filename base pos [nb_digits]\n"
    "\n"
    "Dump digits using vexa internal floating point format\n"
    "Example to display 50 digits starting from position 1:\n"
    "vexadump pi_base10 10 1";

// One line on stderr, status 1.
[[noreturn]] static void fail(const char *fmt, const char *a, const char *b) {
  fprintf(stderr, fmt, a, b);
  fputc('\n', stderr);
  exit(1);
}

static void report(const char *path, const struct digit_reader_status *st) {
  char detail[160];
  switch (st->error) {
    case DR_OK: return;
    case DR_BAD_BASE:
    case DR_BAD_POSITION: fail("%s: cannot display at this position%s", path, "");
    case DR_OPEN: fail("%s: cannot open: %s", path, strerror(st->err));
    case DR_READ:
      fail("%s: cannot read: %s", path, st->err ? strerror(st->err) : "unexpected end of file");
    case DR_NOT_NUMBER_TABLE: fail("%s: not a number-table file%s", path, "");
    case DR_NOT_FLOAT:
      snprintf(detail, sizeof detail, "%lld", (long long)st->value);
      fail("%s: not a floating-point number (kind %s)", path, detail);
    case DR_BAD_HEADER: fail("%s: invalid header%s", path, "");
    case DR_TRUNCATED:
      snprintf(detail, sizeof detail, "%lld bytes, its header needs %lld",
               (long long)st->value, (long long)st->expected);
      fail("%s: truncated file (%s)", path, detail);
    case DR_BINARY_LIMBS:
      fail("%s: holds a binary result, not base-10 digits (use base 2 or 16)%s", path, "");
    case DR_DECIMAL_LIMBS:
      fail("%s: holds base-10 digits, not a binary result (use base 10)%s", path, "");
    case DR_NO_MEMORY: fail("%s: %s", path, strerror(ENOMEM));
  }
  fail("%s: cannot display at this position%s", path, "");
}

// Prints n digits of the file from the 1-based fractional position pos, in
// groups of ten separated by a space; exits with status 1 and one line when
// the file or the position cannot be shown.
static void dump_digits(const char *path, int base, int64_t pos, int64_t n) {
  struct digit_reader_status st;
  memset(&st, 0, sizeof st);
  st.error = DR_BAD_POSITION;
  digit_reader *r = pos >= 1 ? digit_reader_open(path, base, pos - 1, &st) : NULL;
  if (!r) report(path, &st);
  for (int64_t i = 0; i < n; i++) {
    int c = digit_reader_next(r);
    if (c == -2) {
      fflush(stdout);
      putchar('\n');
      st.error = DR_READ;
      st.err = r->err;
      report(path, &st);
    }
    if (c < 0) break;
    putchar(c);
    if (i % DIGITS_PER_GROUP == DIGITS_PER_GROUP - 1 && i != n - 1) putchar(' ');
  }
  digit_reader_free(r);
}

// The base: exactly 2, 10 or 16 (anything else gets the position message).
static int parse_base(const char *text) {
  char *end;
  long v = strtol(text, &end, 10);
  return end != text && *end == '\0' ? (int)(v == 2 || v == 10 || v == 16 ? v : 0) : 0;
}

// The position as a 64-bit integer (strtod, so that 1e12 is accepted, then
// truncated); values that do not fit, including NaN, become 0, which no file
// can display.  A word with anything after its number is refused.
static int64_t parse_position(const char *text) {
  char *end;
  double v = strtod(text, &end);
  if (end == text || *end != '\0') fail("invalid position '%s'%s", text, "");
  if (!(v > -9.2e18 && v < 9.2e18)) return 0;
  return (int64_t)v;
}

// A count of digits: a whole non-negative decimal number.
static int64_t parse_count(const char *text) {
  char *end;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < 0)
    fail("invalid digit count '%s'%s", text, "");
  return (int64_t)v;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    puts(usage_text);
    return 1;
  }
  int base = parse_base(argv[2]);
  int64_t pos = parse_position(argv[3]);
  int64_t n = argc > 4 ? parse_count(argv[4]) : DEFAULT_DIGIT_COUNT;
  dump_digits(argv[1], base, pos, n);
  putchar('\n');
  if (fflush(stdout) != 0) return 1;
  return 0;
}

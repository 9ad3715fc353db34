#include <cstdio>
#include <cstdlib>

#include "mplib/mplib.h"

void mp_fatal_at(const char *unit, int line, const char *func, const char *fmt,
                 ...) {
  // Progress lines end with a carriage return; start the error on a line of
  // its own terminal state by flushing what was shown so far.
  fflush(stdout);
  fprintf(stderr, "%s:%d:%s: ", unit, line, func);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
  abort();
}

/*
 * Builds the timer's report text in a caller's fixed buffer and finds the child's part of a raw
 * command line. Each formatter takes the current length and returns the new one, so
 * timer_format_report chains them with len passed along. Once output is cut short, len sits at cap
 * - 1 and later calls add nothing more. Every percentage uses the child's wall-clock span as its
 * reference.
 */
#include "timer_report.h"

#include <inttypes.h>
#include <stdio.h>

uint64_t timer_percent(uint64_t value, uint64_t reference) {
  // Halving both keeps the ratio while value * 100 stays in range; value 2^57 with reference 2^58
  // becomes 2^56 and 2^57, giving 50.
  while (value > TIMER_PERCENT_LIMIT) {
    value >>= 1;
    reference >>= 1;
  }
  return reference ? value * 100 / reference : 0;
}

uint64_t timer_mib(uint64_t bytes) {
  // (bytes + 2^20 - 1) >> 20 without wrapping near 2^64.
  return (bytes >> 20) + ((bytes & 0xFFFFF) != 0);
}

// snprintf returns the length it wanted, so an overlong result is clamped to cap - 1, where its
// terminator sits; a negative result leaves len as it was.
static size_t appended(size_t len, size_t cap, int written) {
  if (written < 0) return len;
  size_t end = len + (size_t)written;
  return end < cap ? end : (cap ? cap - 1 : 0);
}

size_t timer_format_time_line(char *buf, size_t len, size_t cap, const char *label,
                              uint64_t value, uint64_t reference) {
  if (len >= cap) return len;
  // Value 12345678 prints 1 second and 234 ms, since 2345678 / 10000 truncates.
  int w = snprintf(buf + len, cap - len, "\n%s =%6" PRIu64 ".%03u =%5" PRIu64 "%%", label,
                   (uint64_t)(value / TIMER_UNITS_PER_SECOND),
                   (unsigned)((value % TIMER_UNITS_PER_SECOND) / TIMER_UNITS_PER_MS),
                   timer_percent(value, reference));
  return appended(len, cap, w);
}

size_t timer_format_memory_item(char *buf, size_t len, size_t cap, const char *label,
                                uint64_t bytes) {
  if (len >= cap) return len;
  int w = snprintf(buf + len, cap - len, "    %s =%7" PRIu64 " MB", label, timer_mib(bytes));
  return appended(len, cap, w);
}

size_t timer_format_report(char *buf, size_t cap, const timer_report *r) {
  size_t len = 0;
  if (cap) buf[0] = 0;
  if (r->times_ok) {
    uint64_t global = r->exit_time - r->creation;
    len = timer_format_time_line(buf, len, cap, "Kernel  Time", r->kernel, global);
    len = timer_format_time_line(buf, len, cap, "User    Time", r->user, global);
    len = timer_format_time_line(buf, len, cap, "Process Time", r->kernel + r->user, global);
    if (r->memory_ok)
      len = timer_format_memory_item(buf, len, cap, "Virtual  Memory", r->peak_virtual);
    len = timer_format_time_line(buf, len, cap, "Global  Time", global, global);
    if (r->memory_ok)
      len = timer_format_memory_item(buf, len, cap, "Physical Memory", r->peak_physical);
  } else {
    // Scaling ticks to 100-ns units makes this line read 100%, or 0% when elapsed is 0.
    uint64_t elapsed = (uint64_t)(r->elapsed_ms * TIMER_UNITS_PER_MS);
    len = timer_format_time_line(buf, len, cap, "Global Time ", elapsed, elapsed);
  }
  return len;
}

const wchar_t *timer_child_command_line(const wchar_t *raw) {
  const wchar_t *p = raw;
  while (*p == L' ' || *p == L'\t') p++;
  bool quoted = false;
  // Quotes toggle with no escapes, so for "a b" x the result points at x; with no blank it points
  // at the terminator.
  for (; *p; p++) {
    if (*p == L'"') quoted = !quoted;
    else if (!quoted && (*p == L' ' || *p == L'\t')) break;
  }
  while (*p == L' ' || *p == L'\t') p++;
  return p;
}

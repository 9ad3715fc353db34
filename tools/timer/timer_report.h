// Text of the timer's report: time lines with percentages and memory items.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

// Times in 100-nanosecond units.
#define TIMER_UNITS_PER_SECOND 10000000ull
#define TIMER_UNITS_PER_MS 10000ull
// Values above this are halved (with their reference) before the percentage
// is taken, so that value * 100 fits in 64 bits.
#define TIMER_PERCENT_LIMIT (1ull << 56)

// What the timer learned about the child.
struct timer_report {
  bool times_ok;         // the four process times below are valid
  uint64_t creation, exit_time, kernel, user;
  uint32_t elapsed_ms;   // tick-count interval, used when !times_ok
  bool memory_ok;        // the two peaks below are valid
  uint64_t peak_virtual, peak_physical;  // bytes
};

// value * 100 / reference after halving both while value > 2^56; 0 for a
// reference of 0.
uint64_t timer_percent(uint64_t value, uint64_t reference);

// Bytes rounded up to whole MiB.
uint64_t timer_mib(uint64_t bytes);

// Appends "\n<label> =<seconds>.<ms> =<percent>%" (seconds in 6 columns,
// milliseconds truncated, percentage in 5 columns) to buf, which holds len
// characters of cap; returns the new length (output is truncated at cap - 1).
size_t timer_format_time_line(char *buf, size_t len, size_t cap, const char *label,
                              uint64_t value, uint64_t reference);

// Appends "    <label> =<MiB> MB" (7 columns) to buf like timer_format_time_line.
size_t timer_format_memory_item(char *buf, size_t len, size_t cap, const char *label,
                                uint64_t bytes);

// The report body: the kernel, user, process and global time lines with the
// memory items after the process and global lines, or only the tick-count
// "Global Time " line when the process times are missing.  Returns the length
// written into buf (at most cap - 1).  TIMER_REPORT_CAP is always enough.
#define TIMER_REPORT_CAP 512
size_t timer_format_report(char *buf, size_t cap, const timer_report *r);

// The child's part of a raw command line: leading blanks, the first token
// (up to a space or tab outside double quotes, every quote toggling) and the
// blanks after it skipped.  Points into raw.
const wchar_t *timer_child_command_line(const wchar_t *raw);

// vexa driver: command line and run configuration, the computation pipeline,
// binary splitting, checkpoints, split and restart.
#pragma once
#include <cstdint>
#include <cstdio>

#include "mplib/mplib.h"

// ---------------------------------------------------------------------------
// Run configuration
// ---------------------------------------------------------------------------

constexpr int64_t PI_RAM_RESERVE = 209715200;     // left to the system
constexpr int64_t PI_DEFAULT_BUDGET = 1073741824; // when RAM is unknown
constexpr int64_t PI_DEFAULT_DISK_SIZE = 1073741824;
constexpr int64_t PI_MAX_DIGITS = 2700000000000LL;

enum { PI_FORMULA_CHUDNOVSKY = 0, PI_FORMULA_RAMANUJAN = 1 };
enum { PI_FORMAT_TXT = 0, PI_FORMAT_BIN = 1 };

// Process-wide run settings, fixed during start-up.
struct RunConfig {
  int64_t mem_budget;        // bytes
  const char *disk_path;     // null: no disk use
  int64_t disk_size;         // bytes; -1: free space of the disk path
  int raw_io;
  int threads;               // a power of two
  int formula;
  const char *output_file;   // null: none
  int output_format;
  int base10;                // 0: binary result
  int base_conv_check;
  int verbose;
  int disk_in_use;
};
extern RunConfig pi_cfg;

// A command of the command line with its checked parameters.
struct PiCommand {
  enum { CALC, RESTART, SPLIT } kind;
  int64_t n_digits;
  long task_count;
  char **files;
  int file_count;
};

// Reads the options into pi_cfg and checks the command; every configuration
// error prints its line and exits with status 1.  Touches nothing else.
PiCommand pi_configure(int argc, char **argv);
// The whole program: options, start-up, one command.  Returns the exit status.
int pi_main(int argc, char **argv);
void pi_usage();   // prints the usage text and exits with status 1

// Default budget from the RAM size in bytes (-1 when unknown).
int64_t pi_default_mem_budget(int64_t total_mem);

// ---------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------

// A number with an optional unit k, Ki, M, Mi, G, Gi, T, Ti; an invalid unit
// prints "Invalid unit: '%s'" and exits with status 1.
int64_t parse_size(const char *text);
// 1024-based ("1.00Mi") and 1000-based ("1.00M") sizes in a 32-byte buffer.
char *format_size_bin(char *buf, size_t size, uint64_t v);
char *format_size_dec(char *buf, size_t size, uint64_t v);
// MemTotal of a meminfo-format file in bytes, or -1.
int64_t get_total_mem_file(const char *path);
int64_t get_total_mem();
// Free bytes of the file system holding path, or -1.
int64_t get_disk_free(const char *path);

// ---------------------------------------------------------------------------
// Progress display
// ---------------------------------------------------------------------------

// Starts a step; the percentage and level columns are hidden when asked.
void step_begin(int hide_percent);
// Shows the final status of the step with its local peaks, its time, and
// resets the local peaks.
void step_end();
void progress_show(int final);
void progress_set(const char *op, double percent, int level);
// The library's status hook: formats the message into the operation text.
void pi_status_hook(const char *fmt, va_list ap);
// Microseconds from the wall clock.
int64_t pi_now_us();

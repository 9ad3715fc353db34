// The one-line status display redrawn in place by every long operation.
#include <sys/time.h>

#include <cstring>

#include "pi_internal.h"

static char op_text[128] = "";
static double op_percent = 0;
static int op_level = 0;
static int hide_percent_cols = 0;
static int64_t step_start_us = 0;

int64_t pi_now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

void progress_set(const char *op, double percent, int level) {
  snprintf(op_text, sizeof op_text, "%s", op);
  op_percent = percent;
  op_level = level;
}

void progress_show(int final) {
  const mp_mem_row &mem = mp_mem_stats[MP_ROW_TOTAL];
  const mp_mem_row &disk = mp_mem_stats[MP_ROW_DISK];
  char b1[32], b2[32], b3[32], b4[32];
  printf("%5s %5s %5s %5s %-30s",
         format_size_dec(b1, sizeof b1, final ? mem.local_max.load() : mem.cur.load()),
         format_size_dec(b2, sizeof b2, mem.global_max.load()),
         format_size_dec(b3, sizeof b3, final ? disk.local_max.load() : disk.cur.load()),
         format_size_dec(b4, sizeof b4, disk.global_max.load()), op_text);
  if (!hide_percent_cols) printf(" %5.1f%% %2d", op_percent, op_level);
  printf("\r");
  fflush(stdout);
}

void pi_status_hook(const char *fmt, va_list ap) {
  vsnprintf(op_text, sizeof op_text, fmt, ap);
  progress_show(0);
}

void step_begin(int hide_percent) {
  step_start_us = pi_now_us();
  hide_percent_cols = hide_percent;
}

void step_end() {
  snprintf(op_text, sizeof op_text, "completed");
  progress_show(1);
  printf("\n");
  printf("  time = %0.3f s\n", (pi_now_us() - step_start_us) / 1e6);
  mp_reset_local_max();
  mp_release_free_memory();
}

// The one-line status display redrawn in place by every long operation.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>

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

static void overall_draw(int final, int status_width);

void progress_show(int final) {
  const mp_mem_row &mem = mp_mem_stats[MP_ROW_TOTAL];
  const mp_mem_row &disk = mp_mem_stats[MP_ROW_DISK];
  char b1[32], b2[32], b3[32], b4[32];
  int width = printf("%5s %5s %5s %5s %-30s",
         format_size_dec(b1, sizeof b1, final ? mem.local_max.load() : mem.cur.load()),
         format_size_dec(b2, sizeof b2, mem.global_max.load()),
         format_size_dec(b3, sizeof b3, final ? disk.local_max.load() : disk.cur.load()),
         format_size_dec(b4, sizeof b4, disk.global_max.load()), op_text);
  if (!hide_percent_cols) width += printf(" %5.1f%% %2d", op_percent, op_level);
  printf("\r");
  fflush(stdout);
  overall_draw(final, width);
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

// ---------------------------------------------------------------------------
// Overall progress
// ---------------------------------------------------------------------------

// Binary splitting, P and Q, division, square root, final product, base
// conversion, its check, writing the result.  At 10^7 digits on two threads
// the stages took 7.4, 0.01, 0.66, 0.3, 0.44, 1.05 s and the file 0.05 s.
const double pi_stage_weight[PI_STAGE_STEP_COUNT] = {0.74, 0.01, 0.07, 0.03,
                                                     0.045, 0.10, 0.06, 0.01};
static const char *const stage_names[PI_STAGE_STEP_COUNT] = {
    "binary splitting", "P, Q", "division", "sqrt", "final product",
    "base conversion", "conversion check", "writing"};

std::atomic<int64_t> bs_work_done{0};
// Draws come from the main thread's status line and from the workers'
// merges: one at a time.
static std::mutex draw_lock;
static int last_status_width = 0;

struct Overall {
  bool on;              // standard error is a terminal
  bool same_tty;        // and standard output is the same one
  bool running;
  bool applies[PI_STAGE_STEP_COUNT];
  double total;         // weight of the stages that apply
  int stage;
  double done_before;   // weight of the stages done
  double done_at_begin; // share done when this process began
  int64_t begin_us;
  int64_t stage_us;
  int64_t last_draw_us;
  bool drawn;
  double bs_work_total;  // merges' work of this process's binary splitting
};
static Overall ov;
int64_t pi_progress_delay_us = PI_PROGRESS_DELAY_US;
int64_t pi_progress_interval_us = PI_PROGRESS_INTERVAL_US;

static bool same_terminal(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev &&
         sa.st_ino == sb.st_ino;
}

void progress_run_begin(PiStage first, bool conversion, bool check, bool output,
                        bool task_only) {
  ov = Overall{};
  ov.on = isatty(2);
  ov.same_tty = ov.on && isatty(1) && same_terminal(1, 2);
  for (int i = 0; i < PI_STAGE_STEP_COUNT; i++) ov.applies[i] = true;
  ov.applies[PI_STAGE_STEP_CONV] = conversion;
  ov.applies[PI_STAGE_STEP_CHECK] = conversion && check;
  ov.applies[PI_STAGE_STEP_OUTPUT] = output;
  if (task_only)
    for (int i = PI_STAGE_STEP_PQ; i < PI_STAGE_STEP_COUNT; i++) ov.applies[i] = false;
  for (int i = 0; i < PI_STAGE_STEP_COUNT; i++)
    if (ov.applies[i]) ov.total += pi_stage_weight[i];
  ov.stage = first;
  for (int i = 0; i < first; i++)
    if (ov.applies[i]) ov.done_before += pi_stage_weight[i];
  ov.done_at_begin = ov.done_before / ov.total;
  // n terms at depth d for a whole run; a task of a split one has a share.
  int64_t n = pi_terms(pi_work_prec(pi_n_digits), pi_formula);
  int depth = n > 1 ? 64 - __builtin_clzll((uint64_t)(n - 1)) : 1;
  ov.bs_work_total = (double)n * depth;
  bs_work_done = 0;
  ov.begin_us = ov.stage_us = pi_now_us();
  ov.running = true;
}

void progress_stage(PiStage stage) {
  if (!ov.running) return;
  for (int i = ov.stage; i < stage; i++)
    if (ov.applies[i]) ov.done_before += pi_stage_weight[i];
  ov.stage = stage;
  ov.stage_us = pi_now_us();
  // A stage without a percentage of its own starts at 0 %, not at the
  // binary splitting's last one.
  if (stage != PI_STAGE_STEP_BS) op_percent = 0;
}

// Share of the current stage done.  Binary splitting counts the work of its
// merges; the other stages are estimated from the time they have taken
// against the rate at which the run has progressed so far.
static double stage_within(int64_t now) {
  if (ov.stage == PI_STAGE_STEP_BS) {
    // The merges' work: each level of the tree costs about the same.  A
    // task (or a restart) covers part of the tree: its share follows the
    // machine's percentage where that says more.
    double f = (double)bs_work_done.load() / ov.bs_work_total;
    double g = op_percent / 100.0;
    if (ov.applies[PI_STAGE_STEP_PQ] && f > 0) g = f;
    return g < 0 ? 0 : g > 1 ? 1 : g;
  }
  double done = ov.done_before / ov.total - ov.done_at_begin;
  double elapsed = (double)(ov.stage_us - ov.begin_us);
  if (done <= 0 || elapsed <= 0) return 0;
  double expected = pi_stage_weight[ov.stage] / ov.total / (done / elapsed);
  double f = (double)(now - ov.stage_us) / expected;
  return f > 0.9 ? 0.9 : f;
}

double progress_done() {
  if (!ov.running || ov.total <= 0) return 0;
  double w = ov.stage < PI_STAGE_STEP_COUNT && ov.applies[ov.stage] ? pi_stage_weight[ov.stage] : 0;
  double f = (ov.done_before + w * stage_within(pi_now_us())) / ov.total;
  return f > 1 ? 1 : f;
}

void progress_format_eta(char *buf, size_t size, double seconds) {
  if (!(seconds >= 0) || seconds > 359999 * 3600.0) {
    snprintf(buf, size, "?");
    return;
  }
  long s = lround(seconds);
  if (s < 60) snprintf(buf, size, "%lds", s);
  else if (s < 3600) snprintf(buf, size, "%ldm%02lds", s / 60, s % 60);
  else snprintf(buf, size, "%ldh%02ldm", s / 3600, (s % 3600) / 60);
}

static void overall_draw_locked(int final, int status_width);

static void overall_draw(int final, int status_width) {
  if (!ov.running || !ov.on) return;
  std::lock_guard<std::mutex> g(draw_lock);
  last_status_width = status_width;
  overall_draw_locked(final, status_width);
}

void progress_tick() {
  if (!ov.running || !ov.on) return;
  std::unique_lock<std::mutex> g(draw_lock, std::try_to_lock);
  if (g.owns_lock()) overall_draw_locked(0, last_status_width);
}

static void overall_draw_locked(int final, int status_width) {
  int64_t now = pi_now_us();
  if (ov.same_tty) {
    // The cursor is at the start of the status line just drawn: the text
    // goes after it, and the cursor back where the status line left it.
    if (final) {
      if (ov.drawn) fprintf(stderr, "\033[%dC\033[K\r", status_width);
      fflush(stderr);
      return;
    }
  }
  if (now - ov.begin_us < pi_progress_delay_us) return;
  // A status line redrawn without it keeps the last text after its end.
  if (ov.drawn && now - ov.last_draw_us < pi_progress_interval_us) return;
  double f = progress_done();
  double progressed = f - ov.done_at_begin;
  char eta[32] = "?";
  if (progressed > 0.002)
    progress_format_eta(eta, sizeof eta, (double)(now - ov.begin_us) / 1e6 * (1 - f) / progressed);
  if (ov.same_tty)
    fprintf(stderr, "\033[%dC | %4.1f%% done, %s left\033[K\r", status_width, 100 * f, eta);
  else
    fprintf(stderr, "\r%s: %4.1f%% done, %s left\033[K", stage_names[ov.stage], 100 * f, eta);
  fflush(stderr);
  ov.drawn = true;
  ov.last_draw_us = now;
}

void progress_run_end() {
  if (ov.running && ov.on && ov.drawn && !ov.same_tty) {
    fputs("\r\033[K", stderr);
    fflush(stderr);
  }
  ov.running = false;
}

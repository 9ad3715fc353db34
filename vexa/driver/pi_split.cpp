// A computation divided among processes: split writes one checkpoint per
// task (the depth-k nodes of the serial splitting tree), each task runs as a
// restart of its file, and a restart with all finished task files merges
// them with the merge frames of the top k levels.
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "pi_internal.h"

static void task_count_check(long T) {
  if (T < 2 || T > (1L << 30) || (T & (T - 1)) != 0) {
    fprintf(stderr, "Number of tasks must be a power of two and >= 2\n");
    exit(1);
  }
  if (!pi_cfg.disk_in_use) {
    fprintf(stderr, "Disk path must be set\n");
    exit(1);
  }
}

// The T tasks of [0, n) cut at depth log2 T, with base_pows of n (only the
// pow fields are used); release with release_tasks.
static BsTask *cut_tasks(int64_t n, int k) {
  int32_t count;
  base_pows = chud_compute_powers(n, &count);
  base_pows_count = count;
  BsTask *tasks = (BsTask *)mp_mallocz(sizeof(BsTask) << k, MP_TAG_MPX);
  for (int i = 0; i < (1 << k); i++) bs_entry_init(&tasks[i].result);
  BsTask *cursor = tasks;
  bs_split_tasks(&cursor, 0, n, 0, 0, k);
  VX_ASSERT(cursor == tasks + (1 << k));
  return tasks;
}

static void release_tasks(BsTask *tasks) {
  mp_free(tasks, MP_TAG_MPX);
  bs_free_powers();
}

void pi_split(int64_t n_digits, int formula, long T) {
  task_count_check(T);
  int k = __builtin_ctzl((unsigned long)T);
  pi_n_digits = n_digits;
  pi_formula = formula;
  int64_t prec = pi_work_prec(n_digits);
  int64_t n = pi_terms(prec, formula);
  // Every task must hold a term: deeper than the serial tree's leaves the
  // cut would make empty ranges.
  int depth = 64 - __builtin_clzll((uint64_t)(n - 1));
  BsTask *tasks = k <= depth ? cut_tasks(n, k) : nullptr;
  for (int i = 0; tasks && i < (int)T; i++) {
    if (tasks[i].b <= tasks[i].a) {
      release_tasks(tasks);
      tasks = nullptr;
    }
  }
  if (!tasks) {
    fprintf(stderr, "Too many tasks for %ld digits\n", (long)n_digits);
    exit(1);
  }
  printf("Split: n_digits=%ld n=%ld\n", (long)n_digits, (long)n);
  printf("Result: base2 size=%0.1f MB, base10 size=%0.1f MB\n", (double)prec * 8 / 1048576.0,
         ceil((double)prec * 64 / 63.11663380285989) * 8 / 1048576.0);
  printf("Task result size=%0.1f MB\n", (double)bs_est_size(n, k, formula) / 1048576.0);
  PiState *st = (PiState *)mp_malloc(sizeof(PiState), MP_TAG_MPX);
  keep_old_states = 1;
  for (int i = 0; i < (int)T; i++) {
    printf("Task %d: a=%ld b=%ld\n", i, (long)tasks[i].a, (long)tasks[i].b);
    pi_init(st, n_digits, formula);
    st->task_index = i;
    st->task_count = (int32_t)T;
    BsState *s = &st->bs;
    s->frame_stack[0] = BsFrame{tasks[i].a, tasks[i].b, tasks[i].need_g, 0, BS_BEGIN, 0, 0};
    s->frame_stack_len = 1;
    s->bs_level = k;
    s->state = BS_BEGIN;
    const char *path = pi_save_state(st, nullptr, -1, nullptr, nullptr);
    printf("Task file %d: %s\n", i, path);
  }
  keep_old_states = 0;
  mp_free(st, MP_TAG_MPX);
  release_tasks(tasks);
  pi_run_state = nullptr;
}

[[noreturn]] static void invalid_state() {
  fflush(stdout);
  fprintf(stderr, "Invalid state\n");
  exit(1);
}

void pi_restart_merge(PiState *st, char **files, int count) {
  printf("nb_tasks=%d\n", count);
  task_count_check(count);
  int k = __builtin_ctz((unsigned)count);
  PiState *t = (PiState *)mp_malloc(sizeof(PiState), MP_TAG_MPX);
  pi_init(st, 0, 0);
  int64_t duration = 0, n_digits = 0;
  int formula = 0;
  BsState *s = &st->bs;
  for (int i = 0; i < count; i++) {
    printf("Loading %s\n", files[i]);
    fflush(stdout);
    pi_load_state(t, files[i]);
    if (i == 0) {
      n_digits = pi_n_digits;
      formula = pi_formula;
    }
    if (t->pi_state != PI_STAGE_BS || t->bs.bs_stack_len != 1 || t->bs.frame_stack_len != 0 ||
        t->task_index != i || t->task_count != count || t->bs.bs_level != k ||
        pi_n_digits != n_digits || pi_formula != formula)
      invalid_state();
    duration += t->duration;
    mp_disk_read += (uint64_t)t->disk_read;
    mp_disk_written += (uint64_t)t->disk_written;
    bs_entry_move(&s->bs_stack[s->bs_stack_len++], &t->bs.bs_stack[0]);
  }
  mp_free(t, MP_TAG_MPX);
  pi_n_digits = n_digits;
  pi_formula = formula;
  int64_t n = pi_terms(pi_work_prec(n_digits), formula);
  BsTask *tasks = cut_tasks(n, k);
  // Each result must be the one its task computes: G is kept exactly for
  // the tasks that are not the rightmost, and below the root every entry
  // keeps Q's factor set.
  for (int i = 0; i < count; i++) {
    const BsEntry *e = &s->bs_stack[i];
    if (e->G_present != tasks[i].need_g || e->Q_fac_present != 1)
      invalid_state();
  }
  pi_run_state = st;
  pi_start_us = pi_now_us() - duration;
  st->pi_state = PI_STAGE_BS;
  st->task_index = 0;
  st->task_count = 1;
  s->state = BS_BEGIN;
  s->frame_stack_len = 0;
  s->bs_level = 0;
  bs_push_merge_frames(s, tasks, k);
  release_tasks(tasks);
  pi_save_state(st, nullptr, -1, nullptr, nullptr);
  for (int i = 0; i < count; i++) unlink(files[i]);
}

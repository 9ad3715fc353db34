// The binary-splitting machine: one step at a time over an explicit stack of
// frames, so that its whole state is data.
#include <cmath>

#include "pi_internal.h"

static int bit_length(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

void bs_show_progress(BsState *s, int64_t a, int64_t b) {
  (void)a;
  progress_set("bs", 100.0 * (double)b / (double)s->n, s->bs_level);
  progress_show(0);
}

static void push_frame(BsState *s, int64_t a, int64_t b, int need_g,
                       BsMachineState next_state) {
  VX_ASSERT(s->frame_stack_len < BS_MAX_FRAMES);
  s->frame_stack[s->frame_stack_len++] = BsFrame{a, b, need_g, 0, next_state, 0, 0};
}

// A merge of entries held in files is a disk merge also above disk_level:
// after a restart with more memory those entries may still be named by the
// current checkpoint, and an in-place merge would destroy them before a
// newer checkpoint exists.  Only the run's own machine takes checkpoints.
static void merge(BsState *s, int64_t a, int64_t b, int64_t c, int need_g, int idx) {
  VX_ASSERT(idx >= 0 && idx + 1 < s->bs_stack_len);
  bool files = mpt_on_disk(&s->bs_stack[idx].P) || mpt_on_disk(&s->bs_stack[idx + 1].P);
  if (s->bs_level <= s->disk_level || (files && pi_run_state && s == &pi_run_state->bs))
    bs_merge_disk(s, a, b, c, need_g, idx);
  else bs_merge_mem(s, a, b, c, need_g, idx);
  bs_work_done += b - a;
  progress_tick();
}

void bs_step(BsState *s) {
  if (s->share && s->state == BS_BEGIN) bs_share_offer(s);
  BsFrame *f = &s->frame_stack[s->frame_stack_len - 1];
  int64_t a = f->a, b = f->b;
  int need_g = f->need_g;
  switch (s->state) {
    case BS_BEGIN:
      if (b - a == 1) {
        if (pi_formula == PI_FORMULA_CHUDNOVSKY) chud_bs_term(s, b, need_g);
        else rama_bs_term(s, b, need_g);
        s->state = f->next_state;
        s->frame_stack_len--;
      } else if (s->bs_level == s->thread_level) {
        s->state = f->next_state;
        s->frame_stack_len--;
        bs_thread_term(s, a, b, need_g);
      } else {
        VX_ASSERT(s->bs_level < base_pows_count);
        int64_t c = b - base_pows[s->bs_level].pow;
        VX_ASSERT(a < c && c < b);
        f->c = c;
        push_frame(s, a, c, 1, BS_LEFT_DONE);
        s->bs_level++;
      }
      break;
    case BS_LEFT_DONE:
      if (s->share && bs_share_collect(s)) {
        // The right half was computed elsewhere and now sits on the stack.
        s->state = BS_RIGHT_DONE;
        break;
      }
      push_frame(s, f->c, b, need_g, BS_RIGHT_DONE);
      s->state = BS_BEGIN;
      break;
    case BS_RIGHT_DONE: {
      s->bs_level--;
      s->state = f->next_state;
      int64_t c = f->c;
      s->frame_stack_len--;
      if (s->bs_level <= s->display_level) bs_show_progress(s, a, b);
      merge(s, a, b, c, need_g, s->bs_stack_len - 2);
      break;
    }
    case BS_MERGE: {
      s->bs_level = f->level;
      int idx = f->stack_offset;
      int64_t c = f->c;
      s->frame_stack_len--;
      s->state = f->next_state;
      if (s->bs_level <= s->display_level) bs_show_progress(s, a, b);
      merge(s, a, b, c, need_g, idx);
      break;
    }
    default:
      VX_FATAL("unknown machine state %d\n", (int)s->state);
  }
}

void bs_sieves_new(BsState *s, int64_t b) {
  uint64_t ub = (uint64_t)b;
  s->sieve_6k = s->sieve_4k = nullptr;
  if (pi_formula == PI_FORMULA_CHUDNOVSKY) s->sieve_6k = sieve_new(6 * ub - 1);
  else s->sieve_4k = sieve_new(4 * ub - 1);
  s->sieve_2k = sieve_new(2 * ub - 1);
  s->sieve_k = sieve_new(ub);
}

void bs_sieves_free(BsState *s) {
  SieveTable **tabs[] = {&s->sieve_k, &s->sieve_2k, &s->sieve_4k, &s->sieve_6k};
  for (SieveTable **t : tabs) {
    if (*t) sieve_free(*t);
    *t = nullptr;
  }
}

void bs_state_init(BsState *s) {
  s->bs_level = 0;
  s->thread_level = BS_NO_THREAD_LEVEL;
  s->disk_level = -1;
  s->display_level = -1;
  s->n = 0;
  s->sieve_k = s->sieve_2k = s->sieve_4k = s->sieve_6k = nullptr;
  for (auto &e : s->bs_stack) bs_entry_init(&e);
  s->bs_stack_len = 0;
  s->state = BS_BEGIN;
  s->frame_stack_len = 0;
  s->share = nullptr;
}

void bs_loop(BsState *s, BsEntry *result, int64_t a, int64_t b, int need_g, int resume) {
  int64_t d = b - a;
  int depth = bit_length((uint64_t)(d - 1));
  if (!resume) {
    s->bs_level = 0;
    s->bs_stack_len = 0;
    s->state = BS_BEGIN;
    s->frame_stack_len = 0;
    push_frame(s, a, b, need_g, BS_BEGIN);
  }
  bs_sieves_new(s, b);
  s->n = d;
  s->thread_level = BS_NO_THREAD_LEVEL;
  s->disk_level = -1;
  s->display_level = depth - 16 > 0 ? depth - 16 : 0;

  if (pi_cfg.disk_in_use) s->disk_level = bs_disk_level(d, mp_cfg.mem_limit, pi_formula);
  if (pi_cfg.threads > 1) {
    int t = bit_length((uint64_t)pi_cfg.threads) - 1;
    int level = 0;
    while (level < depth &&
           (int64_t)trunc(bs_est_size(d, level + t, pi_formula) * (double)pi_cfg.threads * 8.0) >
               mp_cfg.mem_limit / 10)
      level++;
    // A hand-off needs at least a couple of terms per thread in the range,
    // and room on the entry stack for the pending left halves plus one result
    // per thread; a run that allows neither stays on one thread (its products
    // still use the multiplication threads).
    if ((d >> level) >= 2 * (int64_t)pi_cfg.threads && level + pi_cfg.threads <= BS_MAX_ENTRIES)
      s->thread_level = level;
  }

  printf("Depth=%d", depth);
  if (s->disk_level != -1) printf(", disk_level=%d", s->disk_level);
  if (s->thread_level != BS_NO_THREAD_LEVEL) printf(", thread_level=%d", s->thread_level);
  printf("\n");
  printf("%5s %5s %5s %5s %-30s %6s %2s\n", "mem", "max", "disk", "max", "operation",
         "compl", "lv");

  while (s->frame_stack_len > 0) bs_step(s);

  VX_ASSERT(s->bs_stack_len == 1);
  bs_entry_move(result, &s->bs_stack[0]);
  s->bs_stack_len = 0;
  bs_sieves_free(s);
}

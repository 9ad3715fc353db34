// The threaded hand-off of binary splitting.  Workers get private machines
// and share only read-only data: base_pows (every level they need is
// computed beforehand), the series constants and the constant factor set.
#include "pi_internal.h"
#include "threads/threads.h"

#include <mutex>

void bs_split_tasks(BsTask **cursor, int64_t a, int64_t b, int need_g, int L, int T) {
  if (L == T) {
    BsTask *t = (*cursor)++;
    t->a = a;
    t->b = b;
    t->need_g = need_g;
    t->level = T;
    return;
  }
  int64_t x = a;
  for (int j = L; j < T; j++) {
    int64_t c = b - base_pows[j].pow;
    bs_split_tasks(cursor, x, c, 1, j + 1, T);
    x = c;
  }
  BsTask *t = (*cursor)++;
  t->a = x;
  t->b = b;
  t->need_g = need_g;
  t->level = T;
}

// The tasks of one hand-off and how many are still running.  Tasks of equal
// term counts differ in cost (later terms are larger) and in the share of
// the cores each gets on a loaded machine; once some have finished, the
// products of the others take the freed threads.
struct BsHandOff {
  BsTask *tasks;
  int mul_threads;   // the multiplication thread count outside the hand-off
  int running;       // tasks still running, under lock
  int side_busy;     // threads at the side work, under lock
  // The side work's multiplication threads: one while tasks run, all of
  // them once the last task is done.
  std::atomic<int> side_threads;
  std::mutex lock;
};

BsSideWork *bs_side_work = nullptr;

// Shares the threads of finished tasks among those still running, with
// side_busy threads taken by the side work.  Under the lock so that the
// count only rises, whatever order the tasks finish in.
static void bs_share_threads(BsHandOff *h) {
  int left = h->running;
  if (left == 0) {
    h->side_threads.store(h->mul_threads);
    return;
  }
  int per_task = 1;
  while (2 * per_task * left + h->side_busy <= h->mul_threads) per_task *= 2;
  if (per_task > fft_get_nb_threads()) fft_set_nb_threads(per_task);
}

static void bs_task_finished(BsHandOff *h) {
  BsSideWork *w = bs_side_work;
  bool side = false;
  {
    std::lock_guard<std::mutex> guard(h->lock);
    --h->running;
    // While other tasks run, the side work is worth a thread more than their
    // products are.
    if (w && h->running > 0 && !w->taken) {
      w->taken = 1;
      h->side_busy++;
      side = true;
    } else {
      bs_share_threads(h);
    }
  }
  if (!side) return;
  // What the finished task freed would otherwise stay resident beside the
  // side work's own memory, in a large run (100M digits: resident peak up
  // to 796 MiB without, 701-726 MiB with).
  mp_release_free_memory();
  fft_set_thread_nb_threads(&h->side_threads);
  w->fn(w->arg);
  fft_set_thread_nb_threads(nullptr);
  std::lock_guard<std::mutex> guard(h->lock);
  h->side_busy--;
  bs_share_threads(h);
}

static void bs_thread_loop(void *arg, int i) {
  BsHandOff *h = (BsHandOff *)arg;
  BsTask *task = &h->tasks[i];
  mp_account_batch_begin();
  BsState *s = (BsState *)mp_malloc(sizeof(BsState), MP_TAG_MPX);
  if (!s) mp_fail_oom((int64_t)sizeof(BsState), MP_TAG_MPX);
  bs_state_init(s);
  s->bs_level = task->level;
  s->display_level = -1;
  s->n = task->b - task->a;
  s->frame_stack[0] = BsFrame{task->a, task->b, task->need_g, 0, BS_BEGIN, 0, 0};
  s->frame_stack_len = 1;
  bs_sieves_new(s, task->b);
  while (s->frame_stack_len > 0) bs_step(s);
  VX_ASSERT(s->bs_stack_len == 1);
  bs_entry_move(&task->result, &s->bs_stack[0]);
  bs_sieves_free(s);
  mp_free(s, MP_TAG_MPX);
  mp_account_batch_end();
  bs_task_finished(h);
}

void bs_push_merge_frames(BsState *s, const BsTask *tasks, int k) {
  int T = 1 << k;
  for (int lv = 0; lv < k; lv++) {
    int step = 1 << (k - lv);
    for (int j = (1 << lv) - 1; j >= 0; j--) {
      VX_ASSERT(s->frame_stack_len < BS_MAX_FRAMES);
      const BsTask *first = &tasks[j * step], *last = &tasks[j * step + step - 1];
      s->frame_stack[s->frame_stack_len++] =
          BsFrame{first->a, last->b, last->need_g, tasks[j * step + step / 2 - 1].b,
                  s->state, s->bs_stack_len - T + j, s->bs_level + lv};
      s->state = BS_MERGE;
    }
  }
  s->bs_level += k;
}

void bs_thread_term(BsState *s, int64_t a, int64_t b, int need_g) {
  int nb_threads = pi_cfg.threads;
  VX_ASSERT((nb_threads & (nb_threads - 1)) == 0);
  VX_ASSERT((b - a) >= nb_threads);
  int k = __builtin_ctz((unsigned)nb_threads);
  VX_ASSERT(s->bs_level + k < base_pows_count);
  VX_ASSERT(s->bs_stack_len + nb_threads <= BS_MAX_ENTRIES);
  // The powers the workers read are computed first, while the products can
  // still use every thread.
  if (!base_pows[s->bs_level + k].computed) bs_get_power1(s->bs_level + k);
  int saved = fft_get_nb_threads();
  fft_set_nb_threads(1);
  BsTask *tasks = (BsTask *)mp_mallocz(sizeof(BsTask) * nb_threads, MP_TAG_MPX);
  if (!tasks) mp_fail_oom((int64_t)sizeof(BsTask) * nb_threads, MP_TAG_MPX);
  for (int i = 0; i < nb_threads; i++) bs_entry_init(&tasks[i].result);
  BsTask *cursor = tasks;
  bs_split_tasks(&cursor, a, b, need_g, s->bs_level, s->bs_level + k);
  BsHandOff h;
  h.tasks = tasks;
  h.mul_threads = saved;
  h.running = nb_threads;
  h.side_busy = 0;
  h.side_threads.store(1);
  thread_parallel_for(bs_thread_loop, &h, nb_threads);
  fft_set_nb_threads(saved);
  // What the workers freed stays in their own heaps, which nothing else
  // allocates from.
  mp_release_free_memory();
  for (int i = 0; i < nb_threads; i++)
    bs_entry_move(&s->bs_stack[s->bs_stack_len++], &tasks[i].result);
  bs_push_merge_frames(s, tasks, k);
  mp_free(tasks, MP_TAG_MPX);
}

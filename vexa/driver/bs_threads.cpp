// The threaded hand-off of binary splitting.  Workers get private machines
// and share only read-only data: base_pows (every level they need is
// computed beforehand), the series constants and the constant factor set.
#include "pi_internal.h"
#include "threads/threads.h"

#include <condition_variable>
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

// A pending right half given to another thread, and its result.
struct BsDonation {
  BsTask task;
  int done;            // under the hand-off's lock
};

// The tasks of one hand-off and how many are still running.  Tasks of equal
// term counts differ in cost (later terms are larger) and in the share of
// the cores each gets on a loaded machine.  A thread whose task has ended
// first does the side work, if any, then takes halves that the running
// machines have not begun; when none is left to take, the products of the
// machines still running get the free threads.
struct BsHandOff {
  BsTask *tasks;
  int mul_threads;   // the multiplication thread count outside the hand-off
  int running;       // tasks still running, under lock
  int side_busy;     // threads at the side work, under lock
  int helping;       // threads computing a given half, under lock
  int idle;          // threads waiting for a half, under lock
  int active;        // tasks and halves not yet finished, under lock
  BsDonation *offered; // a half given away and not yet taken, under lock
  // Mirrors "a thread waits and no half is offered" for the machines' check
  // at every step.
  std::atomic<int> want;
  // The multiplication threads of the machines' products, and of the side
  // work (one while tasks run, all of them once the last task is done).
  std::atomic<int> task_threads;
  std::atomic<int> side_threads;
  std::mutex lock;
  std::condition_variable cv;
};

// The machine's link to its hand-off and the halves it has given away, by
// the frame they belong to.
struct BsShare {
  BsHandOff *h;
  BsDonation *given[BS_MAX_FRAMES];
  int32_t given_count;
};

BsSideWork *bs_side_work = nullptr;
void (*bs_task_start_hook)(int index) = nullptr;
std::atomic<int> bs_share_count{0};

// Shares the free threads among the machines still running, with side_busy
// threads taken by the side work.  Under the lock.
static void bs_share_threads(BsHandOff *h) {
  int left = h->running + h->helping;
  if (h->running == 0) h->side_threads.store(h->mul_threads);
  if (left == 0) return;
  int per_machine = 1;
  while (2 * per_machine * left + h->side_busy <= h->mul_threads) per_machine *= 2;
  h->task_threads.store(per_machine);
}

static void bs_update_want(BsHandOff *h) {
  h->want.store(h->idle > 0 && !h->offered ? 1 : 0, std::memory_order_relaxed);
}

void bs_share_offer(BsState *s) {
  BsShare *sh = s->share;
  BsHandOff *h = sh->h;
  if (h->want.load(std::memory_order_relaxed) == 0) return;
  // Frame i waits for its left half (frame i + 1) and has not begun its
  // right one; the lowest such frame not given away has the largest.
  int top = s->frame_stack_len - 1, i = 0;
  for (; i < top; i++)
    if (s->frame_stack[i + 1].next_state == BS_LEFT_DONE && !sh->given[i] &&
        s->frame_stack[i].b - s->frame_stack[i].c >= BS_SHARE_MIN_TERMS)
      break;
  if (i >= top) return;
  const BsFrame &f = s->frame_stack[i];
  BsDonation *d = (BsDonation *)mp_mallocz(sizeof(BsDonation), MP_TAG_MPX);
  d->task.a = f.c;
  d->task.b = f.b;
  d->task.need_g = f.need_g;
  // At a BS_BEGIN step the top frame is at bs_level.
  d->task.level = s->bs_level - (top - i) + 1;
  bs_entry_init(&d->task.result);
  {
    std::lock_guard<std::mutex> guard(h->lock);
    if (h->idle == 0 || h->offered) {
      mp_free(d, MP_TAG_MPX);
      return;
    }
    h->offered = d;
    h->active++;
    bs_update_want(h);
    h->cv.notify_all();
  }
  bs_share_count++;
  sh->given[i] = d;
  sh->given_count++;
}

static void bs_help(BsHandOff *h, const BsDonation *until);

bool bs_share_collect(BsState *s) {
  BsShare *sh = s->share;
  int top = s->frame_stack_len - 1;
  BsDonation *d = sh->given_count ? sh->given[top] : nullptr;
  if (!d) return false;
  // While the half is computed elsewhere this thread takes halves given
  // away by others, its own taker's among them.
  bs_help(sh->h, d);
  VX_ASSERT(s->bs_stack_len < BS_MAX_ENTRIES);
  bs_entry_move(&s->bs_stack[s->bs_stack_len++], &d->task.result);
  mp_free(d, MP_TAG_MPX);
  sh->given[top] = nullptr;
  sh->given_count--;
  return true;
}

// Computes the task's range on a private machine of the calling thread.
static void bs_run_task(BsHandOff *h, BsTask *task) {
  mp_account_batch_begin();
  BsState *s = (BsState *)mp_malloc(sizeof(BsState), MP_TAG_MPX);
  bs_state_init(s);
  BsShare share;
  share.h = h;
  for (BsDonation *&g : share.given) g = nullptr;
  share.given_count = 0;
  s->share = &share;
  s->bs_level = task->level;
  s->display_level = -1;
  s->n = task->b - task->a;
  s->frame_stack[0] = BsFrame{task->a, task->b, task->need_g, 0, BS_BEGIN, 0, 0};
  s->frame_stack_len = 1;
  bs_sieves_new(s, task->b);
  fft_set_thread_nb_threads(&h->task_threads);
  while (s->frame_stack_len > 0) bs_step(s);
  fft_set_thread_nb_threads(nullptr);
  VX_ASSERT(s->bs_stack_len == 1);
  VX_ASSERT(share.given_count == 0);
  bs_entry_move(&task->result, &s->bs_stack[0]);
  bs_sieves_free(s);
  mp_free(s, MP_TAG_MPX);
  mp_account_batch_end();
}

// Takes given-away halves until the half `until` is done, or with none,
// until every task and half is finished.
static void bs_help(BsHandOff *h, const BsDonation *until) {
  std::unique_lock<std::mutex> guard(h->lock);
  for (;;) {
    if (until && until->done) break;
    if (BsDonation *d = h->offered) {
      h->offered = nullptr;
      h->helping++;
      bs_share_threads(h);
      bs_update_want(h);
      guard.unlock();
      bs_run_task(h, &d->task);
      guard.lock();
      d->done = 1;
      h->helping--;
      h->active--;
      bs_share_threads(h);
      h->cv.notify_all();
      continue;
    }
    if (!until && h->active == 0) break;
    h->idle++;
    bs_update_want(h);
    h->cv.wait(guard);
    h->idle--;
    bs_update_want(h);
  }
}

static void bs_task_finished(BsHandOff *h) {
  BsSideWork *w = bs_side_work;
  bool side = false;
  {
    std::lock_guard<std::mutex> guard(h->lock);
    --h->running;
    --h->active;
    h->cv.notify_all();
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
  if (side) {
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
  bs_help(h, nullptr);
}

static void bs_thread_loop(void *arg, int i) {
  BsHandOff *h = (BsHandOff *)arg;
  if (bs_task_start_hook) bs_task_start_hook(i);
  bs_run_task(h, &h->tasks[i]);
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
  for (int i = 0; i < nb_threads; i++) bs_entry_init(&tasks[i].result);
  BsTask *cursor = tasks;
  bs_split_tasks(&cursor, a, b, need_g, s->bs_level, s->bs_level + k);
  BsHandOff h;
  h.tasks = tasks;
  h.mul_threads = saved;
  h.running = nb_threads;
  h.side_busy = 0;
  h.helping = 0;
  h.idle = 0;
  h.active = nb_threads;
  h.offered = nullptr;
  h.want.store(0);
  h.task_threads.store(1);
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

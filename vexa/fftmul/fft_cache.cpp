// The plan cache (most recently used first, bounded in bytes, plans in use
// protected by reference counts) and the product statistics.
#include <pthread.h>

#include <atomic>

#include "fftmul/fft_engine.h"
#include "fftmul/fftmul.h"

// Hands out transform plans by length as reference-counted entries. Each fft_plan_get raises an
// entry's count, fft_entry_plan reads its plan, and each get must be matched by one
// fft_plan_release. Lengths below FFT_PLAN_CACHE_MAX_LEN share entries in a list guarded by
// cache_mutex, ordered by most recent request, with the summed plan_cost in cache_bytes bounded by
// mp_cfg.fft_plan_cache_limit. Longer lengths get a private entry that the last release frees.
#define VX_UNIT "fftmul"

struct fft_cache_entry {
  int32_t cached;        // 1: lives in the cache list
  fft_plan *plan;
  int64_t len;
  // A cached entry stays listed at zero until it is evicted or cleared; an uncached one is freed
  // by the release that brings it to zero.
  int32_t ref_count;
  fft_cache_entry *next;
};


static pthread_mutex_t cache_mutex = PTHREAD_MUTEX_INITIALIZER;
static fft_cache_entry *cache_head = nullptr;
// This can pass the limit when every listed entry is in use, since eviction then stops.
static int64_t cache_bytes = 0;
fft_stats fft_mul_stats;

static int64_t plan_cost(int64_t len) { return FFT_PLAN_COST_PER_POINT * len; }

static fft_plan *build_plan(int64_t len) {
  fft_plan *plan = fft_plan_new(len);
  if (!plan) VX_FATAL("cannot build a transform plan of length %ld\n", (long)len);
  return plan;
}

void fft_init() {
  pthread_mutex_init(&cache_mutex, nullptr);
  init_k_table(k_table, K_TABLE_SIZE);
}

fft_cache_entry *fft_plan_get(int64_t len) {
  // Long plans skip the list and the lock; mp_mallocz leaves cached at 0, so the single release
  // frees the entry.
  if (len >= FFT_PLAN_CACHE_MAX_LEN) {
    fft_mul_stats.plan_len_asked.fetch_add(len, std::memory_order_relaxed);
    fft_cache_entry *e =
        (fft_cache_entry *)mp_mallocz(sizeof(fft_cache_entry), MP_TAG_MPX);
    e->plan = build_plan(len);
    e->len = len;
    e->ref_count = 1;
    fft_mul_stats.plans_built.fetch_add(1, std::memory_order_relaxed);
    fft_mul_stats.plan_len_built.fetch_add(len, std::memory_order_relaxed);
    return e;
  }
  pthread_mutex_lock(&cache_mutex);
  fft_mul_stats.plan_len_asked.fetch_add(len, std::memory_order_relaxed);
  fft_cache_entry *prev = nullptr;
  for (fft_cache_entry *e = cache_head; e; prev = e, e = e->next) {
    if (e->len != len) continue;
    if (prev) {
      prev->next = e->next;
      e->next = cache_head;
      cache_head = e;
    }
    e->ref_count++;
    pthread_mutex_unlock(&cache_mutex);
    return e;
  }
  int64_t cost = plan_cost(len);
  while (cache_bytes + cost > mp_cfg.fft_plan_cache_limit && cache_head) {
    fft_cache_entry *victim = nullptr, *victim_prev = nullptr;
    prev = nullptr;
    // Hits move entries to the front, so the last unused entry the scan meets is the one requested
    // least recently.
    for (fft_cache_entry *e = cache_head; e; prev = e, e = e->next)
      if (e->ref_count == 0) {
        victim = e;
        victim_prev = prev;
      }
    // Every remaining entry is in use, so the new plan is added above the limit.
    if (!victim) break;
    if (victim_prev)
      victim_prev->next = victim->next;
    else
      cache_head = victim->next;
    cache_bytes -= plan_cost(victim->len);
    fft_plan_free(victim->plan);
    mp_free(victim, MP_TAG_MPX);
  }
  // Built under the lock: two threads asking for one length build it once.
  fft_cache_entry *e =
      (fft_cache_entry *)mp_mallocz(sizeof(fft_cache_entry), MP_TAG_MPX);
  e->cached = 1;
  e->plan = build_plan(len);
  e->len = len;
  e->ref_count = 1;
  e->next = cache_head;
  cache_head = e;
  cache_bytes += cost;
  fft_mul_stats.plans_built.fetch_add(1, std::memory_order_relaxed);
  fft_mul_stats.plan_len_built.fetch_add(len, std::memory_order_relaxed);
  pthread_mutex_unlock(&cache_mutex);
  return e;
}

const fft_plan *fft_entry_plan(const fft_cache_entry *e) { return e->plan; }

void fft_plan_release(fft_cache_entry *e) {
  if (!e) return;
  pthread_mutex_lock(&cache_mutex);
  VX_ASSERT(e->ref_count > 0);
  e->ref_count--;
  // Cached entries are never freed here; the free can run after unlocking because an uncached
  // entry at zero has no other holder.
  bool drop = !e->cached && e->ref_count == 0;
  pthread_mutex_unlock(&cache_mutex);
  if (drop) {
    fft_plan_free(e->plan);
    mp_free(e, MP_TAG_MPX);
  }
}

void fft_plan_cache_clear() {
  pthread_mutex_lock(&cache_mutex);
  fft_cache_entry **link = &cache_head;
  while (*link) {
    fft_cache_entry *e = *link;
    *link = e->next;
    // In-use entries leave cache_bytes now, so the total keeps matching the list.
    cache_bytes -= plan_cost(e->len);
    if (e->ref_count > 0) {
      // Still in use: it leaves the cache and goes with its last release.
      e->cached = 0;
      e->next = nullptr;
      continue;
    }
    fft_plan_free(e->plan);
    mp_free(e, MP_TAG_MPX);
  }
  pthread_mutex_unlock(&cache_mutex);
}

int64_t fft_plan_cache_bytes() {
  pthread_mutex_lock(&cache_mutex);
  int64_t b = cache_bytes;
  pthread_mutex_unlock(&cache_mutex);
  return b;
}

void fft_print_stats() {
  const fft_stats &s = fft_mul_stats;
  int64_t count = s.count.load(), lens = s.len_sum.load(),
          need = s.need_sum.load();
  // A len_sum of 110 over a need_sum of 100 prints 10.0%; the last figure is built plan length
  // over requested plan length.
  double lost = need > 0 ? (double)(lens - need) / (double)need * 100.0 : 0.0;
  int64_t ic = s.plans_built.load(), built = s.plan_len_built.load(),
          req = s.plan_len_asked.load();
  printf("FFT mul count=%ld, lost limbs=%0.1f%%, init_count=%ld, "
         "remaining init=%0.1f%%\n",
         (long)count, lost, (long)ic,
         (double)built / (double)(req > 0 ? req : 1) * 100.0);
}

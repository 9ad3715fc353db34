// The accounted allocator: every heap block of the program is counted by
// purpose so that method choices can ask how much of the RAM budget is left
// and a run can report its peaks.
#include <malloc.h>
#include <pthread.h>
#include <cstdlib>
#include <cstring>

#include "mp_internal.h"

const char *const mp_tag_names[MP_TAG_COUNT] = {
    "mpx", "mpt", "fft", "fftstate", "fac", "sieve",
    "ntt", "nttdisk", "nttstate", "io_buf"};

mp_mem_row mp_mem_stats[MP_ROW_COUNT];

// Raises peak to at least v; returns true when this call raised it.
static bool raise_peak(std::atomic<int64_t> &peak, int64_t v) {
  int64_t old = peak.load(std::memory_order_relaxed);
  while (old < v) {
    if (peak.compare_exchange_weak(old, v, std::memory_order_relaxed))
      return true;
  }
  return false;
}

static void account_row(mp_mem_row &row, int64_t delta) {
  int64_t v = row.cur.fetch_add(delta, std::memory_order_relaxed) + delta;
  // The global peak can only move when the local one did: the local peak is
  // never above the global one.
  if (raise_peak(row.local_max, v)) raise_peak(row.global_max, v);
}

void mp_mem_account(int row, int64_t delta) {
  if (row != MP_ROW_DISK) account_row(mp_mem_stats[MP_ROW_TOTAL], delta);
  account_row(mp_mem_stats[row], delta);
}

static inline int64_t usable(void *p) {
  return p ? (int64_t)malloc_usable_size(p) : 0;
}

// Blocks this large come from fresh mappings, which the kernel zeroes page
// by page at first touch: with one such array per transform operand that
// costs several percent of a long run.  The last two freed are kept and
// handed out again to a request they can hold; they count as free memory
// (the budget would otherwise shrink by what is only a cache), so a request
// they cannot serve, a tight budget or the end of a stage gives them back.
// Use plus kept blocks never goes past the peak of use so far: whatever
// would cross it first gives the kept blocks back, so keeping never raises
// the resident peak.
constexpr int64_t MP_REUSE_MIN = int64_t(32) << 20;
constexpr int MP_REUSE_SLOTS = 2;
static void *reuse_block[MP_REUSE_SLOTS];
static std::atomic<int64_t> reuse_held{0};
static pthread_mutex_t reuse_mutex = PTHREAD_MUTEX_INITIALIZER;

static void reuse_drop_locked() {
  for (void *&b : reuse_block) {
    free(b);
    b = nullptr;
  }
  reuse_held.store(0);
}

static bool reuse_over_peak(int64_t extra) {
  const mp_mem_row &total = mp_mem_stats[MP_ROW_TOTAL];
  return total.cur.load() + reuse_held.load() + extra > total.global_max.load();
}

// The smallest kept block of at least size bytes, or null after giving the
// kept ones back (the fresh block would come on top of them).
static void *reuse_take(int64_t size) {
  pthread_mutex_lock(&reuse_mutex);
  int best = -1;
  for (int i = 0; i < MP_REUSE_SLOTS; i++)
    if (reuse_block[i] && usable(reuse_block[i]) >= size &&
        (best < 0 || usable(reuse_block[i]) < usable(reuse_block[best])))
      best = i;
  void *p = nullptr;
  if (best >= 0) {
    p = reuse_block[best];
    reuse_block[best] = nullptr;
    reuse_held.fetch_sub(usable(p));
    if (reuse_over_peak(usable(p))) reuse_drop_locked();
  } else {
    reuse_drop_locked();
  }
  pthread_mutex_unlock(&reuse_mutex);
  return p;
}

// Keeps p (already uncounted) when a slot is free, the budget leaves room
// for it twice over and the peak of use covers it.
static bool reuse_keep(void *p, int64_t size) {
  if (size < MP_REUSE_MIN || mp_get_free_memory() < 2 * size) return false;
  bool kept = false;
  pthread_mutex_lock(&reuse_mutex);
  if (!reuse_over_peak(size)) {
    for (void *&b : reuse_block)
      if (!b) {
        b = p;
        reuse_held.fetch_add(size);
        kept = true;
        break;
      }
  }
  pthread_mutex_unlock(&reuse_mutex);
  return kept;
}

void *mp_malloc(int64_t size, int tag) {
  void *p = nullptr;
  if (reuse_held.load(std::memory_order_relaxed) != 0) {
    if (size >= MP_REUSE_MIN) {
      p = reuse_take(size);
    } else if (reuse_over_peak(size)) {
      pthread_mutex_lock(&reuse_mutex);
      reuse_drop_locked();
      pthread_mutex_unlock(&reuse_mutex);
    }
  }
  if (!p) p = malloc(size);
  if (p) mp_mem_account(tag, usable(p));
  return p;
}

void *mp_mallocz(int64_t size, int tag) {
  void *p = mp_malloc(size, tag);
  if (p) memset(p, 0, size);
  return p;
}

void *mp_malloc_aligned(int64_t size, int tag) {
  void *p = nullptr;
  if (posix_memalign(&p, 4096, size) != 0) return nullptr;
  mp_mem_account(tag, usable(p));
  return p;
}

void *mp_realloc(void *p, int64_t size, int tag) {
  int64_t before = usable(p);
  void *q = realloc(p, size);
  if (!q && size != 0) return nullptr;   // p is untouched and still counted
  mp_mem_account(tag, usable(q) - before);
  return q;
}

void mp_free(void *p, int tag) {
  if (!p) return;
  int64_t size = usable(p);
  mp_mem_account(tag, -size);
  if (!reuse_keep(p, size)) free(p);
}

int64_t mp_reuse_bytes() { return reuse_held.load(); }

void mp_release_free_memory() {
  pthread_mutex_lock(&reuse_mutex);
  reuse_drop_locked();
  pthread_mutex_unlock(&reuse_mutex);
  malloc_trim(0);
}

char *mp_strdup(const char *s, int tag) {
  size_t n = strlen(s) + 1;
  char *r = (char *)mp_malloc(n, tag);
  if (r) memcpy(r, s, n);
  return r;
}

int64_t mp_get_free_memory() {
  int64_t v = mp_mem_limit - mp_mem_stats[MP_ROW_TOTAL].cur.load();
  return v < 1048576 ? 1048576 : v;
}

void mp_reset_local_max() {
  for (auto &row : mp_mem_stats) row.local_max.store(row.cur.load());
}

// The accounted allocator: every heap block of the program is counted by
// purpose so that method choices can ask how much of the RAM budget is left
// and a run can report its peaks.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include "base/base_internal.h"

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

static void account_now(int row, int64_t delta) {
  if (row != MP_ROW_DISK) account_row(mp_mem_stats[MP_ROW_TOTAL], delta);
  account_row(mp_mem_stats[row], delta);
}

// The calling thread's unsettled changes per row while it batches.
struct account_batch {
  int on;   // nesting depth
  int64_t pending[MP_ROW_COUNT];
};
static thread_local account_batch batch;

void mp_mem_account(int row, int64_t delta) {
  if (!batch.on) {
    account_now(row, delta);
    return;
  }
  int64_t v = batch.pending[row] + delta;
  if (v < MP_ACCOUNT_BATCH && v > -MP_ACCOUNT_BATCH) {
    batch.pending[row] = v;
    return;
  }
  batch.pending[row] = 0;
  account_now(row, v);
}

void mp_account_batch_begin() { batch.on++; }

void mp_account_batch_end() {
  VX_ASSERT(batch.on > 0);
  if (--batch.on > 0) return;
  for (int row = 0; row < MP_ROW_COUNT; row++) {
    if (batch.pending[row] != 0) account_now(row, batch.pending[row]);
    batch.pending[row] = 0;
  }
}

static inline int64_t usable(void *p) {
  if (!p) return 0;
  int64_t n = mp_block_size(p);
  return n >= 0 ? n : (int64_t)malloc_usable_size(p);
}

// A large request from the program's own blocks (kept or fresh), counted;
// null when the system refuses it, for the C library to try.
static void *take_large(int64_t size, int tag, bool zero) {
  if (size < MP_HEAP_MAX_BLOCK) return nullptr;
  int64_t dirty;
  void *p = mp_block_take(size, tag, &dirty);
  if (!p) return nullptr;
  if (zero && dirty > 0) memset(p, 0, dirty);
  return p;
}

constexpr int64_t HUGE_PAGE = int64_t(1) << 21;

// The heap's own areas are asked for huge pages as they appear, so that the
// blocks carved from them, fresh or reused, fault once per 2 MiB instead of
// once per 4 KiB (10M digits on two threads: 50 000 faults -> 16 000, a
// tenth of the run's time).  Two kinds of area: the brk heap, above the
// program's data, which grows and shrinks at its top; and each thread's
// arena, a mapping of HEAP_ARENA_SPAN bytes aligned to its size.  Blocks
// from 64 KiB up look at their area; smaller ones fit the pages already
// hinted or are too many to be worth a look.
extern "C" char end;   // the end of the program's data: the brk heap follows
constexpr uintptr_t HEAP_ARENA_SPAN = uintptr_t(64) << 20;
constexpr int HEAP_ARENA_SLOTS = 64;
constexpr int64_t HEAP_HINT_MIN_BLOCK = int64_t(1) << 16;
static std::atomic<uintptr_t> heap_brk_hinted{0};
static std::atomic<uintptr_t> heap_arenas[HEAP_ARENA_SLOTS];

static void hint_heap(void *p, int64_t bytes) {
  if (!p || bytes < HEAP_HINT_MIN_BLOCK || bytes >= MP_HEAP_MAX_BLOCK) return;
  uintptr_t a = (uintptr_t)p;
  uintptr_t top = (uintptr_t)sbrk(0);
  if (a >= (uintptr_t)&end && a < top) {
    // The top moved since the last hint: the new part is a new area.
    if (heap_brk_hinted.exchange(top, std::memory_order_relaxed) != top) {
      uintptr_t lo = (uintptr_t)&end & ~(uintptr_t)(HUGE_PAGE - 1);
      madvise((void *)lo, top - lo, MADV_HUGEPAGE);
    }
    return;
  }
  uintptr_t base = a & ~(HEAP_ARENA_SPAN - 1);
  for (int i = 0; i < HEAP_ARENA_SLOTS; i++) {
    uintptr_t cur = heap_arenas[i].load(std::memory_order_relaxed);
    if (cur == 0 && heap_arenas[i].compare_exchange_strong(cur, base)) {
      madvise((void *)base, HEAP_ARENA_SPAN, MADV_HUGEPAGE);
      return;
    }
    if (cur == base) return;
  }
}

// Large blocks are mostly fresh memory, and first touching them (often in a
// serial part of the program) faults once per page: on huge pages that is a
// few hundred faults instead of one per 4 KiB.  Only the whole 2 MiB pages
// inside the block are asked for; nothing is allocated beyond it.
constexpr int64_t HUGE_PAGE_MIN_BLOCK = 4 * HUGE_PAGE;

static void hint_huge_pages(void *p, int64_t bytes) {
  hint_heap(p, bytes);
  if (!p || bytes < HUGE_PAGE_MIN_BLOCK) return;
  uintptr_t lo = ((uintptr_t)p + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1);
  uintptr_t hi = ((uintptr_t)p + bytes) & ~(uintptr_t)(HUGE_PAGE - 1);
  if (hi > lo) madvise((void *)lo, hi - lo, MADV_HUGEPAGE);
}

// The one checked allocation path of the program: a block the system
// cannot give ends the run with one line naming the size and the purpose
// (mp_fail_oom), which removes the working files and keeps the newest
// checkpoint.  No caller sees a null block.
[[noreturn]] static void out_of_memory(int64_t size, int tag) { mp_fail_oom(size, tag); }

// The heap grows in steps of MP_HEAP_KEEP bytes beyond the block asked for;
// under an address-space limit a step can fail where the block itself
// would fit.  The first failure therefore stops the padding for the rest of
// the run and asks once more; only a second failure is out of memory.
static std::atomic<bool> heap_padded{true};

static bool heap_unpad() {
  if (!heap_padded.exchange(false)) return false;
  mallopt(M_TOP_PAD, 0);
  return true;
}

// After a refusal: whatever the allocator holds beyond the counted blocks
// goes back (the padding, the kept large blocks); true when there was any,
// and the request is worth asking again.
static bool give_back() {
  bool kept = mp_block_kept_bytes() > 0;
  if (kept) mp_block_drop_kept();
  return heap_unpad() || kept;
}

void *mp_malloc(int64_t size, int tag) {
  VX_ASSERT(size >= 0);
  if (void *q = take_large(size, tag, false)) return q;
  void *p = malloc(size > 0 ? size : 1);
  if (!p && give_back()) p = malloc(size > 0 ? size : 1);
  if (!p) out_of_memory(size, tag);
  mp_mem_account(tag, usable(p));
  mp_block_make_room();
  hint_huge_pages(p, size);
  return p;
}

// calloc, not malloc and memset: a block served by a fresh mapping is
// already zero, and its pages stay untouched until used.
void *mp_mallocz(int64_t size, int tag) {
  VX_ASSERT(size >= 0);
  if (void *q = take_large(size, tag, true)) return q;
  void *p = calloc(1, size > 0 ? size : 1);
  if (!p && give_back()) p = calloc(1, size > 0 ? size : 1);
  if (!p) out_of_memory(size, tag);
  mp_mem_account(tag, usable(p));
  mp_block_make_room();
  hint_huge_pages(p, size);
  return p;
}

void *mp_malloc_aligned(int64_t size, int tag) {
  VX_ASSERT(size >= 0);
  if (void *q = take_large(size, tag, false)) return q;
  void *p = nullptr;
  if (posix_memalign(&p, 4096, size > 0 ? size : 1) != 0 &&
      (!give_back() || posix_memalign(&p, 4096, size > 0 ? size : 1) != 0))
    out_of_memory(size, tag);
  mp_mem_account(tag, usable(p));
  mp_block_make_room();
  hint_huge_pages(p, size);
  return p;
}

// Size 0 frees the block and returns null, as realloc does.
void *mp_realloc(void *p, int64_t size, int tag) {
  VX_ASSERT(size >= 0);
  if (size == 0) {
    mp_free(p, tag);
    return nullptr;
  }
  int64_t before = usable(p);
  if (p && mp_block_size(p) >= 0) {
    void *q = mp_block_resize(p, size, tag);
    if (!q) out_of_memory(size, tag);
    return q;
  }
  if (size >= MP_HEAP_MAX_BLOCK) {
    // Grown into a large block: moved into one of the program's own, so
    // that it too is kept when freed.
    if (void *q = take_large(size, tag, false)) {
      if (p) memcpy(q, p, before < size ? before : size);
      mp_free(p, tag);
      return q;
    }
  }
  void *q = realloc(p, size);
  if (!q && give_back()) q = realloc(p, size);
  if (!q) out_of_memory(size, tag);
  mp_mem_account(tag, usable(q) - before);
  mp_block_make_room();
  hint_huge_pages(q, size);
  return q;
}

// A block of mapping size grown by realloc, or carved from a free heap area,
// lies in the heap, where its freed pages would stay resident until the next
// trim (100M digits on two threads: up to 85 MiB above the counted peak).
// Such a block gives its whole pages back before it is freed, while it is
// still ours, as a mapping would; the heap writes its links into it
// afterwards.
static void release_pages(void *p, int64_t bytes) {
  const uintptr_t page = 4096;
  uintptr_t lo = ((uintptr_t)p + page) & ~(page - 1);
  uintptr_t hi = ((uintptr_t)p + bytes) & ~(page - 1);
  if (hi > lo) madvise((void *)lo, hi - lo, MADV_DONTNEED);
}

void mp_free(void *p, int tag) {
  if (!p) return;
  int64_t own = mp_block_size(p);
  if (own >= 0) {
    mp_mem_account(tag, -own);
    mp_block_free(p);
    return;
  }
  int64_t n = (int64_t)malloc_usable_size(p);
  mp_mem_account(tag, -n);
  if (n >= MP_HEAP_MAX_BLOCK) release_pages(p, n);
  free(p);
}

void mp_release_free_memory() {
  if (mp_mem_stats[MP_ROW_TOTAL].global_max.load() >= MP_RELEASE_MIN_PEAK)
    malloc_trim(0);
}

char *mp_strdup(const char *s, int tag) {
  size_t n = strlen(s) + 1;
  char *r = (char *)mp_malloc(n, tag);
  memcpy(r, s, n);
  return r;
}

int64_t mp_get_free_memory() {
  int64_t v = mp_cfg.mem_limit - mp_mem_stats[MP_ROW_TOTAL].cur.load();
  return v < 1048576 ? 1048576 : v;
}

void mp_reset_local_max() {
  for (auto &row : mp_mem_stats) row.local_max.store(row.cur.load());
}

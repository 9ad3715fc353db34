// Large blocks: mappings of the program's own, and a few freed ones kept for
// the next product.
//
// A transform array of a large product is tens or hundreds of megabytes and
// lives for one product.  As a mapping of the C library it is handed back
// when freed, and the next product's array is a fresh mapping whose every
// page the kernel faults in and zeroes again: at 10^8 digits on one thread
// 6.7 GB of fresh pages, most of the run's system time, and up to a third of
// a single 4M-limb product.  Here a freed large block is kept, and a later
// request takes it, shrunk or grown in place by the kernel (mremap moves
// page tables, never data), so that only the part it grows by is new.
//
// Kept blocks are resident but not counted as used: the methods still see
// their memory as free, and the blocks give way to anything that needs it.
// Whenever an allocation would bring the counted use plus the kept bytes
// above the lower of the run's counted peak so far and the methods' limit,
// the oldest kept blocks are unmapped first.  The resident size therefore
// never goes above what the counted peak alone would have made it, and a
// run under -m keeps within its budget as before.
//
// Every block starts on a 2 MiB boundary, whole huge pages from its first
// byte; a block of the C library is never aligned so (they start 16 bytes
// into their chunk), save by chance for a small block, which the registry
// then does not find.  So the free of a small block costs one test of its
// address.
#include <sys/mman.h>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/base_internal.h"

namespace {

constexpr uintptr_t BLOCK_ALIGN = uintptr_t(1) << 21;
constexpr int64_t PAGE = 4096;
// Live blocks at one time: the numbers of a 10^9-digit run above the
// threshold and the arrays of the products running; past that a request
// goes to the C library.
constexpr int LIVE_SLOTS = 1024;
// Kept blocks: a product's two coefficient arrays and its result, twice.
constexpr int KEPT_SLOTS = 6;

struct block {
  uintptr_t addr;
  int64_t bytes;
};

std::mutex lock;
block live[LIVE_SLOTS];
int live_count;
block kept[KEPT_SLOTS];   // oldest first
int kept_count;
std::atomic<int64_t> kept_total{0};

int64_t round_page(int64_t n) { return (n + PAGE - 1) / PAGE * PAGE; }

// A fresh mapping of bytes starting on a 2 MiB boundary, or 0.
uintptr_t map_aligned(int64_t bytes) {
  size_t span = (size_t)bytes + BLOCK_ALIGN;
  void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 0;
  uintptr_t lo = (uintptr_t)m, a = (lo + BLOCK_ALIGN - 1) & ~(BLOCK_ALIGN - 1);
  if (a > lo) munmap(m, a - lo);
  uintptr_t end = lo + span, used = a + (uintptr_t)bytes;
  if (end > used) munmap((void *)used, end - used);
  madvise((void *)a, (size_t)bytes, MADV_HUGEPAGE);
  return a;
}

// Resizes a block to bytes, keeping its first min(old, bytes) bytes; the
// new address or 0 (the block is then unchanged).
uintptr_t remap(block b, int64_t bytes) {
  if (bytes == b.bytes) return b.addr;
  if (bytes < b.bytes) {
    munmap((void *)(b.addr + bytes), (size_t)(b.bytes - bytes));
    return b.addr;
  }
  void *r = mremap((void *)b.addr, (size_t)b.bytes, (size_t)bytes, 0);
  if (r != MAP_FAILED) {
    madvise((void *)b.addr, (size_t)bytes, MADV_HUGEPAGE);
    return b.addr;
  }
  // No room behind it: the old pages move to the front of a new aligned
  // mapping, whose rest is fresh.
  uintptr_t a = map_aligned(bytes);
  if (!a) return 0;
  r = mremap((void *)b.addr, (size_t)b.bytes, (size_t)b.bytes, MREMAP_MAYMOVE | MREMAP_FIXED,
             (void *)a);
  if (r == MAP_FAILED) {
    munmap((void *)a, (size_t)bytes);
    return 0;
  }
  return a;
}

int64_t counted() { return mp_mem_stats[MP_ROW_TOTAL].cur.load(std::memory_order_relaxed); }

// What counted use plus kept bytes may reach: the counted peak so far and
// the methods' limit.  (Less MP_HEAP_KEEP, for the heaps' uncounted free
// memory, kept 40% more huge pages fresh at 3*10^7 digits and did not
// lower the peak of 10^8 digits on two threads.)
int64_t kept_cap() {
  int64_t peak = mp_mem_stats[MP_ROW_TOTAL].global_max.load(std::memory_order_relaxed);
  return peak < mp_cfg.mem_limit ? peak : mp_cfg.mem_limit;
}

// Under the lock: removes the oldest kept blocks until counted use and the
// kept bytes fit under the cap (all of them when all is set); returns how
// many were moved to out.
int evict(bool all, block *out) {
  int n = 0;
  const int64_t cap = kept_cap();
  while (n < kept_count && (all || counted() + kept_total.load() > cap)) {
    kept_total.fetch_sub(kept[n].bytes);
    out[n] = kept[n];
    n++;
  }
  kept_count -= n;
  memmove(kept, kept + n, sizeof(block) * kept_count);
  return n;
}

void unmap_all(const block *b, int n) {
  for (int i = 0; i < n; i++) munmap((void *)b[i].addr, (size_t)b[i].bytes);
}

int live_find(uintptr_t a) {
  for (int i = 0; i < live_count; i++)
    if (live[i].addr == a) return i;
  return -1;
}

}  // namespace

void mp_block_make_room() {
  int64_t k = kept_total.load(std::memory_order_relaxed);
  if (k == 0 || counted() + k <= kept_cap()) return;
  block out[KEPT_SLOTS];
  int n;
  {
    std::lock_guard<std::mutex> g(lock);
    n = evict(false, out);
  }
  unmap_all(out, n);
}

void mp_block_drop_kept() {
  block out[KEPT_SLOTS];
  int n;
  {
    std::lock_guard<std::mutex> g(lock);
    n = evict(true, out);
  }
  unmap_all(out, n);
}

int64_t mp_block_kept_bytes() { return kept_total.load(); }

int64_t mp_block_size(const void *p) {
  if ((uintptr_t)p & (BLOCK_ALIGN - 1) || !p) return -1;
  std::lock_guard<std::mutex> g(lock);
  int i = live_find((uintptr_t)p);
  return i < 0 ? -1 : live[i].bytes;
}

void *mp_block_take(int64_t size, int tag, int64_t *dirty) {
  const int64_t bytes = round_page(size > 0 ? size : 1);
  block out[KEPT_SLOTS];
  int n = 0;
  uintptr_t a = 0;
  *dirty = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    if (live_count == LIVE_SLOTS) return nullptr;
    // The smallest kept block that is large enough, shrunk; else the
    // largest, grown.
    int best = -1;
    for (int i = 0; i < kept_count; i++) {
      const int64_t b = kept[i].bytes, c = best < 0 ? 0 : kept[best].bytes;
      if (best < 0 || (b >= bytes ? c < bytes || b < c : c < bytes && b > c)) best = i;
    }
    if (best >= 0) {
      block b = kept[best];
      kept_total.fetch_sub(b.bytes);
      kept_count--;
      memmove(kept + best, kept + best + 1, sizeof(block) * (kept_count - best));
      a = remap(b, bytes);
      if (a) {
        *dirty = b.bytes < bytes ? b.bytes : bytes;
      } else {
        out[n++] = b;
      }
    }
    if (!a) a = map_aligned(bytes);
    if (!a && kept_count > 0) {
      // The address space may be what is short (ulimit -v): the kept
      // blocks go before the request fails.
      n += evict(true, out + n);
      unmap_all(out, n);
      n = 0;
      a = map_aligned(bytes);
    }
    if (a) {
      // Counted before the lock is let go, so that no block freed by
      // another thread meanwhile is kept against a use that is too low;
      // its pages are not resident before the caller touches them.
      live[live_count++] = {a, bytes};
      mp_mem_account(tag, bytes);
      n += evict(false, out + n);
    }
  }
  unmap_all(out, n);
  return (void *)a;
}

void *mp_block_resize(void *p, int64_t size, int tag) {
  const int64_t bytes = round_page(size > 0 ? size : 1);
  block out[KEPT_SLOTS];
  int n = 0;
  uintptr_t a;
  {
    std::lock_guard<std::mutex> g(lock);
    int i = live_find((uintptr_t)p);
    VX_ASSERT(i >= 0);
    a = remap(live[i], bytes);
    if (!a && kept_count > 0) {
      unmap_all(out, evict(true, out));
      a = remap(live[i], bytes);
    }
    if (!a) return nullptr;
    mp_mem_account(tag, bytes - live[i].bytes);
    live[i] = {a, bytes};
    n = evict(false, out);
  }
  unmap_all(out, n);
  return (void *)a;
}

void mp_block_free(void *p) {
  block out[KEPT_SLOTS + 1];
  int n;
  {
    std::lock_guard<std::mutex> g(lock);
    int i = live_find((uintptr_t)p);
    VX_ASSERT(i >= 0);
    block b = live[i];
    live[i] = live[--live_count];
    // The freed block is already off the counted use: keeping it leaves
    // counted + kept where it was.
    n = 0;
    if (kept_count == KEPT_SLOTS) {
      out[n++] = kept[0];
      kept_total.fetch_sub(kept[0].bytes);
      kept_count--;
      memmove(kept, kept + 1, sizeof(block) * kept_count);
    }
    kept[kept_count++] = b;
    kept_total.fetch_add(b.bytes);
    n += evict(false, out + n);
  }
  unmap_all(out, n);
}

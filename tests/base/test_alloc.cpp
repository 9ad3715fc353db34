// The accounted allocator, the settings derived from the RAM budget and the
// statistics table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "numbers/numbers.h"

// Under AddressSanitizer an allocation the system cannot serve must come
// back empty, as it does from the C library, so that the program's own
// out-of-memory path is what the tests see.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
// It warns on stderr first, then the program's line follows.
#ifdef __SANITIZE_ADDRESS__
#define LINE_START ""
#else
#define LINE_START "^"
#endif

namespace {

int64_t cur(int row) { return mp_mem_stats[row].cur.load(); }
int64_t lmax(int row) { return mp_mem_stats[row].local_max.load(); }
int64_t gmax(int row) { return mp_mem_stats[row].global_max.load(); }

TEST(Alloc, CountsUsableSizeAndKeepsPeaks) {
  int64_t total0 = cur(MP_ROW_TOTAL), fac0 = cur(MP_TAG_FAC);
  void *a = mp_malloc(1000, MP_TAG_FAC);
  void *b = mp_malloc_aligned(10000, MP_TAG_FAC);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((uintptr_t)b % 4096, 0u);
  int64_t used = (int64_t)malloc_usable_size(a) + (int64_t)malloc_usable_size(b);
  EXPECT_EQ(cur(MP_TAG_FAC) - fac0, used);
  EXPECT_EQ(cur(MP_ROW_TOTAL) - total0, used);
  int64_t peak = cur(MP_ROW_TOTAL);
  a = mp_realloc(a, 100000, MP_TAG_FAC);
  used += (int64_t)malloc_usable_size(a) - 1000;
  EXPECT_GE(cur(MP_TAG_FAC) - fac0, used - 64);   // usable sizes are rounded
  mp_free(a, MP_TAG_FAC);
  mp_free(b, MP_TAG_FAC);
  EXPECT_EQ(cur(MP_TAG_FAC), fac0);
  EXPECT_EQ(cur(MP_ROW_TOTAL), total0);
  EXPECT_GE(gmax(MP_ROW_TOTAL), peak);
  EXPECT_GE(lmax(MP_TAG_FAC), fac0 + 100000);
}

TEST(Alloc, ZeroedAndStringCopies) {
  uint8_t *z = (uint8_t *)mp_mallocz(4096, MP_TAG_MPX);
  for (int i = 0; i < 4096; i++) ASSERT_EQ(z[i], 0);
  mp_free(z, MP_TAG_MPX);
  int64_t before = cur(MP_TAG_MPX);
  char *s = mp_strdup("disk/123-mpt1", MP_TAG_MPX);
  EXPECT_STREQ(s, "disk/123-mpt1");
  EXPECT_GT(cur(MP_TAG_MPX), before);
  mp_free(s, MP_TAG_MPX);
  EXPECT_EQ(cur(MP_TAG_MPX), before);
}

TEST(Alloc, LocalMaximumResets) {
  void *big = mp_malloc(1 << 20, MP_TAG_SIEVE);
  mp_free(big, MP_TAG_SIEVE);
  int64_t global = gmax(MP_TAG_SIEVE);
  mp_reset_local_max();
  EXPECT_EQ(lmax(MP_TAG_SIEVE), cur(MP_TAG_SIEVE));
  void *small = mp_malloc(1000, MP_TAG_SIEVE);
  EXPECT_EQ(lmax(MP_TAG_SIEVE), cur(MP_TAG_SIEVE));
  EXPECT_LT(lmax(MP_TAG_SIEVE), global);
  EXPECT_EQ(gmax(MP_TAG_SIEVE), global);
  mp_free(small, MP_TAG_SIEVE);
}

TEST(Alloc, ConcurrentCountsAreExact) {
  int64_t before = cur(MP_TAG_NTT);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([] {
      for (int i = 0; i < 20000; i++) mp_free(mp_malloc(64 + i % 512, MP_TAG_NTT), MP_TAG_NTT);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(cur(MP_TAG_NTT), before);
  EXPECT_GE(gmax(MP_TAG_NTT), lmax(MP_TAG_NTT));
}

// Batching threads settle exactly, and the shared rows stay within one batch
// per row and thread meanwhile: small changes wait, a large one goes through
// with what waited, and the peaks see it.
TEST(Alloc, BatchedCountsSettleExactly) {
  int64_t before = cur(MP_TAG_NTT);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([] {
      mp_account_batch_begin();
      std::vector<void *> kept;
      for (int i = 0; i < 20000; i++) {
        void *p = mp_malloc(64 + i % 512, MP_TAG_NTT);
        if (i % 3 == 0) kept.push_back(p); else mp_free(p, MP_TAG_NTT);
      }
      for (void *p : kept) mp_free(p, MP_TAG_NTT);
      mp_account_batch_end();
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(cur(MP_TAG_NTT), before);

  int64_t total0 = cur(MP_ROW_TOTAL);
  mp_account_batch_begin();
  mp_account_batch_begin();   // nested: only the outer end settles
  void *small = mp_malloc(1000, MP_TAG_SIEVE);
  EXPECT_EQ(cur(MP_ROW_TOTAL), total0);
  void *big = mp_malloc(4 * MP_ACCOUNT_BATCH, MP_TAG_SIEVE);
  const int64_t small_size = (int64_t)malloc_usable_size(small);
  const int64_t both = small_size + (int64_t)malloc_usable_size(big);
  EXPECT_EQ(cur(MP_ROW_TOTAL), total0 + both);
  EXPECT_GE(gmax(MP_ROW_TOTAL), total0 + both);
  mp_free(small, MP_TAG_SIEVE);
  mp_account_batch_end();
  EXPECT_EQ(cur(MP_ROW_TOTAL), total0 + both);
  mp_account_batch_end();
  EXPECT_EQ(cur(MP_ROW_TOTAL), total0 + both - small_size);
  mp_free(big, MP_TAG_SIEVE);
  EXPECT_EQ(cur(MP_ROW_TOTAL), total0);
}

TEST(AllocDeath, UnmatchedBatchEndAborts) {
  EXPECT_DEATH(mp_account_batch_end(), "mplib:[0-9]+:mp_account_batch_end: ");
}

// Every way of asking for memory ends the run the same way when the system
// has none: one line with the size asked for and the purpose, status 1 --
// never a null block, an assertion or an abort.  A working file of the run
// is removed on the way out.
TEST(AllocDeath, OutOfMemoryIsOneLineAndStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int64_t huge = int64_t(1) << 60;
  struct Case {
    const char *name;
    void (*ask)(int64_t);
    const char *line;
  } cases[] = {
      {"malloc", [](int64_t n) { mp_malloc(n, MP_TAG_NTT); },
       LINE_START "out of memory: cannot allocate 1152921504606846976 bytes \\(ntt\\)\n$"},
      {"mallocz", [](int64_t n) { mp_mallocz(n, MP_TAG_FFT); },
       LINE_START "out of memory: cannot allocate 1152921504606846976 bytes \\(fft\\)\n$"},
      {"aligned", [](int64_t n) { mp_malloc_aligned(n, MP_TAG_IO_BUF); },
       LINE_START "out of memory: cannot allocate 1152921504606846976 bytes \\(io_buf\\)\n$"},
      {"realloc",
       [](int64_t n) { mp_realloc(mp_malloc(100, MP_TAG_SIEVE), n, MP_TAG_SIEVE); },
       LINE_START "out of memory: cannot allocate 1152921504606846976 bytes \\(sieve\\)\n$"},
  };
  std::string file = std::string(VEXA_TEST_TMP) + "/alloc-oom-workfile";
  mkdir(VEXA_TEST_TMP, 0777);
  for (const Case &c : cases) {
    EXPECT_EXIT(
        {
          mp_workfile_add(file.c_str());
          close(open(file.c_str(), O_WRONLY | O_CREAT, 0666));
          c.ask(huge);
        },
        testing::ExitedWithCode(1), c.line)
        << c.name;
    EXPECT_NE(access(file.c_str(), F_OK), 0) << c.name << ": working file left";
  }
}

// Raises the counted peak by bytes (untouched pages: nothing resident), so
// that kept blocks have room below it.
void raise_peak(int64_t bytes) {
  mp_free(mp_malloc(bytes, MP_TAG_MPX), MP_TAG_MPX);
  mp_block_drop_kept();
}

// Large blocks: a freed one is kept and serves the next request, shrunk or
// grown, with its contents where the caller keeps them (realloc) and zero
// where it asks for zero (mallocz); the counts see only the blocks in use.
TEST(Alloc, LargeBlocksAreKeptAndResized) {
  const int64_t saved = mp_cfg.mem_limit;
  mp_cfg.mem_limit = INT64_MAX / 2;
  const int64_t MiB = 1 << 20;
  raise_peak(MP_HEAP_KEEP + 200 * MiB);
  const int64_t total0 = cur(MP_ROW_TOTAL), fft0 = cur(MP_TAG_FFT);

  uint8_t *a = (uint8_t *)mp_malloc(40 * MiB + 1, MP_TAG_FFT);
  EXPECT_EQ(cur(MP_TAG_FFT) - fft0, 40 * MiB + 4096);   // whole pages
  memset(a, 0xab, 40 * MiB + 1);
  mp_free(a, MP_TAG_FFT);
  EXPECT_EQ(cur(MP_ROW_TOTAL), total0);
  EXPECT_EQ(mp_block_kept_bytes(), 40 * MiB + 4096);

  // Shrunk: the same block, no longer kept.
  uint8_t *b = (uint8_t *)mp_malloc(36 * MiB, MP_TAG_FFT);
  EXPECT_EQ(b, a);
  EXPECT_EQ(mp_block_kept_bytes(), 0);
  EXPECT_EQ(cur(MP_TAG_FFT) - fft0, 36 * MiB);
  EXPECT_EQ(b[12345], 0xab);
  mp_free(b, MP_TAG_FFT);

  // Grown, and zero where it was written and where it is new.
  uint8_t *z = (uint8_t *)mp_mallocz(44 * MiB, MP_TAG_FFT);
  EXPECT_EQ(mp_block_kept_bytes(), 0);
  int64_t nonzero = 0;
  for (int64_t i = 0; i < 44 * MiB; i++) nonzero += z[i] != 0;
  EXPECT_EQ(nonzero, 0);

  // realloc keeps the contents through growth (in place or moved) and
  // shrinking, and moves a block that grows past the threshold into one of
  // these.
  uint32_t *w = (uint32_t *)z;
  for (int64_t i = 0; i < 11 * MiB; i++) w[i] = (uint32_t)(i * 2654435761u);
  w = (uint32_t *)mp_realloc(w, 100 * MiB, MP_TAG_FFT);
  EXPECT_EQ(cur(MP_TAG_FFT) - fft0, 100 * MiB);
  w = (uint32_t *)mp_realloc(w, 33 * MiB, MP_TAG_FFT);
  EXPECT_EQ(cur(MP_TAG_FFT) - fft0, 33 * MiB);
  int64_t wrong = 0;
  for (int64_t i = 0; i < 33 * MiB / 4; i++) wrong += w[i] != (uint32_t)(i * 2654435761u);
  EXPECT_EQ(wrong, 0);
  const int64_t mpt0 = cur(MP_TAG_MPT);
  uint8_t *s = (uint8_t *)mp_malloc(MiB, MP_TAG_MPT);
  memset(s, 7, MiB);
  s = (uint8_t *)mp_realloc(s, 50 * MiB, MP_TAG_MPT);
  EXPECT_EQ(cur(MP_TAG_MPT) - mpt0, 50 * MiB);
  EXPECT_EQ(s[MiB - 1], 7);
  EXPECT_EQ((uintptr_t)s % (2 * MiB), 0u);   // one of the allocator's own
  mp_free(s, MP_TAG_MPT);
  mp_free(w, MP_TAG_FFT);
  EXPECT_EQ(cur(MP_TAG_FFT), fft0);
  EXPECT_EQ(cur(MP_ROW_TOTAL), total0);
  mp_block_drop_kept();
  mp_cfg.mem_limit = saved;
}

// Kept blocks are resident: the counted use plus them never passes the
// counted peak so far nor the methods' limit, whatever the order of
// requests; an allocation that needs the room unmaps them first.
TEST(Alloc, KeptBlocksStayWithinPeakAndLimit) {
  const int64_t saved = mp_cfg.mem_limit;
  const int64_t MiB = 1 << 20;
  mp_cfg.mem_limit = INT64_MAX / 2;
  raise_peak(MP_HEAP_KEEP + 300 * MiB);
  const int64_t total0 = cur(MP_ROW_TOTAL);
  mp_cfg.mem_limit = total0 + 200 * MiB;
  // (The counted use alone may pass the limit: then nothing is kept.)
  auto within = [&] {
    int64_t cap = std::min(gmax(MP_ROW_TOTAL), mp_cfg.mem_limit);
    int64_t kept = mp_block_kept_bytes();
    return kept == 0 || cur(MP_ROW_TOTAL) + kept <= cap;
  };
  // A freed block of 60 MiB is kept; a small block that would push use
  // plus kept past the limit unmaps it.
  void *p = mp_malloc(100 * MiB, MP_TAG_NTT);
  mp_free(p, MP_TAG_NTT);
  void *q = mp_malloc(60 * MiB, MP_TAG_NTT);
  EXPECT_EQ(q, p);
  void *r = mp_malloc(40 * MiB, MP_TAG_NTT);   // the rest of the old peak
  mp_free(q, MP_TAG_NTT);
  EXPECT_EQ(mp_block_kept_bytes(), 60 * MiB);
  mp_cfg.mem_limit = cur(MP_ROW_TOTAL) + 61 * MiB;
  void *small = mp_malloc(2 * MiB, MP_TAG_NTT);
  EXPECT_EQ(mp_block_kept_bytes(), 0);
  mp_free(small, MP_TAG_NTT);
  mp_free(r, MP_TAG_NTT);

  mp_cfg.mem_limit = total0 + 160 * MiB;
  std::vector<std::pair<void *, int64_t>> held;
  uint64_t x = 12345;
  int kept_steps = 0;
  for (int i = 0; i < 300; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    int64_t held_bytes = 0;
    for (auto &h : held) held_bytes += h.second;
    if (held.empty() || ((x >> 33) % 3 != 0 && held_bytes < 120 * MiB)) {
      int64_t n = (x >> 40) % 3 == 0 ? (int64_t)((x >> 20) % (3 * MiB)) + 1
                                      : 32 * MiB + (int64_t)((x >> 20) % (40 * MiB));
      uint8_t *b = (uint8_t *)((x >> 45) % 2 ? mp_malloc(n, MP_TAG_FFT)
                                             : mp_mallocz(n, MP_TAG_FFT));
      b[0] = b[n - 1] = 1;
      held.push_back({b, n});
    } else {
      size_t k = (x >> 30) % held.size();
      mp_free(held[k].first, MP_TAG_FFT);
      held.erase(held.begin() + k);
    }
    kept_steps += mp_block_kept_bytes() > 0;
    ASSERT_TRUE(within()) << "step " << i << ": counted " << cur(MP_ROW_TOTAL) - total0
                          << ", kept " << mp_block_kept_bytes() << ", peak "
                          << gmax(MP_ROW_TOTAL) - total0;
  }
  EXPECT_GT(kept_steps, 30);   // the sequence does keep blocks
  for (auto &h : held) mp_free(h.first, MP_TAG_FFT);
  EXPECT_TRUE(within());
  EXPECT_EQ(cur(MP_ROW_TOTAL), total0);
  mp_block_drop_kept();
  mp_cfg.mem_limit = saved;
}

// Threads taking and freeing large blocks at once never share one.
TEST(Alloc, LargeBlocksAcrossThreads) {
  const int64_t saved = mp_cfg.mem_limit;
  mp_cfg.mem_limit = INT64_MAX / 2;
  raise_peak(MP_HEAP_KEEP + 300 * (1 << 20));
  const int64_t total0 = cur(MP_ROW_TOTAL);
  std::vector<std::thread> threads;
  std::atomic<int> clashes{0};
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t, &clashes] {
      uint64_t x = 777 + t;
      for (int i = 0; i < 60; i++) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        int64_t n = (32 << 20) + (int64_t)((x >> 20) % (24 << 20));
        uint64_t *b = (uint64_t *)mp_malloc(n, MP_TAG_FFT);
        const int64_t last = n / 8 - 1;
        b[0] = b[last / 2] = b[last] = x;
        std::this_thread::yield();
        if (b[0] != x || b[last / 2] != x || b[last] != x) clashes++;
        mp_free(b, MP_TAG_FFT);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(cur(MP_ROW_TOTAL), total0);
  mp_block_drop_kept();
  mp_cfg.mem_limit = saved;
}

TEST(Alloc, FreeMemoryHasAFloor) {
  int64_t saved = mp_cfg.mem_limit;
  mp_cfg.mem_limit = 1000;
  EXPECT_EQ(mp_get_free_memory(), 1048576);
  mp_cfg.mem_limit = cur(MP_ROW_TOTAL) + (8 << 20);
  EXPECT_EQ(mp_get_free_memory(), 8 << 20);
  mp_cfg.mem_limit = saved;
}

TEST(Alloc, InitDerivesSettingsFromTheBudget) {
  const struct {
    int64_t mem, io_buf, limit;
  } cases[] = {
      {-1, 134217728, INT64_MAX - 65536},
      {500000, 65536, 983040},
      {16LL << 30, 134217728, (16LL << 30) - 65536},
      {100 << 20, (100 << 20) / 16, (100 << 20) - 65536},
      {2097152 + 128, 135168, 2097152 + 128 - 65536},   // mem/16 rounded up
  };
  for (const auto &c : cases) {
    mp_settings s = mp_settings_for(c.mem);
    EXPECT_EQ(s.io_buf_size, c.io_buf) << c.mem;
    EXPECT_EQ(s.io_chunk, c.io_buf / 8) << c.mem;
    EXPECT_EQ(s.mem_limit, c.limit) << c.mem;
    EXPECT_EQ(s.disk_size, 0);
    EXPECT_EQ(s.disk_threshold, INT64_MAX);
    EXPECT_EQ(s.facset_file_limit, INT64_MAX);
  }
  // With a disk directory: tables from a twelfth of the budget (in bytes),
  // factor sets from budget / 512 pairs, packed an I/O chunk at a time.
  mp_settings s = mp_settings_for(int64_t(96) << 20);
  snprintf(s.disk_path, sizeof s.disk_path, "/tmp");
  s.disk_size = int64_t(1) << 30;
  mp_settings_derive(&s);
  EXPECT_EQ(s.mem_limit, (int64_t(96) << 20) - 65536);
  EXPECT_EQ(s.disk_threshold, s.mem_limit / 96);
  EXPECT_EQ(s.facset_file_limit, int64_t(96) << 11);
  EXPECT_EQ(s.facset_pack_limit, s.io_chunk);
  s.disk_size = 0;
  mp_settings_derive(&s);
  EXPECT_EQ(s.disk_threshold, INT64_MAX);
}

TEST(Alloc, StatisticsTable) {
  testing::internal::CaptureStdout();
  mp_print_mem_stats(1);
  std::string raw = testing::internal::GetCapturedStdout();
  EXPECT_EQ(raw.rfind("tag                cur   local max  global max (unit=0.00 MB)\n", 0), 0u)
      << raw;
  EXPECT_NE(raw.find("\nio_buf     "), std::string::npos);
  EXPECT_NE(raw.find("\ntotal      "), std::string::npos);
  EXPECT_NE(raw.find("\ndisk                 0"), std::string::npos) << raw;
  EXPECT_EQ(raw.find('.', raw.find('\n')), raw.find("disk I/O: read=") + 16) << raw;
  testing::internal::CaptureStdout();
  mp_print_mem_stats(1 << 20);
  std::string scaled = testing::internal::GetCapturedStdout();
  EXPECT_NE(scaled.find("(unit=1.00 MB)"), std::string::npos);
  EXPECT_NE(scaled.find("\nmpx        "), std::string::npos);
  EXPECT_NE(scaled.find(" MB)\nfft "), std::string::npos) << scaled;
  int lines = 0;
  for (char ch : raw) lines += ch == '\n';
  EXPECT_EQ(lines, 1 + 10 + 2 + 1);
}

std::string hook_seen;
void test_hook(const char *fmt, va_list ap) {
  char buf[128];
  vsnprintf(buf, sizeof buf, fmt, ap);
  hook_seen = buf;
}

TEST(Alloc, StatusHook) {
  mp_status("nothing %d", 1);   // no hook: nothing happens
  mp_set_status_hook(test_hook);
  mp_status("ntt %d/%d", 3, 8);
  EXPECT_EQ(hook_seen, "ntt 3/8");
  mp_set_status_hook(nullptr);
}

}  // namespace

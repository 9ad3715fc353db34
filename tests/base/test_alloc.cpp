// The accounted allocator, the settings derived from the RAM budget and the
// statistics table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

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

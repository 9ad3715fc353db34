// The I/O thread (queued reads, writes and copies in order) and the
// sequential table streams.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "numbers/numbers.h"
#include "table_env.h"

namespace {

// The fixture's chunk size in limbs; tables of 2.5 chunks therefore fill in three parts.
constexpr int64_t CHUNK = 512;

// Counts this process's threads as the entries of /proc/self/task; the IoThread test uses this to
// see the I/O thread appear.
int thread_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

class Stream : public ::testing::TestWithParam<Store> {
 protected:
  TableEnv env;
  void SetUp() override {
    env.setup("stream", CHUNK);
    // Only the DiskRaw variant turns raw I/O on; Disk and Ram leave it off.
    mp_cfg.raw_io = GetParam() == Store::DiskRaw;
  }
  void TearDown() override { env.teardown(); }
  bool disk() const { return GetParam() != Store::Ram; }
};

// An aligned buffer of limbs for asynchronous transfers.
struct Buf {
  mp_limb *p;
  explicit Buf(int64_t n) {
    // The size is 8 bytes per limb. The buffer is tagged MP_TAG_IO_BUF so that the memory
    // statistics account for it.
    p = (mp_limb *)mp_malloc_aligned(8 * n, MP_TAG_IO_BUF);
  }
  ~Buf() { mp_free(p, MP_TAG_IO_BUF); }
};

TEST_P(Stream, QueuedRequestsRunInOrder) {
  std::mt19937_64 rng(1);
  const int64_t n = 1000;
  Limbs v = random_limbs(rng, n);
  mp_table t;
  table_from(&t, v, disk());
  mp_handle h;
  mpt_open(&h, &t, MP_ACCESS_WRITE);

  // Write A then read A: the read sees the written data.
  Limbs a = random_limbs(rng, 300);
  Buf w(300), r(300);
  memcpy(w.p, a.data(), 8 * 300);
  IoCount io;
  mp_io_req *wr = mpt_write_async(&h, w.p, 100, 300);
  mp_io_req *rd = mpt_read_async(&h, r.p, 100, 300);
  ASSERT_NE(wr, nullptr);
  ASSERT_NE(rd, nullptr);
  // The read is waited on before the write; it sees a only because the queue runs the write queued
  // before it first.
  mpt_io_wait(rd);
  mpt_io_wait(wr);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), r.p));
  if (disk()) {
    // Only disk tables move bytes through the counters: 300 limbs of 8 bytes each way.
    EXPECT_EQ(io.written(), 8u * 300);
    EXPECT_EQ(io.read(), 8u * 300);
  }

  // A buffer may be refilled by a read queued right after a write from it.
  Limbs b = random_limbs(rng, 200);
  memcpy(w.p, b.data(), 8 * 200);
  mp_io_req *w2 = mpt_write_async(&h, w.p, 700, 200);
  // The read of 450..650 reuses w.p right after the write of 700..900 from it. The write must take
  // w.p's bytes before the read overwrites them, and the read returns the original v because the
  // ranges do not overlap.
  mp_io_req *r2 = mpt_read_async(&h, w.p, 450, 200);
  mpt_io_wait(w2);
  mpt_io_wait(r2);
  EXPECT_TRUE(std::equal(v.begin() + 450, v.begin() + 650, w.p));

  // Zero-length requests are not queued and return nullptr, and waiting on nullptr must be
  // accepted.
  EXPECT_EQ(mpt_read_async(&h, r.p, 5, 0), nullptr);
  EXPECT_EQ(mpt_write_async(&h, r.p, 5, 0), nullptr);
  mpt_io_wait(nullptr);
  mpt_close(&h);

  // Models the table after both writes: a over 100..400 and b over 700..900.
  std::copy(a.begin(), a.end(), v.begin() + 100);
  std::copy(b.begin(), b.end(), v.begin() + 700);
  EXPECT_EQ(table_limbs(&t), v);
  mpt_clear(&t);
  // Clearing the table must remove its file from the disk directory.
  EXPECT_TRUE(env.files().empty());
}

TEST_P(Stream, ManyIssuersShareTheQueue) {
  const int threads = 4, per = 50;
  std::vector<mp_table> tabs(threads);
  // Each thread owns one table of 800 zero limbs and queues 50 writes of 16 limbs. The value k *
  // 1000000 + index would show any write that reached the wrong table or place.
  for (auto &t : tabs) table_from(&t, Limbs(per * 16, 0), disk());
  std::vector<std::thread> th;
  for (int k = 0; k < threads; k++)
    th.emplace_back([&, k] {
      mp_handle h;
      mpt_open(&h, &tabs[k], MP_ACCESS_WRITE);
      Buf b(16 * per);
      std::vector<mp_io_req *> reqs;
      for (int j = 0; j < per; j++) {
        // Each request writes from its own part of b, so all 50 can be in flight before any wait.
        for (int i = 0; i < 16; i++) b.p[16 * j + i] = k * 1000000 + j * 16 + i;
        reqs.push_back(mpt_write_async(&h, b.p + 16 * j, 16 * j, 16));
      }
      for (auto *r : reqs) mpt_io_wait(r);
      mpt_close(&h);
    });
  for (auto &x : th) x.join();
  for (int k = 0; k < threads; k++) {
    Limbs got = table_limbs(&tabs[k]);
    for (int64_t i = 0; i < per * 16; i++)
      ASSERT_EQ(got[i], (mp_limb)(k * 1000000 + i)) << "table " << k;
    mpt_clear(&tabs[k]);
  }
}

TEST_P(Stream, ReadStreamFillsByChunks) {
  std::mt19937_64 rng(2);
  // 1280 limbs: two full chunks and a half chunk.
  const int64_t n = CHUNK * 5 / 2;
  Limbs v = random_limbs(rng, n);
  mp_table t;
  table_from(&t, v, disk());
  // These snapshots check that a RAM stream allocates nothing and that a disk stream frees its I/O
  // buffer on close.
  int64_t io_buf0 = mp_mem_stats[MP_TAG_IO_BUF].cur.load();
  int64_t total0 = mp_mem_stats[MP_ROW_TOTAL].cur.load();
  IoCount io;
  mp_stream s;
  mpt_stream_open_read(&s, &t);
  if (!disk()) {
    // A RAM table is read in place: nothing allocated, nothing copied.
    EXPECT_EQ(s.buf, t.limbs);
    EXPECT_EQ(mp_mem_stats[MP_ROW_TOTAL].cur.load(), total0);
  }
  std::vector<int64_t> fills;
  Limbs got;
  for (int64_t i = 0; i < n; i++) {
    int64_t pos = s.pos;
    got.push_back(mpt_stream_get(&s));
    // The test counts a change of s.pos across one get as a refill and records that fill's
    // buf_len.
    if (s.pos != pos) fills.push_back(s.buf_len);
  }
  if (disk()) {
    // The disk fills are 512 + 512 + 256 = 1280 limbs, and 8 * 1280 bytes are read.
    EXPECT_EQ(fills, (std::vector<int64_t>{CHUNK, CHUNK, CHUNK / 2}));
    EXPECT_EQ(io.read(), 8u * n);
  } else {
    EXPECT_TRUE(fills.empty());
    EXPECT_EQ(mp_mem_stats[MP_ROW_TOTAL].cur.load(), total0);
  }
  mpt_stream_close(&s);
  EXPECT_EQ(got, v);
  EXPECT_EQ(mp_mem_stats[MP_TAG_IO_BUF].cur.load(), io_buf0);
  mpt_clear(&t);
}

TEST_P(Stream, DownwardWriteStreamWritesTopChunkFirst) {
  std::mt19937_64 rng(3);
  const int64_t n = CHUNK * 5 / 2;
  Limbs v = random_limbs(rng, n);
  mp_table t;
  // GARBAGE_LIMB fills every place, so any limb the stream leaves unwritten shows in the final
  // comparison.
  table_from(&t, Limbs(n, GARBAGE_LIMB), disk());
  int64_t total0 = mp_mem_stats[MP_ROW_TOTAL].cur.load();
  mp_stream s;
  mpt_stream_open_write_rev(&s, &t);
  if (!disk()) {
    EXPECT_EQ(s.buf, t.limbs);
    EXPECT_EQ(mp_mem_stats[MP_ROW_TOTAL].cur.load(), total0);
  }
  IoCount io;
  // (lowest index written, limbs written) of every flush during the puts.
  std::vector<std::pair<int64_t, int64_t>> flushes;
  for (int64_t i = n - 1; i >= 0; i--) {
    mpt_stream_put_rev(&s, v[i]);
    // Bytes written during a put mean a flush happened; the index just put and the limb count are
    // recorded.
    if (io.written() != 0) {
      flushes.push_back({i, (int64_t)io.written() / 8});
      // What has been flushed is in the table already.
      Limbs now = table_limbs(&t);
      EXPECT_TRUE(std::equal(v.begin() + i, v.end(), now.begin() + i));
      // Resetting the counter measures the next flush on its own.
      io = IoCount();
    }
  }
  mpt_stream_close_write_rev(&s);
  if (disk()) {
    // Writing downward, the first flush follows the put at 1280 - 512 = 768 and the second the put
    // at 256; the last 256 limbs stay buffered until close.
    EXPECT_EQ(flushes, (std::vector<std::pair<int64_t, int64_t>>{
                           {n - CHUNK, CHUNK}, {n - 2 * CHUNK, CHUNK}}));
    EXPECT_EQ(io.written(), 8u * CHUNK / 2);   // the bottom half, on close
  } else {
    EXPECT_TRUE(flushes.empty());
    EXPECT_EQ(mp_mem_stats[MP_ROW_TOTAL].cur.load(), total0);
  }
  EXPECT_EQ(table_limbs(&t), v);
  mpt_clear(&t);
}

// A stream closed early (flush) over a range that is not chunk aligned.
TEST_P(Stream, ExplicitFlushWritesBelowPreviousPart) {
  const int64_t n = 700;
  mp_table t;
  table_from(&t, Limbs(n, 0), disk());
  mp_stream s;
  mpt_stream_open_write_rev(&s, &t);
  // Limbs 600..699 are flushed before the rest; 600 does not lie on a 512-limb chunk boundary.
  for (int64_t i = n - 1; i >= 600; i--) mpt_stream_put_rev(&s, i);
  mpt_stream_flush_rev(&s);
  mpt_stream_flush_rev(&s);   // nothing new: nothing written
  for (int64_t i = 599; i >= 0; i--) mpt_stream_put_rev(&s, i);
  mpt_stream_close_write_rev(&s);
  Limbs got = table_limbs(&t);
  // Limb i holds i, so a part flushed to the wrong place shows at its index.
  for (int64_t i = 0; i < n; i++) ASSERT_EQ(got[i], (mp_limb)i);
  mpt_clear(&t);
}

TEST_P(Stream, ReadingPastTheEndIsRefused) {
  mp_table t;
  table_from(&t, Limbs{1, 2, 3}, disk());
  mp_stream s;
  mpt_stream_open_read(&s, &t);
  for (int i = 0; i < 3; i++) EXPECT_EQ(mpt_stream_get(&s), (mp_limb)i + 1);
  // After three gets the stream is at its end. Another fill dies on an assertion, whose text
  // differs between RAM tables and disk tables.
  EXPECT_DEATH(mpt_seq_fill(&s), disk() ? "Assertion `len > 0' failed"
                                        : "Assertion `mpt_on_disk\\(s->hd.tab\\)' failed");
  mpt_stream_close(&s);
  mpt_clear(&t);
}

// Exit status 0 when six threads queueing their first requests together
// started exactly one I/O thread and got their copies done.
int queue_first_requests() {
  // Counted before any request, so the I/O thread started by the first request adds exactly one.
  int before = thread_count();
  mp_limb src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::thread> th;
  std::atomic<bool> ok{true};
  for (int k = 0; k < 6; k++)
    th.emplace_back([&] {
      mp_limb dst[8] = {};
      // An MP_IO_COPY request with fd -1 copies 64 bytes from src into dst through the queue; each
      // of the six threads waits on its own request.
      mpt_io_wait(mpt_new_io_req(MP_IO_COPY, -1, dst, 64, 0, src));
      if (memcmp(dst, src, 64) != 0) ok = false;
    });
  for (auto &x : th) x.join();
  // The count is taken after the joins, so the six workers are gone and only the I/O thread
  // remains extra.
  return ok && thread_count() == before + 1 ? 0 : 1;
}

TEST(IoThread, StartsOnce) {
  // Run in a re-executed child, where no I/O thread has been started yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe death-test style re-executes the test binary for the child, so the child starts
  // with no I/O thread.
  EXPECT_EXIT(exit(queue_first_requests()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Placement, Stream,
                         ::testing::Values(Store::Ram, Store::Disk,
                                           Store::DiskRaw),
                         [](const auto &i) {
                           // Gives the test instances the suffixes ram, disk and raw.
                           return std::string(i.param == Store::Ram    ? "ram"
                                              : i.param == Store::Disk ? "disk"
                                                                       : "raw");
                         });

}  // namespace

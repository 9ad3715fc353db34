// Positional transfers, plain and raw (O_DIRECT): data, alignment handling of
// the raw path, the caller's buffer and the byte counters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "numbers/numbers.h"
#include "run_process.h"
#include "table_env.h"

namespace {

constexpr int64_t BLK = 4096;

class DiskIo : public ::testing::Test {
 protected:
  TableEnv env;
  std::string path;
  void SetUp() override {
    env.setup("disk_io", 512);
    path = env.dir + "/f";
  }
  void TearDown() override { env.teardown(); }

  // A file of the given bytes, written without the library.
  void make_file(const std::vector<unsigned char> &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
  }
  std::vector<unsigned char> file_bytes() {
    std::string s = read_file(path);
    return std::vector<unsigned char>(s.begin(), s.end());
  }
};

std::vector<unsigned char> random_bytes(std::mt19937_64 &rng, int64_t n) {
  std::vector<unsigned char> v(n);
  for (auto &b : v) b = (unsigned char)rng();
  return v;
}

// An aligned arena with a caller buffer placed at a chosen misalignment, so
// that the raw path sees unaligned addresses and the bytes around the buffer
// can be checked for damage.
struct Arena {
  unsigned char *base;
  int64_t size;
  explicit Arena(int64_t n) : size(n) {
    base = (unsigned char *)aligned_alloc(BLK, (n + BLK - 1) / BLK * BLK);
  }
  ~Arena() { free(base); }
};

struct RawCase {
  int64_t offset;     // file offset
  int64_t misalign;   // address offset from a page boundary
  int64_t n;          // bytes
};

// Head only, two blocks touched, aligned middle, unaligned middle of one
// block (bounce only) and of several blocks (copied through an aligned
// buffer), tail only.
const RawCase raw_cases[] = {
    {4090, 0, 10},         {4096, 8, 3 * BLK},  {0, 8, BLK},
    {100, 3, 2 * BLK + 50}, {BLK, 0, 2 * BLK},   {5000, 4000, 20000},
    {8192, 17, 4 * BLK + 1}, {0, 0, 0},          {12, 12, 100},
    {3 * BLK - 1, 1, 1},
};

TEST_F(DiskIo, RawTransfersMatchPlainFileContents) {
  std::mt19937_64 rng(42);
  for (const RawCase &c : raw_cases) {
    SCOPED_TRACE("offset=" + std::to_string(c.offset) +
                 " misalign=" + std::to_string(c.misalign) +
                 " n=" + std::to_string(c.n));
    // The file covers every block touched, as table files always do.
    int64_t fsize = (c.offset + c.n + 2 * BLK) / BLK * BLK;
    std::vector<unsigned char> before = random_bytes(rng, fsize);
    make_file(before);

    Arena arena(c.misalign + c.n + 2 * BLK);
    std::vector<unsigned char> fill = random_bytes(rng, arena.size);
    memcpy(arena.base, fill.data(), arena.size);
    unsigned char *p = arena.base + c.misalign;

    mp_cfg.raw_io = 1;
    int fd = open(path.c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0) << strerror(errno);
    IoCount io;
    // The caller's buffer is read-only memory during the write: a write that
    // moved the caller's bytes, even to put them back, would fault.
    int64_t pages = (arena.size + BLK - 1) / BLK * BLK;
    ASSERT_EQ(mprotect(arena.base, pages, PROT_READ), 0) << strerror(errno);
    EXPECT_EQ(mp_pwrite(fd, p, c.n, c.offset), c.n);
    ASSERT_EQ(mprotect(arena.base, pages, PROT_READ | PROT_WRITE), 0);
    EXPECT_EQ(io.written(), (uint64_t)c.n);
    EXPECT_EQ(io.read(), 0u);
    // The caller's buffer (and everything around it) is as it was.
    EXPECT_EQ(memcmp(arena.base, fill.data(), arena.size), 0);

    std::vector<unsigned char> want = before;
    memcpy(want.data() + c.offset, p, c.n);
    EXPECT_EQ(file_bytes(), want);

    // Read the range back into a differently misaligned place of a
    // garbage-filled arena; only the n bytes may change.
    std::vector<unsigned char> garbage = random_bytes(rng, arena.size);
    memcpy(arena.base, garbage.data(), arena.size);
    unsigned char *q = arena.base + (c.misalign + 5) % BLK;
    IoCount io2;
    EXPECT_EQ(mp_pread(fd, q, c.n, c.offset), c.n);
    EXPECT_EQ(io2.read(), (uint64_t)c.n);
    EXPECT_EQ(io2.written(), 0u);
    std::vector<unsigned char> got(arena.base, arena.base + arena.size);
    std::vector<unsigned char> exp = garbage;
    memcpy(exp.data() + (q - arena.base), want.data() + c.offset, c.n);
    EXPECT_EQ(got, exp);
    close(fd);
    mp_cfg.raw_io = 0;
  }
}

TEST_F(DiskIo, PlainTransfersCountBytes) {
  std::mt19937_64 rng(7);
  std::vector<unsigned char> data = random_bytes(rng, 10000);
  make_file(std::vector<unsigned char>(100, 0));
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  IoCount io;
  EXPECT_EQ(mp_pwrite(fd, data.data(), 10000, 3), 10000);
  EXPECT_EQ(io.written(), 10000u);
  std::vector<unsigned char> back(10000);
  EXPECT_EQ(mp_pread(fd, back.data(), 10000, 3), 10000);
  EXPECT_EQ(io.read(), 10000u);
  EXPECT_EQ(back, data);
  close(fd);
}

TEST_F(DiskIo, PlainReadPastEndReturnsWhatIsThere) {
  make_file(std::vector<unsigned char>(100, 0xab));
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  unsigned char buf[64];
  IoCount io;
  EXPECT_EQ(mp_pread(fd, buf, 50, 80), 20);
  EXPECT_EQ(io.read(), 20u);
  EXPECT_EQ(mp_pread(fd, buf, 50, 200), 0);
  EXPECT_EQ(io.read(), 20u);
  EXPECT_EQ(mp_pread_all(fd, buf, 50, 100), 0);
  close(fd);
}

TEST_F(DiskIo, RawReadPastEndIsFatal) {
  make_file(std::vector<unsigned char>(BLK, 1));
  mp_cfg.raw_io = 1;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  alignas(4096) static unsigned char buf[2 * BLK];
  EXPECT_DEATH(mp_pread(fd, buf, 2 * BLK, 0),
               "^cannot read '" + path + "': unexpected end of file\n$");
  // The needed bytes of a final partial block are enough.
  EXPECT_EQ(mp_pread(fd, buf, 10, 4000), 10);
  close(fd);
}

TEST_F(DiskIo, AllVariantsFailOnBadDescriptor) {
  unsigned char buf[16] = {};
  EXPECT_EQ(mp_pread_all(-1, buf, 16, 0), -1);
  EXPECT_EQ(mp_pwrite_all(-1, buf, 16, 0), -1);
  mp_cfg.raw_io = 1;
  EXPECT_DEATH(mp_pwrite(-1, buf, 16, 0),
               "^cannot read 'file descriptor -1': Bad file descriptor\n$");  // the read half of a partial-block write
}

}  // namespace

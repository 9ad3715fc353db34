// Integers saved as number-table files and loaded back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "mpz_testutil.h"
#include "run_process.h"

namespace {

// Each test gets a fresh directory as disk space (up to 2^30 bytes) for saved tables; TearDown
// switches the disk off before removing the directory.
class MpzFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_test_dir("mpz_file");
    mp_set_disk(dir_.c_str(), int64_t(1) << 30);
  }
  void TearDown() override {
    mp_set_disk("", 0);
    remove_tree(dir_);
  }
  std::string dir_;
};

// ASSERTs here return only from this helper, so a failed open or short write stops the copy but
// not the calling test.
void copy_file(const std::string &from, const std::string &to) {
  std::string data = read_file(from);
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
  close(fd);
}

// Reads 8 bytes at byte offset off in native byte order; a short read fails the expectation and
// leaves 0.
uint64_t file_u64(const std::string &path, int64_t off) {
  int fd = open(path.c_str(), O_RDONLY);
  uint64_t v = 0;
  EXPECT_EQ(pread(fd, &v, 8, off), 8);
  close(fd);
  return v;
}

TEST_F(MpzFile, SaveWritesHeaderAndLoadRestores) {
  std::mt19937_64 rng(301);
  for (bool negative : {false, true}) {
    SignedLimbs v = signed_limbs(negative, random_limbs_top(rng, 700));
    mp_int z;
    mpz_init(&z);
    int_fill(&z, v);
    // Saving must put the table on disk, so that it has a file mpt_rename can move to a known
    // path.
    mpz_save(&z);
    ASSERT_TRUE(mpt_on_disk(&z));
    std::string path = std::string(dir_) + "/saved-int";
    ASSERT_EQ(mpt_rename(&z, path.c_str()), 0);
    EXPECT_EQ(file_u64(path, 0), 0x454c4946'0154504dULL);   // "MPT\x01FILE"
    // Header fields: limb count at byte 8, kind at 24 (the field the next test overwrites), sign
    // at 32; the limbs start at byte 4096.
    EXPECT_EQ(file_u64(path, 8), 700u);
    EXPECT_EQ(file_u64(path, 24), 1u);
    EXPECT_EQ(file_u64(path, 32), negative ? 1u : 0u);
    EXPECT_EQ(file_u64(path, 4096), v.mag[0]);
    // A loaded table owns its file, so it gets a copy of its own.
    std::string copy = path + "-copy";
    copy_file(path, copy);
    mp_int w;
    mpz_init(&w);
    ASSERT_EQ(mpz_load(&w, copy.c_str()), 0);
    EXPECT_EQ(int_value(&w), v);
    EXPECT_TRUE(int_canonical(&w));
    mpz_clear(&w);
    // Clearing a loaded table deletes its file, just as clearing z deletes the renamed original.
    EXPECT_FALSE(path_exists(copy));
    mpz_clear(&z);
    EXPECT_FALSE(path_exists(path));
  }
}

TEST_F(MpzFile, LoadOfWrongKindFailsAndKeepsFile) {
  mp_int z;
  mpz_init(&z);
  int_fill(&z, signed_limbs(true, {1, 2, 3, 4, 5}));
  mpz_save(&z);
  std::string path = std::string(dir_) + "/float-kind";
  ASSERT_EQ(mpt_rename(&z, path.c_str()), 0);
  // A copy turned into a floating-point file.
  std::string other = path + "-float";
  copy_file(path, other);
  int fd = open(other.c_str(), O_WRONLY);
  uint64_t kind = MP_KIND_FLOAT;
  ASSERT_EQ(pwrite(fd, &kind, 8, 24), 8);
  close(fd);

  // The disk and table counters must come back unchanged, so a rejected load leaves nothing
  // accounted and w stays empty.
  int64_t disk_before = mp_mem_stats[MP_ROW_DISK].cur.load();
  int64_t mpx_before = mp_mem_stats[MP_TAG_MPX].cur.load();
  mp_int w;
  mpz_init(&w);
  EXPECT_EQ(mpz_load(&w, other.c_str()), -1);
  EXPECT_TRUE(path_exists(other));
  EXPECT_EQ(w.limbs, nullptr);
  EXPECT_EQ(w.filename, nullptr);
  EXPECT_EQ(w.len, 0);
  EXPECT_EQ(mp_mem_stats[MP_ROW_DISK].cur.load(), disk_before);
  EXPECT_EQ(mp_mem_stats[MP_TAG_MPX].cur.load(), mpx_before);
  // The failed load keeps the file, so the test removes it itself.
  unlink(other.c_str());
  mpz_clear(&z);
}

}  // namespace

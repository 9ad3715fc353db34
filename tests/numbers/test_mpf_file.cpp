// Floating-point numbers saved as number-table files and loaded back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "mpf_support.h"
#include "numbers/numbers.h"
#include "run_process.h"

namespace {

// Test fixture that points disk storage at a fresh directory with a 2^36 limit; teardown restores
// disk_threshold, turns disk storage off and removes the directory with anything left in it.
class MpfFile : public ::testing::Test {
 protected:
  std::string dir;
  int64_t saved_threshold = 0;
  void SetUp() override {
    saved_threshold = mp_cfg.disk_threshold;
    dir = make_test_dir("mpf-file");
    mp_set_disk(dir.c_str(), int64_t(1) << 36);
  }
  void TearDown() override {
    mp_cfg.disk_threshold = saved_threshold;
    mp_set_disk("", 0);
    remove_tree(dir);
  }
};

// Reads the 8-byte field at offset in host byte order; the caller must first make sure offset + 8
// fits in bytes, as the size check before every call here does.
int64_t header_field(const std::string &bytes, int offset) {
  int64_t v;
  memcpy(&v, bytes.data() + offset, 8);
  return v;
}

TEST_F(MpfFile, SaveWritesKindSignExponentAndLoadsBack) {
  std::mt19937_64 rng(21);
  for (int neg = 0; neg < 2; neg++)
    for (int64_t n : {1, 5, 700}) {
      FloatRef v = random_float(rng, n, neg ? -12345 : 77,
                                LimbPattern::Random, neg);
      mp_float x;
      mpf_init(&x);
      mpf_from_ref(&x, v);   // in RAM: saving moves it to disk
      mpf_save(&x);
      ASSERT_TRUE(mpt_on_disk(&x));
      std::string path = dir + "/saved.mpt";
      ASSERT_EQ(mpt_rename(&x, path.c_str()), 0);
      std::string bytes = read_file(path);
      // The limbs start at byte 4096, 8 bytes each, so for n = 700 the file holds at least 4096 +
      // 5600 = 9696 bytes.
      ASSERT_GE(bytes.size(), 4096u + 8 * n);
      EXPECT_EQ(bytes.substr(0, 8), std::string("MPT\x01" "FILE", 8));
      // Offset 8 holds the limb count, 24 the kind (2 for this float), 32 the sign, 40 zero and 48
      // the exponent.
      EXPECT_EQ(header_field(bytes, 8), n);
      EXPECT_EQ(header_field(bytes, 24), 2);
      EXPECT_EQ(header_field(bytes, 32), neg);
      EXPECT_EQ(header_field(bytes, 40), 0);
      EXPECT_EQ(header_field(bytes, 48), v.expn);
      EXPECT_EQ(memcmp(bytes.data() + 4096, v.m.data(), 8 * n), 0);

      // Loading a copy: the loaded number owns the copy's file.
      std::string copy = dir + "/copy.mpt";
      {
        int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
                  (ssize_t)bytes.size());
        close(fd);
      }
      mp_float y;
      mpf_init(&y);
      // Filling y with garbage first checks that loading replaces whatever y held.
      mpf_fill_garbage(&y, 3);
      ASSERT_EQ(mpf_load(&y, copy.c_str()), 0);
      FloatRef got = mpf_to_ref(&y);
      EXPECT_EQ(got.m, v.m);
      EXPECT_EQ(got.expn, v.expn);
      EXPECT_EQ(got.negative, v.negative);
      mpf_clear(&y);
      // Clearing y deleted the copy because the loaded number owns that file.
      EXPECT_FALSE(path_exists(copy));
      mpf_clear(&x);
      EXPECT_FALSE(path_exists(path));
    }
}

// A number-table file of another kind is refused and stays where it is.
TEST_F(MpfFile, LoadOfWrongKindFailsAndKeepsFile) {
  mp_float x;
  mpf_init(&x);
  mpf_from_ref(&x, FloatRef{{1, 2, 3}, 2, 0});
  mpf_save(&x);
  std::string path = dir + "/int.mpt";
  ASSERT_EQ(mpt_rename(&x, path.c_str()), 0);
  {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    int64_t kind = 1;
    // Writes kind 1 over the float kind at offset 24, so the file is no longer a float table.
    ASSERT_EQ(pwrite(fd, &kind, 8, 24), 8);
    close(fd);
  }
  int64_t disk_before = mp_mem_stats[MP_ROW_DISK].cur.load();
  mp_float y;
  mpf_init(&y);
  mpf_fill_garbage(&y, 6);
  EXPECT_EQ(mpf_load(&y, path.c_str()), -1);
  EXPECT_TRUE(path_exists(path));
  // A refused load leaves y empty and in RAM, and the disk usage counter is unchanged.
  EXPECT_EQ(y.len, 0);
  EXPECT_FALSE(mpt_on_disk(&y));
  EXPECT_EQ(mp_mem_stats[MP_ROW_DISK].cur.load(), disk_before);
  mpf_clear(&y);
  EXPECT_TRUE(path_exists(path));
  mpf_clear(&x);   // the owner deletes it
  EXPECT_FALSE(path_exists(path));
}

}  // namespace

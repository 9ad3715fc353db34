// Number tables: storage rules, resizing between RAM and disk, limb access,
// copies, zeroing, normalisation and the files they leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "numbers/numbers.h"
#include "table_env.h"

namespace {

// Chunk length passed to env.setup for every test of this fixture. Several tests call
// env.set_chunk to place chunk boundaries inside small tables.
constexpr int64_t CHUNK = 512;

class Table : public ::testing::Test {
 protected:
  TableEnv env;
  void SetUp() override { env.setup("table", CHUNK); }
  void TearDown() override { env.teardown(); }
  // Returns the length in bytes of the table's backing file, or -1 when stat fails. The
  // expectations below treat a file as 4096 bytes plus 8 bytes per reserved limb (size, not len).
  int64_t file_size(const mp_table *t) {
    struct stat st;
    if (stat(t->filename, &st) != 0) return -1;
    return st.st_size;
  }
  // Live byte counters kept by the library. Tests read them before and after an action and compare
  // the difference, so other live tables don't disturb the check.
  int64_t disk_cur() { return mp_mem_stats[MP_ROW_DISK].cur.load(); }
  int64_t mpt_cur() { return mp_mem_stats[MP_TAG_MPT].cur.load(); }
};

TEST_F(Table, InlineStorageAndExactReallocation) {
  mp_table t;
  // A request for 3 limbs fits the inline buffer, whose capacity the test expects to be 4 limbs.
  mpt_new_ram(&t, 3);
  EXPECT_EQ(t.limbs, t.inline_limbs);
  EXPECT_EQ(t.size, 4);
  for (int i = 0; i < 3; i++) t.limbs[i] = 100 + i;
  int64_t cur0 = mpt_cur();
  // Growing past the inline capacity allocates a block of exactly 5 limbs, with no chunk rounding
  // in RAM. It is counted as at least 5 × 8 = 40 bytes in the MP_TAG_MPT row, and the old limbs
  // are carried over.
  mpt_resize(&t, 5, MP_PLACE_ANY);
  EXPECT_NE(t.limbs, t.inline_limbs);
  EXPECT_EQ(t.size, 5);
  EXPECT_EQ(t.len, 5);
  EXPECT_GE(mpt_cur() - cur0, 40);
  EXPECT_EQ(t.limbs[2], 102u);
  // At 2 limbs the table fits inline again, so the block is released (the counter returns to cur0)
  // and the low limbs move back into inline storage.
  mpt_resize(&t, 2, MP_PLACE_ANY);
  EXPECT_EQ(t.limbs, t.inline_limbs);
  EXPECT_EQ(t.size, 4);
  EXPECT_EQ(t.len, 2);
  EXPECT_EQ(mpt_cur(), cur0);
  EXPECT_EQ(t.limbs[0], 100u);
  EXPECT_EQ(t.limbs[1], 101u);
  mpt_clear(&t);

  // mpt_init on a cleared record gives an empty RAM table on the inline buffer.
  mpt_init(&t);
  EXPECT_EQ(t.len, 0);
  EXPECT_EQ(t.size, 4);
  EXPECT_FALSE(mpt_on_disk(&t));
  mpt_clear(&t);
}

TEST_F(Table, RamShrinkKeepsStorageForSmallSlack) {
  mp_table t;
  // RAM tables are sized exactly, so size starts at the 3000 requested and the slack arithmetic
  // below is 3000 minus the new length.
  mpt_new_ram(&t, 3000);
  mp_limb *p = t.limbs;
  mpt_resize(&t, 2000, MP_PLACE_ANY);   // slack 1000 < 1024: only len changes
  EXPECT_EQ(t.limbs, p);
  EXPECT_EQ(t.size, 3000);
  mpt_resize(&t, 1900, MP_PLACE_ANY);   // slack 1100: reallocated to exactly 1900
  EXPECT_EQ(t.size, 1900);
  mpt_resize(&t, 0, MP_PLACE_ANY);      // emptied: the block is given back
  EXPECT_EQ(t.limbs, t.inline_limbs);
  mpt_clear(&t);
}

TEST_F(Table, ThresholdChoosesDiskAndFileSize) {
  // With the threshold at 1000, a length of 999 stays in RAM and exactly 1000 goes to disk.
  mp_cfg.disk_threshold = 1000;
  int64_t d0 = disk_cur();
  mp_table a, b;
  mpt_new(&a, 999);
  EXPECT_FALSE(mpt_on_disk(&a));
  mpt_new(&b, 1000);
  ASSERT_TRUE(mpt_on_disk(&b));
  // Disk sizes round up to whole chunks: 1000 becomes 1024 (two chunks of 512). Only the 8 × 1024
  // limb bytes, not the header, count in the disk row.
  EXPECT_EQ(b.size, 1024);
  EXPECT_EQ(b.len, 1000);
  EXPECT_EQ(file_size(&b), 4096 + 8 * 1024);
  EXPECT_EQ(disk_cur() - d0, 8 * 1024);
  std::string name = b.filename;
  // rfind at position 0 tests a prefix only: the name must begin with dir/<pid>-mpt.
  EXPECT_EQ(name.rfind(env.dir + "/" + std::to_string(getpid()) + "-mpt", 0),
            0u);
  mpt_clear(&a);
  // Clearing a disk table deletes its file, returns its bytes to the disk row and resets filename,
  // limbs and len, which is what makes the second clear below harmless.
  mpt_clear(&b);
  EXPECT_EQ(disk_cur(), d0);
  EXPECT_FALSE(path_exists(name));
  EXPECT_EQ(b.filename, nullptr);
  EXPECT_EQ(b.limbs, nullptr);
  EXPECT_EQ(b.len, 0);
  mpt_clear(&b);   // a cleared record may be cleared again
}

// The value survives every change of storage; no file outlives its table.
TEST_F(Table, ResizePathsKeepValueAndLeaveNoFiles) {
  std::mt19937_64 rng(1);
  for (int raw = 0; raw < 2; raw++) {
    SCOPED_TRACE(raw ? "raw" : "plain");
    // Every step below must behave identically with plain and with raw I/O.
    mp_cfg.raw_io = raw;
    mp_cfg.disk_threshold = 2000;
    int64_t d0 = disk_cur();
    Limbs v = random_limbs(rng, 1500);
    mp_table t;
    table_from(&t, v, false);
    // 2600 rounds up to 3072, six chunks of 512. The 1500 limbs from v must come through the move
    // unchanged.
    mpt_resize(&t, 2600, MP_PLACE_ANY);   // grows past the threshold: to disk
    ASSERT_TRUE(mpt_on_disk(&t));
    EXPECT_EQ(t.size, 3072);
    EXPECT_EQ(file_size(&t), 4096 + 8 * 3072);
    Limbs got = table_limbs(&t);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), got.begin()));
    // env.files() lists the test directory, so exactly one entry means the move left no extra file
    // behind.
    EXPECT_EQ(env.files().size(), 1u);

    // The slack is 3072 − 1200 = 1872 limbs, well under the disk shrink limit seen in
    // LargeDiskShrinkTruncatesFile.
    mpt_resize(&t, 1200, MP_PLACE_ANY);   // small shrink on disk: only len
    EXPECT_EQ(t.size, 3072);
    EXPECT_EQ(t.len, 1200);
    mpt_resize(&t, 1300, MP_PLACE_RAM);   // force_ram: back to RAM, file deleted
    ASSERT_FALSE(mpt_on_disk(&t));
    EXPECT_TRUE(env.files().empty());
    got = table_limbs(&t);
    // Only the first 1200 limbs are compared; the limbs added by growing to 1300 have no checked
    // value.
    EXPECT_TRUE(std::equal(v.begin(), v.begin() + 1200, got.begin()));

    mpt_resize(&t, 1300, MP_PLACE_ANY);
    // mpt_to_disk ignores the threshold (1300 < 2000), so the next line checks that MP_PLACE_RAM
    // brings a disk table back even when len stays the same.
    mpt_to_disk(&t);
    mpt_resize(&t, 1300, MP_PLACE_RAM);   // force_ram at the same length: RAM too
    ASSERT_FALSE(mpt_on_disk(&t));
    EXPECT_TRUE(env.files().empty());
    got = table_limbs(&t);
    EXPECT_TRUE(std::equal(v.begin(), v.begin() + 1200, got.begin()));
    mpt_resize(&t, 3000, MP_PLACE_RAM);   // force_ram keeps a large table in RAM
    EXPECT_FALSE(mpt_on_disk(&t));
    mpt_spill(&t);             // len >= threshold: to disk
    ASSERT_TRUE(mpt_on_disk(&t));
    EXPECT_EQ(env.files().size(), 1u);
    // 5000 rounds up to 5120, ten chunks, and the disk row grows by 8 × 5120 bytes from d0.
    mpt_resize_disk(&t, 5000);   // grows the file
    EXPECT_EQ(t.size, 5120);
    EXPECT_EQ(file_size(&t), 4096 + 8 * 5120);
    EXPECT_EQ(disk_cur() - d0, 8 * 5120);
    got = table_limbs(&t);
    EXPECT_TRUE(std::equal(v.begin(), v.begin() + 1200, got.begin()));
    mpt_clear(&t);
    EXPECT_TRUE(env.files().empty());
    EXPECT_EQ(disk_cur(), d0);

    // A small table below the threshold stays in RAM on spill; to_disk
    // moves it anyway and resize_disk moves a RAM table first.
    table_from(&t, Limbs{1, 2, 3}, false);
    mpt_spill(&t);
    EXPECT_FALSE(mpt_on_disk(&t));
    mpt_to_disk(&t);
    ASSERT_TRUE(mpt_on_disk(&t));
    EXPECT_EQ(table_limbs(&t), (Limbs{1, 2, 3}));
    mpt_to_disk(&t);   // no effect on a disk table
    EXPECT_EQ(env.files().size(), 1u);
    mpt_clear(&t);
    table_from(&t, Limbs{4, 5}, false);
    mpt_resize_disk(&t, 2);
    ASSERT_TRUE(mpt_on_disk(&t));
    EXPECT_EQ(table_limbs(&t), (Limbs{4, 5}));
    mpt_clear(&t);
    EXPECT_TRUE(env.files().empty());
    EXPECT_EQ(disk_cur(), d0);
  }
}

TEST_F(Table, LargeDiskShrinkTruncatesFile) {
  mp_table t;
  // 1100000 rounds up to 1100288 = 2149 × 512.
  mpt_new_disk(&t, 1100000);
  mpt_set(&t, 10, 77);
  mpt_resize(&t, 60000, MP_PLACE_ANY);   // slack below 1048576 limbs: only len
  EXPECT_EQ(t.size, 1100288);
  EXPECT_EQ(t.len, 60000);
  // Here the slack is 1100288 − 40000 = 1060288, above 1048576; at 60000 it was 1040288, below it.
  // The new size is 40000 rounded up to 40448 = 79 × 512, and limb 10 survives the truncation.
  mpt_resize(&t, 40000, MP_PLACE_ANY);   // slack above: the file is truncated
  EXPECT_EQ(t.size, 40448);
  EXPECT_EQ(t.len, 40000);
  EXPECT_EQ(file_size(&t), 4096 + 8 * 40448);
  EXPECT_EQ(mpt_get(&t, 10), 77u);
  mpt_clear(&t);
  EXPECT_TRUE(env.files().empty());
}

TEST_F(Table, TakeAndSwapRepointInlineStorage) {
  mp_table a, b, c;
  table_from(&a, Limbs{1, 2}, false);
  table_from(&b, Limbs{3, 4, 5, 6, 7, 8}, false);
  mpt_new_disk(&c, 3);
  // Swapping exchanges contents, not raw pointers. A record left holding inline data must point
  // limbs at its own inline_limbs, not at the other record's buffer.
  mpt_swap(&a, &b);
  EXPECT_EQ(b.limbs, b.inline_limbs);
  EXPECT_EQ(table_limbs(&b), (Limbs{1, 2}));
  EXPECT_EQ(table_limbs(&a), (Limbs{3, 4, 5, 6, 7, 8}));
  mpt_swap(&b, &c);
  EXPECT_TRUE(mpt_on_disk(&b));
  EXPECT_EQ(c.limbs, c.inline_limbs);
  mp_table d;
  // mpt_take moves c into d, re-pointing inline data. It leaves c as all-zero bytes, as the memcmp
  // checks, and mpt_clear must still accept c afterwards.
  mpt_take(&d, &c);
  EXPECT_EQ(d.limbs, d.inline_limbs);
  EXPECT_EQ(table_limbs(&d), (Limbs{1, 2}));
  mp_table zero;
  memset((void *)&zero, 0, sizeof zero);
  EXPECT_EQ(memcmp(&c, &zero, sizeof zero), 0);
  mpt_clear(&a);
  mpt_clear(&b);
  mpt_clear(&c);
  mpt_clear(&d);
  EXPECT_TRUE(env.files().empty());
}

struct CopyCase {
  int64_t ri, ai, n;
};

// Overlapping moves within one table, up and down, across chunk boundaries,
// with the same result as memmove in every storage.
TEST_F(Table, CopyWithinOneTableMatchesMemmove) {
  // With 16-limb chunks, copies of up to 99 limbs cross several chunk boundaries.
  env.set_chunk(16);
  // The cases shift by 10 and by 1 in both directions, include an offset shift, ri == ai (no
  // movement), ranges that just touch (50, 0, 50) and n = 0.
  const CopyCase cases[] = {{10, 0, 90}, {0, 10, 90}, {1, 0, 99},
                            {0, 1, 99},  {37, 3, 50}, {5, 5, 40},
                            {50, 0, 50}, {0, 0, 0}};
  std::mt19937_64 rng(3);
  for (Store s : {Store::Ram, Store::Disk, Store::DiskRaw}) {
    mp_cfg.raw_io = s == Store::DiskRaw;
    for (const CopyCase &c : cases) {
      SCOPED_TRACE(std::string(store_name(s)) + " ri=" + std::to_string(c.ri) +
                   " ai=" + std::to_string(c.ai) + " n=" +
                   std::to_string(c.n));
      Limbs v = random_limbs(rng, 100);
      mp_table t;
      table_from(&t, v, s != Store::Ram);
      IoCount io;
      mpt_copy(&t, c.ri, &t, c.ai, c.n);
      Limbs want = v;
      memmove(want.data() + c.ri, v.data() + c.ai, 8 * c.n);
      EXPECT_EQ(table_limbs(&t), want);
      // The extra 8 × 100 read bytes come from the whole-table read by table_limbs in the EXPECT
      // above, which runs before the counters are sampled. With ri == ai, no I/O amount is
      // asserted.
      if (s != Store::Ram && c.ri != c.ai) {
        EXPECT_EQ(io.read(), 8u * c.n + 8 * 100);   // including the check
        EXPECT_EQ(io.written(), 8u * c.n);
      }
      mpt_clear(&t);
    }
  }
  EXPECT_TRUE(env.files().empty());
}

// Copies between tables of every storage combination.
TEST_F(Table, CopyBetweenTables) {
  env.set_chunk(16);
  std::mt19937_64 rng(4);
  for (int raw = 0; raw < 2; raw++) {
    mp_cfg.raw_io = raw;
    for (int rd = 0; rd < 2; rd++)
      for (int ad = 0; ad < 2; ad++) {
        SCOPED_TRACE("raw=" + std::to_string(raw) + " r_disk=" +
                     std::to_string(rd) + " a_disk=" + std::to_string(ad));
        // r is filled with GARBAGE_LIMB, so a stray write outside r[7..66] shows up as a mismatch
        // with vr.
        Limbs va = random_limbs(rng, 70), vr(90, GARBAGE_LIMB);
        mp_table a, r;
        table_from(&a, va, ad);
        table_from(&r, vr, rd);
        // Copies a[3..62] into r[7..66]. a must come out unchanged in all eight combinations of
        // raw I/O and placement.
        mpt_copy(&r, 7, &a, 3, 60);
        std::copy(va.begin() + 3, va.begin() + 63, vr.begin() + 7);
        EXPECT_EQ(table_limbs(&r), vr);
        EXPECT_EQ(table_limbs(&a), va);
        mpt_clear(&a);
        mpt_clear(&r);
      }
  }
  EXPECT_TRUE(env.files().empty());
}

TEST_F(Table, ZeroGetSetAndNormalize) {
  env.set_chunk(64);
  std::mt19937_64 rng(5);
  for (Store s : {Store::Ram, Store::Disk, Store::DiskRaw}) {
    mp_cfg.raw_io = s == Store::DiskRaw;
    // Highest nonzero limb at various depths: inside the short first look,
    // just below it, several chunks down, none at all.
    for (int64_t top : {999, 998, 900, 487, 486, 300, 0, -1}) {
      SCOPED_TRACE(std::string(store_name(s)) + " top=" + std::to_string(top));
      Limbs v = random_limbs(rng, 1000);
      // Setting bit 0 makes every limb nonzero, so after zeroing, the highest nonzero limb is
      // exactly top (or none when top is −1).
      for (auto &x : v) x |= 1;
      mp_table t;
      table_from(&t, v, s != Store::Ram);
      // Zeroes limbs top+1..999, that is 999 − top of them: 512 for top 487 and all 1000 for top
      // −1.
      mpt_zero(&t, top + 1, 999 - top);
      for (int64_t i = top + 1; i < 1000; i++) v[i] = 0;
      mpt_set(&t, 5, 0);
      v[5] = 0;
      EXPECT_EQ(mpt_get(&t, 5), 0u);
      EXPECT_EQ(mpt_get(&t, 4), v[4]);
      EXPECT_EQ(table_limbs(&t), v);
      mpt_normalize(&t);
      // The expected len is the highest nonzero index at or below top, plus one. For top −1 this
      // gives 0, and for top 0 it gives 1.
      int64_t want = top;
      while (want >= 0 && v[want] == 0) want--;
      EXPECT_EQ(t.len, want + 1);
      mpt_clear(&t);
    }
  }
  EXPECT_TRUE(env.files().empty());
}

TEST_F(Table, NormalizeOfNearlyNormalDiskTableReadsLittle) {
  env.set_chunk(4096);
  Limbs v(20000, 1);
  v[19999] = 0;
  mp_table t;
  table_from(&t, v, true);
  IoCount io;
  mpt_normalize(&t);
  EXPECT_EQ(t.len, 19999);
  // Expected reads: the top limb (8 bytes), which is zero, then one run of 512 limbs below it,
  // which holds the nonzero limb 19998. The remaining 19487 limbs are never read.
  EXPECT_EQ(io.read(), 8u + 8 * 512);
  mpt_clear(&t);
}

using TableDeath = Table;

TEST_F(TableDeath, ShortReadIsFatal) {
  mp_table t;
  mpt_new_disk(&t, 10);
  // Leaves the header plus only 4 limbs, so reading 10 limbs must end the process with the
  // end-of-file message for a dir/<pid>-mpt<number> name.
  ASSERT_EQ(truncate(t.filename, 4096 + 8 * 4), 0);
  mp_handle h;
  mpt_open(&h, &t, MP_ACCESS_READ);
  mp_limb buf[10];
  EXPECT_DEATH(mpt_read(&h, buf, 0, 10),
               "^cannot read '.*/[0-9]+-mpt[0-9]+': unexpected end of file\n$");
  mpt_close(&h);
  mpt_clear(&t);
}

TEST_F(TableDeath, MissingFileIsFatalOnOpen) {
  mp_table t;
  mpt_new_disk(&t, 10);
  std::string name = t.filename;
  // The file vanishes behind the table's back, so opening must end the process with the system
  // error text. mpt_clear still runs in this process.
  unlink(t.filename);
  mp_handle h;
  EXPECT_DEATH(mpt_open(&h, &t, MP_ACCESS_READ),
               "^cannot open '" + name + "': No such file");
  mpt_clear(&t);
}

TEST_F(TableDeath, UncreatableFileIsFatal) {
  mp_table t;
  // The parent directories don't exist, so creating the file fails and the process must end.
  std::string bad = env.dir + "/no/such/dir/x";
  EXPECT_DEATH(mpt_new_disk_filename(&t, 10, bad.c_str()),
               "^cannot create '" + bad + "': No such file");
}

}  // namespace

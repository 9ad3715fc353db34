// Number-table files: saving a header, renaming, loading (adoption) and the
// refusal of malformed files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>

#include "numbers/numbers.h"
#include "table_env.h"

namespace {

// Reads a native-order int64 at byte offset off; put64 writes one the same way.
int64_t get64(const std::string &s, size_t off) {
  int64_t v;
  memcpy(&v, s.data() + off, 8);
  return v;
}

void put64(uint8_t *p, int64_t v) { memcpy(p, &v, 8); }

// The parameter sets mp_cfg.raw_io, so each test runs once with plain and once with raw I/O.
class TableFile : public ::testing::TestWithParam<int> {
 protected:
  TableEnv env;
  void SetUp() override {
    env.setup("table_file", 512);
    mp_cfg.raw_io = GetParam();
  }
  void TearDown() override { env.teardown(); }

  // A file holding the given bytes.
  std::string write_bytes(const std::string &name, const std::string &bytes) {
    std::string p = env.dir + "/" + name;
    // The stream is closed when it goes out of scope at the return, so the bytes are on disk
    // before the path is used.
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), bytes.size());
    return p;
  }
  // A well-formed file of `size` limbs with the given file length.
  std::string header_file(const std::string &name, const char *magic,
                          int64_t len, int64_t size, int64_t flen) {
    // flen zero bytes, with magic at offset 0, len at 8 and size at 16.
    std::string bytes(flen, '\0');
    memcpy(bytes.data(), magic, 8);
    memcpy(bytes.data() + 8, &len, 8);
    memcpy(bytes.data() + 16, &size, 8);
    return write_bytes(name, bytes);
  }
};

TEST_P(TableFile, SaveRenameLoadRoundTrip) {
  std::mt19937_64 rng(11);
  for (int64_t n : {3, 600, 1024, 1500}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    Limbs v = random_limbs(rng, n);
    mp_table t;
    table_from(&t, v, false);
    uint8_t hdr[MP_FILE_HEADER_SIZE];
    memset(hdr, 0xee, sizeof hdr);   // bytes 0..23 are the operation's
    // The fields at 24..55 are the caller's; the file check below expects them back with bytes 56
    // to 4095 zero, even though hdr started as 0xee.
    put64(hdr + 24, MP_KIND_FLOAT);
    put64(hdr + 32, 1);
    put64(hdr + 40, 0);
    put64(hdr + 48, -12345);
    // Moves the RAM table to disk, rounding size up to 512-limb chunks (3 becomes 512, 1500
    // becomes 1536), and stores the header.
    mpt_update_disk(&t, hdr);
    ASSERT_TRUE(mpt_on_disk(&t));
    int64_t size = (n + 511) / 512 * 512;
    EXPECT_EQ(t.size, size);

    std::string path = env.dir + "/saved.bin";
    std::string old = t.filename;
    ASSERT_EQ(mpt_rename(&t, path.c_str()), 0);
    EXPECT_STREQ(t.filename, path.c_str());
    EXPECT_FALSE(path_exists(old));

    std::string f = read_file(path);
    ASSERT_EQ((int64_t)f.size(), 4096 + 8 * size);
    EXPECT_EQ(f.substr(0, 8), std::string("MPT\x01" "FILE", 8));
    EXPECT_EQ(get64(f, 8), n);
    EXPECT_EQ(get64(f, 16), size);
    EXPECT_EQ(get64(f, 24), MP_KIND_FLOAT);
    EXPECT_EQ(get64(f, 32), 1);
    EXPECT_EQ(get64(f, 40), 0);
    EXPECT_EQ(get64(f, 48), -12345);
    EXPECT_EQ(f.substr(56, 4040), std::string(4040, '\0'));
    EXPECT_EQ(memcmp(f.data() + 4096, v.data(), 8 * n), 0);
    mpt_clear(&t);
    EXPECT_FALSE(path_exists(path));
    // Clearing deleted the renamed file, so the saved bytes are written to a new file for the
    // load.
    path = write_bytes("copy.bin", f);

    int64_t d0 = mp_mem_stats[MP_ROW_DISK].cur.load();
    mp_table u;
    uint8_t h2[MP_FILE_HEADER_SIZE];
    memset(h2, 0, sizeof h2);
    // Loading adopts the file: u owns it, its limb bytes count in the disk row, and h2 receives
    // the header bytes.
    ASSERT_EQ(mpt_load_disk(&u, h2, path.c_str()), 0);
    EXPECT_EQ(memcmp(h2, f.data(), MP_FILE_HEADER_SIZE), 0);
    EXPECT_TRUE(mpt_on_disk(&u));
    EXPECT_EQ(u.len, n);
    EXPECT_EQ(u.size, size);
    EXPECT_EQ(table_limbs(&u), v);
    EXPECT_EQ(mp_mem_stats[MP_ROW_DISK].cur.load() - d0, 8 * size);
    // The loaded table owns the file: clearing it deletes the file.
    mpt_clear(&u);
    EXPECT_FALSE(path_exists(path));
    EXPECT_EQ(mp_mem_stats[MP_ROW_DISK].cur.load(), d0);
    EXPECT_TRUE(env.files().empty());
  }
}

TEST_P(TableFile, SavingADiskTableKeepsItsFile) {
  Limbs v = {9, 8, 7};
  mp_table t;
  table_from(&t, v, true);
  std::string name = t.filename;
  uint8_t hdr[MP_FILE_HEADER_SIZE] = {};
  put64(hdr + 24, MP_KIND_INT);
  mpt_update_disk(&t, hdr);
  EXPECT_EQ(name, t.filename);
  std::string f = read_file(name);
  EXPECT_EQ(get64(f, 8), 3);
  // 3 limbs occupy one whole 512-limb chunk.
  EXPECT_EQ(get64(f, 16), 512);
  EXPECT_EQ(get64(f, 24), MP_KIND_INT);
  EXPECT_EQ(table_limbs(&t), v);
  mpt_clear(&t);
  EXPECT_TRUE(env.files().empty());
}

TEST_P(TableFile, RenameRefusals) {
  mp_table t;
  table_from(&t, Limbs{1, 2}, false);
  // Renaming a RAM table returns −1. A failed rename of a disk table keeps its name and contents.
  EXPECT_EQ(mpt_rename(&t, (env.dir + "/x").c_str()), -1);
  mpt_clear(&t);
  table_from(&t, Limbs{1, 2}, true);
  std::string name = t.filename;
  EXPECT_EQ(mpt_rename(&t, (env.dir + "/no/such/x").c_str()), -1);
  EXPECT_EQ(name, t.filename);
  EXPECT_EQ(table_limbs(&t), (Limbs{1, 2}));
  mpt_clear(&t);
  EXPECT_TRUE(env.files().empty());
}

TEST_P(TableFile, LoadAcceptsSizeRoundedToPage) {
  // 5 limbs reserved: 4096 + 40 bytes rounded up to a page.
  std::string p = header_file("ok", "MPT\x01" "FILE", 2, 5, 8192);
  mp_table t;
  uint8_t hdr[MP_FILE_HEADER_SIZE];
  ASSERT_EQ(mpt_load_disk(&t, hdr, p.c_str()), 0);
  EXPECT_EQ(t.size, 5);
  EXPECT_EQ(table_limbs(&t), (Limbs{0, 0}));
  mpt_clear(&t);
  EXPECT_FALSE(path_exists(p));
}

struct BadFile {
  const char *what;
  const char *magic;
  int64_t len, size, flen;
  const char *message;   // regex of the detail
};

// Size messages give the actual, then the expected length, which is 4096 + 8 × size: 8192 for size
// 512, 12288 for size 1024 and 4096 for size 0.
const BadFile bad_files[] = {
    {"wrong magic", "MPT\x02" "FILE", 1, 512, 8192, "Invalid header\n"},
    {"factor-set magic", "FAC\0FILE", 1, 512, 8192, "Invalid header\n"},
    {"file too long", "MPT\x01" "FILE", 1, 512, 12288,
     "Invalid file size 12288 8192\n"},
    {"file too short", "MPT\x01" "FILE", 10, 1024, 8192,
     "Invalid file size 8192 12288\n"},
    {"header only", "MPT\x01" "FILE", 0, 0, 100, "Invalid file size 100 4096\n"},
    {"len above size", "MPT\x01" "FILE", 513, 512, 8192, "Invalid header\n"},
    {"negative size", "MPT\x01" "FILE", 0, -1, 4096, "Invalid header\n"},
    {"short header", "MPT\x01" "FILE", 0, 0, 20, "read error\n"},
    {"empty file", "MPT\x01" "FILE", 0, 0, 0, "read error\n"},
};

using TableFileDeath = TableFile;

TEST_P(TableFileDeath, MalformedFilesAreRefused) {
  for (const BadFile &b : bad_files) {
    SCOPED_TRACE(b.what);
    std::string p;
    // Files shorter than 24 bytes can't hold magic, len and size, so they are filled with 'M' and
    // must fail to read.
    if (b.flen < 24) {
      std::string bytes(b.flen, 'M');
      p = write_bytes("bad", bytes);
    } else {
      p = header_file("bad", b.magic, b.len, b.size, b.flen);
    }
    mp_table t;
    uint8_t hdr[MP_FILE_HEADER_SIZE];
    EXPECT_DEATH(mpt_load_disk(&t, hdr, p.c_str()),
                 "^cannot load '" + p + "': " + b.message +
                     "$");
    unlink(p.c_str());
  }
}

TEST_P(TableFileDeath, MissingFileIsRefused) {
  std::string p = env.dir + "/absent";
  mp_table t;
  uint8_t hdr[MP_FILE_HEADER_SIZE];
  EXPECT_DEATH(mpt_load_disk(&t, hdr, p.c_str()),
               "^cannot open '" + p + "': No such file or directory\n$");
}

INSTANTIATE_TEST_SUITE_P(Io, TableFile, ::testing::Values(0, 1),
                         [](const auto &i) {
                           return std::string(i.param ? "raw" : "plain");
                         });
INSTANTIATE_TEST_SUITE_P(Io, TableFileDeath, ::testing::Values(0, 1),
                         [](const auto &i) {
                           return std::string(i.param ? "raw" : "plain");
                         });

}  // namespace

namespace {

// Feeds the bytes in pieces split at the cut offsets, then the rest. Cuts must be ascending and no
// larger than the size.
std::string digest_of(const std::vector<uint8_t> &b, const std::vector<size_t> &cuts) {
  mp_digest d;
  mp_digest_init(&d);
  size_t at = 0;
  for (size_t c : cuts) {
    mp_digest_add(&d, b.data() + at, (int64_t)(c - at));
    at = c;
  }
  mp_digest_add(&d, b.data() + at, (int64_t)(b.size() - at));
  char text[MP_DIGEST_TEXT];
  mp_digest_text(&d, text);
  return text;
}

// The digest that guards checkpoint files: the same for every way of
// cutting the bytes, different after any one changed byte and after limbs i
// and i + 61 swap places (equal weights modulo 2^61 - 1).
TEST(FileDigest, SeesEveryByteAndEveryPlace) {
  std::mt19937_64 rng(7);
  for (size_t n : {0, 1, 7, 8, 9, 100, 4096 + 56, 9000}) {
    std::vector<uint8_t> b(n);
    for (auto &x : b) x = (uint8_t)rng();
    std::string whole = digest_of(b, {});
    for (int k = 0; k < 4 && n > 0; k++) {
      std::vector<size_t> cuts;
      // Random ascending cut points starting anywhere in 0..n, each gap between 1 and 900 bytes.
      for (size_t c = rng() % (n + 1); c < n; c += 1 + rng() % 900) cuts.push_back(c);
      EXPECT_EQ(digest_of(b, cuts), whole) << n;
    }
    // Changes about 50 spread-out bytes, each with three different masks, one at a time.
    for (size_t i = 0; i < n; i += 1 + n / 50) {
      for (int v : {1, 0x80, 0xff}) {
        std::vector<uint8_t> c = b;
        c[i] ^= (uint8_t)v;
        EXPECT_NE(digest_of(c, {}), whole) << "byte " << i << " of " << n;
      }
    }
  }
  std::vector<uint8_t> b(8 * 200);
  for (auto &x : b) x = (uint8_t)rng();
  std::vector<uint8_t> c = b;
  // Swaps limbs 5 and 66, 61 limbs apart.
  std::swap_ranges(c.begin() + 8 * 5, c.begin() + 8 * 6, c.begin() + 8 * 66);
  EXPECT_NE(digest_of(c, {}), digest_of(b, {}));
}

}  // namespace

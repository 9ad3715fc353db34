// Factor sets in files: the byte format, adopting files and refusing bad
// ones, and the streamed products, cancellations and values checked against
// the in-memory operations and GMP, with buffers small enough that pairs
// straddle refills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "facset/facset.h"
#include "oracle_factor.h"
#include "table_env.h"

namespace {

typedef std::vector<std::pair<uint64_t, uint64_t>> Pairs;

// Sets up a disk directory with a small I/O buffer (bytes) and the factor
// set limits; restores everything afterwards.
class FacFileEnv : public ::testing::Test {
 protected:
  TableEnv env;
  int64_t saved_mem = mp_cfg.facset_file_limit, saved_pack = mp_cfg.facset_pack_limit;
  int64_t disk0 = 0;
  void SetUp() override {
    env.setup("facset-file", 8);   // 64-byte buffers: a few pairs per fill
    disk0 = mp_mem_stats[MP_ROW_DISK].cur.load();
  }
  void TearDown() override {
    EXPECT_EQ(mp_mem_stats[MP_ROW_DISK].cur.load(), disk0);
    EXPECT_TRUE(env.files().empty());
    mp_cfg.facset_file_limit = saved_mem;
    mp_cfg.facset_pack_limit = saved_pack;
    env.teardown();
  }
};

void make_mem(FacSet *f, const Pairs &p) {
  FacSet a, one;
  facset_init(&a);
  for (auto [q, e] : p) {
    facset_init(&one);
    one.pairs[0] = {q, e};
    one.len = 1;
    FacSet b;
    facset_mul(&b, &a, &one);
    facset_clear(&a);
    facset_move(&a, &b);
  }
  facset_move(f, &a);
}

// A set of the pairs, in a file when asked (pairs of power 0 then vanish).
void make_set(FacSet *f, const Pairs &p, bool file) {
  make_mem(f, p);
  if (file) facset_to_file(f);
}

Pairs read_all(const FacSet *s) {
  Pairs r;
  FacReader rd;
  facset_read_open(&rd, s);
  for (int64_t i = 0; i < s->len; i++) {
    FacPair q = facset_read(&rd);
    r.push_back({q.prime, q.power});
  }
  facset_read_close(&rd);
  return r;
}

Pairs nonzero(const Pairs &p) {
  Pairs r;
  for (auto &x : p)
    if (x.second) r.push_back(x);
  return r;
}

std::string file_bytes(const char *path) { return read_file(path); }

Pairs random_pairs(std::mt19937_64 &rng, int64_t n, uint64_t below, bool zeros) {
  std::map<uint64_t, uint64_t> m;
  while ((int64_t)m.size() < n) {
    uint64_t v = 2 + rng() % (below - 2);
    if (!ref_is_prime(v)) continue;
    uint64_t e = rng() % 3 == 0 ? rng() : 1 + rng() % 5;   // long varints too
    if (zeros && rng() % 5 == 0) e = 0;
    m[v] = e;
  }
  return Pairs(m.begin(), m.end());
}

TEST_F(FacFileEnv, ByteFormat) {
  FacSet s;
  make_set(&s, {{2, 3}, {3, 1}, {5, 3}}, true);
  ASSERT_TRUE(facset_on_disk(&s));
  EXPECT_EQ(s.len, 3);
  EXPECT_EQ(s.file_size, 6);
  std::string b = file_bytes(s.filename);
  ASSERT_EQ(b.size(), 4102u);
  EXPECT_EQ(b.substr(0, 8), std::string("FAC\0FILE", 8));
  EXPECT_EQ(b[8], 6);
  EXPECT_EQ(b[16], 3);
  EXPECT_EQ(b.substr(4096), std::string("\x02\x03\x01\x01\x02\x03", 6));
  EXPECT_EQ(mp_mem_stats[MP_ROW_DISK].cur.load(), disk0 + 6);
  facset_clear(&s);

  // A prime difference of 300 and a power of 128; a power-0 pair is left out.
  make_set(&s, {{7, 0}, {300, 128}}, true);
  EXPECT_EQ(s.len, 1);
  EXPECT_EQ(file_bytes(s.filename).substr(4096), std::string("\xac\x02\x80\x01", 4));
  facset_clear(&s);

  // The empty set: a bare header page, adopted again as the empty set.
  make_set(&s, {}, true);
  ASSERT_EQ(file_bytes(s.filename).size(), 4096u);
  std::string path = env.dir + "/empty";
  ASSERT_EQ(rename(s.filename, path.c_str()), 0);
  mp_mem_account(MP_ROW_DISK, -s.file_size);
  mp_free(s.filename, MP_TAG_MPX);
  FacSet t;
  facset_init_file(&t, path.c_str());
  EXPECT_TRUE(facset_on_disk(&t));
  EXPECT_EQ(t.len, 0);
  facset_clear(&t);
  EXPECT_FALSE(path_exists(path));
}

TEST_F(FacFileEnv, RoundTripAcrossRefills) {
  std::mt19937_64 rng(77);
  for (int64_t n : {1, 2, 3, 5, 31, 32, 33, 200, 3000}) {
    Pairs p = random_pairs(rng, n, n < 100 ? 1000 : 1ULL << 62, true);
    FacSet s;
    make_set(&s, p, true);
    ASSERT_EQ(read_all(&s), nonzero(p)) << n;
    // Adopted under another name, it reads the same and owns the file.
    std::string path = env.dir + "/adopted";
    ASSERT_EQ(rename(s.filename, path.c_str()), 0);
    mp_mem_account(MP_ROW_DISK, -s.file_size);
    mp_free(s.filename, MP_TAG_MPX);
    FacSet t;
    facset_init_file(&t, path.c_str());
    ASSERT_EQ(read_all(&t), nonzero(p)) << n;
    facset_clear(&t);
  }
}

TEST_F(FacFileEnv, ProductsWithFileOperands) {
  std::mt19937_64 rng(9);
  for (int64_t n : {0, 1, 7, 40, 500}) {
    for (int mode = 0; mode < 3; mode++) {   // a1 in a file, a2 in a file, both
      Pairs p1 = random_pairs(rng, n, 20000, true), p2 = random_pairs(rng, n / 2 + 1, 20000, false);
      FacSet m1, m2, want;
      make_set(&m1, p1, false);
      make_set(&m2, p2, false);
      facset_mul(&want, &m1, &m2);
      FacSet a1, a2, r;
      make_set(&a1, p1, mode != 1);
      make_set(&a2, p2, mode != 0);
      facset_mul(&r, &a1, &a2);
      EXPECT_TRUE(facset_on_disk(&r));
      ASSERT_EQ(nonzero(read_all(&r)), nonzero(read_all(&want))) << n << " " << mode;
      for (FacSet *f : {&m1, &m2, &want, &a1, &a2, &r}) facset_clear(f);
    }
  }
  // A product in memory reaching the limit moves to a file at once.
  mp_cfg.facset_file_limit = 40;
  for (int64_t n : {39, 40}) {
    Pairs p;
    for (int64_t i = 0; i < n; i++) p.push_back({(uint64_t)(1000 + 2 * i + 1), 1});
    FacSet a, one, r;
    make_mem(&a, Pairs(p.begin(), p.end() - 1));
    make_mem(&one, {p.back()});
    facset_mul(&r, &a, &one);
    EXPECT_EQ(facset_on_disk(&r), n >= 40);
    EXPECT_EQ(read_all(&r), p);
    for (FacSet *f : {&a, &one, &r}) facset_clear(f);
  }
}

void set_int(mp_int *z, const Limbs &a) {
  mpz_init(z);
  mpt_resize(z, (int64_t)a.size(), MP_PLACE_RAM);
  if (!a.empty()) memcpy(z->limbs, a.data(), a.size() * 8);
}

Limbs get_int(mp_int *z) { return table_limbs(z); }

BasePowers as_powers(const Pairs &p) { return BasePowers(p.begin(), p.end()); }

TEST_F(FacFileEnv, CancellationWithFileOperands) {
  std::mt19937_64 rng(4242);
  for (int64_t n : {0, 3, 30, 300}) {
    for (int mode = 0; mode < 3; mode++) {
      for (bool in_place : {false, true}) {
        Pairs p1 = random_pairs(rng, n, 2500, false), p2 = random_pairs(rng, n, 2500, false);
        for (auto &x : p1) x.second %= 7;
        for (auto &x : p2) x.second %= 7;
        Limbs v1 = ref_power_product(as_powers(p1)), v2 = ref_power_product(as_powers(p2));
        Limbs g = ref_gcd(v1, v2);
        Limbs extra = {0x9e3779b97f4a7c15ULL, 3};
        Limbs m1v = ref_mul(v1, extra), m2v = ref_mul(v2, extra);
        FacSet a1, a2, r1, r2;
        make_set(&a1, p1, mode != 1);
        make_set(&a2, p2, mode != 0);
        mp_int m1, m2;
        set_int(&m1, m1v);
        set_int(&m2, m2v);
        if (in_place) {
          facset_div_gcd1(&a1, &a2, &a1, &a2, &m1, &m2, &m1, &m2);
        } else {
          facset_div_gcd1(&r1, &r2, &a1, &a2, &m1, &m2, &m1, &m2);
        }
        FacSet *o1 = in_place ? &a1 : &r1, *o2 = in_place ? &a2 : &r2;
        EXPECT_TRUE(facset_on_disk(o1) && facset_on_disk(o2));
        Limbs q1, q2, rem;
        ref_divrem(v1, g, &q1, &rem);
        ref_divrem(v2, g, &q2, &rem);
        ASSERT_EQ(normalized(ref_power_product(as_powers(read_all(o1)))), normalized(q1));
        ASSERT_EQ(normalized(ref_power_product(as_powers(read_all(o2)))), normalized(q2));
        for (auto &x : read_all(o1)) ASSERT_NE(x.second, 0u);
        ASSERT_EQ(normalized(get_int(&m1)), normalized(ref_mul(q1, extra)));
        ASSERT_EQ(normalized(get_int(&m2)), normalized(ref_mul(q2, extra)));
        mpz_clear(&m1);
        mpz_clear(&m2);
        facset_clear(&a1);
        facset_clear(&a2);
        if (!in_place) {
          facset_clear(&r1);
          facset_clear(&r2);
        }
      }
    }
  }
}

// The value of a file-held set, with the word buffer appended to a table
// (on disk too) and the table's product tree split at I/O chunks.
TEST_F(FacFileEnv, ValueThroughTable) {
  std::mt19937_64 rng(1);
  int64_t saved_threshold = mp_cfg.disk_threshold;
  for (int64_t pack : {INT64_MAX, (int64_t)4}) {
    for (int64_t threshold : {INT64_MAX, (int64_t)16}) {
      mp_cfg.facset_pack_limit = pack;
      mp_cfg.disk_threshold = threshold;
      Pairs p = random_pairs(rng, 120, 1ULL << 40, true);
      for (auto &x : p) x.second %= 9;
      FacSet s;
      make_set(&s, p, true);
      mp_int v;
      mpz_init(&v);
      facset_value(&v, &s);
      EXPECT_EQ(normalized(get_int(&v)), normalized(ref_power_product(as_powers(p))));
      mpz_clear(&v);
      facset_clear(&s);
    }
  }
  mp_cfg.disk_threshold = saved_threshold;
}

TEST_F(FacFileEnv, BadFilesAreRefused) {
  std::string path = env.dir + "/bad";
  struct Case {
    std::string bytes;
    std::string detail;   // after "cannot read '<path>': "
  } cases[] = {
      {std::string("FAC\0FILE", 8) + std::string("\x06", 1) + std::string(4088, '\0'),
       "factor-set file size does not match its header"},   // 4097 bytes for 6 of data
      {std::string("FAC\0FILE", 8), "not a factor-set file \\(too short\\)"},
      {std::string("XAC\0FILE", 8) + std::string(4088, '\0'),
       "not a factor-set file \\(bad magic\\)"},
      {std::string("FAC\0FILE", 8) + std::string("\x02", 1) + std::string(7, '\0') +
           std::string("\x02", 1) + std::string(4079, '\0'),
       "factor-set header corrupt \\(pair count\\)"},   // 2 pairs in 2 bytes
  };
  for (const Case &c : cases) {
    std::string b = c.bytes;
    if (b.size() == 4096) b += std::string(b[8] == 2 ? 2 : 1, '\x02');
    std::ofstream(path, std::ios::binary).write(b.data(), (std::streamsize)b.size());
    FacSet s;
    // A damaged file is the user's failure: one line and status 1.
    EXPECT_EXIT(facset_init_file(&s, path.c_str()), testing::ExitedWithCode(1),
                "^cannot read '.*/bad': " + c.detail + "\n$");
  }
  remove(path.c_str());
}

}  // namespace

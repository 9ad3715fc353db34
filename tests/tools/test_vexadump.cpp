// vexadump against MPFR digits of pi stored in number-table files, a pattern
// file larger than one 8 MiB read block, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <climits>
#include <cinttypes>
#include <cstdio>

#include "number_table_fixture.h"
#include "run_process.h"

namespace {

constexpr int64_t BLOCK_LIMBS = 1048576;  // limbs per read block of the tool
constexpr int64_t PI_FRAC_LIMBS = 3000;

const char USAGE[] =
    "usage: vexadump filename base pos [nb_digits]\n\nDump digits using vexa internal "
    "floating point format\nExample to display 50 digits starting from position 1:\n"
    "vexadump pi_base10 10 1\n";

// Digits in groups of ten separated by single spaces.
std::string grouped(const std::string &digits) {
  std::string s;
  for (size_t i = 0; i < digits.size(); i++) {
    s.push_back(digits[i]);
    if (i % 10 == 9 && i + 1 != digits.size()) s.push_back(' ');
  }
  return s;
}

std::string upper(std::string s) {
  for (auto &c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

std::string hex_to_bits(const std::string &hex) {
  std::string bits;
  for (char c : hex) {
    int v = std::isdigit((unsigned char)c) ? c - '0' : std::tolower(c) - 'a' + 10;
    for (int b = 3; b >= 0; b--) bits.push_back((char)('0' + ((v >> b) & 1)));
  }
  return bits;
}

// Expected output of a dump of n digits from the 1-based position pos: the
// grouping counts requested digits, so a space follows every tenth digit
// unless it was the last one requested.
std::string expected_dump(const std::string &digits, int64_t pos, int64_t n) {
  std::string part = (size_t)(pos - 1) < digits.size() ? digits.substr(pos - 1, n) : "";
  std::string s;
  s.reserve(part.size() + part.size() / 10 + 1);
  for (size_t i = 0; i < part.size(); i += 10) {
    s.append(part, i, 10);
    if (i + 10 <= part.size() && (int64_t)(i + 10) != n) s.push_back(' ');
  }
  return s + "\n";
}

// Compares long outputs without printing megabytes on a mismatch.
::testing::AssertionResult same_text(const std::string &got, const std::string &want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return ::testing::AssertionFailure()
         << "outputs differ at byte " << i << " (got " << got.size() << " bytes, want "
         << want.size() << "): got \"" << got.substr(i, 40) << "\" want \""
         << want.substr(i, 40) << "\"";
}

class VexadumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = make_test_dir("vexadump");
    ASSERT_TRUE(nt_write(dir + "/pi10", nt_pi_limbs(10, PI_FRAC_LIMBS, &pi10)));
    std::string hex;
    ASSERT_TRUE(nt_write(dir + "/pi2", nt_pi_limbs(2, PI_FRAC_LIMBS, &hex)));
    pi16 = upper(hex);
    pi2 = hex_to_bits(hex);
  }
  static void TearDownTestSuite() { remove_tree(dir); }

  static ProcessResult dump(const std::string &file, const std::string &base,
                            const std::string &pos, const std::string &n = "") {
    std::vector<std::string> argv = {bin_path("vexadump"), file, base, pos};
    if (!n.empty()) argv.push_back(n);
    return run_process(argv);
  }

  // Refused with one line on stderr and nothing on stdout; by default the
  // line of a position that cannot be shown.
  static void expect_refused(const std::string &file, const std::string &base,
                             const std::string &pos, const std::string &what,
                             const std::string &line = "",
                             const std::string &n = "") {
    ProcessResult r = dump(file, base, pos, n);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, (line.empty() ? file + ": cannot display at this position" : line) + "\n")
        << what;
  }

  static std::string dir, pi10, pi16, pi2;
};
std::string VexadumpTest::dir, VexadumpTest::pi10, VexadumpTest::pi16, VexadumpTest::pi2;

TEST_F(VexadumpTest, UsageWithFewerThanThreeArguments) {
  for (size_t k = 0; k < 3; k++) {
    std::vector<std::string> argv = {bin_path("vexadump"), dir + "/pi10", "10"};
    argv.resize(1 + k);
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, 1) << k << " arguments";
    EXPECT_EQ(r.out, USAGE) << k << " arguments";
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VexadumpTest, FirstFiftyDecimalDigitsByDefault) {
  ProcessResult r = dump(dir + "/pi10", "10", "1");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, grouped(pi10.substr(0, 50)) + "\n");
  EXPECT_EQ(r.out.substr(0, 21), "1415926535 8979323846");
}

struct DumpCase {
  const char *file;  // "pi10" or "pi2"
  int base;
  int64_t pos;
  int64_t n;
};

TEST_F(VexadumpTest, DigitsMatchMpfrPi) {
  const int64_t last10 = 19 * PI_FRAC_LIMBS, last16 = 16 * PI_FRAC_LIMBS,
                last2 = 64 * PI_FRAC_LIMBS;
  const DumpCase cases[] = {
      // Base 10: end of the first limb, start and inside of the second limb,
      // counts that end a group or not, the last digits of the file (asking
      // for more than there are), and the whole number in one dump.
      {"pi10", 10, 19, 5},   {"pi10", 10, 20, 30},  {"pi10", 10, 25, 40},
      {"pi10", 10, 1, 10},   {"pi10", 10, 1, 25},   {"pi10", 10, 38, 1},
      {"pi10", 10, 39, 0},   {"pi10", 10, 1000, 77}, {"pi10", 10, last10 - 9, 50},
      {"pi10", 10, last10, 1}, {"pi10", 10, 1, last10 + 7},
      // Binary limbs in base 16 (16 digits per limb) and base 2 (64).
      {"pi2", 16, 1, 50},    {"pi2", 16, 16, 3},    {"pi2", 16, 17, 20},
      {"pi2", 16, 23, 33},   {"pi2", 16, last16 - 3, 10}, {"pi2", 16, 1, last16},
      {"pi2", 2, 1, 64},     {"pi2", 2, 64, 3},     {"pi2", 2, 65, 70},
      {"pi2", 2, 100, 200},  {"pi2", 2, last2 - 5, 10}, {"pi2", 2, 5000, 1234},
  };
  for (const DumpCase &c : cases) {
    const std::string &digits = c.base == 10 ? pi10 : c.base == 16 ? pi16 : pi2;
    ProcessResult r = dump(dir + "/" + c.file, std::to_string(c.base), std::to_string(c.pos),
                           std::to_string(c.n));
    EXPECT_EQ(r.status, 0) << c.file << " base " << c.base << " pos " << c.pos;
    EXPECT_TRUE(same_text(r.out, expected_dump(digits, c.pos, c.n)))
        << c.file << " base " << c.base << " pos " << c.pos << " n " << c.n;
  }
}

TEST_F(VexadumpTest, PositionInFloatingPointNotation) {
  ProcessResult r = dump(dir + "/pi10", "10", "1e3", "20");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_dump(pi10, 1000, 20));
  r = dump(dir + "/pi10", "10", "2.9", "5");  // truncated to 2
  EXPECT_EQ(r.out, expected_dump(pi10, 2, 5));
}

TEST_F(VexadumpTest, RefusesPositionsItCannotShow) {
  const std::string pi10f = dir + "/pi10", pi2f = dir + "/pi2";
  expect_refused(pi10f, "8", "1", "base 8");
  expect_refused(pi10f, "abc", "1", "base abc");
  expect_refused(pi10f, "10x", "1", "base with garbage");
  expect_refused(pi10f, "10", "0", "position 0");
  expect_refused(pi10f, "10", "-3", "negative position");
  expect_refused(pi10f, "10", std::to_string(19 * PI_FRAC_LIMBS + 1), "past the end (10)");
  expect_refused(pi2f, "16", std::to_string(16 * PI_FRAC_LIMBS + 1), "past the end (16)");
  expect_refused(pi2f, "2", std::to_string(64 * PI_FRAC_LIMBS + 1), "past the end (2)");
  expect_refused(pi10f, "10", "1e30", "position beyond 64 bits");
  expect_refused(pi2f, "16", "4e18", "bit offset beyond 64 bits");
  expect_refused(pi10f, "10", "nan", "not a number");
}

TEST_F(VexadumpTest, RefusesBadWords) {
  const std::string f = dir + "/pi10";
  const struct {
    const char *pos, *n, *line;
  } cases[] = {
      {"1abc", "", "invalid position '1abc'"},
      {"abc", "", "invalid position 'abc'"},
      {"1", "-5", "invalid digit count '-5'"},
      {"1", "abc", "invalid digit count 'abc'"},
      {"1", "1abc", "invalid digit count '1abc'"},
      {"1", "99999999999999999999", "invalid digit count '99999999999999999999'"},
  };
  for (const auto &c : cases) expect_refused(f, "10", c.pos, c.line, c.line, c.n);
}

TEST_F(VexadumpTest, CountBeyond32BitsPrintsWhatThereIs) {
  ProcessResult r = dump(dir + "/pi10", "10", "56981", "3000000000");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_dump(pi10, 56981, 3000000000LL));
}

// Each file that is not a readable floating-point result is refused with a
// line that says what is wrong with it.
TEST_F(VexadumpTest, RefusesFilesItCannotRead) {
  Limbs some = {1, 2, 3, 4};
  struct Damage {
    const char *name;
    NumberTableHeader h;
    const char *problem;   // empty: the position message
  } damages[] = {
      {"bad-magic", {}, "not a number-table file"},
      {"integer", {}, "not a floating-point number (kind 1)"},
      {"negative-exponent", {}, "invalid header"},
      {"exponent-at-len", {}, ""},
      {"negative-len", {}, "invalid header"},
      {"size-below-len", {}, "invalid header"},
      {"huge-len", {}, "invalid header"},
  };
  damages[0].h.magic[3] = 2;
  damages[1].h.kind = 1;
  damages[2].h.exponent = -1;
  damages[3].h.exponent = 4;
  damages[4].h.len = -4;
  damages[5].h.size = 3;
  damages[6].h.len = INT64_MAX / 4;
  for (const Damage &d : damages) {
    std::string path = dir + "/" + d.name;
    ASSERT_TRUE(nt_write(path, some, d.h));
    expect_refused(path, "10", "1", d.name,
                   *d.problem ? path + ": " + d.problem : std::string());
  }
  // A header cut short, a text file, a directory, a missing file.
  std::string path = dir + "/short-header";
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite("MPT\x01" "FILE\x04\0\0\0", 1, 12, f);
  fclose(f);
  expect_refused(path, "10", "1", "short header", path + ": not a number-table file");
  std::string text = dir + "/text";
  f = fopen(text.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("3.14159265358979323846264338327950288419716939937510582097494459\n", f);
  fclose(f);
  expect_refused(text, "10", "1", "text file", text + ": not a number-table file");
  expect_refused(dir, "10", "1", "directory", dir + ": cannot read: Is a directory");
  expect_refused(dir + "/missing", "10", "1", "missing file",
                 dir + "/missing: cannot open: No such file or directory");
}

TEST_F(VexadumpTest, RefusesATruncatedFile) {
  // The header promises 4 limbs, the file holds 2.
  std::string path = dir + "/truncated";
  ASSERT_TRUE(nt_write(path, Limbs{5, 6, 7, 3}, {}, 2));
  for (const char *base : {"10", "16"})
    expect_refused(path, base, "1", "truncated",
                   path + ": truncated file (4112 bytes, its header needs 4128)");
}

// A result read in the base of the other kind of limbs would print wrong
// digits: the limbs at the top give the kind away.
TEST_F(VexadumpTest, RefusesTheOtherKindOfLimbs) {
  expect_refused(dir + "/pi2", "10", "1", "binary read as base 10",
                 dir + "/pi2: holds a binary result, not base-10 digits (use base 2 or 16)");
  for (const char *base : {"16", "2"})
    expect_refused(dir + "/pi10", base, "1", "base 10 read as binary",
                   dir + "/pi10: holds base-10 digits, not a binary result (use base 10)");
}

// Damaged and random files: vexadump prints digits or refuses with one line,
// never crashes (the sanitizer build turns any bad access into a failure
// here).
TEST_F(VexadumpTest, DamagedFilesGiveDigitsOrOneLine) {
  const uint64_t seed = 20261213;
  std::mt19937_64 rng(seed);
  const std::string good = read_file(dir + "/pi10");
  std::vector<std::pair<std::string, std::string>> variants;   // name, bytes
  for (size_t cut : {0, 10, 55, 56, 100, 4095, 4096, 4100, 4104, 20000})
    variants.push_back({"cut " + std::to_string(cut), good.substr(0, cut)});
  for (int i = 0; i < 10; i++) {
    size_t cut = 4096 + rng() % (good.size() - 4096);
    variants.push_back({"cut " + std::to_string(cut), good.substr(0, cut)});
  }
  for (int i = 0; i < 30; i++) {
    std::string bytes = good;
    int flips = 1 + (int)(rng() % 3);
    std::string name = "header";
    for (int f = 0; f < flips; f++) {
      size_t at = 8 + rng() % 48;   // past the magic: len, size, kind, sign, exponent
      bytes[at] = (char)(rng() & 0xff);
      name += " " + std::to_string(at);
    }
    variants.push_back({name, bytes});
  }
  for (int i = 0; i < 6; i++) {
    std::string bytes(rng() % 20000, '\0');
    for (auto &c : bytes) c = (char)(rng() & 0xff);
    if (i % 2 && bytes.size() >= 8) memcpy(&bytes[0], "MPT\x01" "FILE", 8);
    variants.push_back({"random " + std::to_string(i), bytes});
  }
  const std::string path = dir + "/damaged";
  for (const auto &v : variants) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(v.second.data(), 1, v.second.size(), f);
    fclose(f);
    // The top digits in base 10, and one other base and position (only the
    // latter, now and then the former, in the much slower sanitizer build).
    const char *const bases[] = {"10", "16"}, *const positions[] = {"1", "1000", "50000"};
    const int other = 1 + (int)(rng() % 5);
    std::vector<int> picks = {0, other};
#if defined(__SANITIZE_ADDRESS__)
    picks = {(int)(rng() % 6)};
#endif
    for (int pick : picks) {
      const char *base = bases[pick / 3], *pos = positions[pick % 3];
      {
        ProcessResult r = dump(path, base, pos, "30");
        std::string what = v.first + " base " + base + " pos " + pos + " seed " +
                           std::to_string(seed);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << what << "\n" << r.err;
        if (r.status == 1) {
          EXPECT_EQ(r.out, "") << what;
          EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << "\n" << r.err;
          EXPECT_EQ(r.err.back(), '\n') << what;
        } else {
          EXPECT_EQ(r.err, "") << what;
          EXPECT_EQ(r.out.back(), '\n') << what;
        }
      }
    }
  }
  remove_tree(path);
}

// Reading more than one block: a pattern file of more than 2^20 limbs dumped
// from a digit in the middle of a limb to past its end, so that the reader
// takes a full 8 MiB block and then the partial block at the bottom.
struct BlockCase {
  int base;
  int64_t top_offset;  // fractional limbs above the start limb
  int64_t extra;       // limbs below the first block
};

TEST_F(VexadumpTest, ReadsAcrossBlockBoundaries) {
  const BlockCase cases[] = {{10, 37, 163}, {16, 5, 1}, {16, 0, 0}};
  for (const BlockCase &c : cases) {
    const bool decimal = c.base == 10;
    const int64_t frac = c.top_offset + BLOCK_LIMBS + c.extra;
    Limbs limbs(frac + 1);
    for (int64_t i = 0; i < frac; i++) limbs[i] = nt_pattern_limb((uint64_t)i, decimal);
    limbs[frac] = 3;
    std::string path = dir + "/pattern" + std::to_string(c.base);
    ASSERT_TRUE(nt_write(path, limbs));
    // The fractional digits, top limb first, formatted independently.
    const int per_limb = decimal ? 19 : 16;
    std::string digits;
    digits.reserve((size_t)(frac * per_limb));
    char text[24];
    for (int64_t i = frac - 1; i >= 0; i--) {
      snprintf(text, sizeof text, decimal ? "%019" PRIu64 : "%016" PRIX64, limbs[i]);
      digits += text;
    }
    const int64_t pos = c.top_offset * per_limb + 1 + (decimal ? 7 : 3);
    const int64_t n = (int64_t)digits.size() - pos + 1 + 30;
    ProcessResult r = dump(path, std::to_string(c.base), std::to_string(pos), std::to_string(n));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(same_text(r.out, expected_dump(digits, pos, n)))
        << "base " << c.base << " limbs " << frac << " pos " << pos;
    remove_tree(path);
  }
}

}  // namespace

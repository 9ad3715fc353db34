// vexadump on result files written by vexa itself, base 10 and binary.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "oracle.h"
#include "run_process.h"

namespace {

constexpr int64_t DIGITS = 200000;

// A dump of n digits of which only those given exist: a space follows every
// tenth digit printed unless it was the n-th.
std::string grouped(const std::string &digits, size_t n = 0) {
  if (n == 0) n = digits.size();
  std::string s;
  for (size_t i = 0; i < digits.size(); i++) {
    s.push_back(digits[i]);
    if (i % 10 == 9 && i + 1 != n) s.push_back(' ');
  }
  return s + "\n";
}

std::string upper(std::string s) {
  for (auto &c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// Fraction digits of a result file read straight from its limbs.
std::string file_fraction(const std::string &path, bool binary) {
  std::string f = read_file(path);
  int64_t len;
  memcpy(&len, f.data() + 8, 8);
  std::string s;
  char buf[32];
  for (int64_t i = len - 2; i >= 0; i--) {
    uint64_t limb;
    memcpy(&limb, f.data() + 4096 + 8 * i, 8);
    if (binary) snprintf(buf, sizeof buf, "%016llX", (unsigned long long)limb);
    else snprintf(buf, sizeof buf, "%019llu", (unsigned long long)limb);
    s += buf;
  }
  return s;
}

class VexadumpResults : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = make_test_dir("vexadump-results");
    for (bool binary : {false, true}) {
      std::vector<std::string> args = {bin_path("vexa"), "-m", "256Mi", "-f", "bin", "-p",
                                       "work", "-o", binary ? "pi2.bin" : "pi10.bin"};
      if (binary) args.push_back("-b");
      args.push_back(std::to_string(DIGITS));
      ProcessResult r = run_process(args, dir);
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() { remove_tree(dir); }

  static std::string dump(const std::string &file, const std::string &base, int64_t pos,
                          int64_t n) {
    ProcessResult r = run_process({bin_path("vexadump"), file, base, std::to_string(pos),
                                   std::to_string(n)},
                                  dir);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static std::string dir;
};
std::string VexadumpResults::dir;

TEST_F(VexadumpResults, Base10) {
  std::string ref = oracle_pi_frac_digits(10, DIGITS);
  const int64_t positions[] = {1, 19, 20, 27, 100001, DIGITS - 49};
  for (int64_t pos : positions)
    EXPECT_EQ(dump("pi10.bin", "10", pos, 50), grouped(ref.substr(pos - 1, 50))) << pos;
  // The default count is 50.
  ProcessResult r = run_process({bin_path("vexadump"), "pi10.bin", "10", "1"}, dir);
  EXPECT_EQ(r.out, grouped(ref.substr(0, 50)));
  // The file holds a few digits more than were asked for; the dump ends with
  // the file's last digit.
  std::string all = file_fraction(dir + "/pi10.bin", false);
  ASSERT_GT((int64_t)all.size(), DIGITS);
  int64_t last = (int64_t)all.size() - 29;
  EXPECT_EQ(dump("pi10.bin", "10", last, 50), grouped(all.substr(last - 1), 50));
}

TEST_F(VexadumpResults, Binary) {
  int64_t hex_digits = DIGITS * 80 / 100;
  std::string ref = upper(oracle_pi_frac_digits(16, hex_digits));
  const int64_t positions[] = {1, 16, 17, 23, hex_digits - 49};
  for (int64_t pos : positions)
    EXPECT_EQ(dump("pi2.bin", "16", pos, 50), grouped(ref.substr(pos - 1, 50))) << pos;
  // Base 2: the bits of the hexadecimal digits, from the second limb on.
  std::string bits;
  for (char c : ref.substr(16, 20)) {
    int v = std::isdigit((unsigned char)c) ? c - '0' : c - 'A' + 10;
    for (int b = 3; b >= 0; b--) bits.push_back((char)('0' + ((v >> b) & 1)));
  }
  EXPECT_EQ(dump("pi2.bin", "2", 65, 80), grouped(bits));
  std::string all = file_fraction(dir + "/pi2.bin", true);
  int64_t last = (int64_t)all.size() - 9;
  EXPECT_EQ(dump("pi2.bin", "16", last, 50), grouped(all.substr(last - 1), 50));
}

}  // namespace

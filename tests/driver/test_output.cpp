// The digits format: "3." and exactly the digits asked for, against MPFR and
// against vexadump's reading of a bin result of the same computation; the
// guard that decides the truncation.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/vexa.h"
#include "oracle.h"
#include "run_process.h"

namespace {

// Runs the built vexa binary with the given arguments in cwd and returns its status and captured
// output; no memory or thread options are added here.
ProcessResult vexa(std::vector<std::string> args, const std::string &cwd) {
  args.insert(args.begin(), bin_path("vexa"));
  return run_process(args, cwd);
}

// vexadump groups digits with spaces and line breaks, so both are dropped before its output is
// compared with the unbroken digit run of the text file.
std::string without_spaces(const std::string &s) {
  std::string r;
  for (char c : s)
    if (c != ' ' && c != '\n') r.push_back(c);
  return r;
}

struct DigitsRun {
  int64_t digits;
  std::vector<std::string> extra;
};

TEST(OutputDigits, FileIsThreePointAndExactlyTheDigits) {
  // Small counts cross limb boundaries (19, 20, 38); a small budget with a
  // disk directory reads the converted result from its file.
  const DigitsRun runs[] = {
      {1, {}},        {19, {}},       {20, {}},         {38, {}},
      {1000, {"-a", "rama"}},         {10000, {}},      {12345, {"-T", "1"}},
      {100000, {"-T", "2"}},          {1000000, {}},
      {300001, {"-m", "1Mi", "-p", "work"}},
  };
  // The reference is built once at the largest count, 1000000 digits, and each run compares only
  // its own prefix of it.
  std::string dir = make_test_dir("output-digits");
  std::string ref = oracle_pi_frac_digits(10, 1000000);
  for (const auto &c : runs) {
    std::vector<std::string> args = {"-m", "256Mi", "-f", "digits", "-o", "pi.txt"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(std::to_string(c.digits));
    ProcessResult r = vexa(args, dir);
    ASSERT_EQ(r.status, 0) << c.digits << "\n" << r.err;
    EXPECT_NE(r.out.find("format=digits"), std::string::npos);
    std::string file = read_file(dir + "/pi.txt");
    // The size is the digits plus three bytes: "3.", then a final newline. For example, 19 digits
    // give 22 bytes.
    ASSERT_EQ(file.size(), (size_t)c.digits + 3) << c.digits;
    EXPECT_TRUE(file == "3." + ref.substr(0, c.digits) + "\n") << c.digits;
    // Only the run with "-p work" makes this directory, and after a successful run it must hold no
    // working file.
    if (path_exists(dir + "/work")) {
      EXPECT_TRUE(list_dir(dir + "/work").empty());
      remove_tree(dir + "/work");
    }
    remove_tree(dir + "/pi.txt");
  }
  remove_tree(dir);
}

TEST(OutputDigits, AgreesWithVexadumpOfABinResult) {
  constexpr int64_t N = 1000000;
  std::string dir = make_test_dir("output-digits-dump");
  ProcessResult r = vexa({"-m", "256Mi", "-f", "digits", "-o", "pi.txt", "1000000"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  r = vexa({"-m", "256Mi", "-f", "bin", "-p", "work", "-o", "pi.bin", "1000000"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string plain = read_file(dir + "/pi.txt");
  ASSERT_EQ(plain.size(), (size_t)N + 3);
  // These positions cover the first digit and the 19/20 limb boundary. N - 49 makes the 50-digit
  // window end exactly at digit N.
  const int64_t positions[] = {1, 19, 20, 54321, 500000, 999931, N - 49};
  for (int64_t pos : positions) {
    ProcessResult d = run_process({bin_path("vexadump"), "pi.bin", "10", std::to_string(pos),
                                   "50"},
                                  dir);
    ASSERT_EQ(d.status, 0) << d.err;
    // vexadump counts positions from 1 after the point, while the file starts with "3.". Digit pos
    // therefore sits at index 2 + pos - 1, so pos 1 maps to index 2.
    EXPECT_EQ(without_spaces(d.out), plain.substr(2 + pos - 1, 50)) << pos;
  }
  remove_tree(dir);
}

TEST(OutputDigits, RefusedWithABinaryResult) {
  std::string dir = make_test_dir("output-digits-b");
  ProcessResult r = vexa({"-b", "-f", "digits", "-o", "pi.txt", "100"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "the digits format needs a base-10 result (no -b)\n");
  // The refusal must come before any file is created, so the directory stays empty.
  EXPECT_TRUE(list_dir(dir).empty());
  remove_tree(dir);
}

// A converted number of one integer limb 3 and five fraction limbs: 38
// digits asked for, the third limb is the guard, the last two are the
// inexact tail, which is never looked at.
struct GuardCase {
  mp_limb guard;
  const char *err;   // null: written
};

TEST(OutputDigits, GuardDecidesTheTruncation) {
  const GuardCase cases[] = {
      {9999999999999999998ULL, nullptr},
      {1ULL, nullptr},
      {9999999999999999999ULL,
       "cannot decide digit 38 of pi: the 19 digits after it are all 9; ask for more digits\n"},
      {0ULL, "cannot decide digit 38 of pi: the 19 digits after it are all 0; ask for more "
             "digits\n"},
  };
  std::string dir = make_test_dir("output-digits-guard");
  std::string out = dir + "/pi.txt";
  for (const auto &c : cases) {
    // pi_cfg is global, so it is reset for each case. output_file points into out, which outlives
    // every call.
    pi_cfg = RunConfig{};
    pi_cfg.output_file = out.c_str();
    auto write = [&] {
      mp_float y;
      mpf_init(&y);
      mpt_resize(&y, 6, MP_PLACE_RAM);
      // Limbs run from low to high. Index 5 is the integer 3 and indexes 4 and 3 hold the 38
      // digits, 19 each. Index 2 is the guard. A guard of 9999999999999999998 is not all nines, so
      // the digits are written, while a guard of all 9s or of 0 is refused.
      const mp_limb limbs[6] = {999999999999999999ULL, 0, c.guard, 6264338327950288419ULL,
                                1415926535897932384ULL, 3};
      memcpy(y.limbs, limbs, sizeof limbs);
      y.expn = 1;
      pi_output_digits(&y, 38);
      mpf_clear(&y);
    };
    if (c.err) {
      // The death test runs write() in a child process and matches the whole of stderr against the
      // anchored message. It then checks that no result file was left behind.
      EXPECT_EXIT(write(), testing::ExitedWithCode(1), std::string("^") + c.err + "$");
      EXPECT_FALSE(path_exists(out));
    } else {
      // Whatever the call prints to stdout is captured and thrown away, so only the file is
      // checked.
      testing::internal::CaptureStdout();
      write();
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(read_file(out), "3.14159265358979323846264338327950288419\n");
    }
    remove_tree(out);
  }
  remove_tree(dir);
}

}  // namespace

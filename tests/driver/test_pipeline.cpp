// The whole computation through the real program: digits against MPFR,
// output formats, console lines and refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "oracle.h"
#include "run_process.h"

namespace {

ProcessResult vexa(std::vector<std::string> args, const std::string &cwd) {
  args.insert(args.begin(), bin_path("vexa"));
  args.insert(args.begin() + 1, {"-m", "256Mi", "-T", "1"});
  return run_process(args, cwd);
}

// The digits of a text result after "0." and the leading zeros of its top
// limb, checked for the format of the base.
std::string text_fraction(const std::string &text, int base) {
  std::string head = base == 10 ? "0.0000000000000000003" : "0x0000000000000003";
  std::string tail = base == 10 ? "e+19" : "p+64";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 40);
  EXPECT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

struct DigitsCase {
  int64_t digits;
  const char *formula;
  int base;
  std::vector<std::string> extra = {};
};

TEST(Pipeline, TextDigitsEqualMpfr) {
  const DigitsCase cases[] = {
      {100, "chud", 10},    {100, "rama", 10},     {1000, "chud", 10},
      {1000, "rama", 10},   {50000, "chud", 10},   {50000, "rama", 10},
      {300000, "chud", 10}, {1000, "chud", 16},    {50000, "rama", 16},
      // Worker threads, and a RAM budget so small that the top merges run
      // with their numbers in files of the disk directory, with direct I/O.
      {300000, "chud", 10, {"-T", "4"}},
      {100000, "rama", 16, {"-T", "2"}},
      {300000, "chud", 10, {"-m", "1Mi", "-D", "-p", "work"}},
  };
  std::string dir = make_test_dir("pipeline-text");
  for (const auto &c : cases) {
    std::vector<std::string> args = {"-a", c.formula, "-o", "pi.txt"};
    if (c.base == 16) args.push_back("-b");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(std::to_string(c.digits));
    ProcessResult r = vexa(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.extra.empty()) {
      EXPECT_NE(r.out.find(c.extra[0] == "-T" ? ", thread_level=" : ", disk_level=0\n"),
                std::string::npos)
          << r.out;
    }
    if (path_exists(dir + "/work")) {
      EXPECT_TRUE(list_dir(dir + "/work").empty());
    }
    std::string frac = text_fraction(read_file(dir + "/pi.txt"), c.base);
    // Hexadecimal output holds as many bits as the decimal digits asked for.
    int64_t check = c.base == 10 ? c.digits : c.digits * 80 / 100;
    ASSERT_GE((int64_t)frac.size(), check);
    std::string ref = oracle_pi_frac_digits(c.base, check);
    EXPECT_EQ(frac.substr(0, check), ref)
        << c.digits << " digits, " << c.formula << ", base " << c.base;
  }
  remove_tree(dir);
}

// Products large enough for two-level transforms, on one thread and with
// their steps on two workers: the same correct digits.
TEST(Pipeline, TransformProductsOnOneAndTwoThreads) {
  const int64_t digits = 200000;
  std::string dir = make_test_dir("pipeline-fft");
  std::string ref = oracle_pi_frac_digits(10, digits);
  std::string first;
  for (const char *threads : {"1", "2"}) {
    ProcessResult r = vexa({"-v", "-T", threads, "-o", "pi.txt",
                            std::to_string(digits)},
                           dir);
    ASSERT_EQ(r.status, 0) << r.err;
    long count = 0;
    size_t at = r.out.find("FFT mul count=");
    ASSERT_NE(at, std::string::npos) << r.out;
    sscanf(r.out.c_str() + at, "FFT mul count=%ld", &count);
    EXPECT_GT(count, 100) << threads;
    std::string text = read_file(dir + "/pi.txt");
    std::string frac = text_fraction(text, 10);
    ASSERT_GE((int64_t)frac.size(), digits);
    EXPECT_EQ(frac.substr(0, digits), ref) << "-T " << threads;
    if (first.empty())
      first = text;
    else
      EXPECT_TRUE(text == first);
  }
  remove_tree(dir);
}

// A RAM budget too small for either FFT method at the top products sends
// them to the NTT: the statistics line counts NTT products and the digits
// stay correct.
TEST(Pipeline, NttProductsUnderASmallBudget) {
  const int64_t digits = 500000;
  std::string dir = make_test_dir("pipeline-ntt");
  ProcessResult r = vexa({"-v", "-m", "1Mi", "-o", "pi.txt", std::to_string(digits)}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  long count = 0;
  size_t at = r.out.find("NTT mul count=");
  ASSERT_NE(at, std::string::npos) << r.out;
  sscanf(r.out.c_str() + at, "NTT mul count=%ld", &count);
  EXPECT_GT(count, 0);
  std::string frac = text_fraction(read_file(dir + "/pi.txt"), 10);
  ASSERT_GE((int64_t)frac.size(), digits);
  EXPECT_EQ(frac.substr(0, digits), oracle_pi_frac_digits(10, digits));
  remove_tree(dir);
}

// Numbers larger than the RAM budget: with a disk directory the largest
// products run with their transforms in files (the "mul1:" progress of the
// disk steps), with and without direct I/O; the digits stay correct and no
// working file is left.
TEST(Pipeline, DiskTransformsBeyondTheRamBudget) {
  const int64_t digits = 1000000;
  std::string dir = make_test_dir("pipeline-disk-ntt");
  std::string ref = oracle_pi_frac_digits(10, digits);
  for (bool raw : {false, true}) {
    std::vector<std::string> args = {"-v", "-m", "2Mi", "-p", "work", "-o", "pi.txt"};
    if (raw) args.push_back("-D");
    args.push_back(std::to_string(digits));
    ProcessResult r = vexa(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("mul1: "), std::string::npos) << "raw=" << raw;
    EXPECT_NE(r.out.find("NTT mul count="), std::string::npos);
    EXPECT_TRUE(list_dir(dir + "/work").empty());
    std::string frac = text_fraction(read_file(dir + "/pi.txt"), 10);
    ASSERT_GE((int64_t)frac.size(), digits);
    EXPECT_EQ(frac.substr(0, digits), ref) << "raw=" << raw;
  }
  remove_tree(dir);
}

uint64_t u64_at(const std::string &s, size_t off) {
  uint64_t v;
  memcpy(&v, s.data() + off, 8);
  return v;
}

TEST(Pipeline, BinaryResultFiles) {
  std::string dir = make_test_dir("pipeline-bin");
  for (bool binary : {false, true}) {
    std::vector<std::string> args = {"-f", "bin", "-p", "work", "-o", "pi.bin"};
    if (binary) args.push_back("-b");
    args.push_back("20000");
    ProcessResult r = vexa(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string file = read_file(dir + "/pi.bin");
    ASSERT_GT(file.size(), 4096u);
    EXPECT_EQ(file.substr(0, 8), std::string("MPT\x01" "FILE", 8));
    int64_t len = (int64_t)u64_at(file, 8), size = (int64_t)u64_at(file, 16);
    EXPECT_EQ(u64_at(file, 24), 2u);   // a float
    EXPECT_EQ(u64_at(file, 32), 0u);   // positive
    EXPECT_EQ(u64_at(file, 48), 1u);   // one integer limb: 3
    EXPECT_GE(size, len);
    EXPECT_EQ((int64_t)file.size(), 4096 + 8 * size);
    ASSERT_EQ(u64_at(file, 4096 + 8 * (len - 1)), 3u);
    std::string frac;
    char buf[32];
    for (int64_t i = len - 2; i >= 0 && (int64_t)frac.size() < 20000; i--) {
      uint64_t limb = u64_at(file, 4096 + 8 * i);
      if (binary) snprintf(buf, sizeof buf, "%016llx", (unsigned long long)limb);
      else snprintf(buf, sizeof buf, "%019llu", (unsigned long long)limb);
      frac += buf;
    }
    int64_t check = binary ? 16000 : 20000;
    ASSERT_GE((int64_t)frac.size(), check);
    EXPECT_EQ(frac.substr(0, check), oracle_pi_frac_digits(binary ? 16 : 10, check))
        << (binary ? "binary" : "base 10");
    // Only the result is left behind: no working file, no checkpoint.
    EXPECT_TRUE(list_dir(dir + "/work").empty());
    remove_tree(dir + "/pi.bin");
  }
  remove_tree(dir);
}

TEST(Pipeline, NoOutputFileWritesNothing) {
  std::string dir = make_test_dir("pipeline-none");
  ProcessResult r = vexa({"-c", "5000"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(list_dir(dir).empty());
  EXPECT_NE(r.out.find("Output file=[none], format=txt"), std::string::npos);
  EXPECT_NE(r.out.find("\nBase conversion check\n"), std::string::npos);
  remove_tree(dir);
}

// The lines of a run in their order; the status line is redrawn with
// carriage returns and is skipped here.
TEST(Pipeline, ConsoleLines) {
  std::string dir = make_test_dir("pipeline-console");
  ProcessResult r = vexa({"-v", "-o", "pi.txt", "1000"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  const char *expected[] = {
      "Using 256MiB of RAM\n",
      "Computation to 1000 digits, formula=Chudnovsky\n"
      "Output file=pi.txt, format=txt, binary result size=415B\n",
      "Binary Splitting\nDepth=7\n",
      "  mem   max  disk   max operation                       compl lv\n",
      "  time = ",
      "Compute P, Q\n",
      "  time = ",
      "Division\n",
      "Sqrt\n",
      "Final multiplication\n",
      "Total time (binary result) = ",
      "Base conversion\n",
      "Total time (base 10 result) = ",
      "Writing result to 'pi.txt'\n",
      "tag                cur   local max  global max (unit=0.00 MB)\n",
      "\ntotal      ",
      "\ndisk I/O: read=0.00 write=0.00\n",
      "FFT mul count=",
  };
  size_t pos = 0;
  for (const char *line : expected) {
    size_t at = r.out.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
    pos = at + strlen(line);
  }
  EXPECT_NE(r.out.find("completed"), std::string::npos);
  remove_tree(dir);
}

TEST(Pipeline, DigitLimit) {
  std::string dir = make_test_dir("pipeline-limit");
  ProcessResult r = vexa({"2700000000001"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Max number of digits limited to 2700000000000\n");
  EXPECT_EQ(r.out.find("Computation to"), std::string::npos);
  remove_tree(dir);
}

TEST(Pipeline, UnwritableOutputIsReportedBeforeComputing) {
  std::string dir = make_test_dir("pipeline-unwritable");
  ProcessResult r = vexa({"-o", "missing/pi.txt", "1000"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot create 'missing/pi.txt': No such file or directory\n");
  EXPECT_EQ(r.out.find("Binary Splitting"), std::string::npos);
  remove_tree(dir);
}

}  // namespace

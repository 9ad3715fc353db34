// Settings read from the command line.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "driver/vexa.h"

namespace {

// Builds a null-terminated argv with "vexa" as argv[0]. ptrs point into the strings' own buffers,
// so an Argv must never be copied or moved after construction.
struct Argv {
  std::vector<std::string> words;
  std::vector<char *> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    words.insert(words.begin(), "vexa");
    for (auto &s : words) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return (int)words.size(); }
  char **argv() { return ptrs.data(); }
};

// The settings and the command keep pointers into the words, as they do into
// a program's argv, so the words live as long as the test program.
PiCommand configure(std::vector<std::string> words) {
  // A std::list never relocates its elements when more are added. Growing a vector could move an
  // Argv, and with it short strings' buffers, leaving dangling pointers behind.
  static std::list<Argv> kept;
  Argv &a = kept.emplace_back(std::move(words));
  // The parsed settings go to the global pi_cfg, which the tests read after each call.
  return pi_configure(a.argc(), a.argv());
}

// Compared against the same helpers the program uses, so this holds whatever the machine's core
// count and memory.
TEST(Config, Defaults) {
  PiCommand cmd = configure({"1000"});
  EXPECT_EQ(cmd.kind, PiCommand::CALC);
  EXPECT_EQ(cmd.n_digits, 1000);
  EXPECT_EQ(pi_cfg.threads, pi_default_threads(pi_core_count()));
  EXPECT_EQ(pi_cfg.formula, PI_FORMULA_CHUDNOVSKY);
  EXPECT_EQ(pi_cfg.output_format, PI_FORMAT_TXT);
  EXPECT_EQ(pi_cfg.base10, 1);
  EXPECT_EQ(pi_cfg.base_conv_check, 0);
  EXPECT_EQ(pi_cfg.disk_size, -1);
  EXPECT_EQ(pi_cfg.disk_path, nullptr);
  EXPECT_EQ(pi_cfg.output_file, nullptr);
  EXPECT_EQ(pi_cfg.mem_budget, pi_default_mem_budget(get_total_mem()));
}

// "M" is 10^6 and "Mi" is 2^20 = 1048576. Task counts take C base prefixes: "0x10" is 16 and "010"
// is octal 8.
TEST(Config, DigitWordsAndCommands) {
  EXPECT_EQ(configure({"1M"}).n_digits, 1000000);
  EXPECT_EQ(configure({"1e6"}).n_digits, 1000000);
  EXPECT_EQ(configure({"1Mi"}).n_digits, 1048576);
  EXPECT_EQ(configure({"calc", "1000000"}).n_digits, 1000000);
  PiCommand s = configure({"split", "1M", "0x10"});
  EXPECT_EQ(s.kind, PiCommand::SPLIT);
  EXPECT_EQ(s.task_count, 16);
  EXPECT_EQ(configure({"split", "1M", "010"}).task_count, 8);
  PiCommand r = configure({"restart", "a", "b", "c"});
  EXPECT_EQ(r.kind, PiCommand::RESTART);
  ASSERT_EQ(r.file_count, 3);
  EXPECT_STREQ(r.files[2], "c");
}

// Each -v adds one to verbose, so two give 2. "-n" takes the next word as its value and is
// accepted without error.
TEST(Config, Options) {
  configure({"-m", "512Mi", "-T", "8", "-a", "rama", "-b", "-c", "-v", "-v", "-D",
             "-n", "ignored", "-o", "pi.txt", "100"});
  EXPECT_EQ(pi_cfg.mem_budget, 536870912);
  EXPECT_EQ(pi_cfg.threads, 8);
  EXPECT_EQ(pi_cfg.formula, PI_FORMULA_RAMANUJAN);
  EXPECT_EQ(pi_cfg.base10, 0);
  EXPECT_EQ(pi_cfg.base_conv_check, 1);
  EXPECT_EQ(pi_cfg.verbose, 2);
  EXPECT_EQ(pi_cfg.raw_io, 1);
  EXPECT_STREQ(pi_cfg.output_file, "pi.txt");
  EXPECT_EQ(pi_cfg.disk_in_use, 0);   // set only when the disk is set up
}

// "1.5Gi" is 1.5 × 2^30 = 1610612736 and "20G" is 2e10. "0.5" digits gives 1. "8x" gives a task
// count of 0 instead of ending the process. EXPECT_EXIT runs the configure call in a child process
// because an error ends the process.
TEST(Config, SizeWordsAreTakenWhole) {
  configure({"-m", "1.5Gi", "-d", "20G", "-p", "d", "-o", "f", "3Mi"});
  EXPECT_EQ(pi_cfg.mem_budget, 1610612736);
  EXPECT_EQ(pi_cfg.disk_size, 20000000000LL);
  EXPECT_EQ(configure({"2700000000000"}).n_digits, 2700000000000LL);
  EXPECT_EQ(configure({"calc", "0.5"}).n_digits, 1);
  EXPECT_EQ(configure({"split", "1k", "0x8"}).task_count, 8);
  EXPECT_EQ(configure({"split", "1k", "8x"}).task_count, 0);   // refused by split
  EXPECT_EXIT(configure({"-m", "512Mix", "100"}), testing::ExitedWithCode(1),
              "^Invalid unit: 'Mix'\n$");
}

TEST(Config, DefaultThreadsArePowersOfTwoNotAboveTheCores) {
  // Each pair is a core count and the expected default. Core counts of 0 and -1 give 1, and
  // 2147483647 gives 2^30, the largest power of two not above it.
  const int cases[][2] = {{1, 1},  {2, 2},  {3, 2},    {4, 4},    {6, 4},  {7, 4},
                          {8, 8},  {12, 8}, {63, 32},  {64, 64},  {96, 64}, {0, 1},
                          {-1, 1}, {1023, 512}, {2147483647, 1 << 30}};
  for (const auto &c : cases) EXPECT_EQ(pi_default_threads(c[0]), c[1]) << c[0];
  EXPECT_GE(pi_core_count(), 1);
  // An explicit -T 1 still means one thread.
  configure({"-T", "1", "100"});
  EXPECT_EQ(pi_cfg.threads, 1);
}

TEST(Config, ThreadCountsBelowOneMeanOne) {
  // Counts below one become 1 and are not refused, while 6 ends the process.
  configure({"-T", "0", "100"});
  EXPECT_EQ(pi_cfg.threads, 1);
  configure({"-T", "-4", "100"});
  EXPECT_EQ(pi_cfg.threads, 1);
  EXPECT_EXIT(configure({"-T", "6", "100"}), testing::ExitedWithCode(1),
              "^Number of threads must be a power of two\n$");
}

}  // namespace

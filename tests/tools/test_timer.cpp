// The timer run as a program: banner, command-line passing, start failures,
// exit codes, signals and the memory peaks of a child that touches a known
// amount of memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "run_process.h"

namespace {

// A Linux parent sees an exit code modulo 256.
constexpr int FAILURE_STATUS = 999 % 256;

// Runs the timer binary with args after its own path and returns the process's status and its
// stdout and stderr text.
ProcessResult timer(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {bin_path("timer")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

// The helper child takes a command as its first argument: exit, signal, interrupt, touch or args
// in the cases below.
std::string child() { return bin_path("timer_testchild"); }

// The report after the child's output: four time lines, with the memory
// items when with_memory.
const char *report_pattern(bool with_memory) {
  // Each time line holds a label, seconds in six integer columns with three decimals, and a
  // percentage in five columns. Global Time is the reference, so it is always 100%. The memory
  // counts, in seven columns, go on the Process and Global lines, and $ requires the report to end
  // the output.
  return with_memory
             ? "\n\nKernel  Time =[ 0-9]{6}\\.[0-9]{3} =[ 0-9]{5}%"
               "\nUser    Time =[ 0-9]{6}\\.[0-9]{3} =[ 0-9]{5}%"
               "\nProcess Time =[ 0-9]{6}\\.[0-9]{3} =[ 0-9]{5}%    Virtual  Memory =[ 0-9]{7} MB"
               "\nGlobal  Time =[ 0-9]{6}\\.[0-9]{3} =  100%    Physical Memory =[ 0-9]{7} MB\n$"
             : "\n\nKernel  Time =[ 0-9]{6}\\.[0-9]{3} =[ 0-9]{5}%"
               "\nUser    Time =[ 0-9]{6}\\.[0-9]{3} =[ 0-9]{5}%"
               "\nProcess Time =[ 0-9]{6}\\.[0-9]{3} =[ 0-9]{5}%"
               "\nGlobal  Time =[ 0-9]{6}\\.[0-9]{3} =  100%\n$";
}

bool ends_with_report(const std::string &out) {
  // regex_search lets the child's own output come first. The memory form is always required, so
  // these runs expect the peaks to be available.
  return std::regex_search(out, std::regex(report_pattern(true)));
}

TEST(Timer, AlonePrintsBannerAndUsage) {
  ProcessResult r = timer({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // regex_match covers the whole output: the banner line, then the usage line, and nothing else.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("Timer 14\\.00[^\n]*\nUsage: timer program \\[parameter1\\] "
                        "\\[parameter2\\] \\.\\.\\.\n")))
      << r.out;
}

TEST(Timer, ReportsAChildThatSucceeds) {
  ProcessResult r = timer({child(), "exit", "0"});
  EXPECT_EQ(r.status, 0);
  // With the leading ^ the whole output must be the report, since this child prints nothing and
  // succeeds.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string("^") + report_pattern(true))))
      << r.out;
}

TEST(Timer, PassesArgumentsUnchangedToAProgramInADirectoryWithSpaces) {
  // Both the timer and its child are called through paths with spaces.
  std::string dir = make_test_dir("timer dir with spaces");
  std::string linked_timer = dir + "/my timer";
  std::string linked_child = dir + "/test child";
  // Both the link names and the directory contain spaces.
  ASSERT_EQ(symlink(bin_path("timer").c_str(), linked_timer.c_str()), 0);
  ASSERT_EQ(symlink(child().c_str(), linked_child.c_str()), 0);
  // The args child prints each argument as [arg] on its own line. So quotes, an empty word,
  // backslashes before a quote or at the end, and a tab must each arrive byte for byte.
  const std::vector<std::string> args = {
      "plain", "two words", "quote\"inside", "", "back\\slash", "trail\\", "tab\there",
      "\\\"mixed\\\\\"", "a\\\\ b"};
  std::vector<std::string> argv = {linked_timer, linked_child, "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = run_process(argv);
  std::string want;
  for (const auto &a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r.status, 0);
  ASSERT_GE(r.out.size(), want.size());
  // Only the prefix is compared, because the report follows the child's lines.
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_TRUE(ends_with_report(r.out)) << r.out;
  remove_tree(dir);
}

TEST(Timer, LooksProgramsUpThroughThePath) {
  // Without a path, the timer has to find sh through PATH.
  ProcessResult r = timer({"sh", "-c", "echo started; exit 0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 8), "started\n");
}

TEST(Timer, MissingProgram) {
  std::string dir = make_test_dir("timer-missing");
  std::string not_executable = dir + "/data";
  FILE *f = fopen(not_executable.c_str(), "w");
  ASSERT_TRUE(f);
  fclose(f);
  chmod(not_executable.c_str(), 0644);
  // Code 2 is for a path or name that does not resolve, and 5 for a file without execute
  // permission. The message goes to stdout and the status is 999 % 256 = 231.
  struct {
    std::string program;
    int code;
  } cases[] = {
      {"/nonexistent-dir/program", 2},
      {"vexa-timer-test-no-such-program", 2},
      {not_executable, 5},
  };
  for (const auto &c : cases) {
    ProcessResult r = timer({c.program, "x"});
    EXPECT_EQ(r.status, FAILURE_STATUS) << c.program;
    EXPECT_EQ(r.out, "\nCan't find program. Error code = " + std::to_string(c.code) + "\n")
        << c.program;
  }
  remove_tree(dir);
}

TEST(Timer, PassesOnTheChildsExitCode) {
  // 255 is the largest code a child can return. The Exit code line precedes the report, and code 0
  // prints none.
  for (int code : {3, 1, 255}) {
    ProcessResult r = timer({child(), "exit", std::to_string(code)});
    EXPECT_EQ(r.status, code);
    std::string msg = "\nExit code: " + std::to_string(code) + "\n";
    EXPECT_EQ(r.out.substr(0, msg.size()), msg);
    EXPECT_TRUE(ends_with_report(r.out)) << r.out;
  }
  ProcessResult r = timer({child(), "exit", "0"});
  EXPECT_EQ(r.out.find("Exit code"), std::string::npos);
}

TEST(Timer, ChildEndedBySignal) {
  // 128 + SIGTERM, as a shell reports it.
  ProcessResult r = timer({child(), "signal"});
  // SIGTERM is 15, so the status is 128 + 15 = 143.
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(r.out.substr(0, 15), "\nExit code: 143");
}

TEST(Timer, OutlivesAnInterruptThatEndsTheChild) {
  // The child interrupts the timer, then itself: the timer reports, the
  // child died of SIGINT.
  ProcessResult r = timer({child(), "interrupt"});
  // 130 = 128 + SIGINT (2). The Global Time line shows the report still came out after the
  // interrupt.
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out.substr(0, 15), "\nExit code: 130");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nGlobal  Time =")));
}

TEST(Timer, MemoryPeaksOfAChild) {
  const long touched = 64;  // MiB
  ProcessResult r = timer({child(), "touch", std::to_string(touched)});
  ASSERT_EQ(r.status, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex("Virtual  Memory = *([0-9]+) MB\n.*Physical Memory = *([0-9]+) MB")))
      << r.out;
  long virt = std::stol(m[1]), phys = std::stol(m[2]);
  // The program itself adds a few MiB (code, stack, libraries).
  EXPECT_GE(virt, touched);
  EXPECT_LE(virt, touched + 24);
  EXPECT_GE(phys, touched);
  EXPECT_LE(phys, touched + 24);
  // Each peak is rounded to whole MiB, so physical may show one unit above virtual; hence the
  // margin of one.
  EXPECT_GE(virt, phys - 1);
}

}  // namespace

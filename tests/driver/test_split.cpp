// A computation split among processes: the task files, the task runs and
// their finished files, the merge, and the refusals.
#include <gtest/gtest.h>

#include <regex>

#include "pi_run_util.h"

namespace {

// Ramanujan to 300000 digits in 256 KiB has disk level 1: with 2 tasks a
// task's top merge is a disk merge, with 8 it is not, and the task run
// must still leave its finished file.
const std::vector<std::string> RUN = {"-a", "rama", "-m", "256k", "-p", "work", "-o", "pi.txt"};
constexpr int64_t DIGITS = 300000;

std::vector<std::string> with(std::vector<std::string> a, std::vector<std::string> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The paths printed after "prefix" at the start of a line.
std::vector<std::string> printed_paths(const std::string &out, const std::string &prefix) {
  std::vector<std::string> r;
  std::regex re("(^|\n)" + prefix + "(work/[^\n]+)");
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it)
    r.push_back((*it)[2]);
  return r;
}

TEST(Split, TwoTasksAreTheHalves) {
  std::string dir = make_test_dir("split-two");
  ProcessResult r = run_vexa(with(RUN, {"split", "1000", "2"}), dir);
  ASSERT_EQ(r.status, 0) << r.err;
  int64_t n = pi_terms(pi_work_prec(1000), PI_FORMULA_RAMANUJAN);
  std::string want = "Split: n_digits=1000 n=" + std::to_string(n) + "\n";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Task 0: a=0 b=" + std::to_string(n / 2) + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("Task 1: a=" + std::to_string(n / 2) + " b=" + std::to_string(n) + "\n"),
            std::string::npos);
  std::vector<std::string> files = printed_paths(r.out, "Task file [0-9]+: ");
  ASSERT_EQ(files.size(), 2u);
  for (int i = 0; i < 2; i++) {
    std::string text = read_file(dir + "/" + files[i]);
    EXPECT_EQ(state_value(text, "task_index"), std::to_string(i));
    EXPECT_EQ(state_value(text, "task_count"), "2");
    EXPECT_EQ(state_value(text, "bs_level"), "1");
    EXPECT_EQ(state_value(text, "need_g"), i == 0 ? "1" : "0");
  }
  EXPECT_EQ(list_dir(dir + "/work").size(), 2u);
  remove_tree(dir);
}

TEST(Split, BadRequestsAreRefused) {
  std::string dir = make_test_dir("split-bad");
  for (const char *t : {"1", "3", "6", "0"}) {
    ProcessResult r = run_vexa(with(RUN, {"split", "1000", t}), dir);
    EXPECT_EQ(r.status, 1) << t;
    EXPECT_EQ(r.err, "Number of tasks must be a power of two and >= 2\n") << t;
  }
  ProcessResult r = run_vexa({"split", "1000", "2"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Disk path must be set\n");
  // More tasks than the tree has leaves.
  r = run_vexa(with(RUN, {"split", "100", "64"}), dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Too many tasks for 100 digits\n");
  EXPECT_TRUE(list_dir(dir + "/work").empty());
  remove_tree(dir);
}

// split, every task in its own process (one with worker threads), then the
// merge: the digits of one run, and the durations add up.
TEST(Split, TasksMergeToTheDigitsOfOneRun) {
  for (int T : {2, 8}) {
    SCOPED_TRACE(std::to_string(T) + " tasks");
    std::string dir = make_test_dir("split-run");
    ProcessResult s = run_vexa(with(RUN, {"split", std::to_string(DIGITS), std::to_string(T)}), dir);
    ASSERT_EQ(s.status, 0) << s.err;
    std::vector<std::string> tasks = printed_paths(s.out, "Task file [0-9]+: ");
    ASSERT_EQ((int)tasks.size(), T);
    std::vector<std::string> finished;
    double durations = 0;
    for (int i = 0; i < T; i++) {
      std::vector<std::string> args = RUN;
      if (i == 1) args = with({"-T", "2"}, args);
      ProcessResult r = run_vexa(with(args, {"restart", tasks[i]}), dir);
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<std::string> f = printed_paths(r.out, "Finished task file: ");
      ASSERT_EQ(f.size(), 1u) << r.out;
      EXPECT_FALSE(path_exists(dir + "/" + tasks[i]));   // replaced by the finished file
      std::string text = read_file(dir + "/" + f[0]);
      EXPECT_EQ(state_value(text, "frame_stack_len"), "0");
      EXPECT_EQ(state_value(text, "bs_stack_len"), "1");
      durations += atof(state_value(text, "duration").c_str());
      finished.push_back(f[0]);
    }
    if (T == 2) {
      // Out of order, and an unfinished task, are refused before anything
      // is written.
      ProcessResult r = run_vexa(with(RUN, {"restart", finished[1], finished[0]}), dir);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Invalid state\n");
      ProcessResult u = run_vexa(with(RUN, {"split", std::to_string(DIGITS), "2"}), dir);
      std::vector<std::string> fresh = printed_paths(u.out, "Task file [0-9]+: ");
      ASSERT_EQ(fresh.size(), 2u);
      r = run_vexa(with(RUN, {"restart", fresh[0], finished[1]}), dir);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Invalid state\n");
      for (auto &f : fresh) remove_tree(dir + "/" + f);
    }
    ProcessResult m = run_vexa(with(RUN, with({"restart"}, finished)), dir);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_NE(m.out.find("nb_tasks=" + std::to_string(T) + "\n"), std::string::npos);
    EXPECT_NE(m.out.find("Loading " + finished[0] + "\n"), std::string::npos);
    EXPECT_GE(seconds_after(m.out, "Total time (base 10 result)"), durations);
    expect_pi_digits(dir + "/pi.txt", DIGITS);
    EXPECT_TRUE(list_dir(dir + "/work").empty());
    remove_tree(dir);
  }
}

}  // namespace

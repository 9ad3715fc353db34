// The registry of the run's working files and the two ways the process ends:
// what a failure removes, what it keeps, and the line it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "table_env.h"

namespace {

// The disk directory is named by the test alone: the child of a death test
// re-runs the test from the start in a process of its own (so the registry
// counts it as the owner of the files it registers) and must use the same
// directory as the parent that looks at it afterwards.
class Workfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mkdir(VEXA_TEST_TMP, 0777);
    dir = std::string(VEXA_TEST_TMP) + "/workfiles-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    remove_tree(dir);
    mkdir(dir.c_str(), 0777);
    mp_set_disk(dir.c_str(), int64_t(1) << 40);
  }
  void TearDown() override {
    mp_set_disk("", 0);
    remove_tree(dir);
  }

  std::set<std::string> files() const {
    auto v = list_dir(dir);
    return std::set<std::string>(v.begin(), v.end());
  }

  // A file outside the registry, as a checkpoint or a user's file would be.
  void plain_file(const std::string &name) {
    int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  std::string dir;
};

// Creates two disk tables and a named file that is kept, then fails.
[[noreturn]] void tables_then_fail(const std::string &kept) {
  mp_table a, b, c;
  mpt_new_disk(&a, 10);
  mpt_new_disk(&b, 600);
  mpt_new_disk(&c, 5);
  mpt_clear(&c);   // deleted by its owner: already gone
  mpt_new_disk_filename(&c, 7, kept.c_str());
  mp_workfile_keep(kept.c_str());
  mp_fail_errno("write", a.filename, 28);
}

TEST_F(Workfiles, FailureRemovesWorkingFilesAndKeepsTheRest) {
  plain_file("user-file");
  const std::string kept = dir + "/checkpoint-number";
  EXPECT_EXIT(tables_then_fail(kept), testing::ExitedWithCode(1),
              "^cannot write '.*/[0-9]+-mpt1': No space left on device\n$");
  EXPECT_EQ(files(), (std::set<std::string>{"user-file", "checkpoint-number"}));
}

TEST_F(Workfiles, SignalRemovesWorkingFiles) {
  plain_file("user-file");
  EXPECT_EXIT(
      {
        mp_workfile_install_signal_handlers();
        mp_table a;
        mpt_new_disk(&a, 10);
        raise(SIGTERM);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(files(), (std::set<std::string>{"user-file"}));
}

// Threads that create working files, delete and drop some and keep others
// (as a checkpoint keeps the files it names), without pause, while the
// main thread takes a termination signal at a random moment.  The handler
// must read no name that a churning thread frees meanwhile (a reused block
// could name a kept file), and no working file may survive it, also one
// created while it runs.  Each thread logs a kept file once its keep has
// returned, so each logged file must be there afterwards.
constexpr int CHURN_THREADS = 2;

void churn(const std::string &dir, int t, std::atomic<bool> *go) {
  std::string log = dir + "/log" + std::to_string(t);
  int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  go->store(true);
  for (int i = 0;; i++) {
    std::string path = dir + "/" + std::to_string(getpid()) + "-t" +
                       std::to_string(t) + (i % 4 == 3 ? "-keep" : "-work") + std::to_string(i);
    mp_workfile_add(path.c_str());
    int fd = mp_workfile_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) _exit(3);
    close(fd);
    if (i % 4 == 3) {
      mp_workfile_keep(path.c_str());
      std::string line = std::to_string(i) + "\n";
      if (write(logfd, line.data(), line.size()) != (ssize_t)line.size()) _exit(3);
    } else if (i % 2 == 0) {
      unlink(path.c_str());
      mp_workfile_drop(path.c_str());
    }
    // Odd working files stay registered until the end.
  }
}

[[noreturn]] void churn_then_signal(const std::string &dir, int delay_us) {
  mp_workfile_install_signal_handlers();
  std::atomic<bool> go[CHURN_THREADS];
  for (auto &g : go) g.store(false);
  for (int t = 0; t < CHURN_THREADS; t++) std::thread(churn, dir, t, &go[t]).detach();
  for (auto &g : go)
    while (!g.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
  raise(SIGTERM);
  for (;;) pause();
}

TEST_F(Workfiles, SignalWhileOtherThreadsChurnLeavesOnlyKeptFiles) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; round++) {
    int delay_us = 200 + (int)(rng() % 5000);
    EXPECT_EXIT(churn_then_signal(dir, delay_us), testing::KilledBySignal(SIGTERM), "");
    std::set<std::string> logged;
    int kept_before = 0;
    for (int t = 0; t < CHURN_THREADS; t++) {
      std::ifstream in(dir + "/log" + std::to_string(t));
      int last = -1;
      for (int i; in >> i;) {
        logged.insert("t" + std::to_string(t) + "-keep" + std::to_string(i));
        last = i;
      }
      // Kept, but the signal came before its line was logged.
      logged.insert("t" + std::to_string(t) + "-keep" + std::to_string(last + 4));
      kept_before += last >= 0;
    }
    std::set<std::string> seen;
    for (const std::string &f : files()) {
      if (f.rfind("log", 0) == 0) continue;
      std::string tail = f.substr(f.find('-') + 1);
      EXPECT_TRUE(logged.count(tail)) << "round " << round << ": " << f << " left behind";
      seen.insert(tail);
    }
    for (const std::string &k : logged)
      if (k.find("keep") != std::string::npos && !seen.count(k)) {
        // Only the file guessed above may be missing.
        int t = k[1] - '0';
        std::ifstream in(dir + "/log" + std::to_string(t));
        int last = -1;
        for (int i; in >> i;) last = i;
        EXPECT_EQ(k, "t" + std::to_string(t) + "-keep" + std::to_string(last + 4))
            << "round " << round << ": kept file removed";
      }
    EXPECT_GT(kept_before, 0) << "round " << round << ": the threads never kept a file";
    remove_tree(dir);
    mkdir(dir.c_str(), 0777);
  }
}

void shift_overlapping_upwards() {
  mp_table a;
  mpt_new_disk(&a, 10);
  mpt_shl(&a, 3, &a, 2, 5, 1, 0);   // not allowed within one table
}

TEST_F(Workfiles, BrokenInvariantNamesItsSourceFileAndRemovesWorkingFiles) {
  EXPECT_DEATH(shift_overlapping_upwards(),
               "^mplib:[0-9]+:mpt_shl: Assertion `.*' failed\\. \\(mpt_arith.cpp\\)\n$");
  EXPECT_TRUE(files().empty());
}

// Files deleted without being dropped do not fill the registry for good.
TEST_F(Workfiles, NamesOfVanishedFilesAreForgottenWhenTheRegistryFills) {
  for (int i = 0; i < 20000; i++) {
    char *name = mp_new_filename("gone");
    mp_free(name, MP_TAG_MPX);   // never created
  }
  mp_table t;
  mpt_new_disk(&t, 10);
  EXPECT_EQ(files().size(), 1u);
  mpt_clear(&t);
  EXPECT_TRUE(files().empty());
}

// Only the process that registered a file removes it: a forked child that
// fails leaves its parent's files alone.
TEST_F(Workfiles, ForkedChildLeavesTheParentsFiles) {
  mp_table t;
  mpt_new_disk(&t, 10);
  pid_t pid = fork();
  if (pid == 0) mp_fail("child failed");
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  EXPECT_TRUE(path_exists(t.filename));
  mpt_clear(&t);
}

TEST_F(Workfiles, OutOfMemoryLine) {
  EXPECT_EXIT(mp_fail_oom(123456, MP_TAG_FAC), testing::ExitedWithCode(1),
              "^out of memory: cannot allocate 123456 bytes \\(fac\\)\n$");
}

}  // namespace

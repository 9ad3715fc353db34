// The registry of the run's working files and the two ways the process ends:
// what a failure removes, what it keeps, and the line it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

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

// The overall progress line: on standard error only when it is a terminal,
// the share done never going back, the specified status lines unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>

#include "pi_run_util.h"

namespace {

// The driver in a child whose standard error is a terminal (the slave of a
// pseudo-terminal read here) and whose standard output is a file or the same
// terminal.  Returns what the terminal showed; the file's text in *out.
std::string run_on_terminal(std::vector<std::string> args, const std::string &cwd,
                            bool stdout_too, std::string *out, int *status) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  std::string slave_name = ptsname(master);
  std::string out_path = cwd + "/stdout.txt";
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0) _exit(126);
    dup2(slave, 2);
    if (stdout_too) dup2(slave, 1);
    else if (!freopen(out_path.c_str(), "w", stdout)) _exit(126);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    args.insert(args.begin(), "vexa");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pi_progress_delay_us = 0;
    pi_progress_interval_us = 0;
    int rc = pi_main((int)args.size(), argv.data());
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  std::string shown;
  char buf[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, (size_t)n);
    } else if (waitpid(pid, status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
  }
  if (pid > 0) waitpid(pid, status, 0);
  close(master);
  if (!stdout_too) *out = read_file(out_path);
  return shown;
}

std::vector<double> shares(const std::string &text, const std::regex &re) {
  std::vector<double> r;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    r.push_back(atof((*it)[1].str().c_str()));
  return r;
}

TEST(Progress, OverallLineOnATerminalStandardError) {
  // One thread, and two, where the binary splitting's workers redraw the
  // line from their merges.
  for (const char *threads : {"1", "2"}) {
    SCOPED_TRACE(std::string("-T ") + threads);
    std::string dir = make_test_dir("progress-tty");
    std::string out;
    int status = 0;
    std::string shown = run_on_terminal({"-T", threads, "-m", "256Mi", "-o", "pi.txt", "300000"},
                                        dir, false, &out, &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    // Every stage named, shares rising to the end, the line cleared at the end.
    for (const char *stage : {"binary splitting: ", "division: ", "base conversion: "})
      EXPECT_NE(shown.find(stage), std::string::npos) << stage << "\n" << shown;
    std::vector<double> f =
        shares(shown, std::regex("\r[a-zP, ]+: +([0-9.]+)% done, [0-9hms?]+ left\x1b\\[K"));
    ASSERT_GE(f.size(), 3u) << shown;
    for (size_t i = 1; i < f.size(); i++) EXPECT_GE(f[i], f[i - 1]) << shown;
    // The binary splitting's share moves while it runs, not only at its end.
    std::vector<double> bs = shares(shown, std::regex("\rbinary splitting: +([0-9.]+)% done"));
    std::set<double> distinct(bs.begin(), bs.end());
    EXPECT_GE(distinct.size(), 5u) << shown;
    EXPECT_LE(f.back(), 100.0);
    EXPECT_GE(f.back(), 90.0);
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K");
    // Standard output, a file, has its specified lines and nothing of this.
    EXPECT_EQ(out.find("done,"), std::string::npos);
    EXPECT_NE(out.find("Binary Splitting\n"), std::string::npos);
    EXPECT_NE(out.find("Writing result to 'pi.txt'\n"), std::string::npos);
    expect_pi_digits(dir + "/pi.txt", 300000);
    remove_tree(dir);
  }
}

TEST(Progress, SharedTerminalAppendsToTheStatusLine) {
  std::string dir = make_test_dir("progress-shared");
  int status = 0;
  std::string shown = run_on_terminal({"-T", "1", "-m", "256Mi", "-o", "pi.txt", "300000"}, dir,
                                      true, nullptr, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  // After the status line: the cursor moved past its end, the share and
  // time left, then back to its start; the status lines themselves stay.
  std::vector<double> f =
      shares(shown, std::regex("\x1b\\[[0-9]+C \\| +([0-9.]+)% done, [0-9hms?]+ left\x1b\\[K\r"));
  ASSERT_GE(f.size(), 1u) << shown;
  for (size_t i = 1; i < f.size(); i++) EXPECT_GE(f[i], f[i - 1]);
  // A finished step's line keeps no progress text: cleared after its end.
  EXPECT_NE(shown.find("completed"), std::string::npos);
  EXPECT_NE(shown.find("\x1b[K\r\r\n  time = "), std::string::npos) << shown;
  EXPECT_NE(shown.find("Base conversion\r\n"), std::string::npos);
  remove_tree(dir);
}

TEST(Progress, ShareAndTimeLeft) {
  // Restarted at the division: what came before counts as done.
  progress_run_begin(PI_STAGE_STEP_DIV, true, false, true, false);
  double total = 0, before = 0;
  for (int i = 0; i < PI_STAGE_STEP_COUNT; i++) {
    if (i == PI_STAGE_STEP_CHECK) continue;
    total += pi_stage_weight[i];
    if (i < PI_STAGE_STEP_DIV) before += pi_stage_weight[i];
  }
  EXPECT_NEAR(progress_done(), before / total, 1e-12);
  progress_stage(PI_STAGE_STEP_CONV);
  double at_conv = progress_done();
  EXPECT_GE(at_conv, (total - pi_stage_weight[PI_STAGE_STEP_CONV] -
                      pi_stage_weight[PI_STAGE_STEP_OUTPUT]) / total - 1e-12);
  EXPECT_LT(at_conv, 1.0);
  progress_run_end();
  // A task of a split computation is only its binary splitting.
  progress_run_begin(PI_STAGE_STEP_BS, true, true, true, true);
  progress_set("bs", 50, 3);
  EXPECT_NEAR(progress_done(), 0.5, 1e-12);
  progress_run_end();

  const std::pair<double, const char *> eta[] = {
      {0, "0s"},         {44.6, "45s"},      {59.4, "59s"}, {60, "1m00s"},
      {725, "12m05s"},   {3599, "59m59s"},   {3600, "1h00m"}, {11250, "3h07m"},
      {-1, "?"},         {1e30, "?"},
  };
  char buf[32];
  for (const auto &c : eta) {
    progress_format_eta(buf, sizeof buf, c.first);
    EXPECT_STREQ(buf, c.second) << c.first;
  }
}

}  // namespace

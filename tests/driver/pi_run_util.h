// Running whole computations for the checkpoint and split tests: the real
// program, or the driver in a forked child with the test hook that kills it
// after a chosen checkpoint; reading results and checkpoint files.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "driver/vexa.h"
#include "oracle.h"
#include "run_process.h"

inline ProcessResult run_vexa(std::vector<std::string> args, const std::string &cwd) {
  args.insert(args.begin(), bin_path("vexa"));
  return run_process(args, cwd);
}

// pi_main in a child process whose pi_kill_after_saves is kill_after (0:
// never), so that the run dies by the signal (SIGKILL unless given) right
// after that checkpoint.
inline ProcessResult run_driver_child(std::vector<std::string> args, const std::string &cwd,
                                      int kill_after, int kill_signal = SIGKILL) {
  std::string out = cwd + "/child.out", err = cwd + "/child.err";
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
    args.insert(args.begin(), "vexa");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pi_kill_after_saves = kill_after;
    pi_kill_signal = kill_signal;
    int rc = pi_main((int)args.size(), argv.data());
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ProcessResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(out);
  r.err = read_file(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

// The fractional digits of a base-10 text result.
inline std::string result_fraction(const std::string &text) {
  const std::string head = "0.0000000000000000003";
  if (text.rfind(head, 0) != 0) return "";
  size_t e = text.rfind('e');
  return text.substr(head.size(), e == std::string::npos ? std::string::npos : e - head.size());
}

// Checks a text result against the first digits of pi from MPFR.
inline void expect_pi_digits(const std::string &path, int64_t digits) {
  static std::string ref;
  if ((int64_t)ref.size() < digits) ref = oracle_pi_frac_digits(10, digits);
  std::string frac = result_fraction(read_file(path));
  ASSERT_GE((int64_t)frac.size(), digits) << path;
  EXPECT_EQ(frac.substr(0, digits), ref.substr(0, digits)) << path;
}

// Value of "key=" in a checkpoint's text (first match), or "".
inline std::string state_value(const std::string &text, const std::string &key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// Every file named by a checkpoint.
inline std::vector<std::string> state_named_files(const std::string &text) {
  std::vector<std::string> r;
  std::istringstream in(text);
  std::string line;
  for (const char *k : {"P=", "Q=", "G=", "Q_fac=", "G_fac="}) {
    in.clear();
    in.seekg(0);
    while (std::getline(in, line))
      if (line.rfind(k, 0) == 0) r.push_back(line.substr(strlen(k)));
  }
  return r;
}

// Seconds of "label = %f s" in a run's output, or -1.
inline double seconds_after(const std::string &out, const std::string &label) {
  size_t at = out.find(label + " = ");
  if (at == std::string::npos) return -1;
  return atof(out.c_str() + at + label.size() + 3);
}

// Names in dir containing "-state".
inline std::vector<std::string> state_files(const std::string &dir) {
  std::vector<std::string> r;
  for (auto &n : list_dir(dir))
    if (n.find("-state") != std::string::npos) r.push_back(n);
  return r;
}

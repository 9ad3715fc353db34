// Disk faults on every kind of file a disk run writes, at every kind of
// call, and two computations sharing one disk directory: a fault ends the
// run with one line naming the operation and the file (and how to resume
// when a checkpoint is kept), never with a wrong result, a hang or a
// success, and the kept checkpoint resumes to the digits of pi once the
// fault is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "pi_run_util.h"

namespace {

constexpr int64_t DIGITS = 500000;
// 500000 digits in 1 MiB: disk levels, and products by the disk NTT.
const std::vector<std::string> RUN = {"-m", "1Mi", "-p", "fw_work", "-o", "fw_out"};
// No run of this size takes this long unless it hangs.
constexpr unsigned RUN_LIMIT_S = 300;

struct Result {
  int status;
  std::string out, err;
};

// Starts vexa in dir with the given environment; the run gets SIGALRM after
// RUN_LIMIT_S seconds.
pid_t start(const std::vector<std::string> &args, const std::vector<std::string> &env,
            const std::string &dir, const std::string &tag) {
  std::string out = dir + "/" + tag + ".out", err = dir + "/" + tag + ".err";
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "r", stdin) || !freopen(out.c_str(), "w", stdout) ||
        !freopen(err.c_str(), "w", stderr) || chdir(dir.c_str()) != 0)
      _exit(126);
    for (const auto &e : env) putenv(strdup(e.c_str()));
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    alarm(RUN_LIMIT_S);
    exec_bin("vexa", args);
  }
  return pid;
}

Result finish(pid_t pid, const std::string &dir, const std::string &tag) {
  int st = 0;
  waitpid(pid, &st, 0);
  Result r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = read_file(dir + "/" + tag + ".out");
  r.err = read_file(dir + "/" + tag + ".err");
  unlink((dir + "/" + tag + ".out").c_str());
  unlink((dir + "/" + tag + ".err").c_str());
  return r;
}

Result run(const std::vector<std::string> &args, const std::vector<std::string> &env,
           const std::string &dir) {
  return finish(start(args, env, dir, "run"), dir, "run");
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::map<std::string, long> parse_counts(const std::string &text) {
  std::map<std::string, long> m;
  std::regex kv("([a-z]+)=([0-9]+)");
  for (std::sregex_iterator i(text.begin(), text.end(), kv), e; i != e; ++i)
    m[(*i)[1]] = atol((*i)[2].str().c_str());
  return m;
}

// The checkpoint left in dir/fw_work ("" when none), after checking that
// nothing but it and the files it names is there.
std::string only_checkpoint(const std::string &dir, const std::string &what) {
  std::vector<std::string> left = list_dir(dir + "/fw_work");
  std::vector<std::string> states;
  for (auto &f : left)
    if (f.find("-state") != std::string::npos) states.push_back(f);
  EXPECT_LE(states.size(), 1u) << what;
  if (states.empty()) {
    EXPECT_TRUE(left.empty()) << what << ": " << left.size() << " files left, e.g. " << left[0];
    return "";
  }
  std::string state = "fw_work/" + states[0];
  std::set<std::string> expected = {states[0]};
  for (auto &f : state_named_files(read_file(dir + "/" + state)))
    expected.insert(f.substr(f.rfind('/') + 1));
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected) << what;
  return state;
}

struct Kind {
  const char *what;
  const char *match;        // substring of the paths of its files
  const char *format;       // of the result
};

TEST(DiskFaults, EveryCallOnEveryKindOfFileEndsInOneLineAndResumes) {
  const Kind kinds[] = {
      {"number tables (and the disk NTT's)", "-mpt", "txt"},
      {"factor-set files", "-fac", "txt"},
      {"checkpoints", "-state", "txt"},
      {"text result", "fw_out", "txt"},
      {"bin result", "fw_out", "bin"},
  };
  const char *const ops[] = {"open", "write", "read", "fallocate", "fsync", "rename"};
  const std::regex first_line(
      "cannot [a-z0-9 ]+ '([^']+)'( to '([^']+)')?: (No space left on device|Input/output "
      "error)\n");
  int k = 0, runs = 0;
  for (const Kind &kind : kinds) {
    std::vector<std::string> args = with(RUN, {"-f", kind.format, std::to_string(DIGITS)});
    std::vector<std::string> env = {"LD_PRELOAD=" VEXA_FAULTINJECT,
                                    std::string("VEXA_FAULT_MATCH=") + kind.match};
    // The calls an undisturbed run makes on these files.
    std::string dir = make_test_dir("disk-faults");
    Result ok = run(args, with(env, {"VEXA_FAULT_COUNTS=" + dir + "/counts"}), dir);
    ASSERT_EQ(ok.status, 0) << kind.what << "\n" << ok.err;
    auto counts = parse_counts(read_file(dir + "/counts"));
    remove_tree(dir);
    for (const char *op : ops) {
      long total = counts[op];
      std::set<long> nths = {1, total};
      if (total > 4) nths.insert((total + 1) / 2);
      for (long n : nths) {
        if (n < 1 || n > total) continue;
        std::string what = std::string(kind.what) + ": " + op + " " + std::to_string(n) + " of " +
                           std::to_string(total);
        SCOPED_TRACE(what);
        dir = make_test_dir("disk-faults");
        const char *err = k++ % 2 ? "EIO" : "ENOSPC";
        Result f = run(args,
                       with(env, {std::string("VEXA_FAULT_OP=") + op,
                                  "VEXA_FAULT_NTH=" + std::to_string(n),
                                  std::string("VEXA_FAULT_ERRNO=") + err}),
                       dir);
        runs++;
        EXPECT_EQ(f.status, 1) << f.err;
        // One line naming the file of this kind, then how to resume when a
        // checkpoint is kept.
        size_t cut = f.err.find('\n');
        std::string line = cut == std::string::npos ? f.err : f.err.substr(0, cut + 1);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, first_line)) << f.err;
        if (!m.empty()) {
          EXPECT_TRUE(m[1].str().find(kind.match) != std::string::npos ||
                      m[3].str().find(kind.match) != std::string::npos)
              << f.err;
        }
        std::string state = only_checkpoint(dir, what);
        std::string resume =
            state.empty() ? ""
                          : "Resume with: vexa -p fw_work -o fw_out" +
                                std::string(kind.format == std::string("bin") ? " -f bin" : "") +
                                " restart " + state + "\n";
        EXPECT_EQ(f.err.substr(line.size()), resume);
        EXPECT_FALSE(path_exists(dir + "/fw_out"));
        if (!state.empty()) {
          // The fault is gone: the checkpoint resumes to the digits.
          Result r = run(with(RUN, {"-f", kind.format, "restart", state}), {}, dir);
          ASSERT_EQ(r.status, 0) << r.err;
          if (std::string(kind.format) == "txt") expect_pi_digits(dir + "/fw_out", DIGITS);
          else EXPECT_TRUE(path_exists(dir + "/fw_out"));
          EXPECT_TRUE(list_dir(dir + "/fw_work").empty());
        }
        std::vector<std::string> top = list_dir(dir);
        for (auto &t : top)
          EXPECT_TRUE(t == "fw_out" || t == "fw_work") << "left beside the result: " << t;
        remove_tree(dir);
      }
    }
  }
  EXPECT_GT(runs, 30);
}

// Two computations in one disk directory at once; one is killed after a
// checkpoint and restarted while the other still runs.  Both finish with
// the digits of pi, and the directory is empty afterwards: neither touched
// the other's files.
TEST(DiskFaults, TwoComputationsShareADiskDirectory) {
  std::string dir = make_test_dir("disk-shared");
  // The long one, in the background.
  pid_t a = start({"-a", "rama", "-m", "256k", "-p", "work", "-o", "a.txt", "1500000"}, {}, dir,
                  "a");
  ProcessResult b =
      run_driver_child({"-m", "256k", "-p", "work", "-o", "b.txt", "300000"}, dir, 1);
  ASSERT_EQ(b.status, 128 + SIGKILL) << b.err;
  std::vector<std::string> states;
  std::string mine = std::to_string(getpid());
  for (auto &f : state_files(dir + "/work")) {
    if (f.rfind(std::to_string(a) + "-", 0) != 0) states.push_back(f);
  }
  ASSERT_EQ(states.size(), 1u);
  bool a_running = kill(a, 0) == 0;
  Result r = run({"-m", "256k", "-p", "work", "-o", "b.txt", "restart", "work/" + states[0]},
                 {}, dir);
  EXPECT_TRUE(a_running) << "the other computation ended before the restart";
  ASSERT_EQ(r.status, 0) << r.err;
  Result ra = finish(a, dir, "a");
  ASSERT_EQ(ra.status, 0) << ra.err;
  expect_pi_digits(dir + "/b.txt", 300000);
  expect_pi_digits(dir + "/a.txt", 1500000);
  EXPECT_TRUE(list_dir(dir + "/work").empty());
  remove_tree(dir);
}

}  // namespace

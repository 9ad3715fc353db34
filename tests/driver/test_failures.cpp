// The real program when things go wrong around it: unusable disk or output
// paths, failing disk calls (injected), termination signals and exhausted
// memory.  Every case ends with the one line, status 1 (or the signal), and
// no file of the run left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "pi_run_util.h"
#include "run_process.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// What a test asks of one run of vexa.
struct Launch {
  std::vector<std::string> args;
  std::vector<std::string> env;   // "NAME=value" added to the environment
  long address_space = 0;         // bytes; 0 = no limit
  long file_size = 0;             // bytes; 0 = no limit
};

struct Outcome {
  int status = -1;   // exit status, or 128 + signal
  std::string out, err;
};

// Never destroyed: the exit handler that removes it runs after the static
// destructors.
std::string capture_dir() {
  static const std::string *d = [] {
    auto *p = new std::string(make_test_dir("failures-capture"));
    atexit([] { remove_tree(capture_dir()); });
    return p;
  }();
  return *d;
}

// Starts vexa in dir with stdout and stderr going to files outside it.
pid_t start(const Launch &l, const std::string &dir, const std::string &tag) {
  std::string out = capture_dir() + "/" + tag + ".out", err = capture_dir() + "/" + tag + ".err";
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "r", stdin) || !freopen(out.c_str(), "w", stdout) ||
        !freopen(err.c_str(), "w", stderr) || chdir(dir.c_str()) != 0)
      _exit(126);
    for (const auto &e : l.env) putenv(strdup(e.c_str()));
    // The sanitizer runtime must otherwise come first among the libraries.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    if (l.address_space) {
      struct rlimit rl = {(rlim_t)l.address_space, (rlim_t)l.address_space};
      setrlimit(RLIMIT_AS, &rl);
    }
    if (l.file_size) {
      struct rlimit rl = {(rlim_t)l.file_size, (rlim_t)l.file_size};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    // One thread: the calls a run makes (counted to choose the ones to
    // break) and its address space repeat from run to run.
    std::vector<std::string> argv = l.args;
    argv.insert(argv.begin(), {"-T", "1"});
    exec_bin("vexa", argv);
  }
  return pid;
}

Outcome finish(pid_t pid, const std::string &tag) {
  Outcome o;
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) o.status = 128 + WTERMSIG(st);
  o.out = read_file(capture_dir() + "/" + tag + ".out");
  o.err = read_file(capture_dir() + "/" + tag + ".err");
  return o;
}

Outcome run(const Launch &l, const std::string &dir) {
  return finish(start(l, dir, "run"), "run");
}

std::string shown(const Launch &l) {
  std::string s;
  for (const auto &e : l.env) s += e + " ";
  s += "vexa";
  for (const auto &a : l.args) s += " " + a.substr(0, 40);
  return s;
}

std::set<std::string> entries(const std::string &dir) {
  auto v = list_dir(dir);
  return std::set<std::string>(v.begin(), v.end());
}

// The test directory holds exactly the fixtures and, when given, the disk
// directory, which must be empty.
void expect_nothing_left(const std::string &dir, std::set<std::string> fixtures,
                         const std::string &disk, const std::string &what) {
  if (!disk.empty() && path_exists(dir + "/" + disk)) {
    EXPECT_TRUE(list_dir(dir + "/" + disk).empty()) << what;
    fixtures.insert(disk);
  }
  EXPECT_EQ(entries(dir), fixtures) << what;
}

// After a failure the disk directory holds at most the last checkpoint and
// exactly the files it names (none of them the result).  Returns the
// checkpoint's path relative to dir, or "".
// The line a failed disk_run prints after its own when it keeps the
// checkpoint state.
std::string resume_line(const std::string &format, const std::string &state) {
  return "Resume with: vexa -p fw_work -o fw_out" + std::string(format == "bin" ? " -f bin" : "") +
         " restart " + state + "\n";
}

std::string expect_only_checkpoint(const std::string &dir, const std::string &what) {
  if (!path_exists(dir + "/fw_work")) return "";
  std::vector<std::string> states = state_files(dir + "/fw_work");
  EXPECT_LE(states.size(), 1u) << what;
  if (states.empty()) {
    EXPECT_TRUE(list_dir(dir + "/fw_work").empty()) << what;
    return "";
  }
  std::string state = "fw_work/" + states[0];
  std::vector<std::string> named = state_named_files(read_file(dir + "/" + state));
  EXPECT_FALSE(named.empty()) << what;
  std::set<std::string> expected = {states[0]};
  for (auto &f : named) {
    const std::string in_dir = dir + "/fw_work/";
    EXPECT_EQ(f.rfind(in_dir, 0), 0u) << f;
    expected.insert(f.substr(in_dir.size()));
  }
  EXPECT_EQ(entries(dir + "/fw_work"), expected) << what;
  return state;
}

struct PathCase {
  std::vector<std::string> args;
  std::string err;   // the whole of stderr
};

// Paths that cannot work are refused before anything is computed.
TEST(Failures, UnusablePathsAreRefusedBeforeComputing) {
  const std::string long_path(1100, 'x');
  std::vector<PathCase> cases = {
      {{"-p", "afile", "-o", "out.txt", "1000"},
       "cannot use the disk directory 'afile': Not a directory\n"},
      {{"-p", "afile/sub", "-o", "out.txt", "1000"},
       "cannot create the disk directory 'afile/sub': Not a directory\n"},
      {{"-p", long_path, "-o", "out.txt", "1000"},
       "disk path is too long (1100 characters, at most 1023): '" + long_path + "'\n"},
      {{"-p", "w", "-o", "adir", "1000"}, "cannot write the result to 'adir': Is a directory\n"},
      {{"-o", "adir", "1000"}, "cannot write the result to 'adir': Is a directory\n"},
      {{"-p", "w", "-f", "bin", "-o", "adir", "1000"},
       "cannot write the result to 'adir': Is a directory\n"},
      {{"-p", "w", "-o", "nodir/out.txt", "1000"},
       "cannot create 'nodir/out.txt': No such file or directory\n"},
      {{"-p", "w", "-f", "bin", "-o", "nodir/out.bin", "1000"},
       "cannot create 'nodir/out.bin': No such file or directory\n"},
      {{"-o", "afile/out.txt", "1000"}, "cannot create 'afile/out.txt': Not a directory\n"},
  };
  // A bin result on another file system than the disk directory cannot be
  // renamed into place.
  struct stat shm, here;
  std::string probe = make_test_dir("failures-dev");
  if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && stat(probe.c_str(), &here) == 0 &&
      shm.st_dev != here.st_dev && access("/dev/shm", W_OK) == 0) {
    std::string out = "/dev/shm/vexa-failures-" + std::to_string(getpid()) + ".bin";
    cases.push_back({{"-p", "w", "-f", "bin", "-o", out, "1000"},
                     "cannot write '" + out +
                         "': a bin result must be on the file system of the disk directory "
                         "'w'\n"});
  }
  remove_tree(probe);
  for (const auto &c : cases) {
    std::string dir = make_test_dir("failures-paths");
    ASSERT_TRUE(fopen((dir + "/afile").c_str(), "w") != nullptr);
    mkdir((dir + "/adir").c_str(), 0777);
    Launch l{c.args, {}, 0, 0};
    Outcome o = run(l, dir);
    EXPECT_EQ(o.status, 1) << shown(l);
    EXPECT_EQ(o.err, c.err) << shown(l);
    EXPECT_EQ(o.out.find("Binary Splitting"), std::string::npos) << shown(l);
    expect_nothing_left(dir, {"afile", "adir"}, "w", shown(l));
    EXPECT_TRUE(list_dir(dir + "/adir").empty()) << shown(l);
    remove_tree(dir);
  }
  for (const auto &f : list_dir("/dev/shm"))
    if (f.rfind("vexa-failures-" + std::to_string(getpid()), 0) == 0) ADD_FAILURE() << f;
}

// --- Injected disk faults ---------------------------------------------------

const char *const kOps[] = {"open", "write", "read", "fallocate", "rename"};

// 200000 digits under a 1 MiB budget keep every large number on disk.
// With raw set, the table files are opened for direct I/O.
Launch disk_run(const std::string &format, bool raw = false) {
  Launch l{{"-m", "1Mi", "-p", "fw_work", "-f", format, "-o", "fw_out", "200000"},
           {"LD_PRELOAD=" VEXA_FAULTINJECT, "VEXA_FAULT_MATCH=fw_"},
           0,
           0};
  if (raw) l.args.insert(l.args.begin(), "-D");
  return l;
}

std::map<std::string, long> parse_counts(const std::string &text) {
  std::map<std::string, long> m;
  for (const char *op : kOps) {
    size_t at = text.find(std::string(op) + "=");
    if (at != std::string::npos) m[op] = atol(text.c_str() + at + strlen(op) + 1);
  }
  return m;
}

TEST(Failures, InjectedDiskFaultsEndCleanly) {
  const std::regex one_line(
      "cannot [a-z0-9 ]+ '[^']+'( to '[^']+')?: (No space left on device|Input/output "
      "error)\n");
  struct Variant {
    const char *format;
    bool raw;
  };
  for (Variant v : {Variant{"txt", false}, Variant{"bin", false}, Variant{"txt", true}}) {
    // The sanitizer build, some twenty times slower, checks the common
    // path only.
    if (kSanitized && (v.raw || std::string(v.format) == "bin")) continue;
    const std::string format = v.format;
    // The calls a successful run makes tell which ones to break.
    std::string dir = make_test_dir("failures-faults");
    Launch base = disk_run(format, v.raw);
    base.env.push_back("VEXA_FAULT_COUNTS=" + capture_dir() + "/counts");
    Outcome ok = run(base, dir);
    ASSERT_EQ(ok.status, 0) << ok.err;
    ASSERT_TRUE(path_exists(dir + "/fw_out"));
    expect_nothing_left(dir, {"fw_out"}, "fw_work", "successful " + format + " run");
    auto counts = parse_counts(read_file(capture_dir() + "/counts"));
    remove_tree(dir);
    int k = 0;
    for (const char *op : kOps) {
      long total = counts[op];
      EXPECT_GT(total, 0) << op << " " << format;
      // The first, a middle and the last call; the other variants differ
      // only in the output step and the transfer paths: first and last.
      // The sanitizer build keeps the ends.
      std::set<long> nths = format == "txt" && !v.raw
                                ? std::set<long>{1, (total + 1) / 2, total}
                                : std::set<long>{1, total};
      if (kSanitized) nths.erase((total + 1) / 2);
      for (long n : nths) {
        if (n < 1 || n > total) continue;
        dir = make_test_dir("failures-faults");
        Launch l = disk_run(format, v.raw);
        l.env.push_back(std::string("VEXA_FAULT_OP=") + op);
        l.env.push_back("VEXA_FAULT_NTH=" + std::to_string(n));
        l.env.push_back(std::string("VEXA_FAULT_ERRNO=") + (k++ % 2 ? "EIO" : "ENOSPC"));
        Outcome o = run(l, dir);
        EXPECT_EQ(o.status, 1) << shown(l) << "\n" << o.err;
        // The failure's line, then, when a checkpoint is kept, how to
        // resume from it.
        std::string state = expect_only_checkpoint(dir, shown(l));
        std::string resume = state.empty() ? "" : resume_line(format, state);
        size_t cut = o.err.find('\n');
        std::string first = cut == std::string::npos ? o.err : o.err.substr(0, cut + 1);
        EXPECT_TRUE(std::regex_match(first, one_line)) << shown(l) << "\n" << o.err;
        EXPECT_EQ(o.err.substr(first.size()), resume) << shown(l);
        EXPECT_FALSE(path_exists(dir + "/fw_out")) << shown(l);
        remove_tree(dir);
      }
    }
  }
}

// Only a file system that cannot reserve space gets sparse files; the run
// then goes on and gives the same result.
TEST(Failures, ReservationUnsupportedFallsBackToSparseFiles) {
  std::string dir = make_test_dir("failures-sparse");
  Outcome plain = run(disk_run("txt"), dir);
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::string expected = read_file(dir + "/fw_out");
  remove_tree(dir);
  for (long n : {1, 5}) {
    dir = make_test_dir("failures-sparse");
    Launch l = disk_run("txt");
    l.env.push_back("VEXA_FAULT_OP=fallocate");
    l.env.push_back("VEXA_FAULT_NTH=" + std::to_string(n));
    l.env.push_back("VEXA_FAULT_ERRNO=EOPNOTSUPP");
    Outcome o = run(l, dir);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(read_file(dir + "/fw_out") == expected) << "fallocate " << n;
    expect_nothing_left(dir, {"fw_out"}, "fw_work", shown(l));
    remove_tree(dir);
  }
}

// A directory in which no file can be created is found out at start-up.
TEST(Failures, UnwritableDiskDirectory) {
  std::string dir = make_test_dir("failures-unwritable");
  Launch l = disk_run("txt");
  l.env.push_back("VEXA_FAULT_OP=open");
  l.env.push_back("VEXA_FAULT_NTH=1");
  l.env.push_back("VEXA_FAULT_ERRNO=EACCES");
  Outcome o = run(l, dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "cannot create files in the disk directory 'fw_work': Permission denied\n");
  EXPECT_EQ(o.out.find("Binary Splitting"), std::string::npos);
  expect_nothing_left(dir, {}, "fw_work", shown(l));
  remove_tree(dir);
  if (geteuid() != 0) {   // permissions do not stop the superuser
    dir = make_test_dir("failures-unwritable");
    mkdir((dir + "/fw_work").c_str(), 0555);
    o = run(disk_run("txt"), dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "cannot create files in the disk directory 'fw_work': Permission denied\n");
    chmod((dir + "/fw_work").c_str(), 0777);
    expect_nothing_left(dir, {}, "fw_work", "read-only disk directory");
    remove_tree(dir);
  }
}

// --- Signals ----------------------------------------------------------------

TEST(Failures, TerminationSignalsRemoveTheWorkingFiles) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    std::string dir = make_test_dir("failures-signal");
    // The run stops for good at its 20th disk write, holding its files.
    Launch l = disk_run("txt");
    l.env.push_back("VEXA_FAULT_OP=write");
    l.env.push_back("VEXA_FAULT_NTH=20");
    l.env.push_back("VEXA_FAULT_STALL=1");
    pid_t pid = start(l, dir, "signal");
    bool held = false;
    for (int i = 0; i < 3000 && !held; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      held = list_dir(dir + "/fw_work").size() >= 2;
    }
    EXPECT_TRUE(held) << "no working files seen";
    kill(pid, sig);
    Outcome o = finish(pid, "signal");
    EXPECT_EQ(o.status, 128 + sig) << o.err;
    expect_nothing_left(dir, {}, "fw_work", strsignal(sig));
    remove_tree(dir);
  }
}

// --- Checkpoints -------------------------------------------------------------

// A run that ends while writing its third checkpoint, by a signal or by a
// failing write, leaves exactly the second one and the files it names, and
// a restart from it gives the digits of pi and then leaves nothing.
TEST(Failures, InterruptedCheckpointLeavesThePreviousOne) {
  struct Case {
    int sig;   // sent while the write stalls; 0: the write fails instead
  };
  for (Case c : {Case{SIGTERM}, Case{0}}) {
    std::string what = c.sig ? strsignal(c.sig) : "failing checkpoint write";
    std::string dir = make_test_dir("failures-ckpt");
    Launch l = disk_run("txt");
    l.env.push_back("VEXA_FAULT_MATCH=-state");
    l.env.push_back("VEXA_FAULT_OP=write");
    l.env.push_back("VEXA_FAULT_NTH=3");
    Outcome o;
    if (c.sig) {
      l.env.push_back("VEXA_FAULT_STALL=1");
      pid_t pid = start(l, dir, "ckpt");
      // The third state file exists once its write has begun.
      bool held = false;
      for (int i = 0; i < 6000 && !held; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held = path_exists(dir + "/fw_work") && state_files(dir + "/fw_work").size() >= 2;
      }
      EXPECT_TRUE(held) << what << ": the third checkpoint was never begun";
      kill(pid, c.sig);
      o = finish(pid, "ckpt");
      EXPECT_EQ(o.status, 128 + c.sig) << what << "\n" << o.err;
    } else {
      o = run(l, dir);
      EXPECT_EQ(o.status, 1) << what;
      EXPECT_TRUE(std::regex_match(
          o.err, std::regex("cannot write 'fw_work/[0-9]+-state[0-9]+': No space left on device\n"
                            "Resume with: .*\n")))
          << what << "\n" << o.err;
    }
    std::string state = expect_only_checkpoint(dir, what);
    ASSERT_FALSE(state.empty()) << what;
    if (!c.sig) {
      EXPECT_EQ(o.err.substr(o.err.find('\n') + 1), resume_line("txt", state)) << what;
    }
    EXPECT_FALSE(path_exists(dir + "/fw_out")) << what;

    Launch r{{"-m", "1Mi", "-p", "fw_work", "-f", "txt", "-o", "fw_out", "restart", state},
             {},
             0,
             0};
    Outcome done = run(r, dir);
    ASSERT_EQ(done.status, 0) << what << "\n" << done.err;
    EXPECT_NE(done.out.find("Loading state\n"), std::string::npos) << what;
    expect_pi_digits(dir + "/fw_out", 200000);
    expect_nothing_left(dir, {"fw_out"}, "fw_work", what + ", restarted");
    remove_tree(dir);
  }
}

// A termination signal right after a checkpoint, before the files that only
// the older checkpoint named are deleted: the cleanup takes them with it,
// and the newest checkpoint alone is left, enough to finish the run.
TEST(Failures, TerminationRightAfterACheckpointLeavesOnlyIt) {
  for (int after : {2, 3}) {
    std::string what = "SIGTERM after checkpoint " + std::to_string(after);
    std::string dir = make_test_dir("failures-term");
    ProcessResult k = run_driver_child(
        {"-m", "1Mi", "-p", "fw_work", "-f", "txt", "-o", "fw_out", "200000"}, dir, after,
        SIGTERM);
    EXPECT_EQ(k.status, 128 + SIGTERM) << what << "\n" << k.err;
    std::string state = expect_only_checkpoint(dir, what);
    ASSERT_FALSE(state.empty()) << what;
    Outcome done =
        run(Launch{{"-m", "1Mi", "-p", "fw_work", "-f", "txt", "-o", "fw_out", "restart", state},
                   {},
                   0,
                   0},
            dir);
    ASSERT_EQ(done.status, 0) << what << "\n" << done.err;
    expect_pi_digits(dir + "/fw_out", 200000);
    expect_nothing_left(dir, {"fw_out"}, "fw_work", what + ", restarted");
    remove_tree(dir);
  }
}

// A result larger than the file-size limit fails its write like a full disk.
TEST(Failures, FileSizeLimitIsAWriteError) {
  std::string dir = make_test_dir("failures-fsize");
  Launch l{{"-o", "fw_out", "100000"}, {}, 0, 0};
  l.file_size = 50000;
  Outcome o = run(l, dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "cannot write 'fw_out': File too large\n");
  expect_nothing_left(dir, {}, "", "file size limit");
  remove_tree(dir);
}

// --- Memory -----------------------------------------------------------------

TEST(Failures, OutOfMemoryIsOneLine) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime needs the address space";
  std::string dir = make_test_dir("failures-memory");
  Launch l{{"-o", "fw_out", "100000000"}, {}, 0, 0};
  l.address_space = 16L << 20;
  Outcome o = run(l, dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(std::regex_match(
      o.err, std::regex("out of memory: cannot allocate [0-9]+ bytes \\([a-z_]+\\)\n")))
      << o.err;
  expect_nothing_left(dir, {}, "", "out of memory");
  remove_tree(dir);
}

}  // namespace

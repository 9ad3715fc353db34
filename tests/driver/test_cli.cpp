// The command line of the real program: every configuration error gives its
// one line and status 1 and creates nothing on disk.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>

#include "run_process.h"

namespace {

// The exact text expected on stdout, compared byte for byte against the program's output, so every
// character of the program's usage text, spelling included, must match this string.
const char *const kUsage =
    "Vexarion version 0.9\n"
    "usage: vexa [options] [n_digits|command] [params]\n"
    "\n"
    "Options are:\n"
    "-m n       Set max memory size to 'n' bytes\n"
    "-p path    Set disk path (default = no disk use)\n"
    "-d n       Set max disk size to 'n' bytes\n"
    "-T n       Set number of threads to 'n' (default = the largest power\n"
    "           of two not above the number of cores)\n"
    "-o file    Set output file (default = none)\n"
    "-f format  Set output format to 'format': txt, bin or digits\n"
    "           (default = txt; digits: \"3.\" and exactly n_digits digits)\n"
    "\n"
    "-a formula Use 'formula': rama or chud (default = chud)\n"
    "-b         Output binary result (default = base 10 result)\n"
    "-c         Enable final multplication and base conversion check\n"
    "-V         Verify the result with hex digits from the BBP formula\n"
    "-v         Display memory usage and statistics\n"
    "-D         Use raw disk I/Os\n"
    "-h, --help Print this text\n"
    "\n"
    "Commands are:\n"
    "calc n_digits        Pi computation\n"
    "restart file1 [...]  Restart computation from checkpoint\n"
    "split n_digits n     Generate checkpoints to split among n processes\n"
    "plan n_digits [...]  Print the RAM, disk space and disk traffic needed\n";

// Takes args by value so the caller's vector is untouched. It prepends the built binary's path as
// argv[0] and runs it in cwd, so relative paths such as "d/e" or "out" land inside the test
// directory.
ProcessResult vexa(std::vector<std::string> args, const std::string &cwd) {
  args.insert(args.begin(), bin_path("vexa"));
  return run_process(args, cwd);
}

// Help wins over everything else on the line. "-h calc 100" and "-m 1G --help 100" still give
// status 0, which shows --help is found after an option value and before any command. An
// incomplete command line prints the same text with status 1, and stderr stays empty in both
// cases.
TEST(Cli, UsageTextExactly) {
  std::string dir = make_test_dir("cli-usage");
  // Asked for: status 0; printed for an incomplete command line: status 1.
  struct UsageCase {
    std::vector<std::string> args;
    int status;
  };
  for (const auto &c : std::vector<UsageCase>{
           {{"-h"}, 0}, {{"--help"}, 0}, {{"-h", "calc", "100"}, 0},
           {{"-m", "1G", "--help", "100"}, 0}, {{}, 1}, {{"-m", "1G"}, 1}, {{"calc"}, 1},
           {{"split", "100"}, 1}, {{"restart"}, 1}}) {
    ProcessResult r = vexa(c.args, dir);
    // Only the argument count is streamed, so a failure is identified by how many words the case
    // had.
    EXPECT_EQ(r.status, c.status) << c.args.size();
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  // Checked once after all cases have run, so no case may have left anything in the shared
  // directory.
  EXPECT_TRUE(list_dir(dir).empty());
  remove_tree(dir);
}

// err is the whole expected stderr, trailing newline included, so no second line may follow.
struct ErrorCase {
  std::vector<std::string> args;
  std::string err;
};

// Every error here must be reported before anything exists on disk; "d" is
// the disk path the command line would use.
TEST(Cli, ConfigurationErrorsCreateNothing) {
  // Cases with "-p d/e -o f" pass the disk checks, so their error must still come before d/e is
  // created. Cases without -p test the check alone. "--" ends option parsing so "-50" reaches the
  // digit parser instead of the option parser. "0.4" is refused while test_config shows "0.5"
  // giving 1 digit. "1e30" and "inf" hit the limit message, but "nan" is invalid. The option
  // parser's lines start with the binary path because it prints argv[0].
  const std::vector<ErrorCase> cases = {
      {{"-m", "2K", "100"}, "Invalid unit: 'K'\n"},
      {{"-m", "3x", "100"}, "Invalid unit: 'x'\n"},
      {{"-p", "d/e", "-o", "f", "-d", "5q", "100"}, "Invalid unit: 'q'\n"},
      {{"-p", "d/e", "-o", "f", "calc", "12Kb"}, "Invalid unit: 'Kb'\n"},
      {{"-p", "d/e", "-o", "f", "split", "1z", "2"}, "Invalid unit: 'z'\n"},
      {{"-p", "d/e", "-o", "f", "-T", "6", "100"},
       "Number of threads must be a power of two\n"},
      {{"-T", "3", "100"}, "Number of threads must be a power of two\n"},
      {{"-p", "d/e", "-o", "f", "-f", "csv", "100"},
       "Invalid output format. Possible choices are: txt, bin or digits\n"},
      {{"-f", "TXT", "100"},
       "Invalid output format. Possible choices are: txt, bin or digits\n"},
      {{"-p", "d/e", "-o", "f", "-a", "pi", "100"}, "Unknown algorithm: pi\n"},
      {{"-f", "bin", "100"},
       "disk path must be set for this output format (use -p option)\n"},
      {{"-f", "bin", "-o", "x", "100"},
       "disk path must be set for this output format (use -p option)\n"},
      {{"-p", "d/e", "100"}, "output filename must be set when using disk\n"},
      {{"-p", "d/e", "-o", "f", "compute", "100"}, "Unknown command: compute\n"},
      // Digit counts: at least one, at most the limit, whole words only.
      {{"-o", "n.txt", "calc", "--", "-50"}, "Invalid number of digits: '-50'\n"},
      {{"-p", "d/e", "-o", "f", "0"}, "Invalid number of digits: '0'\n"},
      {{"calc", "0.4"}, "Invalid number of digits: '0.4'\n"},
      {{"calc", "abc"}, "Invalid number of digits: 'abc'\n"},
      {{"calc", "nan"}, "Invalid number of digits: 'nan'\n"},
      {{"-o", "f", "1e30"}, "Max number of digits limited to 2700000000000\n"},
      {{"-o", "f", "9223372036854775807"}, "Max number of digits limited to 2700000000000\n"},
      {{"-o", "f", "2700000000001"}, "Max number of digits limited to 2700000000000\n"},
      {{"calc", "inf"}, "Max number of digits limited to 2700000000000\n"},
      {{"calc", "100kx"}, "Invalid unit: 'kx'\n"},
      {{"-p", "d/e", "-o", "f", "split", "--", "-5", "2"}, "Invalid number of digits: '-5'\n"},
      {{"-p", "d/e", "-o", "f", "split", "1e30", "2"},
       "Max number of digits limited to 2700000000000\n"},
      // Option values.
      {{"-T", "abc", "100"}, "Invalid number of threads: 'abc'\n"},
      {{"-T", "2x", "100"}, "Invalid number of threads: '2x'\n"},
      {{"-T", "", "100"}, "Invalid number of threads: ''\n"},
      {{"-T", "99999999999999999999", "100"},
       "Invalid number of threads: '99999999999999999999'\n"},
      {{"-m", "-1", "100"}, "Invalid memory size: '-1'\n"},
      {{"-m", "0", "100"}, "Invalid memory size: '0'\n"},
      {{"-m", "nan", "100"}, "Invalid memory size: 'nan'\n"},
      {{"-m", "inf", "100"}, "Invalid memory size: 'inf'\n"},
      {{"-m", "1e19", "100"}, "Invalid memory size: '1e19'\n"},
      {{"-m", "2Mx", "100"}, "Invalid unit: 'Mx'\n"},
      {{"-m", "10Mix", "100"}, "Invalid unit: 'Mix'\n"},
      {{"-p", "d/e", "-o", "f", "-d", "-1", "100"}, "Invalid disk size: '-1'\n"},
      {{"-p", "d/e", "-o", "f", "-d", "0", "100"}, "Invalid disk size: '0'\n"},
      {{"-p", "d/e", "-o", "f", "-d", "nan", "100"}, "Invalid disk size: 'nan'\n"},
      {{"-p", "d/e", "-o", "f", "-d", "1Gx", "100"}, "Invalid unit: 'Gx'\n"},
      // The option parser's own line, then no computation at all.
      {{"100", "-o"}, bin_path("vexa") + ": option requires an argument -- 'o'\n"},
      {{"-o", "f", "100", "-m"}, bin_path("vexa") + ": option requires an argument -- 'm'\n"},
      {{"-x", "100"}, bin_path("vexa") + ": invalid option -- 'x'\n"},
  };
  // A fresh directory per case keeps a leftover from one case from being blamed on, or hidden by,
  // another.
  for (const auto &c : cases) {
    std::string dir = make_test_dir("cli-errors");
    ProcessResult r = vexa(c.args, dir);
    std::string shown;
    // Joins the words with spaces only for the failure messages.
    for (const auto &a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_TRUE(list_dir(dir).empty()) << shown;
    remove_tree(dir);
  }
}

// "-T 5" after "restart x" is still taken as an option, and the thread check fails before the
// restart file "x" is looked at, so the thread error is the one reported.
TEST(Cli, OptionsMayFollowTheCommandWord) {
  std::string dir = make_test_dir("cli-permute");
  ProcessResult r = vexa({"restart", "x", "-T", "5"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Number of threads must be a power of two\n");
  remove_tree(dir);
}

TEST(Cli, RamLine) {
  std::string dir = make_test_dir("cli-ram");
  ProcessResult r = vexa({"-m", "512Mi", "restart", "nofile"}, dir);
  // rfind with position 0 checks only that stdout starts with the RAM line. The status is not
  // checked, because restarting from the missing "nofile" is expected to fail after that line is
  // printed.
  EXPECT_EQ(r.out.rfind("Using 512MiB of RAM\n", 0), 0u) << r.out;
  remove_tree(dir);
}

// The bytes a "Disk size" line shows, from its 1000-based form.
double shown_disk_bytes(const std::string &out) {
  size_t at = out.find("Disk size = ");
  if (at == std::string::npos) return -1;
  char *end;
  // 12 is the length of "Disk size = ". strtod leaves end on the unit letter that follows the
  // number.
  double v = strtod(out.c_str() + at + 12, &end);
  // The units are 1000-based. For example, "20.0GB" parses to 20.0 with end on 'G', giving 2e10. A
  // unit missing from these cases leaves the number unscaled.
  switch (*end) {
    case 'k': return v * 1e3;
    case 'M': return v * 1e6;
    case 'G': return v * 1e9;
    case 'T': return v * 1e12;
    default: return v;
  }
}

TEST(Cli, DiskLineAndDirectoryCreation) {
  std::string dir = make_test_dir("cli-disk");
  // A path that does not exist yet is created first, so the line shows the
  // space its file system offers to the run (not counting blocks kept for
  // the superuser).
  ProcessResult r = vexa({"-m", "64Mi", "-p", "a/b", "-o", "out", "restart", "nofile"}, dir);
  EXPECT_NE(r.out.find("Using 64.0MiB of RAM\nDisk size = "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("B, path=a/b, raw=no\n"), std::string::npos) << r.out;
  EXPECT_TRUE(path_exists(dir + "/a/b"));
  struct statvfs st;
  // statvfs on the test directory reports the same file system that a/b was created on.
  ASSERT_EQ(statvfs(dir.c_str(), &st), 0);
  // f_bavail counts the blocks an unprivileged process may use, and f_frsize is the size of each
  // block.
  double avail = (double)st.f_frsize * (double)st.f_bavail;
  // The 2% plus 10 kB slack covers rounding in the printed value and free space changing between
  // the run and this call.
  EXPECT_NEAR(shown_disk_bytes(r.out), avail, avail * 0.02 + 1e4) << r.out;
  // With -d the line shows the given size instead of the free space, and -D turns the line's field
  // to raw=yes.
  r = vexa({"-m", "64Mi", "-D", "-d", "20G", "-p", "a/b", "-o", "out", "restart", "nofile"},
           dir);
  EXPECT_NE(r.out.find("Disk size = 20.0GB, path=a/b, raw=yes\n"), std::string::npos) << r.out;
  remove_tree(dir);
}

}  // namespace

// A short computation on two threads with numbers on disk, through the real
// program: the pool under products, the threaded binary splitting and the
// I/O thread together.  The ThreadSanitizer build (scripts/test.sh --tsan)
// runs it with the program instrumented, where any race ends the run.
#include <gtest/gtest.h>

#include "oracle.h"
#include "run_process.h"

namespace {

// The digits after "0." and the leading zeros of the top base-10^19 limb.
std::string fraction(const std::string &text) {
  const std::string head = "0.0000000000000000003", tail = "e+19";
  if (text.rfind(head, 0) != 0 || text.size() < head.size() + tail.size()) return "";
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

TEST(ThreadedRun, TwoThreadsWithDiskNumbers) {
  const int64_t digits = 300000;
  std::string dir = make_test_dir("threaded-run");
  std::string disk = dir + "/disk";
  ProcessResult r = run_process({bin_path("vexa"), "-T", "2", "-m", "1Mi", "-p", disk,
                                 "-o", "pi.txt", std::to_string(digits)},
                                dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string frac = fraction(read_file(dir + "/pi.txt"));
  ASSERT_GE((int64_t)frac.size(), digits);
  EXPECT_EQ(frac.substr(0, digits), oracle_pi_frac_digits(10, digits));
  EXPECT_TRUE(list_dir(disk).empty());
  remove_tree(dir);
}

}  // namespace

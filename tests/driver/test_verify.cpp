// Checks of the result through the driver: the BBP check (-V) agrees with
// correct results and fires on a result with one changed limb; the leading
// digits of the binary and the decimal result are checked in every run.
// Damage is done by the driver's result hook in a forked child.
#include <gtest/gtest.h>

#include <string>

#include "pi_run_util.h"

namespace {

ProcessResult vexa(std::vector<std::string> args, const std::string &cwd) {
  args.insert(args.begin(), {"-m", "1Gi"});
  return run_vexa(args, cwd);
}

// The "BBP check: hex digits a to b agree" line for a run of n digits.
std::string agree_line(int64_t n) {
  int64_t d = pi_bbp_position(pi_work_prec(n));
  return "BBP check: hex digits " + std::to_string(d + 1) + " to " +
         std::to_string(d + 32) + " agree (";
}

TEST(Verify, BbpCheckAgreesWithCorrectResults) {
  struct Case {
    int64_t digits;
    std::vector<std::string> extra;
  } cases[] = {
      {1000000, {"-T", "2"}},
      {1000000, {"-T", "1", "-a", "rama"}},
      {200000, {"-T", "4", "-b"}},
      // The result in a file of the disk directory.
      {300000, {"-T", "2", "-m", "1Mi", "-p", "work"}},
      {10000000, {"-T", "2"}},
  };
  std::string dir = make_test_dir("verify-agree");
  for (const Case &c : cases) {
    std::vector<std::string> args = {"-V", "-o", "pi.txt"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(std::to_string(c.digits));
    ProcessResult r = vexa(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(agree_line(c.digits)), std::string::npos) << r.out;
    if (c.digits == 1000000 && c.extra[1] == "2")
      expect_pi_digits(dir + "/pi.txt", c.digits);
  }
  // Without -V there is no such line.
  ProcessResult r = vexa({"-o", "pi.txt", "100000"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("BBP check"), std::string::npos);
  remove_tree(dir);
}

// Which limb of which result the hook changes: index from the top (1 for the
// limb after the point) or from the bottom.
struct Damage {
  int base;            // 16: the binary result, 10: the decimal one
  int64_t from_top;    // > 0: limb len - 1 - from_top
  int64_t from_bottom; // used when from_top is 0
  mp_limb flip;
};
Damage damage;

void damage_result(mp_float *r, int base) {
  if (base != damage.base) return;
  int64_t i = damage.from_top > 0 ? r->len - 1 - damage.from_top
                                  : damage.from_bottom;
  mpt_set(r, i, mpt_get(r, i) ^ damage.flip);
}

ProcessResult run_damaged(const Damage &dmg, std::vector<std::string> args,
                          const std::string &dir) {
  damage = dmg;
  pi_result_fault_hook = damage_result;
  args.insert(args.begin(), {"-m", "1Gi", "-o", "pi.txt"});
  ProcessResult r = run_driver_child(args, dir, 0);
  pi_result_fault_hook = nullptr;
  return r;
}

TEST(Verify, BbpCheckFiresOnOneChangedLimb) {
  std::string dir = make_test_dir("verify-bbp-fires");
  const Damage cases[] = {
      {16, 0, PI_BBP_GUARD_LIMBS + 1, mp_limb(1) << 63},
      {16, 0, PI_BBP_GUARD_LIMBS + 1, 1},
      {16, 0, PI_BBP_GUARD_LIMBS, mp_limb(1) << 63},
  };
  for (const Damage &dmg : cases)
    for (auto extra : std::vector<std::vector<std::string>>{
             {"-T", "2"}, {"-T", "1", "-b"}}) {
      std::vector<std::string> args = {"-V"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back("1000000");
      ProcessResult r = run_damaged(dmg, args, dir);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.err.find("computed wrong: hex digits "), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("differ from those of the BBP formula"),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(path_exists(dir + "/pi.txt"));
    }
  remove_tree(dir);
}

TEST(Verify, LeadingDigitsAreChecked) {
  std::string dir = make_test_dir("verify-start");
  struct Case {
    Damage dmg;
    std::vector<std::string> args;
    const char *err;
  } cases[] = {
      {{16, 1, 0, 1}, {"50000"},
       "computed wrong: the binary result does not begin with "
       "3.243F6A8885A308D3 (it begins 3.243F6A8885A308D2, exponent 1)"},
      {{16, 0, 0, 3}, {"-b", "50000"}, nullptr},   // the lowest limb: no test
      {{16, 1, 0, 1ULL << 60}, {"-b", "-T", "2", "50000"},
       "computed wrong: the binary result does not begin with "},
      {{10, 1, 0, 1}, {"50000"},
       "computed wrong: the decimal result does not begin with "
       "3.1415926535897932384 (it begins 3.1415926535897932385, exponent 1)"},
      {{10, 0, 0, 0}, {"50000"}, nullptr},
  };
  for (const Case &c : cases) {
    ProcessResult r = run_damaged(c.dmg, c.args, dir);
    if (c.err) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_FALSE(path_exists(dir + "/pi.txt"));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      unlink((dir + "/pi.txt").c_str());
    }
  }
  remove_tree(dir);
}

}  // namespace

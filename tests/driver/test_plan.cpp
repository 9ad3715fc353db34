// The reserve that keeps the resident peak within -m, and the plan: its
// figures come from the estimates the run chooses by, so they must agree
// with what a run does (its disk levels, its accounted peak).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "driver/vexa.h"
#include "run_process.h"

namespace {

constexpr int64_t MiB = int64_t(1) << 20;

TEST(Plan, ReserveForWhatTheAccountingDoesNotSee) {
  struct Case {
    int64_t budget;
    int threads;
    int64_t reserve;
  };
  const Case cases[] = {
      {256 * MiB, 2, 128 * MiB},         {1024 * MiB, 2, 320 * MiB},
      {1024 * MiB, 16, 432 * MiB},       {16384 * MiB, 4, 4176 * MiB},
      {64 * MiB, 2, 32 * MiB},           // at most half the budget
      {1 * MiB, 1, MiB / 2},             {-1, 8, 0},   // no budget, no reserve
  };
  for (const auto &c : cases) {
    EXPECT_EQ(pi_rss_reserve(c.budget, c.threads), c.reserve) << c.budget;
    EXPECT_EQ(pi_accounted_budget(c.budget, c.threads),
              c.budget < 0 ? c.budget : c.budget - c.reserve);
  }
  // The budget of the methods grows with the budget.
  int64_t last = 0;
  for (int64_t b = MiB; b < (int64_t(1) << 45); b += b / 3) {
    int64_t a = pi_accounted_budget(b, 4);
    EXPECT_GE(a, last);
    EXPECT_GE(a, b / 2);
    last = a;
  }
}

// "Depth=D, disk_level=L" of a run against the plan's level for the same
// digits, budget and threads.
TEST(Plan, DiskLevelsAreTheRunsOwn) {
  struct Case {
    const char *digits;
    const char *budget;
    const char *formula;
  };
  const Case cases[] = {
      {"300000", "256k", "rama"}, {"300000", "4Mi", "chud"}, {"1000000", "8Mi", "chud"},
      {"1000000", "64Mi", "chud"}, {"2000000", "48Mi", "rama"},
  };
  std::string dir = make_test_dir("plan-levels");
  for (const auto &c : cases) {
    ProcessResult r = run_process({bin_path("vexa"), "-T", "1", "-m", c.budget, "-a", c.formula,
                                   "-p", "work", "-o", "pi.txt", c.digits},
                                  dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Depth=[0-9]+(, disk_level=(-?[0-9]+))?")))
        << r.out;
    int run_level = m[2].matched ? atoi(m[2].str().c_str()) : -1;
    int formula = strcmp(c.formula, "rama") == 0 ? PI_FORMULA_RAMANUJAN : PI_FORMULA_CHUDNOVSKY;
    PiPlan p;
    pi_plan_compute(&p, atoll(c.digits), formula, (int64_t)llround(atof(c.budget) *
                    (strchr(c.budget, 'M') ? MiB : 1000)), 1, true);
    EXPECT_EQ(p.disk_level, run_level) << c.digits << " " << c.budget;
    remove_tree(dir + "/work");
  }
  remove_tree(dir);
}

// The accounted peak that -v prints ("total ... (X MB)" global maximum)
// against the plan's figure for a run with all the RAM it wants.
TEST(Plan, RamOnlyFigureAgainstARun) {
  std::string dir = make_test_dir("plan-ram");
  for (const char *digits : {"2000000", "5000000"}) {
    ProcessResult r = run_process({bin_path("vexa"), "-T", "1", "-v", digits}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\ntotal +[0-9.]+ +[0-9.]+ +[0-9.]+ \\(([0-9.]+) MB\\)")));
    double measured = atof(m[1].str().c_str()) * MiB;
    PiPlan p;
    pi_plan_compute(&p, atoll(digits), PI_FORMULA_CHUDNOVSKY, int64_t(1) << 40, 1, false);
    EXPECT_NEAR((double)p.ram_only / measured, 1.0, 0.25) << digits << ": " << measured;
  }
  remove_tree(dir);
}

TEST(Plan, FiguresKeepToTheBudget) {
  for (int64_t digits : {int64_t(10000000), int64_t(100000000), int64_t(1000000000)}) {
    PiPlan roomy, tight, none;
    pi_plan_compute(&roomy, digits, PI_FORMULA_CHUDNOVSKY, int64_t(1) << 40, 2, true);
    pi_plan_compute(&tight, digits, PI_FORMULA_CHUDNOVSKY, 256 * MiB, 2, true);
    pi_plan_compute(&none, digits, PI_FORMULA_CHUDNOVSKY, 64 * MiB, 2, false);
    EXPECT_EQ(roomy.ram_only, tight.ram_only);
    EXPECT_EQ(roomy.accounted_peak, roomy.ram_only);
    // With a disk directory the resident peak stays within -m.
    EXPECT_LE(tight.resident_peak, 256 * MiB) << digits;
    EXPECT_GE(tight.disk_peak, roomy.disk_peak);
    EXPECT_GE(tight.disk_written, roomy.disk_written);
    EXPECT_GT(tight.disk_read, 0);
    // Without one a tight budget is flagged.
    EXPECT_TRUE(none.over_budget) << digits;
  }
}

// The disk shares: the measured knots themselves, straight lines between
// them, no fall as the budget shrinks, and growth beyond the last knot.
TEST(Plan, DiskSharesFollowTheMeasuredKnots) {
  const int n = (int)(sizeof PI_PLAN_DISK_KNOTS / sizeof PI_PLAN_DISK_KNOTS[0]);
  for (int i = 0; i < n; i++) {
    const PiPlanDiskKnot &k = PI_PLAN_DISK_KNOTS[i];
    PiPlanDiskKnot s = pi_plan_disk_shares(k.log2_ratio);
    EXPECT_DOUBLE_EQ(s.read, k.read) << i;
    EXPECT_DOUBLE_EQ(s.written, k.written) << i;
    EXPECT_DOUBLE_EQ(s.peak, k.peak) << i;
    if (i + 1 < n) {
      const PiPlanDiskKnot &b = PI_PLAN_DISK_KNOTS[i + 1];
      PiPlanDiskKnot m = pi_plan_disk_shares((k.log2_ratio + b.log2_ratio) / 2);
      EXPECT_DOUBLE_EQ(m.read, (k.read + b.read) / 2) << i;
      EXPECT_DOUBLE_EQ(m.written, (k.written + b.written) / 2) << i;
    }
  }
  PiPlanDiskKnot last = pi_plan_disk_shares(-10);
  for (double x = -10; x < 8; x += 0.125) {
    PiPlanDiskKnot s = pi_plan_disk_shares(x);
    EXPECT_GE(s.read, last.read) << x;
    EXPECT_GE(s.written, last.written) << x;
    EXPECT_GE(s.peak, last.peak) << x;
    EXPECT_GT(s.read, s.written) << x;
    last = s;
  }
  EXPECT_EQ(pi_plan_disk_shares(-20).read, PI_PLAN_DISK_KNOTS[0].read);
  EXPECT_GT(pi_plan_disk_shares(3).read, 2 * PI_PLAN_DISK_KNOTS[n - 1].read);
  EXPECT_EQ(pi_plan_disk_shares(3).peak, PI_PLAN_DISK_KNOTS[n - 1].peak);
}

TEST(Plan, CommandPrintsATableAndCreatesNothing) {
  std::string dir = make_test_dir("plan-cmd");
  ProcessResult r = run_process({bin_path("vexa"), "-T", "2", "-m", "256Mi", "-p", "new/dir",
                                 "plan", "1e6", "1e8"},
                                dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Plan: formula=Chudnovsky, threads=2, RAM budget=256MiB (methods: "
                        "128MiB, 128MiB kept for what the accounting does not see), disk=new/dir\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\n       1000000 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n     100000000 "), std::string::npos) << r.out;
  EXPECT_TRUE(list_dir(dir).empty());
  r = run_process({bin_path("vexa"), "plan", "2x"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Invalid unit: 'x'\n");
  r = run_process({bin_path("vexa"), "plan"}, dir);
  EXPECT_EQ(r.status, 1);
  remove_tree(dir);
}

}  // namespace

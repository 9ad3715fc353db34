// Size arguments, size display and the default RAM budget.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "driver/vexa.h"
#include "run_process.h"

namespace {

// Decimal suffixes k, M, G, T and binary ones Ki, Mi, Gi, Ti scale the number, and exponent form
// is accepted. Text after a binary unit is ignored ("10Mix" gives 10 MiB). Fractions round to
// nearest: 0.4 gives 0 and 0.5 gives 1. Empty text gives 0.
TEST(Sizes, ParseSize) {
  const struct {
    const char *text;
    int64_t value;
  } cases[] = {
      {"1000000", 1000000},    {"1M", 1000000},         {"1e6", 1000000},
      {"1Mi", 1048576},        {"512Mi", 536870912},    {"10Mix", 10485760},
      {"1.5k", 1500},          {"2Ki", 2048},           {"3G", 3000000000LL},
      {"3Gi", 3221225472LL},   {"2T", 2000000000000LL}, {"1Ti", 1099511627776LL},
      {"2700000000000", 2700000000000LL},              {"0.4", 0},
      {"0.5", 1},              {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_size(c.text), c.value) << c.text;
}

// An unknown unit exits with code 1 and quotes everything after the number. Capital K is not a
// unit, so "2K" fails.
TEST(Sizes, ParseSizeRejectsUnits) {
  EXPECT_EXIT(parse_size("2K"), testing::ExitedWithCode(1), "^Invalid unit: 'K'\n$");
  EXPECT_EXIT(parse_size("3x"), testing::ExitedWithCode(1), "^Invalid unit: 'x'\n$");
  EXPECT_EXIT(parse_size("abc"), testing::ExitedWithCode(1), "^Invalid unit: 'abc'\n$");
}

// Values from 1000 move to the next unit even below 1024, so 1000 gives 0.97Ki. Digits are
// truncated to three significant figures: 10239/1024 = 9.999 gives 9.99Ki, and 1023999 gives 999Ki
// rather than 1000Ki.
TEST(Sizes, FormatBinary) {
  const struct {
    uint64_t v;
    const char *text;
  } cases[] = {
      {0, "0"},                 {999, "999"},           {1000, "0.97Ki"},
      {1024, "1.00Ki"},         {10239, "9.99Ki"},      {10240, "10.0Ki"},
      {102400, "100Ki"},        {1023999, "999Ki"},     {1024000, "0.97Mi"},
      {1048576, "1.00Mi"},      {536870912, "512Mi"},   {1937768448, "1.80Gi"},
      {1099511627776ULL, "1.00Ti"},
      {5000ULL << 40, "5000Ti"},  // the largest unit never grows further
  };
  char buf[32];
  for (const auto &c : cases)
    EXPECT_STREQ(format_size_bin(buf, sizeof buf, c.v), c.text) << c.v;
}

// Decimal display truncates the same way: 99999 gives 99.9k.
TEST(Sizes, FormatDecimal) {
  const struct {
    uint64_t v;
    const char *text;
  } cases[] = {
      {999, "999"},       {1000, "1.00k"},        {1073741824, "1.07G"},
      {99999, "99.9k"},   {123456789, "123M"},    {20000000000ULL, "20.0G"},
      {7000000000000000ULL, "7000T"},
  };
  char buf[32];
  for (const auto &c : cases)
    EXPECT_STREQ(format_size_dec(buf, sizeof buf, c.v), c.text) << c.v;
}

// Rewrites the same path on each call, so each case in one test replaces the file before the last.
std::string write_meminfo(const std::string &dir, const std::string &text) {
  std::string path = dir + "/meminfo";
  std::ofstream(path) << text;
  return path;
}

// Only an exact MemTotal key counts (MemTotalX is skipped). Its kB value is multiplied by 1024:
// 2097152 kB gives 2 GiB.
TEST(Sizes, TotalMemoryAndDefaultBudget) {
  std::string dir = make_test_dir("meminfo");
  std::string p = write_meminfo(
      dir, "# comment\nMemFree:     1000 kB\nMemTotalX: 5 kB\nMemTotal:    2097152 kB  \n");
  EXPECT_EQ(get_total_mem_file(p.c_str()), 2147483648LL);
  char buf[32];
  EXPECT_STREQ(format_size_bin(buf, sizeof buf,
                               pi_default_mem_budget(get_total_mem_file(p.c_str()))),
               "1.80Gi");
  // A 150 MiB total yields a 1 GiB budget, the same as an unknown total (-1) below.
  p = write_meminfo(dir, "MemTotal: 153600 kB\n");
  EXPECT_EQ(pi_default_mem_budget(get_total_mem_file(p.c_str())), 1073741824);
  p = write_meminfo(dir, "MemTotal: 0x400 kB\n");   // automatic base
  EXPECT_EQ(get_total_mem_file(p.c_str()), 1024 * 1024);
  // A missing MemTotal line and a missing file both give -1.
  p = write_meminfo(dir, "MemFree: 1 kB\n");
  EXPECT_EQ(get_total_mem_file(p.c_str()), -1);
  EXPECT_EQ(get_total_mem_file((dir + "/none").c_str()), -1);
  EXPECT_EQ(pi_default_mem_budget(-1), 1073741824);
  EXPECT_GT(get_total_mem(), 0);
  remove_tree(dir);
}

TEST(Sizes, DiskFree) {
  std::string dir = make_test_dir("diskfree");
  EXPECT_GT(get_disk_free(dir.c_str()), 0);
  // A path under a directory that does not exist gives -1.
  EXPECT_EQ(get_disk_free((dir + "/missing/x").c_str()), -1);
  remove_tree(dir);
}

}  // namespace

// The timer's report formatting, command-line extraction and, on Linux, the
// quoting and splitting of command lines by its process layer.  The tool's
// own sources are compiled in: the tool shares no library with anything.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../tools/timer/timer_report.cpp"
#include "../../tools/timer/winlayer_linux.cpp"

namespace {

// The cases show both values shifted right together while a exceeds 2^56, keeping a * 100 within
// 64 bits, and a zero reference giving 0. For 2^60 of 2^61, four shifts give 2^56 of 2^57, so 50.
// UINT64_MAX needs eight shifts, which turn 255 into 0.
TEST(TimerReport, PercentHalvesLargeValuesWithTheirReference) {
  struct {
    uint64_t a, b, want;
  } cases[] = {
      {0, 0, 0},
      {5, 0, 0},
      {50, 200, 25},
      {1, 3, 33},
      {2, 1, 200},
      {1ull << 56, 1ull << 56, 100},  // at the limit: no halving
      {1ull << 60, 1ull << 61, 50},
      // Halving once makes the reference 1: 2^56 * 100, where the exact
      // quotient 2^57 * 100 / 3 would be 4803839602528529066.
      {1ull << 57, 3, 7205759403792793600ull},
      {UINT64_MAX, UINT64_MAX, 100},
      {UINT64_MAX, 255, 0},  // the reference halves to 0
  };
  for (const auto &c : cases)
    EXPECT_EQ(timer_percent(c.a, c.b), c.want) << c.a << " of " << c.b;
}

// Bytes round up to MiB, so 1048577 gives 2. UINT64_MAX must give 2^44, the ceiling of (2^64 - 1)
// / 2^20, so the rounding may not wrap around.
TEST(TimerReport, MemoryRoundsUpToWholeMiB) {
  struct {
    uint64_t bytes, mib;
  } cases[] = {{0, 0},       {1, 1},         {1048576, 1},          {1048577, 2},
               {2097152, 2}, {3145727, 3},   {UINT64_MAX, 1ull << 44}};
  for (const auto &c : cases) EXPECT_EQ(timer_mib(c.bytes), c.mib) << c.bytes;
  char buf[64];
  // The arguments are the buffer, the offset to write at and the capacity, and the result is the
  // new length. The item is four spaces, the name, the count in seven columns and MB.
  size_t n = timer_format_memory_item(buf, 0, sizeof buf, "Physical Memory", 1048577);
  EXPECT_EQ(std::string(buf, n), "    Physical Memory =      2 MB");
}

// Values are in 100 ns units: 12345678 is 1.2345678 s, shown truncated as 1.234. 9999999 of
// 10000000 truncates to 0.999 s and 99%. Larger numbers widen the columns rather than being cut.
TEST(TimerReport, TimeLineColumns) {
  struct {
    uint64_t value, reference;
    const char *want;
  } cases[] = {
      {12345678, 0, "\nKernel  Time =     1.234 =    0%"},
      {0, 0, "\nKernel  Time =     0.000 =    0%"},
      {9999999, 10000000, "\nKernel  Time =     0.999 =   99%"},
      {1234560000000ull, 1234560000000ull, "\nKernel  Time =123456.000 =  100%"},
      {12345670000000ull, 1000000000, "\nKernel  Time =1234567.000 =1234567%"},
  };
  for (const auto &c : cases) {
    char buf[128];
    // Filling with x first proves that the terminator after the returned length is actually
    // written.
    memset(buf, 'x', sizeof buf);
    size_t n = timer_format_time_line(buf, 0, sizeof buf, "Kernel  Time", c.value, c.reference);
    EXPECT_EQ(std::string(buf, n), c.want);
    EXPECT_EQ(buf[n], '\0');
  }
  // Output stops at the capacity.
  char small[8];
  volatile size_t cap = sizeof small;  // a run-time size, as the truncation is meant
  size_t n = timer_format_time_line(small, 0, cap, "Kernel  Time", 0, 0);
  // A capacity of 8 leaves room for 7 characters and the terminator.
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(std::string(small), "\nKernel");
}

TEST(TimerReport, FullReportWithAndWithoutMemory) {
  timer_report r;
  memset(&r, 0, sizeof r);
  r.times_ok = true;
  // Global Time is exit_time minus creation: 40000000 units, or 4 s. Kernel 1 s and user 2 s give
  // 25% and 50%, and their sum is the 3 s process time.
  r.creation = 1000;
  r.exit_time = 1000 + 40000000;  // 4 s
  r.kernel = 10000000;            // 1 s
  r.user = 20000000;              // 2 s
  r.memory_ok = true;
  r.peak_virtual = 100u << 20;
  r.peak_physical = 1;
  char buf[TIMER_REPORT_CAP];
  size_t n = timer_format_report(buf, sizeof buf, &r);
  EXPECT_EQ(std::string(buf, n),
            "\nKernel  Time =     1.000 =   25%"
            "\nUser    Time =     2.000 =   50%"
            "\nProcess Time =     3.000 =   75%    Virtual  Memory =    100 MB"
            "\nGlobal  Time =     4.000 =  100%    Physical Memory =      1 MB");
  r.memory_ok = false;
  n = timer_format_report(buf, sizeof buf, &r);
  EXPECT_EQ(std::string(buf, n),
            "\nKernel  Time =     1.000 =   25%"
            "\nUser    Time =     2.000 =   50%"
            "\nProcess Time =     3.000 =   75%"
            "\nGlobal  Time =     4.000 =  100%");
  // Without process times only the tick count remains.
  r.times_ok = false;
  r.memory_ok = true;
  // Without times the memory items are dropped even with memory_ok set. 1500 ms prints as 1.500,
  // under a label spaced differently from the full report's.
  r.elapsed_ms = 1500;
  n = timer_format_report(buf, sizeof buf, &r);
  EXPECT_EQ(std::string(buf, n), "\nGlobal Time  =     1.500 =  100%");
}

// The result is the raw line after the tool's own name and the whitespace that follows it, with
// trailing whitespace kept. An unterminated quote swallows the whole line and leaves nothing for
// the child.
TEST(TimerCommandLine, ChildPartIsTheRestAfterTheFirstToken) {
  struct {
    const wchar_t *raw, *child;
  } cases[] = {
      {L"timer prog a b", L"prog a b"},
      {L" \t timer \t prog", L"prog"},
      {L"timer", L""},
      {L"timer   ", L""},
      {L"timer prog  trailing  ", L"prog  trailing  "},
      {L"timer\tprog", L"prog"},
      // Spaces inside quotes do not end the tool's own name; every quote
      // toggles, wherever it stands.
      {L"\"C:\\my tools\\timer.exe\" \"C:\\a b\\p.exe\" x \"y z\"",
       L"\"C:\\a b\\p.exe\" x \"y z\""},
      {L"ti\"m e\"r prog", L"prog"},
      {L"\"unterminated prog", L""},
      {L"timer \"\" x", L"\"\" x"},
  };
  for (const auto &c : cases) {
    const wchar_t *got = timer_child_command_line(c.raw);
    EXPECT_TRUE(wcscmp(got, c.child) == 0)
        << "raw \"" << std::wstring(c.raw).size() << " chars\"";
  }
}

// Splits a wide command line into a null-terminated array of byte strings. A null array counts as
// no arguments, and winlayer_free_argv releases the array.
std::vector<std::string> split(const std::wstring &cmd) {
  std::vector<std::string> out;
  char **argv = winlayer_split_command_line(cmd.c_str());
  for (char **a = argv; a && *a; a++) out.push_back(*a);
  winlayer_free_argv(argv);
  return out;
}

// Each byte becomes one wide character with no decoding, so bytes above 0x7f map to code points
// below 0x100.
std::wstring widen(const std::string &s) {
  std::wstring w;
  for (unsigned char c : s) w.push_back((wchar_t)c);
  return w;
}

// Each list is quoted word by word, joined with single spaces and split again. It must come back
// unchanged, including an empty word, control characters and raw non-ASCII bytes.
TEST(TimerLayer, QuotingRoundTrips) {
  const std::vector<std::vector<std::string>> cases = {
      {"prog"},
      {"prog", "a", "b"},
      {"/dir with space/prog", "two words", ""},
      {"prog", "quote\"inside", "\"", "\"\""},
      {"prog", "back\\slash", "trail\\", "trail\\\\", "a b\\", "\\\"", "\\\\\"x"},
      {"prog", "tab\there", "new\nline", "\xc3\xa9t\xc3\xa9", "\x7f\xff"},
  };
  for (const auto &args : cases) {
    std::wstring line;
    for (size_t i = 0; i < args.size(); i++) {
      if (i) line.push_back(L' ');
      winlayer_quote_argument(&line, args[i].c_str(), i == 0);
    }
    EXPECT_EQ(split(line), args) << "first argument " << args[0];
  }
}

TEST(TimerLayer, QuotingAndSplittingFollowTheUsualRules) {
  struct {
    const char *arg;
    const char *quoted;
  } quoted[] = {
      {"plain", "plain"},     {"", "\"\""},          {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""}, {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a b\\", "\"a b\\\\\""}, {"c:\\x\\y", "c:\\x\\y"},
  };
  // Quotes are added only around a space or an empty word, and backslashes are doubled only where
  // a quote follows, embedded or closing, so c:\x\y stays as it is.
  for (const auto &q : quoted) {
    std::wstring line;
    winlayer_quote_argument(&line, q.arg, false);
    EXPECT_EQ(line, widen(q.quoted)) << q.arg;
  }
  struct {
    const char *line;
    std::vector<std::string> args;
  } splits[] = {
      {"prog a\\\\b \"c d\" \"e\\\"f\" g\"\"h", {"prog", "a\\\\b", "c d", "e\"f", "gh"}},
      {"\"C:\\my prog\\p.exe\" x", {"C:\\my prog\\p.exe", "x"}},
      {"p a\\\\\\\\\"b c\"", {"p", "a\\\\b c"}},
      {"p \"a \"\"quoted\"\" word\"", {"p", "a \"quoted\" word"}},
      {"  p  \t x  ", {"p", "x"}},
      {"", {}},
  };
  // In splitting, 2n backslashes before a quote give n and the quote toggles: four and a quote
  // yield a\\b c. Backslashes elsewhere stay literal, a doubled quote inside quotes is a literal
  // quote, and an empty pair inside a word vanishes.
  for (const auto &s : splits) EXPECT_EQ(split(widen(s.line)), s.args) << s.line;
}

TEST(TimerLayer, MemoryQueryIsFoundByItsNames) {
  HMODULE kernel = GetModuleHandleW(L"KERNEL32.DLL");
  ASSERT_NE(kernel, nullptr);
  EXPECT_NE(GetProcAddress(kernel, "K32GetProcessMemoryInfo"), nullptr);
  EXPECT_EQ(GetProcAddress(kernel, "GetProcessMemoryInfo"), nullptr);
  HMODULE psapi = LoadLibraryW(L"Psapi.dll");
  ASSERT_NE(psapi, nullptr);
  EXPECT_NE(GetProcAddress(psapi, "GetProcessMemoryInfo"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"user32.dll"), nullptr);
  EXPECT_EQ(LoadLibraryW(L"nosuch.dll"), nullptr);
}

}  // namespace

// timer: runs a program with the rest of its own command line and reports the
// program's kernel, user, process and wall-clock times and its peak memory.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "timer_report.h"
#include "winlayer.h"

#define TIMER_BANNER "Timer 14.00 - process times and peak memory of a program"
// Exit code when the child cannot be started or its exit code is unknown.
#define TIMER_FAILURE_CODE 999

typedef BOOL(WINAPI *memory_query_fn)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);

// Interrupts and breaks are meant for the child; the timer outlives them to
// report on it.
static BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

static uint64_t filetime_units(const FILETIME &ft) {
  return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

// The process-status query, exported by kernel32.dll on current systems and
// by Psapi.dll on older ones.
static memory_query_fn find_memory_query(void) {
  FARPROC f = NULL;
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel) f = GetProcAddress(kernel, "K32GetProcessMemoryInfo");
  if (!f) {
    HMODULE psapi = LoadLibraryW(L"Psapi.dll");
    if (psapi) f = GetProcAddress(psapi, "GetProcessMemoryInfo");
  }
  return (memory_query_fn)(void *)f;
}

int main(int argc, char **) {
  if (argc == 1) {
    printf("%s\n", TIMER_BANNER);
    printf("Usage: timer program [parameter1] [parameter2] ...\n");
    return 0;
  }
  SetConsoleCtrlHandler(ignore_console_event, TRUE);

  const WCHAR *child = timer_child_command_line(GetCommandLineW());
  // CreateProcessW may write into the command line, so it gets its own copy.
  WCHAR *command_line = (WCHAR *)malloc(sizeof(WCHAR) * ((size_t)lstrlenW(child) + 1));
  if (!command_line) return TIMER_FAILURE_CODE;
  lstrcpyW(command_line, child);

  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  memset(&info, 0, sizeof info);
  DWORD t0 = GetTickCount();
  if (!CreateProcessW(NULL, command_line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) {
    printf("\nCan't find program. Error code = %d\n", (int)GetLastError());
    free(command_line);
    return TIMER_FAILURE_CODE;
  }
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);

  timer_report report;
  memset(&report, 0, sizeof report);
  FILETIME creation, exit_time, kernel, user;
  report.times_ok = GetProcessTimes(info.hProcess, &creation, &exit_time, &kernel, &user) != 0;
  if (report.times_ok) {
    report.creation = filetime_units(creation);
    report.exit_time = filetime_units(exit_time);
    report.kernel = filetime_units(kernel);
    report.user = filetime_units(user);
  }
  DWORD t1 = GetTickCount();
  report.elapsed_ms = t1 - t0;

  int exit_code;
  DWORD code;
  if (GetExitCodeProcess(info.hProcess, &code)) {
    exit_code = (int)code;
    if (exit_code != 0) printf("\nExit code: %d\n", exit_code);
  } else {
    printf("\nGetExitCodeProcess error\n");
    exit_code = TIMER_FAILURE_CODE;
  }

  PROCESS_MEMORY_COUNTERS counters;
  memset(&counters, 0, sizeof counters);
  memory_query_fn query = find_memory_query();
  if (query) report.memory_ok = query(info.hProcess, &counters, sizeof counters) != 0;
  if (report.memory_ok) {
    report.peak_virtual = counters.PeakPagefileUsage;
    report.peak_physical = counters.PeakWorkingSetSize;
  }
  CloseHandle(info.hProcess);
  printf("\n");

  char text[TIMER_REPORT_CAP];
  timer_format_report(text, sizeof text, &report);
  printf("%s", text);
  printf("\n");
  free(command_line);
  return exit_code;
}

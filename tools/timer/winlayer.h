// The console and process calls of the timer.  On Windows they are the system
// calls themselves; elsewhere this header declares a small layer of the same
// names and meanings implemented on POSIX processes (winlayer_linux.cpp).
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

typedef int BOOL;
typedef uint32_t DWORD;
typedef wchar_t WCHAR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef size_t SIZE_T;
typedef void *HANDLE;
typedef void *HMODULE;
typedef void *LPVOID;
typedef void (*FARPROC)(void);
#define WINAPI
#define TRUE 1
#define FALSE 0

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_FAILED 0xFFFFFFFFu

// System error codes reported through GetLastError.
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_ENVIRONMENT 10u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_BAD_EXE_FORMAT 193u

// Console control events passed to a handler.
#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u

// A point in time or a duration in 100-nanosecond units; points count from
// 1601-01-01 UTC.
typedef struct {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

// Only cb is read; the other fields exist so that code written for the system
// record compiles unchanged.
typedef struct {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars;
  DWORD dwFillAttribute, dwFlags;
  uint16_t wShowWindow, cbReserved2;
  unsigned char *lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Memory counters of a process in bytes.  Filled: PeakPagefileUsage (peak
// virtual size), PeakWorkingSetSize (peak resident size); the others are 0.
typedef struct {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
} PROCESS_MEMORY_COUNTERS, *PPROCESS_MEMORY_COUNTERS;

typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD ctrl_type);

// The process command line: the program's arguments joined by spaces, each
// quoted when it holds a space, a tab or a double quote or is empty (inside
// quotes, a double quote is written \" and the backslashes before a double
// quote or the closing quote are doubled).  The first argument is quoted
// without escapes, as a program name is.  The string lives until exit.
LPWSTR GetCommandLineW(void);

// add = TRUE: from now on interrupt (SIGINT, as CTRL_C_EVENT) and quit
// (SIGQUIT, as CTRL_BREAK_EVENT) signals call handler; when it returns FALSE
// the signal takes its default action.  Signals ignored when the program
// started stay ignored.  A started program gets the default action again.
// add = FALSE restores the previous handling.  Only one handler is kept.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

int lstrlenW(LPCWSTR s);
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);

// Milliseconds of a monotonic clock, wrapping at 2^32.
DWORD GetTickCount(void);

// Starts the program named by command_line, which is split into arguments by
// the rules GetCommandLineW quotes with; the first argument is looked up
// through PATH unless it holds a '/'.  application_name must be null; the
// security attributes, inheritance flag, creation flags, environment and
// directory arguments are ignored (the child inherits the caller's).  On
// success fills info (the process and a thread handle, both to be closed with
// CloseHandle) and returns TRUE; otherwise returns FALSE and GetLastError
// tells why (ERROR_FILE_NOT_FOUND when the program does not exist).
BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line,
                    void *process_attributes, void *thread_attributes,
                    BOOL inherit_handles, DWORD creation_flags, LPVOID environment,
                    LPCWSTR current_directory, LPSTARTUPINFOW startup_info,
                    LPPROCESS_INFORMATION info);

// Waits until the process ends (timeout must be INFINITE).  Returns
// WAIT_OBJECT_0, or WAIT_FAILED on a bad handle or timeout.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout);

// Creation and exit time, kernel and user time of an ended process.  FALSE
// while it runs.
BOOL GetProcessTimes(HANDLE process, LPFILETIME creation, LPFILETIME exit_time,
                     LPFILETIME kernel, LPFILETIME user);

// The exit status of an ended process; 128 + the signal number when a signal
// ended it.  FALSE while it runs.
BOOL GetExitCodeProcess(HANDLE process, DWORD *exit_code);

DWORD GetLastError(void);
BOOL CloseHandle(HANDLE handle);

// Module lookup for the memory query: "kernel32.dll" is always loaded and
// "Psapi.dll" can be loaded (names compared without case); both export the
// query, as "K32GetProcessMemoryInfo" and "GetProcessMemoryInfo".
HMODULE GetModuleHandleW(LPCWSTR name);
HMODULE LoadLibraryW(LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, const char *name);

// The memory query: peak virtual size and peak resident size of an ended
// process.  The virtual peak is taken while the process exits, so the query
// fails (FALSE) for a process whose exit could not be observed, for instance
// one killed by a signal.
BOOL K32GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb);

// The command-line quoting of GetCommandLineW and its inverse, the splitting
// of CreateProcessW, on byte strings (every WCHAR holds one byte 0-255).
// winlayer_quote_argument appends one quoted argument (program_name: no
// escapes) to out; winlayer_split_command_line returns a malloc'ed
// null-terminated array of malloc'ed strings, freed by winlayer_free_argv.
#include <string>
void winlayer_quote_argument(std::wstring *out, const char *arg, bool program_name);
char **winlayer_split_command_line(LPCWSTR command_line);
void winlayer_free_argv(char **argv);
#endif

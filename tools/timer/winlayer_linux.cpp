// The timer's console and process calls on Linux.  A process handle owns a
// traced child: the child is started under ptrace with an exit stop, so that
// its peak virtual size can still be read from /proc while its address space
// exists; times and the resident peak come from wait4 when it is reaped.
#include "winlayer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

// 100-nanosecond units between 1601-01-01 and 1970-01-01.
static const uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;
static const uint64_t UNITS_PER_SECOND = 10000000ull;

static DWORD last_error;

DWORD GetLastError(void) { return last_error; }

// ---------------------------------------------------------------- strings

int lstrlenW(LPCWSTR s) { return s ? (int)wcslen(s) : 0; }

LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src) { return wcscpy(dst, src); }

static bool is_blank(WCHAR c) { return c == L' ' || c == L'\t'; }

void winlayer_quote_argument(std::wstring *out, const char *arg, bool program_name) {
  const unsigned char *s = (const unsigned char *)arg;
  bool needs_quotes = *s == 0;
  for (const unsigned char *p = s; *p; p++)
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '"') needs_quotes = true;
  if (program_name) {
    // A program name cannot be escaped: its quotes only group, so any quote
    // in it is dropped (the name is never used to start anything).
    if (needs_quotes) out->push_back(L'"');
    for (const unsigned char *p = s; *p; p++)
      if (*p != '"') out->push_back((WCHAR)*p);
    if (needs_quotes) out->push_back(L'"');
    return;
  }
  if (!needs_quotes) {
    for (const unsigned char *p = s; *p; p++) out->push_back((WCHAR)*p);
    return;
  }
  out->push_back(L'"');
  for (const unsigned char *p = s;; p++) {
    size_t backslashes = 0;
    while (*p == '\\') {
      backslashes++;
      p++;
    }
    if (*p == 0) {
      // Before the closing quote every backslash is doubled.
      out->append(2 * backslashes, L'\\');
      break;
    }
    if (*p == '"') {
      out->append(2 * backslashes + 1, L'\\');
      out->push_back(L'"');
    } else {
      out->append(backslashes, L'\\');
      out->push_back((WCHAR)*p);
    }
  }
  out->push_back(L'"');
}

char **winlayer_split_command_line(LPCWSTR cmd) {
  std::vector<std::string> args;
  const WCHAR *p = cmd;
  while (is_blank(*p)) p++;
  if (*p) {
    // The program name: quotes group and are removed, backslashes are plain.
    std::string name;
    bool quoted = false;
    for (; *p && (quoted || !is_blank(*p)); p++) {
      if (*p == L'"') quoted = !quoted;
      else name.push_back((char)*p);
    }
    args.push_back(name);
  }
  for (;;) {
    while (is_blank(*p)) p++;
    if (!*p) break;
    std::string arg;
    bool quoted = false;
    while (*p && (quoted || !is_blank(*p))) {
      size_t backslashes = 0;
      while (*p == L'\\') {
        backslashes++;
        p++;
      }
      if (*p == L'"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg.push_back('"');
        } else if (quoted && p[1] == L'"') {
          arg.push_back('"');  // "" inside quotes is a literal quote
          p++;
        } else {
          quoted = !quoted;
        }
        p++;
      } else {
        arg.append(backslashes, '\\');
        if (*p && (quoted || !is_blank(*p))) arg.push_back((char)*p++);
      }
    }
    args.push_back(arg);
  }
  char **argv = (char **)calloc(args.size() + 1, sizeof(char *));
  if (!argv) return NULL;
  for (size_t i = 0; i < args.size(); i++) {
    argv[i] = strdup(args[i].c_str());
    if (!argv[i]) {
      winlayer_free_argv(argv);
      return NULL;
    }
  }
  return argv;
}

void winlayer_free_argv(char **argv) {
  if (!argv) return;
  for (char **a = argv; *a; a++) free(*a);
  free(argv);
}

// The arguments of this process as the kernel keeps them.
LPWSTR GetCommandLineW(void) {
  static std::wstring command_line;
  static bool built = false;
  if (built) return command_line.data();
  built = true;
  std::string raw;
  FILE *f = fopen("/proc/self/cmdline", "rb");
  if (f) {
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, k);
    fclose(f);
  }
  size_t start = 0;
  bool first = true;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!first) command_line.push_back(L' ');
    winlayer_quote_argument(&command_line, raw.substr(start, end - start).c_str(), first);
    first = false;
    start = end + 1;
  }
  return command_line.data();
}

// ---------------------------------------------------------------- console

static PHANDLER_ROUTINE ctrl_handler;
static struct sigaction saved_int, saved_quit;
static bool ctrl_installed;

static void on_console_signal(int sig) {
  int saved_errno = errno;
  PHANDLER_ROUTINE h = ctrl_handler;
  if (!h || !h(sig == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT)) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
  errno = saved_errno;
}

static void catch_unless_ignored(int sig, struct sigaction *saved) {
  sigaction(sig, NULL, saved);
  if (saved->sa_handler == SIG_IGN) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_console_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, NULL);
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (!add) {
    if (ctrl_installed) {
      sigaction(SIGINT, &saved_int, NULL);
      sigaction(SIGQUIT, &saved_quit, NULL);
      ctrl_installed = false;
    }
    ctrl_handler = NULL;
    return TRUE;
  }
  ctrl_handler = handler;
  if (!ctrl_installed) {
    catch_unless_ignored(SIGINT, &saved_int);
    catch_unless_ignored(SIGQUIT, &saved_quit);
    ctrl_installed = true;
  }
  return TRUE;
}

// ---------------------------------------------------------------- clocks

static uint64_t clock_units(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return (uint64_t)ts.tv_sec * UNITS_PER_SECOND + (uint64_t)ts.tv_nsec / 100;
}

DWORD GetTickCount(void) { return (DWORD)(clock_units(CLOCK_MONOTONIC) / 10000); }

static void to_filetime(uint64_t units, LPFILETIME ft) {
  ft->dwLowDateTime = (DWORD)units;
  ft->dwHighDateTime = (DWORD)(units >> 32);
}

static uint64_t timeval_units(const struct timeval &tv) {
  return (uint64_t)tv.tv_sec * UNITS_PER_SECOND + (uint64_t)tv.tv_usec * 10;
}

// ---------------------------------------------------------------- processes

enum handle_kind { HANDLE_PROCESS = 0x50524f43, HANDLE_THREAD = 0x54485244 };

struct process_record {
  int kind;              // handle_kind
  pid_t pid;
  bool ended;            // reaped: the fields below are valid
  int wait_status;
  struct rusage usage;
  uint64_t created;      // FILETIME units (wall clock)
  uint64_t started_mono; // monotonic clock at creation, for the exit time
  uint64_t ended_mono;
  bool have_vm_peak;     // read at the exit stop
  uint64_t vm_peak;      // bytes
};

struct thread_record {
  int kind;
};

static process_record *as_process(HANDLE h) {
  process_record *p = (process_record *)h;
  return p && p->kind == HANDLE_PROCESS ? p : NULL;
}

// errno of a failed start as a system error code.
static DWORD start_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
    case EINVAL:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case E2BIG:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Peak virtual size of a live process from /proc/<pid>/status (VmPeak, kB).
static bool read_vm_peak(pid_t pid, uint64_t *bytes) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *f = fopen(path, "r");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (fgets(line, sizeof line, f)) {
    unsigned long long kb;
    if (sscanf(line, "VmPeak: %llu kB", &kb) == 1) {
      *bytes = (uint64_t)kb * 1024;
      found = true;
      break;
    }
  }
  fclose(f);
  return found;
}

// Waits for the next change of the traced child and reacts to it; returns
// false on a wait error.  Sets p->ended when the child has been reaped.
static bool trace_step(process_record *p) {
  int st;
  struct rusage ru;
  pid_t r = wait4(p->pid, &st, __WALL, &ru);
  if (r < 0) {
    if (errno == EINTR) return true;
    return false;
  }
  if (WIFEXITED(st) || WIFSIGNALED(st)) {
    p->ended = true;
    p->wait_status = st;
    p->usage = ru;
    p->ended_mono = clock_units(CLOCK_MONOTONIC);
    return true;
  }
  if (!WIFSTOPPED(st)) return true;
  int sig = WSTOPSIG(st);
  int event = st >> 16;
  long inject = 0;
  if (sig == SIGTRAP && event == PTRACE_EVENT_EXIT) {
    // The address space still exists here; after the exit it is gone.
    p->have_vm_peak = read_vm_peak(p->pid, &p->vm_peak);
  } else if (sig == SIGTRAP && event != 0) {
    // exec and other events: nothing to deliver.
  } else {
    siginfo_t si;
    // A signal-delivery stop passes the signal on.  A group stop (no
    // siginfo) is ended at once: the timer shares the child's job and stops
    // and continues with it, while a traced child left stopped would never
    // see the SIGCONT that ends the job's stop.
    if (ptrace(PTRACE_GETSIGINFO, p->pid, 0, &si) == 0) inject = sig;
  }
  ptrace(PTRACE_CONT, p->pid, 0, (void *)inject);
  return true;
}

BOOL CreateProcessW(LPCWSTR application_name, LPWSTR command_line, void *, void *, BOOL,
                    DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION info) {
  if (application_name || !command_line || !info) {
    last_error = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  char **argv = winlayer_split_command_line(command_line);
  if (!argv) {
    last_error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
  if (!argv[0]) {
    winlayer_free_argv(argv);
    last_error = ERROR_FILE_NOT_FOUND;
    return FALSE;
  }
  process_record *p = (process_record *)calloc(1, sizeof *p);
  thread_record *t = (thread_record *)calloc(1, sizeof *t);
  int report[2] = {-1, -1};
  if (!p || !t || pipe2(report, O_CLOEXEC) != 0) {
    free(p);
    free(t);
    winlayer_free_argv(argv);
    last_error = ERROR_NOT_ENOUGH_MEMORY;
    return FALSE;
  }
  p->kind = HANDLE_PROCESS;
  t->kind = HANDLE_THREAD;
  fflush(NULL);
  p->created = FILETIME_UNIX_EPOCH + clock_units(CLOCK_REALTIME);
  p->started_mono = clock_units(CLOCK_MONOTONIC);
  pid_t pid = fork();
  if (pid == 0) {
    // Child: report whether tracing took (the tracer then expects a stop
    // after the exec), then run the program; if the exec fails, report why.
    // Refused tracing only costs the memory peak.
    close(report[0]);
    int traced = ptrace(PTRACE_TRACEME, 0, 0, 0) == 0;
    ssize_t w = write(report[1], &traced, sizeof traced);
    execvp(argv[0], argv);
    int err = errno;
    w = write(report[1], &err, sizeof err);
    (void)w;
    _exit(127);
  }
  int saved_errno = errno;
  close(report[1]);
  winlayer_free_argv(argv);
  if (pid < 0) {
    close(report[0]);
    free(p);
    free(t);
    last_error = start_error(saved_errno);
    return FALSE;
  }
  p->pid = pid;
  int words[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof words) {
    ssize_t k = read(report[0], (char *)words + got, sizeof words - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += (size_t)k;
  }
  close(report[0]);
  if (got == sizeof words) {
    // exec failed: reap the child, which exits without an exit stop.
    while (waitpid(pid, NULL, __WALL) < 0 && errno == EINTR) {
    }
    free(p);
    free(t);
    last_error = start_error(words[1]);
    return FALSE;
  }
  if (got >= sizeof words[0] && words[0]) {
    // The traced child stops with SIGTRAP after its exec; from then on it
    // reports its exit, and later execs as events rather than as signals.
    int st;
    pid_t r;
    do {
      r = waitpid(pid, &st, __WALL);
    } while (r < 0 && errno == EINTR);
    if (r == pid && WIFSTOPPED(st)) {
      ptrace(PTRACE_SETOPTIONS, pid, 0,
             (void *)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
      ptrace(PTRACE_CONT, pid, 0, 0);
    } else if (r == pid) {
      // Killed before its first instruction.
      p->ended = true;
      p->wait_status = st;
      p->ended_mono = clock_units(CLOCK_MONOTONIC);
    }
  }
  info->hProcess = p;
  info->hThread = t;
  info->dwProcessId = (DWORD)pid;
  info->dwThreadId = (DWORD)pid;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout) {
  process_record *p = as_process(handle);
  if (!p || timeout != INFINITE) {
    last_error = p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  while (!p->ended) {
    if (!trace_step(p)) {
      last_error = ERROR_INVALID_HANDLE;
      return WAIT_FAILED;
    }
  }
  return WAIT_OBJECT_0;
}

BOOL GetProcessTimes(HANDLE process, LPFILETIME creation, LPFILETIME exit_time,
                     LPFILETIME kernel, LPFILETIME user) {
  process_record *p = as_process(process);
  if (!p || !p->ended) {
    last_error = p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    return FALSE;
  }
  // The exit time follows the creation time by the monotonic interval, so
  // that a step of the wall clock cannot make it earlier.
  to_filetime(p->created, creation);
  to_filetime(p->created + (p->ended_mono - p->started_mono), exit_time);
  to_filetime(timeval_units(p->usage.ru_stime), kernel);
  to_filetime(timeval_units(p->usage.ru_utime), user);
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD *exit_code) {
  process_record *p = as_process(process);
  if (!p || !p->ended || !exit_code) {
    last_error = p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (WIFEXITED(p->wait_status)) *exit_code = (DWORD)WEXITSTATUS(p->wait_status);
  else *exit_code = 128 + (DWORD)WTERMSIG(p->wait_status);
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  int *kind = (int *)handle;
  if (!kind || (*kind != HANDLE_PROCESS && *kind != HANDLE_THREAD)) {
    last_error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  *kind = 0;
  free(handle);
  return TRUE;
}

BOOL K32GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb) {
  process_record *p = as_process(process);
  if (!p || !counters || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
    last_error = p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (!p->ended || !p->have_vm_peak) {
    last_error = ERROR_GEN_FAILURE;
    return FALSE;
  }
  memset(counters, 0, sizeof *counters);
  counters->cb = (DWORD)sizeof *counters;
  counters->PeakPagefileUsage = (SIZE_T)p->vm_peak;
  counters->PeakWorkingSetSize = (SIZE_T)p->usage.ru_maxrss * 1024;  // kB
  return TRUE;
}

// ---------------------------------------------------------------- modules

// Pseudo modules: their addresses are the handles.
static int kernel32_module, psapi_module;

static bool same_name(LPCWSTR a, const char *b) {
  for (; *a && *b; a++, b++) {
    WCHAR ca = *a >= L'A' && *a <= L'Z' ? *a - L'A' + L'a' : *a;
    char cb = *b >= 'A' && *b <= 'Z' ? (char)(*b - 'A' + 'a') : *b;
    if (ca != (WCHAR)(unsigned char)cb) return false;
  }
  return *a == 0 && *b == 0;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (name && same_name(name, "kernel32.dll")) return &kernel32_module;
  last_error = ERROR_MOD_NOT_FOUND;
  return NULL;
}

HMODULE LoadLibraryW(LPCWSTR name) {
  if (name && same_name(name, "psapi.dll")) return &psapi_module;
  if (name && same_name(name, "kernel32.dll")) return &kernel32_module;
  last_error = ERROR_MOD_NOT_FOUND;
  return NULL;
}

FARPROC GetProcAddress(HMODULE module, const char *name) {
  const char *query = module == &kernel32_module ? "K32GetProcessMemoryInfo"
                      : module == &psapi_module  ? "GetProcessMemoryInfo"
                                                 : NULL;
  if (query && name && strcmp(name, query) == 0)
    return (FARPROC)(void *)K32GetProcessMemoryInfo;
  last_error = ERROR_PROC_NOT_FOUND;
  return NULL;
}

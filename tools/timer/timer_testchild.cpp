// Child program for the timer's tests.
//   args            prints each argument in brackets, one per line
//   exit CODE       exits with CODE
//   touch MIB       writes to every page of MIB MiB, then exits with 0
//   signal          ends itself with SIGTERM
//   interrupt       sends SIGINT to its parent, then to itself
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const char *cmd = argv[1];
  if (!strcmp(cmd, "args")) {
    for (int i = 2; i < argc; i++) printf("[%s]\n", argv[i]);
    return 0;
  }
  if (!strcmp(cmd, "exit") && argc > 2) return atoi(argv[2]);
  if (!strcmp(cmd, "touch") && argc > 2) {
    size_t bytes = (size_t)atol(argv[2]) << 20;
    void *m = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 3;
    long page = sysconf(_SC_PAGESIZE);
    for (size_t i = 0; i < bytes; i += (size_t)page) ((volatile char *)m)[i] = 1;
    munmap(m, bytes);
    return 0;
  }
  if (!strcmp(cmd, "signal")) {
    raise(SIGTERM);
    return 4;
  }
  if (!strcmp(cmd, "interrupt")) {
    kill(getppid(), SIGINT);
    raise(SIGINT);
    return 5;
  }
  return 2;
}

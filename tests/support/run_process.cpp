/*
 * Runs build programs with captured output and manages scratch paths for tests. run_process forks,
 * sends the child's stdin from /dev/null and its stdout and stderr into two pipes. The parent then
 * drains both pipes with poll until each reaches end of file, and only then reaps the child. The
 * other helpers locate programs under VEXA_BIN_DIR, create per-process directories under
 * VEXA_TEST_TMP, and list, read, test or recursively delete paths.
 */
#include "run_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::string &cwd) {
  ProcessResult res;
  int out_pipe[2], err_pipe[2];
  // If a pipe cannot be created, the result keeps status -1 and empty outputs.
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return res;
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // Exit code 126 marks a failed chdir and 127 a failed execv; both happen before the program
    // runs.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its write ends; otherwise read would never return 0 and the loop below would
  // not end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *dest[2] = {&res.out, &res.err};
  int open_count = 2;
  char buf[65536];
  // Both pipes are drained together, so a child that fills one pipe cannot block while the parent
  // waits on the other.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        dest[i]->append(buf, k);
      } else {
        // A read of 0 (end of file after POLLHUP) or an error retires that pipe; a negative fd
        // makes poll ignore the entry from then on.
        close(fds[i].fd);
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) res.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) res.status = 128 + WTERMSIG(st);
  return res;
}

std::string bin_path(const std::string &name) {
  return std::string(VEXA_BIN_DIR) + "/" + name;
}

void exec_bin(const std::string &name, std::vector<std::string> args) {
  args.insert(args.begin(), bin_path(name));
  std::vector<char *> p;
  for (auto &a : args) p.push_back(a.data());
  p.push_back(nullptr);
  execv(p[0], p.data());
  _exit(127);
}

void remove_tree(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d) {
    while (dirent *e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      std::string p = path + "/" + e->d_name;
      struct stat st;
      // lstat does not follow symbolic links, so a link to a directory is unlinked rather than
      // descended into.
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(p);
      else unlink(p.c_str());
    }
    closedir(d);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

std::string make_test_dir(const std::string &name) {
  mkdir(VEXA_TEST_TMP, 0777);
  std::string p = std::string(VEXA_TEST_TMP) + "/" + name + "-" +
                  std::to_string(getpid());
  remove_tree(p);
  mkdir(p.c_str(), 0777);
  return p;
}

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  DIR *d = opendir(path.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool path_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

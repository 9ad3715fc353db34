// Runs a program of the build and captures what it prints.
#pragma once
#include <string>
#include <vector>

struct ProcessResult {
  int status = -1;        // exit status, or 128 + signal number
  std::string out;        // standard output
  std::string err;        // standard error
};

// Runs argv[0] (a path) with the given arguments and working directory (empty:
// the current one).  Standard input is /dev/null.
ProcessResult run_process(const std::vector<std::string> &argv,
                          const std::string &cwd = "");

// Path of a program built into <build>/bin.
std::string bin_path(const std::string &name);
// In a forked child: replaces the process by the program `name` of the build
// with args; exits with 127 when it cannot start.
[[noreturn]] void exec_bin(const std::string &name, std::vector<std::string> args);

// A fresh empty directory under the build tree (a real file system, so that
// direct I/O works), removed again by remove_tree.
std::string make_test_dir(const std::string &name);
void remove_tree(const std::string &path);
// Names of the entries of a directory (no "." and "..").
std::vector<std::string> list_dir(const std::string &path);
std::string read_file(const std::string &path);
bool path_exists(const std::string &path);

// Running a program from a test with its standard output and error captured.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct RunOptions {
  std::filesystem::path cwd;                                 // empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;      // set in the program's environment
  rlim_t fileSize = RLIM_INFINITY, addressSpace = RLIM_INFINITY;  // limits of the program, if any
};

struct RunResult {
  int status = -1;  // the exit status; 128 + the signal when a signal ended the program
  int signal = 0;   // the signal that ended it, else 0
  std::string out, err;
};

// Starts args[0] (a path) with its arguments: standard input from /dev/null,
// standard output and error into the files `io`/stdout and `io`/stderr, every
// signal with its default action and none blocked. A program that cannot be
// started ends with status 127 (126 when `cwd` cannot be entered).
pid_t StartProgram(const std::vector<std::string>& args, const std::filesystem::path& io, const RunOptions& options = {});

// Waits for the child `pid` to end: its exit status, or 128 + the signal that
// ended it (-1 when there is no such child).
int WaitStatus(pid_t pid);

// Waits for a program StartProgram started and collects what it wrote.
RunResult WaitProgram(pid_t pid, const std::filesystem::path& io);

// StartProgram and WaitProgram.
RunResult RunProgram(const std::vector<std::string>& args, const std::filesystem::path& io, const RunOptions& options = {});

}  // namespace test_support

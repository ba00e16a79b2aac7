/*
 * Starts a program with fork and execv, its output going to two files under `io`, and turns the
 * way it ended into one number. RunProgram chains StartProgram and WaitProgram; a test that calls
 * them apart can act while the program runs, but must pass both the same `io`. WaitStatus gives
 * the number alone. Either wait reaps the child, so a pid can be waited for once.
 */
#include "test_support/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "test_support/files.h"

namespace test_support {

pid_t StartProgram(const std::vector<std::string>& args, const std::filesystem::path& io, const RunOptions& options) {
  const std::string out = (io / "stdout").string(), err = (io / "stderr").string();
  // Everything the child needs is made before the fork.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  // The pointers refer into `copy`, which must stay unchanged until execv.
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
  const int in = open("/dev/null", O_RDONLY);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
  for (int sig : {SIGXFSZ, SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.fileSize != RLIM_INFINITY) {
    const rlimit limit{options.fileSize, options.fileSize};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (options.addressSpace != RLIM_INFINITY) {
    const rlimit limit{options.addressSpace, options.addressSpace};
    setrlimit(RLIMIT_AS, &limit);
  }
  // Entered after the output files are open, so a relative `io` counts from the test's folder, but
  // a relative args[0] from `cwd`.
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  execv(argv[0], argv.data());
  _exit(127);
}

namespace {

// The child's wait status, or nothing when `pid` is no child of ours.
bool WaitFor(pid_t pid, int& wstatus) {
  // StartProgram returns -1 when fork fails, and waitpid would take that as any child.
  if (pid <= 0) return false;
  pid_t ended = -1;
  // A handled signal can interrupt the wait, which then starts again.
  while ((ended = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  return ended == pid;
}

}  // namespace

int WaitStatus(pid_t pid) {
  int wstatus = 0;
  if (!WaitFor(pid, wstatus)) return -1;
  return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
}

RunResult WaitProgram(pid_t pid, const std::filesystem::path& io) {
  RunResult run;
  int wstatus = 0;
  if (!WaitFor(pid, wstatus)) return run;
  run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  // Signal 9 gives 137.
  run.status = run.signal != 0 ? 128 + run.signal : WEXITSTATUS(wstatus);
  run.out = ReadFile(io / "stdout");
  run.err = ReadFile(io / "stderr");
  return run;
}

RunResult RunProgram(const std::vector<std::string>& args, const std::filesystem::path& io, const RunOptions& options) {
  return WaitProgram(StartProgram(args, io, options), io);
}

}  // namespace test_support

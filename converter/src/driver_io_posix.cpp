// mot2mob's files on POSIX systems (see driver_io.h for the rules).
#include "driver_io.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mot2mob {
namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The message of a fault in the mapped input, made before it can happen.
char g_fault_message[PATH_MAX + 96];
std::size_t g_fault_length = 0;
constexpr int kExitIo = 7;

// Several threads may fault at once: the first one speaks and ends the
// program, the others wait for that end (returning would fault again).
std::atomic_flag g_fault_taken = ATOMIC_FLAG_INIT;

void OnInputFault(int) {
  if (g_fault_taken.test_and_set()) {
    for (;;) pause();
  }
  platform::RemovePendingOutputs();
  if (write(2, g_fault_message, g_fault_length) < 0) {
    // Nothing more can be said.
  }
  _exit(kExitIo);
}

std::string Reason(int err) { return std::strerror(err != 0 ? err : EIO); }

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe or FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

void InstallSignalHandling() {
  signal(SIGPIPE, SIG_IGN);
  // A signal ignored by the caller (nohup) stays ignored.
  bool ignored[std::size(kCleanupSignals)] = {};
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    struct sigaction old;
    ignored[i] = sigaction(kCleanupSignals[i], nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
  }
  platform::SetOutputTag("mot2mob");
  platform::RemoveOutputsOnSignals();
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    if (ignored[i]) signal(kCleanupSignals[i], SIG_IGN);
  }
}

void CatchInputFaults(const std::string& display_name) {
  std::string message = "Error: " + display_name + ": the file was cut short while it was being converted\n";
  if (message.size() > sizeof g_fault_message) {
    message = "Error: the input was cut short while it was being converted\n";
  }
  std::memcpy(g_fault_message, message.data(), message.size());
  g_fault_length = message.size();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnInputFault;
  sigemptyset(&action.sa_mask);
  for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
  sigaction(SIGBUS, &action, nullptr);
}

NativePath NativeArgument(int argc, char** argv, int index) {
  return index < argc ? NativePath(argv[index]) : NativePath();
}

NativePath WithSuffix(const NativePath& path, const char* suffix) { return path + suffix; }

InputStatus OpenInputFile(const NativePath& path, std::FILE** file, std::string* reason) {
  *file = nullptr;
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *reason = Reason(errno);
    return InputStatus::kCannotOpen;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = Reason(errno);
    close(fd);
    return InputStatus::kCannotOpen;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = S_ISDIR(st.st_mode) ? std::string("is a directory")
                                  : std::string("is ") + KindOf(st.st_mode) +
                                        ", not a regular file; mot2mob converts regular files only";
    close(fd);
    return InputStatus::kNotRegular;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (*file = fdopen(fd, "rb")) == nullptr) {
    *reason = Reason(errno);
    close(fd);
    return InputStatus::kCannotOpen;
  }
  return InputStatus::kOk;
}

}  // namespace mot2mob

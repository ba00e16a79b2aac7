// mot2mob's files on POSIX systems (see driver_io.h for the rules).
#include "driver_io.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mot2mob {
namespace {

// The temporary file's path for the signal handlers: a fixed buffer, set and
// cleared with the interrupt signals blocked, so a handler never sees half a
// path.
char g_temp_path[PATH_MAX];
volatile sig_atomic_t g_temp_set = 0;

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
  if (g_temp_set) unlink(g_temp_path);
  if (write(2, g_fault_message, g_fault_length) < 0) {
    // Nothing more can be said.
  }
  _exit(kExitIo);
}

void OnInterrupt(int sig) {
  if (g_temp_set) unlink(g_temp_path);
  // The default action then ends the program, so its parent sees the signal.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Blocks the interrupt signals for the lifetime of the object.
class InterruptsBlocked {
 public:
  InterruptsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~InterruptsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  sigset_t saved_;
};

void ForgetTemp() {
  InterruptsBlocked blocked;
  g_temp_set = 0;
  g_temp_path[0] = '\0';
}

std::string Reason(int err) { return std::strerror(err != 0 ? err : EIO); }

std::string DirectoryOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The path with every symbolic link in its last component followed, to a file
// that may not exist yet (a dangling link names the file to create).
bool FollowLinks(const std::string& path, std::string* target, int* err) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = p;
      return true;
    }
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = readlink(p.c_str(), link.data(), link.size());
    if (n < 0) {
      *err = errno;
      return false;
    }
    link.resize(static_cast<std::size_t>(n));
    p = (!link.empty() && link[0] == '/') ? link : DirectoryOf(p) + "/" + link;
  }
  *err = ELOOP;
  return false;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe or FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

bool WriteAll(int fd, const char* data, std::size_t bytes) {
  while (bytes > 0) {
    ssize_t n = write(fd, data, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies the whole temporary file into the device.
bool CopyInto(int device, int from, int* err) {
  if (lseek(from, 0, SEEK_SET) != 0) {
    *err = errno;
    return false;
  }
  static char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(device, buffer, static_cast<std::size_t>(n))) {
      *err = errno;
      return false;
    }
  }
}

}  // namespace

void InstallSignalHandling() {
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    // A signal ignored by the caller (nohup) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
    sigaction(sig, &action, nullptr);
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

bool BeginOutput(const NativePath& path, OutputFile* out, std::string* reason) {
  int err = 0;
  std::string target;
  if (!FollowLinks(path, &target, &err)) {
    *reason = Reason(err);
    return false;
  }
  mode_t mode;
  bool keep_owner = false;
  struct stat st;
  std::string temp_dir = DirectoryOf(target);
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      // An existing output that cannot be opened for writing cannot be
      // replaced either.
      if (access(target.c_str(), W_OK) != 0) {
        *reason = Reason(errno);
        return false;
      }
      mode = st.st_mode & 07777;
      keep_owner = true;
      out->target_exists = true;
    } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      // Opened now, so that a device the user may not write is refused before
      // any work; a FIFO waits here for its reader.
      int fd;
      do {
        fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        *reason = Reason(errno);
        return false;
      }
      out->device = fd;
      out->to_device = true;
      mode = 0600;
      temp_dir = DirectoryOf(path);
    } else {
      *reason = S_ISDIR(st.st_mode) ? std::string("is a directory")
                                    : std::string("is ") + KindOf(st.st_mode) +
                                          ": only a regular file, a character device or a FIFO can be written";
      return false;
    }
  } else if (errno == ENOENT) {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  } else {
    *reason = Reason(errno);
    return false;
  }
  out->target = target;

  // A short fixed name: base names of any length still leave room for it.
  std::string pattern = temp_dir + "/.mot2mob-XXXXXX";
  if (pattern.size() >= sizeof g_temp_path) {
    *reason = Reason(ENAMETOOLONG);
    DiscardOutput(out);
    return false;
  }
  int fd;
  {
    InterruptsBlocked blocked;
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
      std::memcpy(g_temp_path, pattern.c_str(), pattern.size() + 1);
      g_temp_set = 1;
    }
  }
  if (fd < 0) {
    // A missing directory is plain; otherwise the output itself may be
    // writable while its directory takes no new file.
    const int err = errno;
    *reason = err == ENOENT ? Reason(err) : "no temporary file can be made in " + temp_dir + ": " + Reason(err);
    DiscardOutput(out);
    return false;
  }
  out->temp = pattern;
  // The owner first: changing it may clear set-id bits that the mode restores.
  if (keep_owner && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Only the owner's own group, or nothing, can be kept without privilege.
    }
  }
  if (fchmod(fd, mode) != 0 || (out->file = fdopen(fd, "w+b")) == nullptr) {
    *reason = Reason(errno);
    close(fd);
    DiscardOutput(out);
    return false;
  }
  static char buffer[1 << 20];
  std::setvbuf(out->file, buffer, _IOFBF, sizeof buffer);
  return true;
}

bool CommitOutput(OutputFile* out, std::string* reason) {
  int err = 0;
  bool ok = std::fflush(out->file) == 0;
  if (!ok) err = errno;
  if (ok && out->to_device) {
    ok = CopyInto(out->device, fileno(out->file), &err);
    // A device may report a failed write only when it is closed.
    if (close(out->device) != 0 && errno != EINTR && ok) {
      ok = false;
      err = errno;
    }
    out->device = -1;
  } else if (ok) {
    // On stable storage before it takes the target's name: a crash after the
    // rename must not leave an empty or partial file under that name.
    if (fsync(fileno(out->file)) != 0 && errno != EINVAL) {
      ok = false;
      err = errno;
    }
    std::FILE* file = out->file;
    out->file = nullptr;
    if (std::fclose(file) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok && std::rename(out->temp.c_str(), out->target.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    if (ok) {
      ForgetTemp();
      out->temp.clear();
    }
  }
  if (!ok) *reason = Reason(err);
  DiscardOutput(out);
  return ok;
}

void DiscardOutput(OutputFile* out) {
  if (out->file != nullptr) {
    std::fclose(out->file);
    out->file = nullptr;
  }
  if (!out->temp.empty()) {
    unlink(out->temp.c_str());
    ForgetTemp();
    out->temp.clear();
  }
  if (out->device >= 0) {
    close(out->device);
    out->device = -1;
  }
}

}  // namespace mot2mob

// Outputs that replace their file whole or not at all: the POSIX backend; see
// output_file.h.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "output_backend.h"

namespace platform {

// One temporary file not yet committed or discarded. The list is read by signal
// handlers: nodes are complete before they are linked, and the list changes only
// with the cleanup signals blocked in the changing thread.
struct Pending {
  char* path = nullptr;  // malloc'd, NUL-terminated
  Pending* next = nullptr;
};

std::string Committer::Reason(int code) { return std::strerror(code); }

std::string Committer::ProgramName() {
  const char* name = program_invocation_short_name;
  return name && *name ? name : "output";
}

namespace {

std::atomic<Pending*> pendingHead{nullptr};
// Temporary files handed over to the parent process (Detach), which commits
// them. A file it committed has no name of its own any more, so removing the
// names later finds nothing.
std::atomic<Pending*> handedHead{nullptr};
std::mutex pendingMutex;  // between threads; handlers never take it

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr size_t kNameBytes = 190;  // of the target's name in a temporary name
constexpr size_t kRandomChars = 16;
constexpr int kMaxLinks = 40;

class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

Pending* AddPending(const std::string& path) {
  auto* p = new Pending;
  p->path = strdup(path.c_str());
  if (!p->path) {
    delete p;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(pendingMutex);
  SignalBlock block;
  p->next = pendingHead.load();
  pendingHead.store(p);
  return p;
}

// Takes `p` out of the pending list (the lock held, the signals blocked).
void Unlist(Pending* p) {
  Pending* cur = pendingHead.load();
  if (cur == p) {
    pendingHead.store(p->next);
  } else {
    while (cur && cur->next != p) cur = cur->next;
    if (cur) cur->next = p->next;
  }
}

void DropPending(Pending* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    SignalBlock block;
    Unlist(p);
  }
  std::free(p->path);
  delete p;
}

// Moves `p` from the pending list to the handed-over one.
void HandOver(Pending* p) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  SignalBlock block;
  Unlist(p);
  p->next = handedHead.load();
  handedHead.store(p);
}

bool IsPending(const std::string& path) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  for (Pending* p = pendingHead.load(); p; p = p->next)
    if (path == p->path) return true;
  return false;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool AllOf(const std::string& s, size_t maxSize, bool (*ok)(char)) {
  if (s.empty() || s.size() > maxSize) return false;
  return std::all_of(s.begin(), s.end(), ok);
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsRandomChar(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z'); }

// Letters and digits from the system's random source.
bool RandomPart(std::string& out) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kRandomChars];
  size_t have = 0;
  while (have < sizeof bytes) {
    ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  out.clear();
  for (unsigned char b : bytes) out += kChars[b % 36];
  return true;
}

std::string TempName(const std::string& name, const std::string& random) {
  return "." + name.substr(0, kNameBytes) + "." + Committer::Tag() + "-" + std::to_string(getpid()) + "-" + random +
         ".tmp";
}

// The temporary files of ended writers found in a folder, by the target name
// they were made for (as it stands in the temporary name). Each folder is
// listed once per process: a batch writing thousands of outputs into one
// folder would otherwise read the whole folder again for every output.
// What a writer leaves behind later is removed by the next run.
struct Leftover {
  std::string entry;
  long pid = 0;
};
std::mutex leftoverMutex;
std::map<std::string, std::multimap<std::string, Leftover>>& ListedFolders() {
  static auto* folders = new std::map<std::string, std::multimap<std::string, Leftover>>;
  return *folders;
}

// Splits ".NAME.TAG-PID-RANDOM.tmp" (and the older ".NAME.TAG-PID.tmp" and
// ".NAME.TAG-PID.N.tmp") into NAME and PID.
bool ParseTempName(const std::string& entry, std::string& name, long& pid) {
  const std::string marker = "." + Committer::Tag() + "-";
  const std::string suffix = ".tmp";
  if (entry.size() <= 1 + marker.size() + suffix.size() || entry[0] != '.' ||
      entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const size_t at = entry.rfind(marker, entry.size() - suffix.size());
  if (at == std::string::npos || at < 2) return false;
  const size_t from = at + marker.size();
  const std::string middle = entry.substr(from, entry.size() - suffix.size() - from);
  const size_t cut = middle.find_first_of("-.");
  const std::string pidText = middle.substr(0, cut);
  if (!AllOf(pidText, 10, IsDigit)) return false;
  if (cut != std::string::npos) {
    const std::string rest = middle.substr(cut + 1);
    if (middle[cut] == '-' ? !(rest.size() == kRandomChars && AllOf(rest, kRandomChars, IsRandomChar))
                           : !AllOf(rest, 10, IsDigit))
      return false;
  }
  pid = std::strtol(pidText.c_str(), nullptr, 10);
  if (pid <= 0) return false;
  name = entry.substr(1, at - 1);
  return true;
}

// Removes the temporary files of outputs to `name` in `dir` whose writer is gone:
// its process does not exist, or it is this process and the file is not one of
// its pending outputs (a former process with the same id). Only regular files
// of this user's own are removed.
void RemoveStaleTemps(const std::string& dir, const std::string& name) {
  std::lock_guard<std::mutex> lock(leftoverMutex);
  auto& folders = ListedFolders();
  auto listed = folders.find(dir);
  if (listed == folders.end()) {
    listed = folders.emplace(dir, std::multimap<std::string, Leftover>()).first;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string entryName;
        Leftover l;
        l.entry = e->d_name;
        if (ParseTempName(l.entry, entryName, l.pid)) listed->second.emplace(std::move(entryName), std::move(l));
      }
      closedir(d);
    }
  }
  auto [first, last] = listed->second.equal_range(name.substr(0, kNameBytes));
  for (auto it = first; it != last;) {
    const std::string full = Join(dir, it->second.entry);
    const long pid = it->second.pid;
    bool gone;
    if (pid == static_cast<long>(getpid()))
      gone = !IsPending(full);
    else
      gone = kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    // Only this user's own files: root never removes what another user made.
    struct stat st {};
    if (gone && lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
      unlink(full.c_str());
      it = listed->second.erase(it);
    } else {
      ++it;
    }
  }
}

// The descriptor that `link` names when it is one of this process's
// descriptor links (/proc/self/fd/N, /dev/fd/N, /dev/stdout, ...): the folder
// holding it is this process's descriptor folder.
std::optional<int> DescriptorNamed(const std::string& link) {
  const std::string name = NameOf(link);
  if (!AllOf(name, 9, IsDigit)) return std::nullopt;
  char real[PATH_MAX];
  if (!realpath(DirectoryOf(link).c_str(), real)) return std::nullopt;
  const std::string folder = real;
  if (folder != "/proc/" + std::to_string(getpid()) + "/fd" && folder != "/proc/self/fd") return std::nullopt;
  return std::atoi(name.c_str());
}

// Creates a file that does not exist yet beside `target` (in `dir`), never
// through a link and never opening what is there: a taken name is passed over.
// The descriptor, or -1 with errno.
int CreateTemp(const std::string& dir, const std::string& name, mode_t mode, std::string& temp) {
  for (int tries = 0; tries < 100; ++tries) {
    std::string random;
    if (!RandomPart(random)) return -1;
    temp = Join(dir, TempName(name, random));
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

extern "C" void RemoveOutputsAndEnd(int sig) {
  RemovePendingOutputs();
  // Ctrl-C reaches a batch's workers from their runner only, which still
  // commits what they handed over; any other ending signal ends the run.
  if (sig != SIGINT) RemoveHandedOverOutputs();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

std::string Committer::FolderOf(const std::string& path) { return DirectoryOf(path); }

void Committer::FlushFolder(const std::string& folder) {
  int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
}

void Committer::SyncAll(const std::vector<OutputFile*>& outputs, FlushMethod method) {
  void (*each)(OutputFile*) = [](OutputFile* o) {
    if (fdatasync(o->fd_) != 0) o->Fail(errno, "");
  };
  switch (method) {
    case FlushMethod::kEachFile:
      for (OutputFile* o : outputs) each(o);
      return;
    case FlushMethod::kStartThenWait:
      for (OutputFile* o : outputs) sync_file_range(o->fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      for (OutputFile* o : outputs) each(o);
      return;
    case FlushMethod::kFileSystem: {
      // One syncfs per file system; each file's own errors are then reported
      // by an fdatasync with nothing left to write.
      std::vector<dev_t> done;
      for (OutputFile* o : outputs) {
        struct stat st {};
        if (fstat(o->fd_, &st) != 0 || std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
        done.push_back(st.st_dev);
        syncfs(o->fd_);
      }
      for (OutputFile* o : outputs) each(o);
      return;
    }
    case FlushMethod::kParallel:
      InParallel(outputs, each);
      return;
  }
}

void RemovePendingOutputs() noexcept {
  for (Pending* p = pendingHead.load(); p; p = p->next) unlink(p->path);
}

void RemoveHandedOverOutputs() noexcept {
  for (Pending* p = handedHead.load(); p; p = p->next) unlink(p->path);
}

void RemoveOutputsOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = RemoveOutputsAndEnd;
  sigemptyset(&sa.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kCleanupSignals) {
    struct sigaction old {};
    // A pipe's end stays what the caller chose when it ignores it.
    if (s == SIGPIPE && sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &sa, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

// ---- OutputFile --------------------------------------------------------------

bool OutputFile::isOpen() const { return fd_ >= 0; }

bool OutputFile::OpenStandardOutput() {
  Reset("standard output", OutputMode::kDirect);
  target_ = path_;
  int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Fail(errno, "");
  fd_ = fd;
  return true;
}

bool OutputFile::Open(const std::string& path) {
  Reset(path, OutputMode::kReplace);
  return OpenNative(path);
}

bool OutputFile::OpenNative(const std::string& path) {
  if (path.empty()) return Fail(ENOENT, "");

  // Follow links to the file they name.
  std::string current = path;
  struct stat st {};
  bool exists = false;
  for (int hops = 0;; ++hops) {
    if (lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(errno, "");
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      break;
    }
    if (std::optional<int> descriptor = DescriptorNamed(current)) {
      // An open descriptor of this process: written as it is, where it is.
      int fd = fcntl(*descriptor, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return Fail(errno, "");
      struct stat dst {};
      const int access = fcntl(fd, F_GETFL) & O_ACCMODE;
      if (fstat(fd, &dst) != 0 || S_ISDIR(dst.st_mode) || (access != O_WRONLY && access != O_RDWR)) {
        const int e = S_ISDIR(dst.st_mode) ? EISDIR : EBADF;
        close(fd);
        return Fail(e, e == EBADF ? "the descriptor it names is not open for writing" : "");
      }
      target_ = current;
      fd_ = fd;
      mode_ = OutputMode::kDirect;
      return true;
    }
    if (hops == kMaxLinks) return Fail(ELOOP, "");
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = readlink(current.c_str(), link.data(), link.size());
    if (n < 0) return Fail(errno, "");
    if (static_cast<size_t>(n) >= link.size()) return Fail(ENAMETOOLONG, "");
    link.resize(static_cast<size_t>(n));
    current = link.empty() || link[0] == '/' ? link : Join(DirectoryOf(current), link);
  }
  if (!current.empty() && current.back() == '/') return Fail(EISDIR, "");
  target_ = current;

  mode_t mode = 0666;  // less the umask, as open(2) applies it
  bool keepMode = false;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return Fail(EISDIR, "");
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      // Opened as what it was seen to be: no link followed, and a file that
      // took its place meanwhile is refused.
      int fd = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
      if (fd < 0) return Fail(errno, "");
      struct stat now {};
      if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        close(fd);
        return Fail(ENOTSUP, "changed while it was being opened; it was left as it is");
      }
      fd_ = fd;
      mode_ = OutputMode::kDirect;
      return true;
    }
    if (!S_ISREG(st.st_mode))
      return Fail(ENOTSUP, "not a regular file, character device or FIFO; outputs are never written there");
    if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) return Fail(errno, "");
    mode = st.st_mode & 07777;
    keepMode = true;
  }

  const std::string dir = DirectoryOf(target_);
  const std::string name = NameOf(target_);
  RemoveStaleTemps(dir, name);
  std::string temp;
  int fd;
  {
    // Made and listed with the cleanup signals held: one that came between
    // the two would leave the file behind.
    SignalBlock block;
    fd = CreateTemp(dir, name, keepMode ? 0600 : mode, temp);
    if (fd >= 0) pending_ = AddPending(temp);
  }
  if (fd < 0) {
    // Where the target exists, the failure is the temporary file's own (a
    // folder that cannot be written holding a file that can).
    const int e = errno;
    return Fail(e, keepMode ? "cannot create the temporary file beside it in " + dir + ": " + std::strerror(e)
                            : std::string());
  }
  temp_ = temp;
  fd_ = fd;
  if (keepMode) {
    if (geteuid() == 0 && fchown(fd_, st.st_uid, st.st_gid) != 0) {
      // Best effort: the file is still written; only its owner differs.
    }
    if (fchmod(fd_, mode) != 0) {
      int e = errno;
      Discard();
      return Fail(e, "");
    }
  }
  return true;
}

std::FILE* OutputFile::stream() {
  if (fd_ < 0) return nullptr;
  if (!stream_) {
    stream_ = fdopen(fd_, "wb");
    if (!stream_) Fail(errno, "");
  }
  return stream_;
}

bool OutputFile::Write(const void* data, size_t size) {
  if (fd_ < 0) return Fail(EBADF, "");
  if (stream_ && std::fflush(stream_) != 0) return Fail(errno, "");
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n < 0 ? errno : EIO, "");
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::CheckWrites() {
  if (stream_ && std::ferror(stream_)) Fail(errno ? errno : EIO, "");
  return errorCode_ == 0 && error_.empty();
}

bool OutputFile::Finish() {
  if (!CheckWrites()) return false;
  if (stream_ && std::fflush(stream_) != 0) return Fail(errno ? errno : EIO, "");
  return true;
}

bool OutputFile::Install() {
  const int rc = stream_ ? std::fclose(stream_) : close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (rc != 0) return Fail(errno, "");
  struct stat st {};
  if (lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Fail(ENOTSUP, "is no longer a regular file; it was left as it is");
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) return Fail(errno, "");
  DropPending(pending_);
  pending_ = nullptr;
  temp_.clear();
  return true;
}

bool OutputFile::Detach(std::string& temp, std::string& target) {
  temp.clear();
  target = target_;
  if (fd_ < 0) return Fail(EBADF, "");
  if (!Finish()) {
    Discard();
    return false;
  }
  // Closed as Install closes: a write that fails only at the close (a
  // network file system, a quota) fails the output here too.
  const int rc = stream_ ? std::fclose(stream_) : close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (rc != 0) {
    Fail(errno, "");
    Discard();
    return false;
  }
  temp = temp_;
  temp_.clear();
  if (pending_) HandOver(pending_);
  pending_ = nullptr;
  return true;
}

bool OutputFile::Adopt(const std::string& temp, const std::string& target) {
  Reset(target, OutputMode::kReplace);
  target_ = target;
  // What goes wrong here is the temporary file's, not the target's.
  int fd = open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    return Fail(e, "its temporary file " + temp + " cannot be opened (" + Committer::Reason(e) +
                       "); it was left as it is");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return Fail(EPERM, "its temporary file " + temp + " is not a file of this user's own; it was left as it is");
  }
  fd_ = fd;
  temp_ = temp;
  pending_ = AddPending(temp);
  return true;
}

void OutputFile::Close() {
  if (stream_) {
    if (std::fclose(stream_) != 0 && mode_ == OutputMode::kDirect) Fail(errno, "");  // closes fd_
    stream_ = nullptr;
    fd_ = -1;
  } else if (fd_ >= 0) {
    if (close(fd_) != 0 && mode_ == OutputMode::kDirect && errno != EINTR) Fail(errno, "");
    fd_ = -1;
  }
}

void OutputFile::Discard() {
  Close();
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    temp_.clear();
  }
  DropPending(pending_);
  pending_ = nullptr;
}

std::string CannotCreateOutput(const std::string& path) {
  if (path.empty()) return std::strerror(ENOENT);
  std::string current = path;
  struct stat st {};
  bool exists = false;
  for (int hops = 0;; ++hops) {
    if (lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::strerror(errno);
      break;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      break;
    }
    if (std::optional<int> descriptor = DescriptorNamed(current)) {
      const int access = fcntl(*descriptor, F_GETFL);
      if (access < 0) return std::strerror(errno);
      if ((access & O_ACCMODE) != O_WRONLY && (access & O_ACCMODE) != O_RDWR)
        return "the descriptor it names is not open for writing";
      return {};
    }
    if (hops == kMaxLinks) return std::strerror(ELOOP);
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = readlink(current.c_str(), link.data(), link.size());
    if (n < 0) return std::strerror(errno);
    if (static_cast<size_t>(n) >= link.size()) return std::strerror(ENAMETOOLONG);
    link.resize(static_cast<size_t>(n));
    current = link.empty() || link[0] == '/' ? link : Join(DirectoryOf(current), link);
  }
  if (!current.empty() && current.back() == '/') return "it is a folder";
  if (exists) {
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    // Opening a FIFO would wait for its reader: permission answers for it.
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
      return faccessat(AT_FDCWD, current.c_str(), W_OK, AT_EACCESS) == 0 ? std::string() : std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file, character device or FIFO; outputs are never written there";
    if (faccessat(AT_FDCWD, current.c_str(), W_OK, AT_EACCESS) != 0) return std::strerror(errno);
  }
  // The folder must take the temporary file: one of this check's own is made
  // and removed there.
  std::string temp;
  int fd;
  Pending* pending = nullptr;
  {
    SignalBlock block;  // as in Open: made and listed before a signal can come
    fd = CreateTemp(DirectoryOf(current), NameOf(current), 0600, temp);
    if (fd >= 0) pending = AddPending(temp);  // a signal meanwhile removes it too
  }
  if (fd < 0) return std::strerror(errno);
  close(fd);
  unlink(temp.c_str());
  DropPending(pending);
  return {};
}

}  // namespace platform

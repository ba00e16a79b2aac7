// Outputs that replace their file whole or not at all; see output_file.h.
#include "platform/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace platform {

// One temporary file not yet committed or discarded. The list is read by signal
// handlers: nodes are complete before they are linked, and the list changes only
// with the cleanup signals blocked in the changing thread.
struct Pending {
  char* path = nullptr;  // malloc'd, NUL-terminated
  Pending* next = nullptr;
};

namespace {

std::atomic<Pending*> pendingHead{nullptr};
std::mutex pendingMutex;  // between threads; handlers never take it

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kNameBytes = 190;  // of the target's name in a temporary name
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

void DropPending(Pending* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> lock(pendingMutex);
    SignalBlock block;
    Pending* cur = pendingHead.load();
    if (cur == p) {
      pendingHead.store(p->next);
    } else {
      while (cur && cur->next != p) cur = cur->next;
      if (cur) cur->next = p->next;
    }
  }
  std::free(p->path);
  delete p;
}

bool IsPending(const std::string& path) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  for (Pending* p = pendingHead.load(); p; p = p->next)
    if (path == p->path) return true;
  return false;
}

std::string& Tag() {
  static std::string* tag = nullptr;
  if (!tag) {
    tag = new std::string;  // never destroyed: usable from static destructors
    const char* name = program_invocation_short_name;
    *tag = name && *name ? name : "output";
    for (char& c : *tag)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
    if (tag->size() > 32) tag->resize(32);
  }
  return *tag;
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

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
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

// Splits ".NAME.TAG-PID.tmp" or ".NAME.TAG-PID.N.tmp" into NAME and PID.
bool ParseTempName(const std::string& entry, std::string& name, long& pid) {
  const std::string marker = "." + Tag() + "-";
  const std::string suffix = ".tmp";
  if (entry.size() <= 1 + marker.size() + suffix.size() || entry[0] != '.' ||
      entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const size_t at = entry.rfind(marker, entry.size() - suffix.size());
  if (at == std::string::npos || at < 2) return false;
  const size_t from = at + marker.size();
  std::string middle = entry.substr(from, entry.size() - suffix.size() - from);
  std::string pidText = middle.substr(0, middle.find('.'));
  if (!AllDigits(pidText)) return false;
  if (pidText.size() < middle.size() && !AllDigits(middle.substr(pidText.size() + 1))) return false;
  pid = std::strtol(pidText.c_str(), nullptr, 10);
  if (pid <= 0) return false;
  name = entry.substr(1, at - 1);
  return true;
}

// Removes the temporary files of outputs to `name` in `dir` whose writer is gone:
// its process does not exist, or it is this process and the file is not one of
// its pending outputs (a former process with the same id).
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
    if (gone) {
      unlink(full.c_str());
      it = listed->second.erase(it);
    } else {
      ++it;
    }
  }
}

extern "C" void RemoveOutputsAndEnd(int sig) {
  RemovePendingOutputs();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void SetOutputTag(const std::string& tag) {
  std::string t;
  for (char c : tag) t += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
  if (t.empty()) t = "output";
  if (t.size() > 32) t.resize(32);
  Tag() = t;
}

std::string OutputTag() { return Tag(); }

std::string TempFileName(const std::string& name, int n) {
  std::string s = "." + name.substr(0, kNameBytes) + "." + Tag() + "-" + std::to_string(getpid());
  if (n > 1) s += "." + std::to_string(n);
  return s + ".tmp";
}

void RemovePendingOutputs() noexcept {
  for (Pending* p = pendingHead.load(); p; p = p->next) unlink(p->path);
}

void RemoveOutputsOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = RemoveOutputsAndEnd;
  sigemptyset(&sa.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kCleanupSignals) sigaction(s, &sa, nullptr);
  signal(SIGXFSZ, SIG_IGN);
}

// ---- OutputFile --------------------------------------------------------------

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    mode_ = other.mode_;
    fd_ = std::exchange(other.fd_, -1);
    stream_ = std::exchange(other.stream_, nullptr);
    pending_ = std::exchange(other.pending_, nullptr);
    error_ = std::move(other.error_);
    errorCode_ = std::exchange(other.errorCode_, 0);
  }
  return *this;
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Fail(int code, const std::string& what) {
  if (errorCode_ == 0 && error_.empty()) {
    errorCode_ = code;
    error_ = path_ + ": " + (what.empty() ? std::strerror(code) : what);
  }
  return false;
}

bool OutputFile::Open(const std::string& path) {
  Discard();
  path_ = path;
  target_.clear();
  temp_.clear();
  error_.clear();
  errorCode_ = 0;
  mode_ = OutputMode::kReplace;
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
      int fd = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return Fail(errno, "");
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
  for (int n = 1, tries = 0;; ++tries) {
    if (tries > 100) return Fail(EEXIST, "");
    std::string temp = Join(dir, TempFileName(name, n));
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, keepMode ? 0600 : mode);
    if (fd < 0) {
      // Where the target exists, the failure is the temporary file's own (a
      // folder that cannot be written holding a file that can).
      if (errno != EEXIST)
        return Fail(errno, keepMode ? "cannot create the temporary file " + temp + " beside it: " + std::strerror(errno)
                                    : std::string());
      if (IsPending(temp))
        ++n;  // this process writes another output to the same target
      else
        unlink(temp.c_str());  // left by a former process with this id
      continue;
    }
    pending_ = AddPending(temp);
    temp_ = temp;
    fd_ = fd;
    break;
  }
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

void OutputFile::Close() {
  if (stream_) {
    std::fclose(stream_);  // closes fd_
    stream_ = nullptr;
    fd_ = -1;
  } else if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool OutputFile::Commit() {
  if (fd_ < 0) {
    if (errorCode_ == 0) Fail(EBADF, "");
    Discard();
    return false;
  }
  bool ok = errorCode_ == 0 && error_.empty();
  if (ok && stream_ && (std::fflush(stream_) != 0 || std::ferror(stream_))) ok = Fail(errno ? errno : EIO, "");
  if (mode_ == OutputMode::kDirect) {
    int rc = stream_ ? std::fclose(stream_) : close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (rc != 0 && ok) ok = Fail(errno, "");
    return ok;
  }
  if (ok && fsync(fd_) != 0) ok = Fail(errno, "");
  int rc = stream_ ? std::fclose(stream_) : close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (rc != 0 && ok) ok = Fail(errno, "");
  struct stat st {};
  if (ok && lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    ok = Fail(ENOTSUP, "is no longer a regular file; it was left as it is");
  if (ok && std::rename(temp_.c_str(), target_.c_str()) != 0) ok = Fail(errno, "");
  if (!ok) {
    Discard();
    return false;
  }
  DropPending(pending_);
  pending_ = nullptr;
  temp_.clear();
  // The rename itself reaches the disk with the folder.
  int dirFd = open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return true;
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

}  // namespace platform

/*
 * Creates a locked folder per run and removes it by one of three routes: the destructor, the
 * signal handler, or the sweep a later run makes before creating its own. All three share
 * EmptyFolderAt, which therefore keeps to plain system calls. Create blocks the cleanup signals
 * from making the folder until its path is in a slot, then locks the file inside. Removal goes the
 * other way: tree first, then lock, then slot.
 */
#include "temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

// Removes everything below the open folder `fd` and closes it; only calls
// that are safe in a signal handler (no allocation, no stdio). Links are
// removed, never followed; at most `depth` levels of folders are entered.
void EmptyFolderAt(int fd, int depth) {
  // The name runs on past its declared single char, so entries are stepped over by reclen, not by
  // sizeof.
  struct Entry {  // struct linux_dirent64
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  // Aligned because entries with 64-bit fields are read in place. Each level of recursion has its
  // own buffer, so depth 4 means at most five, 20 KiB of stack.
  alignas(8) char buf[4096];
  // Removing entries while listing may hide some from the listing: passes
  // are repeated until one removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    lseek(fd, 0, SEEK_SET);
    for (long n; (n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0;) {
      for (long at = 0; at < n;) {
        const Entry* e = reinterpret_cast<const Entry*>(buf + at);
        at += e->reclen;
        const char* name = e->name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        // Everything is first tried as a file; only an error that a folder gives leads on to
        // entering it.
        if (unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if ((errno != EISDIR && errno != EPERM) || depth == 0) continue;
        int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) EmptyFolderAt(sub, depth - 1);
        // Tried even when the folder could not be opened, since an empty one can go unread. Only a
        // success sets the flag, so entries that cannot be removed do not keep the passes going.
        if (unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
  }
  close(fd);
}

// If the path itself is a link, both the open and the rmdir fail and the link stays.
void RemoveTree(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) EmptyFolderAt(fd, 4);
  rmdir(path);
}

// The folders the signal handlers remove: fixed slots, filled and emptied
// with the cleanup signals blocked.
constexpr int kSlots = 8;
constexpr size_t kPathMax = 4096;
// Static storage, so that the handler reads paths without allocating. A path counts only while its
// g_used flag is set.
char g_paths[kSlots][kPathMax];
std::atomic<bool> g_used[kSlots];
struct sigaction g_previous[3];
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
bool g_installed = false;

void OnSignal(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (g_used[i].load()) RemoveTree(g_paths[i]);
  for (int k = 0; k < 3; ++k) {
    if (kSignals[k] != sig) continue;
    // sa_handler may share storage with the three-argument handler, so SA_SIGINFO is tested before
    // it is read.
    const struct sigaction& p = g_previous[k];
    if (!(p.sa_flags & SA_SIGINFO) && p.sa_handler == SIG_IGN) return;
    if (!(p.sa_flags & SA_SIGINFO) && p.sa_handler != SIG_DFL) {
      p.sa_handler(sig);
      return;
    }
  }
  // The signal is blocked while its handler runs, so the raised one arrives on return and ends the
  // process with the usual signal status.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Restores the mask it found instead of unblocking, so it nests: TakeSlot's own instance leaves
// the signals blocked for Create.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Returns -1 when the path is too long or all slots are taken; the folder then still works, but
// only its destructor or a later run removes it.
int TakeSlot(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  BlockedSignals blocked;
  // Done once: a second installation would record OnSignal as its own predecessor, and it would
  // call itself.
  if (!g_installed) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &sa, &g_previous[k]);
    g_installed = true;
  }
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i].load()) continue;
    // The path is complete before the flag makes it visible to the handler.
    std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
    g_used[i].store(true);
    return i;
  }
  return -1;
}

void FreeSlot(int slot) {
  if (slot < 0) return;
  BlockedSignals blocked;
  g_used[slot].store(false);
}

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// "PREFIX-DIGITS-XXXXXX"
bool IsRunFolderName(const std::string& name, const std::string& prefix) {
  if (name.compare(0, prefix.size() + 1, prefix + "-") != 0) return false;
  size_t p = prefix.size() + 1, digits = p;
  while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
  // The 7 is the dash and mkdtemp's six characters: for prefix "tex", "tex-123-Ab12Cd" has digits
  // = 7 and size 14.
  return digits > p && digits < name.size() && name[digits] == '-' && name.size() == digits + 7;
}

}  // namespace

int RemoveEndedRunFolders(const std::string& dir, const std::string& prefix) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  const int dfd = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!IsRunFolderName(name, prefix)) continue;
    struct stat st {};
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
      continue;
    int folder = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    int lock = openat(folder, ".lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ended;
    if (lock >= 0) {
      // The kernel drops the lock when its holder dies, even by SIGKILL. A folder still held by
      // another object in this process also refuses, as it was locked through a separate open.
      ended = flock(lock, LOCK_EX | LOCK_NB) == 0;
    } else {
      // Made but not yet locked, or never locked: ended when its process is.
      const long pid = std::strtol(name.c_str() + prefix.size() + 1, nullptr, 10);
      // Signal 0 only probes. EPERM means the process exists under another user, so ESRCH alone
      // counts as ended.
      ended = pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }
    if (ended) {
      EmptyFolderAt(folder, 4);
      // EmptyFolderAt has closed the descriptor; -1 keeps it from being closed twice.
      folder = -1;
      if (unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    if (lock >= 0) close(lock);
    if (folder >= 0) close(folder);
  }
  closedir(d);
  return removed;
}

std::optional<PrivateTempFolder> PrivateTempFolder::Create(const std::string& prefix, std::string& error) {
  const std::string dir = TempDir();
  RemoveEndedRunFolders(dir, prefix);
  std::string pattern = dir + "/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
  int slot = -1;
  {
    // A signal that ends the program finds the folder listed once it exists.
    BlockedSignals blocked;
    // mkdtemp fills in the X's in place, so pattern is the real path from here on.
    if (!mkdtemp(pattern.data())) {
      error = "cannot create a temporary folder in " + dir + ": " + std::strerror(errno);
      return std::nullopt;
    }
    slot = TakeSlot(pattern);
  }
  const int lock = open((pattern + "/.lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    // The message is built before the cleanup, whose calls may change errno.
    error = "cannot lock the temporary folder " + pattern + ": " + std::strerror(errno);
    if (lock >= 0) close(lock);
    RemoveTree(pattern.c_str());
    FreeSlot(slot);
    return std::nullopt;
  }
  return PrivateTempFolder(pattern, lock, slot);
}

PrivateTempFolder::PrivateTempFolder(PrivateTempFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(other.lock_), slot_(other.slot_) {
  // An empty path marks the moved-from object, whose destructor then leaves the folder, lock and
  // slot to the new owner.
  other.path_.clear();
  other.lock_ = other.slot_ = -1;
}

PrivateTempFolder::~PrivateTempFolder() {
  if (path_.empty()) return;
  // The lock is held during removal, and the slot is freed last so that a signal in between still
  // finds the folder.
  RemoveTree(path_.c_str());
  if (lock_ >= 0) close(lock_);
  FreeSlot(slot_);
}

}  // namespace host

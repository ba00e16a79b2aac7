/*
 * Keeps cache entries as files in checked folders and gives them back only when their bytes still
 * match a hash. An operation on an entry gets its folder from folderOf(), which runs usable() and
 * then opens each level relative to the one above. Writers go through TempEntry, and those that
 * must survive a crash through InstallAll; readers compare hashes, unlink what fails and touch
 * what passes. The modification time set by that touch is the only record of use, and trim()
 * orders its removals by it. Walk() lists the entries for trim(), stats() and verify(), which open
 * each folder again before they act on it.
 */
#include "cache/local_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "cache/hash.h"
#include "platform/output_file.h"

namespace fs = std::filesystem;

namespace host::cache {
namespace {

constexpr const char* kManifestHeader = "morvath-cache-manifest 1 ";
// stats() picks these by position, so their order must match the fields it fills.
constexpr const char* kCounters[] = {"local-hits", "remote-hits", "misses", "stored"};
// The folders Walk() visits. The counters are left out, so trimming and verifying do not touch
// them.
constexpr const char* kKinds[] = {"objects", "manifests", "files"};
// Temporary files older than this belong to a run that will not finish them.
constexpr time_t kStaleTempSeconds = 3600;

// Reads errno, so it has to run before another call can change it.
std::string Reason() { return std::strerror(errno); }

void Set(std::string* problem, std::string text) {
  if (problem) *problem = std::move(text);
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swapping hands the old descriptor to the source, whose destructor closes it.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  explicit operator bool() const { return fd >= 0; }
};

// Why the open folder `fd` must not hold a store: "" when it is this user's
// and nobody else can write it.
std::string Untrusted(int fd) {
  // Asks the open descriptor, not a path, so the answer holds for the very folder that will be
  // used even if its name is pointed elsewhere meanwhile.
  struct stat st {};
  if (fstat(fd, &st) != 0) return Reason();
  if (st.st_uid != geteuid())
    return "owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " + std::to_string(geteuid()) + ")";
  // Either write bit is enough to refuse: 0775 has the group's bit and fails, 0755 has neither and
  // passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("writable by group or others (mode ") + mode + ")";
  }
  return {};
}

// The folder `name` in `parent` (made 0700 first when `create`) when it is a
// folder, no link, of this user's that nobody else can write; -1 otherwise,
// with the reason in `problem` (none for a missing folder not to be made).
int OpenChecked(int parent, const std::string& name, const std::string& shown, bool create, std::string* problem) {
  // A folder that already exists is no error, since another run may have just made it; it has to
  // pass the same checks below as a new one.
  if (create && mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    Set(problem, shown + ": cannot create the folder: " + Reason());
    return -1;
  }
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A plain miss leaves `problem` alone, so a lookup in a store without this folder reads as
    // "not stored" and not as a failure.
    if (errno == ENOENT && !create) return -1;
    Set(problem, shown + (errno == ELOOP || errno == ENOTDIR ? std::string(": not used: it is a link or not a folder")
                                                             : ": cannot open the folder: " + Reason()));
    return -1;
  }
  if (std::string why = Untrusted(fd); !why.empty()) {
    close(fd);
    Set(problem, shown + ": not used: " + why);
    return -1;
  }
  return fd;
}

// A regular file `name` in the folder `dir`, opened without following a link.
int OpenEntry(int dir, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a pipe; the
  // type can only be checked once it is open.
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    // Callers read errno after a failure and take ENOENT for a missing entry, so it is set to
    // something else here, after close() had its chance to change it.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Null times mean "now" for both access and modification; trim() sorts by the latter.
void Touch(int dir, const std::string& name) { utimensat(dir, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW); }

std::optional<std::string> ReadAt(int dir, const std::string& name, const std::string& shown, std::string* problem) {
  Fd fd(OpenEntry(dir, name));
  if (!fd) {
    if (errno != ENOENT) Set(problem, shown + ": cannot read the cache entry: " + Reason());
    return std::nullopt;
  }
  std::string bytes;
  struct stat st {};
  // The size is only a hint that saves reallocations; the loop below reads to the end of the file
  // whatever it says.
  if (fstat(fd.fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Set(problem, shown + ": cannot read the cache entry: " + Reason());
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

// An entry being written: an exclusive temporary file of an unpredictable name
// in the entry's folder, renamed over the entry by install(); removed unless
// installed.
class TempEntry {
 public:
  // Takes over the folder's descriptor, so the temporary file, the rename and the clean-up all act
  // in the one folder that was checked. The calls go open(), Write() as often as needed, finish(),
  // install(); finish() may be left out where the entry need not survive a crash.
  TempEntry(Fd dir, std::string name, std::string shown)
      : dir_(std::move(dir)), name_(std::move(name)), shown_(std::move(shown)) {}
  TempEntry(const TempEntry&) = delete;
  TempEntry& operator=(const TempEntry&) = delete;
  ~TempEntry() {
    if (fd_ >= 0) close(fd_);
    // `temp_` is set only once the file was made, so a failed open() removes nothing. The folder
    // is still open here, as members are destroyed after this body.
    if (!temp_.empty() && !installed_) unlinkat(dir_.fd, temp_.c_str(), 0);
  }

  bool open() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      unsigned char random[8];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return fail();
      std::string tag;
      for (unsigned char c : random) tag += "0123456789abcdef"[c >> 4], tag += "0123456789abcdef"[c & 15];
      // The leading dot is how Walk() tells temporary files from entries; the tag is 16
      // hexadecimal digits made from the 8 random bytes.
      const std::string temp = "." + name_ + "." + std::to_string(getpid()) + "-" + tag + ".tmp";
      // O_EXCL makes a name already taken fail with EEXIST instead of opening that file; the loop
      // then draws a new tag, eight attempts in all.
      fd_ = openat(dir_.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        temp_ = temp;
        return true;
      }
      if (errno != EEXIST) return fail();
    }
    return fail();
  }
  bool Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // A write may take less than it was given: if 60 of 100 bytes go out, the next turn starts
      // 60 further on with 40 left.
      ssize_t n = write(fd_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail();
      p += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Flushed to disk (unless the platform's outputs skip that) and closed.
  bool finish() {
    if (!platform::UnsafeIo() && fdatasync(fd_) != 0) return fail();
    // Cleared before the close, so the destructor cannot close the same number again, which by
    // then may belong to another file. A failing close counts as a failed write.
    const int fd = std::exchange(fd_, -1);
    return close(fd) == 0 || fail();
  }
  bool install() {
    // Within one folder the rename replaces an older entry in a single step, so a reader sees the
    // old file or the new one. The temporary name is gone afterwards, and `installed_` keeps the
    // destructor from unlinking it.
    if (renameat(dir_.fd, temp_.c_str(), dir_.fd, name_.c_str()) != 0) return fail();
    installed_ = true;
    return true;
  }
  int folder() const { return dir_.fd; }
  const std::string& error() const { return error_; }

 private:
  bool fail() {
    // Keeps the first reason; a later failure would often be only its consequence.
    if (error_.empty()) error_ = shown_ + ": " + Reason();
    return false;
  }
  Fd dir_;
  std::string name_, shown_, temp_, error_;
  int fd_ = -1;
  bool installed_ = false;
};

// Writes the entries, then brings them to the disk together, then renames each
// into place and flushes their folders.
bool InstallAll(std::vector<std::unique_ptr<TempEntry>>& entries, std::string* problem) {
  // All files are complete before the first rename, so a full disk noticed here leaves no new
  // entry behind. Files not yet renamed are removed when their TempEntry is destroyed.
  for (auto& e : entries)
    if (!e->finish()) return Set(problem, e->error()), false;
  // Renames follow the order of the vector. If one fails, those before it stay, each a whole entry
  // on its own.
  for (auto& e : entries)
    if (!e->install()) return Set(problem, e->error()), false;
  // The flush in finish() covered the contents; the new names are held by the folder, which has to
  // be flushed as well to keep them after a power loss.
  if (!platform::UnsafeIo())
    for (auto& e : entries) fsync(e->folder());
  return true;
}

// A file found by Walk(): `kind/sub/name` is its path below the store's root, `used` its
// modification time.
struct Entry {
  std::string kind, sub, name;
  uint64_t size = 0;
  timespec used{};
};

// Copies what `in` holds into `out`, hashing it on the way: the hash, or
// nothing with `problem` set (a failed read is named after `path`).
template <class Out>
std::optional<std::string> CopyHashed(int in, const std::string& path, Out& out, std::string* problem) {
  // `Out` needs Write(data, size) returning false on failure, and error() for the reason. The
  // bytes are passed on before the hash is known, so the caller must compare the result and drop
  // the output when it differs.
  Hasher h;
  char* buffer = ReadBuffer();
  for (;;) {
    ssize_t n = read(in, buffer, kReadBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Set(problem, path + ": cannot read: " + Reason());
      return std::nullopt;
    }
    if (n == 0) return h.hex();
    h.add(buffer, static_cast<size_t>(n));
    if (!out.Write(buffer, static_cast<size_t>(n))) {
      Set(problem, out.error());
      return std::nullopt;
    }
  }
}

// Hashes what `in` holds.
struct Discard {
  // Lets verify() hash an object through CopyHashed without keeping its bytes.
  bool Write(const void*, size_t) { return true; }
  std::string error() const { return {}; }
};

}  // namespace

std::string WrapManifest(std::string_view text) {
  std::string out = kManifestHeader + HashBytes(text) + "\n";
  out += text;
  return out;
}

std::optional<std::string> UnwrapManifest(std::string_view bytes) {
  const size_t header = std::strlen(kManifestHeader);
  // The prefix is 25 characters, so the hash fills positions 25 to 88, the newline is at 89 and
  // the text starts at 90. A file of exactly 90 bytes is a valid manifest with an empty text.
  if (bytes.size() < header + 65 || bytes.substr(0, header) != kManifestHeader || bytes[header + 64] != '\n')
    return std::nullopt;
  std::string_view text = bytes.substr(header + 65);
  if (HashBytes(text) != bytes.substr(header, 64)) return std::nullopt;
  return std::string(text);
}

std::string DefaultStoreDir(const std::string& option) {
  if (!option.empty()) return option;
  if (const char* v = std::getenv("MORVATH_CACHE"); v && *v) return v;
  // Relative values are to be ignored, as the base directory rules say.
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v && v[0] == '/') return std::string(v) + "/morvath";
  std::string home;
  // A relative or unset HOME is passed over in favour of the password database, so the store does
  // not depend on the current folder.
  if (const char* v = std::getenv("HOME"); v && v[0] == '/') home = v;
  else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') home = pw->pw_dir;
  return home.empty() ? std::string() : home + "/.cache/morvath";
}

// `root_` is built from `dir_`, which works because `dir_` is declared first. Nothing on disk is
// touched until usable() is called.
LocalStore::LocalStore(std::string dir, uint64_t limitBytes)
    : dir_(std::move(dir)), root_(dir_ + "/v1"), limit_(limitBytes) {}

LocalStore::~LocalStore() {
  if (rootFd_ >= 0) close(rootFd_);
}

bool LocalStore::usable(std::string* problem) const {
  if (!opened_) {
    // The first verdict stands for the life of the object, a refusal included: later calls only
    // repeat `refused_`.
    opened_ = true;
    const fs::path parent = fs::path(dir_).parent_path();
    std::error_code ec;
    // An error here is not looked at, because the mkdir of the store's own folder below then fails
    // and gives the reason.
    if (!parent.empty()) fs::create_directories(parent, ec);
    // The folder named by the user may be a link of the user's own; what it
    // opens is checked. Another user's link would let them choose the folder.
    struct stat link {};
    if (lstat(dir_.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != geteuid()) {
      refused_ = dir_ + ": not used: a link owned by uid " + std::to_string(link.st_uid) + ", not by this user (uid " +
                 std::to_string(geteuid()) + ")";
    } else if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
      refused_ = dir_ + ": cannot create the folder: " + Reason();
    } else if (Fd base(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !base) {
      refused_ = dir_ + ": cannot open the folder: " + Reason();
    } else if (std::string why = Untrusted(base.fd); !why.empty()) {
      refused_ = dir_ + ": not used: " + why;
    } else {
      // Opened relative to the folder just checked, not by its path. `base` closes at the end of
      // the statement, but the new descriptor stays valid without it and serves every later
      // operation.
      rootFd_ = OpenChecked(base.fd, "v1", root_, true, &refused_);
    }
  }
  if (rootFd_ < 0) Set(problem, refused_);
  return rootFd_ >= 0;
}

// Both levels are opened and checked on each call. `name` is a digest, and its first two digits
// pick the subfolder: "ab12..." in objects goes to objects/ab.
int LocalStore::folderOf(const char* kind, const std::string& name, bool create, std::string* problem) const {
  if (!usable(problem)) return -1;
  const std::string shown = root_ + "/" + kind;
  Fd top(OpenChecked(rootFd_, kind, shown, create, problem));
  if (!top) return -1;
  const std::string sub = name.substr(0, 2);
  return OpenChecked(top.fd, sub, shown + "/" + sub, create, problem);
}

bool LocalStore::writeWhole(const char* kind, const std::string& name, std::string_view bytes, std::string* problem) {
  Fd dir(folderOf(kind, name, true, problem));
  if (!dir) return false;
  std::vector<std::unique_ptr<TempEntry>> one;
  // A vector of one, so that a single entry takes the same flush and rename path as a group.
  one.push_back(std::make_unique<TempEntry>(std::move(dir), name, root_ + "/" + kind + "/" + name.substr(0, 2)));
  if (!one[0]->open() || !one[0]->Write(bytes.data(), bytes.size())) return Set(problem, one[0]->error()), false;
  return InstallAll(one, problem);
}

bool LocalStore::putEntries(const std::vector<std::pair<std::string, std::string>>& objects, const std::string& key,
                            std::string_view manifestText, std::string* problem) {
  // The key becomes part of a path; 64 hexadecimal digits can hold neither a slash nor "..".
  if (!IsDigest(key)) return false;
  const std::string manifest = WrapManifest(manifestText);
  std::vector<std::unique_ptr<TempEntry>> entries;
  // Opens a temporary file for `name` and appends it to `entries`, so entries.back() is the one
  // being written until the next start().
  auto start = [&](const char* kind, const std::string& name) {
    Fd dir(folderOf(kind, name, true, problem));
    if (!dir) return false;
    entries.push_back(std::make_unique<TempEntry>(std::move(dir), name, root_ + "/" + kind + "/" + name.substr(0, 2)));
    if (!entries.back()->open()) return Set(problem, entries.back()->error()), false;
    return true;
  };
  // On any failure the temporary files made so far are removed.
  for (const auto& [hash, path] : objects) {
    // holds() also marks a stored object as used, so one shared with an older export does not stay
    // first in line for trimming. It sees installed names only: a hash listed twice is copied
    // twice, and the second rename puts the same bytes in place.
    if (!IsDigest(hash) || holds(hash)) continue;
    if (!start("objects", hash)) return false;
    // Only a regular file is read back (an output may be a device or a pipe).
    Fd in(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) return Set(problem, path + ": " + Reason()), false;
    struct stat st {};
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::optional<std::string> copied = CopyHashed(in.fd, path, *entries.back(), problem);
    if (!copied) return false;
    // The caller's hash was taken earlier, and the file may have been written since; storing it
    // anyway would put wrong bytes under that name.
    if (*copied != hash) return Set(problem, path + ": changed while it was stored in the cache"), false;
  }
  // Started last and therefore renamed last, so the manifest does not appear before the objects
  // stored with it.
  if (!start("manifests", key)) return false;
  if (!entries.back()->Write(manifest.data(), manifest.size())) return Set(problem, entries.back()->error()), false;
  return InstallAll(entries, problem);
}

// Looks at the name and file type alone; damaged contents come to light when the object is read.
bool LocalStore::hasObject(const std::string& hash) const {
  if (!IsDigest(hash)) return false;
  Fd dir(folderOf("objects", hash, false, nullptr));
  struct stat st {};
  return dir && fstatat(dir.fd, hash.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

namespace {

// An entry's bytes as `check` gives them back; an entry it refuses is damaged,
// and removed.
std::optional<std::string> ReadEntry(int dir, const std::string& name, const std::string& shown, std::string* problem,
                                     const char* damage,
                                     const std::function<std::optional<std::string>(std::string&)>& check) {
  auto bytes = ReadAt(dir, name, shown, problem);
  if (!bytes) return std::nullopt;
  // The check may move the bytes out to avoid a copy, so `bytes` must not be used after this.
  auto checked = check(*bytes);
  if (!checked) {
    unlinkat(dir, name.c_str(), 0);
    Set(problem, shown + ": the cache entry is damaged (" + damage + "); removed");
    return std::nullopt;
  }
  // Touched only after passing the check, and without it an entry in daily use would be trimmed by
  // the age of its file.
  Touch(dir, name);
  return checked;
}

}  // namespace

std::optional<std::string> LocalStore::getObject(const std::string& hash, std::string* problem) {
  if (!IsDigest(hash)) return std::nullopt;
  Fd dir(folderOf("objects", hash, false, problem));
  if (!dir) return std::nullopt;
  return ReadEntry(dir.fd, hash, root_ + "/objects/" + hash.substr(0, 2) + "/" + hash, problem,
                   "its bytes do not match its hash",
                   [&](std::string& bytes) { return HashBytes(bytes) == hash ? std::optional(std::move(bytes)) : std::nullopt; });
}

bool LocalStore::holds(const std::string& hash) {
  if (!hasObject(hash)) return false;
  Fd dir(folderOf("objects", hash, false, nullptr));
  if (dir) Touch(dir.fd, hash);
  return true;
}

bool LocalStore::putObject(const std::string& hash, std::string_view bytes, std::string* problem) {
  if (!IsDigest(hash)) return false;
  // The caller must pass the hash of these very bytes: it is not computed here, and a mismatch
  // would show up as damage on the first read.
  return holds(hash) || writeWhole("objects", hash, bytes, problem);
}

bool LocalStore::copyObject(const std::string& hash, platform::OutputFile& out, std::string* problem) {
  if (!IsDigest(hash)) return false;
  Fd dir(folderOf("objects", hash, false, problem));
  if (!dir) return false;
  const std::string path = root_ + "/objects/" + hash.substr(0, 2) + "/" + hash;
  Fd in(OpenEntry(dir.fd, hash));
  if (!in) {
    if (errno != ENOENT) Set(problem, path + ": cannot read the cache entry: " + Reason());
    return false;
  }
  posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::optional<std::string> copied = CopyHashed(in.fd, path, out, problem);
  // The hash is known only after the last byte, so `out` already holds the damaged content and
  // must be discarded on false. When the copy itself failed, nothing is proven against the entry
  // and it stays.
  if (copied && *copied != hash) {
    unlinkat(dir.fd, hash.c_str(), 0);
    Set(problem, path + ": the cache entry is damaged (its bytes do not match its hash); removed");
    return false;
  }
  const bool ok = copied.has_value();
  if (ok) Touch(dir.fd, hash);
  return ok;
}

std::optional<std::string> LocalStore::getManifest(const std::string& key, std::string* problem) {
  if (!IsDigest(key)) return std::nullopt;
  Fd dir(folderOf("manifests", key, false, problem));
  if (!dir) return std::nullopt;
  return ReadEntry(dir.fd, key, root_ + "/manifests/" + key.substr(0, 2) + "/" + key, problem,
                   "its text does not match its hash", [](std::string& bytes) { return UnwrapManifest(bytes); });
}

bool LocalStore::putManifest(const std::string& key, std::string_view text, std::string* problem) {
  if (!IsDigest(key)) return false;
  // Written even when the key is already stored: the key names an export, not these bytes, so a
  // newer text replaces the older one.
  return writeWhole("manifests", key, WrapManifest(text), problem);
}

std::string LocalStore::rememberedHash(const std::string& identity) const {
  // The identity is free text, so its hash serves as the file name; the note repeats the identity
  // itself for comparison.
  const std::string name = HashBytes(identity);
  Fd dir(folderOf("files", name, false, nullptr));
  if (!dir) return {};
  // With an identity of 40 bytes the note must be exactly 105: 64 digits, a newline and the 40
  // bytes. Reading does not touch it, so trim() sees its age since writing.
  auto bytes = ReadAt(dir.fd, name, name, nullptr);
  // The hash and, again, the identity it belongs to.
  if (!bytes || bytes->size() != 65 + identity.size() || (*bytes)[64] != '\n' ||
      bytes->compare(65, std::string::npos, identity) != 0 || !IsDigest(bytes->substr(0, 64)))
    return {};
  return bytes->substr(0, 64);
}

void LocalStore::rememberHash(const std::string& identity, const std::string& hash) {
  if (!IsDigest(hash)) return;
  const std::string name = HashBytes(identity);
  Fd dir(folderOf("files", name, true, nullptr));
  if (!dir) return;
  // Renamed into place whole, but not flushed to disk: a note lost in a crash
  // (or left empty) is only hashed again, as the reader checks it.
  TempEntry note(std::move(dir), name, name);
  const std::string bytes = hash + "\n" + identity;
  // Without finish() the file is still open when renamed; the destructor closes it.
  if (note.open() && note.Write(bytes.data(), bytes.size())) note.install();
}

void LocalStore::count(const char* counter) {
  if (!usable(nullptr)) return;
  Fd folder(OpenChecked(rootFd_, "counters", "", true, nullptr));
  if (!folder) return;
  // O_APPEND puts each process's byte at the current end, so concurrent events do not overwrite
  // one another. The count is the file's length: three events make a file of 3 bytes.
  Fd fd(openat(folder.fd, counter, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  ssize_t ignored = write(fd.fd, "+", 1);
  (void)ignored;
}

namespace {

// Every entry of the store's folders; stale temporary files are removed on the way.
std::vector<Entry> Walk(int root) {
  std::vector<Entry> entries;
  if (root < 0) return entries;
  const time_t now = std::time(nullptr);
  for (const char* kind : kKinds) {
    Fd top(OpenChecked(root, kind, "", false, nullptr));
    if (!top) continue;
    std::vector<std::string> subs;
    // closedir() closes the descriptor it was given, so it gets a duplicate; `top` is still needed
    // to open the subfolders.
    if (DIR* d = fdopendir(dup(top.fd))) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') subs.push_back(e->d_name);
      closedir(d);
    }
    for (const std::string& sub : subs) {
      Fd folder(OpenChecked(top.fd, sub, "", false, nullptr));
      if (!folder) continue;
      DIR* s = fdopendir(dup(folder.fd));
      if (!s) continue;
      while (dirent* e = readdir(s)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (name[0] == '.') {
          // A younger temporary file may belong to a run that is still writing it: one 3600
          // seconds old stays, one of 3601 goes.
          if (now - st.st_mtime > kStaleTempSeconds) unlinkat(folder.fd, name.c_str(), 0);
          continue;
        }
        entries.push_back({kind, sub, name, static_cast<uint64_t>(st.st_size), st.st_mtim});
      }
      closedir(s);
    }
  }
  return entries;
}

// The entry's folder, checked again.
Fd FolderOf(int root, const Entry& e) {
  // Walk() keeps names, not descriptors, so the folder may have been replaced or removed since;
  // the result is then empty and callers skip the entry.
  Fd top(OpenChecked(root, e.kind, "", false, nullptr));
  return Fd(top ? OpenChecked(top.fd, e.sub, "", false, nullptr) : -1);
}

uint64_t CounterValue(int folder, const char* name) {
  struct stat st {};
  // The file's size is the count. A missing folder or counter reads as 0, which is right for an
  // event that has not happened yet.
  return folder >= 0 && fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
             ? static_cast<uint64_t>(st.st_size)
             : 0;
}

}  // namespace

void LocalStore::trim() {
  if (!usable(nullptr)) return;
  std::vector<Entry> entries = Walk(rootFd_);
  uint64_t total = 0;
  for (const Entry& e : entries) total += e.size;
  if (total <= limit_) return;
  // Down to 90% of the limit, so that the next few stores do not walk again.
  const uint64_t goal = limit_ / 10 * 9;
  // Oldest use first, with nanoseconds deciding within the same second.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
  });
  for (const Entry& e : entries) {
    if (total <= goal) break;
    Fd dir = FolderOf(rootFd_, e);
    // An entry that another run removed meanwhile has freed its space too. One that cannot be
    // removed stays in `total`, so the loop goes on to newer entries to reach the goal.
    if (dir && (unlinkat(dir.fd, e.name.c_str(), 0) == 0 || errno == ENOENT)) total -= e.size;
  }
}

StoreStats LocalStore::stats() const {
  StoreStats s;
  // Set before the check, so a store that is refused still reports its limit, with zeros for the
  // rest.
  s.limit = limit_;
  if (!usable(nullptr)) return s;
  for (const Entry& e : Walk(rootFd_)) {
    // Notes under files/ take space and add to the bytes, though they have no count of their own.
    s.bytes += e.size;
    if (e.kind == "objects") ++s.objects;
    else if (e.kind == "manifests") ++s.manifests;
  }
  Fd c(OpenChecked(rootFd_, "counters", "", false, nullptr));
  s.localHits = CounterValue(c.fd, kCounters[0]);
  s.remoteHits = CounterValue(c.fd, kCounters[1]);
  s.misses = CounterValue(c.fd, kCounters[2]);
  s.stored = CounterValue(c.fd, kCounters[3]);
  return s;
}

VerifyStats LocalStore::verify() {
  VerifyStats v;
  if (!usable(nullptr)) return v;
  for (const Entry& e : Walk(rootFd_)) {
    Fd dir = FolderOf(rootFd_, e);
    if (!dir) continue;
    // Notes of hashes (files/) are checked too, but are no entries to count.
    const bool note = e.kind == "files";
    v.checked += !note;
    bool good = false;
    if (e.kind == "objects") {
      Fd in(OpenEntry(dir.fd, e.name));
      Discard sink;
      // Hashed as a stream, so a large object is not held in memory. A failed read gives no hash
      // and is treated as damage.
      auto h = in ? CopyHashed(in.fd, e.name, sink, nullptr) : std::nullopt;
      good = h && *h == e.name;
    } else if (auto bytes = ReadAt(dir.fd, e.name, e.name, nullptr); bytes && note) {
      // The mirror of rememberHash(): what follows the newline is the identity, and its hash must
      // be the note's own name.
      good = bytes->size() > 65 && IsDigest(bytes->substr(0, 64)) && (*bytes)[64] == '\n' &&
             HashBytes(bytes->substr(65)) == e.name;
    } else if (bytes) {
      // The key cannot be recomputed from the text, so only its form is checked, and the text
      // against its header.
      good = IsDigest(e.name) && UnwrapManifest(*bytes).has_value();
    }
    if (good) continue;
    v.damaged += !note;
    if (unlinkat(dir.fd, e.name.c_str(), 0) == 0) {
      v.removed += !note;
    } else if (v.problem.empty()) {
      v.problem = root_ + "/" + e.kind + "/" + e.sub + "/" + e.name + ": damaged, and cannot be removed: " + Reason();
    }
  }
  return v;
}

bool LocalStore::clear(std::string* problem) {
  std::error_code ec;
  // With nothing stored there is nothing to clear, which counts as success.
  if (!fs::exists(root_, ec)) return true;
  // Renamed away first: a run that stores meanwhile starts a new folder.
  const std::string gone = dir_ + "/.v1-cleared-" + std::to_string(getpid());
  if (rename(root_.c_str(), gone.c_str()) != 0) {
    Set(problem, root_ + ": cannot clear the cache: " + Reason());
    return false;
  }
  // From here the old entries are out of reach of lookups, which go through v1. If the removal
  // fails part-way, the message names the renamed folder, where the rest remains.
  fs::remove_all(gone, ec);
  if (ec) {
    Set(problem, gone + ": cannot remove: " + ec.message());
    return false;
  }
  return true;
}

}  // namespace host::cache

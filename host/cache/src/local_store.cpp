#include "cache/local_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "cache/hash.h"
#include "platform/output_file.h"

namespace fs = std::filesystem;

namespace host::cache {
namespace {

constexpr const char* kManifestHeader = "morvath-cache-manifest 1 ";
constexpr const char* kCounters[] = {"local-hits", "remote-hits", "misses", "stored"};
// Temporary files older than this belong to a run that will not finish them.
constexpr time_t kStaleTempSeconds = 3600;

std::string Reason() { return std::strerror(errno); }

void Set(std::string* problem, std::string text) {
  if (problem) *problem = std::move(text);
}

bool MakeFolders(const std::string& dir, std::string* problem) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    Set(problem, dir + ": cannot create the folder: " + ec.message());
    return false;
  }
  return true;
}

void Touch(const std::string& path) { utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }

std::optional<std::string> ReadFile(const std::string& path, std::string* problem) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) Set(problem, path + ": cannot read the cache entry: " + Reason());
    return std::nullopt;
  }
  std::string bytes;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Set(problem, path + ": cannot read the cache entry: " + Reason());
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

struct Entry {
  std::string path;
  uint64_t size = 0;
  timespec used{};
};

// Every entry of the two folders; stale temporary files are removed on the way.
std::vector<Entry> Walk(const std::string& root) {
  std::vector<Entry> entries;
  const time_t now = std::time(nullptr);
  for (const char* kind : {"objects", "manifests", "files"}) {
    const std::string top = root + "/" + kind;
    DIR* d = opendir(top.c_str());
    if (!d) continue;
    std::vector<std::string> subs;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') subs.push_back(top + "/" + e->d_name);
    closedir(d);
    for (const std::string& sub : subs) {
      DIR* s = opendir(sub.c_str());
      if (!s) continue;
      while (dirent* e = readdir(s)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = sub + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (name[0] == '.') {
          if (now - st.st_mtime > kStaleTempSeconds) unlink(path.c_str());
          continue;
        }
        entries.push_back({path, static_cast<uint64_t>(st.st_size), st.st_mtim});
      }
      closedir(s);
    }
  }
  return entries;
}

// An entry's bytes as `check` gives them back; an entry it refuses is damaged,
// and removed.
std::optional<std::string> ReadEntry(const std::string& path, std::string* problem, const char* damage,
                                     const std::function<std::optional<std::string>(std::string&)>& check) {
  auto bytes = ReadFile(path, problem);
  if (!bytes) return std::nullopt;
  auto checked = check(*bytes);
  if (!checked) {
    unlink(path.c_str());
    Set(problem, path + ": the cache entry is damaged (" + damage + "); removed");
    return std::nullopt;
  }
  Touch(path);
  return checked;
}

// Copies what `in` holds into `out`, hashing it on the way: the hash, or
// nothing with `problem` set (a failed read is named after `path`).
std::optional<std::string> CopyHashed(int in, const std::string& path, platform::OutputFile& out,
                                      std::string* problem) {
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

uint64_t CounterValue(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

std::string WrapManifest(std::string_view text) {
  std::string out = kManifestHeader + HashBytes(text) + "\n";
  out += text;
  return out;
}

std::optional<std::string> UnwrapManifest(std::string_view bytes) {
  const size_t header = std::strlen(kManifestHeader);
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
  if (const char* v = std::getenv("HOME"); v && v[0] == '/') home = v;
  else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') home = pw->pw_dir;
  return home.empty() ? std::string() : home + "/.cache/morvath";
}

std::string StoreFolderProblem(const std::string& dir) {
  for (const std::string& folder : {dir, dir + "/v1"}) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return {};  // made by this user when needed, or refused then
    // A link is taken as its owner's word: theirs, and then where it leads.
    if (S_ISLNK(st.st_mode) && (st.st_uid != geteuid() || stat(folder.c_str(), &st) != 0)) {
      return folder + ": a link of another user, or to nothing; the cache is not used";
    }
    if (!S_ISDIR(st.st_mode)) return folder + ": not a folder; the cache is not used";
    if (st.st_uid != geteuid()) return folder + ": the folder belongs to another user; the cache is not used";
    if (st.st_mode & S_IWOTH) return folder + ": every user may write to the folder; the cache is not used";
  }
  return {};
}

LocalStore::LocalStore(std::string dir, uint64_t limitBytes)
    : dir_(std::move(dir)), root_(dir_ + "/v1"), limit_(limitBytes) {}

std::string LocalStore::objectPath(const std::string& hash) const {
  return root_ + "/objects/" + hash.substr(0, 2) + "/" + hash;
}

std::string LocalStore::manifestPath(const std::string& key) const {
  return root_ + "/manifests/" + key.substr(0, 2) + "/" + key;
}

bool LocalStore::writeWhole(const std::string& path, std::string_view bytes, std::string* problem) {
  if (!MakeFolders(fs::path(path).parent_path().string(), problem)) return false;
  platform::OutputFile out;
  if (!out.Open(path) || !out.Write(bytes.data(), bytes.size()) || !out.Commit()) {
    Set(problem, out.error());
    out.Discard();
    return false;
  }
  return true;
}

bool LocalStore::putEntries(const std::vector<std::pair<std::string, std::string>>& objects, const std::string& key,
                            std::string_view manifestText, std::string* problem) {
  if (!IsDigest(key)) return false;
  const std::string manifest = WrapManifest(manifestText);
  std::vector<std::pair<std::string, std::string_view>> files;
  for (const auto& [hash, bytes] : objects)
    if (IsDigest(hash) && !holds(hash)) files.emplace_back(objectPath(hash), bytes);
  files.emplace_back(manifestPath(key), manifest);
  std::vector<std::unique_ptr<platform::OutputFile>> outputs;
  std::vector<platform::OutputFile*> all;
  for (const auto& [path, bytes] : files) {
    if (!MakeFolders(fs::path(path).parent_path().string(), problem)) return false;
    outputs.push_back(std::make_unique<platform::OutputFile>());
    all.push_back(outputs.back().get());
    if (!outputs.back()->Open(path) || !outputs.back()->Write(bytes.data(), bytes.size())) {
      Set(problem, outputs.back()->error());
      return false;  // the outputs discard themselves
    }
  }
  if (platform::CommitTogether(all) == 0) return true;
  for (const platform::OutputFile* o : all)
    if (!o->error().empty()) {
      Set(problem, o->error());
      break;
    }
  return false;
}

bool LocalStore::hasObject(const std::string& hash) const {
  struct stat st {};
  return IsDigest(hash) && stat(objectPath(hash).c_str(), &st) == 0;
}

std::optional<std::string> LocalStore::getObject(const std::string& hash, std::string* problem) {
  if (!IsDigest(hash)) return std::nullopt;
  return ReadEntry(objectPath(hash), problem, "its bytes do not match its hash",
                   [&](std::string& bytes) { return HashBytes(bytes) == hash ? std::optional(std::move(bytes)) : std::nullopt; });
}

bool LocalStore::holds(const std::string& hash) {
  if (!hasObject(hash)) return false;
  Touch(objectPath(hash));
  return true;
}

bool LocalStore::putObject(const std::string& hash, std::string_view bytes, std::string* problem) {
  if (!IsDigest(hash)) return false;
  return holds(hash) || writeWhole(objectPath(hash), bytes, problem);
}

bool LocalStore::putObjectFile(const std::string& hash, const std::string& path, std::string* problem) {
  if (!IsDigest(hash)) return false;
  if (holds(hash)) return true;
  const std::string target = objectPath(hash);
  if (!MakeFolders(fs::path(target).parent_path().string(), problem)) return false;
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    Set(problem, path + ": " + Reason());
    return false;
  }
  platform::OutputFile out;
  std::optional<std::string> copied;
  if (out.Open(target)) copied = CopyHashed(in, path, out, problem);
  close(in);
  // The file changed since it was hashed: nothing is stored under a wrong name.
  if (copied && *copied != hash) {
    Set(problem, path + ": changed while it was stored in the cache");
    out.Discard();
    return false;
  }
  if (!copied || !out.Commit()) {
    if (problem && problem->empty()) *problem = out.error();
    out.Discard();
    return false;
  }
  return true;
}

bool LocalStore::copyObject(const std::string& hash, platform::OutputFile& out, std::string* problem) {
  if (!IsDigest(hash)) return false;
  const std::string path = objectPath(hash);
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno != ENOENT) Set(problem, path + ": cannot read the cache entry: " + Reason());
    return false;
  }
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::optional<std::string> copied = CopyHashed(in, path, out, problem);
  close(in);
  if (copied && *copied != hash) {
    unlink(path.c_str());
    Set(problem, path + ": the cache entry is damaged (its bytes do not match its hash); removed");
    return false;
  }
  const bool ok = copied.has_value();
  if (ok) Touch(path);
  return ok;
}

std::optional<std::string> LocalStore::getManifest(const std::string& key, std::string* problem) {
  if (!IsDigest(key)) return std::nullopt;
  return ReadEntry(manifestPath(key), problem, "its text does not match its hash",
                   [](std::string& bytes) { return UnwrapManifest(bytes); });
}

bool LocalStore::putManifest(const std::string& key, std::string_view text, std::string* problem) {
  if (!IsDigest(key)) return false;
  return writeWhole(manifestPath(key), WrapManifest(text), problem);
}

std::string LocalStore::rememberedHash(const std::string& identity) const {
  const std::string name = HashBytes(identity);
  auto bytes = ReadFile(root_ + "/files/" + name.substr(0, 2) + "/" + name, nullptr);
  // The hash and, again, the identity it belongs to.
  if (!bytes || bytes->size() != 65 + identity.size() || (*bytes)[64] != '\n' ||
      bytes->compare(65, std::string::npos, identity) != 0 || !IsDigest(bytes->substr(0, 64)))
    return {};
  return bytes->substr(0, 64);
}

void LocalStore::rememberHash(const std::string& identity, const std::string& hash) {
  if (!IsDigest(hash)) return;
  const std::string name = HashBytes(identity);
  const std::string dir = root_ + "/files/" + name.substr(0, 2), path = dir + "/" + name;
  if (!MakeFolders(dir, nullptr)) return;
  // Renamed into place whole, but not flushed to disk: a note lost in a crash
  // (or left empty) is only hashed again, as the reader checks it.
  const std::string temp = dir + "/." + name + "." + std::to_string(getpid()) + ".tmp";
  const std::string bytes = hash + "\n" + identity;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

void LocalStore::count(const char* counter) {
  const std::string folder = root_ + "/counters";
  if (!MakeFolders(folder, nullptr)) return;
  int fd = open((folder + "/" + counter).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return;
  ssize_t ignored = write(fd, "+", 1);
  (void)ignored;
  close(fd);
}

void LocalStore::trim() {
  std::vector<Entry> entries = Walk(root_);
  uint64_t total = 0;
  for (const Entry& e : entries) total += e.size;
  if (total <= limit_) return;
  // Down to 90% of the limit, so that the next few stores do not walk again.
  const uint64_t goal = limit_ / 10 * 9;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
  });
  for (const Entry& e : entries) {
    if (total <= goal) break;
    if (unlink(e.path.c_str()) == 0 || errno == ENOENT) total -= e.size;
  }
}

StoreStats LocalStore::stats() const {
  StoreStats s;
  s.limit = limit_;
  for (const Entry& e : Walk(root_)) {
    s.bytes += e.size;
    if (e.path.find("/objects/") != std::string::npos) ++s.objects;
    else if (e.path.find("/manifests/") != std::string::npos) ++s.manifests;
  }
  const std::string c = root_ + "/counters/";
  s.localHits = CounterValue(c + kCounters[0]);
  s.remoteHits = CounterValue(c + kCounters[1]);
  s.misses = CounterValue(c + kCounters[2]);
  s.stored = CounterValue(c + kCounters[3]);
  return s;
}

VerifyStats LocalStore::verify() {
  VerifyStats v;
  for (const Entry& e : Walk(root_)) {
    const std::string name = fs::path(e.path).filename().string();
    // Notes of hashes (files/) are checked too, but are no entries to count.
    const bool note = e.path.find("/files/") != std::string::npos;
    v.checked += !note;
    bool good = false;
    if (e.path.find("/objects/") != std::string::npos) {
      auto h = HashFile(e.path);
      good = h && h->hash == name;
    } else if (e.path.find("/files/") != std::string::npos) {
      auto bytes = ReadFile(e.path, nullptr);
      good = bytes && bytes->size() > 65 && IsDigest(bytes->substr(0, 64)) && (*bytes)[64] == '\n' &&
             HashBytes(bytes->substr(65)) == name;
    } else if (auto bytes = ReadFile(e.path, nullptr)) {
      good = IsDigest(name) && UnwrapManifest(*bytes).has_value();
    }
    if (!good && unlink(e.path.c_str()) == 0) v.removed += !note;
  }
  return v;
}

bool LocalStore::clear(std::string* problem) {
  std::error_code ec;
  if (!fs::exists(root_, ec)) return true;
  // Renamed away first: a run that stores meanwhile starts a new folder.
  const std::string gone = dir_ + "/.v1-cleared-" + std::to_string(getpid());
  if (rename(root_.c_str(), gone.c_str()) != 0) {
    Set(problem, root_ + ": cannot clear the cache: " + Reason());
    return false;
  }
  fs::remove_all(gone, ec);
  if (ec) {
    Set(problem, gone + ": cannot remove: " + ec.message());
    return false;
  }
  return true;
}

}  // namespace host::cache

// The local store of the export cache: a folder of objects named by the hash
// of their bytes and of manifests named by the key of the export they answer.
//
//   DIR/v1/objects/ab/abcdef...   an output's bytes, named by their SHA-256
//   DIR/v1/manifests/ab/ab12...   a manifest: a header line with the hash of
//                                 the rest, then the manifest's text
//   DIR/v1/counters/NAME          one byte per event (hits, misses, ...)
//   DIR/v1/files/ab/ab34...       the hash of a file by its identity (for the
//                                 program's libraries, hashed once)
//
// Every file is written whole or not at all (an exclusive temporary file of an
// unpredictable name in the entry's folder, renamed over it when complete), so
// concurrent runs, batch workers and a run killed half-way never leave a
// partial entry under an entry's name; two runs storing one entry store the
// same bytes.
//
// The store is one user's own: it is used only when its folder and every
// folder of it that the store uses belong to the effective user and cannot be
// written by group or others (a store another user can write could hand this
// one any bytes with a correct hash). Its folders are made 0700 and its files
// 0600; every file is opened relative to those checked folders, and no link is
// followed anywhere inside the store. A store refused this way is not used at
// all: each operation fails with the reason ("DIR: not used: ..."). Everything
// read is checked against its hash: a damaged entry is removed and reads as
// missing. Reading an entry marks it used (its modification time); when the
// store grows past its limit, the least recently used entries are removed.
//
// No operation throws for a problem of the store (a folder that cannot be made,
// a full disk): it returns false or nothing and says why in `problem`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
class OutputFile;
}

namespace host::cache {

inline constexpr uint64_t kDefaultLimitBytes = 5ull << 30;  // 5 GiB

struct StoreStats {
  uint64_t objects = 0, manifests = 0, bytes = 0, limit = 0;
  uint64_t localHits = 0, remoteHits = 0, misses = 0, stored = 0;
};

struct VerifyStats {
  uint64_t checked = 0, damaged = 0, removed = 0;
  std::string problem;  // why the first damaged file that stays could not be removed
};

class LocalStore {
 public:
  LocalStore(std::string dir, uint64_t limitBytes = kDefaultLimitBytes);

  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  const std::string& dir() const { return dir_; }
  // Whether the store can be used (its folders made and checked on the first
  // call); false with the reason in `problem`.
  bool usable(std::string* problem) const;
  uint64_t limit() const { return limit_; }

  // Objects by the hash of their bytes.
  bool hasObject(const std::string& hash) const;
  std::optional<std::string> getObject(const std::string& hash, std::string* problem);
  bool putObject(const std::string& hash, std::string_view bytes, std::string* problem);
  // Writes the object into `out` while checking its hash. False when it is
  // missing, damaged (then removed) or cannot be written (`out` then failed).
  bool copyObject(const std::string& hash, platform::OutputFile& out, std::string* problem);

  // Objects (hash, the path of a file holding them, copied with their hash
  // checked) and a manifest stored at once: each entry whole or not at all,
  // the files flushed to disk together. False when one fails.
  bool putEntries(const std::vector<std::pair<std::string, std::string>>& objects, const std::string& key,
                  std::string_view manifestText, std::string* problem);

  // Manifests by key (a digest); their text is checked against the header.
  std::optional<std::string> getManifest(const std::string& key, std::string* problem);
  bool putManifest(const std::string& key, std::string_view text, std::string* problem);

  // Remembered hashes of files that do not change between runs (the program's
  // libraries), by a text naming the file and its identity (device, inode,
  // size, times): "" when none is remembered.
  std::string rememberedHash(const std::string& identity) const;
  void rememberHash(const std::string& identity, const std::string& hash);

  // Counters of events, safe for concurrent processes.
  void count(const char* counter);

  // Removes least recently used entries until the store is within its limit.
  void trim();
  StoreStats stats() const;
  // Checks every entry against its hash, removing the damaged ones.
  VerifyStats verify();
  // Removes every entry and counter; false with the reason when it cannot.
  bool clear(std::string* problem);

 private:
  // The checked folder `kind/ab` of `name` (made when `create`), as a
  // descriptor the caller closes; -1 when missing or refused.
  int folderOf(const char* kind, const std::string& name, bool create, std::string* problem) const;
  bool writeWhole(const char* kind, const std::string& name, std::string_view bytes, std::string* problem);
  // Whether the object is stored; marks it used when it is.
  bool holds(const std::string& hash);

  std::string dir_, root_;
  uint64_t limit_;
  mutable int rootFd_ = -1;       // DIR/v1, checked
  mutable bool opened_ = false;   // the check was made
  mutable std::string refused_;   // why the store is not used
};

// A manifest file's bytes: "morvath-cache-manifest 1 HASH\n" and the text;
// Unwrap returns the text when the header's hash is the text's.
std::string WrapManifest(std::string_view text);
std::optional<std::string> UnwrapManifest(std::string_view bytes);

// The local store's folder: `option` when given, else $MORVATH_CACHE, else
// $XDG_CACHE_HOME/morvath, else ~/.cache/morvath; "" when none can be named.
std::string DefaultStoreDir(const std::string& option);

}  // namespace host::cache

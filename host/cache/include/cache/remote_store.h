// The shared store of the export cache: any HTTP server that answers GET, PUT
// and HEAD on names below a base URL (nginx's WebDAV module, an object store):
//
//   URL/objects/HASH     an output's bytes, named by their SHA-256
//   URL/manifests/KEY    a manifest, with the header line of the local store
//
// Credentials come from a netrc file ($MORVATH_CACHE_NETRC, else ~/.netrc) or
// a header line held in an environment variable ($MORVATH_CACHE_HEADER, e.g.
// "Authorization: Bearer ..."); a URL that holds a user name or password is
// refused, so that none is ever on a command line or in a message.
//
// Every request has a time limit. After the first failure that says the server
// is unreachable or misbehaving (no connection, a time-out, a 5xx answer), the
// store stops asking for the rest of the process: one warning, not one per file.
// Answers are checked by the callers against their hashes like local entries.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host::cache {

struct RemoteSettings {
  std::string url;         // base URL, http:// or https://
  bool readOnly = false;   // never PUT
  double timeoutSeconds = 10;
};

// "" when `url` can be used, else why not.
std::string CheckRemoteUrl(const std::string& url);

class RemoteStore {
 public:
  explicit RemoteStore(RemoteSettings settings);
  ~RemoteStore();
  RemoteStore(const RemoteStore&) = delete;
  RemoteStore& operator=(const RemoteStore&) = delete;

  const RemoteSettings& settings() const { return settings_; }
  // Loads libcurl now (a batch's runner, before its workers fork, so that
  // each of them does not load it again).
  static void Preload();
  bool usable() const { return !broken_; }

  // NAME is "objects/HASH" or "manifests/KEY". Nothing when missing (404) or
  // on failure (`problem` set: the reason, without credentials).
  std::optional<std::string> get(const std::string& name, std::string* problem);
  // Streams NAME's bytes to `sink` as they arrive, hashing them: true when
  // the server answered 2xx, every byte was taken and they hash to `hash`
  // (when they do not, `damaged` is set). On false the sink may have been
  // given some bytes.
  bool getInto(const std::string& name, const std::string& hash,
               const std::function<bool(const void*, size_t)>& sink, std::string* problem, bool* damaged);
  // True when the server holds NAME (HEAD answered 2xx).
  bool has(const std::string& name, std::string* problem);
  bool put(const std::string& name, std::string_view bytes, std::string* problem);
  // Uploads the file at `path` as `name`, read as it is sent; the upload is
  // broken off (nothing stored) when the bytes sent do not hash to `hash`.
  bool putFile(const std::string& name, const std::string& path, const std::string& hash, std::string* problem);

 private:
  struct Request;
  long perform(Request& request, std::string* problem);

  RemoteSettings settings_;
  void* curl_ = nullptr;  // one connection kept open between requests
  bool broken_ = false;
};

}  // namespace host::cache

/*
 * Reaches a shared cache over HTTP: each lookup, download or upload becomes one request to the
 * base URL plus an entry name, made through a libcurl that is loaded at run time. The public calls
 * fill a Request and hand it to perform, which sets up the store's one reused handle, runs the
 * transfer and returns the HTTP status, or 0 when there is no usable answer. A failure blamed on
 * the server or on libcurl sets broken_, and from then on each call returns at once without
 * touching the network. Downloads to a sink and uploads of files are hashed as the bytes pass, so
 * neither needs the whole content in memory.
 */
#include "cache/remote_store.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/hash.h"

namespace host::cache {
namespace {

// libcurl, loaded when a shared store is first used: a run without one maps
// neither it nor the many libraries it brings (and starts as fast as before).
struct Curl {
  // The decltype of each pointer comes from curl.h, so the header is needed to compile but nothing
  // links against the library.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why it cannot be used; "" when it can
};

template <typename F>
bool Resolve(void* library, const char* name, F& into) {
  into = reinterpret_cast<F>(dlsym(library, name));
  return into != nullptr;
}

// The static is initialised once even when threads race here, and a failure is remembered rather
// than retried. The library is never closed, since the pointers stay in use until the program
// ends.
const Curl& LoadCurl() {
  static const Curl curl = [] {
    Curl c;
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      c.error = std::string("libcurl cannot be loaded: ") + (why ? why : "unknown reason");
      return c;
    }
    // The chain stops at the first missing name and leaves the later pointers null, so callers
    // must look at `error` before they call through any of them.
    const bool all = Resolve(library, "curl_global_init", c.global_init) &&
                     Resolve(library, "curl_easy_init", c.easy_init) &&
                     Resolve(library, "curl_easy_cleanup", c.easy_cleanup) &&
                     Resolve(library, "curl_easy_reset", c.easy_reset) &&
                     Resolve(library, "curl_easy_setopt", c.easy_setopt) &&
                     Resolve(library, "curl_easy_perform", c.easy_perform) &&
                     Resolve(library, "curl_easy_getinfo", c.easy_getinfo) &&
                     Resolve(library, "curl_easy_strerror", c.easy_strerror) &&
                     Resolve(library, "curl_slist_append", c.slist_append) &&
                     Resolve(library, "curl_slist_free_all", c.slist_free_all);
    if (!all) {
      c.error = "libcurl.so.4 lacks the functions this program uses";
      return c;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) c.error = "libcurl cannot be set up";
    return c;
  }();
  return curl;
}

// Returning the full byte count tells libcurl to go on; any other number would end the transfer
// with an error.
size_t Collect(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// What an upload sends: bytes in memory, or a file read as it is sent and
// hashed on the way.
struct Upload {
  // A view, not a copy: the caller's bytes must stay alive until perform returns.
  std::string_view bytes;
  size_t at = 0;
  // Negative means `bytes` is the source; otherwise the file is, and `size`, `hasher` and `hash`
  // must be set too.
  int fd = -1;
  uint64_t size = 0;
  std::unique_ptr<Hasher> hasher;
  std::string hash;        // what the file's bytes must hash to
  bool differs = false;    // they did not (or the file ended early): broken off
};

// libcurl calls this until the body is sent. With 100000 bytes in memory and room for 65536, the
// calls return 65536, then 34464; a further call would return 0, the end of the data.
size_t Supply(char* buffer, size_t size, size_t count, void* from) {
  auto* u = static_cast<Upload*>(from);
  if (u->fd < 0) {
    const size_t n = std::min(size * count, u->bytes.size() - u->at);
    std::memcpy(buffer, u->bytes.data() + u->at, n);
    u->at += n;
    return n;
  }
  // Capped at the size taken when the file was opened, so bytes appended since then are not sent
  // and the body matches its declared length.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, u->size - u->at));
  if (want == 0) return 0;
  ssize_t n;
  while ((n = read(u->fd, buffer, want)) < 0 && errno == EINTR) {
  }
  // Bytes are still owed here, so 0 means the file was shortened after its size was taken.
  if (n <= 0) {
    u->differs = true;
    return CURL_READFUNC_ABORT;
  }
  // Hashed before the check below, so the final chunk counts towards the hash while it can still
  // be held back. Aborting there leaves the body shorter than its declared length, and the server
  // can tell the upload is incomplete.
  u->hasher->add(buffer, static_cast<size_t>(n));
  u->at += static_cast<size_t>(n);
  // The last bytes go only when the whole file is what it was hashed as.
  if (u->at == u->size && u->hasher->hex() != u->hash) {
    u->differs = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

}  // namespace

// Returns the reason a URL is refused, or an empty string when it is acceptable.
std::string CheckRemoteUrl(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return "the cache URL must begin with http:// or https://";
  const size_t hostStart = url.find("//") + 2;
  const size_t hostEnd = url.find_first_of("/?#", hostStart);
  const std::string authority = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  if (authority.find('@') != std::string::npos)
    return "the cache URL must not hold a user name or password (use a netrc file or MORVATH_CACHE_HEADER)";
  if (authority.empty()) return "the cache URL names no server";
  if (url.find_first_of("?# \t\r\n") != std::string::npos) return "the cache URL must be a plain base URL";
  return {};
}

// One transfer's input and results. perform gives libcurl pointers into it, so it must stay in
// place until perform returns.
struct RemoteStore::Request {
  std::string url;
  enum { Get, Head, Put } method = Get;
  std::string body;
  Upload upload;
  // A download streamed to `sink` (the body of a 2xx answer only), hashed.
  std::function<bool(const void*, size_t)> sink;
  std::unique_ptr<Hasher> hasher;
  void* handle = nullptr;
  bool sinkFailed = false;
};



void RemoteStore::Preload() { LoadCurl(); }

RemoteStore::RemoteStore(RemoteSettings settings) : settings_(std::move(settings)) {
  while (!settings_.url.empty() && settings_.url.back() == '/') settings_.url.pop_back();
}

RemoteStore::~RemoteStore() {
  // The test keeps a store that never made a request from loading libcurl just to be destroyed.
  if (curl_) LoadCurl().easy_cleanup(static_cast<CURL*>(curl_));
}

// Returns 0 for a transfer that failed, even if a status line had arrived, so callers need only
// test for 200 to 299. `problem` is written only on failure and may be null.
long RemoteStore::perform(Request& r, std::string* problem) {
  const Curl& curl = LoadCurl();
  if (!curl_ && curl.error.empty()) curl_ = curl.easy_init();
  if (!curl_) {
    broken_ = true;
    if (problem) *problem = settings_.url + ": " + (curl.error.empty() ? "libcurl cannot start a transfer" : curl.error);
    return 0;
  }
  CURL* c = static_cast<CURL*>(curl_);
  // Clears the previous request's options, including its pointers to a Request that is gone by
  // now, but keeps open connections for reuse.
  curl.easy_reset(c);
  curl.easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed; its 3xx status falls outside the success range and so counts as a
  // miss.
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  const long ms = static_cast<long>(settings_.timeoutSeconds * 1000);
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  // Connecting gets at most 5 seconds of the total: a 30 second timeout gives 30000 and 5000 ms, a
  // 2 second one gives 2000 for both.
  curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(ms, 5000L));
  curl.easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
  if (const char* netrc = std::getenv("MORVATH_CACHE_NETRC"); netrc && *netrc)
    curl.easy_setopt(c, CURLOPT_NETRC_FILE, netrc);
  curl_slist* headers = nullptr;
  // A value without a colon is no header, and a line break in it could start a second one; either
  // way it is left out silently.
  if (const char* header = std::getenv("MORVATH_CACHE_HEADER"); header && std::strchr(header, ':') &&
                                                                !std::strpbrk(header, "\r\n"))
    headers = curl.slist_append(headers, header);
  // No "Expect: 100-continue" round trip before each upload.
  headers = curl.slist_append(headers, "Expect:");
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (r.sink) {
    r.handle = c;
    // The body of a 2xx answer goes to the sink, hashed; an error page does not.
    curl_write_callback stream = [](char* data, size_t size, size_t count, void* to) -> size_t {
      auto* q = static_cast<Request*>(to);
      const size_t n = size * count;
      long code = 0;
      // The status line precedes the body, so the code is already known when the first bytes
      // arrive.
      LoadCurl().easy_getinfo(static_cast<CURL*>(q->handle), CURLINFO_RESPONSE_CODE, &code);
      if (code < 200 || code >= 300) return n;
      q->hasher->add(data, n);
      if (q->sink(data, n)) return n;
      q->sinkFailed = true;
      return 0;
    };
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, stream);
    curl.easy_setopt(c, CURLOPT_BUFFERSIZE, 512L << 10);  // fewer, larger writes to the output
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &r);
  } else {
    // This gathers the body of any answer, error pages included; get drops it unless the status is
    // 2xx.
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  }
  if (r.method == Request::Head) curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (r.method == Request::Put) {
    curl.easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl.easy_setopt(c, CURLOPT_READFUNCTION, Supply);
    curl.easy_setopt(c, CURLOPT_READDATA, &r.upload);
    // The length is declared up front, which lets the server notice a body that was broken off.
    curl.easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(r.upload.fd >= 0 ? r.upload.size : r.upload.bytes.size()));
  }
  const CURLcode code = curl.easy_perform(c);
  // libcurl does not copy the header list, so it can be freed only after the transfer.
  curl.slist_free_all(headers);
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The base URL is named, never a credential (the URL holds none).
  if (code != CURLE_OK) {
    // A transfer broken off by this side (the output refused the bytes, or
    // a file changed while it was sent) says nothing of the server.
    if (r.sinkFailed || r.upload.differs) return 0;
    broken_ = true;
    if (problem) *problem = settings_.url + ": " + curl.easy_strerror(code);
    return 0;
  }
  // A 5xx answer stops further use of the store. Other refusals are reported but leave it usable,
  // and 404 is silent because it is the normal answer for an entry that is not there.
  if (status >= 500) {
    broken_ = true;
    if (problem) *problem = settings_.url + ": the server answered " + std::to_string(status);
  } else if (status >= 400 && status != 404 && problem) {
    *problem = settings_.url + ": the server answered " + std::to_string(status);
  }
  return status;
}

std::optional<std::string> RemoteStore::get(const std::string& name, std::string* problem) {
  if (broken_) return std::nullopt;
  Request r;
  r.url = settings_.url + "/" + name;
  const long status = perform(r, problem);
  if (status < 200 || status >= 300) return std::nullopt;
  return std::move(r.body);
}

// The hash is known only at the end, so `sink` may have taken bytes, even all of them, when this
// returns false; the caller must then discard its output. `damaged` is only ever set to true, so
// it must start out false.
bool RemoteStore::getInto(const std::string& name, const std::string& hash,
                          const std::function<bool(const void*, size_t)>& sink, std::string* problem, bool* damaged) {
  if (broken_) return false;
  Request r;
  r.url = settings_.url + "/" + name;
  r.sink = sink;
  r.hasher = std::make_unique<Hasher>();
  const long status = perform(r, problem);
  if (r.sinkFailed) return false;
  if (status < 200 || status >= 300) return false;
  if (r.hasher->hex() != hash) {
    if (damaged) *damaged = true;
    return false;
  }
  return true;
}

bool RemoteStore::has(const std::string& name, std::string* problem) {
  if (broken_) return false;
  Request r;
  r.url = settings_.url + "/" + name;
  r.method = Request::Head;
  const long status = perform(r, problem);
  return status >= 200 && status < 300;
}

bool RemoteStore::put(const std::string& name, std::string_view bytes, std::string* problem) {
  if (broken_ || settings_.readOnly) return false;
  Request r;
  r.url = settings_.url + "/" + name;
  r.method = Request::Put;
  r.upload.bytes = bytes;
  const long status = perform(r, problem);
  if (status >= 200 && status < 300) return true;
  // perform stays silent on 404 as a plain miss, but for an upload it means nothing was stored, so
  // it is reported here.
  if (status == 404 && problem) *problem = settings_.url + ": the server answered 404 to an upload";
  return false;
}

bool RemoteStore::putFile(const std::string& name, const std::string& path, const std::string& hash,
                          std::string* problem) {
  if (broken_ || settings_.readOnly) return false;
  Request r;
  r.url = settings_.url + "/" + name;
  r.method = Request::Put;
  r.upload.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (r.upload.fd < 0 || fstat(r.upload.fd, &st) != 0) {
    // The message is built before close, which could change errno.
    if (problem) *problem = path + ": cannot be read to share it: " + std::strerror(errno);
    if (r.upload.fd >= 0) close(r.upload.fd);
    return false;
  }
  r.upload.size = static_cast<uint64_t>(st.st_size);
  r.upload.hasher = std::make_unique<Hasher>();
  r.upload.hash = hash;
  const long status = perform(r, problem);
  close(r.upload.fd);
  // Checked before the status because perform returns 0 here without a message, the fault being
  // the file's and not the server's.
  if (r.upload.differs) {
    if (problem) *problem = path + ": changed while it was shared; not shared";
    return false;
  }
  if (status >= 200 && status < 300) return true;
  if (status == 404 && problem) *problem = settings_.url + ": the server answered 404 to an upload";
  return false;
}

}  // namespace host::cache

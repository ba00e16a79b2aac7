#include "cache/remote_store.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace host::cache {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

struct Upload {
  std::string_view bytes;
  size_t at = 0;
};

size_t Supply(char* buffer, size_t size, size_t count, void* from) {
  auto* u = static_cast<Upload*>(from);
  const size_t n = std::min(size * count, u->bytes.size() - u->at);
  std::memcpy(buffer, u->bytes.data() + u->at, n);
  u->at += n;
  return n;
}

}  // namespace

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

struct RemoteStore::Request {
  std::string url;
  enum { Get, Head, Put } method = Get;
  std::string body;
  Upload upload;
};

RemoteStore::RemoteStore(RemoteSettings settings) : settings_(std::move(settings)) {
  while (!settings_.url.empty() && settings_.url.back() == '/') settings_.url.pop_back();
  GlobalInit();
  curl_ = curl_easy_init();
  if (!curl_) broken_ = true;
}

RemoteStore::~RemoteStore() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

long RemoteStore::perform(Request& r, std::string* problem) {
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  const long ms = static_cast<long>(settings_.timeoutSeconds * 1000);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(ms, 5000L));
  curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
  if (const char* netrc = std::getenv("MORVATH_CACHE_NETRC"); netrc && *netrc)
    curl_easy_setopt(c, CURLOPT_NETRC_FILE, netrc);
  curl_slist* headers = nullptr;
  if (const char* header = std::getenv("MORVATH_CACHE_HEADER"); header && std::strchr(header, ':') &&
                                                                !std::strpbrk(header, "\r\n"))
    headers = curl_slist_append(headers, header);
  // No "Expect: 100-continue" round trip before each upload.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  if (r.method == Request::Head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (r.method == Request::Put) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, Supply);
    curl_easy_setopt(c, CURLOPT_READDATA, &r.upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.upload.bytes.size()));
  }
  const CURLcode code = curl_easy_perform(c);
  curl_slist_free_all(headers);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The base URL is named, never a credential (the URL holds none).
  if (code != CURLE_OK) {
    broken_ = true;
    if (problem) *problem = settings_.url + ": " + curl_easy_strerror(code);
    return 0;
  }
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
  if (status == 404 && problem) *problem = settings_.url + ": the server answered 404 to an upload";
  return false;
}

}  // namespace host::cache

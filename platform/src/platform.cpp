// POSIX implementation of the Windows-shaped calls and their hooks.
#include "platform/hooks.h"
#include "platform/windows.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

namespace platform {
namespace {

struct State {
  MessageSink messageSink;
  DebugOutputSink debugSink;
  AssertHandler assertHandler;
  void* activeWindow = nullptr;
  int commonControls = 0;
  int debugBreaks = 0;
  std::optional<bool> consolePresent;
  bool consoleAllocated = false;
  std::map<char, std::string> drives;
  int heapOkCalls = -1;
};

State& S() {
  static State* state = new State;  // never destroyed: usable from static destructors
  return *state;
}

char32_t DecodeUtf8(const unsigned char*& p, const unsigned char* end) {
  unsigned c = *p++;
  if (c < 0x80) return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0 || c >= 0xF8) return 0xFFFD;
  char32_t cp = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    if (p == end || (*p & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (*p++ & 0x3F);
  }
  static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

}  // namespace

void SetMessageSink(MessageSink sink) { S().messageSink = std::move(sink); }
void SetActiveWindow(void* window) { S().activeWindow = window; }
int CommonControlsInitCount() { return S().commonControls; }
void ResetCommonControlsInitCount() { S().commonControls = 0; }
void SetDebugOutputSink(DebugOutputSink sink) { S().debugSink = std::move(sink); }
void SetConsolePresent(std::optional<bool> present) {
  S().consolePresent = present;
  S().consoleAllocated = false;
}
int DebugBreakCount() { return S().debugBreaks; }
void SetAssertHandler(AssertHandler handler) { S().assertHandler = std::move(handler); }

void ReportAssertion(const wchar_t* expr, const wchar_t* file, unsigned line) {
  if (S().assertHandler) {
    S().assertHandler(expr, file, line);
    return;
  }
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %u\n", ToUtf8(expr).c_str(),
               ToUtf8(file).c_str(), line);
}

void* HostHeapAlloc(size_t size) {
  if (S().heapOkCalls == 0) return nullptr;
  if (S().heapOkCalls > 0) --S().heapOkCalls;
  return std::malloc(size ? size : 1);
}
void HostHeapFree(void* block) { std::free(block); }
void SetHostHeapFailAfter(int okCalls) { S().heapOkCalls = okCalls; }

void SetDrive(char letter, const std::string& dir) {
  char key = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (dir.empty())
    S().drives.erase(key);
  else
    S().drives[key] = dir;
}
void ClearDrives() { S().drives.clear(); }

std::optional<std::string> TranslatePath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    char key = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    auto it = S().drives.find(key);
    if (it == S().drives.end()) return std::nullopt;
    std::string rest = p.substr(2);
    std::string root = it->second;
    if (!rest.empty() && rest[0] != '/') rest = "/" + rest;  // "X:name" is relative to the root
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + rest;
  }
  return p;
}

std::string ToUtf8(const wchar_t* text) { return text ? ToUtf8(std::wstring(text)) : std::string(); }

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    auto c = static_cast<char32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto end = p + text.size();
  while (p < end) out += static_cast<wchar_t>(DecodeUtf8(p, end));
  return out;
}

}  // namespace platform

using platform::S;

// ---- User interface --------------------------------------------------------

static int DefaultAnswer(unsigned type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    default: return IDOK;
  }
}

static int ShowMessage(platform::MessageBoxRequest request) {
  if (S().messageSink) return S().messageSink(request);
  std::fprintf(stderr, "[%s] %s\n", platform::ToUtf8(request.caption).c_str(),
               platform::ToUtf8(request.text).c_str());
  return DefaultAnswer(request.type);
}

int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type) {
  platform::MessageBoxRequest r;
  r.caption = platform::FromUtf8(caption ? caption : "Error");
  r.text = platform::FromUtf8(text ? text : "");
  r.type = type;
  r.wide = false;
  r.owner = owner;
  return ShowMessage(std::move(r));
}

int MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type) {
  platform::MessageBoxRequest r;
  r.caption = caption ? caption : L"Error";
  r.text = text ? text : L"";
  r.type = type;
  r.wide = true;
  r.owner = owner;
  return ShowMessage(std::move(r));
}

HWND GetActiveWindow() { return S().activeWindow; }
void InitCommonControls() { ++S().commonControls; }

// ---- Debugging and console -------------------------------------------------

void OutputDebugStringA(const char* text) {
  if (S().debugSink && text) S().debugSink(text);
}

BOOL AllocConsole() {
  bool present = S().consolePresent.has_value() ? *S().consolePresent : isatty(STDOUT_FILENO) != 0;
  if (present || S().consoleAllocated) return FALSE;
  S().consoleAllocated = true;
  return TRUE;
}

HANDLE GetStdHandle(DWORD id) {
  if (!S().consoleAllocated) return INVALID_HANDLE_VALUE;
  // Handles are the POSIX descriptors plus one, so that none of them is null.
  if (id == STD_INPUT_HANDLE) return reinterpret_cast<HANDLE>(intptr_t{STDIN_FILENO + 1});
  if (id == STD_OUTPUT_HANDLE) return reinterpret_cast<HANDLE>(intptr_t{STDOUT_FILENO + 1});
  if (id == STD_ERROR_HANDLE) return reinterpret_cast<HANDLE>(intptr_t{STDERR_FILENO + 1});
  return INVALID_HANDLE_VALUE;
}

int _open_osfhandle(intptr_t handle, int /*flags*/) {
  if (handle <= 0 || reinterpret_cast<HANDLE>(handle) == INVALID_HANDLE_VALUE) return -1;
  int fd = dup(static_cast<int>(handle - 1));
  return fd;
}

FILE* _fdopen(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  return fdopen(fd, mode);
}

BOOL IsDebuggerPresent() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return FALSE;
}

void DebugBreak() {
  ++S().debugBreaks;
  if (IsDebuggerPresent()) std::raise(SIGTRAP);
}

// ---- Files -------------------------------------------------------------------

namespace {

struct FindState {
  std::vector<std::pair<std::string, bool>> entries;  // name, is directory
  size_t next = 0;
};

void FillFindData(const std::pair<std::string, bool>& entry, LPWIN32_FIND_DATAW data) {
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = entry.second ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  std::wstring name = platform::FromUtf8(entry.first);
  size_t n = std::min(name.size(), size_t{MAX_PATH - 1});
  std::wmemcpy(data->cFileName, name.data(), n);
  data->cFileName[n] = 0;
}

// Text-mode output stream: the C runtime of Windows writes "\r\n" for "\n".
// Each chunk the stream hands over is translated into one buffer and written in
// one piece.
struct TextStream {
  FILE* raw;
  std::vector<char> out;
};

ssize_t TextWrite(void* cookie, const char* buf, size_t size) {
  auto* ts = static_cast<TextStream*>(cookie);
  ts->out.resize(size * 2);
  char* o = ts->out.data();
  const char* p = buf;
  const char* end = buf + size;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl : end;
    std::memcpy(o, p, static_cast<size_t>(stop - p));
    o += stop - p;
    if (!nl) break;
    *o++ = '\r';
    *o++ = '\n';
    p = nl + 1;
  }
  size_t n = static_cast<size_t>(o - ts->out.data());
  if (std::fwrite(ts->out.data(), 1, n, ts->raw) != n) return -1;
  return static_cast<ssize_t>(size);
}

ssize_t TextRead(void* cookie, char* buf, size_t size) {
  FILE* raw = static_cast<TextStream*>(cookie)->raw;
  size_t n = std::fread(buf, 1, size, raw);
  if (n == 0 && std::ferror(raw)) return -1;
  return static_cast<ssize_t>(n);
}

int TextSeek(void* cookie, off64_t* offset, int whence) {
  FILE* raw = static_cast<TextStream*>(cookie)->raw;
  if (fseeko(raw, *offset, whence) != 0) return -1;
  *offset = ftello(raw);
  return 0;
}

int TextClose(void* cookie) {
  auto* ts = static_cast<TextStream*>(cookie);
  int rc = std::fclose(ts->raw);
  delete ts;
  return rc;
}

}  // namespace

HANDLE FindFirstFileW(const wchar_t* pattern, LPWIN32_FIND_DATAW data) {
  if (!pattern || !data) return INVALID_HANDLE_VALUE;
  std::string p = platform::ToUtf8(pattern);
  // Only the "DIR\*" form is needed: every entry of DIR.
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string dir = ".";
  auto slash = p.rfind('/');
  if (slash != std::string::npos) dir = p.substr(0, slash);
  std::string mask = slash == std::string::npos ? p : p.substr(slash + 1);
  if (slash == std::string::npos && p.size() >= 2 && p[1] == ':') {  // "X:*": the drive's root
    dir = p.substr(0, 2);
    mask = p.substr(2);
  }
  auto real = platform::TranslatePath(dir.empty() ? "/" : dir);
  if (!real) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  DIR* d = opendir(real->c_str());
  if (!d) return INVALID_HANDLE_VALUE;
  auto state = std::make_unique<FindState>();
  std::vector<std::pair<std::string, bool>> rest;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (mask != "*" && mask != "*.*" && name != mask) continue;
    struct stat st {};
    bool isDir = stat((*real + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    rest.emplace_back(name, isDir);
  }
  closedir(d);
  // "." and ".." first, then the names in byte order, so enumeration is repeatable.
  if (mask == "*" || mask == "*.*") {
    state->entries.emplace_back(".", true);
    state->entries.emplace_back("..", true);
  }
  std::sort(rest.begin(), rest.end());
  state->entries.insert(state->entries.end(), rest.begin(), rest.end());
  if (state->entries.empty()) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  FillFindData(state->entries[0], data);
  state->next = 1;
  return state.release();
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
  if (!find || find == INVALID_HANDLE_VALUE || !data) return FALSE;
  auto* state = static_cast<FindState*>(find);
  if (state->next >= state->entries.size()) return FALSE;
  FillFindData(state->entries[state->next++], data);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (!find || find == INVALID_HANDLE_VALUE) return FALSE;
  delete static_cast<FindState*>(find);
  return TRUE;
}

FILE* win_fopen(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  auto real = platform::TranslatePath(path);
  if (!real) {
    errno = ENOENT;
    return nullptr;
  }
  std::string m = mode;
  bool binary = m.find('b') != std::string::npos;
  bool writes = m.find_first_of("wa+") != std::string::npos;
  std::string rawMode;
  for (char c : m)
    if (c != 't' && c != 'b') rawMode += c;
  rawMode += 'b';
  FILE* raw = std::fopen(real->c_str(), rawMode.c_str());
  if (!raw || binary || !writes) return raw;
  auto* ts = new TextStream{raw, {}};
  cookie_io_functions_t io{TextRead, TextWrite, TextSeek, TextClose};
  FILE* f = fopencookie(ts, rawMode.c_str(), io);
  if (!f) {
    std::fclose(raw);
    delete ts;
    return nullptr;
  }
  setvbuf(f, nullptr, _IOFBF, 1 << 16);
  return f;
}

FILE* _wfopen(const wchar_t* path, const wchar_t* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  return win_fopen(platform::ToUtf8(path).c_str(), platform::ToUtf8(mode).c_str());
}

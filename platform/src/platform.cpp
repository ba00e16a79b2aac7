// POSIX implementation of the Windows-shaped calls and their hooks.
#include "platform/hooks.h"
#include "platform/output_file.h"
#include "platform/windows.h"

#include <dirent.h>
#include <fcntl.h>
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
#include <new>
#include <vector>

namespace platform {
namespace {

// The hooks and counters set through the functions below, shared by them through S(). Any hook may
// be empty, so each caller tests it before the call.
struct State {
  MessageSink messageSink;
  DebugOutputSink debugSink;
  AssertHandler assertHandler;
  void* activeWindow = nullptr;
  int commonControls = 0;
  int debugBreaks = 0;
  // While unset, AllocConsole asks isatty() about standard output; a value set here overrides that
  // answer.
  std::optional<bool> consolePresent;
  bool consoleAllocated = false;
  // Keys are upper-case letters. SetDrive and TranslatePath both fold the letter before the
  // lookup, so "d:" and "D:" name the same folder.
  std::map<char, std::string> drives;
  // Allocations still allowed to succeed: negative means no limit, zero means every further
  // HostHeapAlloc returns null.
  int heapOkCalls = -1;
  FileReadObserver fileReadObserver;
  FileSearchObserver fileSearchObserver;
};

// Bytes 0x80..0xFF that start no valid UTF-8 sequence stand for themselves as
// the lone low surrogates U+DC80..U+DCFF, which valid UTF-8 never yields.
constexpr char32_t kByteEscape = 0xDC00;

State& S() {
  static State* state = new State;  // never destroyed: usable from static destructors
  return *state;
}

// The code point of the UTF-8 sequence at p, advancing p past it; or, where no
// valid sequence starts, the escape of the single byte at p (see FromUtf8).
char32_t DecodeUtf8(const unsigned char*& p, const unsigned char* end) {
  // Needs p < end, since the first byte is read without a check. On success p ends after the whole
  // sequence; on failure it ends exactly one byte further, so the caller's loop advances either
  // way.
  const unsigned char* start = p;
  unsigned c = *p++;
  if (c < 0x80) return c;
  // The number of continuation bytes the lead byte announces. 0x80..0xBF cannot lead and gives -1;
  // 0xF8 and above would count as 3 here and are turned away below.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  auto escape = [&] {
    p = start + 1;
    return static_cast<char32_t>(kByteEscape + *start);
  };
  if (extra < 0 || c >= 0xF8) return escape();
  // The shift leaves only the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3
  // extra bytes. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
  char32_t cp = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    if (p == end || (*p & 0xC0) != 0x80) return escape();
    cp = (cp << 6) | (*p++ & 0x3F);
  }
  // Smallest code point that needs each length. Overlong forms are refused because they would not
  // come back as the same bytes: C0 80 decodes to 0, which is below 0x80, so it becomes the two
  // escapes U+DCC0 and U+DC80.
  static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return escape();
  return cp;
}

}  // namespace

void SetMessageSink(MessageSink sink) { S().messageSink = std::move(sink); }
void SetActiveWindow(void* window) { S().activeWindow = window; }
int CommonControlsInitCount() { return S().commonControls; }
void ResetCommonControlsInitCount() { S().commonControls = 0; }
void SetDebugOutputSink(DebugOutputSink sink) { S().debugSink = std::move(sink); }
// Also forgets an earlier AllocConsole, so that call can succeed again and GetStdHandle gives no
// handles until it does.
void SetConsolePresent(std::optional<bool> present) {
  S().consolePresent = present;
  S().consoleAllocated = false;
}
int DebugBreakCount() { return S().debugBreaks; }
void SetAssertHandler(AssertHandler handler) { S().assertHandler = std::move(handler); }

// Returns to the caller in both cases: neither the handler path nor the message on stderr ends the
// program here.
void ReportAssertion(const wchar_t* expr, const wchar_t* file, unsigned line) {
  if (S().assertHandler) {
    S().assertHandler(expr, file, line);
    return;
  }
  std::fprintf(stderr, "Assertion failed: %s, file %s, line %u\n", ToUtf8(expr).c_str(),
               ToUtf8(file).c_str(), line);
}

// Counts down the simulated budget before touching malloc. After SetHostHeapFailAfter(2), two
// calls go through and the third and later ones return null until the budget is set again.
void* HostHeapAlloc(size_t size) {
  if (S().heapOkCalls == 0) return nullptr;
  if (S().heapOkCalls > 0) --S().heapOkCalls;
  // malloc(0) may return null, which a caller would take for a failure, so an empty request asks
  // for one byte.
  return std::malloc(size ? size : 1);
}
void HostHeapFree(void* block) { std::free(block); }
void SetHostHeapFailAfter(int okCalls) { S().heapOkCalls = okCalls; }

// Maps a drive letter to a host folder, replacing an earlier mapping; an empty folder removes the
// letter.
void SetDrive(char letter, const std::string& dir) {
  char key = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (dir.empty())
    S().drives.erase(key);
  else
    S().drives[key] = dir;
}
void ClearDrives() { S().drives.clear(); }
void SetFileReadObserver(FileReadObserver observer) { S().fileReadObserver = std::move(observer); }
void SetFileSearchObserver(FileSearchObserver observer) { S().fileSearchObserver = std::move(observer); }
namespace {
void NotifyFileRead(const std::string& path) {
  if (S().fileReadObserver) S().fileReadObserver(path);
}
void NotifyAbsent(const std::string& path) {
  if (S().fileSearchObserver.absent) S().fileSearchObserver.absent(path);
}
}  // namespace

// Turns a Windows path into a host path. With D mapped to "/data/", "D:\a\b" becomes "/data/a/b",
// and "d:x" becomes "/data/x". A path without a drive only has its backslashes turned. The result
// is nullopt only for a drive letter that has no mapping.
std::optional<std::string> TranslatePath(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    char key = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    auto it = S().drives.find(key);
    if (it == S().drives.end()) return std::nullopt;
    std::string rest = p.substr(2);
    // A copy, because trailing slashes are trimmed below and the stored mapping must keep its
    // value. A root of just "/" is left whole.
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
    // Undoes the escape made by DecodeUtf8: U+DCE9 gives back the single byte 0xE9. This has to
    // come before the surrogate test below, which would replace it with U+FFFD. File names that
    // are not valid UTF-8 thus survive the trip through wide strings.
    if (c >= kByteEscape + 0x80 && c <= kByteEscape + 0xFF) {
      out += static_cast<char>(c - kByteEscape);
      continue;
    }
    // Other surrogates and values beyond Unicode have no UTF-8 form and become the replacement
    // character.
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

// Makes one wchar_t per code point, without surrogate pairs, so wchar_t must hold 32 bits, as it
// does on Linux. Invalid bytes become escapes that ToUtf8 turns back into the same bytes.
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

// The sink's return value is the button the caller sees. Without a sink the message goes to stderr
// and DefaultAnswer decides, so this never waits for a user.
static int ShowMessage(platform::MessageBoxRequest request) {
  if (S().messageSink) return S().messageSink(request);
  std::fprintf(stderr, "[%s] %s\n", platform::ToUtf8(request.caption).c_str(),
               platform::ToUtf8(request.text).c_str());
  return DefaultAnswer(request.type);
}

// Narrow text is read as UTF-8 and joins the wide path; `wide` tells the sink which call was made.
// A null caption becomes "Error", a null text an empty string.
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

// Fails, as on Windows, when the process already has a console, whether it was there from the
// start or came from an earlier call.
BOOL AllocConsole() {
  bool present = S().consolePresent.has_value() ? *S().consolePresent : isatty(STDOUT_FILENO) != 0;
  if (present || S().consoleAllocated) return FALSE;
  S().consoleAllocated = true;
  return TRUE;
}

// Gives handles only after AllocConsole has succeeded; until then each request gets
// INVALID_HANDLE_VALUE.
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
  // Takes off the one that GetStdHandle added, so handle 2 is descriptor 1. The duplicate belongs
  // to the caller: closing a stream made from it leaves the process's own descriptor open.
  int fd = dup(static_cast<int>(handle - 1));
  return fd;
}

FILE* _fdopen(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  return fdopen(fd, mode);
}

// On Linux the TracerPid line holds the process id of the tracer, or 0 when there is none. The
// offset 10 is the length of "TracerPid:"; atoi skips the tab after it. If the file cannot be
// read, the answer is FALSE.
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
  // SIGTRAP ends a process by default when no debugger catches it, so it is raised only under a
  // tracer. The count goes up either way.
  if (IsDebuggerPresent()) std::raise(SIGTRAP);
}

// ---- Files -------------------------------------------------------------------

namespace {

// The search behind a find handle. The listing is complete before the first result, so changes in
// the folder during the search do not show up in it.
struct FindState {
  std::vector<std::pair<std::string, bool>> entries;  // name, is directory
  size_t next = 0;
};

void FillFindData(const std::pair<std::string, bool>& entry, LPWIN32_FIND_DATAW data) {
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = entry.second ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  std::wstring name = platform::FromUtf8(entry.first);
  // Longer names are cut to MAX_PATH - 1 characters to leave room for the terminating null.
  size_t n = std::min(name.size(), size_t{MAX_PATH - 1});
  std::wmemcpy(data->cFileName, name.data(), n);
  data->cFileName[n] = 0;
}

// The C runtime of Windows writes "\r\n" for "\n" in text mode. Translates
// `size` bytes into `out` (resized as needed); returns the translated length.
size_t TranslateLineEnds(const char* buf, size_t size, std::vector<char>& out) {
  // Sized for the worst case, a buffer of nothing but newlines. "a\nb" takes 3 bytes in, reserves
  // 6 and returns 4, so callers must use the returned length and not out.size().
  out.resize(size * 2);
  char* o = out.data();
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
  return static_cast<size_t>(o - out.data());
}

// Text-mode output stream: each chunk the stream hands over is translated into
// one buffer and written in one piece.
struct TextStream {
  FILE* raw;
  std::vector<char> out;
};

// The stream callbacks run inside the C library: no exception may leave them.
ssize_t TextWrite(void* cookie, const char* buf, size_t size) {
  auto* ts = static_cast<TextStream*>(cookie);
  size_t n = 0;
  try {
    n = TranslateLineEnds(buf, size, ts->out);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  if (std::fwrite(ts->out.data(), 1, n, ts->raw) != n) return -1;
  // Reports the untranslated count, because the C library measures progress in the bytes it handed
  // over.
  return static_cast<ssize_t>(size);
}

ssize_t TextRead(void* cookie, char* buf, size_t size) {
  FILE* raw = static_cast<TextStream*>(cookie)->raw;
  size_t n = std::fread(buf, 1, size, raw);
  // A count of zero is either the end of the file or an error; only ferror tells them apart.
  if (n == 0 && std::ferror(raw)) return -1;
  return static_cast<ssize_t>(n);
}

int TextSeek(void* cookie, off64_t* offset, int whence) {
  FILE* raw = static_cast<TextStream*>(cookie)->raw;
  if (fseeko(raw, *offset, whence) != 0) return -1;
  *offset = ftello(raw);
  return 0;
}

// The stream owns both the raw file and its cookie, and both end here. The result of fclose is
// passed on because the last buffered bytes may fail to be written only now.
int TextClose(void* cookie) {
  auto* ts = static_cast<TextStream*>(cookie);
  int rc = std::fclose(ts->raw);
  delete ts;
  return rc;
}

// ---- Transactional outputs ---------------------------------------------------

// A stream a plug-in opened for writing while transactions are on. It lives
// until the run ends, or for good when the plug-in never closed its stream
// (the stream's cookie must stay valid).
struct PluginOutput {
  platform::OutputFile file;
  bool text = false;
  FILE* stream = nullptr;  // while the plug-in holds it open
  std::vector<char> out;
  size_t index = 0;        // in the run's order of opening
  uint64_t position = 0;   // where the next write goes
};

// State of one run of outputs, from BeginOutputs to a commit, prepare or discard. `committed` and
// `failure` outlast the run so they can be queried afterwards.
struct OutputRun {
  bool on = false;
  platform::OutputBytesObserver observer;
  std::vector<std::unique_ptr<PluginOutput>> outputs;
  std::vector<std::unique_ptr<PluginOutput>> unclosed;
  std::vector<std::string> committed;
  std::optional<platform::OutputFailure> failure;
};

OutputRun& Outputs() {
  static OutputRun* run = new OutputRun;  // never destroyed, like State
  return *run;
}

void RecordFailure(const std::string& path, int code, const std::string& message) noexcept {
  // The first failure wins; later ones are often only its consequences.
  if (Outputs().failure) return;
  try {
    Outputs().failure = platform::OutputFailure{path, code, message.empty() ? path + ": " + std::strerror(code) : message};
  } catch (const std::bad_alloc&) {
    Outputs().failure = platform::OutputFailure{};  // the failure, without words
    Outputs().failure->code = code;
  }
}

void RecordFailure(const platform::OutputFile& file) noexcept {
  RecordFailure(file.path(), file.errorCode(), file.error());
}

ssize_t OutputWrite(void* cookie, const char* buf, size_t size) {
  auto* o = static_cast<PluginOutput*>(cookie);
  // A stream kept open past the end of its run may still flush later. Once the file is closed,
  // such writes fail with EBADF.
  if (!o->file.isOpen()) {
    errno = EBADF;
    return -1;
  }
  const char* data = buf;
  size_t n = size;
  if (o->text) {
    try {
      n = TranslateLineEnds(buf, size, o->out);
    } catch (const std::bad_alloc&) {
      RecordFailure(o->file.path(), ENOMEM, "");
      errno = ENOMEM;
      return -1;
    }
    data = o->out.data();
  }
  if (!o->file.Write(data, n)) {
    RecordFailure(o->file);
    errno = o->file.errorCode();
    return -1;
  }
  if (Outputs().observer) {
    // The observer is foreign code called from inside the C library, so whatever it throws is
    // dropped here and the write still counts.
    try {
      Outputs().observer(o->index, o->file.path(), o->position, std::string_view(data, n));
    } catch (...) {
    }
  }
  // Moves by the translated length while the return value is the original one: for "a\nb" in text
  // mode the position grows by 4 and 3 is returned.
  o->position += n;
  return static_cast<ssize_t>(size);
}

ssize_t OutputRead(void* cookie, char* buf, size_t size) {
  auto* o = static_cast<PluginOutput*>(cookie);
  if (!o->file.isOpen()) {
    errno = EBADF;
    return -1;
  }
  return read(o->file.fd(), buf, size);
}

int OutputSeek(void* cookie, off64_t* offset, int whence) {
  auto* o = static_cast<PluginOutput*>(cookie);
  if (!o->file.isOpen()) {
    errno = EBADF;
    return -1;
  }
  off_t at = lseek(o->file.fd(), static_cast<off_t>(*offset), whence);
  if (at < 0) return -1;
  *offset = at;
  // Keeps the offset reported to the observer in step with the descriptor after a seek.
  o->position = static_cast<uint64_t>(at);
  return 0;
}

// Unlike TextClose, this does not free the cookie: the run still needs the file in order to commit
// or discard it. Clearing `stream` keeps EndOutputs and PrepareOutputs from flushing a closed
// stream. An earlier file error is reported again, so that fclose fails too.
int OutputClose(void* cookie) {
  auto* o = static_cast<PluginOutput*>(cookie);
  o->stream = nullptr;
  if (o->file.errorCode() != 0) {
    errno = o->file.errorCode();
    return -1;
  }
  return 0;
}

FILE* OpenOutputStream(const std::string& path, bool binary, const std::string& rawMode) {
  auto o = std::make_unique<PluginOutput>();
  if (!o->file.Open(path)) {
    RecordFailure(o->file);
    errno = o->file.errorCode();
    return nullptr;
  }
  o->text = !binary;
  o->index = Outputs().outputs.size();
  // The reservation comes before the stream exists: a throw after fopencookie would destroy the
  // cookie while the stream still points to it.
  Outputs().outputs.reserve(Outputs().outputs.size() + 1);  // the push below cannot fail
  cookie_io_functions_t io{OutputRead, OutputWrite, OutputSeek, OutputClose};
  FILE* f = fopencookie(o.get(), rawMode.c_str(), io);
  if (!f) return nullptr;  // o's destructor discards the temporary file
  setvbuf(f, nullptr, _IOFBF, 1 << 16);
  o->stream = f;
  Outputs().outputs.push_back(std::move(o));
  return f;
}

// Ends the run: each output is committed (while `commit` holds) or discarded.
bool EndOutputs(bool commit, std::string* error) {
  OutputRun& run = Outputs();
  run.on = false;
  run.committed.clear();
  std::vector<platform::OutputFile*> files;
  for (auto& o : run.outputs) {
    // Bytes still in the stream's buffer reach the file only through this flush, so it must come
    // before the commit.
    if (o->stream) std::fflush(o->stream);  // a failed write is recorded by OutputWrite
    files.push_back(&o->file);
  }
  bool ok = true;
  if (commit) {
    // Together: one flush to the disk for all of them, then the renames in order.
    ok = platform::CommitTogether(files, true) == 0;
    for (auto& o : run.outputs) {
      if (o->file.error().empty()) {
        run.committed.push_back(o->file.target());
      } else if (error && error->empty()) {
        RecordFailure(o->file);
        *error = o->file.error();
      }
    }
  } else {
    for (auto& o : run.outputs) o->file.Discard();
  }
  // Outputs whose stream is still open move to `unclosed` to keep their cookies alive; the others
  // are destroyed by the clear below.
  for (auto& o : run.outputs)
    if (o->stream) run.unclosed.push_back(std::move(o));
  run.outputs.clear();
  return ok;
}

// The entries of `dir` that FindFirstFileW gives for `mask`: "." and ".."
// first (for "*" and "*.*"), then the names in byte order, so enumeration is
// repeatable; nothing (errno set) when the folder cannot be read.
std::optional<std::vector<std::pair<std::string, bool>>> ListFolder(const std::string& dir, const std::string& mask) {
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::pair<std::string, bool>> entries, rest;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Apart from the two catch-all masks, a mask is compared as a whole, case-sensitive name; no
    // wildcard inside it is expanded.
    if (mask != "*" && mask != "*.*" && name != mask) continue;
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder. An entry that stat cannot
    // reach, such as a dangling link, is listed as a file.
    bool isDir = stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    rest.emplace_back(name, isDir);
  }
  closedir(d);
  if (mask == "*" || mask == "*.*") {
    entries.emplace_back(".", true);
    entries.emplace_back("..", true);
  }
  std::sort(rest.begin(), rest.end());
  entries.insert(entries.end(), rest.begin(), rest.end());
  return entries;
}

// One line per entry: the name, a tab, then D or F. FindFirstFileW's observer and FolderListing
// share this form, so their texts can be compared directly.
std::string ListingText(const std::vector<std::pair<std::string, bool>>& entries) {
  std::string text;
  for (const auto& [name, isDir] : entries) text += name + (isDir ? "\tD\n" : "\tF\n");
  return text;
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
  // An empty `dir` means the pattern began with a slash, as in "\*", so the root is meant. A bare
  // "D:" is passed on and becomes the drive's mapped folder.
  auto real = platform::TranslatePath(dir.empty() ? "/" : dir);
  if (!real) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  auto entries = ListFolder(*real, mask);
  // Saved at once, because the observers called next may change errno.
  const int listError = errno;
  if (const auto& listed = S().fileSearchObserver.listed) {
    if (entries) listed(*real, mask, ListingText(*entries));
  }
  if (!entries && (listError == ENOENT || listError == ENOTDIR)) platform::NotifyAbsent(*real);
  if (!entries) {
    errno = listError;
    return INVALID_HANDLE_VALUE;
  }
  auto state = std::make_unique<FindState>();
  state->entries = std::move(*entries);
  // Happens only for a name mask that matches nothing, since the catch-all masks yield "." and
  // ".." at least. The folder itself exists, so it was reported as listed, not as absent.
  if (state->entries.empty()) {
    errno = ENOENT;
    return INVALID_HANDLE_VALUE;
  }
  FillFindData(state->entries[0], data);
  // Entry 0 has just been handed out, so FindNextFileW continues at 1. The caller now owns the
  // state and must give it back through FindClose.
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

static FILE* OpenStream(const char* path, const char* mode);

// Callers are C-shaped: a failure is a null stream, never an exception.
FILE* win_fopen(const char* path, const char* mode) {
  try {
    return OpenStream(path, mode);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

static FILE* OpenStream(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  auto real = platform::TranslatePath(path);
  std::string m = mode;
  if (!real) {
    // A missing drive is recorded as an output failure only if the mode could write; for a plain
    // read it is an ordinary ENOENT. Indexing path[0] is valid, as TranslatePath refuses only
    // paths that start with a letter and a colon.
    if (m.find_first_of("wa+") != std::string::npos)
      RecordFailure(path, ENOENT, std::string(path) + ": drive " + path[0] + ": is not mapped");
    errno = ENOENT;
    return nullptr;
  }
  // Text is the default, as neither "t" nor "b" is required. The host file is opened in binary
  // either way: "wt" becomes "wb" and "r+t" becomes "r+b".
  bool binary = m.find('b') != std::string::npos;
  bool writes = m.find_first_of("wa+") != std::string::npos;
  std::string rawMode;
  for (char c : m)
    if (c != 't' && c != 'b') rawMode += c;
  rawMode += 'b';
  // Only modes that start with "w" join the transaction. Appending and "r+" work on the target
  // directly, even during a run.
  if (Outputs().on && rawMode[0] == 'w') return OpenOutputStream(*real, binary, rawMode);
  FILE* raw = std::fopen(real->c_str(), rawMode.c_str());
  if (!raw && writes) RecordFailure(*real, errno, "");
  if (raw && !writes) platform::NotifyFileRead(*real);
  if (!raw && !writes && (errno == ENOENT || errno == ENOTDIR)) {
    // The observer may change errno, and the caller must still see why the open failed.
    const int e = errno;
    platform::NotifyAbsent(*real);
    errno = e;
  }
  // Only text streams that can write need the translating layer; a text read gets the file's bytes
  // as they are, with any "\r\n" left in place.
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
  // win_fopen handles its own allocation failures; this guard is for the two conversions made
  // before it is called.
  try {
    return win_fopen(platform::ToUtf8(path).c_str(), platform::ToUtf8(mode).c_str());
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

// ---- Output hooks ------------------------------------------------------------

namespace platform {

std::optional<std::string> FolderListing(const std::string& folder, const std::string& mask) {
  auto entries = ListFolder(folder, mask);
  if (!entries) return std::nullopt;
  return ListingText(*entries);
}

// The order matters: discarding leftovers flushes their streams, which can record a failure, and
// it also switches transactions off. So the failure is cleared and the switch set only afterwards.
void BeginOutputs() {
  DiscardOutputs();
  Outputs().failure.reset();
  Outputs().on = true;
}

bool CommitOutputs(std::string& error) { return EndOutputs(true, &error); }

// Ends the run without renaming: the caller receives pairs of temporary and target names and has
// to finish them. It is all or nothing, so one failed Detach empties `prepared`.
bool PrepareOutputs(std::vector<PreparedOutput>& prepared, std::string& error) {
  OutputRun& run = Outputs();
  run.on = false;
  run.committed.clear();
  prepared.clear();
  bool ok = true;
  for (auto& o : run.outputs) {
    if (o->stream) std::fflush(o->stream);  // a failed write is recorded by OutputWrite
    PreparedOutput p;
    if (ok && o->file.Detach(p.temp, p.target)) {
      // An empty temporary name means there is nothing left to rename, so the target counts as
      // committed already.
      if (!p.temp.empty()) prepared.push_back(std::move(p));
      else run.committed.push_back(p.target);  // written directly
    } else if (ok) {
      ok = false;
      RecordFailure(o->file);
      error = o->file.error();
    }
  }
  if (!ok) {
    // Files detached before the failure are now known only by these names, so they are removed
    // here.
    for (const PreparedOutput& p : prepared) unlink(p.temp.c_str());
    prepared.clear();
  }
  for (auto& o : run.outputs) {
    o->file.Discard();
    if (o->stream) run.unclosed.push_back(std::move(o));
  }
  run.outputs.clear();
  return ok;
}

void DiscardOutputs() { EndOutputs(false, nullptr); }

// Targets of the last run that were completed here; a discard or a new BeginOutputs empties the
// list.
std::vector<std::string> CommittedOutputs() { return Outputs().committed; }

void SetOutputBytesObserver(OutputBytesObserver observer) { Outputs().observer = std::move(observer); }

// Stays available after the run ends, until the next BeginOutputs clears it.
std::optional<OutputFailure> FirstOutputFailure() { return Outputs().failure; }

}  // namespace platform

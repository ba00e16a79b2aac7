/*
 * Windows helpers that make random name parts, error texts and paths, and turn a raw handle into a
 * C stream. They share no state and need no order of calls. Failures come back as values: false,
 * null, or the path unchanged.
 */
#include "platform/win32_files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>

namespace platform::win32 {

bool RandomPart(std::wstring& out) {
  static const wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[16];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
  out.clear();
  // A byte of 37 gives 'b'; the result is 16 characters long.
  for (unsigned char b : bytes) out += kChars[b % 36];
  return true;
}

std::string ErrorText(unsigned long code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' ||
                             reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

std::wstring Join(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty()) return name;
  wchar_t last = dir.back();
  // "C:" alone means the drive's current directory; a backslash after it would make it the root.
  if (last == L'\\' || last == L'/' || (dir.size() == 2 && last == L':')) return dir + name;
  return dir + L"\\" + name;
}

std::wstring LongPathForm(const std::wstring& path, size_t room) {
  // This size counts the terminating null, the second call's result does not; n >= full.size()
  // there means the path grew in between.
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  // With `room` 10, a full path of 250 characters reaches MAX_PATH (260) and gets the prefix; one
  // of 249 is returned as given.
  if (full.size() + room < MAX_PATH) return path;
  if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0) return path;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
  if (full.size() >= 3 && full[1] == L':') return L"\\\\?\\" + full;
  return path;
}

const char* HandleKind(unsigned long type) {
  switch (type) {
    case FILE_TYPE_CHAR: return "a character device";
    case FILE_TYPE_PIPE: return "a pipe";
    default: return "not a regular file";
  }
}

std::FILE* StreamOn(void* handle, int flags, const char* mode) {
  // Ownership moves from handle to descriptor to stream, so each failure closes only the current
  // owner.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, mode);
  if (file == nullptr) _close(fd);  // closes the handle too
  return file;
}

}  // namespace platform::win32

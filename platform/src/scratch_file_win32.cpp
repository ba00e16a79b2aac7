/*
 * Opens a scratch file under a random name in the temp directory, with CREATE_NEW so that an
 * existing file is never reused, and has win32::StreamOn turn the handle into a C stream.
 */
#include "platform/scratch_file.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/output_file.h"
#include "platform/win32_files.h"

namespace platform {

std::FILE* OpenScratchFile(std::string* reason) {
  wchar_t dir[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  // A result above MAX_PATH is the size needed, and `dir` then holds no path.
  if (n == 0 || n > MAX_PATH) {
    *reason = win32::ErrorText(GetLastError());
    return nullptr;
  }
  const std::string tag = OutputTag();  // letters, digits, '_' and '-' only
  const std::wstring prefix = std::wstring(tag.begin(), tag.end()) + L"-scratch-";
  DWORD err = ERROR_FILE_EXISTS;
  // Only a name collision earns another try; any other error ends the loop and is reported below
  // it.
  for (int attempt = 0; attempt < 100 && err == ERROR_FILE_EXISTS; ++attempt) {
    std::wstring random;
    if (!win32::RandomPart(random)) {
      *reason = "no random name for a scratch file";
      return nullptr;
    }
    const std::wstring path = win32::Join(dir, prefix + random + L".tmp");
    // Deleted when its last handle closes, however the program ends.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      err = GetLastError();
      continue;
    }
    // StreamOn owns the handle from here; its close on failure also deletes the file.
    std::FILE* file = win32::StreamOn(h, _O_RDWR | _O_BINARY, "w+b");
    if (file == nullptr) *reason = std::strerror(errno);
    return file;
  }
  *reason = win32::ErrorText(err);
  return nullptr;
}

}  // namespace platform

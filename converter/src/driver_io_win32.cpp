// mot2mob's files on Windows (see driver_io.h for the rules): wide paths,
// CreateFileW, GetFileType for devices and pipes, ReplaceFileW or MoveFileExW
// to take the output's place, and a console control handler in place of the
// POSIX signal handlers.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver_io.h"

namespace mot2mob {
namespace {

// The temporary file as the console control handler sees it. The handler runs
// on a thread of its own, so both are read and changed under the lock.
SRWLOCK g_temp_lock = SRWLOCK_INIT;
HANDLE g_temp_handle = INVALID_HANDLE_VALUE;  // while the file is open
wchar_t* g_temp_path = nullptr;               // until it is renamed or removed

class TempLock {
 public:
  TempLock() { AcquireSRWLockExclusive(&g_temp_lock); }
  ~TempLock() { ReleaseSRWLockExclusive(&g_temp_lock); }
  TempLock(const TempLock&) = delete;
  TempLock& operator=(const TempLock&) = delete;
};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  (void)event;
  // The lock stays taken: the default handler that runs next ends the process.
  AcquireSRWLockExclusive(&g_temp_lock);
  if (g_temp_handle != INVALID_HANDLE_VALUE) {
    // The file is open in the C runtime: it goes when the process closes it.
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(g_temp_handle, FileDispositionInfo, &disposition, sizeof disposition);
  } else if (g_temp_path != nullptr) {
    DeleteFileW(g_temp_path);
  }
  return FALSE;
}

void RegisterTemp(HANDLE handle, const std::wstring& path) {
  TempLock lock;
  g_temp_handle = handle;
  std::free(g_temp_path);
  g_temp_path = static_cast<wchar_t*>(std::malloc((path.size() + 1) * sizeof(wchar_t)));
  if (g_temp_path != nullptr) std::memcpy(g_temp_path, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
}

void TempClosed() {
  TempLock lock;
  g_temp_handle = INVALID_HANDLE_VALUE;
}

void ForgetTemp() {
  TempLock lock;
  g_temp_handle = INVALID_HANDLE_VALUE;
  std::free(g_temp_path);
  g_temp_path = nullptr;
}

// The system's text for an error code, without the final period and line end.
std::string Reason(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' ||
                             reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

std::wstring DirectoryOf(const std::wstring& path) {
  std::wstring::size_type cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) {
    // "C:name" lies in the current directory of drive C.
    if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2);
    return L".";
  }
  if (cut == 0 || (cut == 2 && path[1] == L':')) return path.substr(0, cut + 1);
  return path.substr(0, cut);
}

std::wstring Join(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty()) return name;
  wchar_t last = dir.back();
  if (last == L'\\' || last == L'/' || (dir.size() == 2 && last == L':')) return dir + name;
  return dir + L"\\" + name;
}

// The path the handle was opened through, with links followed; empty when
// the system cannot tell.
std::wstring FinalPath(HANDLE handle) {
  DWORD n = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0) return std::wstring();
  std::wstring path(n, L'\0');
  n = GetFinalPathNameByHandleW(handle, path.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= path.size()) return std::wstring();
  path.resize(n);
  return path;
}

// The path in the form the file calls take at any length: a path whose full
// form (with room for the temporary file's name beside it) reaches MAX_PATH
// is given absolute with the "\\?\" prefix, which lifts the limit. Other
// paths, device paths ("\\.\") and prefixed ones are left as they are.
std::wstring SystemPath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  if (full.size() + 16 < MAX_PATH) return path;
  if (full.rfind(L"\\\\.\\", 0) == 0 || full.rfind(L"\\\\?\\", 0) == 0) return path;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
  if (full.size() >= 3 && full[1] == L':') return L"\\\\?\\" + full;
  return path;
}

const char* KindOf(DWORD type) {
  switch (type) {
    case FILE_TYPE_CHAR: return "a character device";
    case FILE_TYPE_PIPE: return "a pipe";
    default: return "not a regular file";
  }
}

// A C stream on a handle; the stream owns the handle from then on.
std::FILE* StreamOn(HANDLE handle, int flags, const char* mode) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) return nullptr;
  std::FILE* file = _fdopen(fd, mode);
  if (file == nullptr) _close(fd);
  return file;
}

bool CopyInto(HANDLE device, std::FILE* from, DWORD* err) {
  if (_fseeki64(from, 0, SEEK_SET) != 0) {
    *err = ERROR_READ_FAULT;
    return false;
  }
  static char buffer[1 << 16];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, from);
    if (n == 0) {
      if (std::ferror(from)) {
        *err = ERROR_READ_FAULT;
        return false;
      }
      return true;
    }
    for (std::size_t done = 0; done < n;) {
      DWORD wrote = 0;
      if (!WriteFile(device, buffer + done, static_cast<DWORD>(n - done), &wrote, nullptr)) {
        *err = GetLastError();
        return false;
      }
      done += wrote;
    }
  }
}

}  // namespace

void InstallSignalHandling() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

namespace {

std::string g_fault_message;
volatile LONG g_fault_taken = 0;

// An in-page error: a page of the mapped input could not be read (a network
// drive went away, a disk failed; Windows refuses to cut short a mapped
// file). The first thread to meet it speaks and ends the program; the others
// wait for that end.
LONG WINAPI OnInputFault(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) return EXCEPTION_CONTINUE_SEARCH;
  if (InterlockedExchange(&g_fault_taken, 1) != 0) {
    for (;;) Sleep(INFINITE);
  }
  AcquireSRWLockExclusive(&g_temp_lock);
  if (g_temp_handle != INVALID_HANDLE_VALUE) {
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(g_temp_handle, FileDispositionInfo, &disposition, sizeof disposition);
  } else if (g_temp_path != nullptr) {
    DeleteFileW(g_temp_path);
  }
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_fault_message.data(), static_cast<DWORD>(g_fault_message.size()),
            &wrote, nullptr);
  // The handles close as the process ends, which removes the marked file.
  TerminateProcess(GetCurrentProcess(), 7);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void CatchInputFaults(const std::string& display_name) {
  // Written straight to the handle, so in the C runtime's text form here.
  g_fault_message = "Error: " + display_name + ": a page of the file could not be read while it was being converted\r\n";
  AddVectoredExceptionHandler(1, OnInputFault);
}

NativePath NativeArgument(int argc, char** argv, int index) {
  // The wide command line holds the argument as typed; the narrow argv went
  // through the ANSI code page, which may have lost characters.
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    std::wstring arg;
    const bool ok = count == argc && index < count;
    if (ok) arg = wide[index];
    LocalFree(wide);
    if (ok) return arg;
  }
  if (index >= argc) return std::wstring();
  int n = MultiByteToWideChar(CP_ACP, 0, argv[index], -1, nullptr, 0);
  std::wstring arg(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, argv[index], -1, arg.data(), n);
  arg.resize(std::wcslen(arg.c_str()));
  return arg;
}

NativePath WithSuffix(const NativePath& path, const char* suffix) {
  std::wstring out = path;
  for (const char* p = suffix; *p != '\0'; ++p) out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return out;
}

InputStatus OpenInputFile(const NativePath& given, std::FILE** file, std::string* reason) {
  *file = nullptr;
  const std::wstring path = SystemPath(given);
  // FILE_FLAG_BACKUP_SEMANTICS opens a directory too, so that it can be named.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *reason = Reason(GetLastError());
    return InputStatus::kCannotOpen;
  }
  const DWORD type = GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *reason = "is a directory";
    CloseHandle(h);
    return InputStatus::kNotRegular;
  }
  if (type != FILE_TYPE_DISK) {
    *reason = std::string("is ") + KindOf(type) + ", not a regular file; mot2mob converts regular files only";
    CloseHandle(h);
    return InputStatus::kNotRegular;
  }
  *file = StreamOn(h, _O_RDONLY | _O_BINARY, "rb");
  if (*file == nullptr) {
    *reason = std::strerror(errno);
    CloseHandle(h);
    return InputStatus::kCannotOpen;
  }
  return InputStatus::kOk;
}

bool BeginOutput(const NativePath& given, OutputFile* out, std::string* reason) {
  const std::wstring path = SystemPath(given);
  std::wstring target = path;
  std::wstring temp_dir;
  HANDLE probe = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    const DWORD type = GetFileType(probe);
    BY_HANDLE_FILE_INFORMATION info;
    const bool have_info = type == FILE_TYPE_DISK && GetFileInformationByHandle(probe, &info);
    std::wstring final_path = type == FILE_TYPE_DISK ? FinalPath(probe) : std::wstring();
    CloseHandle(probe);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
      HANDLE device = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (device == INVALID_HANDLE_VALUE) {
        *reason = Reason(GetLastError());
        return false;
      }
      out->device = device;
      out->to_device = true;
      temp_dir = DirectoryOf(path);
    } else if (type != FILE_TYPE_DISK) {
      *reason = std::string("is ") + KindOf(type) + ": only a regular file, a character device or a pipe can be written";
      return false;
    } else if (have_info && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      *reason = "is a directory";
      return false;
    } else if (have_info && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      // Never replaced, even where the account could write it.
      *reason = Reason(ERROR_ACCESS_DENIED);
      return false;
    } else {
      // An existing output that cannot be opened for writing cannot be
      // replaced either.
      HANDLE writable = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (writable == INVALID_HANDLE_VALUE) {
        *reason = Reason(GetLastError());
        return false;
      }
      CloseHandle(writable);
      if (!final_path.empty()) target = final_path;
      out->target_exists = true;
      temp_dir = DirectoryOf(target);
    }
  } else {
    const DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) {
      *reason = Reason(err);
      return false;
    }
    temp_dir = DirectoryOf(path);
  }
  out->target = target;

  // ".mot2mob-" and six random characters, created only if new.
  static const wchar_t kChars[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t seed = GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
  LARGE_INTEGER counter;
  if (QueryPerformanceCounter(&counter)) seed ^= static_cast<uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15u;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring temp;
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE && err == ERROR_FILE_EXISTS; ++attempt) {
    std::wstring name = L".mot2mob-";
    for (int i = 0; i < 6; ++i) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      name += kChars[(seed >> 33) % 36];
    }
    temp = Join(temp_dir, name);
    h = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) err = GetLastError();
  }
  if (h == INVALID_HANDLE_VALUE) {
    *reason = Reason(err);
    DiscardOutput(out);
    return false;
  }
  RegisterTemp(h, temp);
  out->temp = temp;
  out->file = StreamOn(h, _O_RDWR | _O_BINARY, "w+b");
  if (out->file == nullptr) {
    *reason = std::strerror(errno);
    TempClosed();
    CloseHandle(h);
    DiscardOutput(out);
    return false;
  }
  static char buffer[1 << 20];
  std::setvbuf(out->file, buffer, _IOFBF, sizeof buffer);
  return true;
}

bool CommitOutput(OutputFile* out, std::string* reason) {
  DWORD err = 0;
  bool ok = std::fflush(out->file) == 0;
  if (!ok) err = ERROR_WRITE_FAULT;
  if (ok && out->to_device) {
    ok = CopyInto(static_cast<HANDLE>(out->device), out->file, &err);
    if (!CloseHandle(static_cast<HANDLE>(out->device)) && ok) {
      ok = false;
      err = GetLastError();
    }
    out->device = nullptr;
  } else if (ok) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out->file)));
    // On stable storage before it takes the target's name.
    if (!FlushFileBuffers(h)) {
      ok = false;
      err = GetLastError();
    }
    TempClosed();
    std::FILE* file = out->file;
    out->file = nullptr;
    if (std::fclose(file) != 0 && ok) {
      ok = false;
      err = ERROR_WRITE_FAULT;
    }
    if (ok) {
      // ReplaceFileW keeps the replaced file's attributes and security. A
      // target that was not there, or was removed meanwhile, is moved to.
      bool moved = false;
      if (out->target_exists) {
        moved = ReplaceFileW(out->target.c_str(), out->temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                             nullptr, nullptr);
        if (!moved) err = GetLastError();
      }
      if (!moved && (!out->target_exists || err == ERROR_FILE_NOT_FOUND)) {
        moved = MoveFileExW(out->temp.c_str(), out->target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (!moved) err = GetLastError();
      }
      ok = moved;
    }
    if (ok) {
      ForgetTemp();
      out->temp.clear();
    }
  }
  if (!ok) *reason = Reason(err);
  DiscardOutput(out);
  return ok;
}

void DiscardOutput(OutputFile* out) {
  if (out->file != nullptr) {
    TempClosed();
    std::fclose(out->file);
    out->file = nullptr;
  }
  if (!out->temp.empty()) {
    DeleteFileW(out->temp.c_str());
    ForgetTemp();
    out->temp.clear();
  }
  if (out->device != nullptr) {
    CloseHandle(static_cast<HANDLE>(out->device));
    out->device = nullptr;
  }
}

}  // namespace mot2mob

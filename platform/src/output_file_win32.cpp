// Outputs that replace their file whole or not at all: the Windows backend; see
// output_file.h. Wide paths, CreateFileW with CREATE_NEW for the temporary
// file, GetFileType for devices and pipes, ReplaceFileW or MoveFileExW to take
// the target's place, and a console control handler in place of the POSIX
// signal handlers.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "output_backend.h"
#include "platform/win32_files.h"

namespace platform {

// One temporary file not yet committed or discarded, for the console control
// handler, which runs on a thread of its own: the list is read and changed
// under the lock.
struct Pending {
  std::wstring path;
  Pending* next = nullptr;
};

namespace {

using win32::HandleKind;
using win32::Join;
using win32::LongPathForm;

// Room kept below MAX_PATH for the temporary file's name beside an output.
constexpr size_t kTemporaryNameRoom = 70;


SRWLOCK pendingLock = SRWLOCK_INIT;
Pending* pendingHead = nullptr;

class PendingLock {
 public:
  PendingLock() { AcquireSRWLockExclusive(&pendingLock); }
  ~PendingLock() { ReleaseSRWLockExclusive(&pendingLock); }
  PendingLock(const PendingLock&) = delete;
  PendingLock& operator=(const PendingLock&) = delete;
};

Pending* AddPending(const std::wstring& path) {
  auto* p = new Pending{path, nullptr};
  PendingLock lock;
  p->next = pendingHead;
  pendingHead = p;
  return p;
}

void DropPending(Pending* p) {
  if (!p) return;
  {
    PendingLock lock;
    if (pendingHead == p) {
      pendingHead = p->next;
    } else {
      Pending* cur = pendingHead;
      while (cur && cur->next != p) cur = cur->next;
      if (cur) cur->next = p->next;
    }
  }
  delete p;
}

BOOL WINAPI OnConsoleEvent(DWORD) {
  // The lock stays taken: the default handler that runs next ends the process.
  AcquireSRWLockExclusive(&pendingLock);
  for (Pending* p = pendingHead; p; p = p->next) DeleteFileW(p->path.c_str());
  return FALSE;
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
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

std::wstring NameOf(const std::wstring& path) {
  std::wstring::size_type cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return path.size() >= 2 && path[1] == L':' ? path.substr(2) : path;
  return path.substr(cut + 1);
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

// A system error code for an errno value of the C runtime, for failures whose
// system code the runtime did not keep.
DWORD FromErrno(int e) {
  switch (e) {
    case ENOSPC: return ERROR_DISK_FULL;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    default: return ERROR_WRITE_FAULT;
  }
}

// A failed write whose reason the system did not give (a short write, a C
// runtime that lost the code): on a volume with no free space left it is the
// disk-full reason.
DWORD WriteFailure(DWORD code, const std::wstring& inFolder) {
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) return ERROR_DISK_FULL;
  ULARGE_INTEGER free{};
  const std::wstring folder = inFolder.empty() ? L"." : inFolder;
  if (GetDiskFreeSpaceExW(folder.c_str(), &free, nullptr, nullptr) && free.QuadPart == 0) return ERROR_DISK_FULL;
  return code != 0 && code != ERROR_INVALID_PARAMETER ? code : ERROR_WRITE_FAULT;
}

// A file that did not exist, beside `target` in `dir`; INVALID_HANDLE_VALUE
// with the system's error set.
HANDLE CreateTemp(const std::wstring& dir, const std::wstring& name, std::wstring& temp) {
  const std::wstring prefix = L"." + name.substr(0, 190) + L"." + Wide(Committer::Tag()) + L"-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-";
  for (int tries = 0; tries < 100; ++tries) {
    std::wstring random;
    if (!win32::RandomPart(random)) {
      SetLastError(ERROR_GEN_FAILURE);
      return INVALID_HANDLE_VALUE;
    }
    temp = Join(dir, prefix + random + L".tmp");
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

// What a name holds, as Open and CannotCreateOutput see it.
struct Probe {
  DWORD error = 0;           // of opening it; ERROR_FILE_NOT_FOUND: nothing there
  DWORD type = FILE_TYPE_UNKNOWN;
  DWORD attributes = 0;
  std::wstring finalPath;    // links followed (regular files)
};

Probe ProbeName(const std::wstring& path) {
  Probe p;
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    p.error = GetLastError();
    return p;
  }
  p.type = GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (p.type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info)) p.attributes = info.dwFileAttributes;
  if (p.type == FILE_TYPE_DISK) p.finalPath = FinalPath(h);
  CloseHandle(h);
  return p;
}

}  // namespace

std::string Committer::Reason(int code) { return win32::ErrorText(static_cast<DWORD>(code)); }

std::string Committer::ProgramName() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::wstring name = NameOf(std::wstring(buffer, n < MAX_PATH ? n : 0));
  if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) name.resize(name.size() - 4);
  return name.empty() ? "output" : Narrow(name);
}

std::string Committer::FolderOf(const std::string& path) { return path; }

// MoveFileExW and ReplaceFileW write the rename through: nothing is left to do.
void Committer::FlushFolder(const std::string&) {}

void Committer::SyncAll(const std::vector<OutputFile*>& outputs, FlushMethod method) {
  void (*each)(OutputFile*) = [](OutputFile* o) {
    HANDLE h = o->stream_ ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(o->stream_))) : o->handle_;
    if (!FlushFileBuffers(h)) o->Fail(static_cast<int>(GetLastError()), "");
  };
  if (method == FlushMethod::kParallel) {
    InParallel(outputs, each);
  } else {
    for (OutputFile* o : outputs) each(o);
  }
}

void RemovePendingOutputs() noexcept {
  PendingLock lock;
  for (Pending* p = pendingHead; p; p = p->next) DeleteFileW(p->path.c_str());
}

void RemoveOutputsOnSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool OutputFile::isOpen() const { return handle_ != nullptr || stream_ != nullptr; }

bool OutputFile::OpenStandardOutput() {
  Reset("standard output", OutputMode::kDirect);
  target_ = path_;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE dup = nullptr;
  if (out == nullptr || out == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return Fail(static_cast<int>(out == nullptr ? ERROR_INVALID_HANDLE : GetLastError()), "");
  handle_ = dup;
  return true;
}

bool OutputFile::Open(const std::string& path) {
  Reset(path, OutputMode::kReplace);
  return OpenNative(Wide(path));
}

bool OutputFile::Open(const std::wstring& path) {
  Reset(Narrow(path), OutputMode::kReplace);
  return OpenNative(path);
}

bool OutputFile::OpenNative(const std::wstring& path) {
  const std::wstring given = LongPathForm(path, kTemporaryNameRoom);
  if (given.empty()) return Fail(ERROR_PATH_NOT_FOUND, "");
  wideTarget_ = given;
  const Probe probe = ProbeName(given);
  bool exists = false;
  if (probe.error == 0) {
    if (probe.type == FILE_TYPE_CHAR || probe.type == FILE_TYPE_PIPE) {
      HANDLE device = CreateFileW(given.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (device == INVALID_HANDLE_VALUE) return Fail(static_cast<int>(GetLastError()), "");
      handle_ = device;
      target_ = path_;
      mode_ = OutputMode::kDirect;
      return true;
    }
    if (probe.type != FILE_TYPE_DISK)
      return Fail(ERROR_INVALID_FUNCTION,
                  std::string("is ") + HandleKind(probe.type) + ": only a regular file, a character device or a pipe can be written");
    if (probe.attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(ERROR_DIRECTORY, "is a directory");
    // Never replaced, even where the account could write it.
    if (probe.attributes & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED, "");
    // An existing output that cannot be opened for writing cannot be replaced
    // either (opened without changing it).
    HANDLE writable = CreateFileW(given.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writable == INVALID_HANDLE_VALUE) return Fail(static_cast<int>(GetLastError()), "");
    CloseHandle(writable);
    if (!probe.finalPath.empty()) wideTarget_ = probe.finalPath;
    exists = true;
  } else if (probe.error != ERROR_FILE_NOT_FOUND) {
    return Fail(static_cast<int>(probe.error), "");
  }
  target_ = Narrow(wideTarget_);
  HANDLE h = CreateTemp(DirectoryOf(wideTarget_), NameOf(wideTarget_), wideTemp_);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return Fail(static_cast<int>(e), exists ? "cannot create the temporary file beside it: " + Committer::Reason(static_cast<int>(e))
                                            : std::string());
  }
  pending_ = AddPending(wideTemp_);
  temp_ = Narrow(wideTemp_);
  handle_ = h;
  return true;
}

std::FILE* OutputFile::stream() {
  if (!isOpen()) return nullptr;
  if (!stream_) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle_), _O_RDWR | _O_BINARY);
    if (fd < 0) {
      Fail(static_cast<int>(FromErrno(errno)), "");
      return nullptr;
    }
    stream_ = _fdopen(fd, "w+b");
    if (!stream_) {
      Fail(static_cast<int>(FromErrno(errno)), "");
      _close(fd);
      handle_ = nullptr;
      return nullptr;
    }
    handle_ = nullptr;  // the stream owns it now
  }
  return stream_;
}

bool OutputFile::Write(const void* data, size_t size) {
  if (!isOpen()) return Fail(ERROR_INVALID_HANDLE, "");
  if (stream_ && std::fflush(stream_) != 0) return CheckWrites() ? Fail(ERROR_WRITE_FAULT, "") : false;
  HANDLE h = stream_ ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream_))) : handle_;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr))
      return Fail(static_cast<int>(WriteFailure(GetLastError(), DirectoryOf(wideTarget_))), "");
    if (written == 0) return Fail(static_cast<int>(WriteFailure(0, DirectoryOf(wideTarget_))), "");
    p += written;
    size -= written;
  }
  return true;
}

bool OutputFile::CheckWrites() {
  if (stream_ && std::ferror(stream_)) {
    // The C runtime keeps the system's code of its last failure in _doserrno.
    const DWORD code = _doserrno != 0 ? static_cast<DWORD>(_doserrno) : FromErrno(errno);
    Fail(static_cast<int>(WriteFailure(code, DirectoryOf(wideTarget_))), "");
  }
  return errorCode_ == 0 && error_.empty();
}

bool OutputFile::Finish() {
  if (!CheckWrites()) return false;
  if (stream_ && std::fflush(stream_) != 0) return CheckWrites() ? Fail(ERROR_WRITE_FAULT, "") : false;
  return true;
}

bool OutputFile::Install() {
  Close();
  if (!error_.empty()) return false;
  const DWORD attributes = GetFileAttributesW(wideTarget_.c_str());
  const bool targetThere = attributes != INVALID_FILE_ATTRIBUTES;
  if (targetThere && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return Fail(ERROR_INVALID_FUNCTION, "is no longer a regular file; it was left as it is");
  // ReplaceFileW keeps the replaced file's attributes and security. A target
  // that was not there, or was removed meanwhile, is moved to.
  bool moved = false;
  DWORD err = 0;
  if (targetThere) {
    moved = ReplaceFileW(wideTarget_.c_str(), wideTemp_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                         nullptr);
    if (!moved) err = GetLastError();
  }
  if (!moved && (!targetThere || err == ERROR_FILE_NOT_FOUND)) {
    moved = MoveFileExW(wideTemp_.c_str(), wideTarget_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!moved) err = GetLastError();
  }
  if (!moved) return Fail(static_cast<int>(err), "");
  DropPending(pending_);
  pending_ = nullptr;
  temp_.clear();
  wideTemp_.clear();
  return true;
}

void OutputFile::Close() {
  if (stream_) {
    if (std::fclose(stream_) != 0 && mode_ == OutputMode::kDirect) Fail(static_cast<int>(FromErrno(errno)), "");
    stream_ = nullptr;
  } else if (handle_) {
    CloseHandle(static_cast<HANDLE>(handle_));
  }
  handle_ = nullptr;
}

void OutputFile::Discard() {
  Close();
  if (!wideTemp_.empty()) {
    DeleteFileW(wideTemp_.c_str());
    wideTemp_.clear();
  }
  temp_.clear();
  DropPending(pending_);
  pending_ = nullptr;
}

std::string CannotCreateOutput(const std::string& path) {
  const std::wstring given = LongPathForm(Wide(path), kTemporaryNameRoom);
  if (given.empty()) return Committer::Reason(ERROR_PATH_NOT_FOUND);
  const Probe probe = ProbeName(given);
  std::wstring target = given;
  if (probe.error == 0) {
    if (probe.type == FILE_TYPE_CHAR || probe.type == FILE_TYPE_PIPE) return {};
    if (probe.type != FILE_TYPE_DISK) return std::string("it is ") + HandleKind(probe.type);
    if (probe.attributes & FILE_ATTRIBUTE_DIRECTORY) return "it is a folder";
    if (probe.attributes & FILE_ATTRIBUTE_READONLY) return Committer::Reason(ERROR_ACCESS_DENIED);
    if (!probe.finalPath.empty()) target = probe.finalPath;
  } else if (probe.error != ERROR_FILE_NOT_FOUND) {
    return Committer::Reason(static_cast<int>(probe.error));
  }
  std::wstring temp;
  HANDLE h = CreateTemp(DirectoryOf(target), NameOf(target), temp);
  if (h == INVALID_HANDLE_VALUE) return Committer::Reason(static_cast<int>(GetLastError()));
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) DeleteFileW(temp.c_str());
  CloseHandle(h);
  return {};
}

}  // namespace platform

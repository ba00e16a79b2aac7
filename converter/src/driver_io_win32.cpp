// mot2mob's files on Windows (see driver_io.h): wide paths, CreateFileW and
// GetFileType for the input, a scratch file that deletes itself, and an
// exception handler for pages of the mapped input that cannot be read.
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
#include "platform/win32_files.h"

namespace mot2mob {

void InstallSignalHandling() {
  platform::SetOutputTag("mot2mob");
  platform::RemoveOutputsOnSignals();
}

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
  platform::RemovePendingOutputs();
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_fault_message.data(), static_cast<DWORD>(g_fault_message.size()),
            &wrote, nullptr);
  // The handles close as the process ends, which removes the files marked
  // for deletion.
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
  const std::wstring path = platform::win32::LongPathForm(given, 16);
  // FILE_FLAG_BACKUP_SEMANTICS opens a directory too, so that it can be named.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *reason = platform::win32::ErrorText(GetLastError());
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
    *reason = std::string("is ") + platform::win32::HandleKind(type) + ", not a regular file; mot2mob converts regular files only";
    CloseHandle(h);
    return InputStatus::kNotRegular;
  }
  *file = platform::win32::StreamOn(h, _O_RDONLY | _O_BINARY, "rb");
  if (*file == nullptr) {
    *reason = std::strerror(errno);
    return InputStatus::kCannotOpen;
  }
  return InputStatus::kOk;
}


}  // namespace mot2mob

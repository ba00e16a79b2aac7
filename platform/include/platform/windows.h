// Windows-shaped calls for code that was written for Win32, implemented on POSIX.
//
// The plug-ins and the memory library call these exactly as they would call the
// Win32 API. Everything a real desktop would supply (message boxes, a debugger,
// a console, drive letters) is routed through hooks that the host program or a
// test installs; see platform/hooks.h.
//
// Contract summary
// - Message boxes never block on a terminal: they go to the message sink. Without
//   a sink, MessageBox writes the caption and text to standard error and answers
//   IDOK for MB_OK, IDCANCEL for MB_OKCANCEL and IDNO for MB_YESNO.
// - Paths: "\" separators become "/", and a leading drive "X:" is looked up in the
//   drive map; an unmapped drive cannot be opened (ENOENT), as on a machine without
//   that drive. POSIX paths pass through unchanged.
// - Text mode: a stream opened with a mode holding 't' (or neither 't' nor 'b')
//   for writing turns every "\n" into "\r\n", as the Windows C runtime does. 'b'
//   writes bytes unchanged. Reading is always binary.
// - Wide text is wchar_t (UTF-32 on Linux); conversion to narrow text is UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cwchar>

typedef int BOOL;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef void* HANDLE;
typedef void* HWND;
typedef void* HINSTANCE;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef const wchar_t* LPCWSTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Message box button sets and answers (Win32 values).
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_YESNO 0x00000004u
#define MB_ICONERROR 0x00000010u
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONWARNING 0x00000030u
#define MB_ICONINFORMATION 0x00000040u
#define MB_TYPEMASK 0x0000000Fu
#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

// DLL notification reasons.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Standard handles.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// File enumeration.
#define MAX_PATH 260
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  uint64_t nFileSizeBytes;
  wchar_t cFileName[MAX_PATH];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;

// User interface.
int MessageBoxA(HWND owner, const char* text, const char* caption, UINT type);
int MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type);
HWND GetActiveWindow();
// Counts its calls (platform::CommonControlsInitCount).
void InitCommonControls();

// Debugging and console.
// Sends the text to the debugger-output sink; none is set by default.
void OutputDebugStringA(const char* text);
// Fails (returns FALSE) when the process already has a console, as on Windows.
// Whether it has one is a hook (platform::SetConsolePresent); by default a process
// whose standard output is a terminal has one.
BOOL AllocConsole();
// After a successful AllocConsole, the standard handles of the console; before,
// or for an unknown id, INVALID_HANDLE_VALUE.
HANDLE GetStdHandle(DWORD id);
// A C runtime descriptor on a handle from GetStdHandle, or -1.
int _open_osfhandle(intptr_t handle, int flags);
// A C stream on such a descriptor ("r" or "w"); null on failure.
FILE* _fdopen(int fd, const char* mode);
#define _O_TEXT 0x4000
// Traps only when a debugger is attached (TracerPid in /proc/self/status);
// otherwise it does nothing. Counted (platform::DebugBreakCount).
void DebugBreak();
BOOL IsDebuggerPresent();

// Files.
HANDLE FindFirstFileW(const wchar_t* pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);
// Windows-path aware fopen: drive map, "\" separators, text mode as above.
FILE* _wfopen(const wchar_t* path, const wchar_t* mode);
FILE* win_fopen(const char* path, const char* mode);

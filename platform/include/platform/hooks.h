// Hooks of the platform layer: what the host program or a test installs so that
// the Windows-shaped calls of platform/windows.h reach something real.
//
// All state here is process-wide and unsynchronised, like the Win32 state it
// stands in for; it is set up by the host on its main thread before plug-ins run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// ---- Message boxes -------------------------------------------------------
struct MessageBoxRequest {
  std::wstring caption;  // exactly as passed (narrow callers: UTF-8 decoded)
  std::wstring text;
  unsigned type = 0;     // MB_* flags as passed
  bool wide = false;     // MessageBoxW (true) or MessageBoxA (false)
  void* owner = nullptr; // the owner window handle as passed
};
// Returns the answer (IDOK, IDCANCEL, IDYES, IDNO).
using MessageSink = std::function<int(const MessageBoxRequest&)>;
// Installs the sink; an empty function restores the default (see windows.h).
void SetMessageSink(MessageSink sink);

// The handle GetActiveWindow returns (null by default).
void SetActiveWindow(void* window);

// Number of InitCommonControls calls since start (or since the last reset).
int CommonControlsInitCount();
void ResetCommonControlsInitCount();

// ---- Debugging -----------------------------------------------------------
using DebugOutputSink = std::function<void(const char* text)>;
// Where OutputDebugStringA goes; none by default (the text is dropped).
void SetDebugOutputSink(DebugOutputSink sink);
// Overrides whether the process already has a console (AllocConsole then fails).
// std::nullopt restores the default: a console exists when stdout is a terminal.
void SetConsolePresent(std::optional<bool> present);
int DebugBreakCount();

// ---- Assertions ----------------------------------------------------------
// The assertion facility: reports a failed check with its expression text, the
// source path and line. The default handler writes
//   "Assertion failed: <expr>, file <file>, line <line>\n"
// to standard error and returns, so the program goes on.
using AssertHandler = std::function<void(const wchar_t* expr, const wchar_t* file, unsigned line)>;
void SetAssertHandler(AssertHandler handler);
void ReportAssertion(const wchar_t* expr, const wchar_t* file, unsigned line);

// ---- Host heap -------------------------------------------------------------
// The host application's heap (what MaxHeapOperators allocate from). A test can
// make it refuse: after `okCalls` more successful allocations, every further one
// fails until the countdown is reset with -1 (never fail, the default).
void* HostHeapAlloc(size_t size);   // null when refused
void HostHeapFree(void* block);
void SetHostHeapFailAfter(int okCalls);

// ---- Paths -----------------------------------------------------------------
// Maps drive letter X (case-insensitive) to a directory. An empty dir removes it.
void SetDrive(char letter, const std::string& dir);
void ClearDrives();
// Translates a Windows or POSIX path to a POSIX path: "\" -> "/", "X:" through the
// drive map. std::nullopt when the path names an unmapped drive.
std::optional<std::string> TranslatePath(const std::string& path);

// ---- Text ------------------------------------------------------------------
std::string ToUtf8(const std::wstring& text);
std::string ToUtf8(const wchar_t* text);
// Invalid sequences become U+FFFD.
std::wstring FromUtf8(const std::string& text);

}  // namespace platform

// The assertion macro of the memory library and the plug-ins: wide-text form of
// the C runtime's assert. It never aborts; callers return their failure value.
#define PLATFORM_WIDEN2(x) L##x
#define PLATFORM_WIDEN(x) PLATFORM_WIDEN2(x)

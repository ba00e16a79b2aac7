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
#include <string_view>
#include <vector>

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

// ---- Outputs ---------------------------------------------------------------
// While output transactions are on, every stream opened for writing with a "w"
// mode ("w", "wt", "wb", "w+") through _wfopen or win_fopen writes into a
// platform::OutputFile (platform/output_file.h): a temporary file beside the
// file it names, or the file itself when that is a character device or FIFO.
// The bytes are those the stream would have written in place (text mode as
// usual); fclose flushes them but leaves the target as it was until the host
// commits. "a" and "r+" streams still write in place. Off by default.
//
// BeginOutputs turns transactions on for one run and forgets the previous
// run's failures; CommitOutputs and DiscardOutputs end the run (and turn them
// off again).
void BeginOutputs();
// Commits the run's outputs in the order they were opened (a stream still open
// is flushed first; it cannot write afterwards). False when one of them fails,
// or failed to write before: that one and the rest are discarded, and `error`
// is "PATH: REASON"; outputs committed before it stay.
bool CommitOutputs(std::string& error);
// Ends the run without committing: every output is finished (written and
// closed) and its temporary file handed over in `prepared` (in the order they
// were opened), for a caller that commits many runs' outputs together
// (platform::OutputFile::Adopt, platform::CommitTogether). Outputs written
// directly (devices, FIFOs) are done and not listed. False when one of them
// failed: then all are discarded and `error` is "PATH: REASON".
struct PreparedOutput {
  std::string temp, target;
};
bool PrepareOutputs(std::vector<PreparedOutput>& prepared, std::string& error);
// Removes the run's temporary files; every target stays as it was.
void DiscardOutputs();
// The files the outputs of the last committed run were written to, in order.
std::vector<std::string> CommittedOutputs();

// The first failed open, write or close of a stream opened for writing since
// BeginOutputs (or since start): the path as the caller gave it, the error
// number and "PATH: REASON" with the operating system's reason.
struct OutputFailure {
  std::string path;
  int code = 0;
  std::string message;
};
std::optional<OutputFailure> FirstOutputFailure();

// ---- Bytes written ----------------------------------------------------------
// Told of the bytes each output of a run (see BeginOutputs) receives as they
// go to its file, after the text-mode translation: the output's number in the
// order the run opened its outputs (0 for the first), the path it was opened
// with (translated), the file offset the bytes were written at, and the bytes.
// Whatever it throws is dropped. An empty function removes it (the default).
using OutputBytesObserver =
    std::function<void(size_t output, const std::string& path, uint64_t offset, std::string_view bytes)>;
void SetOutputBytesObserver(OutputBytesObserver observer);

// ---- Files read ------------------------------------------------------------
// Told of every file that win_fopen/_wfopen opened for reading only (no "w",
// "a" or "+"), with the translated path; failed opens are not reported. An
// empty function removes the observer (the default).
using FileReadObserver = std::function<void(const std::string& path)>;
void SetFileReadObserver(FileReadObserver observer);

// Told of what a search for a file saw besides the files it read: `absent`,
// of every path win_fopen/_wfopen was asked to open for reading only that
// does not exist; `listed`, of every folder FindFirstFileW enumerated (the
// translated folder, the pattern's last part, and FolderListing's text of
// what it found). An export's result depends on these staying as they were.
// Either function may be empty; SetFileSearchObserver({}) removes both.
struct FileSearchObserver {
  std::function<void(const std::string& path)> absent;
  std::function<void(const std::string& folder, const std::string& mask, const std::string& listing)> listed;
};
void SetFileSearchObserver(FileSearchObserver observer);

// The entries FindFirstFileW gives for `mask` ("*", "*.*" or one name) in the
// folder `folder` (a translated path), one "NAME\tD\n" or "NAME\tF\n" line
// each (folder or not), in the order it gives them; nothing when the folder
// cannot be listed.
std::optional<std::string> FolderListing(const std::string& folder, const std::string& mask);

// ---- Text ------------------------------------------------------------------
// Narrow text is UTF-8, and any byte string survives the trip to wide text and
// back unchanged, so that a path from the command line reaches the file system
// byte for byte: FromUtf8 turns each byte that starts no valid sequence (a
// stray continuation, a cut, overlong or surrogate sequence, 0xF8..0xFF) into
// U+DC00 + the byte (U+DC80..U+DCFF), and ToUtf8 turns those back into the byte.
// Other code points that UTF-8 cannot hold (other surrogates, beyond U+10FFFF)
// become U+FFFD.
std::string ToUtf8(const std::wstring& text);
std::string ToUtf8(const wchar_t* text);
std::wstring FromUtf8(const std::string& text);

}  // namespace platform

// The assertion macro of the memory library and the plug-ins: wide-text form of
// the C runtime's assert. It never aborts; callers return their failure value.
#define PLATFORM_WIDEN2(x) L##x
#define PLATFORM_WIDEN(x) PLATFORM_WIDEN2(x)

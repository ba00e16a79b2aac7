// Outputs that replace their file whole or not at all: the one implementation
// of that rule for every program of the pipeline, with a POSIX backend
// (output_file.cpp) and a Windows backend (output_file_win32.cpp).
//
// An OutputFile writes into a temporary file beside its target and, on Commit,
// flushes it to disk and renames it over the target, so that a failed, killed or
// concurrent run never leaves a destroyed, mixed or partial file under the
// target's name: readers see the old file or a whole new one, also after a
// power loss (the temporary file reaches the disk before its rename, and the
// rename before Commit returns).
//
// Rules
// - Links are followed to the file they name (a chain of up to 40 links; a
//   dangling link names the file to create). The rename replaces that file and
//   keeps the link.
// - A regular file is replaced keeping its permission bits (and, for root, its
//   owner); a new file gets 0666 less the umask. A target that exists but
//   cannot be written is refused as open(2) would refuse it.
// - A character device, FIFO or pipe (/dev/null, a pipe of a build tool) is
//   written directly: there is nothing to rename over. So is an open
//   descriptor named by path (/dev/stdout, /dev/fd/N, /proc/self/fd/N: the
//   descriptor itself, at its own offset), and standard output
//   (OpenStandardOutput). Commit then only flushes, and Discard cannot take
//   back what was written.
// - Nothing but a regular file is ever renamed over: a directory, block device
//   or socket is refused at Open, and a target that became something else by
//   the time of Commit is left alone (the commit fails).
// - The temporary file is named ".NAME.TAG-PID-RANDOM.tmp", where NAME is the
//   target's file name (its first 190 bytes), TAG the program's tag (see
//   SetOutputTag), PID the writer's process id and RANDOM 16 letters and digits
//   from the system's random source. It is created only if no file of that
//   name exists (never through a link, never opening a FIFO); a name taken by
//   anything, whoever's it is, is passed over for another one, so a file
//   planted at a guessable name can neither redirect nor block the output.
//   Open removes such files of the same target and tag whose process no longer
//   exists, so a run killed with SIGKILL leaves litter only until the next run
//   to that target.
// - RemovePendingOutputs removes every temporary file not yet committed or
//   discarded; it is async-signal-safe, for handlers of signals that end the
//   program. RemoveOutputsOnSignals installs such handlers.
// - Scratch builds may skip the flushing (SetUnsafeIo, or MORVATH_UNSAFE_IO=1
//   in the environment): the rename still replaces the file whole, so a failed
//   or killed run still leaves the old file, but after a power loss or a crash
//   of the machine an output may be empty or partial. Off by default.
//
// The program and the plug-ins of one process must share one set of these
// functions (they keep a process-wide list of pending temporary files): a
// program links either libplatform (which holds them for the plug-in host) or
// the static library morvath_output, not both.
//
// Error codes: errorCode() is an errno value on POSIX and a system error code
// (GetLastError) on Windows; error() names the system's reason in words.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

enum class OutputMode {
  kReplace,  // a temporary file beside the target, renamed over it by Commit
  kDirect,   // the target itself (device, FIFO, pipe, descriptor), written in place
};

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();  // discards an output that was not committed

  // Opens an output for `path` (UTF-8 on Windows). False on failure, with
  // error() and errorCode() set; the object then holds nothing.
  bool Open(const std::string& path);
#ifdef _WIN32
  bool Open(const std::wstring& path);  // the system's own form of the name
#endif
  // Opens the program's standard output as a direct output; path() is
  // "standard output". What Commit closes is a duplicate: standard output
  // itself stays open.
  bool OpenStandardOutput();

  bool isOpen() const;
  OutputMode mode() const { return mode_; }
  const std::string& path() const { return path_; }          // as given to Open
  const std::string& target() const { return target_; }      // the file written (links followed)
  const std::string& tempPath() const { return temp_; }      // empty in direct mode
#ifndef _WIN32
  int fd() const { return fd_; }
#endif

  // A buffered stream on the output, owned by it (do not fclose it); null when
  // the output is not open or the stream cannot be made. Its failures count
  // as the output's: Commit fails after one.
  std::FILE* stream();

  // Writes all `size` bytes (after what stream() holds). False on failure,
  // with error() and errorCode() set; later commits then fail.
  bool Write(const void* data, size_t size);

  // True while no write of stream() or Write failed; otherwise false with
  // error() and errorCode() naming the system's reason (for a full disk, the
  // system's disk-full reason).
  bool CheckWrites();

  // Flushes stream(), syncs the file and renames it over the target (direct
  // mode: flushes and closes). False when any step fails or a write failed
  // before; the temporary file is then removed and the target left as it was.
  bool Commit();
  // Closes and removes the temporary file; the target stays as it was.
  void Discard();

#ifndef _WIN32
  // Hands the finished temporary file over to the parent process, which
  // commits it (a batch's runner commits its workers' outputs together):
  // flushes and closes it without removing it. The handlers of
  // RemoveOutputsOnSignals still remove it on SIGTERM, SIGHUP and SIGPIPE
  // (not on SIGINT, which a batch's runner passes on to its workers while it
  // goes on committing), so a batch ended by a signal leaves none. False on a
  // failed write, as Commit; in direct mode there is nothing to hand over
  // (`temp` is then empty).
  bool Detach(std::string& temp, std::string& target);
  // Takes over a temporary file that Detach handed over, to commit or discard
  // it. Only a regular file of this user's own is taken.
  bool Adopt(const std::string& temp, const std::string& target);
#endif

  // "PATH: REASON" of the first failure; empty while none.
  const std::string& error() const { return error_; }
  // REASON alone.
  const std::string& reason() const { return reason_; }
  int errorCode() const { return errorCode_; }

 private:
  friend struct Committer;
  bool Fail(int code, const std::string& what);
  void Reset(const std::string& path, OutputMode mode);  // discards, then names a new output
  bool Finish();      // flushes and checks the writes; keeps the file open
  bool Install();     // closes and renames it over the target
  void Close();
#ifdef _WIN32
  bool OpenNative(const std::wstring& path);
#else
  bool OpenNative(const std::string& path);
#endif

  std::string path_, target_, temp_;
  OutputMode mode_ = OutputMode::kReplace;
#ifdef _WIN32
  void* handle_ = nullptr;  // HANDLE; null when closed
  std::wstring wideTarget_, wideTemp_;
#else
  int fd_ = -1;
#endif
  std::FILE* stream_ = nullptr;
  struct Pending* pending_ = nullptr;  // the entry in the process-wide list
  std::string error_, reason_;
  int errorCode_ = 0;
};

// Commits several outputs at once, as one run that writes many files does:
// every output is finished first, all temporary files reach the disk together,
// then each is renamed over its target in the order given, then each folder
// that received one is flushed once. The promise per output is the one of
// Commit. Each output that fails carries its error() and is discarded; with
// `stopAtFirstFailure`, a failure also discards every output after it in the
// order given (those before it are committed). Returns the number of
// outputs that failed.
size_t CommitTogether(const std::vector<OutputFile*>& outputs, bool stopAtFirstFailure = false);

// How CommitTogether brings the temporary files to the disk (benchmarks
// compare them; the default is the fastest measured).
enum class FlushMethod {
  kEachFile,        // fdatasync each file, one after the other
  kParallel,        // fdatasync the files from several threads at once
  kStartThenWait,   // start writing back every file, then fdatasync each
  kFileSystem,      // syncfs once per file system (POSIX only)
};
void SetFlushMethod(FlushMethod method);
FlushMethod CurrentFlushMethod();

// Scratch builds: outputs are still replaced whole by a rename, but nothing is
// flushed to disk. Off unless MORVATH_UNSAFE_IO is set to 1 in the
// environment or SetUnsafeIo(true) was called.
void SetUnsafeIo(bool on);
bool UnsafeIo();

// Whether an output to `path` can be made, answered without creating,
// opening or removing anything under that name: the folder that would hold
// the temporary file is tried by creating and removing a temporary file of
// its own there. "" when it can, else the reason ("it is a folder", the
// system's reason).
std::string CannotCreateOutput(const std::string& path);

// The TAG of temporary file names: letters, digits, '_' and '-' are kept, other
// characters become '_', at most 32 are used. Default: the program's file name.
void SetOutputTag(const std::string& tag);
std::string OutputTag();

// Removes the temporary file of every output not yet committed or discarded.
// Async-signal-safe; those outputs can only be discarded afterwards.
void RemovePendingOutputs() noexcept;

#ifndef _WIN32
// Removes the temporary files handed over to the parent process (Detach),
// for a process that finds its parent gone. Async-signal-safe.
void RemoveHandedOverOutputs() noexcept;
#endif

// Installs handlers for SIGINT, SIGTERM, SIGHUP (and SIGPIPE, unless it is
// ignored) that call RemovePendingOutputs and then end the program by the same
// signal, and ignores SIGXFSZ so that a file-size limit is a write error
// (EFBIG) instead of the program's end. On Windows: Ctrl-C, Ctrl-Break and the
// console closing remove the temporary files before the program ends.
void RemoveOutputsOnSignals();

}  // namespace platform

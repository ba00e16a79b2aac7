// Outputs that replace their file whole or not at all (POSIX).
//
// An OutputFile writes into a temporary file beside its target and, on Commit,
// flushes it to disk and renames it over the target, so that a failed, killed or
// concurrent run never leaves a destroyed, mixed or partial file under the
// target's name: readers see the old file or a whole new one.
//
// Rules
// - Links are followed to the file they name (a chain of up to 40 links; a
//   dangling link names the file to create). The rename replaces that file and
//   keeps the link.
// - A regular file is replaced keeping its permission bits (and, for root, its
//   owner); a new file gets 0666 less the umask. A target that exists but
//   cannot be written is refused as open(2) would refuse it.
// - A character device or FIFO (/dev/null, a pipe of a build tool) is written
//   directly: there is nothing to rename over. Commit then only flushes, and
//   Discard cannot take back what was written.
// - Nothing but a regular file is ever renamed over: a directory, block device
//   or socket is refused at Open, and a target that became something else by
//   the time of Commit is left alone (the commit fails).
// - The temporary file is named ".NAME.TAG-PID.tmp" (".NAME.TAG-PID.N.tmp" for
//   the N-th output of one process to one target at a time), where NAME is the
//   target's file name (its first 190 bytes), TAG the program's tag (see
//   SetOutputTag) and PID the writer's process id. Open removes such files of
//   the same target and tag whose process no longer exists, so a run killed
//   with SIGKILL leaves litter only until the next run to that target.
// - RemovePendingOutputs removes every temporary file not yet committed or
//   discarded; it is async-signal-safe, for handlers of signals that end the
//   program. RemoveOutputsOnSignals installs such handlers.
//
// The program and the plug-ins of one process must share one set of these
// functions (they keep a process-wide list of pending temporary files): a
// program links either libplatform (which holds them for the plug-in host) or
// the static library morvath_output, not both.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

enum class OutputMode {
  kReplace,  // a temporary file beside the target, renamed over it by Commit
  kDirect,   // the target itself (character device or FIFO), written in place
};

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();  // discards an output that was not committed

  // Opens an output for `path`. False on failure, with error() and errorCode()
  // set; the object then holds nothing.
  bool Open(const std::string& path);

  bool isOpen() const { return fd_ >= 0; }
  OutputMode mode() const { return mode_; }
  const std::string& path() const { return path_; }          // as given to Open
  const std::string& target() const { return target_; }      // the file written (links followed)
  const std::string& tempPath() const { return temp_; }      // empty in direct mode
  int fd() const { return fd_; }

  // A buffered stream on fd(), owned by the output (do not fclose it); null when
  // the output is not open or the stream cannot be made.
  std::FILE* stream();

  // Writes all `size` bytes to fd() (not through stream()). False on failure,
  // with error() and errorCode() set; later commits then fail.
  bool Write(const void* data, size_t size);

  // Flushes stream(), syncs the file and renames it over the target (direct
  // mode: flushes and closes). False when any step fails or a write failed
  // before; the temporary file is then removed and the target left as it was.
  bool Commit();
  // Closes and removes the temporary file; the target stays as it was.
  void Discard();

  // "PATH: REASON" of the first failure; empty while none.
  const std::string& error() const { return error_; }
  int errorCode() const { return errorCode_; }

 private:
  bool Fail(int code, const std::string& what);
  void Close();

  std::string path_, target_, temp_;
  OutputMode mode_ = OutputMode::kReplace;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  struct Pending* pending_ = nullptr;  // the entry in the process-wide list
  std::string error_;
  int errorCode_ = 0;
};

// The TAG of temporary file names: letters, digits, '_' and '-' are kept, other
// characters become '_', at most 32 are used. Default: the program's file name.
void SetOutputTag(const std::string& tag);
std::string OutputTag();

// The temporary file name (without folder) for an output of this process to a
// file named `name`, the n-th at a time (n >= 1).
std::string TempFileName(const std::string& name, int n = 1);

// Removes the temporary file of every output not yet committed or discarded.
// Async-signal-safe; those outputs can only be discarded afterwards.
void RemovePendingOutputs() noexcept;

// Installs handlers for SIGINT, SIGTERM and SIGHUP that call
// RemovePendingOutputs and then end the program by the same signal, and ignores
// SIGXFSZ so that a file-size limit is a write error (EFBIG) instead of the
// program's end.
void RemoveOutputsOnSignals();

}  // namespace platform

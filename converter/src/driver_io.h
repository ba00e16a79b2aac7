// mot2mob's files, as the operating system sees them: the base name in the
// system's own path form, the input (a regular file only), and the output.
// The input side has one implementation per system (driver_io_posix.cpp and
// driver_io_win32.cpp); the output (driver_output.cpp) is a platform output
// file (platform/output_file.h), which follows links, replaces a regular file
// whole or not at all through an exclusive, unforeseeable temporary file
// beside it, writes a device or FIFO in place, and removes its temporary file
// when the program is interrupted.
//
// Single-threaded: one output per process.
#pragma once

#include <cstdio>
#include <string>

#include "platform/output_file.h"

namespace mot2mob {

#ifdef _WIN32
using NativePath = std::wstring;  // UTF-16, as the file calls take it
#else
using NativePath = std::string;   // bytes, passed to the system unchanged
#endif

// Ignores the signals that would end the program without a message
// (SIGXFSZ: a file-size limit is then a write error; SIGPIPE: a FIFO's reader
// going away is one too) and installs the handlers that remove the output's
// temporary files when the program is interrupted (SIGINT, SIGTERM and
// SIGHUP, unless the caller ignores them; on Windows Ctrl-C, Ctrl-Break and
// the console closing). Call first.
void InstallSignalHandling();

// Names the input in the message of a fault while it is read: the input is
// mapped into memory, and a page that cannot be read faults. On POSIX that is
// a file cut short by another program meanwhile (SIGBUS): the fault removes
// the temporary file, writes "Error: NAME: the file was cut short while it was
// being converted" and ends the program with status 7. Windows refuses to cut
// short a mapped file; an in-page error there (a drive gone) is handled the
// same way with "a page of the file could not be read". Call once the input
// is open.
void CatchInputFaults(const std::string& display_name);

// Argument `index` of the command line in native form: on POSIX argv[index]
// as it is; on Windows the wide argument the program was started with, so
// that no character is lost to the narrow code page.
NativePath NativeArgument(int argc, char** argv, int index);

// path followed by an ASCII suffix such as ".mob".
NativePath WithSuffix(const NativePath& path, const char* suffix);

enum class InputStatus {
  kOk,
  kCannotOpen,  // reason: the system's
  kNotRegular,  // a pipe, FIFO, device or directory: reason says which
};

// Opens the input for binary reading. Only a regular file is accepted: the
// conversion reads its input more than once and by position. Never blocks on
// a FIFO without a writer. *reason is set unless kOk.
InputStatus OpenInputFile(const NativePath& path, std::FILE** file, std::string* reason);

// The binary object output. The writer seeks in what it writes; a target
// that is written in place (a character device or FIFO) cannot seek, so for
// one the file is written into a scratch file and copied into the target by
// Commit.
class DriverOutput {
 public:
  DriverOutput() = default;
  ~DriverOutput() { Discard(); }
  DriverOutput(const DriverOutput&) = delete;
  DriverOutput& operator=(const DriverOutput&) = delete;

  // False with *reason when the output cannot be written.
  bool Open(const NativePath& path, std::string* reason);

  // The seekable binary stream the records are written to.
  std::FILE* file() { return file_; }

  // The system's reason for a failed write of file(), where it keeps one
  // (Windows); else the reason of `error`, the errno of the failed write.
  std::string WriteFailure(int error);

  // Makes the whole file the output's (the temporary file flushed to the
  // disk and renamed over the target, or the scratch copied into the device).
  // False with *reason when any step fails; the target is then as it was (a
  // device may hold part of the file).
  bool Commit(std::string* reason);

  // Removes what was written; the target stays as it was. Also done by the
  // destructor of an output that was not committed.
  void Discard();

 private:
  platform::OutputFile out_;
  std::FILE* scratch_ = nullptr;  // while out_ is written in place
  std::FILE* file_ = nullptr;
};

}  // namespace mot2mob

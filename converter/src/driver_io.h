// mot2mob's files, as the operating system sees them: the base name in the
// system's own path form, the input (a regular file only), and the output
// written as a transaction. One implementation per system: driver_io_posix.cpp
// and driver_io_win32.cpp.
//
// The output rules:
// - The records are written to a temporary file (".mot2mob-" and six random
//   characters) and nothing else is touched until the run has succeeded.
// - The target is the output path with symbolic links followed to the file
//   they name (which may not exist yet); the links themselves stay.
// - A regular target, or none, is replaced by renaming the temporary file
//   over it; the temporary file lies beside the target so the rename is
//   atomic, and it gets the target's mode (a new file: 0666 less the umask).
// - A character device or FIFO (/dev/null, a named pipe) is never replaced:
//   it is opened when the output is begun and the finished file is copied
//   into it on commit; the temporary file then lies beside the output path.
// - Anything else in the target's place (a directory, a block device, a
//   socket, a read-only file) cannot be written: BeginOutput fails.
// - When the program is ended by SIGINT, SIGTERM or SIGHUP (on Windows by
//   Ctrl-C, Ctrl-Break or the console closing) the temporary file is removed.
//
// Single-threaded: one output per process.
#ifndef CONVERTER_DRIVER_IO_H
#define CONVERTER_DRIVER_IO_H

#include <cstdio>
#include <string>

namespace mot2mob {

#ifdef _WIN32
using NativePath = std::wstring;  // UTF-16, as the file calls take it
#else
using NativePath = std::string;   // bytes, passed to the system unchanged
#endif

// Ignores the signals that would end the program with a temporary file left
// or without a message (SIGXFSZ: a file-size limit is then a write error;
// SIGPIPE: a FIFO's reader going away is one too) and installs the handlers
// that remove the temporary file when the program is interrupted. Call first.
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

struct OutputFile {
  std::FILE* file = nullptr;  // the temporary file, open for binary writing
  NativePath temp;            // its path; empty once committed or discarded
  NativePath target;          // the file it replaces, or the device it is copied into
  bool to_device = false;     // the target is a character device or FIFO
  bool target_exists = false; // a regular target was there when the output began
#ifdef _WIN32
  void* device = nullptr;     // HANDLE of the open device
#else
  int device = -1;            // descriptor of the open device
#endif
};

// Begins the output at `path`. False with *reason when it cannot be written.
bool BeginOutput(const NativePath& path, OutputFile* out, std::string* reason);

// Flushes the temporary file to stable storage, then renames it over the
// target, or copies it into the device and removes it. False with *reason
// when any step fails; the temporary file is then removed and a regular
// target is as it was.
bool CommitOutput(OutputFile* out, std::string* reason);

// Closes and removes the temporary file (and closes the device). Safe to call
// more than once and after CommitOutput.
void DiscardOutput(OutputFile* out);

}  // namespace mot2mob

#endif  // CONVERTER_DRIVER_IO_H

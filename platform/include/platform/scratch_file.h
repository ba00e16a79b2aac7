// Nameless scratch files: read and written by the program itself, never seen
// by anyone else, and gone with their last handle however the program ends.
// On POSIX they are made in TMPDIR (or /tmp when it is unset or empty), as an
// unnamed file where the file system has them, else under a random name that
// is removed at once; on Windows in the user's temporary folder, deleted when
// closed.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// A scratch file open for binary reading and writing. Null with `reason`
// set (the folder and the system's reason) when none can be made.
std::FILE* OpenScratchFile(std::string* reason);

#ifndef _WIN32
// The same as a descriptor (close-on-exec); -1 with `reason` set.
int OpenScratchDescriptor(std::string* reason);
#endif

}  // namespace platform

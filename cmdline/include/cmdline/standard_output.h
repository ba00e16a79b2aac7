// Whether a file named on a command line is the program's standard output.
#pragma once

#include <string>

namespace cmdline {

// True for "-" and for a name of the file standard output already is
// (/dev/stdout, /proc/self/fd/1, the file the shell redirected it to): the
// program's own lines must then go elsewhere, or they land inside that file.
bool NamesStandardOutput(const std::string& file);

}  // namespace cmdline

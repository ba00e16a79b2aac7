/*
 * Compares device and inode numbers rather than path text, so different names of one file match; a
 * name that stat cannot resolve gives false.
 */
#include "cmdline/standard_output.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace cmdline {

bool NamesStandardOutput(const std::string& file) {
  if (file == "-") return true;
#ifdef _WIN32
  return false;  // no file identities to compare
#else
  struct stat named {}, out {};
  return ::stat(file.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && named.st_dev == out.st_dev &&
         named.st_ino == out.st_ino;
#endif
}

}  // namespace cmdline

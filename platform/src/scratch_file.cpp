/*
 * Opens scratch files that keep no directory entry, so their space is freed once the last
 * descriptor closes, however the program ends; the stream function wraps the descriptor one, and
 * `reason` is written only on failure.
 */
#include "platform/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/output_file.h"

namespace platform {

int OpenScratchDescriptor(std::string* reason) {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#else
  // Sends builds without the flag into the fallback below.
  errno = EOPNOTSUPP;
#endif
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a name for as long as it takes to
    // remove it.
    std::string pattern = std::string(dir) + "/." + OutputTag() + "-scratch-XXXXXX";
    // mkostemp fills in the X's in place, so unlink gets the real name.
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
  }
  if (fd < 0) *reason = std::string(dir) + ": " + std::strerror(errno != 0 ? errno : EIO);
  return fd;
}

std::FILE* OpenScratchFile(std::string* reason) {
  const int fd = OpenScratchDescriptor(reason);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) {
    *reason = std::strerror(errno != 0 ? errno : EIO);
    close(fd);
  }
  return file;
}

}  // namespace platform

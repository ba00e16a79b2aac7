// Safe replacement of output files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "mobtool.h"

namespace mobtool {

namespace {

bool WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The file a path finally names: symbolic links are followed (dangling ones
// too, so writing through a link creates its target).
std::string ResolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return path;
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty() || target[0] != '/') {
      std::filesystem::path dir = std::filesystem::path(path).parent_path();
      target = (dir.empty() ? std::filesystem::path(target) : dir / target).string();
    }
    path = target;
  }
  return path;
}

}  // namespace

bool WriteOutput(const std::string& requested, std::string_view bytes, std::string& error) {
  const std::string path = ResolveLinks(requested);
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || !WriteAll(fd, bytes)) {
      error = "cannot write " + requested + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    return true;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    error = "cannot write " + requested + ": it is a directory";
    return false;
  }
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  std::string temp = ((dir.empty() ? std::filesystem::path(".") : dir) / ("." + target.filename().string() + ".mobtool-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot write " + requested + ": cannot create a temporary file beside it: " + std::strerror(errno);
    return false;
  }
  bool ok = WriteAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  int saved = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  if (!saved) saved = errno;
  ::unlink(temp.c_str());
  error = "cannot write " + requested + ": " + std::strerror(saved ? saved : errno);
  return false;
}

}  // namespace mobtool

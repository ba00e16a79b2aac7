#include "output_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "exporter_choice.h"
#include "platform/hooks.h"

namespace fs = std::filesystem;

namespace host {

std::string CannotCreate(const std::string& path) {
  // A link to a file not there yet: the file would be made where it points.
  std::string at = path;
  struct stat link {};
  for (int hops = 0; lstat(at.c_str(), &link) == 0 && S_ISLNK(link.st_mode); ++hops) {
    std::error_code ec;
    fs::path target = fs::read_symlink(at, ec);
    if (ec || hops == 40) break;
    at = (target.is_absolute() ? target : fs::path(at).parent_path() / target).string();
  }
  if (at != path && lstat(at.c_str(), &link) != 0) {
    int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    unlink(at.c_str());
    return {};
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    // Opening a FIFO for writing would wait for its reader.
    if (!S_ISREG(st.st_mode)) return access(path.c_str(), W_OK) == 0 ? std::string() : std::strerror(errno);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    return {};
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  unlink(path.c_str());
  return {};
}

std::optional<std::string> CheckOutput(const std::string& output, bool checkCreation, const Notes& note) {
  auto real = platform::TranslatePath(output);
  if (!real) {
    note(MessageKind::Error, output + ": cannot create the output: drive " + output.substr(0, 1) +
                                 ": is not mapped (use --drive " + output.substr(0, 1) + "=DIR)");
    return std::nullopt;
  }
  if (checkCreation && !NameChosenByExporter(output)) {
    if (std::string why = CannotCreate(*real); !why.empty()) {
      note(MessageKind::Error, output + ": cannot create the output: " + why);
      return std::nullopt;
    }
  }
  return real;
}

}  // namespace host

#include "output_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>

#include "host/text.h"
#include "platform/hooks.h"

namespace fs = std::filesystem;

namespace host {
namespace {

// Whether the file system of `folder` (or of its nearest folder that exists)
// takes names that differ only in case for one name.
bool IgnoresCase(fs::path folder) {
  std::error_code ec;
  while (!folder.empty() && !fs::is_directory(folder, ec) && folder != folder.parent_path()) folder = folder.parent_path();
  if (folder.empty()) folder = ".";
  struct statfs st {};
  if (statfs(folder.c_str(), &st) == 0) {
    switch (static_cast<unsigned long>(st.f_type)) {
      case MSDOS_SUPER_MAGIC:
      case 0x2011BAB0UL:  // exFAT
      case 0x5346544EUL:  // NTFS
      case 0xFF534D42UL:  // CIFS
      case 0xFE534D42UL:  // SMB2
      case SMB_SUPER_MAGIC:
        return true;
      default: break;
    }
  }
  // A folder with case folding switched on (ext4, f2fs).
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool folds = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  close(fd);
  return folds;
}

}  // namespace

std::optional<std::string> SameOutputFile(const std::vector<PlannedOutput>& outputs) {
  // The file each name resolves to, by path and, for files that exist, by identity.
  std::map<std::string, size_t> byPath;
  std::map<std::pair<dev_t, ino_t>, size_t> byFile;
  std::map<std::string, bool> folding;  // folder -> its file system ignores case
  std::vector<std::string> resolved(outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    const auto real = platform::TranslatePath(outputs[k].name);
    if (!real) continue;
    std::error_code ec;
    fs::path path = fs::weakly_canonical(fs::absolute(*real, ec), ec);
    if (ec) path = fs::path(*real).lexically_normal();
    resolved[k] = path.string();
    const std::string folder = path.parent_path().string();
    auto [f, added] = folding.try_emplace(folder, false);
    if (added) f->second = IgnoresCase(folder);
    const std::string key = f->second ? folder + "/" + Lower(path.filename().string()) : path.string();
    std::optional<size_t> other;
    if (auto [it, fresh] = byPath.try_emplace(key, k); !fresh) other = it->second;
    struct stat st {};
    if (!other && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (auto [it, fresh] = byFile.try_emplace({st.st_dev, st.st_ino}, k); !fresh) other = it->second;
    }
    if (!other) continue;
    const PlannedOutput &a = outputs[*other], &b = outputs[k];
    std::string text = "scenes " + a.scene + " and " + b.scene + " would both be exported to ";
    if (a.name == b.name) return text + a.name;
    return text + "one file: " + a.name + " is " + resolved[*other] + ", and " + b.name + " is " + resolved[k];
  }
  return std::nullopt;
}

}  // namespace host

#include "output_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <utility>

#include "platform/hooks.h"

namespace fs = std::filesystem;

namespace host {
namespace {

constexpr char kDoubleTildeDir[] = "F:\\dev\\Morvath\\msk\\";
constexpr char kSingleTildeDir[] = "F:\\dev\\Morvath\\mskmax\\";

// From the end to the last '.' or '\' (or position 0), as the .MSK exporter
// scans a name.
size_t ExtensionScan(const std::string& s) {
  size_t i = s.size();
  while (i > 0 && (i == s.size() || (s[i] != '.' && s[i] != '\\'))) --i;
  return i;
}

bool IsMsk(const std::string& chosen) {
  std::string base = chosen;
  std::replace(base.begin(), base.end(), '\\', '/');
  base = fs::path(base).filename().string();
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = base.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "msk";
}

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

std::string Folded(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool NameChosenByExporter(const std::string& chosen) {
  if (!IsMsk(chosen)) return false;
  const size_t i = ExtensionScan(chosen);
  return i >= 1 && i < chosen.size() && chosen[i] == '.' && chosen[i - 1] == '~';
}

std::string ExporterOutputName(const std::string& chosen, const std::string& sceneFileName) {
  if (!NameChosenByExporter(chosen)) return chosen;
  const size_t i = ExtensionScan(chosen);
  std::string name = (i >= 2 && chosen[i - 2] == '~' ? kDoubleTildeDir : kSingleTildeDir) + sceneFileName;
  const size_t e = ExtensionScan(name);
  if (e < name.size() && name[e] == '.') name.resize(e);
  return name + ".MSK";
}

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
    if (ec) path = fs::absolute(*real).lexically_normal();
    resolved[k] = path.string();
    const std::string folder = path.parent_path().string();
    auto [f, added] = folding.try_emplace(folder, false);
    if (added) f->second = IgnoresCase(folder);
    const std::string key = f->second ? folder + "/" + Folded(path.filename().string()) : path.string();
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

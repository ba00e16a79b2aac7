/*
 * Picks the plug-in folder, loads its libraries and passes warnings on before deciding between a
 * set and an error.
 */
#include "plugin_folder.h"

#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace host {
namespace {

// Asks the kernel for the running binary, so the result depends on neither argv[0] nor the current
// directory; if the link cannot be read, "." stands in.
std::string ProgramDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

std::optional<PluginSet> LoadPlugins(const std::string& dir, const Notes& note) {
  const std::string folder = dir.empty() ? DefaultPluginFolder(ProgramDir(), MORVATH_INSTALLED_PLUGIN_DIR) : dir;
  std::vector<std::string> warnings;
  std::string error;
  auto libs = LoadPluginFolder(folder, warnings, error);
  for (std::string& w : warnings) note(MessageKind::Warning, std::move(w));
  if (!error.empty()) {
    note(MessageKind::Error, error);
    return std::nullopt;
  }
  if (libs.empty()) {
    note(MessageKind::Error, folder + ": no plug-in libraries in the plug-in folder");
    return std::nullopt;
  }
  return libs;
}

}  // namespace host

// Picks the scene loader by the file's extension.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "host/scene_loader.h"

namespace host {

LoadResult LoadScene(const std::string& path, const LoadOptions& options) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".json") return LoadJsonScene(path);
  return ImportScene(path, options);
}

}  // namespace host

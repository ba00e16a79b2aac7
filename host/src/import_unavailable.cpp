// Builds without the interchange-format importer read the native scene file only.
#include "host/scene_loader.h"

namespace host {

LoadResult ImportScene(const std::string& path, const LoadOptions&) {
  LoadResult result;
  result.error = path + ": interchange formats are not available in this build";
  return result;
}

}  // namespace host

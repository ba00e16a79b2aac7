// Scene loaders: each turns a scene file into a SceneData or a clear error.
#pragma once

#include <optional>
#include <string>

#include "host/scene_model.h"

namespace host {

struct LoadOptions {
  // Faces of formats without normals are smooth across an edge whose dihedral
  // angle is at most this many degrees.
  float smoothAngleDegrees = 45.0f;
  // Convert every referenced non-TGA image to a 24-bit TGA in tgaCacheDir.
  bool tgaTextures = false;
  std::string tgaCacheDir;
  // Where textures embedded in a scene file are written out (beside the export).
  std::string embeddedTextureDir;
};

struct LoadResult {
  std::optional<SceneData> scene;  // set on success (already validated)
  std::string error;               // on failure: "<file>: <JSON path or place>: <what is wrong>"
};

// The native JSON scene file.
LoadResult LoadJsonScene(const std::string& path);
// Writes a scene as a native JSON scene file; returns "" or an error message.
std::string SaveJsonScene(const SceneData& scene, const std::string& path);

// Interchange formats (everything the Assimp library reads). Implemented in
// host/import/; absent from builds without it.
LoadResult ImportScene(const std::string& path, const LoadOptions& options);

// Picks the loader by extension: ".json" (any case) is the native file,
// everything else goes to ImportScene.
LoadResult LoadScene(const std::string& path, const LoadOptions& options);

}  // namespace host

// Scene loaders: each turns a scene file into a SceneData or a clear error.
#pragma once

#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "host/scene_model.h"

namespace host {

struct LoadOptions {
  // Faces of formats without normals are smooth across an edge whose dihedral
  // angle is at most this many degrees.
  float smoothAngleDegrees = 45.0f;
  // Convert every referenced non-TGA image to a 24-bit TGA in tgaCacheDir.
  bool tgaTextures = false;
  std::string tgaCacheDir;
  // Where textures embedded in a scene file are written out (beside the
  // export), as "OWNER.texture<N>.<ext>": N the texture's index in the scene,
  // the extension from the image's bytes, OWNER the output's file name ("":
  // "texture<N>.<ext>").
  std::string embeddedTextureDir;
  std::string embeddedTextureOwner;
  // An interchange import that takes longer than this many seconds is ended
  // and reported like a crash; 0 waits without limit.
  int importTimeoutSeconds = 120;
  // Interchange scenes: the unit every scene is brought to, as the length of
  // one unit in metres (0: each scene as stored); a file that states no unit
  // is taken as already in it.
  double unitMetres = 0;
  // A factor of the user's own, applied after the unit.
  double scale = 1;
  // The up axis of the file's own coordinates when the file is known to be
  // wrong about it: 1, 2, 3 for x, y, z, negative for the opposite direction;
  // 0 takes what the file states or its format defines.
  int upAxis = 0;
};

struct LoadResult {
  std::optional<SceneData> scene;  // set on success (already validated)
  std::string error;               // on failure: "<file>: <JSON path or place>: <what is wrong>"
  bool outOfMemory = false;        // the failure: no memory for the scene (error says so)
  // The failure: a file the loader writes (an extracted or converted texture)
  // could not be created, or not written whole; the scene itself is fine.
  enum class OutputFault : uint8_t { kNone, kCannotCreate, kWriteFailed };
  OutputFault outputFault = OutputFault::kNone;
  // What the user should know about a scene that loaded ("<file>: ..."):
  // warnings are always shown, notes with --verbose (what the loader did, such
  // as axes converted or smoothing groups rebuilt).
  std::vector<std::string> warnings, notes;
  // Files read besides the scene file that the scene depends on (such as
  // images converted to TGA files), for dependency lists.
  std::vector<std::string> filesRead;
  // Files the loader looked for that did not exist (a material library an OBJ
  // names, say): the scene loads otherwise once they are there.
  std::vector<std::string> absentFiles;
  // Interchange scenes: the unit and the up axis the file states or its
  // format defines, with where each comes from ("" when the file states no
  // unit), as `info` shows them.
  std::string unit, upAxis;
};

// The native JSON scene file.
LoadResult LoadJsonScene(const std::string& path);
// Writes a scene as a native JSON scene file; returns "" or an error message.
std::string SaveJsonScene(const SceneData& scene, const std::string& path);

// Interchange formats (everything the Assimp library reads). Implemented in
// host/import/; absent from builds without it.
LoadResult ImportScene(const std::string& path, const LoadOptions& options);

// Runs `import` in a child process, so that a crash or a hang inside a
// third-party parser ends the child instead of the host: the child sends its
// result back over a pipe (scene_wire.h) and the host checks it on arrival
// (Validate), so the file is read once. The child dies with the host
// (PR_SET_PDEATHSIG). A child still running after `timeoutSeconds` (0: no
// limit) is killed and reported like a crash. Falls back to running `import`
// in this process when no child can be made.
LoadResult RunIsolated(const std::string& path, int timeoutSeconds, const std::function<LoadResult()>& import);

// Picks the loader by extension: ".json" (any case) is the native file,
// everything else goes to ImportScene, isolated in a child (RunIsolated).
// Running out of memory is an error ("<file>: out of memory ..."), never an
// abort.
LoadResult LoadScene(const std::string& path, const LoadOptions& options);

}  // namespace host

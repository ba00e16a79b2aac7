// The scene an export job (or another command) works on: loaded, validated and
// prepared for the plug-ins.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/max.h"
#include "host/scene_loader.h"
#include "host/scene_model.h"
#include "message_sink.h"

namespace host {

// How scenes are loaded (the importer's options).
// Every field here changes what is loaded: each also goes into the export
// cache's key (export_key.cpp).
struct SceneOptions {
  float smoothAngle = 45.0f;
  bool tgaTextures = false;
  std::optional<std::string> tgaCache;  // default: decided by the command
  int importTimeout = 120;              // seconds an interchange import may take; 0 = no limit
  double unitMetres = 0;                // interchange scenes: the unit to bring them to; 0 = as stored
  double scale = 1;                     // interchange scenes: a factor on top
  int upAxis = 0;                       // interchange scenes: the file's up axis (LoadOptions::upAxis)
};

LoadOptions MakeLoadOptions(const SceneOptions& options, const std::string& embeddedTextureDir,
                            const std::string& defaultTgaCache);

// Loads and validates a scene, reporting the loader's warnings and notes.
// Returns nothing when it cannot be used, with the reason reported and
// `status` set (kExitCannotOpen or kExitBadInput).
// `loaderFiles`, when given, receives the files the loader read besides the scene;
// `stated`, the unit and up axis the file states (LoadResult::unit, upAxis).
// The options of interchange scenes' units, scale and axes do not apply to a
// native JSON scene, which is taken as stored (with a warning).
struct StatedFrame {
  std::string unit, upAxis;
};
std::optional<SceneData> LoadValidatedScene(const std::string& file, const LoadOptions& options, const Notes& note,
                                            int& status, std::vector<std::string>* loaderFiles = nullptr,
                                            StatedFrame* stated = nullptr, std::vector<std::string>* loaderAbsent = nullptr);

// Prepares a validated scene for the export to `output`: changes the plug-ins
// must see are made here, before any exporter is made. Sets the scene's time
// when `time` is given; with `split`, meshes the output's format cannot hold in
// one object become several (split.h), each reported as a warning;
// `normalsMayBeWritten` says whether the exporter's "Output vertex normals?"
// can be answered Yes in this run (only then do normals count).
void PrepareScene(SceneData& scene, const std::optional<TimeValue>& time, const std::string& output, bool split,
                  bool normalsMayBeWritten, const Notes& note);

}  // namespace host

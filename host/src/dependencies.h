// What an export's outputs depend on (for depfiles): the scene file, the files
// the loader read besides it, the textures the scene names, the files the
// plug-ins opened for reading during the export, and the plug-in libraries.
#pragma once

#include <string>
#include <vector>

#include "export_request.h"
#include "host/scene_model.h"
#include "message_sink.h"
#include "plugin_loader.h"

namespace host {

// The bitmap files the scene names that exist, as the platform layer opens
// them, once each. The exporters' TGA reader passes over every other kind of
// image: a warning says which, and how to have them converted (`sceneFile`
// tells a native scene from an interchange one). `absent`, when given,
// receives those it names that do not exist (a file that appears there later
// would change the output).
std::vector<std::string> ExistingTextures(const SceneData& scene, const std::string& sceneFile, const Notes& note,
                                          std::vector<std::string>* absent = nullptr);

// While it lives, every file the plug-ins open for reading is added to the
// result's filesRead, every file they look for and do not find to its
// absentFiles and every folder they list to its foldersListed: once each, in
// the order they were first met.
class FilesReadScope {
 public:
  explicit FilesReadScope(ExportResult& result);
  ~FilesReadScope();
  FilesReadScope(const FilesReadScope&) = delete;
  FilesReadScope& operator=(const FilesReadScope&) = delete;
};

// Every file the outputs depend on, in the order of the header's list, once each.
std::vector<std::string> Dependencies(const std::string& sceneFile, const std::vector<std::string>& loaderFiles,
                                      const std::vector<std::string>& textures,
                                      const std::vector<std::string>& filesRead, const PluginSet& libs);

}  // namespace host

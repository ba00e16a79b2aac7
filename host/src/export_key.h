// What of an export request can change the bytes of its output or what the
// run reports: one canonical text that the export cache hashes into its key.
#pragma once

#include <string>

#include "export_request.h"

namespace host {

// Every field of `request` (and of the process state it depends on, such as
// the drive map) that changes an output's bytes, its messages or its status,
// one "name=value" line each, in a fixed order. A new option that changes
// output goes here: an option missing from this text would let the cache
// answer an export with the result of another.
std::string ExportKeyText(const ExportRequest& request);

// The same for `scenehost convert SCENE OUTPUT` with the importer's options.
std::string ConvertKeyText(const std::string& scene, const std::string& output, const SceneOptions& options);

}  // namespace host

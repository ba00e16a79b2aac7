// The plug-in libraries a command uses: every library of the plug-in folder.
#pragma once

#include <optional>
#include <string>

#include "message_sink.h"
#include "plugin_loader.h"

namespace host {

// Every plug-in library of `dir` ("" = the program's folder). Null when the
// folder cannot be read or holds no plug-in (reported as an error).
std::optional<PluginSet> LoadPlugins(const std::string& dir, const Notes& note);

}  // namespace host

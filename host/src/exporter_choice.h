// Choosing the exporter for an output, by its extension, as the export dialog
// does; and what an output's name says (its extension, whether the exporter
// derives the real name itself).
#pragma once

#include <string>

#include "message_sink.h"
#include "plugin_loader.h"

namespace host {

// The extension of an output name, a POSIX or Windows path: what follows the
// last dot of its base name, without the dot; "" when the base name has none.
std::string OutputExtension(const std::string& output);

// Whether the exporter derives its own output name from the chosen one: the
// .MSK exporter does for a name that ends in '~' before its extension, found
// as it finds it (from the end, up to the last '.' or '\'; '/' is no separator
// there); the host cannot check such a name.
bool NameChosenByExporter(const std::string& output);

// The name the exporter opens for `output`, the scene file's name being
// `sceneFileName` (the host's current file name): for a .MSK name ending in
// "~~" before its extension, "F:\dev\Morvath\msk\" and the scene file's name
// with ".MSK" for its extension; in "~", the same in "F:\dev\Morvath\mskmax\";
// else `output` itself.
std::string ExporterOutputName(const std::string& output, const std::string& sceneFileName);

struct ChosenExporter {
  ExporterPtr exporter;  // null when no exporter takes the output (reported as an error)
  const PluginLibrary* library = nullptr;
  ExporterTexts texts;
};

// Makes each exporter of `libs`, reads its descriptions and keeps the first
// whose extension matches the output's (in any case); later matches are
// reported as warnings.
ChosenExporter ChooseExporter(const PluginSet& libs, const std::string& output, const Notes& note);

}  // namespace host

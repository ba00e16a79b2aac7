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

// The exporter derives its own output name from a chosen name whose base name
// ends in "~" before the extension (exp_msk's folders by convention); the host
// cannot check such a name.
bool NameChosenByExporter(const std::string& output);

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

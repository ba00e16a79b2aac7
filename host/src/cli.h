// scenehost's command line: the commands, their options and help texts.
//
// Every option may be written "--name VALUE" or "--name=VALUE"; "--" ends the
// options. Unknown options, options of another command and a wrong number of
// arguments are usage errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frame/max.h"
#include "terminal.h"

namespace host {

struct CommandLine {
  std::string command;             // "export", "info", "plugins", "convert" or "cache"
  std::vector<std::string> args;   // the command's arguments, checked for count
  std::string pluginsDir;          // export, plugins; "" = the program's folder
  bool suppressPrompts = false;    // export
  Answer answer = Answer::Ask;     // export
  std::optional<TimeValue> time;   // export
  bool quiet = false, verbose = false;  // export
  bool allowErrors = false;        // export
  std::string report;              // export: --report FILE ("" = none)
  std::string depfile;             // export: --depfile FILE ("" = none)
  // Export of many scenes: -o DIR --format mot|msk SCENE..., -j N at once.
  std::string outputDir;           // "" = the two-argument form SCENE OUTPUT
  std::string format;              // "mot" or "msk"
  int jobs = 0;                    // 0 = one per processor
  bool json = false;               // info
  // Scene loading (export, info, convert).
  std::vector<std::pair<char, std::string>> drives;
  float smoothAngle = 45.0f;
  bool tgaTextures = false;
  std::optional<std::string> tgaCache;
  int importTimeout = 120;         // seconds; 0 = no limit
  double unitMetres = 0;           // --units: metres per unit; 0 = as stored
  double scale = 1;                // --scale
  int upAxis = 0;                  // --up-axis: 1, 2, 3 = x, y, z, negative = -x...; 0 = the file's
  bool split = true;               // export: split meshes the exporter's format cannot hold
  // The export cache (export, convert, cache): unset values come from the
  // environment (MORVATH_CACHE, MORVATH_CACHE_URL, ...) or the defaults.
  std::optional<std::string> cacheDir;  // --cache DIR
  bool noCache = false;                 // --no-cache
  std::optional<std::string> cacheUrl;  // --cache-url URL
  bool cacheReadOnly = false;           // --cache-read-only
  std::optional<double> cacheTimeout;   // --cache-timeout S
  std::optional<uint64_t> cacheSize;    // --cache-size BYTES (K, M, G suffixes)
};

// Parses argv. Returns the command line to run, or the exit status when the
// parse itself ends the run: help or version printed on standard output
// (status 0), or a usage error printed on standard error.
std::variant<CommandLine, int> ParseCommandLine(int argc, char** argv);

}  // namespace host

// What the scenehost process tests share beside tests/support: running
// scenehost with the probe plug-in's mode, and the text helpers their checks use.
#pragma once

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support/process.h"

namespace host_test {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text with every "12.34 s" as "S s": seconds are the one figure of a
// summary line that varies between runs.
inline std::string WithoutSeconds(const std::string& text) {
  // Scanned by hand: std::regex trips a false warning of g++ 12 under ASan.
  std::string out;
  auto digit = [&](size_t k) { return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])); };
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (digit(j)) ++j;
    if (j > i && j < text.size() && text[j] == '.' && digit(j + 1) && digit(j + 2) && text.compare(j + 3, 2, " s") == 0) {
      out += "S";
      i = j + 3;
    } else if (j > i) {
      out.append(text, i, j - i);
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Runs args[0] (a path) with its arguments as test_support::RunProgram does,
// with SCENEHOST_PROBE_MODE set to `probeMode` (the probe plug-in's behaviour)
// and, when `cwd` is given, in that folder; the output passes through files in `scratch`.
inline test_support::RunResult RunProgram(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                                          const std::string& probeMode = "", const std::filesystem::path& cwd = {}) {
  return test_support::RunProgram(args, scratch, {cwd, {{"SCENEHOST_PROBE_MODE", probeMode}}});
}

}  // namespace host_test

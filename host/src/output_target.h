// Where an export's output lands: the name the exporter opens for the chosen
// name, and the file that name is on the file system. A batch refuses scenes
// whose outputs land in one file before anything is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

// Whether the exporter of `chosen`'s extension derives its own name from it:
// the .MSK exporter does for a base name that ends in '~' before the extension,
// found as it finds it (from the end, up to the last '.' or '\'; '/' is no
// separator there).
bool NameChosenByExporter(const std::string& chosen);

// The name the exporter opens for `chosen` (a POSIX or Windows path), the scene
// file's name being `sceneFileName` (what the host reports as the current
// file's name). For a .MSK name whose base name ends in "~~" before the
// extension: "F:\dev\Morvath\msk\" + the scene file's name with ".MSK" for its
// extension; in "~": the same in "F:\dev\Morvath\mskmax\"; else `chosen`.
std::string ExporterOutputName(const std::string& chosen, const std::string& sceneFileName);

// One output of a batch: the scene it comes from and the name its exporter
// opens (ExporterOutputName).
struct PlannedOutput {
  std::string scene;
  std::string name;
};

// The first two outputs that would be written to one file, as a message
// ("scenes A and B would both be exported to ..."); nothing when all differ.
// Names are compared as the files they resolve to: through the drive map, with
// links and "." and ".." resolved, one file under two links counting as one,
// and names that differ only in case counting as one in a folder whose file
// system ignores case. A name on an unmapped drive cannot be written (its
// export fails on its own) and is not compared.
std::optional<std::string> SameOutputFile(const std::vector<PlannedOutput>& outputs);

}  // namespace host

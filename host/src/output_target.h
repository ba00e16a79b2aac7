// Where an export's output lands: the file that the name its exporter opens is
// on the file system. A batch refuses scenes whose outputs land in one file
// before anything is written.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

// One output of a batch: the scene it comes from and the name its exporter
// opens (ExporterOutputName, exporter_choice.h).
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

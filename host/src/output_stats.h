// Counts of what an exporter wrote, read back from its output file: objects
// (nodes with at least one sub-object), sub-objects, vertices and triangles,
// per object and in total. Knows the object text file (.mot) and the MSK file;
// only the lines that carry counts are read, nothing is checked beyond them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct ObjectStats {
  std::string name;
  uint64_t subObjects = 0, vertices = 0, triangles = 0;
};

struct OutputStats {
  bool recognised = false;  // the file was read and is one of the known forms
  std::vector<ObjectStats> objects;  // in file order
  uint64_t subObjects = 0, vertices = 0, triangles = 0;
};

// Only a regular file is read; anything else is not recognised.
OutputStats ScanOutput(const std::string& path);

}  // namespace host

// Well-formedness of an MSK file, as the fuzz target checks it: the sections
// in their order, every count line against the sections it counts, and every
// index of the sub-object blocks inside what it indexes.
#pragma once

#include <string>

namespace fuzzsupport {

struct MskCheckOptions {
  // The writer's table was refused: the file may end after the max-object count.
  bool writerRefused = false;
  // Memory was refused in the builder: a node whose vertex list or working
  // arrays were refused keeps its normals' mesh face numbers, so the normals'
  // faces are not checked against the node's triangles.
  bool builderRefused = false;
};

// "" when `text` is a well-formed MSK file of a completed export (header lines
// to bounds line); else what is wrong, with the line number.
std::string CheckMskFile(const std::string& text, const MskCheckOptions& options);

}  // namespace fuzzsupport

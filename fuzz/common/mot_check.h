// The object text as exp_mot writes it, checked line by line: every line ends
// in CR LF and fits the reader's line (254 characters); the header comes
// first; every sub-object line is followed by its material summary, its
// material line (flags within the transparency bits), exactly Verts vertex
// lines of one variant (u and v exactly when the map-1 flag is set), the
// bounds line and exactly Faces face lines whose indices lie in the
// sub-object's vertex list; only comment and node-name lines stand between.
// After a cancel the sub-object being written may stop after any vertex line,
// and only comment lines follow.
#pragma once

#include <string>
#include <vector>

namespace fuzzsupport {

struct MotSubObject {
  int verts = 0, faces = 0;
};

struct MotCheck {
  std::string problem;  // "" when well formed
  int header = 0;       // the header line's count
  std::vector<MotSubObject> subs;
};

MotCheck CheckObjectText(const std::string& text, bool cancelled);

}  // namespace fuzzsupport

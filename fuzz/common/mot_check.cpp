// Structure of an object text file as exp_mot writes it; see mot_check.h.
#include "mot_check.h"

#include <cstdio>

namespace fuzzsupport {

namespace {


// Splits text into lines with their CR LF removed and stops at the first bad one, leaving the
// reason in problem. Empty text succeeds with no lines, which CheckObjectText then refuses for
// want of a header.
bool Lines(const std::string& text, std::vector<std::string>* out, std::string* problem) {
  std::vector<std::string>& lines = *out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) return *problem = "the file ends inside a line", false;
    if (lf == start || text[lf - 1] != '\r')
      return *problem = "a line end without CR: line " + std::to_string(lines.size() + 1), false;
    // A CR inside a line (from a name) is white space to the reader.
    lines.push_back(text.substr(start, lf - 1 - start));
    // The line is already stored, so size() is its number counted from 1. The 254 characters do
    // not include CR LF.
    if (lines.back().size() > 254)
      return *problem = "line " + std::to_string(lines.size()) + " is longer than the reader's line", false;
    start = lf + 1;
  }
  return true;
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// Number of tab-separated groups after the leading tab of a vertex line: 1 for
// x y z, 2 with u v or the colour, 3 with both.
int VertexGroups(const std::string& line) {
  int groups = 0;
  for (char c : line) groups += c == '\t';
  return groups;
}

}  // namespace

MotCheck CheckObjectText(const std::string& text, bool cancelled) {
  MotCheck result;
  // Keeps only the first problem. The returns below use the comma operator: Fail records the
  // reason, then result goes back with the sub-objects read so far.
  auto Fail = [&](const std::string& what) {
    if (result.problem.empty()) result.problem = what;
  };
  std::vector<std::string> lines;
  if (!Lines(text, &lines, &result.problem)) return result;
  if (lines.empty() || std::sscanf(lines[0].c_str(), "# Objects: %d", &result.header) != 1)
    return Fail("the file does not begin with the header line"), result;
  std::vector<MotSubObject>& subs = result.subs;
  bool stopped = false;  // a cancel cut the mesh output
  // Each pass starts on a comment, node-name or sub-object line. A sub-object pass reads its whole
  // block and leaves i on the last line it used, so that ++i reaches the next one.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::string at = "line " + std::to_string(i + 1) + ": ";
    if (StartsWith(l, ";")) continue;
    if (stopped) return Fail(at + "mesh output after the cancel"), result;
    if (StartsWith(l, "NodeName: ")) continue;
    MotSubObject s;
    int mid;
    char tail;
    // The closing %c catches text after the face count: a fourth conversion means trailing
    // characters, so the result must be exactly 3.
    if (std::sscanf(l.c_str(), "SObj: MID %d, Verts %d, Faces %d%c", &mid, &s.verts, &s.faces, &tail) != 3)
      return Fail(at + "unexpected line \"" + l + "\""), result;
    if (mid < 0 || mid > 31 || s.verts < 0 || s.faces < 0) return Fail(at + "sub-object values out of range"), result;
    if (i + 2 >= lines.size() || !StartsWith(lines[i + 1], ";Material Name(") || !StartsWith(lines[i + 2], "Material "))
      return Fail(at + "sub-object without its material lines"), result;
    float falloff, blend;
    int map1;
    unsigned flags;
    if (std::sscanf(lines[i + 2].c_str(), "Material %f %d %f %X", &falloff, &map1, &blend, &flags) != 4)
      return Fail(at + "material line not in its form"), result;
    // A line cut near 254 characters may have lost the remark; no line is longer.
    if (lines[i + 2].size() > 254) return Fail(at + "material line longer than the reader's line"), result;
    if (lines[i + 2].size() < 251 &&  // a cut at a character boundary keeps 251 to 254
        lines[i + 2].find(" ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)") == std::string::npos)
      return Fail(at + "material line without its remark"), result;
    // The mask 0x33 allows bits 0, 1, 4 and 5, so 0x11 passes and 0x04 fails.
    if ((flags & ~0x33u) != 0) return Fail(at + "material flags beyond the transparency bits"), result;
    i += 3;
    int groups = -1;
    int v = 0;
    // Stops at the first line that does not begin with a tab, which leaves v below Verts when
    // vertex lines are missing.
    for (; v < s.verts; ++v, ++i) {
      if (i >= lines.size() || lines[i].empty() || lines[i][0] != '\t') break;
      const int g = VertexGroups(lines[i]);
      if (groups >= 0 && g != groups) return Fail(at + "vertex lines of different variants"), result;
      groups = g;
    }
    // A cancel excuses only a short vertex list; with all vertices present, the bounds and faces
    // are still required. The cut sub-object counts in subs, and i steps back because it already
    // stands on the first line after the vertices.
    if (v < s.verts) {
      if (!cancelled) return Fail(at + "fewer vertex lines than Verts"), result;
      stopped = true;
      --i;
      subs.push_back(s);
      continue;
    }
    // Two groups fit either flag value: texture coordinates with it, a colour without it. Only one
    // group with the flag, or three without it, is a contradiction. Without vertices, groups stays
    // -1 and there is nothing to compare.
    if (s.verts > 0 && map1 != 0 && groups < 2) return Fail(at + "map-1 flag set but no texture coordinates"), result;
    if (s.verts > 0 && map1 == 0 && groups == 3) return Fail(at + "texture coordinates without the map-1 flag"), result;
    if (i >= lines.size() || !StartsWith(lines[i], ";MinMax: ")) return Fail(at + "no bounds line after the vertices"), result;
    ++i;
    for (int f = 0; f < s.faces; ++f, ++i) {
      int a, b, c;
      if (i >= lines.size() || std::sscanf(lines[i].c_str(), "%d %d %d%c", &a, &b, &c, &tail) != 3)
        return Fail(at + "face line " + std::to_string(f) + " missing or not in its form"), result;
      if (a < 0 || b < 0 || c < 0 || a >= s.verts || b >= s.verts || c >= s.verts)
        return Fail(at + "face index outside the sub-object's vertices"), result;
    }
    --i;
    subs.push_back(s);
  }
  return result;
}

}  // namespace fuzzsupport

/*
 * Checks an MSK text in one forward pass and returns the first thing found wrong. The text is
 * first split into lines; a Reader then walks them, its cursor moving on as lines are taken.
 * Counts read early decide what later sections must hold: the vertex and normal counts of the max
 * objects become running start offsets, against which the global indices in the sub-object blocks
 * are tested. Face numbers listed by the normals are kept until the end, because only the blocks
 * tell how many triangles each max object has.
 */
#include "msk_check.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzzsupport {

namespace {

struct Reader {
  std::vector<std::string> lines;
  size_t at = 0;
  std::string error;

  bool More() const { return at < lines.size(); }
  // Needs More() to be true; callers test that, or Starts, before they peek.
  const std::string& Peek() const { return lines[at]; }
  // Keeps the first error only, numbered by the line at the cursor. It returns false so that the
  // helpers can return its result directly.
  bool Fail(const std::string& what) {
    if (error.empty()) error = "line " + std::to_string(at + 1) + ": " + what;
    return false;
  }
  bool Starts(const char* prefix) const { return More() && lines[at].rfind(prefix, 0) == 0; }
};

// Reads a decimal number at *pos and moves *pos past it. Without digits it returns false and
// leaves both outputs alone. strtol skips leading white space and takes a sign, so callers check
// the separator and the range themselves.
bool ParseInt(const std::string& s, size_t* pos, long* out) {
  const char* begin = s.c_str() + *pos;
  char* end = nullptr;
  long v = std::strtol(begin, &end, 10);
  if (end == begin) return false;
  *pos += static_cast<size_t>(end - begin);
  *out = v;
  return true;
}

// A count line: the tag, then " %d" per max object, a line feed before every
// entry at a non-zero multiple of 16.
bool CountLine(Reader& r, const char* tag, long m, std::vector<long>* values) {
  if (!r.Starts(tag)) return r.Fail(std::string("expected \"") + tag + "\"");
  std::string line = r.Peek().substr(std::string(tag).size());
  ++r.at;
  values->clear();
  // The first pass parses the rest of the tag line, each later pass one continuation line. With m
  // = 20, the first line gives 16 values, the next must start with a space and gives the other 4.
  // With m = 16 the loop ends without looking at the following line.
  for (;;) {
    size_t pos = 0;
    while (pos < line.size()) {
      if (line[pos] != ' ') return r.Fail(std::string(tag) + " entry without its space");
      ++pos;
      long v;
      if (!ParseInt(line, &pos, &v) || v < 0) return r.Fail(std::string(tag) + " entry not a count");
      values->push_back(v);
    }
    if (static_cast<long>(values->size()) >= m) break;
    if (values->size() % 16 != 0 || !r.More() || r.Peek().empty() || r.Peek()[0] != ' ')
      return r.Fail(std::string(tag) + " holds fewer entries than max objects");
    line = r.Peek();
    ++r.at;
  }
  if (static_cast<long>(values->size()) != m) return r.Fail(std::string(tag) + " holds more entries than max objects");
  return true;
}

// Tab-separated integers of a line from `pos` on.
bool TabInts(Reader& r, const std::string& line, size_t pos, std::vector<long>* out) {
  // Values are appended without clearing out, so a normal's face list can grow over several lines.
  // The cursor stays put; the caller moves it.
  while (pos < line.size()) {
    if (line[pos] != '\t') return r.Fail("entry without its tab");
    ++pos;
    long v;
    if (!ParseInt(line, &pos, &v)) return r.Fail("entry not a number");
    out->push_back(v);
  }
  return true;
}

}  // namespace

std::string CheckMskFile(const std::string& text, const MskCheckOptions& options) {
  Reader r;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) return "the file ends inside a line";
    if (lf == start || text[lf - 1] != '\r') return "line " + std::to_string(r.lines.size() + 1) + " ends without CR LF";
    r.lines.push_back(text.substr(start, lf - 1 - start));
    start = lf + 1;
  }
  if (!r.Starts(";MAX File Name \"")) return "no scene file line";
  ++r.at;
  if (!r.Starts(";MSK File Name \"")) return "no output file line";
  ++r.at;
  while (r.Starts(";")) ++r.at;
  if (!r.Starts("MSKVersion4") || r.Peek() != "MSKVersion4") return r.Fail("expected the version line"), r.error;
  ++r.at;
  long m = -1;
  if (!r.More() || std::sscanf(r.Peek().c_str(), "NumMaxObjects: %ld", &m) != 1 || m < 0)
    return r.Fail("expected the max-object count"), r.error;
  ++r.at;
  // A refused table excuses only a file that ends right here. If more lines follow, they are
  // checked in full.
  if (options.writerRefused && !r.More()) return "";

  std::vector<long> vcount, ncount, nfcount;
  if (!CountLine(r, "MaxObjVCount:", m, &vcount)) return r.error;
  std::vector<long> firstVertex, firstNormal;
  long totalVerts = 0;
  // Running sums give each max object its first global index: counts 3, 0, 5 give starts 0, 3, 3
  // and a total of 8.
  for (long v : vcount) firstVertex.push_back(totalVerts), totalVerts += v;
  for (long v = 0; v < totalVerts; ++v, ++r.at) {
    float x, y, z;
    if (!r.More() || r.Peek().empty() || r.Peek()[0] != '\t' || std::sscanf(r.Peek().c_str(), "%f %f %f", &x, &y, &z) != 3)
      return r.Fail("expected vertex line " + std::to_string(v)), r.error;
  }
  if (!CountLine(r, "MaxObjNCount:", m, &ncount)) return r.error;
  if (!CountLine(r, "MaxObjNFCount:", m, &nfcount)) return r.error;
  long totalNormals = 0;
  for (long n : ncount) firstNormal.push_back(totalNormals), totalNormals += n;

  // Normals: "\t<global index>\t<length>" and the faces, 16 to a line.
  std::vector<std::vector<long>> normalFaces(static_cast<size_t>(m));
  // The max object that owns normal g. It only moves forward, as g rises and the ranges follow one
  // another, and it steps over objects without normals: with counts 2, 0, 3, normal 2 passes
  // object 1 and belongs to object 2.
  long object = 0;
  for (long g = 0; g < totalNormals; ++g) {
    while (object < m && g >= firstNormal[static_cast<size_t>(object)] + ncount[static_cast<size_t>(object)]) ++object;
    if (!r.More() || r.Peek().empty() || r.Peek()[0] != '\t') return r.Fail("expected normal " + std::to_string(g)), r.error;
    std::vector<long> values;
    if (!TabInts(r, r.Peek(), 0, &values)) return r.error;
    ++r.at;
    if (values.size() < 2 || values[0] != g) return r.Fail("normal line without its global index " + std::to_string(g)), r.error;
    const long length = values[1];
    std::vector<long> faces(values.begin() + 2, values.end());
    // A length of 20 takes 16 faces from the first line and 4 from the next. A negative length
    // skips this loop and fails the comparison after it.
    while (static_cast<long>(faces.size()) < length) {
      if (faces.size() % 16 != 0 || !r.More() || r.Peek().empty() || r.Peek()[0] != '\t')
        return r.Fail("normal " + std::to_string(g) + " lists fewer faces than its length"), r.error;
      if (!TabInts(r, r.Peek(), 0, &faces)) return r.error;
      ++r.at;
    }
    if (static_cast<long>(faces.size()) != length) return r.Fail("normal " + std::to_string(g) + " lists more faces than its length"), r.error;
    for (long f : faces) normalFaces[static_cast<size_t>(object)].push_back(f);
  }
  // The count is of list entries, so a face listed by two normals counts twice.
  for (long k = 0; k < m; ++k)
    if (static_cast<long>(normalFaces[static_cast<size_t>(k)].size()) != nfcount[static_cast<size_t>(k)])
      return r.Fail("MaxObjNFCount entry " + std::to_string(k) + " is not the sum of its face lists"), r.error;

  long objects = -1;
  if (!r.More() || std::sscanf(r.Peek().c_str(), "# Objects: %ld", &objects) != 1 || objects < 0)
    return r.Fail("expected the sub-object count"), r.error;
  ++r.at;
  std::vector<long> triangles(static_cast<size_t>(m), 0);
  long lastIndex = 0;
  for (long s = 0; s < objects; ++s) {
    const std::string at = "sub-object " + std::to_string(s) + ": ";
    if (!r.Starts("NodeName: \"") || r.Peek().back() != '"') return r.Fail(at + "expected the node line"), r.error;
    ++r.at;
    long index = -1, verts = -1, faces = -1;
    // The bound on index is what keeps every later use of k inside the per-object arrays.
    if (!r.More() || std::sscanf(r.Peek().c_str(), "MaxObjIndex: %ld", &index) != 1 || index < 0 || index >= m)
      return r.Fail(at + "expected a max-object index below " + std::to_string(m)), r.error;
    // Equal indices are allowed, since one max object may have several sub-object blocks.
    if (index < lastIndex) return r.Fail(at + "blocks out of name order"), r.error;
    lastIndex = index;
    ++r.at;
    if (!r.More() || std::sscanf(r.Peek().c_str(), "SObj: Verts %ld, Faces %ld", &verts, &faces) != 2 || verts <= 0 || faces <= 0)
      return r.Fail(at + "expected the sizes line"), r.error;
    ++r.at;
    if (!r.Starts("Material ") ||
        r.Peek().find(" ; (falloff,blend,flags,emissive,ambient,diffuse,specular,power,tex1name,tex2name)") == std::string::npos)
      return r.Fail(at + "expected the material line"), r.error;
    float falloff, blend;
    std::sscanf(r.Peek().c_str(), "Material %f %f", &falloff, &blend);
    const bool colour = blend != 0.0f;
    ++r.at;
    const size_t k = static_cast<size_t>(index);
    const bool withNormals = ncount[k] != 0;
    for (long v = 0; v < verts; ++v, ++r.at) {
      // The remark is 29 characters long; the size test comes first so that size() - 29 cannot
      // wrap around.
      const char* kTail = "; (global vertex index, u, v)";
      if (!r.More() || r.Peek().empty() || r.Peek()[0] != '\t' || r.Peek().size() < 29 ||
          r.Peek().compare(r.Peek().size() - 29, 29, kTail) != 0)
        return r.Fail(at + "expected vertex line " + std::to_string(v)), r.error;
      const std::string body = r.Peek().substr(0, r.Peek().size() - 29);
      // Fields: global vertex, [global normal], u, v, [colour].
      std::vector<std::string> fields;
      // p always stands on the tab that opens a field: a body of "\t7\t0.5\t0.25" gives the fields
      // 7, 0.5 and 0.25.
      for (size_t p = 0; p < body.size();) {
        if (body[p] != '\t') return r.Fail(at + "vertex field without its tab"), r.error;
        size_t q = body.find('\t', p + 1);
        fields.push_back(body.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1));
        p = q == std::string::npos ? body.size() : q;
      }
      // A blend too small for four decimals still carries the colour column.
      const size_t want = 3 + (withNormals ? 1 : 0) + (colour ? 1 : 0);
      if (fields.size() != want && !(!colour && fields.size() == want + 1)) return r.Fail(at + "vertex line with " + std::to_string(fields.size()) + " fields, expected " + std::to_string(want)), r.error;
      const long gv = std::strtol(fields[0].c_str(), nullptr, 10);
      // With a start of 3 and a count of 5, global vertices 3 to 7 are accepted.
      if (gv < firstVertex[k] || gv >= firstVertex[k] + vcount[k]) return r.Fail(at + "global vertex outside its max object"), r.error;
      // The unclaimed normal is also written with the object's start added, so for a start of 10
      // the value 65545 passes besides the object's own range.
      if (withNormals) {
        const long gn = std::strtol(fields[1].c_str(), nullptr, 10);
        // A vertex listed only for faces of identifiers 32 and above is claimed
        // by no corner and keeps the normal 0xFFFF.
        if ((gn < firstNormal[k] || gn >= firstNormal[k] + ncount[k]) && gn != firstNormal[k] + 65535) return r.Fail(at + "global normal outside its max object"), r.error;
      }
      if (fields.size() > 3 + (withNormals ? 1u : 0u) && fields.back().size() < 6) return r.Fail(at + "colour column of fewer than six digits"), r.error;
    }
    for (long f = 0; f < faces; ++f, ++r.at) {
      long a, b, c;
      char tail[64];
      // The remark is read up to 63 characters, enough for the expected text; a longer one is cut
      // there and still fails the comparison.
      if (!r.More() || std::sscanf(r.Peek().c_str(), "%ld %ld %ld %63[^\n]", &a, &b, &c, tail) != 4 ||
          std::string(tail) != "; (local vertex indices: 1, 2, 3)")
        return r.Fail(at + "expected face line " + std::to_string(f)), r.error;
      if (a < 0 || b < 0 || c < 0 || a >= verts || b >= verts || c >= verts)
        return r.Fail(at + "face index outside the sub-object's vertices"), r.error;
    }
    // Summed over all blocks of the max object, because its normals number faces across the whole
    // object.
    triangles[k] += faces;
  }
  // This has to wait until every block is read and the triangle totals are final. Faces run from 0
  // to the total less one; 65535 is accepted whatever the total.
  for (long k = 0; k < m && !options.builderRefused; ++k)
    for (long f : normalFaces[static_cast<size_t>(k)])
      if (f != 65535 && (f < 0 || f >= triangles[static_cast<size_t>(k)]))
        return "max object " + std::to_string(k) + ": a normal lists face " + std::to_string(f) + " of " +
               std::to_string(triangles[static_cast<size_t>(k)]) + " triangles";
  if (!r.Starts(";MinMax: ")) return r.Fail("expected the bounds line"), r.error;
  ++r.at;
  if (r.More()) return r.Fail("lines after the bounds line"), r.error;
  if (start != text.size()) return "text after the last line";
  return "";
}

}  // namespace fuzzsupport

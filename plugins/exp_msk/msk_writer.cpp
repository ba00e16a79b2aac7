// The MSK writer: everything from "MSKVersion4" to the bounds line, in name
// order, and the completion summary.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "exp_msk/msk.h"
#include "frame/plugin.h"

namespace exp_msk {

namespace {

// Turns the lists gathered during the run into the text file. WriteMskFile sorts the max objects
// by name in a temporary table, gives each its first global vertex and normal number, and then
// writes counts, vertices, normals, sub-objects and bounds. The numbering has to come before the
// sub-objects, whose vertices refer to positions and normals by global number. Line buffers the
// lines that hold many numbers, while the rest go straight to the same stream. Names are compared
// without regard to case for the letters A to Z alone.
wchar_t Fold(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// "Tag:" then " %d" per entry, at most kMskEntriesPerLine entries to a line.
template <class Value>
void WriteCountLine(FILE* out, const char* tag, MaxObj* const* table, int m, Value value) {
  std::fputs(tag, out);
  for (int i = 0; i < m; ++i) {
    // The break goes before an entry, not after it, so a full last line is not followed by an
    // empty one.
    if (i != 0 && i % format_facts::kMskEntriesPerLine == 0) std::fputc('\n', out);
    std::fprintf(out, " %d", value(table[i]));
  }
  std::fputc('\n', out);
}

// Adds up the face lists of the distinct normals, so a face counts once for each place it is
// listed.
int FaceListTotal(const MaxObj* mo) {
  int total = 0;
  for (int i = 0; i < mo->normalCount; ++i) total += mo->normalTable[i]->count;
  return total;
}

// One output line built from the writer's conversions, written in one call. The
// lines with the most numbers (vertices, normals, sub-object vertices and
// triangles) go through here; the conversions give what the C formatted output
// gives.
class Line {
 public:
  explicit Line(FILE* out) : out_(out) {}
  Line& Text(const char* s) {
    const size_t len = std::strlen(s);
    Reserve(len);
    std::memcpy(buf_ + n_, s, len);
    n_ += len;
    return *this;
  }
  // "%d", or "%<width>d" right-aligned.
  Line& Int(int v, int width = 0) {
    // The longest int, -2147483648, takes 11 characters.
    char digits[16];
    const size_t len = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
    // The extra 16 bytes are the room for padding, so width may exceed the digits by at most 16;
    // Int(7, 3) writes two spaces and the 7.
    Reserve(len + 16);
    for (size_t i = len; i < static_cast<size_t>(width); ++i) buf_[n_++] = ' ';
    std::memcpy(buf_ + n_, digits, len);
    n_ += len;
    return *this;
  }
  Line& Fixed(double v, int width, int precision) {
    Reserve(kFixedMax);
    // FormatFixed also writes a terminator, which is not counted in n_, so the next piece
    // overwrites it. A failed conversion adds nothing to the line.
    const int len = FormatFixed(buf_ + n_, sizeof buf_ - n_, v, width, precision);
    if (len > 0) n_ += static_cast<size_t>(len);
    return *this;
  }
  // "%6.6X"
  Line& Hex6(uint32_t v) {
    char digits[9];
    const auto end = std::to_chars(digits, digits + sizeof digits, v, 16).ptr;
    size_t len = static_cast<size_t>(end - digits);
    Reserve(8);
    // Pads to six digits but never cuts: 0x1A2B gives 001A2B, while a value with a used top byte
    // gives seven or eight digits.
    for (size_t i = len; i < 6; ++i) buf_[n_++] = '0';
    for (size_t i = 0; i < len; ++i) {
      const char c = digits[i];
      buf_[n_++] = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return *this;
  }
  // A temporary Line is written at the end of its statement and a named one at the end of its
  // block, which keeps its text in order with the direct writes to the same stream.
  ~Line() { Flush(); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  static constexpr size_t kFixedMax = 400;  // a double in fixed notation with a few decimals

 private:
  // Empties the buffer when the next piece would not fit but never enlarges it, so a single piece
  // must stay within 2048 bytes.
  void Reserve(size_t bytes) {
    if (n_ + bytes > sizeof buf_) Flush();
  }
  void Flush() {
    if (n_) std::fwrite(buf_, 1, n_, out_);
    n_ = 0;
  }
  FILE* out_;
  char buf_[2048];
  size_t n_ = 0;
};

}  // namespace

// Right-aligns the number in width and returns the length without the terminator, or -1 if it does
// not fit. 1.5 with width 8 and precision 4 becomes two spaces and 1.5000; a longer number is
// written whole. The largest double has 309 digits before the point, so with four decimals it fits
// the local buffer.
int FormatFixed(char* out, size_t size, double value, int width, int precision) {
  char digits[Line::kFixedMax];
  const auto r = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, precision);
  if (r.ec != std::errc()) return -1;
  const size_t len = static_cast<size_t>(r.ptr - digits);
  const size_t pad = width > 0 && static_cast<size_t>(width) > len ? static_cast<size_t>(width) - len : 0;
  if (pad + len + 1 > size) return -1;
  std::memset(out, ' ', pad);
  std::memcpy(out + pad, digits, len);
  out[pad + len] = 0;
  return static_cast<int>(pad + len);
}

// Orders by the first folded character that differs, so a name that begins another sorts before
// it, and "Box" equals "BOX". The end test comes after the equality test, so neither pointer runs
// past its terminator.
int CompareMaxObjNames(const MaxObj* a, const MaxObj* b) {
  const wchar_t* p = a->name.data();
  const wchar_t* q = b->name.data();
  for (;; ++p, ++q) {
    const wchar_t x = Fold(*p), y = Fold(*q);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

// The first argument lands in the lowest byte: (255, 128, 0, 0) gives 0x80FF. Only the low eight
// bits of each are kept, so 256 becomes 0.
uint32_t PackMaterialColour(int a, int b, int c, int fourth) {
  return (static_cast<uint32_t>(a) & 0xFFu) | (static_cast<uint32_t>(b) & 0xFFu) << 8 |
         (static_cast<uint32_t>(c) & 0xFFu) << 16 | (static_cast<uint32_t>(fourth) & 0xFFu) << 24;
}

// A line feed inside a name would split the quoted field over two lines. Replacing it after the
// conversion works because UTF-8 never uses that byte inside a longer sequence.
std::string MskText(const wchar_t* text) {
  std::string out = platform::ToUtf8(text ? text : L"");
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

// Needs ExportRun.out open for writing, and leaves it open.
void WriteMskFile() {
  FILE* out = ExportRun.out;
  std::fputs("MSKVersion4\n", out);
  int m = 0;
  for (MaxObj* mo = ExportRun.maxObjs; mo; mo = mo->next) ++m;
  std::fprintf(out, "NumMaxObjects: %d\n", m);

  // With no max object the table is not needed: the body is written with empty sections.
  MaxObj** table = nullptr;
  if (m > 0) {
    table = static_cast<MaxObj**>(MSK_ALLOC(static_cast<uint32_t>(m) * sizeof(MaxObj*)));
    if (!table) {
      ShowExportError("No Memory for maxobj");
      return;
    }
  }
  int i = 0;
  for (MaxObj* mo = ExportRun.maxObjs; mo; mo = mo->next) table[i++] = mo;
  // Names that compare equal keep their creation order.
  if (m > 0)
    std::stable_sort(table, table + m,
                     [](const MaxObj* a, const MaxObj* b) { return CompareMaxObjNames(a, b) < 0; });
  // Running sums give the global numbers: with 8 and 4 vertices the objects start at 0 and 8, so
  // local vertex 2 of the second is written as 10.
  int totalVerts = 0, totalNormals = 0;
  for (i = 0; i < m; ++i) {
    table[i]->sortedIndex = i;
    table[i]->firstVertex = totalVerts;
    table[i]->firstNormal = totalNormals;
    totalVerts += table[i]->vertexCount;
    totalNormals += table[i]->normalCount;
  }

  WriteCountLine(out, "MaxObjVCount:", table, m, [](const MaxObj* mo) { return mo->vertexCount; });
  Point3& lo = ExportRun.minimum;
  Point3& hi = ExportRun.maximum;
  for (i = 0; i < m; ++i) {
    const MaxObj* mo = table[i];
    for (int v = 0; v < mo->vertexCount; ++v) {
      const Point3& p = mo->verts[v];
      Line(out).Text("\t").Fixed(p.x, 8, 4).Text(" ").Fixed(p.y, 8, 4).Text(" ").Fixed(p.z, 8, 4).Text("\n");
      for (int a = 0; a < 3; ++a) {
        // Two separate tests, not an else, because the first vertex has to set both ends of the
        // range.
        if (p[a] < lo[a]) lo[a] = p[a];
        if (p[a] > hi[a]) hi[a] = p[a];
      }
    }
  }

  WriteCountLine(out, "MaxObjNCount:", table, m, [](const MaxObj* mo) { return static_cast<int>(mo->normalCount); });
  WriteCountLine(out, "MaxObjNFCount:", table, m, FaceListTotal);
  for (i = 0; i < m; ++i) {
    const MaxObj* mo = table[i];
    for (int n = 0; n < mo->normalCount; ++n) {
      const NormalGroup* g = mo->normalTable[n];
      Line line(out);
      line.Text("\t").Int(mo->firstNormal + n).Text("\t").Int(g->count);
      for (int a = 0; a < g->count; ++a) {
        if (a != 0 && a % format_facts::kMskEntriesPerLine == 0) line.Text("\n");
        line.Text("\t").Int(g->faces[a]);
      }
      line.Text("\n");
    }
  }

  int objects = 0;
  // Counts the whole run list, while written below counts the sub-objects reached through max
  // objects.
  for (SObj* so = ExportRun.sobjs; so; so = so->next) ++objects;
  std::fprintf(out, "# Objects: %d\n", objects);
  int written = 0, trans = 0, tex = 0, twoTex = 0, cpv = 0;
  for (i = 0; i < m; ++i) {
    const MaxObj* mo = table[i];
    SObj* so = mo->firstSObj;
    // The next links run through the sub-objects of the whole run, so sobjCount ends the walk, and
    // those of one max object must stand next to each other in the list.
    for (int s = 0; s < mo->sobjCount; ++s, so = so->next) {
      ++written;
      if (so->flags & kSObjTexCoords) ++tex;
      // A nonzero blend counts as either twoTex or cpv, depending on the mesh colour flag; these
      // tallies feed only the summary.
      if (so->blend != 0.0f && !(so->flags & kSObjMeshColours)) ++twoTex;
      if (so->blend != 0.0f && (so->flags & kSObjMeshColours)) ++cpv;
      if (so->falloff != 0.0f) ++trans;
      std::fprintf(out, "NodeName: \"%s\"\n", MskText(mo->name).c_str());
      std::fprintf(out, "MaxObjIndex: %d\n", mo->sortedIndex);
      std::fprintf(out, "SObj: Verts %d, Faces %d\n", so->vertexCount, so->faceCount);
      auto pack = [](const float c[3]) {
        return PackMaterialColour(TruncToInt(c[0]), TruncToInt(c[1]), TruncToInt(c[2]), 0);
      };
      std::fprintf(out,
                   "Material %.4f %.4f %X %X %X %X %X %.4f \"%s\" \"%s\" ; "
                   "(falloff,blend,flags,emissive,ambient,diffuse,specular,power,tex1name,tex2name)\n",
                   static_cast<double>(so->falloff), static_cast<double>(so->blend), static_cast<unsigned>(so->flags),
                   pack(so->emissive), pack(so->ambient), pack(so->diffuse), pack(so->specular),
                   static_cast<double>(so->power), MskText(so->baseTexName).c_str(), MskText(so->bumpTexName).c_str());
      for (int v = 0; v < so->vertexCount; ++v) {
        const SObjVertex& sv = so->verts[v];
        Line line(out);
        line.Text("\t").Int(mo->firstVertex + sv.vertex);
        // The columns vary: the normal is left out for an object without normals, and the colour
        // for a sub-object whose blend is zero.
        if (mo->normalCount != 0) line.Text("\t").Int(mo->firstNormal + sv.normal);
        line.Text("\t").Fixed(sv.u, 6, 4).Text("\t").Fixed(sv.v, 6, 4);
        if (so->blend != 0.0f) line.Text("\t").Hex6(sv.colour);
        line.Text("; (global vertex index, u, v)\n");
      }
      for (int f = 0; f < so->faceCount; ++f) {
        Line(out).Int(so->tris[f][0], 3).Text(" ").Int(so->tris[f][1], 3).Text(" ").Int(so->tris[f][2], 3).Text(
            " ; (local vertex indices: 1, 2, 3)\n");
      }
    }
  }
  // The bounds are final only after the vertex loop; with no vertices the starting values are
  // printed.
  std::fprintf(out, ";MinMax: %8.2f %8.2f %8.2f\t%8.2f %8.2f %8.2f\n", static_cast<double>(lo.x),
               static_cast<double>(lo.y), static_cast<double>(lo.z), static_cast<double>(hi.x),
               static_cast<double>(hi.y), static_cast<double>(hi.z));
  MSK_FREE(table);

  // The message box holds up the export until it is dismissed, so it is skipped when prompts are
  // suppressed.
  if (!ExportRun.suppressPrompts) {
    WStr text;
    text.printf(L"V6: #Verts %d, #Normals %d, #MaxObjs %d, #Objs %d, #Trans %d, #Tex %d, #2Tex %d, #CPV %d",
                totalVerts, totalNormals, m, written, trans, tex, twoTex, cpv);
    MessageBoxW(GetActiveWindow(), text.data(), L"MSK Completion", MB_OK);
  }
}

}  // namespace exp_msk

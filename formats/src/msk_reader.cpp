// The MSK file: comment lines, "MSKVersion4", the max objects' counts,
// vertices and normal groups, the sub-object blocks, the bounds line and the
// exporter's leak report. The sections come in a fixed order; a section that
// cannot be read ends the reading (what follows cannot be placed).
#include <algorithm>
#include <cstring>

#include "format_facts/msk.h"
#include "internal.h"

namespace formats {
namespace {

using detail::Sink;

struct Line {
  std::string_view text;  // without the line end
  uint64_t offset = 0;
  uint64_t line = 0;
  bool valid = false;
};

class MskReader {
 public:
  MskReader(std::string_view bytes, Model& model, const ReadOptions& options)
      : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()), model_(model), sink_(model, options),
        keep_(options.keep_arrays) {}

  void Run() {
    if (!Preamble()) return;
    if (!Counts()) return;
    if (!Vertices()) return;
    if (!Normals()) return;
    if (!SubObjects()) return;
    Tail();
  }

 private:
  // ---- lines
  bool NextLine(Line& out) {
    if (p_ == end_) {
      out = Line{};
      return false;
    }
    const char* lf = static_cast<const char*>(std::memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
    const char* e = lf ? lf : end_;
    const char* ce = (e > p_ && e[-1] == '\r') ? e - 1 : e;
    out.text = std::string_view(p_, static_cast<size_t>(ce - p_));
    out.offset = static_cast<uint64_t>(p_ - begin_);
    out.line = ++line_no_;
    out.valid = true;
    p_ = lf ? lf + 1 : end_;
    return true;
  }

  void Add(Code code, const Line& at, std::string message) {
    if (!at.valid) {
      sink_.Add(code, static_cast<uint64_t>(end_ - begin_), line_no_ + 1, std::move(message));
      return;
    }
    sink_.Add(code, at.offset, at.line, std::move(message));
  }

  bool Expect(Line& line, std::string_view keyword, const char* what) {
    if (!NextLine(line)) {
      Add(Code::Truncated, line, std::string("the file ends before the ") + what);
      return false;
    }
    if (line.text.substr(0, keyword.size()) != keyword) {
      Add(Code::BadLine, line, std::string("expected the ") + what + " (\"" + std::string(keyword) + "\"), found \"" +
                                   detail::Excerpt(line.text) + "\"");
      return false;
    }
    return true;
  }

  bool Preamble() {
    Line line;
    while (NextLine(line)) {
      std::string_view t = line.text;
      if (t == "MSKVersion4") return true;
      if (!t.empty() && t[0] == ';') continue;
      if (t.find_first_not_of(" \t") == std::string_view::npos) continue;
      Add(Code::UnknownLine, line, "line before \"MSKVersion4\": \"" + detail::Excerpt(t) + "\"");
    }
    sink_.Add(Code::NoHeader, 0, 0, "no \"MSKVersion4\" line");
    return false;
  }

  // Reads `n` integers that start after `keyword` on the current line and may
  // go on over the following lines (the writer puts 16 on a line).
  bool IntList(Line& line, size_t skip, uint64_t n, std::vector<int64_t>& out, const char* what) {
    out.clear();
    const char* p = line.text.data() + skip;
    const char* e = line.text.data() + line.text.size();
    while (out.size() < n) {
      int64_t v;
      if (detail::ScanInt(p, e, v)) {
        out.push_back(v);
        continue;
      }
      detail::SkipSpace(p, e);
      if (p != e) {
        Add(Code::BadLine, line, std::string("unreadable entry in the ") + what + ": \"" + detail::Excerpt(std::string_view(p, static_cast<size_t>(e - p))) + "\"");
        return false;
      }
      // The list goes on in the next line only if that line holds numbers.
      const char* save = p_;
      uint64_t save_no = line_no_;
      Line next;
      if (!NextLine(next) || !StartsNumber(next.text)) {
        p_ = save;
        line_no_ = save_no;
        Add(Code::CountMismatch, line, std::string("the ") + what + " holds " + std::to_string(out.size()) + " entries, " +
                                           std::to_string(n) + " expected");
        return false;
      }
      line = next;
      p = line.text.data();
      e = p + line.text.size();
    }
    const char* q = p;
    detail::SkipSpace(q, e);
    if (q != e) {
      Add(Code::CountMismatch, line, std::string("the ") + what + " holds more than the " + std::to_string(n) + " entries expected");
      return false;
    }
    return true;
  }

  static bool StartsNumber(std::string_view t) {
    size_t i = t.find_first_not_of(" \t");
    return i != std::string_view::npos && ((t[i] >= '0' && t[i] <= '9') || t[i] == '-' || t[i] == '+');
  }

  bool Counts() {
    Line line;
    if (!Expect(line, "NumMaxObjects:", "max-object count")) return false;
    const char* p = line.text.data() + 14;
    int64_t m = 0;
    if (!detail::ScanInt(p, line.text.data() + line.text.size(), m)) {
      Add(Code::BadLine, line, "max-object count line without its number");
      return false;
    }
    if (m < 0) {
      Add(Code::NegativeCount, line, "max-object count " + std::to_string(m));
      return false;
    }
    // Each max object needs at least " 0" on each of the three count lines.
    if (static_cast<uint64_t>(m) > static_cast<uint64_t>(end_ - p_) / 6) {
      Add(Code::CountTooLarge, line, "max-object count " + std::to_string(m) + " exceeds what the rest of the file can hold");
      return false;
    }
    model_.max_objects.resize(static_cast<size_t>(m));
    std::vector<int64_t> counts;
    if (!Expect(line, "MaxObjVCount:", "vertex-count line")) return false;
    if (!IntList(line, 13, static_cast<uint64_t>(m), counts, "vertex-count line")) return false;
    uint64_t total = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] < 0) {
        Add(Code::NegativeCount, line, "vertex count " + std::to_string(counts[i]) + " of max object " + std::to_string(i));
        return false;
      }
      model_.max_objects[i].vertex_count = static_cast<uint64_t>(counts[i]);
      model_.max_objects[i].first_vertex = total;
      total += static_cast<uint64_t>(counts[i]);
    }
    // A vertex line has at least 6 bytes ("\t0 0 0").
    if (total > static_cast<uint64_t>(end_ - p_) / 6) {
      Add(Code::CountTooLarge, line, std::to_string(total) + " vertices exceed what the rest of the file can hold");
      return false;
    }
    vertex_total_ = total;
    return true;
  }

  bool Vertices() {
    model_.vertices.resize(vertex_total_);
    Line line;
    size_t object = 0;
    uint64_t bad = 0;
    for (uint64_t i = 0; i < vertex_total_; ++i) {
      if (!NextLine(line)) {
        Add(Code::Truncated, line, "the file ends after " + std::to_string(i) + " of " + std::to_string(vertex_total_) + " vertex lines");
        return false;
      }
      const char* p = line.text.data();
      const char* e = p + line.text.size();
      Vec3 v;
      int got = 0;
      if (detail::ScanFloat(p, e, v.x) && ++got && detail::ScanFloat(p, e, v.y) && ++got && detail::ScanFloat(p, e, v.z)) ++got;
      if (got < 3) {
        if (line.text.substr(0, 13) == "MaxObjNCount:") {
          Add(Code::CountMismatch, line, "the vertex counts add up to " + std::to_string(vertex_total_) + ", " + std::to_string(i) +
                                             " vertex lines precede this line");
          return false;
        }
        Add(Code::ValuesMissing, line, "vertex line supplies " + std::to_string(got) + " of its 3 coordinates");
      }
      if (!detail::Finite(v) && bad++ < 16) Add(Code::NonFinite, line, "vertex with a NaN or infinite coordinate");
      model_.vertices[i] = v;
      while (object < model_.max_objects.size() &&
             i >= model_.max_objects[object].first_vertex + model_.max_objects[object].vertex_count)
        ++object;
      if (object < model_.max_objects.size()) model_.max_objects[object].bounds.Add(v);
    }
    return true;
  }

  bool Normals() {
    const uint64_t m = model_.max_objects.size();
    Line line;
    std::vector<int64_t> counts, face_counts;
    if (!Expect(line, "MaxObjNCount:", "normal-count line")) return false;
    if (!IntList(line, 13, m, counts, "normal-count line")) return false;
    if (!Expect(line, "MaxObjNFCount:", "normal-face-count line")) return false;
    if (!IntList(line, 14, m, face_counts, "normal-face-count line")) return false;
    uint64_t total = 0;
    for (size_t i = 0; i < m; ++i) {
      if (counts[i] < 0 || face_counts[i] < 0) {
        Add(Code::NegativeCount, line, "normal count " + std::to_string(counts[i]) + " / face count " +
                                           std::to_string(face_counts[i]) + " of max object " + std::to_string(i));
        return false;
      }
      MaxObject& mo = model_.max_objects[i];
      mo.normal_count = static_cast<uint64_t>(counts[i]);
      mo.normal_face_count = static_cast<uint64_t>(face_counts[i]);
      mo.first_normal = total;
      total += mo.normal_count;
    }
    if (total > static_cast<uint64_t>(end_ - p_) / 4) {
      Add(Code::CountTooLarge, line, std::to_string(total) + " normals exceed what the rest of the file can hold");
      return false;
    }
    max_face_.assign(m, MaxFace{});
    std::vector<int64_t> faces;
    for (size_t o = 0; o < m; ++o) {
      MaxObject& mo = model_.max_objects[o];
      uint64_t listed = 0;
      for (uint64_t k = 0; k < mo.normal_count; ++k) {
        if (!NextLine(line)) {
          Add(Code::Truncated, line, "the file ends inside the normal groups");
          return false;
        }
        const char* p = line.text.data();
        const char* e = p + line.text.size();
        int64_t index = 0, length = 0;
        if (!detail::ScanInt(p, e, index) || !detail::ScanInt(p, e, length)) {
          if (line.text.substr(0, 10) == "# Objects:")
            Add(Code::CountMismatch, line, "the normal counts add up to " + std::to_string(total) + "; fewer normal lines precede this line");
          else
            Add(Code::BadLine, line, "normal line without its index and face count");
          return false;
        }
        const uint64_t expect = mo.first_normal + k;
        if (index < 0 || static_cast<uint64_t>(index) != expect)
          Add(Code::CountMismatch, line, "normal line numbered " + std::to_string(index) + " where " + std::to_string(expect) + " is due");
        if (length < 0 || static_cast<uint64_t>(length) > static_cast<uint64_t>(end_ - p_) + line.text.size()) {
          Add(Code::CountTooLarge, line, "normal face count " + std::to_string(length));
          return false;
        }
        const Line first = line;
        if (!IntList(line, static_cast<size_t>(p - line.text.data()), static_cast<uint64_t>(length), faces, "normal's face list")) return false;
        listed += static_cast<uint64_t>(length);
        for (int64_t f : faces) {
          if (f == format_facts::kMskNone) continue;
          if (f < 0) {
            Add(Code::NormalOutOfRange, first, "normal face number " + std::to_string(f));
          } else if (!max_face_[o].seen || static_cast<uint64_t>(f) > max_face_[o].value) {
            max_face_[o] = MaxFace{static_cast<uint64_t>(f), first, true};
          }
        }
        if (keep_) {
          NormalGroup g;
          g.max_object = static_cast<uint32_t>(o);
          for (int64_t f : faces) g.faces.push_back(static_cast<uint32_t>(f < 0 ? format_facts::kMskNone : f));
          model_.normals.push_back(std::move(g));
        }
      }
      if (listed != mo.normal_face_count)
        Add(Code::CountMismatch, line, "max object " + std::to_string(o) + "'s normals list " + std::to_string(listed) +
                                           " faces, its normal-face count says " + std::to_string(mo.normal_face_count));
    }
    return true;
  }

  static std::string_view Quoted(std::string_view s) {
    size_t a = s.find('"');
    size_t b = s.rfind('"');
    if (a == std::string_view::npos || b <= a) return s;
    return s.substr(a + 1, b - a - 1);
  }

  bool SubObjects() {
    Line line;
    if (!Expect(line, "# Objects:", "sub-object count")) return false;
    const char* p = line.text.data() + 10;
    int64_t n = 0;
    if (!detail::ScanInt(p, line.text.data() + line.text.size(), n) || n < 0) {
      Add(Code::BadLine, line, "sub-object count line without a count");
      return false;
    }
    model_.declared_objects = n;
    const Line count_line = line;
    int64_t last_index = -1;
    for (;;) {
      const char* save = p_;
      uint64_t save_no = line_no_;
      if (!NextLine(line)) {
        Add(Code::Truncated, line, "the file ends before the bounds line");
        return false;
      }
      if (line.text.substr(0, 9) != "NodeName:") {
        p_ = save;
        line_no_ = save_no;
        break;
      }
      if (!Block(line, last_index)) return false;
    }
    if (static_cast<uint64_t>(n) != model_.meshes.size())
      Add(Code::CountMismatch, count_line, "the sub-object count says " + std::to_string(n) + ", the file holds " +
                                               std::to_string(model_.meshes.size()) + " blocks");
    // Triangles of each max object are known now: check the normals' face numbers.
    for (size_t o = 0; o < max_face_.size(); ++o)
      if (max_face_[o].seen && max_face_[o].value >= model_.max_objects[o].triangles)
        Add(Code::NormalOutOfRange, max_face_[o].where, "normal face number " + std::to_string(max_face_[o].value) + " of max object " +
                                                            std::to_string(o) + ", which has " + std::to_string(model_.max_objects[o].triangles) + " triangles");
    // Max objects are in case-insensitive name order.
    auto lower = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
      return s;
    };
    for (size_t o = 1; o < model_.max_objects.size(); ++o) {
      const std::string& a = model_.max_objects[o - 1].name;
      const std::string& b = model_.max_objects[o].name;
      if (!a.empty() && !b.empty() && lower(b) < lower(a)) {
        sink_.Add(Code::OrderMismatch, count_line.offset, count_line.line,
                  "max objects \"" + a + "\" and \"" + b + "\" are not in name order");
        break;
      }
    }
    return true;
  }

  bool Block(const Line& node_line, int64_t& last_index) {
    Mesh mesh;
    mesh.name = std::string(Quoted(node_line.text.substr(9)));
    mesh.offset = node_line.offset;
    Line line;
    if (!Expect(line, "MaxObjIndex:", "max-object index")) return false;
    const char* p = line.text.data() + 12;
    int64_t index = -1;
    if (!detail::ScanInt(p, line.text.data() + line.text.size(), index) || index < 0 ||
        static_cast<uint64_t>(index) >= model_.max_objects.size()) {
      Add(Code::IndexOutOfRange, line, "max-object index " + std::to_string(index) + " outside the " +
                                           std::to_string(model_.max_objects.size()) + " max objects");
      return false;
    }
    if (index < last_index) Add(Code::OrderMismatch, line, "sub-object of max object " + std::to_string(index) + " after one of max object " + std::to_string(last_index));
    last_index = index;
    MaxObject& mo = model_.max_objects[static_cast<size_t>(index)];
    if (mo.name.empty() && mo.triangles == 0) mo.name = mesh.name;
    else if (mo.name != mesh.name)
      Add(Code::NameMismatch, node_line, "node name \"" + mesh.name + "\" for max object " + std::to_string(index) + ", named \"" + mo.name + "\" before");
    mesh.max_object = static_cast<int>(index);

    if (!Expect(line, "SObj:", "sub-object sizes line")) return false;
    mesh.line = line.line;
    p = line.text.data();
    const char* e = p + line.text.size();
    int64_t nv = 0, nf = 0;
    if (!(detail::ScanLiteral(p, e, "SObj: Verts") && detail::ScanInt(p, e, nv) && detail::ScanLiteral(p, e, ", Faces") &&
          detail::ScanInt(p, e, nf))) {
      Add(Code::BadLine, line, "sub-object line not in the form \"SObj: Verts %d, Faces %d\"");
      return false;
    }
    if (nv < 0 || nf < 0) {
      Add(Code::NegativeCount, line, "sub-object with " + std::to_string(nv) + " vertices and " + std::to_string(nf) + " faces");
      return false;
    }
    if (static_cast<uint64_t>(nv) + static_cast<uint64_t>(nf) > static_cast<uint64_t>(end_ - p_) / 6) {
      Add(Code::CountTooLarge, line, "sub-object counts exceed what the rest of the file can hold");
      return false;
    }
    const Line sobj_line = line;
    mesh.vertex_count = static_cast<uint64_t>(nv);
    mesh.face_count = static_cast<uint64_t>(nf);
    if (!Expect(line, "Material ", "material line")) return false;
    MaterialLine(line, mesh);
    mesh.has_uv = (mesh.material_flags & format_facts::kMskTexCoords) != 0;
    mesh.has_colour = mesh.blend != 0.0f;
    mesh.has_normals = mo.normal_count > 0;

    uint64_t bad_vertex = 0, bad_normal = 0;
    for (uint64_t i = 0; i < mesh.vertex_count; ++i) {
      if (!NextLine(line)) {
        Add(Code::Truncated, line, "the file ends inside the sub-object of line " + std::to_string(sobj_line.line));
        return false;
      }
      std::string_view t = line.text;
      size_t semi = t.find(';');
      if (semi != std::string_view::npos) t = t.substr(0, semi);
      p = t.data();
      e = p + t.size();
      int64_t gv = 0, gn = 0;
      float u = 0, v = 0;
      uint32_t c = 0;
      int need = 3 + (mesh.has_normals ? 1 : 0) + (mesh.has_colour ? 1 : 0);
      int got = 0;
      if (detail::ScanInt(p, e, gv) && ++got && (!mesh.has_normals || (detail::ScanInt(p, e, gn) && ++got)) &&
          detail::ScanFloat(p, e, u) && ++got && detail::ScanFloat(p, e, v) && ++got && mesh.has_colour && detail::ScanHex(p, e, c))
        ++got;
      if (got < need) {
        if (t.substr(0, 9) == "NodeName:" || t.substr(0, 8) == ";MinMax:" || line.text.substr(0, 8) == ";MinMax:") {
          Add(Code::CountMismatch, line, "the sub-object line counts " + std::to_string(nv) + " vertices, " + std::to_string(i) + " vertex lines precede this line");
          return false;
        }
        Add(Code::ValuesMissing, line, "vertex line supplies " + std::to_string(got) + " of its " + std::to_string(need) + " values");
      }
      if ((gv < static_cast<int64_t>(mo.first_vertex) || gv >= static_cast<int64_t>(mo.first_vertex + mo.vertex_count)) && bad_vertex++ < 8)
        Add(Code::IndexOutOfRange, line, "vertex reference " + std::to_string(gv) + " outside max object " + std::to_string(index) +
                                             "'s vertices " + std::to_string(mo.first_vertex) + " to " + std::to_string(mo.first_vertex + mo.vertex_count) + " (exclusive)");
      if (mesh.has_normals && (gn < static_cast<int64_t>(mo.first_normal) || gn >= static_cast<int64_t>(mo.first_normal + mo.normal_count)) && bad_normal++ < 8)
        Add(Code::NormalOutOfRange, line, "normal reference " + std::to_string(gn) + " outside max object " + std::to_string(index) +
                                              "'s normals " + std::to_string(mo.first_normal) + " to " + std::to_string(mo.first_normal + mo.normal_count) + " (exclusive)");
      if (!std::isfinite(u) || !std::isfinite(v)) Add(Code::NonFinite, line, "texture coordinate NaN or infinite");
      Vec3 pos{};
      if (gv >= 0 && static_cast<uint64_t>(gv) < model_.vertices.size()) pos = model_.vertices[static_cast<size_t>(gv)];
      mesh.bounds.Add(pos);
      if (keep_) {
        mesh.positions.push_back(pos);
        mesh.vertex_ref.push_back(static_cast<uint32_t>(gv < 0 ? 0 : gv));
        if (mesh.has_normals) mesh.normal_ref.push_back(static_cast<uint32_t>(gn < 0 ? 0 : gn));
        mesh.uv.push_back(Vec2{u, v});
        if (mesh.has_colour) mesh.colour.push_back(c & 0xFFFFFF);
      }
    }
    for (uint64_t f = 0; f < mesh.face_count; ++f) {
      if (!NextLine(line)) {
        Add(Code::Truncated, line, "the file ends inside the sub-object of line " + std::to_string(sobj_line.line));
        return false;
      }
      p = line.text.data();
      e = p + line.text.size();
      int64_t idx[3] = {0, 0, 0};
      int got = 0;
      while (got < 3 && detail::ScanInt(p, e, idx[got])) ++got;
      if (got < 3) {
        if (line.text.substr(0, 9) == "NodeName:" || line.text.substr(0, 8) == ";MinMax:") {
          Add(Code::CountMismatch, line, "the sub-object line counts " + std::to_string(nf) + " faces, " + std::to_string(f) + " face lines precede this line");
          return false;
        }
        Add(Code::ValuesMissing, line, "face line supplies " + std::to_string(got) + " of its 3 indices");
      }
      for (int64_t k : idx)
        if (k < 0 || k >= nv) {
          Add(Code::IndexOutOfRange, line, "face index " + std::to_string(k) + " outside the sub-object's " + std::to_string(nv) + " vertices");
          break;
        }
      if (keep_)
        for (int64_t k : idx) mesh.indices.push_back(static_cast<uint32_t>(k));
    }
    mo.triangles += mesh.face_count;
    model_.meshes.push_back(std::move(mesh));
    return true;
  }

  void MaterialLine(const Line& line, Mesh& mesh) {
    const char* p = line.text.data() + 9;
    const char* e = line.text.data() + line.text.size();
    uint32_t words[5] = {};
    bool ok = detail::ScanFloat(p, e, mesh.falloff) && detail::ScanFloat(p, e, mesh.blend);
    for (uint32_t& w : words) ok = ok && detail::ScanHex(p, e, w);
    ok = ok && detail::ScanFloat(p, e, mesh.power);
    mesh.material_flags = words[0];
    mesh.emissive = words[1];
    mesh.ambient = words[2];
    mesh.diffuse = words[3];
    mesh.specular = words[4];
    // Then "base" "bump" ; (remark). Names may hold spaces; the remark is fixed.
    std::string_view rest(p, static_cast<size_t>(e - p));
    size_t remark = rest.rfind(" ; (");
    if (remark != std::string_view::npos) rest = rest.substr(0, remark);
    size_t a = rest.find('"');
    size_t b = rest.rfind('"');
    size_t mid = rest.find("\" \"", a == std::string_view::npos ? 0 : a + 1);
    if (!ok || a == std::string_view::npos || b == a || mid == std::string_view::npos || mid + 2 > b) {
      Add(Code::BadLine, line, "material line not in the form \"Material %.4f %.4f %X %X %X %X %X %.4f \\\"%s\\\" \\\"%s\\\"\"");
      return;
    }
    mesh.texture = std::string(rest.substr(a + 1, mid - a - 1));
    mesh.bump_texture = std::string(rest.substr(mid + 3, b - mid - 3));
  }

  void Tail() {
    Line line;
    if (!NextLine(line) || line.text.substr(0, 8) != ";MinMax:") {
      Add(line.valid ? Code::UnknownLine : Code::Truncated, line,
          line.valid ? "expected the bounds line \";MinMax:\", found \"" + detail::Excerpt(line.text) + "\"" : std::string("the file ends before the bounds line"));
      return;
    }
    const char* p = line.text.data() + 8;
    const char* e = line.text.data() + line.text.size();
    float v[6];
    for (float& x : v)
      if (!detail::ScanFloat(p, e, x)) {
        Add(Code::ValuesMissing, line, "bounds line without its six values");
        return;
      }
    model_.has_declared_bounds = true;
    model_.declared_bounds.min = Vec3{v[0], v[1], v[2]};
    model_.declared_bounds.max = Vec3{v[3], v[4], v[5]};
    model_.declared_bounds.empty = false;
    Bounds actual;
    for (const MaxObject& mo : model_.max_objects) actual.Add(mo.bounds);
    // The bounds are printed with two decimals, the vertices with four.
    auto slack = [](float x) { return 0.0051f + std::fabs(x) * 1e-6f; };
    if (!actual.empty &&
        (actual.min.x < v[0] - slack(v[0]) || actual.min.y < v[1] - slack(v[1]) || actual.min.z < v[2] - slack(v[2]) ||
         actual.max.x > v[3] + slack(v[3]) || actual.max.y > v[4] + slack(v[4]) || actual.max.z > v[5] + slack(v[5])))
      Add(Code::BoundsMismatch, line, "the bounds line does not contain every max-object vertex");

    // The leak report: entries without line ends, all on one line.
    static constexpr std::string_view kLeak = "Unfreed Memory size ";
    while (NextLine(line)) {
      std::string_view t = line.text;
      if (t.empty()) continue;
      if (t.substr(0, kLeak.size()) != kLeak) {
        Add(Code::TrailingData, line, "text after the bounds line: \"" + detail::Excerpt(t) + "\"");
        return;
      }
      size_t at = 0;
      while (at < t.size()) {
        size_t next = t.find(kLeak, at + kLeak.size());
        std::string_view entry = t.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        model_.leak_report.emplace_back(entry);
        Add(Code::MemoryLeakReported, line, "the exporter reports: " + std::string(entry));
        if (next == std::string_view::npos) break;
        at = next;
      }
    }
  }

  struct MaxFace {
    uint64_t value = 0;
    Line where;
    bool seen = false;
  };

  const char* begin_;
  const char* p_;
  const char* end_;
  uint64_t line_no_ = 0;
  Model& model_;
  Sink sink_;
  bool keep_;
  uint64_t vertex_total_ = 0;
  std::vector<MaxFace> max_face_;
};

}  // namespace

Model ReadMsk(std::string_view bytes, const ReadOptions& options) {
  Model model;
  model.format = Format::Msk;
  model.file_size = bytes.size();
  MskReader(bytes, model, options).Run();
  return model;
}

}  // namespace formats

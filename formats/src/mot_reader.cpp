// The object text file (.mot), read by the converter's rules: lines of at most
// 255 characters (longer ones in pieces), comments skipped everywhere, keywords
// by prefix in any case, values in the exact forms, material values carried
// from one sub-object to the next. What the converter would silently accept
// but the exporter never writes is reported as a finding.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "format_facts/mot.h"
#include "internal.h"

namespace formats {
namespace {

using detail::Sink;

constexpr size_t kLinePiece = format_facts::kMotLineMax;  // the converter's line buffer holds 255 characters
constexpr size_t kNameChars = format_facts::kMotNameMax;

struct Line {
  std::string_view text;  // leading white space skipped
  uint64_t offset = 0;    // of the piece's first byte
  uint64_t line = 0;      // physical line, 1-based
};

// Splits the bytes into the pieces the converter reads.
class Lines {
 public:
  explicit Lines(std::string_view bytes) : p_(bytes.data()), begin_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  // Next piece, whatever it holds. False at the end of the file.
  uint64_t Left() const { return static_cast<uint64_t>(end_ - p_); }

  bool Next(Line& out, bool& split) {
    split = false;
    if (!in_line_) {
      if (p_ == end_) return false;
      const char* lf = static_cast<const char*>(std::memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
      line_end_ = lf ? lf : end_;
      content_end_ = (lf && lf > p_ && lf[-1] == '\r') ? lf - 1 : line_end_;
      next_line_ = lf ? lf + 1 : end_;
      ++line_no_;
      in_line_ = true;
    }
    const char* start = p_;
    size_t left = static_cast<size_t>(content_end_ - start);
    if (left >= kLinePiece) {
      p_ = start + kLinePiece;
      split = true;  // the rest (maybe nothing) is the next piece
    } else {
      p_ = next_line_;
      in_line_ = false;
    }
    const char* text_end = left >= kLinePiece ? start + kLinePiece : content_end_;
    const char* t = start;
    while (t < text_end && detail::IsSpace(*t)) ++t;
    out.text = std::string_view(t, static_cast<size_t>(text_end - t));
    out.offset = static_cast<uint64_t>(start - begin_);
    out.line = line_no_;
    return true;
  }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
  const char* line_end_ = nullptr;
  const char* content_end_ = nullptr;
  const char* next_line_ = nullptr;
  uint64_t line_no_ = 0;
  bool in_line_ = false;
};

// Findings of one sub-object's blocks, gathered apart so that blocks can be
// read on several threads and merged in file order afterwards.
struct BlockFindings {
  std::vector<Finding> list;
  uint64_t errors = 0, warnings = 0;
  size_t cap = 0;
  void Add(Code code, const Line& at, std::string message) {
    if (FindingSeverity(code) == Severity::Error) ++errors; else ++warnings;
    if (list.size() < cap) list.push_back(Finding{code, at.offset, at.line, std::move(message)});
  }
};

// One sub-object's vertex and face lines, from just after its material line.
// The structure pass has already walked these lines (and reported what
// concerns lines as such: pieces of long lines, counted sub-object lines);
// this reads their values.
struct BlockJob {
  Lines lines;
  size_t mesh = 0;
  Line sobj;
  BlockFindings findings;
};

class BlockReader {
 public:
  BlockReader(BlockJob& job, Mesh& mesh, bool keep) : job_(job), mesh_(mesh), keep_(keep) {}

  void Run() {
    Mesh& mesh = mesh_;
    const Line& sobj = job_.sobj;
    const uint64_t nv = mesh.vertex_count, nf = mesh.face_count;
    const int need = 3 + (mesh.has_uv ? 2 : 0) + (mesh.has_colour ? 1 : 0);
    if (keep_) {
      // Reserve no more than the rest of the file can hold (a line has at least a line end).
      const uint64_t room = job_.lines.Left() / 2 + 1;
      mesh.positions.reserve(static_cast<size_t>(std::min(nv, room)));
      if (mesh.has_uv) mesh.uv.reserve(static_cast<size_t>(std::min(nv, room)));
      if (mesh.has_colour) mesh.colour.reserve(static_cast<size_t>(std::min(nv, room)));
      mesh.indices.reserve(static_cast<size_t>(std::min(nf, room) * 3));
    }
    Line line;
    uint64_t i = 0;
    for (; i < nv; ++i) {
      if (!NextData(line)) break;
      if (IsKeywordLine(line.text)) {
        Add(Code::CountMismatch, line, "the SObj line of line " + std::to_string(sobj.line) + " counts " +
                                           std::to_string(nv) + " vertices, " + std::to_string(i) + " vertex lines precede this line");
      }
      const char* p = line.text.data();
      const char* end = p + line.text.size();
      Vec3 v;
      Vec2 t;
      uint32_t c = 0;
      int got = 0;
      if (detail::ScanFloat(p, end, v.x) && ++got && detail::ScanFloat(p, end, v.y) && ++got &&
          detail::ScanFloat(p, end, v.z) && ++got) {
        if (mesh.has_uv) {
          if (detail::ScanFloat(p, end, t.u) && ++got && detail::ScanFloat(p, end, t.v)) ++got;
        }
        if (mesh.has_colour && got == 3 + (mesh.has_uv ? 2 : 0) && detail::ScanHex(p, end, c)) ++got;
      }
      if (got < need)
        Add(Code::ValuesMissing, line, "vertex line supplies " + std::to_string(got) + " of its " + std::to_string(need) + " values");
      if (!detail::Finite(v) || !std::isfinite(t.u) || !std::isfinite(t.v))
        Add(Code::NonFinite, line, "vertex with a NaN or infinite value");
      mesh.bounds.Add(v);
      if (keep_) {
        mesh.positions.push_back(v);
        if (mesh.has_uv) mesh.uv.push_back(Vec2{t.u, 1.0f - t.v});
        if (mesh.has_colour) mesh.colour.push_back(c & 0xFFFFFF);
      }
    }
    if (i < nv) {
      Truncate("vertex", i, nv);
      return;
    }
    uint64_t f = 0;
    for (; f < nf; ++f) {
      if (!NextData(line)) break;
      if (IsKeywordLine(line.text))
        Add(Code::CountMismatch, line, "the SObj line of line " + std::to_string(sobj.line) + " counts " +
                                           std::to_string(nf) + " faces, " + std::to_string(f) + " face lines precede this line");
      const char* p = line.text.data();
      const char* end = p + line.text.size();
      int64_t idx[3] = {0, 0, 0};
      int got = 0;
      while (got < 3 && detail::ScanInt(p, end, idx[got])) ++got;
      if (got < 3) Add(Code::ValuesMissing, line, "face line supplies " + std::to_string(got) + " of its 3 indices");
      for (int k = 0; k < 3; ++k) {
        if (idx[k] < 0 || static_cast<uint64_t>(idx[k]) >= nv) {
          Add(Code::IndexOutOfRange, line, "face index " + std::to_string(idx[k]) + " outside the sub-object's " +
                                               std::to_string(nv) + " vertices");
          break;
        }
      }
      if (keep_)
        for (int64_t k : idx) mesh.indices.push_back(static_cast<uint32_t>(k));
    }
    if (f < nf) Truncate("face", f, nf);
  }

 private:
  void Add(Code code, const Line& line, std::string message) { job_.findings.Add(code, line, std::move(message)); }

  // Data lines as the structure pass saw them; a ";MinMax:" comment is
  // checked against the vertices read so far.
  bool NextData(Line& out) {
    bool split = false;
    while (job_.lines.Next(out, split)) {
      if (out.text.empty() || out.text[0] != ';') return true;
      if (out.text.size() >= 8 && std::memcmp(out.text.data(), ";MinMax:", 8) == 0) MinMax(out);
    }
    return false;
  }

  void Truncate(const char* what, uint64_t got, uint64_t want) {
    job_.findings.Add(Code::Truncated, job_.sobj, "the file ends after " + std::to_string(got) + " of the sub-object's " +
                                                       std::to_string(want) + " " + what + " lines");
  }

  static bool IsKeywordLine(std::string_view t) {
    return detail::StartsWithNoCase(t, "sobj:") || detail::StartsWithNoCase(t, "NodeName:") ||
           detail::StartsWithNoCase(t, "Material");
  }

  // ";MinMax: x y z\tx y z" after a sub-object's vertices: it must contain them.
  void MinMax(const Line& line) {
    if (minmax_seen_) return;
    minmax_seen_ = true;
    const char* p = line.text.data() + 8;
    const char* end = line.text.data() + line.text.size();
    float v[6];
    for (float& x : v)
      if (!detail::ScanFloat(p, end, x)) return;  // a comment only: not checked further
    const Bounds& b = mesh_.bounds;
    if (b.empty) return;
    if (b.min.x < v[0] || b.min.y < v[1] || b.min.z < v[2] || b.max.x > v[3] || b.max.y > v[4] || b.max.z > v[5])
      Add(Code::BoundsMismatch, line, "the bounds line does not contain the sub-object's vertices read so far");
  }

  BlockJob& job_;
  Mesh& mesh_;
  bool keep_;
  bool minmax_seen_ = false;
};

class MotReader {
 public:
  MotReader(std::string_view bytes, Model& model, const ReadOptions& options)
      : lines_(bytes), model_(model), sink_(model, options), keep_(options.keep_arrays) {}

  void Run() {
    Line line;
    bool header = false;
    while (NextData(line)) {
      if (detail::StartsWithNoCase(line.text, "# Objects:")) {
        header = true;
        const char* p = line.text.data() + 10;
        int64_t n = 0;
        if (detail::ScanInt(p, line.text.data() + line.text.size(), n)) model_.declared_objects = n;
        break;
      }
      if (detail::StartsWithNoCase(line.text, "sobj:"))
        Add(Code::SubObjectBeforeHeader, line, "sub-object line before the \"# Objects:\" line is counted but never converted");
    }
    if (!header) {
      sink_.Add(Code::NoHeader, 0, 0, "no \"# Objects:\" line: the file holds no sub-object the converter reads");
      return;
    }
    bool after_mesh = false;  // the previous data line ended a sub-object's face block
    while (!eof_ && NextData(line)) {
      if (detail::StartsWithNoCase(line.text, "NodeName:")) {
        NodeName(line);
      } else if (detail::StartsWithNoCase(line.text, "sobj:")) {
        SubObject(line);
        after_mesh = true;
        continue;
      } else if (after_mesh && LooksNumeric(line.text)) {
        Add(Code::CountMismatch, line, "a vertex or face line after the sub-object's counted lines: its SObj line counts too few");
      } else {
        Add(Code::UnknownLine, line, "line belongs to no sub-object: \"" + detail::Excerpt(line.text) + "\"");
      }
      after_mesh = false;
    }
    ReadBlocks();
    if (model_.declared_objects != static_cast<int64_t>(model_.meshes.size()) && !truncated_)
      sink_.Add(Code::HeaderCountMismatch, 0, 1,
                "header counts " + std::to_string(model_.declared_objects) + " sub-objects, the file holds " +
                    std::to_string(model_.meshes.size()));
  }

 private:
  static bool LooksNumeric(std::string_view t) {
    return !t.empty() && ((t[0] >= '0' && t[0] <= '9') || t[0] == '-' || t[0] == '+' || t[0] == '.');
  }

  void Add(Code code, const Line& line, std::string message) {
    sink_.Add(code, line.offset, line.line, std::move(message));
  }

  // The next data line: comments are passed over (material-tree comments
  // give texture files).
  bool NextData(Line& out) {
    bool split = false;
    while (lines_.Next(out, split)) {
      if (split && out.line != last_split_line_) {
        last_split_line_ = out.line;
        Add(Code::LineTooLong, out, "line of 255 characters or more is read in pieces of 255");
      }
      if (out.text.empty() || out.text[0] != ';') {
        if (detail::StartsWithNoCase(out.text, "sobj:")) ++model_.subobject_lines;
        return true;
      }
      if (out.text.size() > 10 && std::memcmp(out.text.data(), ";Material(", 10) == 0) MaterialComment(out.text);
    }
    eof_ = true;
    return false;
  }

  void MaterialComment(std::string_view t) {
    size_t name = t.find(") Name(");
    if (name == std::string_view::npos) return;
    size_t open = t.find(")(", name + 7);
    size_t mn = t.find(") MN(", name);
    size_t falloff = t.find(") Falloff(", mn == std::string_view::npos ? name : mn);
    if (open == std::string_view::npos || mn == std::string_view::npos || falloff == std::string_view::npos || open + 2 > mn ||
        mn + 5 > falloff)
      return;
    std::string file(t.substr(mn + 5, falloff - mn - 5));
    if (!file.empty()) model_.texture_files.emplace_back(std::string(t.substr(open + 2, mn - open - 2)), std::move(file));
  }

  void NodeName(const Line& line) {
    node_.clear();
    const char* p = line.text.data();
    const char* end = p + line.text.size();
    if (!detail::ScanLiteral(p, end, "NodeName:")) {
      Add(Code::BadLine, line, "node-name line not in the form \"NodeName: %s\": the name is empty");
      return;
    }
    detail::SkipSpace(p, end);
    const char* s = p;
    while (p < end && !detail::IsSpace(*p)) ++p;
    node_.assign(s, p);
    if (node_.size() > kNameChars) {
      Add(Code::NameTooLong, line, "node name of " + std::to_string(node_.size()) + " characters is cut to 63");
      node_.resize(kNameChars);
    }
  }

  void SubObject(const Line& sobj) {
    const char* p = sobj.text.data();
    const char* end = p + sobj.text.size();
    int64_t mid = 0, nv = 0, nf = 0;
    if (!(detail::ScanLiteral(p, end, "SObj: MID") && detail::ScanInt(p, end, mid) &&
          detail::ScanLiteral(p, end, ", Verts") && detail::ScanInt(p, end, nv) &&
          detail::ScanLiteral(p, end, ", Faces") && detail::ScanInt(p, end, nf))) {
      Add(Code::BadLine, sobj, "sub-object line not in the form \"SObj: MID %d, Verts %d, Faces %d\"");
      return;
    }
    bool counts_ok = true;
    if (nv < 0 || nf < 0) {
      Add(Code::NegativeCount, sobj, "negative count (Verts " + std::to_string(nv) + ", Faces " + std::to_string(nf) + ")");
      counts_ok = false;
    } else if (nv * 12 > 2147483647 || nf * 12 > 2147483647) {
      Add(Code::CountTooLarge, sobj, "counts too large for the converter's arrays (Verts " + std::to_string(nv) +
                                          ", Faces " + std::to_string(nf) + ")");
      counts_ok = false;
    }

    Line line;
    for (;;) {
      if (!NextData(line)) {
        sink_.Add(Code::Truncated, sobj.offset, sobj.line,
                  "the file ends before the sub-object's material line");
        truncated_ = true;
        return;
      }
      if (detail::StartsWithNoCase(line.text, "Material")) break;
      if (detail::StartsWithNoCase(line.text, "sobj:") || detail::StartsWithNoCase(line.text, "NodeName:"))
        Add(Code::MissingMaterial, line, "the sub-object of line " + std::to_string(sobj.line) +
                                             " has no material line before this one; the converter skips it");
      else
        Add(Code::UnknownLine, line, "line between a sub-object line and its material line: \"" + detail::Excerpt(line.text) + "\"");
    }
    MaterialLine(line);
    if (!counts_ok) return;

    Mesh mesh;
    mesh.name = node_;
    mesh.offset = sobj.offset;
    mesh.line = sobj.line;
    mesh.material_id = static_cast<int>(mid);
    mesh.falloff = falloff_;
    mesh.blend = blend_;
    mesh.material_flags = flags_;
    mesh.texture = texture_;
    mesh.has_uv = map1_ != 0;
    mesh.has_colour = blend_ > 0.0f;
    mesh.vertex_count = static_cast<uint64_t>(nv);
    mesh.face_count = static_cast<uint64_t>(nf);
    mesh.record_flags = (mesh.has_uv ? 2u : 0u) | (mesh.has_colour ? 4u : 0u);
    BlockJob job{lines_, model_.meshes.size(), sobj, {}};
    job.findings.cap = sink_.options().max_findings;
    jobs_.push_back(std::move(job));
    model_.meshes.push_back(std::move(mesh));
    // Walk past the block's lines; their values are read later (ReadBlocks).
    Line skipped;
    for (uint64_t k = 0; k < static_cast<uint64_t>(nv) + static_cast<uint64_t>(nf); ++k) {
      if (!NextData(skipped)) {
        truncated_ = true;
        break;
      }
    }
  }

  void MaterialLine(const Line& line) {
    const char* p = line.text.data();
    const char* end = p + line.text.size();
    int got = 0;
    float falloff = 0, blend = 0;
    int64_t map1 = 0;
    uint32_t flags = 0;
    if (detail::ScanLiteral(p, end, "Material") && detail::ScanFloat(p, end, falloff)) {
      falloff_ = falloff;
      ++got;
      if (detail::ScanInt(p, end, map1)) {
        map1_ = map1;
        ++got;
        if (detail::ScanFloat(p, end, blend)) {
          blend_ = blend;
          ++got;
          if (detail::ScanHex(p, end, flags)) {
            flags_ = flags;
            ++got;
            detail::SkipSpace(p, end);
            const char* s = p;
            while (p < end && !detail::IsSpace(*p)) ++p;
            if (p > s) {
              ++got;
              texture_.assign(s, p);
              if (texture_.size() > kNameChars) {
                Add(Code::NameTooLong, line, "material name of " + std::to_string(texture_.size()) + " characters is cut to 63");
                texture_.resize(kNameChars);
              }
            }
          }
        }
      }
    }
    if (got == 0)
      Add(Code::BadLine, line, "material line not in the form \"Material %g %d %g %X %s\"");
    else if (got < 5)
      Add(Code::ValuesMissing, line, "material line supplies " + std::to_string(got) +
                                         " of its 5 values; the others keep the previous sub-object's");
  }

  // Reads every block's values, on several threads for a large file, and
  // merges their findings with the structure pass's in file order.
  void ReadBlocks() {
    unsigned threads = sink_.options().threads;
    if (threads == 0) {
      threads = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
      if (jobs_.size() < 64 || model_.file_size < (8u << 20)) threads = 1;
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < jobs_.size();)
        BlockReader(jobs_[k], model_.meshes[jobs_[k].mesh], keep_).Run();
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    for (BlockJob& j : jobs_) {
      model_.errors += j.findings.errors;
      model_.warnings += j.findings.warnings;
      for (Finding& f : j.findings.list) model_.findings.push_back(std::move(f));
      model_.findings_dropped += j.findings.errors + j.findings.warnings - j.findings.list.size();
    }
    std::stable_sort(model_.findings.begin(), model_.findings.end(),
                     [](const Finding& a, const Finding& b) { return a.offset < b.offset; });
    const size_t cap = sink_.options().max_findings;
    if (model_.findings.size() > cap) {
      model_.findings_dropped += model_.findings.size() - cap;
      model_.findings.resize(cap);
    }
  }

  Lines lines_;
  Model& model_;
  Sink sink_;
  bool keep_;
  bool eof_ = false;
  bool truncated_ = false;
  std::vector<BlockJob> jobs_;
  uint64_t last_split_line_ = 0;
  std::string node_;
  std::string texture_;
  float falloff_ = 0, blend_ = 0;
  int64_t map1_ = 0;
  uint32_t flags_ = 0;
};

}  // namespace

Model ReadMot(std::string_view bytes, const ReadOptions& options) {
  Model model;
  model.format = Format::Mot;
  model.file_size = bytes.size();
  MotReader(bytes, model, options).Run();
  return model;
}

}  // namespace formats

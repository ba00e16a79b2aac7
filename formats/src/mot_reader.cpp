// The object text file (.mot), read by the converter's rules: lines of at most
// 255 characters (longer ones in pieces), comments skipped everywhere, keywords
// by prefix in any case, values in the exact forms, material values carried
// from one sub-object to the next. What the converter would silently accept
// but the exporter never writes is reported as a finding.
//
// The reader takes one line (piece) at a time as the bytes come. A
// sub-object's vertex and face lines are read as they pass (TextReader), or,
// when the whole file is at hand (ReadMot), after one structure pass and on
// several threads for a large file; both read them with one BlockState.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "format_facts/mob.h"
#include "format_facts/mot.h"
#include "format_facts/triangle.h"
#include "internal.h"
#include "text_reader.h"

namespace formats {
namespace {

using detail::RawLine;

constexpr size_t kLinePiece = format_facts::kMotLineMax;  // the converter's line buffer holds 255 characters
constexpr size_t kNameChars = format_facts::kMotNameMax;

struct Line {
  std::string_view text;  // leading white space skipped
  uint64_t offset = 0;    // of the piece's first byte
  uint64_t line = 0;      // physical line, 1-based
};

Line Trimmed(const RawLine& raw) {
  const char* t = raw.text.data();
  const char* end = t + raw.text.size();
  while (t < end && detail::IsSpace(*t)) ++t;
  return Line{std::string_view(t, static_cast<size_t>(end - t)), raw.offset, raw.line};
}

bool IsComment(const Line& l) { return !l.text.empty() && l.text[0] == ';'; }

// Findings of one sub-object's blocks, gathered apart so that blocks can be
// read on several threads and merged in file order afterwards.
struct BlockFindings {
  std::vector<Finding> list;
  uint64_t errors = 0, warnings = 0;
  size_t cap = 0;
  void Add(Code code, uint64_t offset, uint64_t line, std::string message) {
    if (FindingSeverity(code) == Severity::Error) ++errors; else ++warnings;
    if (list.size() < cap) list.push_back(Finding{code, offset, line, std::move(message)});
  }
};

// Every finding in file order, as if all were gathered and sorted stably by
// offset (the structure pass's first, then each block's in file order), each
// source listing at most `cap` of its own and the result cut to `cap`; only
// the `cap` first are held at any time.
class OrderedFindings {
 public:
  OrderedFindings(Model& model, size_t cap) : model_(model), cap_(cap) {}

  void Structure(Code code, uint64_t offset, uint64_t line, std::string message) {
    Count(code);
    if (structureListed_ >= cap_) return;
    ++structureListed_;
    Keep(0, Finding{code, offset, line, std::move(message)});
  }

  // A block's findings; blocks come in file order.
  void Block(BlockFindings& block) {
    ++blocks_;
    model_.errors += block.errors;
    model_.warnings += block.warnings;
    for (Finding& f : block.list) Keep(blocks_, std::move(f));
  }

  // `emission`: in the order they were found (only the structure pass's),
  // not in file order.
  void Done(bool emission = false) {
    if (emission) std::sort(kept_.begin(), kept_.end(), [](const Keyed& a, const Keyed& b) { return a.seq < b.seq; });
    else Prune(true);
    model_.findings.clear();
    for (Keyed& k : kept_) model_.findings.push_back(std::move(k.finding));
    model_.findingsDropped = model_.errors + model_.warnings - model_.findings.size();
  }

  // A finding about the whole file, listed after the others (when there is room).
  void After(Code code, uint64_t offset, uint64_t line, std::string message) {
    Count(code);
    if (model_.findings.size() < cap_) model_.findings.push_back(Finding{code, offset, line, std::move(message)});
    else ++model_.findingsDropped;
  }

 private:
  struct Keyed {
    uint64_t offset, group, seq;
    Finding finding;
    bool operator<(const Keyed& o) const {
      if (offset != o.offset) return offset < o.offset;
      if (group != o.group) return group < o.group;
      return seq < o.seq;
    }
  };

  void Count(Code code) {
    if (FindingSeverity(code) == Severity::Error) ++model_.errors; else ++model_.warnings;
  }

  void Keep(uint64_t group, Finding f) {
    const uint64_t offset = f.offset;
    kept_.push_back(Keyed{offset, group, seq_++, std::move(f)});
    if (kept_.size() > 2 * cap_ + 256) Prune(false);
  }

  void Prune(bool sorted) {
    if (kept_.size() > cap_) {
      std::nth_element(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(cap_), kept_.end());
      kept_.resize(cap_);
    }
    if (sorted) std::sort(kept_.begin(), kept_.end());
  }

  Model& model_;
  size_t cap_;
  size_t structureListed_ = 0;
  uint64_t blocks_ = 0, seq_ = 0;
  std::vector<Keyed> kept_;
};

// One sub-object's vertex and face lines, from just after its material line:
// the data lines come to Data, the comments among them to Comment. Counting
// only (`values` false), the lines are counted and their values not read.
class BlockState {
 public:
  BlockState(Mesh& mesh, const Line& sobj, BlockFindings& findings, bool values, bool keep, uint64_t room)
      : mesh_(mesh), sobjOffset_(sobj.offset), sobjLine_(sobj.line), findings_(findings), values_(values), keep_(keep),
        need_(3 + (mesh.hasUv ? 2 : 0) + (mesh.hasColour ? 1 : 0)) {
    if (keep_) {
      // Reserve no more than the rest of the file can hold (a line has at least a line end).
      const uint64_t nv = mesh.vertexCount, nf = mesh.faceCount;
      mesh.positions.reserve(static_cast<size_t>(std::min(nv, room)));
      if (mesh.hasUv) mesh.uv.reserve(static_cast<size_t>(std::min(nv, room)));
      if (mesh.hasColour) mesh.colour.reserve(static_cast<size_t>(std::min(nv, room)));
      mesh.indices.reserve(static_cast<size_t>(std::min(nf, room) * 3));
    }
  }

  bool Done() const { return read_ == mesh_.vertexCount + mesh_.faceCount; }

  void Data(const Line& line) {
    if (read_ < mesh_.vertexCount) Vertex(line);
    else Face(line);
    ++read_;
  }

  // A ";MinMax:" comment is checked against the vertices read so far.
  void Comment(const Line& line) {
    if (values_ && line.text.size() >= 8 && std::memcmp(line.text.data(), ";MinMax:", 8) == 0) MinMax(line);
  }

  // The file ended before the block's last line.
  void End() {
    const uint64_t nv = mesh_.vertexCount;
    if (read_ < nv) Truncate("vertex", read_, nv);
    else Truncate("face", read_ - nv, mesh_.faceCount);
  }

 private:
  void Add(Code code, const Line& line, std::string message) { findings_.Add(code, line.offset, line.line, std::move(message)); }

  void Vertex(const Line& line) {
    Mesh& mesh = mesh_;
    const uint64_t i = read_, nv = mesh.vertexCount;
    if (IsKeywordLine(line.text)) {
      Add(Code::CountMismatch, line, "the SObj line of line " + std::to_string(sobjLine_) + " counts " + std::to_string(nv) +
                                         " vertices, " + std::to_string(i) + " vertex lines precede this line");
    }
    if (!values_) return;
    const char* p = line.text.data();
    const char* end = p + line.text.size();
    Vec3 v;
    Vec2 t;
    uint32_t c = 0;
    int got = 0;
    if (detail::ScanFloat(p, end, v.x) && ++got && detail::ScanFloat(p, end, v.y) && ++got &&
        detail::ScanFloat(p, end, v.z) && ++got) {
      if (mesh.hasUv) {
        if (detail::ScanFloat(p, end, t.u) && ++got && detail::ScanFloat(p, end, t.v)) ++got;
      }
      if (mesh.hasColour && got == 3 + (mesh.hasUv ? 2 : 0) && detail::ScanHex(p, end, c)) ++got;
    }
    if (got < need_)
      Add(Code::ValuesMissing, line, "vertex line supplies " + std::to_string(got) + " of its " + std::to_string(need_) + " values");
    if (!detail::Finite(v) || !std::isfinite(t.u) || !std::isfinite(t.v))
      Add(Code::NonFinite, line, "vertex with a NaN or infinite value");
    mesh.bounds.Add(v);
    // Positions in hundredths for the degenerate-triangle test, also when
    // the arrays are not kept.
    if (mesh.vertexCount <= detail::kDegenerateTestVertices) {
      grid_.resize(grid_.size() + 3);
      detail::Hundredths(v, &grid_[grid_.size() - 3]);
    }
    if (keep_) {
      mesh.positions.push_back(v);
      if (mesh.hasUv) mesh.uv.push_back(Vec2{t.u, 1.0f - t.v});
      if (mesh.hasColour) mesh.colour.push_back(c & 0xFFFFFF);
    }
  }

  void Face(const Line& line) {
    Mesh& mesh = mesh_;
    const uint64_t f = read_ - mesh.vertexCount, nf = mesh.faceCount, nv = mesh.vertexCount;
    if (IsKeywordLine(line.text))
      Add(Code::CountMismatch, line, "the SObj line of line " + std::to_string(sobjLine_) + " counts " + std::to_string(nf) +
                                         " faces, " + std::to_string(f) + " face lines precede this line");
    if (!values_) return;
    const char* p = line.text.data();
    const char* end = p + line.text.size();
    int64_t idx[3] = {0, 0, 0};
    int got = 0;
    while (got < 3 && detail::ScanInt(p, end, idx[got])) ++got;
    if (got < 3) Add(Code::ValuesMissing, line, "face line supplies " + std::to_string(got) + " of its 3 indices");
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
      if (idx[k] < 0 || static_cast<uint64_t>(idx[k]) >= nv) {
        Add(Code::IndexOutOfRange, line, "face index " + std::to_string(idx[k]) + " outside the sub-object's " + std::to_string(nv) +
                                             " vertices");
        inside = false;
        break;
      }
    }
    if (inside && static_cast<uint64_t>(std::max({idx[0], idx[1], idx[2]})) * 3 < grid_.size() &&
        format_facts::IsDegenerateTriangle(&grid_[static_cast<size_t>(idx[0]) * 3], &grid_[static_cast<size_t>(idx[1]) * 3],
                                          &grid_[static_cast<size_t>(idx[2]) * 3]))
      ++degenerate_;
    if (f + 1 == nf && degenerate_)
      findings_.Add(Code::DegenerateTriangles, sobjOffset_, sobjLine_,
                    detail::DegenerateMessage(degenerate_, nf, "the sub-object's"));
    if (keep_)
      for (int64_t k : idx) mesh.indices.push_back(static_cast<uint32_t>(k));
  }

  void Truncate(const char* what, uint64_t got, uint64_t want) {
    findings_.Add(Code::Truncated, sobjOffset_, sobjLine_, "the file ends after " + std::to_string(got) + " of the sub-object's " +
                                                                  std::to_string(want) + " " + what + " lines");
  }

  static bool IsKeywordLine(std::string_view t) {
    return detail::StartsWithNoCase(t, "sobj:") || detail::StartsWithNoCase(t, "NodeName:") || detail::StartsWithNoCase(t, "Material");
  }

  // ";MinMax: x y z\tx y z" after a sub-object's vertices: it must contain them.
  void MinMax(const Line& line) {
    if (minmaxSeen_) return;
    minmaxSeen_ = true;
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

  Mesh& mesh_;
  uint64_t sobjOffset_, sobjLine_;
  BlockFindings& findings_;
  bool values_;
  bool keep_;
  int need_;
  uint64_t read_ = 0;
  bool minmaxSeen_ = false;
  std::vector<double> grid_;
  uint64_t degenerate_ = 0;
};

// A block whose lines are read after the structure pass, from the whole
// file's bytes: where its lines begin, as the structure pass left the lines.
struct BlockJob {
  size_t mesh = 0;
  Line sobj;
  uint64_t start = 0, line = 0;
  bool inLine = false;
  BlockFindings findings;
};

// Hands the lines of a block, from where its job begins in `bytes` (which
// begin at file offset `base`), to a BlockState; `to_end`: the bytes are the
// file's last, so a block they do not complete is cut short.
template <class State>
void WalkBlock(const BlockJob& job, State& state, std::string_view bytes, uint64_t base, bool to_end) {
  struct Walker {
    State& state;
    bool Stopped() const { return state.Done(); }
    uint64_t Skippable() const { return 0; }
    bool Telling(char) const { return true; }
    void Skipped(uint64_t) {}
    void OnLine(const RawLine& raw) {
      const Line line = Trimmed(raw);
      if (IsComment(line)) state.Comment(line);
      else state.Data(line);
    }
  } walker{state};
  detail::LineFeed<Walker> feed(walker, kLinePiece, false, job.start, job.line, job.inLine);
  const size_t from = static_cast<size_t>(job.start - base);
  if (!state.Done()) feed.Feed(bytes.data() + from, bytes.size() - from);
  if (!to_end) return;
  feed.Finish();
  if (!state.Done()) state.End();
}

// Reads a deferred block's values from the bytes that hold all of it.
class BlockWalker {
 public:
  BlockWalker(BlockJob& job, Mesh& mesh, bool values, bool keep, std::string_view bytes, uint64_t base, bool to_end)
      : state_(mesh, job.sobj, job.findings, values, keep, (bytes.size() - (job.start - base)) / 2 + 1) {
    WalkBlock(job, state_, bytes, base, to_end);
  }

 private:
  BlockState state_;
};

class MotReader final : public TextReader::Impl {
 public:
  // `whole`: the file's bytes when all of them are at hand: the blocks are
  // then read after the structure pass, maybe on several threads.
  MotReader(const ReadOptions& options, std::optional<uint64_t> size, std::string_view whole = {}, bool deferred = false)
      : options_(options), size_(size), whole_(whole), deferred_(deferred), keep_(options.keepArrays && !options.countsOnly),
        countsOnly_(options.countsOnly), findings_(model_, options.maxFindings), feed_(*this, kLinePiece, false) {
    model_.format = Format::Mot;
  }

  // The blocks that these bytes hold whole are read when they have been
  // walked, on several threads when there are many; the one they begin but
  // do not end is read on from here as its lines come.
  void Feed(std::string_view bytes) override {
    chunk_ = bytes;
    chunkBase_ = feed_.offset();
    feed_.Feed(bytes.data(), bytes.size());
    std::optional<BlockJob> unfinished;
    if (pending_) {
      unfinished = std::move(chunkJobs_.back());
      chunkJobs_.pop_back();
    }
    RunJobs(chunkJobs_, chunk_, chunkBase_, false);
    chunkJobs_.clear();
    if (unfinished) {
      pending_ = false;
      blockFindings_ = std::move(unfinished->findings);
      block_.emplace(model_.meshes[unfinished->mesh], unfinished->sobj, blockFindings_, !countsOnly_, keep_, Room(unfinished->start));
      WalkBlock(*unfinished, *block_, chunk_, chunkBase_, false);
    }
    chunk_ = {};
  }

  Model Finish() override {
    feed_.Finish();
    model_.fileSize = feed_.offset();
    switch (state_) {
      case State::BeforeHeader:
        findings_.Structure(Code::NoHeader, 0, 0, "no \"# Objects:\" line: the file holds no sub-object the converter reads");
        findings_.Done(true);
        return std::move(model_);
      case State::AwaitMaterial:
        findings_.Structure(Code::Truncated, sobj_.offset, sobj_.line, "the file ends before the sub-object's material line");
        truncated_ = true;
        break;
      case State::Block:
        truncated_ = true;
        if (block_) {
          block_->End();
          EndBlock();
        }
        break;
      case State::Body:
        break;
    }
    ReadDeferredBlocks();
    findings_.Done();
    if (model_.declaredObjects != static_cast<int64_t>(model_.meshes.size()) && !truncated_)
      findings_.After(Code::HeaderCountMismatch, 0, 1,
                      "header counts " + std::to_string(model_.declaredObjects) + " sub-objects, the file holds " +
                          std::to_string(model_.meshes.size()));
    return std::move(model_);
  }

  // ---- LineFeed's sink
  bool Stopped() const { return false; }
  uint64_t Skippable() const { return 0; }  // pieces: every line comes whole
  bool Telling(char) const { return true; }
  void Skipped(uint64_t) {}

  void OnLine(const RawLine& raw) {
    const Line line = Trimmed(raw);
    if (raw.split && raw.line != lastSplitLine_) {
      lastSplitLine_ = raw.line;
      Add(Code::LineTooLong, line, "line of 255 characters or more is read in pieces of 255");
    }
    if (IsComment(line)) {
      // Material-tree comments give texture files.
      if (line.text.size() > 10 && std::memcmp(line.text.data(), ";Material(", 10) == 0) MaterialComment(line.text);
      if (block_) block_->Comment(line);
      return;
    }
    if (detail::StartsWithNoCase(line.text, "sobj:")) ++model_.subobjectLines;
    switch (state_) {
      case State::BeforeHeader: return BeforeHeader(line);
      case State::Body: return Body(line);
      case State::AwaitMaterial: return AwaitMaterial(line, raw);
      case State::Block: return BlockLine(line);
    }
  }

 private:
  enum class State { BeforeHeader, Body, AwaitMaterial, Block };

  static bool LooksNumeric(std::string_view t) {
    return !t.empty() && ((t[0] >= '0' && t[0] <= '9') || t[0] == '-' || t[0] == '+' || t[0] == '.');
  }

  void Add(Code code, const Line& line, std::string message) { findings_.Structure(code, line.offset, line.line, std::move(message)); }

  void BeforeHeader(const Line& line) {
    if (detail::StartsWithNoCase(line.text, "# Objects:")) {
      const char* p = line.text.data() + 10;
      int64_t n = 0;
      if (detail::ScanInt(p, line.text.data() + line.text.size(), n)) model_.declaredObjects = n;
      model_.header = true;
      state_ = State::Body;
      return;
    }
    if (detail::StartsWithNoCase(line.text, "sobj:"))
      Add(Code::SubObjectBeforeHeader, line, "sub-object line before the \"# Objects:\" line is counted but never converted");
  }

  void Body(const Line& line) {
    const bool after_mesh = afterMesh_;  // the previous data line ended a sub-object's face block
    afterMesh_ = false;
    if (detail::StartsWithNoCase(line.text, "NodeName:")) {
      NodeName(line);
    } else if (detail::StartsWithNoCase(line.text, "sobj:")) {
      SubObject(line);
    } else if (after_mesh && LooksNumeric(line.text)) {
      Add(Code::CountMismatch, line, "a vertex or face line after the sub-object's counted lines: its SObj line counts too few");
    } else {
      Add(Code::UnknownLine, line, "line belongs to no sub-object: \"" + detail::Excerpt(line.text) + "\"");
    }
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
    if (!file.empty()) model_.textureFiles.emplace_back(std::string(t.substr(open + 2, mn - open - 2)), std::move(file));
  }

  void NodeName(const Line& line) {
    node_.clear();
    model_.nodes.emplace_back();
    const char* p = line.text.data();
    const char* end = p + line.text.size();
    if (!detail::ScanLiteral(p, end, "NodeName:")) {
      Add(Code::BadLine, line, "node-name line not in the form \"NodeName: %s\": the name is empty");
      return;
    }
    model_.nodes.back().assign(p + (p < end && *p == ' ' ? 1 : 0), end);
    detail::SkipSpace(p, end);
    const char* s = p;
    while (p < end && !detail::IsSpace(*p)) ++p;
    node_.assign(s, p);
    if (node_.size() > kNameChars) {
      Add(Code::NameTooLong, line, "node name of " + std::to_string(node_.size()) + " characters is cut to 63");
      node_.resize(kNameChars);
    }
  }

  // A sub-object line ends a block (whatever follows is read as after one).
  void SubObject(const Line& sobj) {
    afterMesh_ = true;
    const char* p = sobj.text.data();
    const char* end = p + sobj.text.size();
    int64_t mid = 0, nv = 0, nf = 0;
    if (!(detail::ScanLiteral(p, end, "SObj: MID") && detail::ScanInt(p, end, mid) && detail::ScanLiteral(p, end, ", Verts") &&
          detail::ScanInt(p, end, nv) && detail::ScanLiteral(p, end, ", Faces") && detail::ScanInt(p, end, nf))) {
      Add(Code::BadLine, sobj, "sub-object line not in the form \"SObj: MID %d, Verts %d, Faces %d\"");
      return;
    }
    countsOk_ = true;
    if (nv < 0 || nf < 0) {
      Add(Code::NegativeCount, sobj, "negative count (Verts " + std::to_string(nv) + ", Faces " + std::to_string(nf) + ")");
      countsOk_ = false;
    } else if (nv > 2147483647 / 12 || nf > 2147483647 / 12) {
      Add(Code::CountTooLarge, sobj, "counts too large for the converter's arrays (Verts " + std::to_string(nv) + ", Faces " +
                                         std::to_string(nf) + ")");
      countsOk_ = false;
    }
    sobj_ = sobj;
    mid_ = mid;
    nv_ = nv;
    nf_ = nf;
    state_ = State::AwaitMaterial;
  }

  void AwaitMaterial(const Line& line, const RawLine& raw) {
    if (!detail::StartsWithNoCase(line.text, "Material")) {
      if (detail::StartsWithNoCase(line.text, "sobj:") || detail::StartsWithNoCase(line.text, "NodeName:"))
        Add(Code::MissingMaterial, line, "the sub-object of line " + std::to_string(sobj_.line) +
                                             " has no material line before this one; the converter skips it");
      else
        Add(Code::UnknownLine, line, "line between a sub-object line and its material line: \"" + detail::Excerpt(line.text) + "\"");
      return;
    }
    MaterialLine(line);
    state_ = State::Body;
    afterMesh_ = true;
    if (!countsOk_) return;

    Mesh mesh;
    mesh.name = node_;
    mesh.node = static_cast<int64_t>(model_.nodes.size()) - 1;
    mesh.offset = sobj_.offset;
    mesh.line = sobj_.line;
    mesh.materialId = static_cast<int>(mid_);
    mesh.falloff = falloff_;
    mesh.blend = blend_;
    mesh.materialFlags = flags_;
    mesh.texture = texture_;
    mesh.hasUv = map1_ != 0;
    mesh.hasColour = blend_ > 0.0f;
    mesh.vertexCount = static_cast<uint64_t>(nv_);
    mesh.faceCount = static_cast<uint64_t>(nf_);
    mesh.recordFlags = (mesh.hasUv ? format_facts::kMobFlagTexCoords : 0u) | (mesh.hasColour ? format_facts::kMobFlagColours : 0u);
    model_.meshes.push_back(std::move(mesh));
    remaining_ = static_cast<uint64_t>(nv_) + static_cast<uint64_t>(nf_);
    if (deferred_ || (!countsOnly_ && raw.next >= chunkBase_ && !chunk_.empty())) {
      // Walk past the block's lines; their values are read later.
      BlockJob job;
      job.mesh = model_.meshes.size() - 1;
      job.sobj = sobj_;
      job.start = raw.next;
      job.line = raw.line;
      job.inLine = raw.split;
      job.findings.cap = options_.maxFindings;
      (deferred_ ? jobs_ : chunkJobs_).push_back(std::move(job));
      pending_ = !deferred_ && remaining_ > 0;
    } else {
      blockFindings_ = BlockFindings{};
      blockFindings_.cap = options_.maxFindings;
      block_.emplace(model_.meshes.back(), sobj_, blockFindings_, !countsOnly_, keep_, Room(raw.next));
    }
    if (remaining_ > 0) state_ = State::Block;
    else if (block_) EndBlock();
  }

  // What a block's arrays may reserve: no more than the rest of the file can
  // hold (a line has at least a line end).
  uint64_t Room(uint64_t from) const { return size_ ? (*size_ > from ? *size_ - from : 0) / 2 + 1 : 4096; }

  void BlockLine(const Line& line) {
    if (block_) block_->Data(line);
    if (--remaining_ > 0) return;
    if (block_) EndBlock();
    pending_ = false;
    state_ = State::Body;
  }

  void EndBlock() {
    findings_.Block(blockFindings_);
    block_.reset();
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
      Add(Code::ValuesMissing, line, "material line supplies " + std::to_string(got) + " of its 5 values; the others keep the previous sub-object's");
  }

  // The blocks left for after the structure pass: on several threads for a
  // large file; their findings then join the structure pass's in file order.
  void ReadDeferredBlocks() { RunJobs(jobs_, whole_, 0, true); }

  // Reads `jobs` from `bytes` (at file offset `base`), then adds their
  // findings in file order.
  void RunJobs(std::vector<BlockJob>& jobs, std::string_view bytes, uint64_t base, bool to_end) {
    if (jobs.empty()) return;
    unsigned threads = options_.threads;
    if (threads == 0) {
      threads = std::max(1u, std::min(std::thread::hardware_concurrency(), 8u));
      if (jobs.size() < 64 || bytes.size() < (8u << 20)) threads = 1;
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < jobs.size();)
        BlockWalker(jobs[k], model_.meshes[jobs[k].mesh], !countsOnly_, keep_, bytes, base, to_end);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    for (BlockJob& j : jobs) findings_.Block(j.findings);
  }

  Model model_;
  const ReadOptions options_;
  const std::optional<uint64_t> size_;
  const std::string_view whole_;
  const bool deferred_;
  const bool keep_;
  const bool countsOnly_;
  OrderedFindings findings_;
  detail::LineFeed<MotReader> feed_;
  State state_ = State::BeforeHeader;
  bool afterMesh_ = false;
  bool truncated_ = false;
  uint64_t lastSplitLine_ = 0;

  // The sub-object being read.
  Line sobj_;
  bool countsOk_ = false;
  int64_t mid_ = 0, nv_ = 0, nf_ = 0;
  uint64_t remaining_ = 0;  // its data lines still to come
  std::optional<BlockState> block_;
  BlockFindings blockFindings_;
  std::vector<BlockJob> jobs_;
  // Streaming: the bytes of the current Feed, and the blocks begun in them.
  std::string_view chunk_;
  uint64_t chunkBase_ = 0;
  std::vector<BlockJob> chunkJobs_;
  bool pending_ = false;  // the last of chunkJobs_ is not complete yet

  // Carried from line to line.
  std::string node_;
  std::string texture_;
  float falloff_ = 0, blend_ = 0;
  int64_t map1_ = 0;
  uint32_t flags_ = 0;
};

}  // namespace

std::unique_ptr<TextReader::Impl> NewMotReader(const ReadOptions& options, std::optional<uint64_t> size) {
  return std::make_unique<MotReader>(options, size);
}

Model ReadMot(std::string_view bytes, const ReadOptions& options) {
  MotReader reader(options, bytes.size(), bytes, true);
  reader.Feed(bytes);
  return reader.Finish();
}

}  // namespace formats

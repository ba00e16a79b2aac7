// The MSK file: comment lines, "MSKVersion4", the max objects' counts,
// vertices and normal groups, the sub-object blocks, the bounds line and the
// exporter's leak report. The sections come in a fixed order; a section that
// cannot be read ends the reading (what follows cannot be placed).
//
// The reader takes one line at a time as the bytes come (TextReader): each
// section is a state, and a line is handed to the state the previous lines
// left it in.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "format_facts/msk.h"
#include "format_facts/triangle.h"
#include "internal.h"
#include "text_reader.h"

namespace formats {
namespace {

using detail::RawLine;
using detail::Sink;

// Where a finding points: a line, or the end of the file.
struct Pos {
  // These defaults mean no position. Add takes a Pos whose `valid` is false as the end of the file
  // and uses the feed's offset and the line after its last one.
  uint64_t offset = 0;
  uint64_t line = 0;
  bool valid = false;
};

Pos At(const RawLine& l) { return Pos{l.offset, l.line, true}; }

// The max objects' vertices, which the sub-object blocks refer to by global
// index. With keepArrays they are Model::vertices; otherwise up to
// kMemoryPages pages stay in memory and the rest go to a temporary file, read
// back a page at a time, so that a large file needs bounded memory. When no
// temporary file can be made they all stay in memory.
class VertexTable {
 public:
  // `keep` is borrowed and must outlive the table; when it is null the table holds the vertices
  // itself. An empty `scratch` makes SpillOldPages fall back to std::tmpfile.
  VertexTable(std::vector<Vec3>* keep, std::function<std::FILE*()> scratch) : keep_(keep), scratch_(std::move(scratch)) {}
  ~VertexTable() {
    // The table owns the file whichever way it was opened. Closing a std::tmpfile also deletes it.
    if (file_) std::fclose(file_);
  }
  // A copy would close the same FILE a second time, so copying is ruled out, and with it copying
  // of the reader that holds the table.
  VertexTable(const VertexTable&) = delete;
  VertexTable& operator=(const VertexTable&) = delete;

  void Append(const Vec3& v) {
    if (keep_) {
      keep_->push_back(v);
      return;
    }
    const uint64_t page = size_ / kPage;
    // True just when size_ is a multiple of kPage, so each page is full before the next one
    // starts: vertex 65535 is the last of page 0 and vertex 65536 opens page 1. Reserving the
    // whole page up front avoids regrowth while it fills.
    if (page == pages_.size()) {
      pages_.emplace_back();
      pages_.back().reserve(kPage);
      SpillOldPages();
    }
    pages_.back().push_back(v);
    ++size_;
  }

  // size_ is not advanced when the vertices go to `keep_`, so the size has to come from there in
  // that case.
  uint64_t size() const { return keep_ ? keep_->size() : size_; }

  // The caller must keep i below size(); nothing is checked here. Vertex 70000 is entry 4464 of
  // page 1. An empty page marks one that was written out, and it is served from the one-page
  // cache, so neighbouring references to the same page cost a single read.
  Vec3 Get(uint64_t i) {
    if (keep_) return (*keep_)[static_cast<size_t>(i)];
    const uint64_t page = i / kPage;
    const size_t in = static_cast<size_t>(i % kPage);
    if (!pages_[page].empty()) return pages_[page][in];
    if (cachedPage_ != page) Load(page);
    return cache_[in];
  }

 private:
  static constexpr uint64_t kPage = 65536;      // vertices: 768 KiB
  static constexpr size_t kMemoryPages = 16;    // 12 MiB in memory at most

  // Writes the oldest page still in memory to the file once more pages than
  // kMemoryPages are held.
  void SpillOldPages() {
    // After one failure no further page is written, and the table simply grows in memory. With 17
    // pages held the oldest goes out. pages_ keeps its empty slot, so each later page pushes out
    // one more and 16 stay in memory.
    if (pages_.size() <= kMemoryPages || failed_) return;
    if (!file_) {
      file_ = scratch_ ? scratch_() : std::tmpfile();
      if (!file_) {
        failed_ = true;
        return;
      }
    }
    std::vector<Vec3>& old = pages_[spilled_];
    // Pages are written in order and full, so page n starts at byte n * 786432 and Load can
    // compute its place without an index.
    if (std::fseek(file_, static_cast<long>(spilled_ * kPage * sizeof(Vec3)), SEEK_SET) != 0 ||
        std::fwrite(old.data(), sizeof(Vec3), old.size(), file_) != old.size()) {
      failed_ = true;  // this page and the ones after it stay in memory
      return;
    }
    // The swap gives the page's memory back, which clear() would not do, and leaves the vector
    // empty, which is what Get looks for. It must come after the write has succeeded.
    std::vector<Vec3>().swap(old);
    ++spilled_;
  }

  // Only called for pages below spilled_, so file_ is open and the page was written in full.
  void Load(uint64_t page) {
    cache_.resize(kPage);
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kPage, size_ - page * kPage));
    // C requires a flush or a seek between writing and reading the same stream. Unlike faults in
    // the MSK text, which become findings, a failed read here throws, because the positions are
    // lost and the reader cannot go on.
    if (std::fflush(file_) != 0 || std::fseek(file_, static_cast<long>(page * kPage * sizeof(Vec3)), SEEK_SET) != 0 ||
        std::fread(cache_.data(), sizeof(Vec3), count, file_) != count)
      throw std::runtime_error("cannot read back the temporary file of MSK vertices");
    // Set only once the read has succeeded, so a failed load does not pass for a cached page.
    cachedPage_ = page;
  }

  std::vector<Vec3>* keep_;
  std::function<std::FILE*()> scratch_;
  std::vector<std::vector<Vec3>> pages_;  // empty once written to the file
  uint64_t size_ = 0;
  std::FILE* file_ = nullptr;
  bool failed_ = false;
  size_t spilled_ = 0;  // pages [0, spilled_) are in the file
  std::vector<Vec3> cache_;
  // No page has this number, so the first Get of a written page loads it.
  uint64_t cachedPage_ = UINT64_MAX;
};

// The control flow is a state machine: OnLine hands the line to the handler of state_, and the
// handler sets the next state directly, through Expect, or through Go when a list is complete.
// Faults that leave the later lines in place are reported and reading goes on; the others call
// Stop, after which lines are ignored. The object holds pointers into itself (list_, the table's
// vertices), so it must stay where it was built.
class MskReader final : public TextReader::Impl {
 public:
  MskReader(const ReadOptions& options, std::optional<uint64_t> size)
      : options_(options), size_(size), keep_(options.keepArrays && !options.countsOnly), countsOnly_(options.countsOnly),
        sink_(model_, options_), feed_(*this, 0, true), table_(keep_ ? &model_.vertices : nullptr, options.scratchFile) {
    model_.format = Format::Msk;
  }

  void Feed(std::string_view bytes) override { feed_.Feed(bytes.data(), bytes.size()); }

  Model Finish() override {
    // The feed is finished first because End judges the file by state_ and the counters, which
    // must already reflect the last line. A stopped reader has reported its reason and gets no
    // second finding for the end of the file.
    feed_.Finish();
    if (state_ != State::Stopped) End();
    model_.fileSize = feed_.offset();
    // The model is a member, so without the move it would be copied. The reader is spent
    // afterwards.
    return std::move(model_);
  }

  // ---- LineFeed's sink
  bool Stopped() const { return state_ == State::Stopped; }

  // Counting only, the vertex lines of both kinds and the face lines are
  // just counted, unless one begins as the line that would end them early.
  uint64_t Skippable() const {
    // The number returned never goes past the current section, so Skipped can land exactly on its
    // end but not jump over the keyword line that follows. Zero means that each line must be
    // handed to OnLine.
    if (!countsOnly_) return 0;
    switch (state_) {
      case State::Vertices: return vertexTotal_ - vertexIndex_;
      case State::BlockVertices: return mesh_.vertexCount - blockIndex_;
      case State::BlockFaces: return mesh_.vertexCount + mesh_.faceCount - blockIndex_;
      default: return 0;
    }
  }
  // These are the first characters of the lines that Vertex and EndsBlock look for:
  // "MaxObjNCount:", "NodeName:" and ";MinMax:". If one of those checks gains another keyword, its
  // first character has to be added here.
  bool Telling(char c) const { return state_ == State::Vertices ? c == 'M' : c == 'N' || c == ';'; }
  void Skipped(uint64_t n) {
    // Skipped lines move the same index that the line handlers move, and the same Next method then
    // decides whether the section is complete.
    if (state_ == State::Vertices) {
      vertexIndex_ += n;
      return VerticesNext();
    }
    blockIndex_ += n;
    BlockNext();
  }

  void OnLine(const RawLine& l) {
    switch (state_) {
      case State::Preamble: return Preamble(l);
      case State::Expect: return Expected(l);
      case State::List: return ListMore(l);
      case State::Vertices: return Vertex(l);
      case State::Normals: return NormalLine(l);
      case State::Blocks: return NextBlock(l);
      case State::BlockVertices: return BlockVertex(l);
      case State::BlockFaces: return BlockFace(l);
      case State::Tail: return Tail(l);
      case State::Leaks: return Leak(l);
      case State::Stopped: return;
    }
  }

 private:
  enum class State { Preamble, Expect, List, Vertices, Normals, Blocks, BlockVertices, BlockFaces, Tail, Leaks, Stopped };
  // What an expected keyword line or a finished list leads to.
  enum class Step {
    // The plain names are reached from a keyword line and the Done names from a completed list.
    NumMaxObjects, VertexCounts, VertexCountsDone, NormalCounts, NormalCountsDone, NormalFaceCounts, NormalFaceCountsDone,
    NormalFacesDone, ObjectCount, MaxObjIndex, SObj, Material,
  };

  // Final: no handler runs after this, so the model keeps what was read up to here.
  void Stop() { state_ = State::Stopped; }

  void Add(Code code, const Pos& at, std::string message) {
    if (!at.valid) {
      sink_.Add(code, feed_.offset(), feed_.line() + 1, std::move(message));
      return;
    }
    sink_.Add(code, at.offset, at.line, std::move(message));
  }

  // Bytes after the line `l`; none when the file's size is not known.
  bool Exceeds(uint64_t need, uint64_t per, const RawLine& l) const {
    // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 100 bytes
    // left and 6 per item, 16 items pass and 17 do not. Without a known size this returns false,
    // and counts are then only borne out by the lines that follow.
    return size_ && need > (*size_ > l.next ? *size_ - l.next : 0) / per;
  }

  // The state the end of the file finds the reader in.
  void End() {
    // Left invalid on purpose, so that Add places these findings at the end of the file.
    const Pos eof;
    switch (state_) {
      case State::Preamble:
        sink_.Add(Code::NoHeader, 0, 0, "no \"MSKVersion4\" line");
        break;
      case State::Expect:
        Add(Code::Truncated, eof, std::string("the file ends before the ") + expectWhat_);
        break;
      case State::List:
        // A list that breaks off is reported at its last line, held in cur_, since that is where
        // the entries run out.
        Add(Code::CountMismatch, cur_, std::string("the ") + listWhat_ + " holds " + std::to_string(list_->size()) + " entries, " +
                                           std::to_string(listN_) + " expected");
        break;
      case State::Vertices:
        Add(Code::Truncated, eof, "the file ends after " + std::to_string(vertexIndex_) + " of " + std::to_string(vertexTotal_) +
                                      " vertex lines");
        break;
      case State::Normals:
        Add(Code::Truncated, eof, "the file ends inside the normal groups");
        break;
      case State::Blocks:
      case State::Tail:
        Add(Code::Truncated, eof, "the file ends before the bounds line");
        break;
      case State::BlockVertices:
      case State::BlockFaces:
        Add(Code::Truncated, eof, "the file ends inside the sub-object of line " + std::to_string(sobjLine_.line));
        break;
      case State::Leaks:
      case State::Stopped:
        break;
    }
    Stop();
  }

  // ---- preamble and keyword lines
  void Preamble(const RawLine& l) {
    std::string_view t = l.text;
    // The header must be the whole line. Other lines that are neither comments nor blank are
    // reported, but the search for the header goes on.
    if (t == "MSKVersion4") {
      model_.header = true;
      return Expect("NumMaxObjects:", "max-object count", Step::NumMaxObjects);
    }
    if (!t.empty() && t[0] == ';') return;
    if (t.find_first_not_of(" \t") == std::string_view::npos) return;
    Add(Code::UnknownLine, At(l), "line before \"MSKVersion4\": \"" + detail::Excerpt(t) + "\"");
  }

  // The pointers are stored, not the text, so the arguments must live as long as the reader; the
  // callers pass string literals.
  void Expect(const char* keyword, const char* what, Step then) {
    expectKeyword_ = keyword;
    expectWhat_ = what;
    expectThen_ = then;
    state_ = State::Expect;
  }

  void Expected(const RawLine& l) {
    // cur_ is set before the step runs, because the steps started from Go report at cur_ without
    // setting it themselves.
    cur_ = At(l);
    std::string_view keyword = expectKeyword_;
    if (l.text.substr(0, keyword.size()) != keyword) {
      Add(Code::BadLine, cur_, std::string("expected the ") + expectWhat_ + " (\"" + std::string(keyword) + "\"), found \"" +
                                   detail::Excerpt(l.text) + "\"");
      return Stop();
    }
    // The same line is passed on, as its values stand behind the keyword.
    Go(expectThen_, &l);
  }

  // ---- lists of integers that start on a keyword line and may go on over the
  // following lines (the writer puts 16 on a line)
  void List(const RawLine& l, size_t skip, uint64_t n, std::vector<int64_t>& out, const char* what, Step then) {
    // `out` must be a member, since list_ keeps its address until the list is complete, possibly
    // many lines later. The remaining arguments are stored for the same reason.
    out.clear();
    list_ = &out;
    listN_ = n;
    listWhat_ = what;
    listThen_ = then;
    ScanList(l, skip);
  }

  void ScanList(const RawLine& l, size_t skip) {
    cur_ = At(l);
    const char* p = l.text.data() + skip;
    const char* e = l.text.data() + l.text.size();
    std::vector<int64_t>& out = *list_;
    // Stops as soon as listN_ entries are held. A list of 20 with 16 on the first line leaves this
    // loop twice: first with the line used up, which sets State::List, then with all 20 held,
    // which leads to Go. A list of 0 entries never enters it and completes on its keyword line.
    while (out.size() < listN_) {
      int64_t v;
      if (detail::ScanInt(p, e, v)) {
        out.push_back(v);
        continue;
      }
      detail::SkipSpace(p, e);
      if (p != e) {
        Add(Code::BadLine, cur_, std::string("unreadable entry in the ") + listWhat_ + ": \"" +
                                     detail::Excerpt(std::string_view(p, static_cast<size_t>(e - p))) + "\"");
        return Stop();
      }
      state_ = State::List;  // the list goes on in the next line only if that line holds numbers
      return;
    }
    // The count is reached, so only white space may remain. A surplus entry means the count and
    // the list disagree, and everything sized by them would be misplaced.
    const char* q = p;
    detail::SkipSpace(q, e);
    if (q != e) {
      Add(Code::CountMismatch, cur_, std::string("the ") + listWhat_ + " holds more than the " + std::to_string(listN_) + " entries expected");
      return Stop();
    }
    Go(listThen_, &l);
  }

  void ListMore(const RawLine& l) {
    // Without this check the next section's keyword line would be reported as an unreadable entry,
    // when in fact the list is too short. cur_ still points at the last line of the list.
    if (!StartsNumber(l.text)) {
      Add(Code::CountMismatch, cur_, std::string("the ") + listWhat_ + " holds " + std::to_string(list_->size()) + " entries, " +
                                         std::to_string(listN_) + " expected");
      return Stop();
    }
    ScanList(l, 0);
  }

  static bool StartsNumber(std::string_view t) {
    size_t i = t.find_first_not_of(" \t");
    return i != std::string_view::npos && ((t[i] >= '0' && t[i] <= '9') || t[i] == '-' || t[i] == '+');
  }

  // Carries on after an expected line (`l` is that line) or a finished list
  // (`l` is its last line).
  void Go(Step step, const RawLine* l) {
    switch (step) {
      case Step::NumMaxObjects: return NumMaxObjects(*l);
      // The numbers 13 and 14 in these steps are the lengths of the keywords Expected has just
      // matched, so scanning starts right behind the colon. Changing a keyword means changing its
      // number too.
      case Step::VertexCounts: return List(*l, 13, maxCount_, counts_, "vertex-count line", Step::VertexCountsDone);
      case Step::VertexCountsDone: return VertexCountsDone(*l);
      case Step::NormalCounts: return List(*l, 13, model_.maxObjects.size(), counts_, "normal-count line", Step::NormalCountsDone);
      case Step::NormalCountsDone: return Expect("MaxObjNFCount:", "normal-face-count line", Step::NormalFaceCounts);
      case Step::NormalFaceCounts:
        return List(*l, 14, model_.maxObjects.size(), faceCounts_, "normal-face-count line", Step::NormalFaceCountsDone);
      // The step and the method of similar name differ: the method NormalCountsDone needs both
      // lists, so it runs only after the normal-face counts. The step NormalCountsDone merely asks
      // for that second line.
      case Step::NormalFaceCountsDone: return NormalCountsDone(*l);
      case Step::NormalFacesDone: return NormalFacesDone();
      case Step::ObjectCount: return ObjectCount(*l);
      case Step::MaxObjIndex: return MaxObjIndex(*l);
      case Step::SObj: return SObjLine(*l);
      case Step::Material: return MaterialLine(*l);
    }
  }

  // ---- counts and vertices
  void NumMaxObjects(const RawLine& l) {
    // Skips the 14 characters of "NumMaxObjects:".
    const char* p = l.text.data() + 14;
    int64_t m = 0;
    if (!detail::ScanInt(p, l.text.data() + l.text.size(), m)) {
      Add(Code::BadLine, cur_, "max-object count line without its number");
      return Stop();
    }
    if (m < 0) {
      Add(Code::NegativeCount, cur_, "max-object count " + std::to_string(m));
      return Stop();
    }
    // Each max object needs at least " 0" on each of the three count lines.
    if (Exceeds(static_cast<uint64_t>(m), 6, l)) {
      Add(Code::CountTooLarge, cur_, "max-object count " + std::to_string(m) + " exceeds what the rest of the file can hold");
      return Stop();
    }
    maxCount_ = static_cast<uint64_t>(m);
    // Without the file's size the count is trusted only as far as the
    // vertex-count line bears it out.
    if (size_) model_.maxObjects.resize(static_cast<size_t>(m));
    // maxCount_ is the length the vertex-count list must have, which VertexCountsDone then relies
    // on to size the max objects.
    Expect("MaxObjVCount:", "vertex-count line", Step::VertexCounts);
  }

  void VertexCountsDone(const RawLine& l) {
    // counts_ is used again for the normal counts, so the vertex counts have to be copied into the
    // max objects here.
    model_.maxObjects.resize(counts_.size());
    uint64_t total = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] < 0) {
        Add(Code::NegativeCount, cur_, "vertex count " + std::to_string(counts_[i]) + " of max object " + std::to_string(i));
        return Stop();
      }
      model_.maxObjects[i].vertexCount = static_cast<uint64_t>(counts_[i]);
      // firstVertex is the running sum of the counts before it: counts 4, 0 and 3 give first
      // vertices 0, 4 and 4 and a total of 7. The blocks' global references are checked against
      // these ranges.
      model_.maxObjects[i].firstVertex = total;
      total += static_cast<uint64_t>(counts_[i]);
    }
    // A vertex line has at least 6 bytes ("\t0 0 0").
    if (Exceeds(total, 6, l)) {
      Add(Code::CountTooLarge, cur_, std::to_string(total) + " vertices exceed what the rest of the file can hold");
      return Stop();
    }
    vertexTotal_ = total;
    if (keep_) model_.vertices.reserve(static_cast<size_t>(total));
    VerticesNext();
  }

  void VerticesNext() {
    // Asked after each vertex line and once before the first, so a file with no vertices goes
    // straight on to the normal counts.
    if (vertexIndex_ < vertexTotal_) {
      state_ = State::Vertices;
      return;
    }
    Expect("MaxObjNCount:", "normal-count line", Step::NormalCounts);
  }

  void Vertex(const RawLine& l) {
    if (countsOnly_) {
      // Values are not scanned when only counting, so the keyword has to be looked for first. In
      // the full reading it is enough to look once the numbers have failed.
      if (l.text.substr(0, 13) == "MaxObjNCount:") return VertexCountMismatch(l);
      ++vertexIndex_;
      return VerticesNext();
    }
    const char* p = l.text.data();
    const char* e = p + l.text.size();
    Vec3 v;
    int got = 0;
    // `++got` is always true here and only counts, so the chain stops at the first coordinate that
    // cannot be read and `got` tells how many came before it.
    if (detail::ScanFloat(p, e, v.x) && ++got && detail::ScanFloat(p, e, v.y) && ++got && detail::ScanFloat(p, e, v.z)) ++got;
    if (got < 3) {
      if (l.text.substr(0, 13) == "MaxObjNCount:") return VertexCountMismatch(l);
      Add(Code::ValuesMissing, At(l), "vertex line supplies " + std::to_string(got) + " of its 3 coordinates");
    }
    // Only the first 16 such vertices are reported, so a broken export does not flood the
    // findings.
    if (!detail::Finite(v) && badVertices_++ < 16) Add(Code::NonFinite, At(l), "vertex with a NaN or infinite coordinate");
    // A short or non-finite vertex is appended all the same, because leaving it out would shift
    // the global index of every vertex after it.
    table_.Append(v);
    const uint64_t i = vertexIndex_++;
    // Vertices arrive in index order, so object_ only ever moves forward. The loop also passes max
    // objects without vertices: with counts 4, 0 and 3, vertex 4 moves it from object 0 past
    // object 1 to object 2.
    auto& objects = model_.maxObjects;
    while (object_ < objects.size() && i >= objects[object_].firstVertex + objects[object_].vertexCount) ++object_;
    if (object_ < objects.size()) objects[object_].bounds.Add(v);
    VerticesNext();
  }

  void VertexCountMismatch(const RawLine& l) {
    Add(Code::CountMismatch, At(l), "the vertex counts add up to " + std::to_string(vertexTotal_) + ", " + std::to_string(vertexIndex_) +
                                        " vertex lines precede this line");
    Stop();
  }

  // ---- normal groups
  void NormalCountsDone(const RawLine& l) {
    const uint64_t m = model_.maxObjects.size();
    uint64_t total = 0;
    // Both lists have exactly m entries here, since ScanList goes on only when the expected number
    // is reached.
    for (size_t i = 0; i < m; ++i) {
      if (counts_[i] < 0 || faceCounts_[i] < 0) {
        Add(Code::NegativeCount, cur_, "normal count " + std::to_string(counts_[i]) + " / face count " + std::to_string(faceCounts_[i]) +
                                           " of max object " + std::to_string(i));
        return Stop();
      }
      MaxObject& mo = model_.maxObjects[i];
      mo.normalCount = static_cast<uint64_t>(counts_[i]);
      mo.normalFaceCount = static_cast<uint64_t>(faceCounts_[i]);
      // Normals are numbered across all max objects, like the vertices, so this is again a running
      // sum.
      mo.firstNormal = total;
      total += mo.normalCount;
    }
    if (Exceeds(total, 4, l)) {
      Add(Code::CountTooLarge, cur_, std::to_string(total) + " normals exceed what the rest of the file can hold");
      return Stop();
    }
    normalTotal_ = total;
    // One entry per max object. BlocksDone uses the same index for maxFace_ and for
    // model_.maxObjects.
    maxFace_.assign(m, MaxFace{});
    normalObject_ = 0;
    normalIndex_ = 0;
    listed_ = 0;
    NormalsNext();
  }

  // The next normal line, or the end of a max object's normals.
  void NormalsNext() {
    auto& objects = model_.maxObjects;
    // Loops because max objects without normals take no lines and are passed at once. When one is
    // finished, the faces its normals listed are compared with its declared count, and both
    // counters start again from zero.
    while (normalObject_ < objects.size()) {
      const MaxObject& mo = objects[normalObject_];
      if (normalIndex_ < mo.normalCount) {
        state_ = State::Normals;
        return;
      }
      if (listed_ != mo.normalFaceCount)
        Add(Code::CountMismatch, cur_, "max object " + std::to_string(normalObject_) + "'s normals list " + std::to_string(listed_) +
                                           " faces, its normal-face count says " + std::to_string(mo.normalFaceCount));
      ++normalObject_;
      normalIndex_ = 0;
      listed_ = 0;
    }
    Expect("# Objects:", "sub-object count", Step::ObjectCount);
  }

  void NormalLine(const RawLine& l) {
    cur_ = At(l);
    const char* p = l.text.data();
    const char* e = p + l.text.size();
    int64_t index = 0, length = 0;
    if (!detail::ScanInt(p, e, index) || !detail::ScanInt(p, e, length)) {
      // An unreadable line that is really the next section's keyword means too few normals, which
      // is a different finding from a malformed line.
      if (l.text.substr(0, 10) == "# Objects:")
        Add(Code::CountMismatch, cur_, "the normal counts add up to " + std::to_string(normalTotal_) + "; fewer normal lines precede this line");
      else
        Add(Code::BadLine, cur_, "normal line without its index and face count");
      return Stop();
    }
    const MaxObject& mo = model_.maxObjects[normalObject_];
    const uint64_t expect = mo.firstNormal + normalIndex_;
    // The number in the line is only checked. The position in the file decides which normal this
    // is, so a wrong number is reported and reading goes on.
    if (index < 0 || static_cast<uint64_t>(index) != expect)
      Add(Code::CountMismatch, cur_, "normal line numbered " + std::to_string(index) + " where " + std::to_string(expect) + " is due");
    // Each listed face takes at least one byte, so the count cannot exceed this line plus what
    // follows it. This comes before List, which would otherwise ask for that many entries.
    if (length < 0 || (size_ && static_cast<uint64_t>(length) > (*size_ > l.next ? *size_ - l.next : 0) + l.text.size())) {
      Add(Code::CountTooLarge, cur_, "normal face count " + std::to_string(length));
      return Stop();
    }
    // The face list may run over several lines and ScanList moves cur_ along, so the line where
    // the normal starts is kept for the findings about its faces.
    normalFirst_ = cur_;
    List(l, static_cast<size_t>(p - l.text.data()), static_cast<uint64_t>(length), faces_, "normal's face list", Step::NormalFacesDone);
  }

  void NormalFacesDone() {
    const size_t o = normalObject_;
    // All entries count towards the declared number, also those equal to kMskNone, which the range
    // check below skips.
    listed_ += faces_.size();
    if (!countsOnly_) {
      // The triangle counts are not known until the blocks are read, so only the largest face
      // number of each max object is kept. If that one is in range, all smaller ones are too, and
      // memory does not grow with the number of normals.
      for (int64_t f : faces_) {
        if (f == format_facts::kMskNone) continue;
        if (f < 0) {
          Add(Code::NormalOutOfRange, normalFirst_, "normal face number " + std::to_string(f));
        } else if (!maxFace_[o].seen || static_cast<uint64_t>(f) > maxFace_[o].value) {
          maxFace_[o] = MaxFace{static_cast<uint64_t>(f), normalFirst_, true};
        }
      }
    }
    if (keep_) {
      NormalGroup g;
      g.maxObject = static_cast<uint32_t>(o);
      // Negative numbers are stored as kMskNone, so that the cast does not turn them into large
      // face numbers.
      for (int64_t f : faces_) g.faces.push_back(static_cast<uint32_t>(f < 0 ? format_facts::kMskNone : f));
      model_.normals.push_back(std::move(g));
    }
    ++normalIndex_;
    NormalsNext();
  }

  // ---- sub-object blocks
  static std::string_view Quoted(std::string_view s) {
    // Takes the text between the first and the last quote, so a name may itself hold quotes: "a"b"
    // yields a"b. Without a pair of quotes the whole text is returned.
    size_t a = s.find('"');
    size_t b = s.rfind('"');
    if (a == std::string_view::npos || b <= a) return s;
    return s.substr(a + 1, b - a - 1);
  }

  void ObjectCount(const RawLine& l) {
    const char* p = l.text.data() + 10;
    int64_t n = 0;
    if (!detail::ScanInt(p, l.text.data() + l.text.size(), n) || n < 0) {
      Add(Code::BadLine, cur_, "sub-object count line without a count");
      return Stop();
    }
    // The count is only recorded. Blocks are read for as long as "NodeName:" lines come, and
    // BlocksDone compares the two numbers.
    model_.declaredObjects = n;
    countLine_ = cur_;
    state_ = State::Blocks;
  }

  void NextBlock(const RawLine& l) {
    if (l.text.substr(0, 9) != "NodeName:") {
      // This line is the first after the blocks, so the checks over all blocks run now, and the
      // line itself still has to be read as the bounds line.
      BlocksDone();
      state_ = State::Tail;
      return Tail(l);
    }
    cur_ = At(l);
    // BlockNext moved the previous mesh into the model, so each block starts from a fresh one.
    mesh_ = Mesh{};
    mesh_.name = std::string(Quoted(l.text.substr(9)));
    mesh_.offset = l.offset;
    // Whether the name fits is known only after the index line, by which time cur_ has moved on.
    nodeLine_ = cur_;
    Expect("MaxObjIndex:", "max-object index", Step::MaxObjIndex);
  }

  void MaxObjIndex(const RawLine& l) {
    const char* p = l.text.data() + 12;
    int64_t index = -1;
    // Stopping here lets the later steps use mesh_.maxObject as an index into model_.maxObjects
    // without checking it again.
    if (!detail::ScanInt(p, l.text.data() + l.text.size(), index) || index < 0 ||
        static_cast<uint64_t>(index) >= model_.maxObjects.size()) {
      Add(Code::IndexOutOfRange, cur_, "max-object index " + std::to_string(index) + " outside the " +
                                           std::to_string(model_.maxObjects.size()) + " max objects");
      return Stop();
    }
    // An equal index is fine, as one max object may have several sub-objects. Only a step
    // backwards is reported.
    if (index < lastIndex_)
      Add(Code::OrderMismatch, cur_, "sub-object of max object " + std::to_string(index) + " after one of max object " + std::to_string(lastIndex_));
    lastIndex_ = index;
    MaxObject& mo = model_.maxObjects[static_cast<size_t>(index)];
    // The first block of a max object gives it its name and later blocks must repeat it. The
    // triangle test tells a max object not yet named from one whose earlier block had an empty
    // name.
    if (mo.name.empty() && mo.triangles == 0) mo.name = mesh_.name;
    else if (mo.name != mesh_.name)
      Add(Code::NameMismatch, nodeLine_, "node name \"" + mesh_.name + "\" for max object " + std::to_string(index) + ", named \"" + mo.name + "\" before");
    mesh_.maxObject = static_cast<int>(index);
    Expect("SObj:", "sub-object sizes line", Step::SObj);
  }

  void SObjLine(const RawLine& l) {
    mesh_.line = l.line;
    const char* p = l.text.data();
    const char* e = p + l.text.size();
    int64_t nv = 0, nf = 0;
    if (!(detail::ScanLiteral(p, e, "SObj: Verts") && detail::ScanInt(p, e, nv) && detail::ScanLiteral(p, e, ", Faces") &&
          detail::ScanInt(p, e, nf))) {
      Add(Code::BadLine, cur_, "sub-object line not in the form \"SObj: Verts %d, Faces %d\"");
      return Stop();
    }
    if (nv < 0 || nf < 0) {
      Add(Code::NegativeCount, cur_, "sub-object with " + std::to_string(nv) + " vertices and " + std::to_string(nf) + " faces");
      return Stop();
    }
    // Neither number is negative, so each is below 2^63 and their unsigned sum cannot wrap around.
    if (Exceeds(static_cast<uint64_t>(nv) + static_cast<uint64_t>(nf), 6, l)) {
      Add(Code::CountTooLarge, cur_, "sub-object counts exceed what the rest of the file can hold");
      return Stop();
    }
    // Kept because mismatches in the sub-object's size and its degenerate triangles are reported
    // after many more lines, by which time cur_ no longer marks this line.
    sobjLine_ = cur_;
    mesh_.vertexCount = static_cast<uint64_t>(nv);
    mesh_.faceCount = static_cast<uint64_t>(nf);
    Expect("Material ", "material line", Step::Material);
  }

  void MaterialLine(const RawLine& l) {
    Mesh& mesh = mesh_;
    const char* p = l.text.data() + 9;
    const char* e = l.text.data() + l.text.size();
    uint32_t words[5] = {};
    // Scanning stops at the first value that fails, and the words after it stay 0. The line is
    // then reported, but the block is still read.
    bool ok = detail::ScanFloat(p, e, mesh.falloff) && detail::ScanFloat(p, e, mesh.blend);
    for (uint32_t& w : words) ok = ok && detail::ScanHex(p, e, w);
    ok = ok && detail::ScanFloat(p, e, mesh.power);
    mesh.materialFlags = words[0];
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
    // Looks for the quote, space, quote between the two names, starting behind the opening quote
    // so that this quote cannot be part of the match. For "a" "b" the positions are a = 0, mid = 2
    // and b = 6, which gives the names a and b.
    size_t mid = rest.find("\" \"", a == std::string_view::npos ? 0 : a + 1);
    if (!ok || a == std::string_view::npos || b == a || mid == std::string_view::npos || mid + 2 > b) {
      Add(Code::BadLine, cur_, "material line not in the form \"Material %.4f %.4f %X %X %X %X %X %.4f \\\"%s\\\" \\\"%s\\\"\"");
    } else {
      mesh.texture = std::string(rest.substr(a + 1, mid - a - 1));
      mesh.bumpTexture = std::string(rest.substr(mid + 3, b - mid - 3));
    }
    const MaxObject& mo = model_.maxObjects[static_cast<size_t>(mesh.maxObject)];
    // The colour and normal flags also fix the layout of the vertex lines that follow: the normal
    // reference is there if the max object has normals, the colour if blend is not zero. The
    // texture coordinates are read whatever hasUv says.
    mesh.hasUv = (mesh.materialFlags & format_facts::kMskTexCoords) != 0;
    mesh.hasColour = mesh.blend != 0.0f;
    mesh.hasNormals = mo.normalCount > 0;
    // The counters below belong to a single sub-object, so the limits on repeated findings start
    // anew with each block.
    blockIndex_ = 0;
    badVertex_ = badNormal_ = 0;
    corners_.clear();
    degenerate_ = 0;
    BlockNext();
  }

  void BlockNext() {
    // blockIndex_ runs through the vertices and then the faces. With 3 vertices and 1 face, 0 to 2
    // are vertex lines, 3 is the face line, and 4 closes the block. A block with neither closes
    // right after its material line.
    if (blockIndex_ < mesh_.vertexCount) {
      state_ = State::BlockVertices;
      return;
    }
    if (blockIndex_ < mesh_.vertexCount + mesh_.faceCount) {
      state_ = State::BlockFaces;
      return;
    }
    if (degenerate_)
      Add(Code::DegenerateTriangles, sobjLine_, detail::DegenerateMessage(degenerate_, mesh_.faceCount, "the sub-object's"));
    // Has to precede the move of mesh_. BlocksDone needs the sum over all blocks to check the
    // normals' face numbers.
    model_.maxObjects[static_cast<size_t>(mesh_.maxObject)].triangles += mesh_.faceCount;
    model_.meshes.push_back(std::move(mesh_));
    state_ = State::Blocks;
  }

  static bool EndsBlock(std::string_view t) { return t.substr(0, 9) == "NodeName:" || t.substr(0, 8) == ";MinMax:"; }

  void BlockVertex(const RawLine& l) {
    Mesh& mesh = mesh_;
    const uint64_t i = blockIndex_;
    if (countsOnly_) {
      if (EndsBlock(l.text)) return BlockCountMismatch(l, "vertices", i);
      ++blockIndex_;
      return BlockNext();
    }
    const MaxObject& mo = model_.maxObjects[static_cast<size_t>(mesh.maxObject)];
    std::string_view t = l.text;
    // Everything from the semicolon on is a remark. The bounds line starts with one and becomes
    // empty here, which is why EndsBlock is given the whole line below.
    size_t semi = t.find(';');
    if (semi != std::string_view::npos) t = t.substr(0, semi);
    const char* p = t.data();
    const char* e = p + t.size();
    int64_t gv = 0, gn = 0;
    float u = 0, v = 0;
    uint32_t c = 0;
    // A line holds the vertex reference, the normal reference if present, u, v, and the colour if
    // present: 3 values at least, 5 at most.
    int need = 3 + (mesh.hasNormals ? 1 : 0) + (mesh.hasColour ? 1 : 0);
    int got = 0;
    // Without a colour the condition ends up false, but the earlier values are already counted, so
    // `got` still reaches `need`.
    if (detail::ScanInt(p, e, gv) && ++got && (!mesh.hasNormals || (detail::ScanInt(p, e, gn) && ++got)) &&
        detail::ScanFloat(p, e, u) && ++got && detail::ScanFloat(p, e, v) && ++got && mesh.hasColour && detail::ScanHex(p, e, c))
      ++got;
    if (got < need) {
      if (EndsBlock(l.text)) return BlockCountMismatch(l, "vertices", i);
      Add(Code::ValuesMissing, At(l), "vertex line supplies " + std::to_string(got) + " of its " + std::to_string(need) + " values");
    }
    const int64_t index = mesh.maxObject;
    // Only the first 8 bad references of a sub-object are reported. The range is that of its own
    // max object, narrower than the whole table.
    if ((gv < static_cast<int64_t>(mo.firstVertex) || gv >= static_cast<int64_t>(mo.firstVertex + mo.vertexCount)) && badVertex_++ < 8)
      Add(Code::IndexOutOfRange, At(l), "vertex reference " + std::to_string(gv) + " outside max object " + std::to_string(index) +
                                            "'s vertices " + std::to_string(mo.firstVertex) + " to " +
                                            std::to_string(mo.firstVertex + mo.vertexCount) + " (exclusive)");
    if (mesh.hasNormals && (gn < static_cast<int64_t>(mo.firstNormal) || gn >= static_cast<int64_t>(mo.firstNormal + mo.normalCount)) &&
        badNormal_++ < 8)
      Add(Code::NormalOutOfRange, At(l), "normal reference " + std::to_string(gn) + " outside max object " + std::to_string(index) +
                                             "'s normals " + std::to_string(mo.firstNormal) + " to " +
                                             std::to_string(mo.firstNormal + mo.normalCount) + " (exclusive)");
    if (!std::isfinite(u) || !std::isfinite(v)) Add(Code::NonFinite, At(l), "texture coordinate NaN or infinite");
    Vec3 pos{};
    // A reference into another max object has been reported but still yields that vertex's
    // position. One outside the whole table gives the zero position, so there is one position per
    // line.
    if (gv >= 0 && static_cast<uint64_t>(gv) < table_.size()) pos = table_.Get(static_cast<uint64_t>(gv));
    mesh.bounds.Add(pos);
    // The sub-object's positions for the degenerate-triangle test, also when
    // the arrays are not kept.
    if (mesh.vertexCount <= detail::kDegenerateTestVertices) corners_.push_back(pos);
    if (keep_) {
      mesh.positions.push_back(pos);
      // The arrays run in parallel, one entry per vertex line, so a negative reference is stored
      // as 0 instead of being left out.
      mesh.vertexRef.push_back(static_cast<uint32_t>(gv < 0 ? 0 : gv));
      if (mesh.hasNormals) mesh.normalRef.push_back(static_cast<uint32_t>(gn < 0 ? 0 : gn));
      mesh.uv.push_back(Vec2{u, v});
      // Keeps the low 24 bits: FF102030 becomes 102030.
      if (mesh.hasColour) mesh.colour.push_back(c & 0xFFFFFF);
    }
    ++blockIndex_;
    BlockNext();
  }

  void BlockFace(const RawLine& l) {
    Mesh& mesh = mesh_;
    const uint64_t f = blockIndex_ - mesh.vertexCount;
    if (countsOnly_) {
      if (EndsBlock(l.text)) return BlockCountMismatch(l, "faces", f);
      ++blockIndex_;
      return BlockNext();
    }
    const char* p = l.text.data();
    const char* e = p + l.text.size();
    int64_t idx[3] = {0, 0, 0};
    int got = 0;
    while (got < 3 && detail::ScanInt(p, e, idx[got])) ++got;
    if (got < 3) {
      if (EndsBlock(l.text)) return BlockCountMismatch(l, "faces", f);
      Add(Code::ValuesMissing, At(l), "face line supplies " + std::to_string(got) + " of its 3 indices");
    }
    // Face indices count from 0 within the sub-object, unlike the global references in its vertex
    // lines.
    const int64_t nv = static_cast<int64_t>(mesh.vertexCount);
    bool inside = true;
    for (int64_t k : idx)
      if (k < 0 || k >= nv) {
        Add(Code::IndexOutOfRange, At(l), "face index " + std::to_string(k) + " outside the sub-object's " + std::to_string(nv) + " vertices");
        inside = false;
        // One finding per face line is enough.
        break;
      }
    // The comparison with corners_ also covers sub-objects too large for the test, whose corners_
    // is empty.
    if (inside && static_cast<uint64_t>(std::max({idx[0], idx[1], idx[2]})) < corners_.size()) {
      double c[3][3];
      for (int k = 0; k < 3; ++k) detail::Hundredths(corners_[static_cast<size_t>(idx[k])], c[k]);
      if (format_facts::IsDegenerateTriangle(c[0], c[1], c[2])) ++degenerate_;
    }
    if (keep_)
      for (int64_t k : idx) mesh.indices.push_back(static_cast<uint32_t>(k));
    ++blockIndex_;
    BlockNext();
  }

  void BlockCountMismatch(const RawLine& l, const char* what, uint64_t before) {
    // Only the text in `what` tells the two cases apart, so callers must pass exactly "vertices"
    // or "faces".
    const uint64_t n = std::string_view(what) == "vertices" ? mesh_.vertexCount : mesh_.faceCount;
    Add(Code::CountMismatch, At(l), "the sub-object line counts " + std::to_string(n) + " " + what + ", " + std::to_string(before) + " " +
                                        (std::string_view(what) == "vertices" ? "vertex" : "face") + " lines precede this line");
    Stop();
  }

  // After the last block: checks that need every block.
  void BlocksDone() {
    const int64_t n = model_.declaredObjects;
    // The cast is sound because ObjectCount refuses a negative count.
    if (static_cast<uint64_t>(n) != model_.meshes.size())
      Add(Code::CountMismatch, countLine_, "the sub-object count says " + std::to_string(n) + ", the file holds " +
                                                std::to_string(model_.meshes.size()) + " blocks");
    // Triangles of each max object are known now: check the normals' face numbers.
    for (size_t o = 0; o < maxFace_.size(); ++o)
      if (maxFace_[o].seen && maxFace_[o].value >= model_.maxObjects[o].triangles)
        Add(Code::NormalOutOfRange, maxFace_[o].where, "normal face number " + std::to_string(maxFace_[o].value) + " of max object " +
                                                            std::to_string(o) + ", which has " +
                                                            std::to_string(model_.maxObjects[o].triangles) + " triangles");
    // Max objects are in case-insensitive name order.
    auto lower = [](std::string s) {
      // Only the letters A to Z are changed: 0x41 with bit 0x20 set is 0x61, the letter a. Other
      // bytes compare as they are.
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
      return s;
    };
    for (size_t o = 1; o < model_.maxObjects.size(); ++o) {
      const std::string& a = model_.maxObjects[o - 1].name;
      const std::string& b = model_.maxObjects[o].name;
      // Max objects that no block referred to have no name and are left out. Comparing neighbours
      // is enough, and one finding stands for the whole list.
      if (!a.empty() && !b.empty() && lower(b) < lower(a)) {
        Add(Code::OrderMismatch, countLine_, "max objects \"" + a + "\" and \"" + b + "\" are not in name order");
        break;
      }
    }
  }

  // ---- the bounds line and the leak report
  void Tail(const RawLine& l) {
    if (l.text.substr(0, 8) != ";MinMax:") {
      Add(Code::UnknownLine, At(l), "expected the bounds line \";MinMax:\", found \"" + detail::Excerpt(l.text) + "\"");
      return Stop();
    }
    const char* p = l.text.data() + 8;
    const char* e = l.text.data() + l.text.size();
    float v[6];
    for (float& x : v)
      if (!detail::ScanFloat(p, e, x)) {
        Add(Code::ValuesMissing, At(l), "bounds line without its six values");
        return Stop();
      }
    model_.hasDeclaredBounds = true;
    model_.declaredBounds.min = Vec3{v[0], v[1], v[2]};
    model_.declaredBounds.max = Vec3{v[3], v[4], v[5]};
    // The corners are set directly and not through Add, so the flag has to be cleared by hand.
    model_.declaredBounds.empty = false;
    Bounds actual;
    for (const MaxObject& mo : model_.maxObjects) actual.Add(mo.bounds);
    // The bounds are printed with two decimals, the vertices with four.
    auto slack = [](float x) { return 0.0051f + std::fabs(x) * 1e-6f; };
    // Rounding to two decimals moves a bound by up to 0.005; the rest allows for float error,
    // which grows with the value. At 100 the slack is 0.0052, so a vertex at 100.005 passes and
    // one at 100.01 is reported. A box larger than the vertices need is not a mismatch.
    if (!actual.empty &&
        (actual.min.x < v[0] - slack(v[0]) || actual.min.y < v[1] - slack(v[1]) || actual.min.z < v[2] - slack(v[2]) ||
         actual.max.x > v[3] + slack(v[3]) || actual.max.y > v[4] + slack(v[4]) || actual.max.z > v[5] + slack(v[5])))
      Add(Code::BoundsMismatch, At(l), "the bounds line does not contain every max-object vertex");
    state_ = State::Leaks;
  }

  // The leak report: entries without line ends, all on one line.
  void Leak(const RawLine& l) {
    static constexpr std::string_view kLeak = "Unfreed Memory size ";
    std::string_view t = l.text;
    // Blank lines are passed over and the state stays the same, so the report may follow later or
    // be absent.
    if (t.empty()) return;
    if (t.substr(0, kLeak.size()) != kLeak) {
      Add(Code::TrailingData, At(l), "text after the bounds line: \"" + detail::Excerpt(t) + "\"");
      return Stop();
    }
    size_t at = 0;
    while (at < t.size()) {
      // The search starts behind the current entry's own opening words, or it would find the same
      // entry again. Two reports run together, "Unfreed Memory size 12" and "Unfreed Memory size
      // 8", are split where the words recur.
      size_t next = t.find(kLeak, at + kLeak.size());
      std::string_view entry = t.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      model_.leakReport.emplace_back(entry);
      Add(Code::MemoryLeakReported, At(l), "the exporter reports: " + std::string(entry));
      if (next == std::string_view::npos) break;
      at = next;
    }
  }

  struct MaxFace {
    uint64_t value = 0;
    Pos where;
    // Needed because 0 is a real face number: a normal that lists face 0 of a max object without
    // triangles must still be reported.
    bool seen = false;
  };

  // The order of these members matters, since they are initialised in it: sink_ is given model_
  // and options_, and table_ reads keep_ and takes the address of model_.vertices.
  Model model_;
  const ReadOptions options_;
  const std::optional<uint64_t> size_;
  const bool keep_;
  const bool countsOnly_;
  Sink sink_;
  detail::LineFeed<MskReader> feed_;
  VertexTable table_;
  State state_ = State::Preamble;
  Pos cur_;  // the line last read by a keyword or list step

  const char* expectKeyword_ = "";
  const char* expectWhat_ = "";
  Step expectThen_ = Step::NumMaxObjects;

  // Points at counts_, faceCounts_ or faces_ while a list is being read.
  std::vector<int64_t>* list_ = nullptr;
  uint64_t listN_ = 0;
  const char* listWhat_ = "";
  Step listThen_ = Step::NumMaxObjects;

  uint64_t maxCount_ = 0;
  std::vector<int64_t> counts_, faceCounts_, faces_;
  uint64_t vertexTotal_ = 0, vertexIndex_ = 0, badVertices_ = 0;
  size_t object_ = 0;

  uint64_t normalTotal_ = 0;
  size_t normalObject_ = 0;
  uint64_t normalIndex_ = 0, listed_ = 0;
  Pos normalFirst_;
  std::vector<MaxFace> maxFace_;

  Pos countLine_, nodeLine_, sobjLine_;
  int64_t lastIndex_ = -1;
  Mesh mesh_;
  uint64_t blockIndex_ = 0, badVertex_ = 0, badNormal_ = 0;
  std::vector<Vec3> corners_;  // of the current sub-object
  uint64_t degenerate_ = 0;
};

}  // namespace

// With no size given, Exceeds never objects, and a false count shows only when the lines run out.
std::unique_ptr<TextReader::Impl> NewMskReader(const ReadOptions& options, std::optional<uint64_t> size) {
  return std::make_unique<MskReader>(options, size);
}

// The whole text is at hand, so its size is passed on and counts larger than the text could hold
// are refused before memory is set aside for them.
Model ReadMsk(std::string_view bytes, const ReadOptions& options) {
  MskReader reader(options, bytes.size());
  reader.Feed(bytes);
  return reader.Finish();
}

}  // namespace formats

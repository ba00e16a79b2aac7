// Finding codes, bounds, totals, file loading and the format dispatch.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "format_facts/mob.h"
#include "format_facts/mot.h"
#include "format_facts/msk.h"
#include "internal.h"
#include "text_reader.h"

namespace formats {

namespace {
// One row per finding code. The lookups for name, severity and summary search these rows, so a
// finding's severity is fixed by its code and not by the place that reports it.
struct CodeInfo {
  Code code;
  const char* name;
  Severity severity;
  const char* summary;
};

// Row order matters twice: AllFindingCodes returns the codes in this order, which has to stay the
// declaration order of Code, and the first row doubles as the fallback of Info. A new code needs
// its row here at the end, otherwise it would be shown as NO_HEADER.
constexpr CodeInfo kCodes[] = {
    {Code::NoHeader, "NO_HEADER", Severity::Error, "the file lacks its header line (mot: \"# Objects:\", msk: \"MSKVersion4\"), so nothing in it is read"},
    {Code::BadVersion, "BAD_VERSION", Severity::Error, "the .mob version word is not 0xAA0100AB"},
    {Code::Truncated, "TRUNCATED", Severity::Error, "the file ends inside a record or block"},
    {Code::BadLine, "BAD_LINE", Severity::Error, "a keyword line whose values cannot be read in its exact form"},
    {Code::ValuesMissing, "VALUES_MISSING", Severity::Error, "a line supplies fewer values than its form asks for (they are read as 0)"},
    {Code::UnknownLine, "UNKNOWN_LINE", Severity::Error, "a data line that belongs to no part of the format"},
    {Code::NegativeCount, "NEGATIVE_COUNT", Severity::Error, "a vertex, face or object count below zero"},
    {Code::CountTooLarge, "COUNT_TOO_LARGE", Severity::Error, "a count whose arrays exceed the format's limits"},
    {Code::CountMismatch, "COUNT_MISMATCH", Severity::Error, "a count disagrees with the entries that follow it"},
    {Code::HeaderCountMismatch, "HEADER_COUNT_MISMATCH", Severity::Warning, "the .mot header's count differs from the sub-objects present (as after a cancelled export)"},
    {Code::MissingMaterial, "MISSING_MATERIAL", Severity::Error, "a .mot sub-object line is not followed by its material line"},
    {Code::IndexOutOfRange, "INDEX_OUT_OF_RANGE", Severity::Error, "a triangle corner or vertex reference outside its vertex list"},
    {Code::NormalOutOfRange, "NORMAL_OUT_OF_RANGE", Severity::Error, "an MSK normal reference or face number outside its table"},
    {Code::NonFinite, "NON_FINITE", Severity::Error, "a NaN or infinite coordinate"},
    {Code::BoundsMismatch, "BOUNDS_MISMATCH", Severity::Error, "a bounds line does not contain the vertices it covers"},
    {Code::OffsetOutOfRange, "OFFSET_OUT_OF_RANGE", Severity::Error, "a .mob offset-table entry points outside the file or into the table"},
    {Code::Overlap, "OVERLAP", Severity::Error, "two .mob records overlap"},
    {Code::Gap, "GAP", Severity::Warning, "bytes between .mob records that no record owns"},
    {Code::TrailingData, "TRAILING_DATA", Severity::Warning, "bytes after the last record or line"},
    {Code::BadFlags, "BAD_FLAGS", Severity::Error, "a .mob flags word with bits other than 2 and 4"},
    {Code::NameNotTerminated, "NAME_NOT_TERMINATED", Severity::Error, "a 16-byte .mob name field without a zero byte at its end"},
    {Code::LineTooLong, "LINE_TOO_LONG", Severity::Warning, "a .mot line of 255 characters or more: the converter reads it in pieces"},
    {Code::NameTooLong, "NAME_TOO_LONG", Severity::Warning, "a .mot node or material name longer than 63 characters is cut"},
    {Code::SubObjectBeforeHeader, "SUBOBJECT_BEFORE_HEADER", Severity::Warning, "a .mot sub-object line before the header: counted in the offset table, never converted"},
    {Code::NameMismatch, "NAME_MISMATCH", Severity::Error, "MSK sub-object blocks of one max object carry different node names"},
    {Code::MemoryLeakReported, "MEMORY_LEAK_REPORTED", Severity::Warning, "the exporter reported a memory block it did not free"},
    {Code::UnusedTableEntry, "UNUSED_TABLE_ENTRY", Severity::Error, "a non-zero .mob offset-table entry past the object count"},
    {Code::OrderMismatch, "ORDER_MISMATCH", Severity::Error, "MSK sub-object blocks not in max-object order"},
    {Code::DegenerateTriangles, "DEGENERATE_TRIANGLES", Severity::Warning, "triangles whose corners are equal or on one line (no area)"},
};

// Searches by the code field instead of indexing with the enum's value, so a row out of place
// still gives the right text for its code.
const CodeInfo& Info(Code code) {
  for (const CodeInfo& info : kCodes)
    if (info.code == code) return info;
  // Reached only for a value without a row; returning a real row keeps the reference valid for
  // callers.
  return kCodes[0];
}
}  // namespace

const char* FormatName(Format format) {
  switch (format) {
    case Format::Mot: return "mot";
    case Format::Mob: return "mob";
    case Format::Msk: return "msk";
  }
  // Only a value outside the enum gets here, since each format returns above.
  return "?";
}

std::optional<Format> FormatFromPath(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: in "a.b/file" the dot is at 1 and the
  // slash at 3, so the path has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
  std::string_view ext = path.substr(dot + 1);
  // The comparisons below test prefixes only; with the length fixed at 3 they become whole
  // matches, and "mobx" is refused.
  if (ext.size() != 3) return std::nullopt;
  if (detail::StartsWithNoCase(ext, format_facts::kMotExtension)) return Format::Mot;
  if (detail::StartsWithNoCase(ext, format_facts::kMobExtension)) return Format::Mob;
  if (detail::StartsWithNoCase(ext, format_facts::kMskExtension)) return Format::Msk;
  return std::nullopt;
}

const char* FindingCodeName(Code code) { return Info(code).name; }
Severity FindingSeverity(Code code) { return Info(code).severity; }
const char* FindingCodeSummary(Code code) { return Info(code).summary; }
std::vector<Code> AllFindingCodes() {
  std::vector<Code> out;
  for (const CodeInfo& info : kCodes) out.push_back(info.code);
  return out;
}

// Grows the box to take in one point. A point that fails the finite test is dropped whole, its
// good coordinates included, so a NaN can never become a corner.
void Bounds::Add(const Vec3& p) {
  if (!detail::Finite(p)) return;
  // The first point sets both corners. Without this the zeros they start with would count as a
  // point: (5,5,5) alone would give a box reaching down to the origin.
  if (empty) {
    min = max = p;
    empty = false;
    return;
  }
  min.x = p.x < min.x ? p.x : min.x;
  min.y = p.y < min.y ? p.y : min.y;
  min.z = p.z < min.z ? p.z : min.z;
  max.x = p.x > max.x ? p.x : max.x;
  max.y = p.y > max.y ? p.y : max.y;
  max.z = p.z > max.z ? p.z : max.z;
}

void Bounds::Add(const Bounds& b) {
  // An empty box still holds zero corners, which must not be merged as if they were measured.
  if (b.empty) return;
  // Two opposite corners are enough to cover the whole of the other box.
  Add(b.min);
  Add(b.max);
}

// Stays empty when no mesh has bounds, as after a countsOnly reading.
Bounds Model::TotalBounds() const {
  Bounds b;
  for (const Mesh& m : meshes) b.Add(m.bounds);
  return b;
}
uint64_t Model::TotalVertices() const {
  uint64_t n = 0;
  for (const Mesh& m : meshes) n += m.vertexCount;
  return n;
}
uint64_t Model::TotalTriangles() const {
  uint64_t n = 0;
  for (const Mesh& m : meshes) n += m.faceCount;
  return n;
}

// Reports failure through the error text and leaves data empty then; an empty file gives empty
// data and no error.
FileBytes ReadFileBytes(const std::string& path) {
  FileBytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    out.error = "cannot open " + path + ": " + std::strerror(errno);
    return out;
  }
  // The size is a hint only (pipes, files that grow): read until the end.
  size_t used = 0;
  size_t capacity = 1u << 20;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    // One byte more than the size lets the end show without doubling the buffer: for 10 bytes the
    // first read gets 10 of 11, the second asks for 1 and gets 0.
    if (size > 0) capacity = static_cast<size_t>(size) + 1;
    std::rewind(f);
  }
  out.data.resize(capacity);
  for (;;) {
    // Must come before the read: a full buffer would make fread ask for 0 bytes and return 0,
    // which the loop takes for the end of the file.
    if (used == out.data.size()) out.data.resize(out.data.size() * 2);
    size_t n = std::fread(out.data.data() + used, 1, out.data.size() - used, f);
    used += n;
    // A short read is no reason to stop; only a read of nothing is, and ferror then tells an error
    // from the end.
    if (n == 0) break;
  }
  bool failed = std::ferror(f) != 0;
  // Kept before fclose, which may overwrite errno.
  int saved = errno;
  std::fclose(f);
  out.data.resize(used);
  if (failed) {
    out.error = "cannot read " + path + ": " + std::strerror(saved);
    out.data.clear();
  }
  return out;
}

// Picks the implementation that Feed and Finish forward to. The .mob is refused because its
// records are found through an offset table, which needs reads at any offset.
TextReader::TextReader(Format format, const ReadOptions& options, std::optional<uint64_t> size) {
  switch (format) {
    case Format::Mot: impl_ = NewMotReader(options, size); return;
    case Format::Msk: impl_ = NewMskReader(options, size); return;
    case Format::Mob: break;
  }
  throw std::invalid_argument("a TextReader reads .mot and .MSK files");
}

// Defined here and not in the header, where Impl is still incomplete and unique_ptr could not
// delete it.
TextReader::~TextReader() = default;

void TextReader::Feed(std::string_view bytes) { impl_->Feed(bytes); }

Model TextReader::Finish() { return impl_->Finish(); }

Model Read(Format format, std::string_view bytes, const ReadOptions& options) {
  switch (format) {
    case Format::Mot: return ReadMot(bytes, options);
    case Format::Mob: return ReadMob(bytes, options);
    case Format::Msk: return ReadMsk(bytes, options);
  }
  // For a value outside the enum: a default Model without findings.
  return {};
}

namespace detail {
// Reads one number, where `start` includes the sign and `q` is past it. On success `p` moves
// behind the number; on failure `p` and `out` stay as they were.
bool ScanFloatSlow(const char*& p, const char* start, const char* q, const char* end, bool negative, float& out) {
  if (q < end && *q == '-') return false;  // "+-1" is no number
  // from_chars in its general form would read "0x10" as 0 and stop at the x.
  if (q + 1 < end && q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) {
    // Hexadecimal floats go through strtof on a bounded copy.
    char buf[128];
    size_t n = 0;
    // strtof needs a terminating zero, which the text need not have; the bound leaves room for it.
    while (start + n < end && n + 1 < sizeof buf && !IsSpace(start[n])) {
      buf[n] = start[n];
      ++n;
    }
    buf[n] = 0;
    char* stop = nullptr;
    float v = std::strtof(buf, &stop);
    if (stop == buf) return false;
    out = v;
    // The copy began at the sign, so strtof has applied it already and `negative` is not used
    // here: "-0x1.8p1" gives -3 and moves `p` 8 characters on from `start`.
    p = start + (stop - buf);
    return true;
  }
  float v = 0;
  auto r = std::from_chars(q, end, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; scanf
    // gives infinity or (nearly) zero.
    char buf[128];
    // On a range error r.ptr still marks the end of the number, so "1e99" is copied as 4
    // characters and becomes infinity.
    size_t n = static_cast<size_t>(r.ptr - q);
    if (n >= sizeof buf) n = sizeof buf - 1;
    std::string_view(q, n).copy(buf, n);
    buf[n] = 0;
    v = std::strtof(buf, nullptr);
  } else if (r.ec != std::errc()) {
    return false;
  }
  // The conversion began after the sign, so it is applied here, to infinities too.
  out = negative ? -v : v;
  p = r.ptr;
  return true;
}

// Makes a piece of a line printable in a message. At most 60 source bytes are used, but escapes
// can make the result longer.
std::string Excerpt(std::string_view line) {
  std::string out;
  for (char c : line.substr(0, 60)) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison below; as
    // unsigned they pass through unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) out += c;
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else {
      // An escape such as \x01 takes 4 characters and the final zero.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    }
  }
  if (line.size() > 60) out += "...";
  return out;
}
}  // namespace detail

}  // namespace formats

// Pieces the three readers share: the finding sink and number scanning with the
// C formatted-input rules the files are written for.
#pragma once

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "formats/formats.h"

namespace formats::detail {

class Sink {
 public:
  Sink(Model& model, const ReadOptions& options) : model_(model), options_(options) {}
  void Add(Code code, uint64_t offset, uint64_t line, std::string message) {
    if (FindingSeverity(code) == Severity::Error) ++model_.errors; else ++model_.warnings;
    if (model_.findings.size() >= options_.maxFindings) { ++model_.findingsDropped; return; }
    model_.findings.push_back(Finding{code, offset, line, std::move(message)});
  }
  const ReadOptions& options() const { return options_; }

 private:
  Model& model_;
  const ReadOptions& options_;
};

// C white space: space, \t, \n, \v, \f, \r (9 to 13 and 32).
inline bool IsSpace(char c) {
  const unsigned u = static_cast<unsigned char>(c);
  return u == ' ' || (u - 9u) < 5u;
}

inline void SkipSpace(const char*& p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
}

// The rare forms of %g: hexadecimal floats, exponents, long mantissas, inf
// and nan. `q` is past the sign.
bool ScanFloatSlow(const char*& p, const char* start, const char* q, const char* end, bool negative, float& out);

// %g into a float: white space skipped, an optional sign, decimal or
// hexadecimal digits, inf and nan. Returns false (p unchanged) when no number
// starts here.
[[gnu::always_inline]] inline bool ScanFloat(const char*& p, const char* end, float& out) {
  const char* q = p;
  while (q < end && IsSpace(*q)) ++q;
  if (q == end) return false;
  const char* start = q;
  bool negative = false;
  if (*q == '+' || *q == '-') { negative = *q == '-'; ++q; }
  // Fast path for what the writers print (%8.2f, %6.4f): at most 8 digits,
  // no exponent. A mantissa up to 2^24 and a power of ten up to 10^10 are
  // exact floats, so one division gives the correctly rounded value, the
  // same one from_chars gives.
  const char* d = q;
  uint32_t mantissa = 0;
  int digits = 0, decimals = 0;
  while (d < end && static_cast<unsigned>(*d - '0') < 10 && digits < 8) {
    mantissa = mantissa * 10 + static_cast<uint32_t>(*d - '0');
    ++d;
    ++digits;
  }
  if (d < end && *d == '.') {
    ++d;
    while (d < end && static_cast<unsigned>(*d - '0') < 10 && digits < 8) {
      mantissa = mantissa * 10 + static_cast<uint32_t>(*d - '0');
      ++d;
      ++digits;
      ++decimals;
    }
  }
  const bool more = d < end && (static_cast<unsigned>(*d - '0') < 10 || *d == 'e' || *d == 'E' || *d == 'x' || *d == 'X');
  if (digits > 0 && !more && mantissa <= (1u << 24)) {
    static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f};
    float v = static_cast<float>(mantissa) / kPow10[decimals];
    out = negative ? -v : v;
    p = d;
    return true;
  }
  return ScanFloatSlow(p, start, q, end, negative, out);
}

// %d: white space, optional sign, decimal digits. Values beyond 2^62 fail.
inline bool ScanInt(const char*& p, const char* end, int64_t& out) {
  const char* q = p;
  while (q < end && IsSpace(*q)) ++q;
  if (q == end) return false;
  bool negative = false;
  if (*q == '+' || *q == '-') { negative = *q == '-'; ++q; }
  const char* d = q;
  uint64_t v = 0;
  while (d < end && static_cast<unsigned>(*d - '0') < 10) {
    if (v > (uint64_t{1} << 62) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(*d - '0');
    ++d;
  }
  if (d == q) return false;
  out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  p = d;
  return true;
}

// Hexadecimal digit values, -1 for anything else.
struct HexTable {
  signed char v[256];
  constexpr HexTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
      v['a' + i] = static_cast<signed char>(10 + i);
      v['A' + i] = static_cast<signed char>(10 + i);
    }
  }
};
inline constexpr HexTable kHex{};
inline int HexDigit(char c) { return kHex.v[static_cast<unsigned char>(c)]; }

// %X: white space, optional sign, optional 0x, hexadecimal digits; the value
// is taken modulo 2^32 as scanf stores it in an unsigned int.
[[gnu::always_inline]] inline bool ScanHex(const char*& p, const char* end, uint32_t& out) {
  const char* q = p;
  while (q < end && IsSpace(*q)) ++q;
  if (q == end) return false;
  bool negative = false;
  if (*q == '+' || *q == '-') { negative = *q == '-'; ++q; }
  if (q + 2 < end && q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && HexDigit(q[2]) >= 0) q += 2;
  uint32_t v = 0;
  const char* d = q;
  for (int digit; d < end && (digit = HexDigit(*d)) >= 0; ++d) v = v << 4 | static_cast<uint32_t>(digit);
  if (d == q) return false;
  out = negative ? 0u - v : v;
  p = d;
  return true;
}

// Matches literal text with scanf's rule: white space in the pattern matches
// any amount of white space (none too), every other character itself.
inline bool ScanLiteral(const char*& p, const char* end, std::string_view literal) {
  const char* q = p;
  for (char c : literal) {
    if (IsSpace(c)) { SkipSpace(q, end); continue; }
    if (q == end || *q != c) return false;
    ++q;
  }
  p = q;
  return true;
}

inline bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a | 0x20);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b | 0x20);
    if (a != b) return false;
  }
  return true;
}

inline bool Finite(const Vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// A position in hundredths, as the degenerate-triangle test takes it: a
// coordinate that is a float of two decimals (the object text's, and the .mob
// converted from it) becomes that whole number, so that corners on one line
// are found exactly; others stay as they are.
inline void Hundredths(const Vec3& p, double out[3]) {
  const float v[3] = {p.x, p.y, p.z};
  for (int k = 0; k < 3; ++k) {
    const double t = static_cast<double>(v[k]) * 100.0, r = std::nearbyint(t);
    out[k] = std::fabs(t - r) <= 1e-6 * std::fmax(1.0, std::fabs(t)) ? r : t;
  }
}

// Sub-objects of more vertices than this are not tested for degenerate
// triangles: their positions would have to be held (24 bytes a vertex), and
// reading stays within bounded memory.
inline constexpr uint64_t kDegenerateTestVertices = uint64_t{1} << 22;

// "N of the ...'s M triangles are degenerate ..." for DEGENERATE_TRIANGLES.
inline std::string DegenerateMessage(uint64_t degenerate, uint64_t triangles, const std::string& whose) {
  return std::to_string(degenerate) + " of " + whose + " " + std::to_string(triangles) +
         " triangles are degenerate: their corners are equal or on one line";
}

// A short, printable excerpt of a line for messages.
std::string Excerpt(std::string_view line);

// One line as a reader sees it: in the object text a line longer than the
// converter's line buffer comes in pieces (see LineFeed).
struct RawLine {
  std::string_view text;  // without its line end; valid during the call only
  uint64_t offset = 0;    // of its first byte
  uint64_t next = 0;      // where the next line (or piece) begins
  uint64_t line = 0;      // physical line, 1-based
  bool split = false;     // a piece that the rest of its line follows
};

// Splits bytes that come in pieces of any size into lines and hands each to
// `sink.OnLine(const RawLine&)`, in order, until `sink.Stopped()`. The line
// end is LF; a CR right before it belongs to the line end, a CR anywhere else
// to the text, and a CR at the very end of the bytes to the line end when
// `final_cr` says so (the MSK reader's rule) or else to the text (the object
// text's rule, which the converter follows). With `piece` > 0 a line of
// `piece` characters or more comes as pieces of `piece` characters, then the
// rest (maybe nothing but the line end, which gives an empty piece); then no
// more than a piece is carried from one Feed to the next. With `piece` 0
// lines come whole (a line that no Feed ends is carried whole), and a sink
// that only counts a run of lines may say so: `sink.Skippable()` is how many
// of the next lines it would only count, unless one begins with a character
// for which `sink.Telling(c)` holds; those lines are counted to it in one
// `sink.Skipped(n)` instead of one by one.
template <class LineSink>
class LineFeed {
 public:
  LineFeed(LineSink& sink, size_t piece, bool final_cr, uint64_t offset = 0, uint64_t line = 0, bool inLine = false)
      : sink_(sink), piece_(piece), finalCr_(final_cr), offset_(offset), line_(line), inLine_(inLine) {}

  void Feed(const char* data, size_t n) {
    const char* p = data;
    const char* end = data + n;
    const uint64_t base = offset_;
    auto at = [&](const char* q) { return base + static_cast<uint64_t>(q - data); };
    while (p < end && !sink_.Stopped()) {
      if (!piece_ && carry_.empty()) {
        if (uint64_t k = sink_.Skippable()) {
          uint64_t n = 0;
          const char* q = p;
          while (n < k && q < end && !sink_.Telling(*q)) {
            const char* next = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(end - q)));
            if (!next) break;
            q = next + 1;
            ++n;
          }
          if (n) {
            line_ += n;
            p = q;
            sink_.Skipped(n);
            continue;
          }
        }
      }
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (carry_.empty()) {
        if (lf) {
          Emit(p, lf > p && lf[-1] == '\r' ? lf - 1 : lf, at(p), at(lf) + 1);
          p = lf + 1;
          continue;
        }
        carryOffset_ = at(p);
      }
      const char* stop = lf ? lf : end;
      carry_.append(p, static_cast<size_t>(stop - p));
      if (!lf) {
        p = end;
        if (piece_) EmitSafePieces();
        break;
      }
      const size_t content = carry_.size() - (!carry_.empty() && carry_.back() == '\r' ? 1 : 0);
      Emit(carry_.data(), carry_.data() + content, carryOffset_, at(lf) + 1);
      carry_.clear();
      p = lf + 1;
    }
    offset_ = base + n;
  }

  // The end of the bytes: a last line without line end, or the empty piece
  // after a line whose last piece was split off.
  void Finish() {
    if (sink_.Stopped()) return;
    const size_t content = carry_.size() - (finalCr_ && !carry_.empty() && carry_.back() == '\r' ? 1 : 0);
    if (!carry_.empty() || inLine_) Emit(carry_.data(), carry_.data() + content, carry_.empty() ? offset_ : carryOffset_, offset_);
    carry_.clear();
  }

  uint64_t offset() const { return offset_; }  // bytes fed so far
  uint64_t line() const { return line_; }

 private:
  // A whole line (or its rest after pieces), content [p, e).
  void Emit(const char* p, const char* e, uint64_t offset, uint64_t next) {
    if (!inLine_) ++line_;
    RawLine l;
    l.line = line_;
    if (piece_) {
      while (static_cast<size_t>(e - p) >= piece_) {
        l.text = std::string_view(p, piece_);
        l.offset = offset;
        l.next = offset + piece_;
        l.split = true;
        inLine_ = true;
        sink_.OnLine(l);
        if (sink_.Stopped()) return;
        p += piece_;
        offset += piece_;
      }
    }
    inLine_ = false;
    l.text = std::string_view(p, static_cast<size_t>(e - p));
    l.offset = offset;
    l.next = next;
    l.split = false;
    sink_.OnLine(l);
  }

  // Pieces of a line not yet ended whose length is already certain: enough
  // characters that a CR among them cannot be the one before the line end.
  void EmitSafePieces() {
    size_t used = 0;
    const size_t n = carry_.size();
    while (n - used > piece_ || (n - used == piece_ && carry_[used + piece_ - 1] != '\r')) {
      if (!inLine_) ++line_;
      inLine_ = true;
      RawLine l;
      l.line = line_;
      l.text = std::string_view(carry_.data() + used, piece_);
      l.offset = carryOffset_ + used;
      l.next = l.offset + piece_;
      l.split = true;
      sink_.OnLine(l);
      used += piece_;
      if (sink_.Stopped()) break;
    }
    carry_.erase(0, used);
    carryOffset_ += used;
  }

  LineSink& sink_;
  size_t piece_;
  bool finalCr_;
  uint64_t offset_;
  uint64_t line_;
  bool inLine_;
  std::string carry_;
  uint64_t carryOffset_ = 0;
};

}  // namespace formats::detail

// Pieces the three readers share: the finding sink and number scanning with the
// C formatted-input rules the files are written for.
#ifndef FORMATS_INTERNAL_H
#define FORMATS_INTERNAL_H

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/formats.h"

namespace formats::detail {

class Sink {
 public:
  Sink(Model& model, const ReadOptions& options) : model_(model), options_(options) {}
  void Add(Code code, uint64_t offset, uint64_t line, std::string message) {
    if (FindingSeverity(code) == Severity::Error) ++model_.errors; else ++model_.warnings;
    if (model_.findings.size() >= options_.max_findings) { ++model_.findings_dropped; return; }
    model_.findings.push_back(Finding{code, offset, line, std::move(message)});
  }
  const ReadOptions& options() const { return options_; }

 private:
  Model& model_;
  const ReadOptions& options_;
};

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

inline void SkipSpace(const char*& p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
}

// %g into a float: white space skipped, an optional sign, decimal or
// hexadecimal digits, inf and nan. Returns false (p unchanged) when no number
// starts here.
inline bool ScanFloat(const char*& p, const char* end, float& out) {
  const char* q = p;
  SkipSpace(q, end);
  if (q == end) return false;
  const char* start = q;
  bool negative = false;
  if (*q == '+' || *q == '-') { negative = *q == '-'; ++q; }
  if (q < end && *q == '-') return false;  // "+-1" is no number
  if (q + 1 < end && q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) {
    // Rare: hexadecimal floats go through strtof on a bounded copy.
    char buf[128];
    size_t n = 0;
    while (start + n < end && n + 1 < sizeof buf && !IsSpace(start[n])) { buf[n] = start[n]; ++n; }
    buf[n] = 0;
    char* stop = nullptr;
    float v = std::strtof(buf, &stop);
    if (stop == buf) return false;
    out = v;
    p = start + (stop - buf);
    return true;
  }
  float v = 0;
  auto r = std::from_chars(q, end, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow; scanf gives inf or 0.
    char buf[128];
    size_t n = static_cast<size_t>(r.ptr - q);
    if (n >= sizeof buf) n = sizeof buf - 1;
    std::string_view(q, n).copy(buf, n);
    buf[n] = 0;
    v = std::strtof(buf, nullptr);
  } else if (r.ec != std::errc()) {
    return false;
  }
  out = negative ? -v : v;
  p = r.ptr;
  return true;
}

// %d: white space, optional sign, decimal digits. Values beyond 64 bits fail.
inline bool ScanInt(const char*& p, const char* end, int64_t& out) {
  const char* q = p;
  SkipSpace(q, end);
  if (q == end) return false;
  bool negative = false;
  if (*q == '+' || *q == '-') { negative = *q == '-'; ++q; }
  uint64_t v = 0;
  auto r = std::from_chars(q, end, v, 10);
  if (r.ec != std::errc() || v > (uint64_t{1} << 62)) return false;
  out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  p = r.ptr;
  return true;
}

// %X: white space, optional sign, optional 0x, hexadecimal digits; the value
// is taken modulo 2^32 as scanf stores it in an unsigned int.
inline bool ScanHex(const char*& p, const char* end, uint32_t& out) {
  const char* q = p;
  SkipSpace(q, end);
  if (q == end) return false;
  bool negative = false;
  if (*q == '+' || *q == '-') { negative = *q == '-'; ++q; }
  if (q + 2 < end && q[0] == '0' && (q[1] == 'x' || q[1] == 'X') && std::isxdigit(static_cast<unsigned char>(q[2]))) q += 2;
  uint64_t v = 0;
  const char* d = q;
  while (d < end && std::isxdigit(static_cast<unsigned char>(*d))) {
    char c = *d;
    unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    v = (v << 4 | digit) & 0xFFFFFFFFull;
    ++d;
  }
  if (d == q) return false;
  out = static_cast<uint32_t>(negative ? (0 - v) : v);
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

// A short, printable excerpt of a line for messages.
std::string Excerpt(std::string_view line);

}  // namespace formats::detail

#endif

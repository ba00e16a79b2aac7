// Counts a file's header declares, held against the file's size.
//
// The importer allocates what a header declares before it reads the data, so
// a few bytes that declare a billion faces cost gigabytes and seconds before
// the file is refused as cut short. A declaration the file cannot possibly
// hold is refused here instead, before the importer sees the file.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "import_internal.h"

namespace host::import {
namespace {

// Skips white space and '#' comment lines.
void SkipBlanks(std::string_view text, size_t& at) {
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (std::isspace(c)) {
      ++at;
    } else if (c == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
    } else {
      break;
    }
  }
}

struct Declared {
  uint64_t value;          // saturated at 2^63
  std::string_view digits;  // as the file states it
};

// A decimal count at `at` followed by white space; nothing when the token is
// not one.
std::optional<Declared> Count(std::string_view text, size_t& at) {
  SkipBlanks(text, at);
  size_t end = at;
  uint64_t value = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
    value = value > (uint64_t{1} << 59) ? (uint64_t{1} << 63) : value * 10 + static_cast<uint64_t>(text[end] - '0');
    ++end;
  }
  if (end == at || end == text.size() || !std::isspace(static_cast<unsigned char>(text[end]))) return std::nullopt;
  Declared d{value, text.substr(at, end - at)};
  at = end;
  return d;
}

// OFF: an optional keyword ("OFF", "COFF", "NOFF", "STOFF", ...), then the
// vertex, face and edge counts, then a line per vertex and per face. Every
// vertex and every face takes at least a number and a separator.
std::string OffProblem(std::string_view head, uint64_t fileSize) {
  size_t at = 0;
  SkipBlanks(head, at);
  if (at < head.size() && std::isalpha(static_cast<unsigned char>(head[at]))) {
    size_t end = at;
    while (end < head.size() && std::isalnum(static_cast<unsigned char>(head[end]))) ++end;
    std::string keyword(head.substr(at, end - at));
    for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (keyword.size() < 3 || keyword.compare(keyword.size() - 3, 3, "OFF") != 0) return {};
    at = end;
  }
  const std::optional<Declared> vertices = Count(head, at);
  if (!vertices) return {};
  const std::optional<Declared> faces = Count(head, at);
  if (!faces) return {};
  const uint64_t left = fileSize > at ? fileSize - at : 0;
  // One more than the bytes left: the last item needs no separator.
  const uint64_t room = left / 2 + 1;
  if (vertices->value <= room && faces->value <= room - vertices->value) return {};
  auto items = [](const Declared& d, const char* one, const char* many) {
    return std::string(d.digits) + " " + (d.digits == "1" ? one : many);
  };
  return "the header declares " + items(*vertices, "vertex", "vertices") + " and " + items(*faces, "face", "faces") +
         ", more than the " + std::to_string(left) +
         " bytes after it can hold; the file is cut short or its counts are wrong";
}

}  // namespace

std::string DeclaredCountsProblem(const std::string& extension, std::string_view head, uint64_t fileSize) {
  if (extension == ".off") return OffProblem(head, fileSize);
  return {};
}

}  // namespace host::import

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
  uint64_t value;           // saturated at 2^63
  std::string_view digits;  // as the file states it
};

// The next run of digits from `at`, passing over anything else and over '#'
// comments, as the counts' reader does (it ends a number at the first
// character that is not a digit); nothing when the text ends first.
std::optional<Declared> NextCount(std::string_view text, size_t& at) {
  while (at < text.size() && !std::isdigit(static_cast<unsigned char>(text[at]))) {
    if (text[at] == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
    } else {
      ++at;
    }
  }
  const size_t start = at;
  uint64_t value = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    value = value > (uint64_t{1} << 59) ? (uint64_t{1} << 63) : value * 10 + static_cast<uint64_t>(text[at] - '0');
    ++at;
  }
  // A run cut off by the end of what was read may go on in the file.
  if (at == start || at == text.size()) return std::nullopt;
  return Declared{value, text.substr(start, at - start)};
}

bool At(std::string_view text, size_t at, std::string_view word) { return text.substr(at, word.size()) == word; }

// OFF: an optional keyword ("OFF", optionally after the flags ST, C, N, 4
// and n: "COFF", "STNOFF", "nOFF", ...), with the n flag a dimension, then
// the vertex, face and edge counts, then the vertices and the faces. Every
// vertex and every face takes at least a number and a separator.
std::string OffProblem(std::string_view head, uint64_t fileSize) {
  size_t at = At(head, 0, "\xEF\xBB\xBF") ? 3 : 0;
  SkipBlanks(head, at);
  size_t p = at;
  if (At(head, p, "ST")) p += 2;
  if (At(head, p, "C")) ++p;
  if (At(head, p, "N")) ++p;
  if (At(head, p, "4")) ++p;
  const bool dimension = At(head, p, "n");
  if (dimension) ++p;
  if (At(head, p, "OFF")) {
    at = p + 3;
    if (dimension && !NextCount(head, at)) return {};
  } else if (at == head.size() || !std::isdigit(static_cast<unsigned char>(head[at]))) {
    return {};  // no header the reader takes: it refuses the file itself
  }
  const std::optional<Declared> vertices = NextCount(head, at);
  if (!vertices) return {};
  const std::optional<Declared> faces = NextCount(head, at);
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

// Counts a file's header declares, held against the file's size.
//
// The importer allocates what a header declares before it reads the data, so
// a few bytes that declare a billion faces cost gigabytes and seconds before
// the file is refused as cut short. A declaration the file cannot possibly
// hold is refused here instead, before the importer sees the file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "import_internal.h"

namespace host::import {
namespace {

// Characters as the formats define them (ASCII), without the C library's
// locale: these checks run over every byte of a large DirectX file.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Skips white space and comments to the end of their line: '#' ones, and
// with `slashes` "//" ones too.
void SkipBlanks(std::string_view text, size_t& at, bool slashes = false) {
  while (at < text.size()) {
    const char c = text[at];
    if (IsSpace(c)) {
      ++at;
    } else if (c == '#' || (slashes && c == '/' && at + 1 < text.size() && text[at + 1] == '/')) {
      while (at < text.size() && text[at] != '\n') ++at;
    } else {
      return;
    }
  }
}

struct Declared {
  uint64_t value;           // saturated at 2^63
  std::string_view digits;  // as the file states it
};

// The count that the digits at the start of `text` state; nothing when it
// does not start with one.
std::optional<Declared> LeadingCount(std::string_view text) {
  Declared d{0, {}};
  size_t n = 0;
  for (; n < text.size() && IsDigit(text[n]); ++n)
    d.value = d.value > (uint64_t{1} << 59) ? (uint64_t{1} << 63) : d.value * 10 + static_cast<uint64_t>(text[n] - '0');
  if (n == 0) return std::nullopt;
  d.digits = text.substr(0, n);
  return d;
}

// The refusal of a file whose `what` needs more than the `left` bytes after it.
std::string Refusal(const std::string& what, uint64_t left, const char* after = "it") {
  return what + ", more than the " + std::to_string(left) + " bytes after " + after +
         " can hold; the file is cut short or its counts are wrong";
}

// The next run of digits from `at`, passing over anything else and over '#'
// comments, as the counts' reader does (it ends a number at the first
// character that is not a digit); nothing when the text ends first. `whole`:
// the text is the whole file, so a run at its end is whole too.
std::optional<Declared> NextCount(std::string_view text, size_t& at, bool whole) {
  while (at < text.size() && !IsDigit(text[at])) {
    if (text[at] == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
    } else {
      ++at;
    }
  }
  std::optional<Declared> count = LeadingCount(text.substr(at));
  if (!count) return std::nullopt;
  at += count->digits.size();
  // A run cut off by the end of what was read may go on in the file.
  if (at == text.size() && !whole) return std::nullopt;
  return count;
}

bool At(std::string_view text, size_t at, std::string_view word) { return text.substr(at, word.size()) == word; }

// OFF: an optional keyword ("OFF", optionally after the flags ST, C, N, 4
// and n: "COFF", "STNOFF", "nOFF", ...), with the n flag a dimension, then
// the vertex, face and edge counts, then the vertices and the faces. Every
// vertex and every face takes at least a number and a separator.
std::string OffProblem(std::string_view head, uint64_t fileSize) {
  const bool whole = head.size() >= fileSize;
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
    if (dimension && !NextCount(head, at, whole)) return {};
  } else if (at == head.size() || !IsDigit(head[at])) {
    return {};  // no header the reader takes: it refuses the file itself
  }
  const std::optional<Declared> vertices = NextCount(head, at, whole);
  if (!vertices) return {};
  const std::optional<Declared> faces = NextCount(head, at, whole);
  if (!faces) return {};
  const uint64_t left = fileSize > at ? fileSize - at : 0;
  // One more than the bytes left: the last item needs no separator.
  const uint64_t room = left / 2 + 1;
  if (vertices->value <= room && faces->value <= room - vertices->value) return {};
  auto items = [](const Declared& d, const char* one, const char* many) {
    return std::string(d.digits) + " " + (d.digits == "1" ? one : many);
  };
  return Refusal("the header declares " + items(*vertices, "vertex", "vertices") + " and " + items(*faces, "face", "faces"),
                 left);
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsSpace(line[at])) ++at;
    const size_t start = at;
    while (at < line.size() && !IsSpace(line[at])) ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// Bytes of a PLY scalar type in a binary file; 0 for a name PLY has not.
uint64_t PlyTypeBytes(std::string_view type) {
  static const std::pair<const char*, uint64_t> kTypes[] = {
      {"char", 1},  {"uchar", 1},  {"int8", 1},  {"uint8", 1},  {"short", 2},   {"ushort", 2},  {"int16", 2},
      {"uint16", 2}, {"int", 4},   {"uint", 4},  {"int32", 4},  {"uint32", 4},  {"float", 4},   {"float32", 4},
      {"double", 8}, {"float64", 8}};
  for (const auto& [name, bytes] : kTypes)
    if (type == name) return bytes;
  return 0;
}

// PLY: a header of lines up to "end_header" declares each element's count
// and properties; the data after it holds every element. In a binary file an
// element takes at least its scalars' bytes and each list's count; in a text
// file at least a digit and a separator for each property.
std::string PlyProblem(std::string_view head, uint64_t fileSize) {
  struct Element {
    std::string_view name, digits;
    uint64_t count = 0, bytes = 0;  // count saturated at 2^63
  };
  std::vector<Element> elements;
  bool binary = false;
  size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    const size_t end = head.find('\n', at);
    if (end == std::string_view::npos) return {};  // the header goes on beyond what was read
    const std::vector<std::string_view> w = Words(head.substr(at, end - at));
    at = end + 1;
    if (first) {
      if (w.size() != 1 || w[0] != "ply") return {};
      first = false;
      continue;
    }
    if (w.empty()) continue;
    if (w[0] == "format" && w.size() >= 2) {
      binary = w[1] != "ascii";
    } else if (w[0] == "element" && w.size() >= 3) {
      const std::optional<Declared> count = LeadingCount(w[2]);
      if (!count) return {};
      elements.push_back({w[1], count->digits, count->value});
    } else if (w[0] == "property" && w.size() >= 3 && !elements.empty()) {
      const uint64_t bytes = PlyTypeBytes(w[1] == "list" ? w[2] : w[1]);
      if (bytes == 0) return {};  // a type the importer names in its own refusal
      elements.back().bytes += binary ? bytes : 2;
    } else if (w[0] == "end_header") {
      const uint64_t left = fileSize > at ? fileSize - at : 0;
      // The last value of a text file needs no separator.
      const unsigned __int128 room = static_cast<unsigned __int128>(left) + (binary ? 0 : 1);
      unsigned __int128 need = 0;
      std::string what;
      for (const Element& e : elements) {
        if (e.count == 0 || e.bytes == 0) continue;
        need += static_cast<unsigned __int128>(e.count) * e.bytes;
        what += (what.empty() ? "" : " and ") + std::string(e.digits) + " " + std::string(e.name) + " (at least " +
                std::to_string(e.bytes) + (e.bytes == 1 ? " byte" : " bytes") + " each)";
      }
      if (need <= room) return {};
      return Refusal("the header declares " + what, left);
    }
  }
  return {};
}

// DirectX text files ("xof 0303txt 0032"): a Mesh, MeshNormals,
// MeshTextureCoords, MeshVertexColors or MeshMaterialList block begins with
// a count of the entries that follow (a Mesh and its normals then with a
// count of faces after their vectors, a material list with a count of face
// indices after its count of materials); each entry takes at least a digit
// and a separator. The blocks within the bytes read are held against the
// bytes after them.
bool IsWordChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '.'; }

// The next number of a list ("1.5;", "-2,", "3;;"), passing over separators;
// its text, empty at the end of what was read (unless that is the whole
// file's end, `whole`).
std::string_view NextXNumber(std::string_view text, size_t& at, bool whole) {
  while (at < text.size()) {
    SkipBlanks(text, at, true);
    if (at < text.size() && (text[at] == ';' || text[at] == ',')) {
      ++at;
      continue;
    }
    break;
  }
  const size_t start = at;
  while (at < text.size() && (IsDigit(text[at]) || text[at] == '-' ||
                              text[at] == '+' || text[at] == '.' || text[at] == 'e' || text[at] == 'E'))
    ++at;
  if (at == text.size() && (!whole || at == start)) return {};  // it may go on beyond what was read
  return text.substr(start, at - start);
}

std::string XProblem(std::string_view head, uint64_t fileSize) {
  if (head.size() < 16 || head.substr(0, 4) != "xof " || head.substr(8, 4) != "txt ") return {};
  const bool wholeFile = head.size() >= fileSize;
  struct Block {
    std::string_view word;
    int vectorSize;     // numbers per entry before a second count; 0: none
    bool secondCount;   // a second count follows the first directly
  };
  static const Block kBlocks[] = {{"Mesh", 3, false},          {"MeshNormals", 3, false}, {"MeshTextureCoords", 0, false},
                                  {"MeshVertexColors", 0, false}, {"MeshMaterialList", 0, true}};
  for (size_t at = 16; at < head.size(); ++at) {
    if (!IsAlpha(head[at]) || (at > 0 && IsWordChar(head[at - 1]))) continue;
    size_t end = at;
    while (end < head.size() && IsWordChar(head[end])) ++end;
    const std::string_view word = head.substr(at, end - at);
    const Block* block = nullptr;
    for (const Block& b : kBlocks)
      if (word == b.word) block = &b;
    if (!block) {
      at = end;
      continue;
    }
    // "Mesh NAME {" or "Mesh {", an optional <GUID>, then the count.
    size_t p = end;
    SkipBlanks(head, p, true);
    if (p < head.size() && head[p] != '{') {
      while (p < head.size() && IsWordChar(head[p])) ++p;
      SkipBlanks(head, p, true);
    }
    if (p >= head.size() || head[p] != '{') continue;
    ++p;
    SkipBlanks(head, p, true);
    if (p < head.size() && head[p] == '<') {
      p = head.find('>', p);
      if (p == std::string_view::npos) return {};
      ++p;
    }
    std::vector<std::optional<Declared>> counts;
    // A count is a number of digits only ("3;"), not "3.5;".
    auto asCount = [](std::string_view number) {
      std::optional<Declared> c = LeadingCount(number);
      return c && c->digits.size() == number.size() ? c : std::nullopt;
    };
    counts.push_back(asCount(NextXNumber(head, p, wholeFile)));
    const size_t afterFirst = p;
    if (block->secondCount) {
      counts.push_back(asCount(NextXNumber(head, p, wholeFile)));
    } else if (block->vectorSize && counts[0] && counts[0]->value <= (fileSize > p ? fileSize - p : 0) / 2 + 1) {
      bool whole = true;
      for (uint64_t i = 0; whole && i < counts[0]->value * static_cast<uint64_t>(block->vectorSize); ++i)
        whole = !NextXNumber(head, p, wholeFile).empty();
      if (whole) counts.push_back(asCount(NextXNumber(head, p, wholeFile)));
    }
    for (size_t k = 0; k < counts.size(); ++k) {
      if (!counts[k]) continue;
      const size_t from = k == 0 ? afterFirst : p;
      const uint64_t left = fileSize > from ? fileSize - from : 0;
      if (counts[k]->value <= left / 2 + 1) continue;
      return Refusal("a " + std::string(block->word) + " block declares " + std::string(counts[k]->digits) + " entries",
                     left, "the count");
    }
    at = std::max(end, p);  // on after the numbers read (none of them starts a block)
  }
  return {};
}

// DirectX binary files ("xof 0303bin 0032", "0064" for doubles): the same
// blocks as tokens (a name token "Mesh", an optional name and GUID, an
// opening brace), their numbers in integer and float list tokens, little
// endian. The counts are taken as the importer takes them: a number read
// where no list is open opens the next list token (or, for any other token,
// stands for one number right after it), and lists are read on across
// their ends regardless of their type. Each entry takes at least 4 bytes
// (a material, which the list names after its indices, at least 2).
// Little-endian integers at `at` of `b` (which holds them).
uint16_t LittleU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t LittleU32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(LittleU16(b, at)) | static_cast<uint32_t>(LittleU16(b, at + 2)) << 16;
}

class XBinaryNumbers {
 public:
  XBinaryNumbers(std::string_view bytes, size_t at, size_t floatSize) : b_(bytes), at_(at), floatSize_(floatSize) {}
  size_t at() const { return at_; }
  // The next integer; nothing when the bytes read end first.
  std::optional<uint32_t> Int() {
    if (!Open(6) || at_ + 4 > b_.size()) return std::nullopt;
    const uint32_t v = LittleU32(b_, at_);
    at_ += 4;
    return v;
  }
  // Passes over `n` floats; false when the bytes read end first.
  bool SkipFloats(uint64_t n) {
    while (n > 0) {
      if (!Open(7)) return false;
      const uint64_t run = std::min<uint64_t>(n, uint64_t{open_} + 1);
      if (run * floatSize_ > b_.size() - at_) return false;
      at_ += static_cast<size_t>(run * floatSize_);
      open_ -= static_cast<uint32_t>(run - 1);
      n -= run;
    }
    return true;
  }

 private:
  // Takes one number of the open list, opening the next when none is open;
  // `open_` then holds the numbers left after this one (a list of none
  // leaves the importer's count at its largest, as it counts down from 0).
  bool Open(uint16_t listToken) {
    if (open_ > 0) {
      --open_;
      return true;
    }
    if (at_ + 2 > b_.size()) return false;
    const uint16_t token = LittleU16(b_, at_);
    at_ += 2;
    uint32_t count = 1;
    if (token == listToken) {
      if (at_ + 4 > b_.size()) return false;
      count = LittleU32(b_, at_);
      at_ += 4;
    }
    open_ = count - 1;
    return true;
  }

  std::string_view b_;
  size_t at_;
  size_t floatSize_;
  uint32_t open_ = 0;
};

std::string XBinaryProblem(std::string_view head, uint64_t fileSize) {
  if (head.size() < 16 || head.substr(0, 4) != "xof " || head.substr(8, 4) != "bin ") return {};
  const size_t floatSize = head.substr(12, 4) == "0064" ? 8 : 4;
  auto u16 = [&](size_t at) { return LittleU16(head, at); };
  auto u32 = [&](size_t at) { return LittleU32(head, at); };
  enum Token : uint16_t { kName = 1, kString = 2, kInteger = 3, kGuid = 5, kIntegers = 6, kFloats = 7, kOpen = 10, kTemplate = 31 };
  // The bytes a token holds after its two: nothing for an unknown one (the
  // walk ends) and for the punctuation and type tokens.
  auto payload = [&](uint16_t token, size_t at, uint64_t& bytes) {
    const bool counted = token == kName || token == kString || token == kIntegers || token == kFloats;
    if (counted && at + 4 > head.size()) return false;
    switch (token) {
      case kName: bytes = 4 + uint64_t{u32(at)}; return true;
      case kString: bytes = 4 + uint64_t{u32(at)} + 2; return true;
      case kInteger: bytes = 4; return true;
      case kGuid: bytes = 16; return true;
      case kIntegers: bytes = 4 + 4 * uint64_t{u32(at)}; return true;
      case kFloats: bytes = 4 + floatSize * uint64_t{u32(at)}; return true;
      default: bytes = 0; return (token >= 10 && token <= 20) || (token >= 31 && token <= 53);
    }
  };
  struct Block {
    std::string_view word;
    int vectorSize;     // floats per entry before a count of faces; 0: none
    bool secondCount;   // a second count follows the first directly
  };
  static const Block kBlocks[] = {{"Mesh", 3, false},          {"MeshNormals", 3, false}, {"MeshTextureCoords", 0, false},
                                  {"MeshVertexColors", 0, false}, {"MeshMaterialList", 0, true}};
  uint16_t previous = 0;
  for (size_t at = 16; at + 2 <= head.size();) {
    const uint16_t token = u16(at);
    uint64_t bytes = 0;
    if (!payload(token, at + 2, bytes) || bytes > head.size() - at - 2) return {};
    const size_t next = at + 2 + static_cast<size_t>(bytes);
    const Block* block = nullptr;
    if (token == kName && previous != kTemplate) {
      const std::string_view word = head.substr(at + 6, bytes - 4);
      for (const Block& b : kBlocks)
        if (word == b.word) block = &b;
    }
    previous = token;
    at = next;
    if (!block) continue;
    // An optional name, an optional GUID, then the brace.
    size_t p = next;
    for (uint16_t optional : {kName, kGuid}) {
      if (p + 2 > head.size() || u16(p) != optional) continue;
      uint64_t n = 0;
      if (!payload(optional, p + 2, n) || n > head.size() - p - 2) return {};
      p += 2 + static_cast<size_t>(n);
    }
    if (p + 2 > head.size() || u16(p) != kOpen) continue;
    XBinaryNumbers numbers(head, p + 2, floatSize);
    auto check = [&](std::optional<uint32_t> count, uint64_t entryBytes) {
      if (!count) return std::string();
      const uint64_t left = fileSize > numbers.at() ? fileSize - numbers.at() : 0;
      if (*count <= left / entryBytes) return std::string();
      return Refusal("a " + std::string(block->word) + " block declares " + std::to_string(*count) + " entries", left,
                     "the count");
    };
    const std::optional<uint32_t> first = numbers.Int();
    if (std::string e = check(first, block->secondCount ? 2 : 4); !e.empty()) return e;
    if (!first) continue;
    if (block->secondCount || (block->vectorSize && numbers.SkipFloats(uint64_t{*first} * block->vectorSize)))
      if (std::string e = check(numbers.Int(), 4); !e.empty()) return e;
  }
  return {};
}

}  // namespace

bool IsDirectX(std::string_view head) { return head.substr(0, 4) == "xof "; }

bool IsCompressedDirectX(std::string_view head) {
  return IsDirectX(head) && head.size() >= 16 && (head.substr(8, 4) == "tzip" || head.substr(8, 4) == "bzip");
}

std::optional<InflatedFile> InflateDirectX(const std::string& path, size_t limit) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  char header[22];  // "xof 0303bzip0032", then 6 bytes the reader passes over
  if (!file || std::fread(header, 1, sizeof header, file.get()) != sizeof header) return std::nullopt;
  if (!IsCompressedDirectX(std::string_view(header, sizeof header))) return std::nullopt;
  const std::string_view kind(header + 8, 4);
  InflatedFile out;
  out.head.assign(header, 16);
  out.head.replace(8, 4, kind == "tzip" ? "txt " : "bin ");
  out.size = 16;
  // Blocks: a 16-bit length, "CK", then that many bytes of raw deflate data,
  // each inflated into at most kBlock bytes with the block before it as the
  // dictionary.
  constexpr unsigned kBlock = 32786;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, int (*)(z_stream*)> stream(&z, inflateEnd);
  std::vector<unsigned char> in(65536), block(kBlock);
  for (;;) {
    unsigned char chunk[4];
    const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    if (got < sizeof chunk) break;  // the reader stops where fewer than 4 bytes are left
    const unsigned length = chunk[0] | chunk[1] << 8;
    if (length >= kBlock || chunk[2] != 'C' || chunk[3] != 'K') return std::nullopt;
    // The reader lets the last block's length run up to 2 bytes past the end.
    const size_t read = std::fread(in.data(), 1, length, file.get());
    if (read + 2 < length) return std::nullopt;
    z.next_in = in.data();
    z.avail_in = static_cast<unsigned>(read);
    z.next_out = block.data();
    z.avail_out = kBlock;
    const int ret = inflate(&z, Z_SYNC_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END) return std::nullopt;
    const unsigned made = kBlock - z.avail_out;
    inflateReset(&z);
    inflateSetDictionary(&z, block.data(), made);
    if (out.head.size() < 16 + limit)
      out.head.append(reinterpret_cast<const char*>(block.data()), std::min<size_t>(made, 16 + limit - out.head.size()));
    out.size += made;
  }
  return out;
}

std::string DeclaredCountsProblem(const std::string& extension, std::string_view head, uint64_t fileSize) {
  // The importer picks a reader by the file's content when the extension's
  // reader does not take it: an OFF file named .gltf is read as OFF. So each
  // check runs on its format's signature too (OFF's "OFF" in the first bytes,
  // which is all the importer looks for; PLY's and DirectX's checks look at
  // their own headers).
  if (extension == ".off" || head.substr(0, 3) == "OFF")
    if (std::string e = OffProblem(head, fileSize); !e.empty()) return e;
  if (std::string e = PlyProblem(head, fileSize); !e.empty()) return e;
  if (std::string e = XProblem(head, fileSize); !e.empty()) return e;
  return XBinaryProblem(head, fileSize);
}



}  // namespace host::import

// Generates object text the way the object exporter writes it: the writer's
// line forms, CR LF line ends, nodes with material comments and sub-objects of
// every vertex form. Used by the benchmark (large files) and the tests (small
// ones). Deterministic for a given seed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "format_facts/object_text.h"

namespace generate {

struct Options {
  uint64_t targetBytes = 1 << 20;  // stop after the first node that reaches it
  uint32_t seed = 1;
  int maxVertices = 300;           // per sub-object
  bool crlf = true;
};

class Writer {
 public:
  // out null: the text stays in memory (text()).
  explicit Writer(std::FILE* out, bool crlf) : out_(out), crlf_(crlf) {}
  ~Writer() { Flush(); }
  const std::string& text() const { return buffer_; }
  uint64_t bytes() const { return bytes_; }

  void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char line[512];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    if (n <= 0) return;
    std::size_t len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
    if (crlf_ && line[len - 1] == '\n') {
      buffer_.append(line, len - 1);
      buffer_ += "\r\n";
    } else {
      buffer_.append(line, len);
    }
    if (out_ != nullptr && buffer_.size() >= (1u << 20)) Flush();
  }

  void Flush() {
    if (out_ == nullptr) return;
    std::fwrite(buffer_.data(), 1, buffer_.size(), out_);
    bytes_ += buffer_.size();
    buffer_.clear();
  }

 private:
  std::FILE* out_;
  bool crlf_;
  std::string buffer_;
  uint64_t bytes_ = 0;
};

// Writes object text to `out` until it holds at least options.targetBytes.
// Returns the number of sub-objects written.
inline uint64_t GenerateObjectText(std::FILE* out, const Options& options) {
  std::mt19937 rng(options.seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto coord = [&] { return static_cast<float>(static_cast<int>(rng() % 2000001) - 1000000) / 100.0f; };
  auto unit = [&] { return static_cast<float>(rng() % 10001) / 10000.0f; };
  const char* const names[] = {"moss.tga", "bark_01.tga", "", "Stone", "rock-face.tga", "M"};
  const float blends[] = {0.0f, 0.25f, 0.5f, 1.0f};
  const unsigned flagWords[] = {0, 1, 2, 0x10, 0x21, 0x32};

  // The body first, in memory, for the header line's count; then both.
  Writer w(nullptr, options.crlf);
  uint64_t subobjects = 0;
  for (int node = 0; w.text().size() < options.targetBytes; ++node) {
    const bool hasMaterial = pick(4) != 0;
    const bool hasColourMap = pick(2) != 0;
    if (hasMaterial) {
      w.Line(MOT_FMT_MATERIAL_TREE, "Standard", 0, "Rock", hasColourMap ? "rock.tga" : "", 0.0, 0x1A, 0);
    } else {
      w.Line(MOT_FMT_NODE_COLOUR, static_cast<unsigned>(rng() & 0xFFFFFF));
    }
    char nodeName[32];
    std::snprintf(nodeName, sizeof nodeName, "Rock_%05d_part", node);
    w.Line(MOT_FMT_NODE_NAME, nodeName);
    const int subs = 1 + pick(3);
    w.Line(MOT_FMT_NODE_TOTALS, 0, 0, 0, 0);
    for (int s = 0; s < subs; ++s, ++subobjects) {
      const int nv = pick(options.maxVertices + 1);
      const int nt = nv == 0 ? 0 : pick(2 * nv + 1);
      const int map1 = pick(2);
      const float blend = hasColourMap ? blends[pick(4)] : 0.0f;
      const char* name = names[pick(6)];
      const float falloff = pick(2) ? 0.0f : 0.35f;
      w.Line(MOT_FMT_SUBOBJECT, s, nv, nt);
      w.Line(MOT_FMT_MATERIAL_SUMMARY, 0, name, falloff, 1, map1, hasColourMap ? 1 : 0);
      w.Line(MOT_FMT_MATERIAL, falloff, map1, blend, flagWords[pick(6)], name);
      for (int v = 0; v < nv; ++v) {
        const float x = coord(), y = coord(), z = coord();
        if (map1 && hasColourMap) {
          w.Line(MOT_FMT_VERTEX_UV_COLOUR, x, y, z, unit(), unit(), pick(256), pick(256), pick(256));
        } else if (map1) {
          w.Line(MOT_FMT_VERTEX_UV, x, y, z, unit(), unit());
        } else if (hasColourMap) {
          w.Line(MOT_FMT_VERTEX_COLOUR, x, y, z, pick(256), pick(256), pick(256));
        } else {
          w.Line(MOT_FMT_VERTEX, x, y, z);
        }
      }
      w.Line(MOT_FMT_BOUNDS, -1.0, -1.0, -1.0, 1.0, 1.0, 1.0);
      for (int t = 0; t < nt; ++t) w.Line(MOT_FMT_FACE, pick(nv), pick(nv), pick(nv));
    }
  }
  Writer header(out, options.crlf);
  header.Line(MOT_FMT_HEADER, static_cast<int>(subobjects));
  header.Flush();
  std::fwrite(w.text().data(), 1, w.text().size(), out);
  return subobjects;
}

}  // namespace generate

// Helpers for the converter tests: texts in temporary files, parsed records
// copied out of the consumer, and whole conversions in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "converter/mot2mob.h"

namespace convtest {

using namespace mot2mob;

// A sub-object as the consumer saw it, copied.
struct Record {
  std::string name{};
  int nv = 0;
  int nt = 0;
  std::vector<float> pos{};
  std::vector<float> uv{};      // empty unless hasUv
  std::vector<uint8_t> rgb{};   // empty unless hasRgb
  std::vector<int32_t> faces{};
  bool hasUv = false;
  bool hasRgb = false;
  uint32_t flags = 0;
  float falloff = 0;
  float blend = 0;
  std::string tex{};

  bool operator==(const Record&) const = default;
};

inline void PrintTo(const Record& r, std::ostream* os) {
  *os << "{" << r.name << " nv=" << r.nv << " nt=" << r.nt << " uv=" << r.hasUv << " rgb=" << r.hasRgb
      << " flags=" << r.flags << " falloff=" << r.falloff << " blend=" << r.blend << " tex=" << r.tex << " pos=[";
  for (float f : r.pos) *os << f << " ";
  *os << "] uv=[";
  for (float f : r.uv) *os << f << " ";
  *os << "] rgb=[";
  for (int c : r.rgb) *os << c << " ";
  *os << "] faces=[";
  for (int t : r.faces) *os << t << " ";
  *os << "]}";
}

// A temporary file holding `bytes`, positioned at its start. Closed (and
// removed) by the destructor.
struct TextFile {
  std::FILE* f;
  explicit TextFile(const std::string& bytes) : f(std::tmpfile()) {
    if (f == nullptr) throw std::runtime_error("tmpfile");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
  }
  ~TextFile() { std::fclose(f); }
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
};

inline std::vector<Record>& Collected() {
  static std::vector<Record> records;
  return records;
}

inline void Collect(const char* name, const ParsedObject* o) {
  Record r;
  r.name = name;
  EXPECT_STREQ(o->name, name);
  r.nv = o->vertexCount;
  r.nt = o->faceCount;
  r.pos.assign(o->positions, o->positions + 3 * static_cast<size_t>(o->vertexCount));
  r.hasUv = o->texcoords != nullptr;
  if (r.hasUv) r.uv.assign(o->texcoords, o->texcoords + 2 * static_cast<size_t>(o->vertexCount));
  r.hasRgb = o->colours != nullptr;
  if (r.hasRgb) r.rgb.assign(o->colours, o->colours + 3 * static_cast<size_t>(o->vertexCount));
  r.faces.assign(o->faces, o->faces + 3 * static_cast<size_t>(o->faceCount));
  r.flags = o->materialFlags;
  r.falloff = o->falloff;
  r.blend = o->blend;
  r.tex = o->textureName;
  Collected().push_back(r);
}

inline std::vector<Record> Parse(const std::string& text, MotParseResult* result = nullptr) {
  Collected().clear();
  TextFile in(text);
  MotParseResult r = ParseObjectText(in.f, Collect);
  if (result != nullptr) *result = r;
  std::vector<Record> out;
  out.swap(Collected());
  return out;
}

inline std::vector<uint8_t> ReadAll(std::FILE* f) {
  std::vector<uint8_t> bytes;
  std::rewind(f);
  unsigned char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  return bytes;
}

// The whole conversion in memory; the bytes are those of the output file,
// complete only when the result says OK.
inline std::vector<uint8_t> Convert(const std::string& text, MobFileResult* result = nullptr) {
  TextFile in(text);
  TextFile out("");
  MobFileResult r = WriteMobFile(in.f, out.f);
  if (result != nullptr) *result = r;
  return ReadAll(out.f);
}

}  // namespace convtest

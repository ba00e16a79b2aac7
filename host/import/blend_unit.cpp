// The unit a Blender file states: its first scene's unit settings (unit
// system and unit scale), found through the file's own description of its
// structures (the DNA block), as every Blender version lays the scene out
// differently. Files of Blender 2.4x have no unit settings; gzip-compressed
// files are read through zlib, as the importer reads them.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "import_internal.h"

namespace host::import {
namespace {

constexpr size_t kMaxDnaBytes = 16 << 20;    // a real description is well below 1 MiB
constexpr size_t kMaxSceneBytes = 1 << 20;   // a real scene is a few KiB

// Reads the file's bytes in order; a gzip-compressed file decompressed.
class BlendInput {
 public:
  explicit BlendInput(const std::string& path) : file_(gzopen(path.c_str(), "rb"), gzclose) {}
  bool ok() const { return file_ != nullptr; }
  bool Read(void* out, size_t n) {
    return n <= INT32_MAX && gzread(file_.get(), out, static_cast<unsigned>(n)) == static_cast<int>(n);
  }
  bool Skip(uint64_t n) {
    if (n > static_cast<uint64_t>(INT32_MAX)) return false;
    return gzseek(file_.get(), static_cast<z_off_t>(n), SEEK_CUR) >= 0 && !gzeof(file_.get());
  }

 private:
  std::unique_ptr<gzFile_s, int (*)(gzFile)> file_;
};

// Integers as the file stores them.
struct Order {
  bool big = false;
  uint32_t U32(const unsigned char* p) const {
    return big ? uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]
               : uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
  }
  uint16_t U16(const unsigned char* p) const {
    return static_cast<uint16_t>(big ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
  }
};

// The structure description: type names and sizes, field names, and per
// structure its type and fields (type, name).
struct Dna {
  std::vector<std::string_view> names, types;
  std::vector<uint16_t> lengths;
  struct Struct {
    uint16_t type;
    std::vector<std::pair<uint16_t, uint16_t>> fields;
  };
  std::vector<Struct> structs;
};

// Reads the DNA block's data; false when it is not a description.
bool ParseDna(const std::vector<unsigned char>& data, const Order& order, Dna& dna) {
  size_t at = 0;
  auto tag = [&](const char* t) {
    at = (at + 3) & ~size_t{3};
    if (at + 4 > data.size() || std::memcmp(&data[at], t, 4) != 0) return false;
    at += 4;
    return true;
  };
  auto count = [&](uint32_t& n) {
    if (at + 4 > data.size()) return false;
    n = order.U32(&data[at]);
    at += 4;
    return n <= data.size();  // every entry takes at least a byte
  };
  auto strings = [&](std::vector<std::string_view>& out) {
    uint32_t n = 0;
    if (!count(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      const void* end = std::memchr(&data[at], '\0', data.size() - at);
      if (!end) return false;
      const size_t len = static_cast<const unsigned char*>(end) - &data[at];
      out.emplace_back(reinterpret_cast<const char*>(&data[at]), len);
      at += len + 1;
      if (at >= data.size()) return false;
    }
    return true;
  };
  if (!tag("SDNA") || !tag("NAME") || !strings(dna.names) || !tag("TYPE") || !strings(dna.types) || !tag("TLEN"))
    return false;
  if (at + 2 * dna.types.size() > data.size()) return false;
  for (size_t i = 0; i < dna.types.size(); ++i, at += 2) dna.lengths.push_back(order.U16(&data[at]));
  uint32_t n = 0;
  if (!tag("STRC") || !count(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (at + 4 > data.size()) return false;
    Dna::Struct s{order.U16(&data[at]), {}};
    const uint16_t fields = order.U16(&data[at + 2]);
    at += 4;
    if (s.type >= dna.types.size() || at + size_t{4} * fields > data.size()) return false;
    for (uint16_t f = 0; f < fields; ++f, at += 4) {
      const uint16_t type = order.U16(&data[at]), name = order.U16(&data[at + 2]);
      if (type >= dna.types.size() || name >= dna.names.size()) return false;
      s.fields.emplace_back(type, name);
    }
    dna.structs.push_back(std::move(s));
  }
  return true;
}

// The bytes a field takes: a pointer ("*x", "(*f)()") or its type, times
// every array dimension ("m[4][4]").
uint64_t FieldSize(const Dna& dna, uint16_t type, std::string_view name, unsigned pointer) {
  uint64_t items = 1;
  for (size_t open = name.find('['); open != std::string_view::npos; open = name.find('[', open + 1)) {
    uint64_t n = 0;
    for (size_t p = open + 1; p < name.size() && name[p] >= '0' && name[p] <= '9' && n < (1u << 24); ++p)
      n = n * 10 + static_cast<uint64_t>(name[p] - '0');
    items = std::min<uint64_t>(items * n, uint64_t{1} << 32);
  }
  const bool isPointer = !name.empty() && (name[0] == '*' || name[0] == '(');
  return items * (isPointer ? pointer : dna.lengths[type]);
}

// The offset of the field `name` of type `type` in the structure of type
// `owner`; false when the structure has no such field.
bool FieldOffset(const Dna& dna, std::string_view owner, std::string_view type, std::string_view name, unsigned pointer,
                 uint64_t& offset, const Dna::Struct** ownerStruct = nullptr) {
  for (const Dna::Struct& s : dna.structs) {
    if (dna.types[s.type] != owner) continue;
    if (ownerStruct) *ownerStruct = &s;
    uint64_t at = 0;
    for (const auto& [t, n] : s.fields) {
      if (dna.names[n] == name && dna.types[t] == type) {
        offset = at;
        return true;
      }
      at += FieldSize(dna, t, dna.names[n], pointer);
      if (at > kMaxSceneBytes) return false;  // past any block this reader keeps
    }
    return false;
  }
  return false;
}

// The shortest decimal that reads back as the float `v` (0.01, not
// 0.00999999978), as the user typed it.
std::string Shortest(float v) {
  char buf[32];
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
    if (std::strtof(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

std::optional<std::pair<double, std::string>> BlendUnit(const std::string& path) {
  BlendInput in(path);
  unsigned char header[12];
  if (!in.ok() || !in.Read(header, sizeof header) || std::memcmp(header, "BLENDER", 7) != 0) return std::nullopt;
  if ((header[7] != '_' && header[7] != '-') || (header[8] != 'v' && header[8] != 'V')) return std::nullopt;
  const unsigned pointer = header[7] == '_' ? 4 : 8;
  const Order order{header[8] == 'V'};

  // The blocks: code, length, old address, structure index, count; then the
  // data. The first scene's data and the description are kept.
  std::vector<unsigned char> scene, dnaBytes;
  uint32_t sceneStruct = 0;
  bool haveScene = false, haveDna = false;
  while (!haveDna) {
    unsigned char head[24];
    if (!in.Read(head, 16 + pointer)) return std::nullopt;
    if (std::memcmp(head, "ENDB", 4) == 0) return std::nullopt;
    const uint32_t len = order.U32(head + 4);
    if (len > INT32_MAX) return std::nullopt;
    // A scene's two-letter code is stored as a number: "SC\0\0" in a
    // little-endian file, "\0\0SC" in a big-endian one.
    const bool isScene = !haveScene && std::memcmp(head, order.big ? "\0\0SC" : "SC\0\0", 4) == 0;
    const bool isDna = std::memcmp(head, "DNA1", 4) == 0;
    if (isScene || isDna) {
      if (len > (isDna ? kMaxDnaBytes : kMaxSceneBytes)) return std::nullopt;
      std::vector<unsigned char>& into = isScene ? scene : dnaBytes;
      into.resize(len);
      if (!in.Read(into.data(), len)) return std::nullopt;
      if (isScene) sceneStruct = order.U32(head + 8 + pointer), haveScene = true;
      haveDna |= isDna;
    } else if (len > 0 && !in.Skip(len)) {
      return std::nullopt;
    }
  }
  Dna dna;
  if (!haveScene || !ParseDna(dnaBytes, order, dna)) return std::nullopt;
  uint64_t unitAt = 0, scaleAt = 0, systemAt = 0;
  const Dna::Struct* sceneType = nullptr;
  if (!FieldOffset(dna, "Scene", "UnitSettings", "unit", pointer, unitAt, &sceneType) ||
      !FieldOffset(dna, "UnitSettings", "float", "scale_length", pointer, scaleAt) ||
      !FieldOffset(dna, "UnitSettings", "char", "system", pointer, systemAt))
    return std::nullopt;
  // The block must hold a Scene as this description lays it out.
  if (sceneStruct >= dna.structs.size() || &dna.structs[sceneStruct] != sceneType) return std::nullopt;
  if (unitAt + scaleAt + 4 > scene.size() || unitAt + systemAt + 1 > scene.size()) return std::nullopt;
  const uint32_t bits = order.U32(&scene[unitAt + scaleAt]);
  float scale = 0;
  std::memcpy(&scale, &bits, sizeof scale);
  const unsigned char system = scene[unitAt + systemAt];
  // 0: no unit system (Blender units, stating no length); 1 metric, 2
  // imperial: a Blender unit is `scale` metres either way (imperial only
  // shows lengths in feet and inches).
  if ((system != 1 && system != 2) || !std::isfinite(scale) || scale <= 0) return std::nullopt;
  const std::string typed = Shortest(scale);
  const double metres = std::strtod(typed.c_str(), nullptr);
  return std::pair{metres, UnitName(metres) + " (stated by the file: unit system " +
                               (system == 1 ? "metric" : "imperial") + ", unit scale " + typed + ")"};
}

}  // namespace host::import

// Small, valid files of each format, written by hand from the layouts, and a
// byte builder for binary object files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fixtures {

// Lines 1..9; the sub-object's record: 3 vertices with UV and colour, 1 face.
inline std::vector<std::string> MotLines() {
  return {
      "# Objects: 1",
      "NodeName: Rock",
      "SObj: MID 0, Verts 3, Faces 1",
      "Material 0.2500 1 0.5000 11 moss ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)",
      "\t    0.00     0.00     0.00\t0.0000 0.0000\t7A6A58",
      "\t    1.00     0.00     0.00\t1.0000 0.2500\t8C7B66",
      "\t    0.00     1.00     2.00\t0.0000 1.0000\t9E8D77",
      ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     2.00",
      "  0   1   2",
  };
}

// Lines 1..21: one max object (a triangle) with one normal, one sub-object.
inline std::vector<std::string> MskLines() {
  return {
      ";MAX File Name \"C:\\scenes\\a.max\"",
      ";MSK File Name \"a.MSK\"",
      "MSKVersion4",
      "NumMaxObjects: 1",
      "MaxObjVCount: 3",
      "\t  0.0000   0.0000   0.0000",
      "\t  1.0000   0.0000   0.0000",
      "\t  0.0000   1.0000   2.0000",
      "MaxObjNCount: 1",
      "MaxObjNFCount: 1",
      "\t0\t1\t0",
      "# Objects: 1",
      "NodeName: \"Tri\"",
      "MaxObjIndex: 0",
      "SObj: Verts 3, Faces 1",
      "Material 0.0000 0.5000 40000000 0 10101 10101 0 25.0000 \"moss\" \"\" ; "
      "(falloff,blend,flags,emissive,ambient,diffuse,specular,power,tex1name,tex2name)",
      "\t0\t0\t0.0000\t0.0000\tFF8000; (global vertex index, u, v)",
      "\t1\t0\t1.0000\t0.2500\tFF8000; (global vertex index, u, v)",
      "\t2\t0\t0.0000\t1.0000\tFF8000; (global vertex index, u, v)",
      "  0   1   2 ; (local vertex indices: 1, 2, 3)",
      ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     2.00",
  };
}

inline std::string Join(const std::vector<std::string>& lines, const char* end = "\r\n") {
  std::string s;
  for (const std::string& l : lines) s += l + end;
  return s;
}

// Little-endian writer for .mob bytes.
struct Bytes {
  std::string b;
  Bytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i) & 0xFF);
    return *this;
  }
  Bytes& F32(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return U32(v);
  }
  Bytes& Name(const std::string& s) {
    std::string field(16, '\0');
    field.replace(0, s.size() < 16 ? s.size() : 16, s.substr(0, 16));
    b += field;
    return *this;
  }
  Bytes& Raw(const std::string& s) {
    b += s;
    return *this;
  }
};

// One record at offset 12 with texture coordinates and colours: 149 bytes.
//   0 version, 4 count, 8 table, 12 name, 28 flags, 32 falloff, 36 blend,
//   40 material flags, 44 texture, 60 NV, 64 NT, 68 positions, 104 uv,
//   128 colours, 137 faces.
inline std::string MobRecord() {
  Bytes r;
  r.Name("Rock").U32(6).F32(0.25f).F32(0.5f).U32(0x11).Name("moss").U32(3).U32(1);
  const float pos[] = {0, 0, 0, 1, 0, 0, 0, 1, 2};
  for (float f : pos) r.F32(f);
  const float uv[] = {0, 1, 1, 0.75f, 0, 0};
  for (float f : uv) r.F32(f);
  r.Raw("\x7A\x6A\x58\x8C\x7B\x66\x9E\x8D\x77");
  r.U32(0).U32(1).U32(2);
  return r.b;
}

inline std::string Mob() {
  Bytes f;
  f.U32(0xAA0100AB).U32(1).U32(12).Raw(MobRecord());
  return f.b;
}

}  // namespace fixtures

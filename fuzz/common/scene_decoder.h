// A compact binary encoding of host scenes for the exporter fuzz targets.
//
// Every input decodes to a scene that passes host::Validate (indices are taken
// modulo their arrays, trees only point forward) but for material trees beyond
// Validate's limits, so the fuzzer spends its time
// in the exporters, not in refused scenes. The decoding leans towards what
// exporters find hard: empty meshes, material IDs beyond 31, NaN and infinite
// coordinates, degenerate faces, deep node and material trees, shared
// sub-materials, long names and names with spaces, quotes, format directives
// and characters beyond ASCII, texture maps naming a TGA file the input also
// supplies (or a missing one).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/scene_model.h"

namespace fuzzscene {

using host::FaceData;
using host::MapData;
using host::MaterialData;
using host::MeshData;
using host::NodeData;
using host::SceneData;

struct DecodeOptions {
  bool hugeMeshes = false;   // meshes beyond 65535 vertices may occur
  std::wstring texturePath;  // a TGA file written from `texture`
  std::wstring missingPath;  // a texture path that does not open
  std::wstring searchedPath; // does not open where named; the texture-tree search finds it
};

struct Decoded {
  SceneData scene;
  std::vector<uint8_t> texture;  // TGA bytes to write to texturePath (empty: none)
};

inline float OddFloat(FuzzedDataProvider& in) {
  static const float kValues[] = {
      0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 0.25f, 2.0f, 100.0f, -12.345f, 1e-45f, 1.17549435e-38f,
      3.4028235e38f, -3.4028235e38f, 16777217.0f, 999999.0f, -999999.0f, 1e7f, 65535.5f, 2147483648.0f,
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
  const uint8_t pick = in.ConsumeIntegral<uint8_t>();
  if (pick < 200) return kValues[pick % (sizeof kValues / sizeof kValues[0])];
  if (pick < 240) return static_cast<float>(static_cast<int8_t>(in.ConsumeIntegral<uint8_t>())) / 8.0f;
  uint32_t bits = in.ConsumeIntegral<uint32_t>();
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline Point3 OddPoint(FuzzedDataProvider& in) {
  float x = OddFloat(in), y = OddFloat(in), z = OddFloat(in);
  return {x, y, z};
}

inline Color OddColor(FuzzedDataProvider& in) {
  float r = OddFloat(in), g = OddFloat(in), b = OddFloat(in);
  return {r, g, b};
}

inline std::wstring Name(FuzzedDataProvider& in) {
  static const wchar_t kChars[] = L"abcXYZ019 _-.;:\"\\/%s%d%n\t\n\r\u00e9\u00fc\u4e2d\U0001F600#~";
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  size_t length = mode % 16;
  if (mode >= 240) length = 60 + in.ConsumeIntegral<uint8_t>() * 2u;  // beyond every name buffer
  std::wstring s;
  for (size_t i = 0; i < length && in.remaining_bytes() > 0; ++i)
    s += kChars[in.ConsumeIntegral<uint8_t>() % (sizeof kChars / sizeof kChars[0] - 1)];
  if (mode >= 240 && s.size() < length) s.append(length - s.size(), L'n');
  return s;
}

inline uint32_t Word(FuzzedDataProvider& in) {
  static const uint32_t kWords[] = {0, 1, 2, 4, 8, 0x10, 0x14, 0x18, 0x10000, 0x10010, 0x10014, 0x1000C,
                                    0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFF};
  const uint8_t pick = in.ConsumeIntegral<uint8_t>();
  if (pick < 200) return kWords[pick % (sizeof kWords / sizeof kWords[0])];
  return in.ConsumeIntegral<uint32_t>();
}

inline uint16_t MaterialId(FuzzedDataProvider& in) {
  const uint8_t pick = in.ConsumeIntegral<uint8_t>();
  if (pick < 160) return pick % 4;
  static const uint16_t kIds[] = {4, 7, 30, 31, 32, 33, 34, 63, 64, 1000, 65534, 65535};
  if (pick < 240) return kIds[pick % (sizeof kIds / sizeof kIds[0])];
  return in.ConsumeIntegral<uint16_t>();
}

// An index into an array of `count` entries (count > 0), or -1 when `allowNone`.
inline int Index(FuzzedDataProvider& in, size_t count, bool allowNone) {
  const uint8_t pick = in.ConsumeIntegral<uint8_t>();
  if (count == 0 || (allowNone && pick % 5 == 0)) return -1;
  return static_cast<int>(in.ConsumeIntegral<uint16_t>() % count);
}

inline std::vector<uint8_t> Texture(FuzzedDataProvider& in) {
  std::vector<uint8_t> t(18, 0);
  const uint8_t shape = in.ConsumeIntegral<uint8_t>();
  t[0] = shape & 0x80 ? in.ConsumeIntegral<uint8_t>() % 8 : 0;  // image ID
  if (shape & 0x40) {                                              // colour map
    t[1] = 1;
    t[5] = in.ConsumeIntegral<uint8_t>() % 4;
    t[7] = (shape & 1) ? 16 : 24;
  }
  t[2] = (shape & 0x30) == 0x30 ? 10 : 2;
  t[16] = (shape & 0x0E) == 0x0E ? 32 : 24;
  const unsigned w = in.ConsumeIntegral<uint8_t>() % 6, h = in.ConsumeIntegral<uint8_t>() % 6;
  t[12] = static_cast<uint8_t>(w);
  t[14] = static_cast<uint8_t>(h);
  const size_t body = t[0] + (t[1] ? t[5] * (t[7] / 8u) : 0u) + w * h * 3;
  // Sometimes shorter than the header promises.
  const size_t have = (shape & 0x08) && body > 0 ? in.ConsumeIntegral<uint8_t>() % body : body;
  for (size_t i = 0; i < have; ++i) t.push_back(in.ConsumeIntegral<uint8_t>());
  return t;
}

inline MeshData Mesh(FuzzedDataProvider& in, bool huge) {
  MeshData m;
  const uint8_t shape = in.ConsumeIntegral<uint8_t>();
  size_t nv = in.ConsumeIntegral<uint8_t>() % 40;
  if (huge && shape == 0xFF) nv = 65536 + in.ConsumeIntegral<uint8_t>() % 4;  // beyond 16-bit vertex indices
  const size_t nf = nv == 0 ? 0 : in.ConsumeIntegral<uint8_t>() % 48;
  m.verts.reserve(nv);
  for (size_t i = 0; i < nv; ++i) {
    if (i < 64)
      m.verts.push_back(OddPoint(in));
    else
      m.verts.push_back({static_cast<float>(i % 256), static_cast<float>(i / 256), 0.0f});
  }
  for (size_t f = 0; f < nf; ++f) {
    FaceData face;
    const uint8_t degenerate = in.ConsumeIntegral<uint8_t>();
    face.v[0] = in.ConsumeIntegral<uint16_t>() % nv;
    face.v[1] = degenerate < 32 ? face.v[0] : in.ConsumeIntegral<uint16_t>() % nv;
    face.v[2] = degenerate < 16 ? face.v[0] : in.ConsumeIntegral<uint16_t>() % nv;
    face.smGroup = Word(in);
    face.matId = MaterialId(in);
    m.faces.push_back(face);
  }
  if (shape & 1) {
    const size_t nt = 1 + in.ConsumeIntegral<uint8_t>() % 24;
    for (size_t i = 0; i < nt; ++i) m.tverts.push_back(OddPoint(in));
    for (size_t f = 0; f < nf; ++f)
      m.tvFaces.push_back({in.ConsumeIntegral<uint8_t>() % static_cast<uint32_t>(nt),
                           in.ConsumeIntegral<uint8_t>() % static_cast<uint32_t>(nt),
                           in.ConsumeIntegral<uint8_t>() % static_cast<uint32_t>(nt)});
  }
  if (shape & 2) {
    const size_t nc = 1 + in.ConsumeIntegral<uint8_t>() % 16;
    for (size_t i = 0; i < nc; ++i) m.cverts.push_back(OddPoint(in));
    for (size_t f = 0; f < nf; ++f)
      m.cvFaces.push_back({in.ConsumeIntegral<uint8_t>() % static_cast<uint32_t>(nc),
                           in.ConsumeIntegral<uint8_t>() % static_cast<uint32_t>(nc),
                           in.ConsumeIntegral<uint8_t>() % static_cast<uint32_t>(nc)});
  }
  return m;
}

inline Decoded DecodeScene(FuzzedDataProvider& in, const DecodeOptions& options) {
  Decoded d;
  SceneData& s = d.scene;
  s.fileName = Name(in) + L".max";
  s.filePath = L"C:\\scenes\\" + s.fileName;
  s.time = in.ConsumeIntegral<int32_t>();

  const uint8_t counts = in.ConsumeIntegral<uint8_t>();
  if (counts & 0x80) d.texture = Texture(in);

  const size_t numMaps = in.ConsumeIntegral<uint8_t>() % 4;
  for (size_t i = 0; i < numMaps; ++i) {
    MapData m;
    m.name = Name(in);
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    if (kind % 8 == 7) {
      m.kind = MapData::Kind::Other;
      m.classA = kind & 0x80 ? 0x240 : in.ConsumeIntegral<uint32_t>();
      m.classB = kind & 0x40 ? in.ConsumeIntegral<uint32_t>() : 0;
      m.className = L"Checker";
    }
    switch (kind % 5) {
      case 0: m.file = options.texturePath; break;
      case 1: m.file = options.missingPath; break;
      case 2: m.file = options.searchedPath; break;
      case 3: m.file = L""; break;
      default: m.file = Name(in) + L".tga"; break;
    }
    s.maps.push_back(m);
  }

  // Materials only refer to later materials, so the graph has no cycle; a
  // chain makes a deep tree, repeated slots a tree that shares sub-materials.
  size_t numMaterials = in.ConsumeIntegral<uint8_t>() % 8;
  const uint8_t chain = in.ConsumeIntegral<uint8_t>();
  if (chain >= 250) numMaterials += 1 + in.ConsumeIntegral<uint16_t>() % 1200;  // beyond 1000 levels too
  s.materials.resize(numMaterials);
  for (size_t i = 0; i < numMaterials; ++i) {
    MaterialData& m = s.materials[i];
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    switch (kind % 4) {
      case 0: break;  // standard
      case 1: m.kind = MaterialData::Kind::Blend, m.className = L"Blend", m.classA = 0x250; break;
      case 2: m.kind = MaterialData::Kind::Multi, m.className = L"Multi/Sub-Object", m.classA = 0x200; break;
      default:
        m.kind = MaterialData::Kind::Other, m.className = Name(in);
        m.classA = in.ConsumeIntegral<uint32_t>();
        m.classB = in.ConsumeIntegral<uint32_t>();
        break;
    }
    m.name = Name(in);
    m.requirements = Word(in);
    if (kind & 0x80) {
      m.ambient = OddColor(in), m.diffuse = OddColor(in), m.specular = OddColor(in);
      m.selfIllumColor = OddColor(in);
      m.selfIllumColorOn = kind & 0x40;
      m.shininess = OddFloat(in), m.shinStrength = OddFloat(in), m.opacityFalloff = OddFloat(in);
      m.blendAmount = OddFloat(in);
    } else {
      m.blendAmount = static_cast<float>(in.ConsumeIntegral<uint8_t>()) / 128.0f;
    }
    m.transparencyType = static_cast<int>(in.ConsumeIntegral<uint8_t>() % 6) - 1;
    const size_t texSlots = in.ConsumeIntegral<uint8_t>() % 11;
    for (size_t k = 0; k < texSlots; ++k) {
      m.subTexmaps.push_back(Index(in, s.maps.size(), true));
      m.mapEnabled.push_back(in.ConsumeBool());
    }
    const size_t rest = numMaterials - i - 1;
    if (rest > 0) {
      if (chain >= 250) {
        m.subMaterials = {static_cast<int>(i + 1)};
        // Shared near the bottom: the tree doubles per level, past the walk limit too.
        if ((chain & 1) && rest <= 18) m.subMaterials.push_back(static_cast<int>(i + 1));
      } else {
        const size_t subs = in.ConsumeIntegral<uint8_t>() % 5;
        for (size_t k = 0; k < subs; ++k) {
          const int pick = Index(in, rest, true);
          m.subMaterials.push_back(pick < 0 ? -1 : static_cast<int>(i + 1) + pick);
        }
      }
    }
  }

  const size_t numMeshes = in.ConsumeIntegral<uint8_t>() % 4;
  for (size_t i = 0; i < numMeshes; ++i) s.meshes.push_back(Mesh(in, options.hugeMeshes && i == 0));

  size_t numNodes = in.ConsumeIntegral<uint8_t>() % 10;
  const uint8_t deep = in.ConsumeIntegral<uint8_t>();
  const size_t chained = deep >= 250 ? 1 + in.ConsumeIntegral<uint16_t>() % 3000 : 0;
  numNodes += chained;
  s.nodes.resize(numNodes);
  for (size_t i = 0; i < numNodes; ++i) {
    NodeData& n = s.nodes[i];
    n.name = Name(in);
    const uint8_t kind = in.ConsumeIntegral<uint8_t>();
    // Chained nodes are helpers but for the last, so that depth costs little.
    const bool helper = i + 1 < chained;
    if (!s.meshes.empty() && kind % 4 != 3 && !helper) {
      n.kind = NodeData::Kind::Mesh;
      n.mesh = Index(in, s.meshes.size(), false);
    } else {
      n.kind = kind % 3 == 0 ? NodeData::Kind::Camera : kind % 3 == 1 ? NodeData::Kind::Light : NodeData::Kind::Helper;
    }
    n.hidden = (kind & 0x30) == 0x30;
    n.wireColor = Word(in);
    n.material = Index(in, s.materials.size(), true);
    if (kind & 0x40)
      for (auto& row : n.transform) row = OddPoint(in);
    // The parent is an earlier node or none; a chain hangs every node below
    // the one before it.
    int parent = -1;
    if (i < chained) {
      parent = static_cast<int>(i) - 1;
    } else if (i > 0 && (kind & 0x80)) {
      parent = static_cast<int>(in.ConsumeIntegral<uint16_t>() % i);
    }
    if (parent < 0)
      s.roots.push_back(static_cast<int>(i));
    else
      s.nodes[static_cast<size_t>(parent)].children.push_back(static_cast<int>(i));
  }
  return d;
}

}  // namespace fuzzscene

// The host's scene model: plain data that every scene loader fills (the native
// JSON scene file, interchange formats) and that the host presents to the
// plug-ins through the host interface (frame/max.h).
//
// Indices refer into the SceneData arrays; -1 means "none" (an empty slot).
// Validate() must accept a scene before it is presented to a plug-in: the
// plug-ins trust every index they are given.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/max.h"

namespace host {

struct MapData {
  enum class Kind { Bitmap, Other };
  Kind kind = Kind::Bitmap;
  std::wstring name;       // the map's own name (as named in the material editor)
  std::wstring file;       // Bitmap: the path the plug-in is given (resolved by the loader)
  uint32_t classA = 0x240, classB = 0;  // Other: any class identifier but the bitmap's
  std::wstring className = L"Bitmap";
};

struct MaterialData {
  enum class Kind { Standard, Blend, Multi, Other };
  Kind kind = Kind::Standard;
  std::wstring name;
  std::wstring className = L"Standard";
  uint32_t classA = 2, classB = 0;  // Standard (2,0), Blend (0x250,0), Multi (0x200,0), Other: any
  uint32_t requirements = 0;        // requirement flags of sub-material 0

  // Standard material values (time-independent in this host).
  Color ambient, diffuse, specular, selfIllumColor;
  float shininess = 0, shinStrength = 0, opacityFalloff = 0;
  int transparencyType = 0;
  bool selfIllumColorOn = false;
  std::vector<bool> mapEnabled;  // per map slot; slots beyond the vector are disabled

  // Blend material: parameter 0 of parameter block 0.
  float blendAmount = 0;

  std::vector<int> subMaterials;  // indices into SceneData::materials, -1 for an empty slot
  std::vector<int> subTexmaps;    // indices into SceneData::maps, -1 for an empty slot
};

struct FaceData {
  uint32_t v[3] = {0, 0, 0};
  uint32_t smGroup = 0;
  uint16_t matId = 0;
};

struct MeshData {
  std::vector<Point3> verts;
  std::vector<FaceData> faces;
  std::vector<Point3> tverts;                   // u, v, w
  std::vector<std::array<uint32_t, 3>> tvFaces; // one per face when tverts is not empty
  std::vector<Point3> cverts;                   // colour vertices, three floats
  std::vector<std::array<uint32_t, 3>> cvFaces; // one per face when cverts is not empty
};

struct NodeData {
  enum class Kind { Mesh, Camera, Light, Helper };
  std::wstring name;
  Kind kind = Kind::Helper;
  bool hidden = false;
  uint32_t wireColor = 0;
  Point3 transform[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};  // world, rows
  int mesh = -1;       // Kind::Mesh: index into SceneData::meshes
  int material = -1;   // index into SceneData::materials
  std::vector<int> children;  // indices into SceneData::nodes
};

struct SceneData {
  std::wstring fileName;  // the scene file's name only (GetCurFileName)
  std::wstring filePath;  // its full path (GetCurFilePath)
  TimeValue time = 0;     // the current time (GetTime)
  std::vector<NodeData> nodes;
  std::vector<int> roots;  // top-level nodes, in enumeration order
  std::vector<MeshData> meshes;
  std::vector<MaterialData> materials;
  std::vector<MapData> maps;
};

}  // namespace host

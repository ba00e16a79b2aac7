/*
 * Describes a scene in two forms: a text listing written to a FILE, and a JSON object returned to
 * the caller. Both read the SceneData without changing it and take their totals and world-space
 * box from the same counting pass, so their figures agree. The text form walks the node tree from
 * the roots and then goes through the arrays in index order; the JSON form leaves the tree out and
 * names the users of a mesh instead. Indices are followed without bounds checks, so the scene must
 * have passed Validate first.
 */
#include "scene_info.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/hooks.h"

namespace host {
namespace {

std::string U(const std::wstring& s) { return platform::ToUtf8(s); }

const char* NodeKind(NodeData::Kind k) {
  switch (k) {
    case NodeData::Kind::Mesh: return "mesh";
    case NodeData::Kind::Camera: return "camera";
    case NodeData::Kind::Light: return "light";
    case NodeData::Kind::Helper: return "helper";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "?";
}

const char* MaterialKind(MaterialData::Kind k) {
  switch (k) {
    case MaterialData::Kind::Standard: return "standard";
    case MaterialData::Kind::Blend: return "blend";
    case MaterialData::Kind::Multi: return "multi";
    case MaterialData::Kind::Other: return "other";
  }
  return "?";
}

// An empty slot (a negative index) prints as "-", so positions stay readable: {3, -1, 5} gives
// "[3, -, 5]".
std::string Slots(const std::vector<int>& slots) {
  std::string s = "[";
  for (size_t i = 0; i < slots.size(); ++i) s += (i ? ", " : "") + (slots[i] < 0 ? std::string("-") : std::to_string(slots[i]));
  return s + "]";
}

void PrintNode(const SceneData& s, int index, int depth, FILE* out) {
  // The "%*s" with an empty string pads to the given width: depth 3 gives six spaces after the two
  // fixed ones.
  const NodeData& n = s.nodes[static_cast<size_t>(index)];
  // Indentation stops growing at 32 levels, so a deep chain cannot blow up the listing.
  std::fprintf(out, "  %*s%s [%s%s]", std::min(depth, 32) * 2, "", U(n.name).c_str(), NodeKind(n.kind), n.hidden ? ", hidden" : "");
  if (n.mesh >= 0) std::fprintf(out, " mesh %d", n.mesh);
  // Without a material the node's wire colour is shown in its place.
  if (n.material >= 0)
    std::fprintf(out, " material %d \"%s\"", n.material, U(s.materials[static_cast<size_t>(n.material)].name).c_str());
  else
    std::fprintf(out, " wire colour 0x%08X", n.wireColor);
  std::fputc('\n', out);
}

// Depth-first, parents before children; an explicit stack, since a validated
// tree may still be as deep as it has nodes.
void PrintTree(const SceneData& s, FILE* out) {
  std::vector<std::pair<int, int>> stack;  // node, depth
  // Roots, and children below, are pushed last to first, so the stack hands them back in stored
  // order.
  for (auto r = s.roots.rbegin(); r != s.roots.rend(); ++r) stack.emplace_back(*r, 0);
  while (!stack.empty()) {
    // This copies the pair, which must outlive the pop on the next line.
    auto [node, depth] = stack.back();
    stack.pop_back();
    PrintNode(s, node, depth, out);
    const auto& children = s.nodes[static_cast<size_t>(node)].children;
    for (auto c = children.rbegin(); c != children.rend(); ++c) stack.emplace_back(*c, depth + 1);
  }
}

// The box corners mean something only once hasBox is set; until then they are placeholder zeros.
struct Totals {
  size_t meshNodes = 0;
  uint64_t vertices = 0, triangles = 0;
  bool hasBox = false;
  float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
};

// Over the mesh nodes, as the exporters take them: each node's mesh counted
// once per node, positions in world space (row vector times the node's rows).
Totals Count(const SceneData& s) {
  Totals t;
  for (const NodeData& n : s.nodes) {
    if (n.kind != NodeData::Kind::Mesh || n.mesh < 0) continue;
    const MeshData& m = s.meshes[static_cast<size_t>(n.mesh)];
    // A mesh shared by three nodes adds its vertices and faces three times, so these totals can
    // exceed the sums over the mesh array.
    t.meshNodes += 1;
    t.vertices += m.verts.size();
    t.triangles += m.faces.size();
    // Rows 0 to 2 hold the axes and row 3 the translation: with unit axes and row 3 = (10, 0, 0),
    // vertex (1, 2, 3) lands at (11, 2, 3).
    const Point3* r = n.transform;
    for (const Point3& v : m.verts) {
      const float w[3] = {v.x * r[0].x + v.y * r[1].x + v.z * r[2].x + r[3].x,
                          v.x * r[0].y + v.y * r[1].y + v.z * r[2].y + r[3].y,
                          v.x * r[0].z + v.y * r[1].z + v.z * r[2].z + r[3].z};
      for (int k = 0; k < 3; ++k) {
        // The first vertex sets both corners whatever its value. Without the flag the starting
        // zeros would count as a point, and a scene lying wholly at negative x would report a
        // maximum of 0.
        if (!t.hasBox || w[k] < t.lo[k]) t.lo[k] = w[k];
        if (!t.hasBox || w[k] > t.hi[k]) t.hi[k] = w[k];
      }
      t.hasBox = true;
    }
  }
  return t;
}

}  // namespace

void PrintSceneInfo(const SceneData& s, const std::string& file, FILE* out, const std::string& unit,
                    const std::string& upAxis) {
  std::fprintf(out, "Scene %s\n", file.c_str());
  std::fprintf(out, "  scene file name: %s\n  scene file path: %s\n  time: %d\n", U(s.fileName).c_str(),
               U(s.filePath).c_str(), s.time);
  // The unit is shown only together with an up axis; an axis without a unit prints "not stated".
  if (!upAxis.empty())
    std::fprintf(out, "  unit: %s\n  up axis: %s\n", unit.empty() ? "not stated" : unit.c_str(), upAxis.c_str());

  std::fprintf(out, "Nodes: %zu\n", s.nodes.size());
  PrintTree(s, out);

  std::fprintf(out, "Meshes: %zu\n", s.meshes.size());
  for (size_t i = 0; i < s.meshes.size(); ++i) {
    const MeshData& m = s.meshes[i];
    uint32_t ids = 0, groups = 0;
    for (const FaceData& f : m.faces) {
      // Bit b stands for the IDs that leave remainder b, so ID 33 sets bit 1 and is listed as 1,
      // together with a real ID 1.
      ids |= 1u << (f.matId % 32);
      groups |= f.smGroup;
    }
    std::fprintf(out, "  mesh %zu: %zu vertices, %zu faces, %zu texture vertices, %zu colour vertices\n", i,
                 m.verts.size(), m.faces.size(), m.tverts.size(), m.cverts.size());
    std::string idList, groupList;
    for (int b = 0; b < 32; ++b) {
      if (ids & (1u << b)) idList += " " + std::to_string(b);
      // Smoothing groups are numbered from 1: a combined mask of 0x5 has bits 0 and 2 set and
      // prints " 1 3".
      if (groups & (1u << b)) groupList += " " + std::to_string(b + 1);
    }
    std::fprintf(out, "    material IDs (mod 32):%s\n    smoothing groups:%s\n", idList.empty() ? " none" : idList.c_str(),
                 groupList.empty() ? " none" : groupList.c_str());
  }

  std::fprintf(out, "Materials: %zu\n", s.materials.size());
  for (size_t i = 0; i < s.materials.size(); ++i) {
    const MaterialData& m = s.materials[i];
    std::fprintf(out, "  material %zu \"%s\": %s, class \"%s\" (0x%X, 0x%X), requirements 0x%X\n", i, U(m.name).c_str(),
                 MaterialKind(m.kind), U(m.className).c_str(), m.classA, m.classB, m.requirements);
    if (!m.subMaterials.empty()) std::fprintf(out, "    sub-materials %s\n", Slots(m.subMaterials).c_str());
    if (!m.subTexmaps.empty()) std::fprintf(out, "    maps %s\n", Slots(m.subTexmaps).c_str());
    if (m.kind == MaterialData::Kind::Blend) std::fprintf(out, "    blend amount %g\n", m.blendAmount);
    // Chosen by class and not by kind; (2, 0) is the class the JSON reader gives a "standard"
    // material that states none.
    if (m.classA == 2 && m.classB == 0)
      std::fprintf(out,
                   "    diffuse %g %g %g, shininess %g, strength %g, opacity falloff %g, transparency type %d, "
                   "self-illumination %s\n",
                   m.diffuse.r, m.diffuse.g, m.diffuse.b, m.shininess, m.shinStrength, m.opacityFalloff,
                   m.transparencyType, m.selfIllumColorOn ? "on" : "off");
  }

  std::fprintf(out, "Maps: %zu\n", s.maps.size());
  for (size_t i = 0; i < s.maps.size(); ++i) {
    const MapData& m = s.maps[i];
    std::fprintf(out, "  map %zu \"%s\": class \"%s\" (0x%X, 0x%X)", i, U(m.name).c_str(), U(m.className).c_str(),
                 m.classA, m.classB);
    if (!m.file.empty()) std::fprintf(out, ", file %s", U(m.file).c_str());
    std::fputc('\n', out);
  }

  const Totals t = Count(s);
  std::fprintf(out, "Totals: %zu nodes (%zu with meshes), %llu vertices, %llu triangles, %zu materials, %zu maps\n",
               s.nodes.size(), t.meshNodes, static_cast<unsigned long long>(t.vertices),
               static_cast<unsigned long long>(t.triangles), s.materials.size(), s.maps.size());
  if (t.hasBox)
    std::fprintf(out, "Bounding box: %g %g %g to %g %g %g\n", t.lo[0], t.lo[1], t.lo[2], t.hi[0], t.hi[1], t.hi[2]);
  else
    std::fprintf(out, "Bounding box: none (no vertices)\n");
}

nlohmann::ordered_json SceneInfoJson(const SceneData& s, const std::string& file) {
  using json = nlohmann::ordered_json;
  const Totals t = Count(s);
  // Indexed by mesh, with node names in node order. A mesh no node uses keeps an empty list, and
  // nodes of equal name appear as often as they occur.
  std::vector<std::vector<std::string>> users(s.meshes.size());
  for (const NodeData& n : s.nodes)
    if (n.kind == NodeData::Kind::Mesh && n.mesh >= 0) users[static_cast<size_t>(n.mesh)].push_back(U(n.name));
  json meshes = json::array();
  for (size_t i = 0; i < s.meshes.size(); ++i) {
    const MeshData& m = s.meshes[i];
    uint32_t ids = 0;
    for (const FaceData& f : m.faces) ids |= 1u << (f.matId % 32);
    json idList = json::array();
    for (int b = 0; b < 32; ++b)
      if (ids & (1u << b)) idList.push_back(b);
    meshes.push_back({{"index", i},
                      {"vertices", m.verts.size()},
                      {"triangles", m.faces.size()},
                      {"textureVertices", m.tverts.size()},
                      {"colourVertices", m.cverts.size()},
                      {"materialIds", std::move(idList)},
                      {"nodes", users[i]}});
  }
  json box = nullptr;
  // The library turns a braced list of string-and-value pairs into an object, so the box becomes
  // {"min": [...], "max": [...]}; without vertices it stays null.
  if (t.hasBox) box = {{"min", {t.lo[0], t.lo[1], t.lo[2]}}, {"max", {t.hi[0], t.hi[1], t.hi[2]}}};
  return {{"version", 1},
          {"scene", file},
          {"fileName", U(s.fileName)},
          {"filePath", U(s.filePath)},
          {"time", s.time},
          {"totals",
           {{"nodes", s.nodes.size()},
            {"meshNodes", t.meshNodes},
            {"meshes", s.meshes.size()},
            {"vertices", t.vertices},
            {"triangles", t.triangles},
            {"materials", s.materials.size()},
            {"maps", s.maps.size()}}},
          {"boundingBox", std::move(box)},
          {"meshes", std::move(meshes)}};
}

}  // namespace host

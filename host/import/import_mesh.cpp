// The meshes of one imported node merged into one host mesh.
#include <assimp/scene.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "import_internal.h"
#include "smoothing.h"

namespace host::import {
namespace {

// Exact position (or texture/colour point) as a hash key; -0 and +0 are one value.
struct Key {
  // Compared bit for bit, with no tolerance: points that differ in the last bit of one coordinate
  // stay apart.
  uint32_t bits[3];
  bool operator==(const Key& o) const { return std::memcmp(bits, o.bits, sizeof bits) == 0; }
};
// Each word is mixed in before the next multiplication, so the order of the coordinates counts.
// The last shift folds high bits into the low ones, which a hash table may use alone to choose a
// bucket.
struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t b : k.bits) h = (h ^ b) * 0x100000001b3ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
// The comparison with 0 is also true for -0, which is then replaced by +0. Without that, the two
// would have different bits and weld into separate points.
Key MakeKey(const Point3& p) {
  Key k;
  const float v[3] = {p.x == 0 ? 0.0f : p.x, p.y == 0 ? 0.0f : p.y, p.z == 0 ? 0.0f : p.z};
  std::memcpy(k.bits, v, sizeof k.bits);
  return k;
}

// Gives each distinct point one index, in order of first use.
class Welder {
 public:
  // Keeps a reference, so the vector must outlive the welder, and nothing else may append to it
  // while the welder is in use.
  explicit Welder(std::vector<Point3>& points) : points_(points) {}
  uint32_t Index(const Point3& p) {
    // The size before the append is the position the new point will take. If the key is already
    // known, that number is dropped and the earlier index returned.
    auto [it, added] = index_.try_emplace(MakeKey(p), static_cast<uint32_t>(points_.size()));
    if (added) points_.push_back(p);
    return it->second;
  }

 private:
  std::vector<Point3>& points_;
  std::unordered_map<Key, uint32_t, KeyHash> index_;
};

bool Finite(const aiVector3D& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
// Colour channels are forced into 0 to 1, so 1.5 becomes 1 and NaN becomes 0; unlike a bad
// position, a bad colour does not refuse the mesh.
float Unit(float c) { return std::isfinite(c) ? std::clamp(c, 0.0f, 1.0f) : 0.0f; }

std::string MeshName(const aiMesh& mesh, unsigned index) {
  return mesh.mName.length ? "mesh '" + std::string(mesh.mName.C_Str()) + "'" : "mesh " + std::to_string(index);
}

// Uses the same test as the face loop in BuildNodeMesh, so the count matches the faces written
// there. Points and lines are passed over.
size_t TriangleCount(const aiMesh& mesh) {
  size_t n = 0;
  for (unsigned f = 0; f < mesh.mNumFaces; ++f) n += mesh.mFaces[f].mNumIndices == 3;
  return n;
}

}  // namespace

// Returns nullopt with the error set for a bad index, but an empty result for a node without
// triangles, which is no failure. The lists meshes and materialId run in parallel, while materials
// holds each material once in order of first use: meshes with materials 7, 2, 7 give materials {7,
// 2} and ids {0, 1, 0}.
std::optional<NodeMeshes> CollectNodeMeshes(const aiScene& scene, const unsigned* meshes, unsigned count,
                                            std::string& error) {
  NodeMeshes parts;
  for (unsigned i = 0; i < count; ++i) {
    unsigned index = meshes[i];
    if (index >= scene.mNumMeshes || !scene.mMeshes[index]) {
      error = "mesh index " + std::to_string(index) + " out of range (" + std::to_string(scene.mNumMeshes) + " meshes)";
      return std::nullopt;
    }
    const aiMesh& mesh = *scene.mMeshes[index];
    if (!mesh.mFaces || !mesh.mVertices || TriangleCount(mesh) == 0) continue;  // points, lines or nothing
    if (mesh.mMaterialIndex >= scene.mNumMaterials) {
      error = MeshName(mesh, index) + ": material index " + std::to_string(mesh.mMaterialIndex) + " out of range (" +
              std::to_string(scene.mNumMaterials) + " materials)";
      return std::nullopt;
    }
    auto found = std::find(parts.materials.begin(), parts.materials.end(), mesh.mMaterialIndex);
    if (found == parts.materials.end()) {
      // Ids are 16 bits wide. With 65536 entries the ids 0 to 65535 are all taken, so one more
      // distinct material is refused.
      if (parts.materials.size() > 0xFFFF) {
        error = MeshName(mesh, index) + ": more than 65536 materials on one node";
        return std::nullopt;
      }
      parts.materials.push_back(mesh.mMaterialIndex);
      // The append may have moved the vector's storage, so the iterator is taken afresh.
      found = parts.materials.end() - 1;
    }
    parts.meshes.push_back(index);
    parts.materialId.push_back(static_cast<uint16_t>(found - parts.materials.begin()));
  }
  return parts;
}

// Expects parts from CollectNodeMeshes, whose indices are not checked again. A first pass counts
// triangles and finds out whether any mesh has texture coordinates or colours; a second welds the
// corners; smoothing groups come last, as they need the whole merged shape. Returns an empty
// string on success; after an error, out may be partly filled.
std::string BuildNodeMesh(const aiScene& scene, const NodeMeshes& parts, bool coloursFromTextureCoords,
                          double smoothAngleDegrees, MeshData& out) {
  out = MeshData();
  size_t faceCount = 0;
  bool hasUv = false, hasColour = false;
  for (unsigned index : parts.meshes) {
    const aiMesh& mesh = *scene.mMeshes[index];
    faceCount += TriangleCount(mesh);
    hasUv = hasUv || mesh.HasTextureCoords(0);
    hasColour = hasColour || mesh.HasVertexColors(0);
  }
  if (faceCount > static_cast<size_t>(INT_MAX)) return "more than " + std::to_string(INT_MAX) + " triangles on one node";

  out.faces.reserve(faceCount);
  if (hasUv) out.tvFaces.reserve(faceCount);
  if (hasColour) out.cvFaces.reserve(faceCount);
  std::vector<Point3> cornerNormals;
  std::vector<uint8_t> hasNormals;
  cornerNormals.reserve(faceCount * 3);
  hasNormals.reserve(faceCount);

  // One welder of each sort serves all the meshes, so meshes that touch share vertices. Positions,
  // texture points and colours are welded apart, and a vertex may have a different index in each.
  Welder positions(out.verts), uvs(out.tverts), colours(out.cverts);
  for (size_t part = 0; part < parts.meshes.size(); ++part) {
    const unsigned index = parts.meshes[part];
    const aiMesh& mesh = *scene.mMeshes[index];
    const aiVector3D* uv = mesh.HasTextureCoords(0) ? mesh.mTextureCoords[0] : nullptr;
    const aiColor4D* colour = mesh.HasVertexColors(0) ? mesh.mColors[0] : nullptr;
    const aiVector3D* normal = mesh.HasNormals() ? mesh.mNormals : nullptr;
    // Welded indices of this mesh's vertices, filled on first use.
    constexpr uint32_t kUnset = UINT32_MAX;
    // Each source vertex is checked and hashed once however many faces use it. A vertex that no
    // triangle uses is neither checked nor written.
    std::vector<uint32_t> pos(mesh.mNumVertices, kUnset), tex, col;
    if (hasUv) tex.assign(mesh.mNumVertices, kUnset);
    if (hasColour) col.assign(mesh.mNumVertices, kUnset);

    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      const aiFace& face = mesh.mFaces[f];
      if (face.mNumIndices != 3) continue;
      FaceData fd;
      fd.matId = parts.materialId[part];
      std::array<uint32_t, 3> tf{}, cf{};
      for (int c = 0; c < 3; ++c) {
        const unsigned v = face.mIndices[c];
        if (v >= mesh.mNumVertices)
          return MeshName(mesh, index) + " face " + std::to_string(f) + ": vertex index " + std::to_string(v) +
                 " out of range (" + std::to_string(mesh.mNumVertices) + " vertices)";
        if (pos[v] == kUnset) {
          const aiVector3D& p = mesh.mVertices[v];
          if (!Finite(p)) return MeshName(mesh, index) + " vertex " + std::to_string(v) + ": position is not a finite number";
          pos[v] = positions.Index(Point3(p.x, p.y, p.z));
        }
        fd.v[c] = pos[v];
        if (hasUv) {
          if (tex[v] == kUnset) {
            // If another mesh of the node has texture coordinates but this one has none, its
            // corners all share this default point, which keeps tvFaces as long as faces.
            Point3 t;
            if (uv) {
              if (!Finite(uv[v]))
                return MeshName(mesh, index) + " vertex " + std::to_string(v) + ": texture coordinate is not a finite number";
              t = Point3(uv[v].x, uv[v].y, uv[v].z);
            }
            tex[v] = uvs.Index(t);
          }
          tf[c] = tex[v];
        }
        if (hasColour) {
          if (col[v] == kUnset) {
            Point3 k(1, 1, 1);  // white where a mesh of the node has no colours
            if (colour) k = Point3(Unit(colour[v].r), Unit(colour[v].g), Unit(colour[v].b));
            col[v] = colours.Index(k);
          }
          cf[c] = col[v];
        }
        // Normals are not welded: corner c of the nth face written is at 3 * n + c. A mesh without
        // normals still adds placeholders to hold that layout, and hasNormals tells them from real
        // ones.
        cornerNormals.push_back(normal ? Point3(normal[v].x, normal[v].y, normal[v].z) : Point3());
      }
      hasNormals.push_back(normal != nullptr);
      out.faces.push_back(fd);
      if (hasUv) out.tvFaces.push_back(tf);
      if (hasColour) out.cvFaces.push_back(cf);
    }
  }

  // Real vertex colours on any mesh of the node win. Otherwise the texture points and their faces
  // are copied together, so the indices stay valid.
  if (!hasColour && hasUv && coloursFromTextureCoords) {
    out.cverts = out.tverts;
    out.cvFaces = out.tvFaces;
  }

  // Corners are copied only after all faces are in place, and the groups come back in the same
  // face order.
  std::vector<std::array<uint32_t, 3>> corners(out.faces.size());
  for (size_t f = 0; f < out.faces.size(); ++f) corners[f] = {out.faces[f].v[0], out.faces[f].v[1], out.faces[f].v[2]};
  SmoothingMesh shape{out.verts, corners, cornerNormals, hasNormals};
  std::vector<uint32_t> groups = AssignSmoothingGroups(shape, smoothAngleDegrees);
  for (size_t f = 0; f < out.faces.size(); ++f) out.faces[f].smGroup = groups[f];
  return {};
}

}  // namespace host::import

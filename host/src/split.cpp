// Splitting meshes along faces into parts that an output format can hold.
#include "split.h"

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <map>
#include <string>

#include "format_facts/msk.h"
#include "host/text.h"

namespace host {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

bool Degenerate(const FaceData& f) { return f.v[0] == f.v[1] || f.v[1] == f.v[2] || f.v[0] == f.v[2]; }

// The faces around each vertex.
struct VertexFaces {
  std::vector<uint32_t> start, faces;
  explicit VertexFaces(const MeshData& m) : start(m.verts.size() + 1, 0), faces(m.faces.size() * 3) {
    for (const FaceData& f : m.faces)
      for (uint32_t v : f.v) ++start[v + 1];
    for (size_t v = 0; v < m.verts.size(); ++v) start[v + 1] += start[v];
    std::vector<uint32_t> at(start.begin(), start.end() - 1);
    for (uint32_t i = 0; i < m.faces.size(); ++i)
      for (uint32_t v : m.faces[i].v) faces[at[v]++] = i;
  }
};

// The counts of the part being grown, checked against the limits before each
// face joins it.
class Part {
 public:
  Part(const MeshData& mesh, const SplitLimits& limits)
      : limits_(limits), stamp_(mesh.verts.size(), kNone), corners_(mesh.verts.size(), 0),
        masks_(mesh.verts.size()) {}

  void Begin(uint32_t id) {
    id_ = id;
    vertices_ = faces_ = normals_ = 0;
  }

  bool Fits(const FaceData& f) {
    if (faces_ + 1 > limits_.faces) return false;
    uint32_t newVertices = 0, newNormals = f.smGroup == 0 ? (Degenerate(f) ? 3 : 1) : 0;
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = f.v[c];
      bool seen = false;
      for (int d = 0; d < c; ++d) seen = seen || f.v[d] == v;
      if (seen) continue;
      const bool member = stamp_[v] == id_;
      newVertices += member ? 0 : 1;
      uint32_t uses = 0;
      for (uint32_t w : f.v) uses += w == v;
      if ((member ? corners_[v] : 0) + uses > limits_.cornersPerVertex) return false;
      if (f.smGroup != 0 && (!member || std::find(masks_[v].begin(), masks_[v].end(), f.smGroup) == masks_[v].end()))
        ++newNormals;
    }
    return vertices_ + newVertices <= limits_.vertices && normals_ + newNormals <= limits_.normals;
  }

  void Add(const FaceData& f) {
    ++faces_;
    normals_ += f.smGroup == 0 ? (Degenerate(f) ? 3 : 1) : 0;
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = f.v[c];
      if (stamp_[v] != id_) {
        stamp_[v] = id_;
        corners_[v] = 0;
        masks_[v].clear();
        ++vertices_;
      }
      ++corners_[v];
      if (f.smGroup != 0 && std::find(masks_[v].begin(), masks_[v].end(), f.smGroup) == masks_[v].end()) {
        masks_[v].push_back(f.smGroup);
        ++normals_;
      }
    }
  }

 private:
  const SplitLimits& limits_;
  uint32_t id_ = 0, vertices_ = 0, faces_ = 0, normals_ = 0;
  std::vector<uint32_t> stamp_, corners_;
  std::vector<std::vector<uint32_t>> masks_;
};

// Merges each part, smallest first, into the smallest part it shares a vertex
// with where the two together fit the limits (the union stays connected), until
// no more merge is possible. Parts are then ordered by their first face.
void MergeSmallParts(const MeshData& mesh, const VertexFaces& around, const SplitLimits& limits,
                     std::vector<uint32_t>& part, std::vector<std::vector<uint32_t>>& parts) {
  for (bool merged = true; merged;) {
    merged = false;
    std::vector<uint32_t> order(parts.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return parts[a].size() < parts[b].size(); });
    for (uint32_t i : order) {
      if (parts[i].empty()) continue;
      std::vector<uint32_t> neighbours;
      for (uint32_t f : parts[i])
        for (uint32_t v : mesh.faces[f].v)
          for (uint32_t k = around.start[v]; k < around.start[v + 1]; ++k) {
            const uint32_t j = part[around.faces[k]];
            if (j != i && std::find(neighbours.begin(), neighbours.end(), j) == neighbours.end()) neighbours.push_back(j);
          }
      std::sort(neighbours.begin(), neighbours.end(), [&](uint32_t a, uint32_t b) {
        return parts[a].size() != parts[b].size() ? parts[a].size() < parts[b].size() : a < b;
      });
      for (uint32_t j : neighbours) {
        std::vector<uint32_t> both;
        std::merge(parts[i].begin(), parts[i].end(), parts[j].begin(), parts[j].end(), std::back_inserter(both));
        if (!MeshFits(ExtractFaces(mesh, both), limits)) continue;
        for (uint32_t f : parts[i]) part[f] = j;
        parts[j] = std::move(both);
        parts[i].clear();
        merged = true;
        break;
      }
    }
    parts.erase(std::remove_if(parts.begin(), parts.end(), [](const auto& p) { return p.empty(); }), parts.end());
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.front() < b.front(); });
    for (uint32_t i = 0; i < parts.size(); ++i)
      for (uint32_t f : parts[i]) part[f] = i;
  }
}

}  // namespace

std::optional<SplitLimits> SplitLimitsFor(const std::string& extension) {
  using namespace format_facts;
  if (Lower(extension) == Lower(kMskExtension))
    return SplitLimits{kMskMaxObjectVertices, kMskMaxObjectFaces, kMskMaxObjectNormals, kMskMaxNormalFaces};
  return std::nullopt;
}

bool MeshFits(const MeshData& mesh, const SplitLimits& limits) {
  if (mesh.verts.size() > limits.vertices || mesh.faces.size() > limits.faces) return false;
  Part whole(mesh, limits);
  whole.Begin(0);
  for (const FaceData& f : mesh.faces) {
    if (!whole.Fits(f)) return false;
    whole.Add(f);
  }
  return true;
}

std::vector<std::vector<uint32_t>> PartitionFaces(const MeshData& mesh, const SplitLimits& limits) {
  const uint32_t nf = static_cast<uint32_t>(mesh.faces.size());
  if (MeshFits(mesh, limits)) {
    std::vector<uint32_t> all(nf);
    for (uint32_t i = 0; i < nf; ++i) all[i] = i;
    return {all};
  }
  const VertexFaces around(mesh);
  // The connected pieces of the mesh (faces joined through shared vertices).
  std::vector<uint32_t> root(mesh.verts.size());
  for (uint32_t v = 0; v < root.size(); ++v) root[v] = v;
  auto find = [&](uint32_t v) {
    while (root[v] != v) v = root[v] = root[root[v]];
    return v;
  };
  for (const FaceData& f : mesh.faces)
    for (int c = 1; c < 3; ++c) root[find(f.v[c])] = find(f.v[0]);
  std::vector<char> touched(mesh.verts.size(), 0);  // by piece root: some part holds faces of it

  // Parts grow to an even share of the faces, so that the last one is not a
  // sliver; what is left over is merged into a neighbour below.
  const uint64_t least = std::max<uint64_t>({1, (nf + uint64_t{limits.faces} - 1) / std::max(limits.faces, 1u),
                                             (mesh.verts.size() + limits.vertices - 1) / std::max(limits.vertices, 1u)});
  SplitLimits growth = limits;
  growth.faces = static_cast<uint32_t>(std::min<uint64_t>(limits.faces, (nf + least - 1) / least));

  std::vector<uint32_t> part(nf, kNone), queued(nf, kNone);
  std::vector<std::vector<uint32_t>> parts;
  Part counts(mesh, growth);
  // Faces turned away by a full part: the next part starts among them, next
  // to the last one, so that the parts tile the surface.
  std::vector<uint32_t> frontier;
  uint32_t placed = 0;
  while (placed < nf) {
    const uint32_t id = static_cast<uint32_t>(parts.size());
    parts.emplace_back();
    std::vector<uint32_t>& faces = parts.back();
    counts.Begin(id);
    std::vector<uint32_t> turnedAway;
    size_t next = 0;
    uint32_t cursor = 0;
    for (;;) {
      // A seed: the first unplaced face of the frontier, else the lowest one.
      uint32_t seed = kNone;
      for (; next < frontier.size() && seed == kNone; ++next)
        if (part[frontier[next]] == kNone) seed = frontier[next];
      for (; cursor < nf && seed == kNone; ++cursor)
        if (part[cursor] == kNone) seed = cursor;
      if (seed == kNone) break;
      // Whole pieces pack together; what is left of a piece cut by an earlier
      // part starts a part of its own, so that every part of a connected
      // surface is connected too.
      const uint32_t piece = find(mesh.faces[seed].v[0]);
      if (!faces.empty() && (touched[piece] || !counts.Fits(mesh.faces[seed]))) break;
      touched[piece] = 1;
      std::deque<uint32_t> queue{seed};
      queued[seed] = id;
      while (!queue.empty()) {
        const uint32_t f = queue.front();
        queue.pop_front();
        // A face always fits an empty part; limits smaller than one face
        // still make progress.
        if (!faces.empty() && !counts.Fits(mesh.faces[f])) {
          turnedAway.push_back(f);
          continue;
        }
        counts.Add(mesh.faces[f]);
        part[f] = id;
        faces.push_back(f);
        ++placed;
        for (uint32_t v : mesh.faces[f].v)
          for (uint32_t k = around.start[v]; k < around.start[v + 1]; ++k) {
            const uint32_t g = around.faces[k];
            if (part[g] == kNone && queued[g] != id) {
              queued[g] = id;
              queue.push_back(g);
            }
          }
      }
      if (!turnedAway.empty()) break;  // the part is full
    }
    frontier = std::move(turnedAway);
    std::sort(faces.begin(), faces.end());
  }
  MergeSmallParts(mesh, around, limits, part, parts);
  return parts;
}

MeshData ExtractFaces(const MeshData& mesh, const std::vector<uint32_t>& faces) {
  MeshData out;
  std::vector<uint32_t> pos(mesh.verts.size(), kNone), tex(mesh.tverts.size(), kNone), col(mesh.cverts.size(), kNone);
  auto remap = [](std::vector<uint32_t>& map, const std::vector<Point3>& from, std::vector<Point3>& to, uint32_t i) {
    if (map[i] == kNone) {
      map[i] = static_cast<uint32_t>(to.size());
      to.push_back(from[i]);
    }
    return map[i];
  };
  const bool uv = !mesh.tverts.empty(), colour = !mesh.cverts.empty();
  out.faces.reserve(faces.size());
  for (uint32_t i : faces) {
    FaceData f = mesh.faces[i];
    for (uint32_t& v : f.v) v = remap(pos, mesh.verts, out.verts, v);
    out.faces.push_back(f);
    if (uv) {
      std::array<uint32_t, 3> t = mesh.tvFaces[i];
      for (uint32_t& v : t) v = remap(tex, mesh.tverts, out.tverts, v);
      out.tvFaces.push_back(t);
    }
    if (colour) {
      std::array<uint32_t, 3> c = mesh.cvFaces[i];
      for (uint32_t& v : c) v = remap(col, mesh.cverts, out.cverts, v);
      out.cvFaces.push_back(c);
    }
  }
  return out;
}

std::vector<SplitNode> SplitLargeMeshes(SceneData& scene, const SplitLimits& limits) {
  std::vector<SplitNode> report;
  std::vector<int> parent(scene.nodes.size(), -1);
  for (size_t i = 0; i < scene.nodes.size(); ++i)
    for (int c : scene.nodes[i].children) parent[static_cast<size_t>(c)] = static_cast<int>(i);
  // Mesh index -> the meshes of its parts (the first takes the mesh's place);
  // empty when the mesh fits.
  std::map<int, std::vector<int>> split;
  const size_t nodeCount = scene.nodes.size();
  for (size_t i = 0; i < nodeCount; ++i) {
    if (scene.nodes[i].kind != NodeData::Kind::Mesh || scene.nodes[i].mesh < 0) continue;
    const int mesh = scene.nodes[i].mesh;
    const MeshData& original = scene.meshes[static_cast<size_t>(mesh)];
    SplitNode entry{scene.nodes[i].name, 0, original.verts.size(), original.faces.size()};
    auto found = split.find(mesh);
    if (found == split.end()) {
      std::vector<int> meshes;
      if (!MeshFits(original, limits)) {
        auto parts = PartitionFaces(original, limits);
        std::vector<MeshData> pieces;
        for (const auto& faces : parts) pieces.push_back(ExtractFaces(original, faces));
        scene.meshes[static_cast<size_t>(mesh)] = std::move(pieces[0]);
        meshes.push_back(mesh);
        for (size_t k = 1; k < pieces.size(); ++k) {
          meshes.push_back(static_cast<int>(scene.meshes.size()));
          scene.meshes.push_back(std::move(pieces[k]));
        }
      }
      found = split.emplace(mesh, std::move(meshes)).first;
    }
    const std::vector<int>& meshes = found->second;
    if (meshes.size() < 2) continue;
    std::vector<int> added;
    for (size_t k = 1; k < meshes.size(); ++k) {
      NodeData n;
      n.name = scene.nodes[i].name + L"#" + std::to_wstring(k + 1);
      n.kind = NodeData::Kind::Mesh;
      n.hidden = scene.nodes[i].hidden;
      n.wireColor = scene.nodes[i].wireColor;
      std::copy(std::begin(scene.nodes[i].transform), std::end(scene.nodes[i].transform), n.transform);
      n.mesh = meshes[k];
      n.material = scene.nodes[i].material;
      added.push_back(static_cast<int>(scene.nodes.size()));
      scene.nodes.push_back(std::move(n));
    }
    scene.nodes[i].mesh = meshes[0];
    std::vector<int>& siblings =
        parent[i] < 0 ? scene.roots : scene.nodes[static_cast<size_t>(parent[i])].children;
    siblings.insert(std::find(siblings.begin(), siblings.end(), static_cast<int>(i)) + 1, added.begin(), added.end());
    entry.parts = meshes.size();
    report.push_back(std::move(entry));
  }
  return report;
}

}  // namespace host

// Splitting meshes along faces into parts that an output format can hold.
#include "split.h"

#include <algorithm>
#include <array>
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

// Per vertex values that belong to one round of counting (a part, a check):
// a vertex's entry is valid only while its stamp is the round's, so that no
// round clears arrays as long as the mesh.
class Stamps {
 public:
  explicit Stamps(size_t n) : stamp_(n, 0) {}
  void next() { ++round_; }
  bool seen(uint32_t v) const { return stamp_[v] == round_; }
  void mark(uint32_t v) { stamp_[v] = round_; }

 private:
  std::vector<uint32_t> stamp_;
  uint32_t round_ = 0;
};

// The exact counts the .MSK exporter meets for a set of faces taken as one
// object: its vertices and, when normals are written, its normal groups as the
// exporter builds them (gathered per vertex by smoothing group, merged, filled
// with the faces in order, distinct face lists registered once), so that a
// set of faces the exporter takes whole is never cut.
class ExactCount {
 public:
  explicit ExactCount(const MeshData& mesh) : mesh_(mesh), stamps_(mesh.verts.size()), head_(mesh.verts.size()) {}

  // Whether the faces (ascending, the object's face order) fit the limits;
  // `vertices` is the object's vertex count (all of the mesh's for a whole
  // mesh, those the faces use for a part).
  bool Fits(const std::vector<uint32_t>& faces, uint64_t vertices, const SplitLimits& limits) {
    if (vertices > limits.vertices || faces.size() > limits.faces) return false;
    return !limits.normalsWritten || NormalsFit(faces, limits);
  }

  // The distinct vertices the faces use.
  uint64_t UsedVertices(const std::vector<uint32_t>& faces) {
    stamps_.next();
    uint64_t n = 0;
    for (uint32_t f : faces)
      for (uint32_t v : mesh_.faces[f].v)
        if (!stamps_.seen(v)) stamps_.mark(v), ++n;
    return n;
  }

 private:
  struct Group {
    uint32_t next = kNone;
    uint32_t smoothing = 0;
    uint32_t face = kNone;  // the unsmoothed face of the group, as a position in the object
    uint32_t count = 0;
    uint32_t begin = 0;     // its face list in store_
  };

  static bool Matches(const Group& g, uint32_t face, uint32_t s) { return s ? (g.smoothing & s) != 0 : g.face == face; }

  uint32_t FirstMatch(uint32_t v, uint32_t face, uint32_t s) const {
    uint32_t g = stamps_.seen(v) ? head_[v] : kNone;
    while (g != kNone && !Matches(groups_[g], face, s)) g = groups_[g].next;
    return g;
  }

  bool NormalsFit(const std::vector<uint32_t>& faces, const SplitLimits& limits) {
    const uint32_t most = limits.cornersPerVertex;  // corners in one group
    stamps_.next();
    groups_.clear();
    touched_.clear();
    const uint32_t n = static_cast<uint32_t>(faces.size());
    // Gather: a corner joins the first group at its vertex that matches it,
    // else starts one at the end of the vertex's list.
    for (uint32_t i = 0; i < n; ++i) {
      const FaceData& f = mesh_.faces[faces[i]];
      for (uint32_t v : f.v) {
        if (!stamps_.seen(v)) {
          stamps_.mark(v);
          head_[v] = kNone;
          touched_.push_back(v);
        }
        uint32_t* link = &head_[v];
        while (*link != kNone && !Matches(groups_[*link], i, f.smGroup)) link = &groups_[*link].next;
        uint32_t at = *link;
        if (at == kNone) {
          at = *link = static_cast<uint32_t>(groups_.size());
          groups_.emplace_back();  // `link` may point into groups_: not used after this
        }
        Group& g = groups_[at];
        if (g.count == most) return false;
        if (f.smGroup) g.smoothing |= f.smGroup;
        else g.face = i;
        ++g.count;
      }
    }
    // Merge: each group absorbs, in one pass, the later groups of its vertex
    // that share a smoothing bit with it.
    for (uint32_t v : touched_)
      for (uint32_t a = head_[v]; a != kNone; a = groups_[a].next) {
        uint32_t* link = &groups_[a].next;
        while (*link != kNone) {
          Group& g = groups_[*link];
          if (!(g.smoothing & groups_[a].smoothing)) {
            link = &g.next;
            continue;
          }
          if (groups_[a].count + g.count > most) return false;
          groups_[a].count += g.count;
          groups_[a].smoothing |= g.smoothing;
          *link = g.next;
        }
      }
    // Fill: every corner goes to the first group of its vertex that matches;
    // the face lists are sized by what reaches each group.
    for (uint32_t v : touched_)
      for (uint32_t g = head_[v]; g != kNone; g = groups_[g].next) groups_[g].count = 0;
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const FaceData& f = mesh_.faces[faces[i]];
      for (uint32_t v : f.v) {
        const uint32_t g = FirstMatch(v, i, f.smGroup);
        if (g == kNone) continue;
        if (groups_[g].count == most) return false;
        ++groups_[g].count;
        ++total;
      }
    }
    listed_.clear();
    for (uint32_t v : touched_)
      for (uint32_t g = head_[v]; g != kNone; g = groups_[g].next) listed_.push_back(g);
    uint32_t offset = 0;
    for (uint32_t g : listed_) {
      groups_[g].begin = offset;
      offset += groups_[g].count;
      groups_[g].count = 0;
    }
    store_.resize(total);
    for (uint32_t i = 0; i < n; ++i) {
      const FaceData& f = mesh_.faces[faces[i]];
      for (uint32_t v : f.v) {
        const uint32_t g = FirstMatch(v, i, f.smGroup);
        if (g != kNone) store_[groups_[g].begin + groups_[g].count++] = i;
      }
    }
    // Register: the distinct face lists are the normals (an open hash table
    // of the groups met so far).
    size_t size = 16;
    while (size < 2 * listed_.size()) size <<= 1;
    cells_.assign(size, kNone);
    auto same = [&](uint32_t a, uint32_t b) {
      return groups_[a].count == groups_[b].count &&
             std::equal(store_.begin() + groups_[a].begin, store_.begin() + groups_[a].begin + groups_[a].count,
                        store_.begin() + groups_[b].begin);
    };
    uint64_t normals = 0;
    for (uint32_t g : listed_) {
      uint64_t h = 0xcbf29ce484222325ULL ^ groups_[g].count;
      for (uint32_t k = 0; k < groups_[g].count; ++k) h = (h ^ store_[groups_[g].begin + k]) * 0x100000001b3ULL;
      h ^= h >> 29;
      for (size_t i = h & (size - 1);; i = (i + 1) & (size - 1)) {
        if (cells_[i] == kNone) {
          cells_[i] = g;
          if (++normals > limits.normals) return false;
          break;
        }
        if (same(cells_[i], g)) break;
      }
    }
    return true;
  }

  const MeshData& mesh_;
  Stamps stamps_;
  std::vector<uint32_t> head_, touched_, listed_, store_;
  std::vector<Group> groups_;
  std::vector<uint32_t> cells_;
};

// The counts of the part being grown, checked against the limits before each
// face joins it. With normals written, the normals are counted as their upper
// bound from the smoothing groups: per vertex, one for each distinct non-zero
// smoothing mask among its faces, plus one per face without smoothing groups
// (three when the face repeats a vertex); and the corners on one vertex
// stand for the largest group there.
class Part {
 public:
  Part(const MeshData& mesh, const SplitLimits& limits)
      : limits_(limits), stamps_(mesh.verts.size()), corners_(mesh.verts.size(), 0), masks_(mesh.verts.size()) {}

  void Begin() {
    stamps_.next();
    vertices_ = faces_ = normals_ = 0;
    pool_.clear();
  }

  bool Fits(const FaceData& f) const {
    if (faces_ + 1 > limits_.faces) return false;
    const bool normals = limits_.normalsWritten;
    uint32_t newVertices = 0, newNormals = normals && f.smGroup == 0 ? (Degenerate(f) ? 3 : 1) : 0;
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = f.v[c];
      if ((c > 0 && f.v[0] == v) || (c > 1 && f.v[1] == v)) continue;
      const bool member = stamps_.seen(v);
      newVertices += member ? 0 : 1;
      if (!normals) continue;
      uint32_t uses = 0;
      for (uint32_t w : f.v) uses += w == v;
      if ((member ? corners_[v] : 0) + uses > limits_.cornersPerVertex) return false;
      if (f.smGroup != 0 && (!member || !HasMask(v, f.smGroup))) ++newNormals;
    }
    return vertices_ + newVertices <= limits_.vertices && (!normals || normals_ + newNormals <= limits_.normals);
  }

  void Add(const FaceData& f) {
    ++faces_;
    const bool normals = limits_.normalsWritten;
    normals_ += normals && f.smGroup == 0 ? (Degenerate(f) ? 3 : 1) : 0;
    for (int c = 0; c < 3; ++c) {
      const uint32_t v = f.v[c];
      if (!stamps_.seen(v)) {
        stamps_.mark(v);
        corners_[v] = 0;
        masks_[v] = kNone;
        ++vertices_;
      }
      ++corners_[v];
      if (normals && f.smGroup != 0 && !HasMask(v, f.smGroup)) {
        pool_.push_back({f.smGroup, masks_[v]});
        masks_[v] = static_cast<uint32_t>(pool_.size() - 1);
        ++normals_;
      }
    }
  }

 private:
  bool HasMask(uint32_t v, uint32_t mask) const {
    for (uint32_t k = masks_[v]; k != kNone; k = pool_[k].second)
      if (pool_[k].first == mask) return true;
    return false;
  }

  const SplitLimits& limits_;
  uint32_t vertices_ = 0, faces_ = 0, normals_ = 0;
  Stamps stamps_;
  std::vector<uint32_t> corners_;
  std::vector<uint32_t> masks_;                      // per vertex: its first mask in pool_
  std::vector<std::pair<uint32_t, uint32_t>> pool_;  // mask, next
};

// Merges each part, smallest first, into the smallest part it shares a vertex
// with where the two together fit the limits as the exporter counts them (the
// union stays connected), until no more merge is possible. Parts are then
// ordered by their first face.
void MergeSmallParts(const MeshData& mesh, const VertexFaces& around, const SplitLimits& limits,
                     std::vector<uint32_t>& part, std::vector<std::vector<uint32_t>>& parts) {
  ExactCount exact(mesh);
  std::vector<uint32_t> both, into;
  std::vector<uint32_t> here;
  for (bool merged = true; merged;) {
    merged = false;
    // The parts that meet at some vertex and could fit together, once per round.
    std::vector<std::vector<uint32_t>> neighbours(parts.size());
    bool any = false;
    for (size_t v = 0; v + 1 < around.start.size(); ++v) {
      const uint32_t first = around.start[v], end = around.start[v + 1];
      if (first == end) continue;
      const uint32_t p0 = part[around.faces[first]];
      uint32_t k = first + 1;
      while (k < end && part[around.faces[k]] == p0) ++k;
      if (k == end) continue;  // inside one part
      here.assign(1, p0);
      for (; k < end; ++k) {
        const uint32_t p = part[around.faces[k]];
        if (std::find(here.begin(), here.end(), p) == here.end()) here.push_back(p);
      }
      for (uint32_t a : here)
        for (uint32_t b : here)
          if (a != b && parts[a].size() + parts[b].size() <= limits.faces) neighbours[a].push_back(b), any = true;
    }
    if (!any) break;
    // A part merged this round stands for the part it went into.
    into.resize(parts.size());
    for (uint32_t i = 0; i < into.size(); ++i) into[i] = i;
    auto now = [&](uint32_t p) {
      while (into[p] != p) p = into[p];
      return p;
    };
    std::vector<uint32_t> order(parts.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return parts[a].size() < parts[b].size(); });
    for (uint32_t i : order) {
      if (parts[i].empty()) continue;
      std::vector<uint32_t>& near = neighbours[i];
      for (uint32_t& j : near) j = now(j);
      std::sort(near.begin(), near.end());
      near.erase(std::unique(near.begin(), near.end()), near.end());
      near.erase(std::remove(near.begin(), near.end(), i), near.end());
      std::sort(near.begin(), near.end(), [&](uint32_t a, uint32_t b) {
        return parts[a].size() != parts[b].size() ? parts[a].size() < parts[b].size() : a < b;
      });
      for (uint32_t j : near) {
        if (parts[j].empty() || parts[i].size() + parts[j].size() > limits.faces) continue;
        both.clear();
        std::merge(parts[i].begin(), parts[i].end(), parts[j].begin(), parts[j].end(), std::back_inserter(both));
        if (!exact.Fits(both, exact.UsedVertices(both), limits)) continue;
        for (uint32_t f : parts[i]) part[f] = j;
        parts[j].swap(both);
        parts[i].clear();
        into[i] = j;
        neighbours[j].insert(neighbours[j].end(), near.begin(), near.end());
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

// Takes the faces of `faces` out of `mesh` with the vertices, texture and
// colour vertices they use, numbered in order of first use; the maps are the
// caller's, as long as the mesh's lists, and are left as they were.
MeshData Extract(const MeshData& mesh, const std::vector<uint32_t>& faces, std::vector<uint32_t>& pos,
                 std::vector<uint32_t>& tex, std::vector<uint32_t>& col) {
  MeshData out;
  auto remap = [](std::vector<uint32_t>& map, const std::vector<Point3>& from, std::vector<Point3>& to, uint32_t i) {
    if (map[i] == kNone) {
      map[i] = static_cast<uint32_t>(to.size());
      to.push_back(from[i]);
    }
    return map[i];
  };
  const bool uv = !mesh.tverts.empty(), colour = !mesh.cverts.empty();
  out.faces.reserve(faces.size());
  if (uv) out.tvFaces.reserve(faces.size());
  if (colour) out.cvFaces.reserve(faces.size());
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
  // Back to "none" for the next part: only the entries this part set.
  for (uint32_t i : faces) {
    for (uint32_t v : mesh.faces[i].v) pos[v] = kNone;
    if (uv)
      for (uint32_t v : mesh.tvFaces[i]) tex[v] = kNone;
    if (colour)
      for (uint32_t v : mesh.cvFaces[i]) col[v] = kNone;
  }
  return out;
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
  std::vector<uint32_t> all(mesh.faces.size());
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  return ExactCount(mesh).Fits(all, mesh.verts.size(), limits);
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

  // Per face: its part, and in `mark` the part it was queued for, or kPlaced
  // once it is in one (one look tells whether a neighbour is to be queued).
  constexpr uint32_t kPlaced = kNone - 1;
  std::vector<uint32_t> part(nf, kNone), mark(nf, kNone), expanded(mesh.verts.size(), kNone);
  uint32_t partCount = 0;
  Part counts(mesh, growth);
  // Faces turned away by a full part: the next part starts among them, next
  // to the last one, so that the parts tile the surface.
  std::vector<uint32_t> frontier, turnedAway, queue;
  uint32_t placed = 0, cursor = 0;  // every face before the cursor is placed
  while (placed < nf) {
    const uint32_t id = partCount++;
    uint32_t size = 0;
    counts.Begin();
    turnedAway.clear();
    size_t next = 0;
    for (;;) {
      // A seed: the first unplaced face of the frontier, else the lowest one.
      uint32_t seed = kNone;
      for (; next < frontier.size() && seed == kNone; ++next)
        if (mark[frontier[next]] != kPlaced) seed = frontier[next];
      for (; cursor < nf && seed == kNone; ++cursor)
        if (mark[cursor] != kPlaced) seed = cursor;
      if (seed == kNone) break;
      // Whole pieces pack together; what is left of a piece cut by an earlier
      // part starts a part of its own, so that every part of a connected
      // surface is connected too.
      const uint32_t piece = find(mesh.faces[seed].v[0]);
      if (size > 0 && (touched[piece] || !counts.Fits(mesh.faces[seed]))) {
        if (cursor > seed) cursor = seed;  // the seed waits for the next part
        break;
      }
      touched[piece] = 1;
      queue.assign(1, seed);
      mark[seed] = id;
      for (size_t head = 0; head < queue.size(); ++head) {
        const uint32_t f = queue[head];
        // A face always fits an empty part; limits smaller than one face
        // still make progress.
        if (size > 0 && !counts.Fits(mesh.faces[f])) {
          turnedAway.push_back(f);
          continue;
        }
        counts.Add(mesh.faces[f]);
        part[f] = id;
        mark[f] = kPlaced;
        ++size;
        ++placed;
        for (uint32_t v : mesh.faces[f].v) {
          // A vertex's faces are queued once per part: a second look finds
          // them all queued or placed.
          if (expanded[v] == id) continue;
          expanded[v] = id;
          for (uint32_t k = around.start[v]; k < around.start[v + 1]; ++k) {
            const uint32_t g = around.faces[k];
            if (mark[g] != id && mark[g] != kPlaced) {
              mark[g] = id;
              queue.push_back(g);
            }
          }
        }
      }
      if (!turnedAway.empty()) break;  // the part is full
    }
    frontier.swap(turnedAway);
  }
  // Each part's faces in their order.
  std::vector<std::vector<uint32_t>> parts(partCount);
  for (uint32_t f = 0; f < nf; ++f) parts[part[f]].push_back(f);
  MergeSmallParts(mesh, around, limits, part, parts);
  return parts;
}

MeshData ExtractFaces(const MeshData& mesh, const std::vector<uint32_t>& faces) {
  std::vector<uint32_t> pos(mesh.verts.size(), kNone), tex(mesh.tverts.size(), kNone), col(mesh.cverts.size(), kNone);
  return Extract(mesh, faces, pos, tex, col);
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
      const auto parts = PartitionFaces(original, limits);
      if (parts.size() > 1) {
        std::vector<uint32_t> pos(original.verts.size(), kNone), tex(original.tverts.size(), kNone),
            col(original.cverts.size(), kNone);
        std::vector<MeshData> pieces;
        pieces.reserve(parts.size());
        for (const auto& faces : parts) pieces.push_back(Extract(original, faces, pos, tex, col));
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

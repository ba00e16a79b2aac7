// The smoothing-group rule in its plainest form: every edge use sorted by
// edge, every face pair measured with atan2. The importer's fast version must
// give the same groups; the benchmark and the tests check it against this.
#pragma once

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "smoothing.h"

namespace smoothing_reference {
namespace detail {

struct Vec {
  double x = 0, y = 0, z = 0;
};
inline Vec ToVec(const Point3& p) { return {p.x, p.y, p.z}; }
inline Vec Sub(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec Cross(const Vec& a, const Vec& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double Dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double Length(const Vec& a) { return std::sqrt(Dot(a, a)); }
inline bool Usable(const Vec& a) {
  double l = Length(a);
  return std::isfinite(l) && l > 0;
}

// Angle between two non-zero vectors in degrees; atan2 keeps small angles exact.
inline double AngleDegrees(const Vec& a, const Vec& b) {
  return std::atan2(Length(Cross(a, b)), Dot(a, b)) * (180.0 / 3.14159265358979323846);
}

struct DisjointSets {
  std::vector<uint32_t> parent;
  explicit DisjointSets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
  uint32_t Find(uint32_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  void Join(uint32_t a, uint32_t b) {
    a = Find(a), b = Find(b);
    if (a == b) return;
    if (a < b) std::swap(a, b);
    parent[a] = b;  // the root is always the lowest face of its set
  }
};

// One face's side of an edge: the corners at the edge's lower and higher vertex.
struct EdgeUse {
  uint64_t key;
  uint32_t face;
  uint8_t cornerLow, cornerHigh;
};

}  // namespace detail

inline std::vector<uint32_t> AssignSmoothingGroups(const host::import::SmoothingMesh& mesh, double smoothAngleDegrees) {
  using namespace detail;
  using host::import::kMaxFacesPerEdge;
  using host::import::kNormalToleranceDegrees;
  const size_t nf = mesh.faces.size();
  std::vector<uint32_t> groups(nf, 0);
  if (nf == 0) return groups;

  std::vector<Vec> faceNormal(nf);
  for (size_t f = 0; f < nf; ++f) {
    const auto& v = mesh.faces[f];
    Vec p0 = ToVec(mesh.positions[v[0]]), p1 = ToVec(mesh.positions[v[1]]), p2 = ToVec(mesh.positions[v[2]]);
    faceNormal[f] = Cross(Sub(p1, p0), Sub(p2, p0));
  }
  auto hasNormals = [&](size_t f) { return f < mesh.hasNormals.size() && mesh.hasNormals[f]; };
  auto cornerNormal = [&](size_t f, int c) { return ToVec(mesh.cornerNormals[f * 3 + static_cast<size_t>(c)]); };
  auto sameDirection = [](const Vec& a, const Vec& b) {
    return Usable(a) && Usable(b) && AngleDegrees(a, b) <= kNormalToleranceDegrees;
  };
  auto smooth = [&](const EdgeUse& a, const EdgeUse& b) {
    if (!Usable(faceNormal[a.face]) || !Usable(faceNormal[b.face])) return false;
    if (hasNormals(a.face) && hasNormals(b.face))
      return sameDirection(cornerNormal(a.face, a.cornerLow), cornerNormal(b.face, b.cornerLow)) &&
             sameDirection(cornerNormal(a.face, a.cornerHigh), cornerNormal(b.face, b.cornerHigh));
    return AngleDegrees(faceNormal[a.face], faceNormal[b.face]) <= smoothAngleDegrees;
  };

  std::vector<EdgeUse> edges;
  edges.reserve(nf * 3);
  for (size_t f = 0; f < nf; ++f) {
    const auto& v = mesh.faces[f];
    for (uint8_t c = 0; c < 3; ++c) {
      uint8_t d = static_cast<uint8_t>((c + 1) % 3);
      if (v[c] == v[d]) continue;
      bool cLow = v[c] < v[d];
      uint32_t lo = cLow ? v[c] : v[d], hi = cLow ? v[d] : v[c];
      edges.push_back({(uint64_t{lo} << 32) | hi, static_cast<uint32_t>(f), cLow ? c : d, cLow ? d : c});
    }
  }
  std::sort(edges.begin(), edges.end(),
            [](const EdgeUse& a, const EdgeUse& b) { return a.key != b.key ? a.key < b.key : a.face < b.face; });

  DisjointSets regions(nf);
  for (size_t begin = 0; begin < edges.size();) {
    size_t end = begin + 1;
    while (end < edges.size() && edges[end].key == edges[begin].key) ++end;
    if (end - begin <= kMaxFacesPerEdge)
      for (size_t i = begin; i < end; ++i)
        for (size_t j = i + 1; j < end; ++j)
          if (edges[i].face != edges[j].face && smooth(edges[i], edges[j])) regions.Join(edges[i].face, edges[j].face);
    begin = end;
  }

  // Faces of each region, regions in the order of their lowest face (the root).
  std::vector<uint32_t> size(nf, 0);
  for (size_t f = 0; f < nf; ++f) ++size[regions.Find(static_cast<uint32_t>(f))];
  std::vector<uint32_t> start(nf + 1, 0);
  for (size_t f = 0; f < nf; ++f) start[f + 1] = start[f] + size[f];
  std::vector<uint32_t> members(nf);
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t f = 0; f < nf; ++f) members[fill[regions.Find(static_cast<uint32_t>(f))]++] = static_cast<uint32_t>(f);
  }

  std::vector<uint32_t> bitsAtVertex(mesh.positions.size(), 0);
  uint32_t usedAnywhere = 0;
  for (size_t root = 0; root < nf; ++root) {
    if (size[root] < 2) continue;
    const uint32_t* first = members.data() + start[root];
    const uint32_t* last = first + size[root];
    uint32_t taken = 0;
    for (const uint32_t* f = first; f != last; ++f)
      for (uint32_t v : mesh.faces[*f]) taken |= bitsAtVertex[v];
    uint32_t fresh = ~usedAnywhere & ~taken;
    uint32_t free = fresh ? fresh : ~taken;
    if (!free) continue;  // every bit is in use around this region: leave it faceted
    uint32_t bit = free & (~free + 1);
    usedAnywhere |= bit;
    for (const uint32_t* f = first; f != last; ++f) {
      groups[*f] = bit;
      for (uint32_t v : mesh.faces[*f]) bitsAtVertex[v] |= bit;
    }
  }
  return groups;
}

}  // namespace smoothing_reference

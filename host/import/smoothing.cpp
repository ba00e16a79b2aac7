#include "smoothing.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace host::import {
namespace {

struct Vec {
  double x = 0, y = 0, z = 0;
};
Vec ToVec(const Point3& p) { return {p.x, p.y, p.z}; }
Vec Sub(const Vec& a, const Vec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec Cross(const Vec& a, const Vec& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Length(const Vec& a) { return std::sqrt(Dot(a, a)); }
bool Usable(const Vec& a) {
  double l = Length(a);
  return std::isfinite(l) && l > 0;
}

constexpr double kPi = 3.14159265358979323846;

// Angle between two non-zero vectors in degrees; atan2 keeps small angles exact.
double AngleDegrees(const Vec& a, const Vec& b) { return std::atan2(Length(Cross(a, b)), Dot(a, b)) * (180.0 / kPi); }

// Whether AngleDegrees(a, b) <= limit, for usable a and b of lengths la and lb.
// The cosine of the angle decides when it lies clearly on one side of the
// limit's cosine: a margin of 1e-9 is far beyond the rounding of either way
// (about 1e-15), and a cosine that differs by d means an angle that differs by
// at least d radians. Near the limit, and for limits outside [0, 180], the
// angle itself decides, so the answer is always AngleDegrees'.
struct AngleTest {
  double limit;
  bool fast;
  double above, below;  // cosines: above it smooth, below it not
  explicit AngleTest(double degrees)
      : limit(degrees), fast(degrees >= 0 && degrees <= 180), above(0), below(0) {
    if (fast) {
      const double c = std::cos(degrees * (kPi / 180.0));
      above = c + 1e-9;
      below = c - 1e-9;
    }
  }
  bool Within(const Vec& a, double la, const Vec& b, double lb) const {
    if (fast) {
      const double c = Dot(a, b) / (la * lb);
      if (c > above) return true;
      if (c < below) return false;
    }
    return AngleDegrees(a, b) <= limit;
  }
};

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

}  // namespace

std::vector<uint32_t> AssignSmoothingGroups(const SmoothingMesh& mesh, double smoothAngleDegrees) {
  const size_t nf = mesh.faces.size();
  std::vector<uint32_t> groups(nf, 0);
  if (nf == 0) return groups;

  // Face normals with their lengths; a length of 0 marks a face that is
  // smooth with nothing (degenerate, or not finite).
  std::vector<Vec> faceNormal(nf);
  std::vector<double> faceLength(nf);
  for (size_t f = 0; f < nf; ++f) {
    const auto& v = mesh.faces[f];
    Vec p0 = ToVec(mesh.positions[v[0]]), p1 = ToVec(mesh.positions[v[1]]), p2 = ToVec(mesh.positions[v[2]]);
    faceNormal[f] = Cross(Sub(p1, p0), Sub(p2, p0));
    faceLength[f] = Usable(faceNormal[f]) ? Length(faceNormal[f]) : 0.0;
  }
  auto hasNormals = [&](size_t f) { return f < mesh.hasNormals.size() && mesh.hasNormals[f]; };
  auto cornerNormal = [&](size_t f, int c) { return ToVec(mesh.cornerNormals[f * 3 + static_cast<size_t>(c)]); };
  const AngleTest tolerance(kNormalToleranceDegrees), smoothAngle(smoothAngleDegrees);
  auto sameDirection = [&](const Vec& a, const Vec& b) {
    return Usable(a) && Usable(b) && tolerance.Within(a, Length(a), b, Length(b));
  };
  auto smooth = [&](const EdgeUse& a, const EdgeUse& b) {
    if (faceLength[a.face] == 0.0 || faceLength[b.face] == 0.0) return false;
    if (hasNormals(a.face) && hasNormals(b.face))
      return sameDirection(cornerNormal(a.face, a.cornerLow), cornerNormal(b.face, b.cornerLow)) &&
             sameDirection(cornerNormal(a.face, a.cornerHigh), cornerNormal(b.face, b.cornerHigh));
    return smoothAngle.Within(faceNormal[a.face], faceLength[a.face], faceNormal[b.face], faceLength[b.face]);
  };

  // Every face's sides of its edges, grouped by edge. Which faces an edge joins
  // does not depend on the order of its uses, so a counting sort by the lower
  // vertex and a grouping by the higher one within it do.
  const size_t nv = mesh.positions.size();
  std::vector<uint32_t> bucketStart(nv + 1, 0);
  for (size_t f = 0; f < nf; ++f) {
    const auto& v = mesh.faces[f];
    for (int c = 0; c < 3; ++c) {
      const uint32_t a = v[static_cast<size_t>(c)], b = v[static_cast<size_t>((c + 1) % 3)];
      if (a != b) ++bucketStart[std::min(a, b) + 1];
    }
  }
  for (size_t i = 0; i < nv; ++i) bucketStart[i + 1] += bucketStart[i];
  std::vector<EdgeUse> edges(bucketStart[nv]);
  {
    std::vector<uint32_t> fill(bucketStart.begin(), bucketStart.end() - 1);
    for (size_t f = 0; f < nf; ++f) {
      const auto& v = mesh.faces[f];
      for (uint8_t c = 0; c < 3; ++c) {
        uint8_t d = static_cast<uint8_t>((c + 1) % 3);
        if (v[c] == v[d]) continue;
        bool cLow = v[c] < v[d];
        uint32_t lo = cLow ? v[c] : v[d], hi = cLow ? v[d] : v[c];
        edges[fill[lo]++] = {(uint64_t{lo} << 32) | hi, static_cast<uint32_t>(f), cLow ? c : d, cLow ? d : c};
      }
    }
  }

  DisjointSets regions(nf);
  auto joinEdge = [&](const EdgeUse* first, const EdgeUse* last) {
    if (static_cast<size_t>(last - first) > kMaxFacesPerEdge) return;
    for (const EdgeUse* i = first; i != last; ++i)
      for (const EdgeUse* j = i + 1; j != last; ++j)
        if (i->face != j->face && smooth(*i, *j)) regions.Join(i->face, j->face);
  };
  for (size_t lo = 0; lo < nv; ++lo) {
    EdgeUse* first = edges.data() + bucketStart[lo];
    EdgeUse* last = edges.data() + bucketStart[lo + 1];
    // A vertex has a handful of edges: sort them by key in place (a vertex
    // that many faces share takes std::sort).
    if (last - first > 32) {
      std::sort(first, last, [](const EdgeUse& a, const EdgeUse& b) { return a.key < b.key; });
    } else {
      for (EdgeUse* i = first + (first != last); i < last; ++i)
        for (EdgeUse* j = i; j != first && (j - 1)->key > j->key; --j) std::swap(*(j - 1), *j);
    }
    for (EdgeUse* begin = first; begin != last;) {
      EdgeUse* end = begin + 1;
      while (end != last && end->key == begin->key) ++end;
      joinEdge(begin, end);
      begin = end;
    }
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

}  // namespace host::import

// Smoothing groups from the normals (or, failing those, the shape) of an
// imported mesh.
//
// Interchange formats say which faces are smooth by giving each face corner a
// normal; the host says it with 32 smoothing-group bits per face. The rule:
//
// - Two faces that share an edge (the same two welded vertices) are smooth
//   across it when, at both ends of the edge, their corner normals point the
//   same way within kNormalToleranceDegrees. When either face has no corner
//   normals, they are smooth when the angle between their face normals is at
//   most the smooth angle. A degenerate face (zero area) or a zero or
//   non-finite normal is smooth with nothing. An edge shared by more than
//   kMaxFacesPerEdge faces is hard for all of them.
// - A region is a set of faces connected through smooth edges. A region of one
//   face gets no smoothing group (0).
// - Regions are coloured greedily in the order of their lowest face index: a
//   region takes the lowest bit that no region coloured so far uses at all;
//   once all 32 bits are in use, the lowest bit that no already coloured region
//   sharing a vertex with it uses. When every bit is taken around it, the
//   region gets 0 (its faces are faceted, never wrongly smoothed together).
//
// Regions that share a vertex (not only those that meet at an edge) never share
// a bit, because the host blends the normals of all faces around a vertex that
// share any bit.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "frame/max.h"

namespace host::import {

inline constexpr double kNormalToleranceDegrees = 1.0;
inline constexpr size_t kMaxFacesPerEdge = 16;

struct SmoothingMesh {
  std::span<const Point3> positions;                  // welded vertex positions
  std::span<const std::array<uint32_t, 3>> faces;     // indices into positions
  std::span<const Point3> cornerNormals;              // three per face (any length when no face has normals)
  std::span<const uint8_t> hasNormals;                // one per face: 1 when its corner normals count
};

// One smoothing-group mask per face. Every face index must lie inside
// positions; cornerNormals must hold 3 entries per face that has normals.
std::vector<uint32_t> AssignSmoothingGroups(const SmoothingMesh& mesh, double smoothAngleDegrees);

}  // namespace host::import

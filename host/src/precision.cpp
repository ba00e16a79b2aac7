/*
 * Predicts which mesh nodes lose shape when their positions are rounded to two decimals, and words
 * the advice. TwoDecimalLosses runs Count at the scene's own size and, where something is lost,
 * again at growing powers of ten until nothing is. PrecisionWarning turns one such result into a
 * message.
 */
#include "precision.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "format_facts/mot.h"
#include "format_facts/triangle.h"
#include "frame/max.h"
#include "platform/hooks.h"

namespace host {
namespace {

struct Counts {
  size_t degenerate = 0, moved = 0;
};

// The node's vertices as the exporter writes them, after `scale`.
Counts Count(const NodeData& node, const MeshData& mesh, float scale, size_t& triangles, double& size) {
  // All four rows are scaled, the translation included, so the whole position grows by `scale` and
  // not just the shape.
  Point3 rows[4];
  for (int r = 0; r < 4; ++r) rows[r] = node.transform[r] * scale;
  const Matrix3 tm(rows);
  const size_t n = mesh.verts.size();
  std::vector<double> exact(n * 3), hundredths(n * 3);
  // Inverted bounds let the first vertex set both ends; with no vertices they stay infinite, hence
  // the n test for the size.
  double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (size_t i = 0; i < n; ++i) {
    const Point3 p = mesh.verts[i] * tm;
    for (int k = 0; k < 3; ++k) {
      // A float times 100 is exact in double; rounding it to the nearest
      // whole number, ties to even, is what "%.2f" prints.
      const double v = static_cast<double>(p[k]);
      exact[i * 3 + static_cast<size_t>(k)] = v;
      hundredths[i * 3 + static_cast<size_t>(k)] = std::nearbyint(v * 100.0);
      lo[k] = std::min(lo[k], v);
      hi[k] = std::max(hi[k], v);
    }
  }
  size = n ? std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                       (hi[2] - lo[2]) * (hi[2] - lo[2]))
           : 0;
  Counts c;
  for (size_t i = 0; i < n; ++i) {
    double d2 = 0;
    for (size_t k = 0; k < 3; ++k) {
      const double d = hundredths[i * 3 + k] / 100.0 - exact[i * 3 + k];
      d2 += d * d;
    }
    // Rounding moves a coordinate by at most 0.005, so a vertex by at most about 0.00866. With a
    // 1% threshold, only objects with a diagonal below about 0.87 can have moved vertices: at 0.3
    // the limit is 0.003, and a vertex going from 0.004 to 0 counts.
    if (std::sqrt(d2) > kMovedShare * size) ++c.moved;
  }
  triangles = 0;
  for (const FaceData& f : mesh.faces) {
    if (f.matId >= format_facts::kMaterialIds) continue;  // not written
    // Keeps the lookups below inside the vertex arrays; such faces are not counted as triangles
    // either.
    if (f.v[0] >= n || f.v[1] >= n || f.v[2] >= n) continue;
    ++triangles;
    // Triangles without area before rounding are no loss of the format.
    if (format_facts::IsDegenerateTriangle(&exact[f.v[0] * 3], &exact[f.v[1] * 3], &exact[f.v[2] * 3])) continue;
    if (format_facts::IsDegenerateTriangle(&hundredths[f.v[0] * 3], &hundredths[f.v[1] * 3], &hundredths[f.v[2] * 3]))
      ++c.degenerate;
  }
  return c;
}

std::string Size(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

}  // namespace

std::vector<PrecisionLoss> TwoDecimalLosses(const SceneData& scene) {
  std::vector<PrecisionLoss> out;
  for (const NodeData& node : scene.nodes) {
    if (node.kind != NodeData::Kind::Mesh || node.hidden || node.mesh < 0 ||
        static_cast<size_t>(node.mesh) >= scene.meshes.size())
      continue;
    const MeshData& mesh = scene.meshes[static_cast<size_t>(node.mesh)];
    PrecisionLoss loss;
    // Also fills loss.triangles and loss.size, which therefore describe the unscaled object.
    const Counts c = Count(node, mesh, 1.0f, loss.triangles, loss.size);
    if (c.degenerate == 0 && c.moved == 0) continue;
    loss.node = platform::ToUtf8(node.name);
    loss.degenerate = c.degenerate;
    loss.vertices = mesh.verts.size();
    loss.moved = c.moved;
    // Rounding error stays the same while the object grows. A diagonal of 0.03 becomes 3 at scale
    // 100, where the limit of 0.03 exceeds any rounding move. Six factors are tried; the first
    // without loss ends the loop, and 0 remains if none works.
    for (float s = 10; s <= 1e6f && loss.scale == 0; s *= 10) {
      size_t t = 0;
      double size = 0;
      const Counts scaled = Count(node, mesh, s, t, size);
      if (scaled.degenerate == 0 && scaled.moved == 0) loss.scale = s;
    }
    out.push_back(std::move(loss));
  }
  return out;
}

std::string PrecisionWarning(const PrecisionLoss& l, double scale, bool native) {
  std::string what;
  if (l.degenerate)
    what = "makes " + std::to_string(l.degenerate) + " of its " + std::to_string(l.triangles) +
           " triangles degenerate (no area)";
  if (l.moved)
    what += (what.empty() ? "moves " : " and moves ") + std::to_string(l.moved) + " of its " +
            std::to_string(l.vertices) + " vertices by more than " + Size(kMovedShare * 100) + "% of its size (" +
            Size(l.size) + ")";
  // The factor found is relative to the scene as already scaled, so it is multiplied by the scale
  // in use: 10 found with --scale 2 suggests --scale 20.
  const std::string advice =
      native ? (l.scale > 0 ? "make the scene " + Size(l.scale) + " times larger" : "make the scene larger") +
                   " (a native scene is taken as stored: --scale and --units apply to interchange scenes)"
      : l.scale > 0 ? "export it larger, with --scale " + Size(l.scale * scale) + " (or --units)"
                    : "export it larger, with --scale or --units";
  return "node '" + l.node + "': the object text keeps positions to two decimals, which " + what + "; " + advice;
}

}  // namespace host

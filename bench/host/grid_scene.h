// The host benchmarks' scene: a k x k grid of quads (2 k^2 faces) with texture
// coordinates, smoothing groups and material IDs, under one node.
#pragma once

#include <cstdint>

#include "host/scene_model.h"

namespace bench_host {

inline host::SceneData Grid(int k) {
  host::SceneData s;
  host::MeshData m;
  for (int y = 0; y <= k; ++y)
    for (int x = 0; x <= k; ++x) {
      m.verts.emplace_back(x * 0.37f, y * 0.91f, static_cast<float>(x * y % 7) * 0.1f);
      m.tverts.emplace_back(static_cast<float>(x) / static_cast<float>(k), static_cast<float>(y) / static_cast<float>(k),
                            0.0f);
    }
  auto at = [k](int x, int y) { return static_cast<uint32_t>(y * (k + 1) + x); };
  for (int y = 0; y < k; ++y)
    for (int x = 0; x < k; ++x) {
      host::FaceData a, b;
      a.v[0] = at(x, y), a.v[1] = at(x + 1, y), a.v[2] = at(x + 1, y + 1);
      b.v[0] = at(x, y), b.v[1] = at(x + 1, y + 1), b.v[2] = at(x, y + 1);
      a.smGroup = b.smGroup = 1u << ((x + y) % 32);
      a.matId = b.matId = static_cast<uint16_t>(x % 4);
      m.faces.push_back(a);
      m.faces.push_back(b);
      m.tvFaces.push_back({a.v[0], a.v[1], a.v[2]});
      m.tvFaces.push_back({b.v[0], b.v[1], b.v[2]});
    }
  s.meshes.push_back(std::move(m));
  host::NodeData n;
  n.name = L"Grid";
  n.kind = host::NodeData::Kind::Mesh;
  n.mesh = 0;
  s.nodes.push_back(n);
  s.roots = {0};
  return s;
}

}  // namespace bench_host

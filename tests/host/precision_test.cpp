// What the object text's two decimals lose, worked out on the scene the
// exporter is handed: triangles that lose their area, vertices moved by more
// than the stated share of their object's size, and the scale that keeps them.
#include <gtest/gtest.h>

#include "precision.h"

namespace {

using host::NodeData;
using host::PrecisionLoss;
using host::SceneData;

struct Node {
  const wchar_t* name;
  std::vector<Point3> corners;  // one triangle
  float scale = 1;              // of the node's transform
  bool hidden = false;
};

SceneData SceneOf(const std::vector<Node>& nodes) {
  SceneData s;
  for (const Node& n : nodes) {
    host::MeshData mesh;
    mesh.verts = n.corners;
    mesh.faces.push_back(host::FaceData{{0, 1, 2}, 0, 0});
    s.meshes.push_back(mesh);
    NodeData node;
    node.name = n.name;
    node.kind = NodeData::Kind::Mesh;
    node.hidden = n.hidden;
    node.mesh = static_cast<int>(s.meshes.size() - 1);
    for (int r = 0; r < 3; ++r) node.transform[r] = node.transform[r] * n.scale;
    s.roots.push_back(static_cast<int>(s.nodes.size()));
    s.nodes.push_back(node);
  }
  return s;
}

TEST(TwoDecimals, LossesPerObjectAndTheScaleThatKeepsThem) {
  struct Case {
    Node node;
    bool listed;
    size_t degenerate, moved;
    float scale;
  };
  const Case cases[] = {
      // Every corner rounds to the origin: no area, two corners moved by 0.004
      // of a 0.0057 object.
      {{L"Crumb", {{0, 0, 0}, {0.004f, 0, 0}, {0, 0.004f, 0}}}, true, 1, 2, 10},
      // A sliver whose apex falls onto its base; moved by 0.003 of 1.1: kept.
      {{L"Sliver", {{0, 0, 0}, {1, 0, 0}, {0.5f, 0.003f, 0}}}, true, 1, 0, 10},
      // On the grid already, or large enough: nothing lost.
      {{L"Plate", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}, false, 0, 0, 0},
      {{L"Line", {{0, 0, 0}, {0.5f, 0, 0}, {1, 0, 0}}}, false, 0, 0, 0},  // degenerate before
      // The node's transform is what the exporter applies: scaled up, kept.
      {{L"Grown", {{0, 0, 0}, {0.004f, 0, 0}, {0, 0.004f, 0}}, 100}, false, 0, 0, 0},
      // Hidden nodes are not exported.
      {{L"Hidden", {{0, 0, 0}, {0.004f, 0, 0}, {0, 0.004f, 0}}, 1, true}, false, 0, 0, 0},
      // A speck that no scale up to a million keeps apart.
      {{L"Speck", {{0, 0, 0}, {1e-9f, 0, 0}, {0, 1e-9f, 0}}}, true, 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.node.name)));
    std::vector<PrecisionLoss> losses = host::TwoDecimalLosses(SceneOf({c.node}));
    ASSERT_EQ(losses.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    EXPECT_EQ(losses[0].triangles, 1u);
    EXPECT_EQ(losses[0].degenerate, c.degenerate);
    EXPECT_EQ(losses[0].vertices, 3u);
    EXPECT_EQ(losses[0].moved, c.moved);
    EXPECT_EQ(losses[0].scale, c.scale);
  }
}

TEST(TwoDecimals, OneWarningPerObjectWithItsCountsAndAScale) {
  const std::vector<PrecisionLoss> losses = host::TwoDecimalLosses(
      SceneOf({{L"Crumb", {{0, 0, 0}, {0.004f, 0, 0}, {0, 0.004f, 0}}}, {L"Sliver", {{0, 0, 0}, {1, 0, 0}, {0.5f, 0.003f, 0}}}}));
  ASSERT_EQ(losses.size(), 2u);
  EXPECT_EQ(host::PrecisionWarning(losses[0]),
            "node 'Crumb': the object text keeps positions to two decimals, which makes 1 of its 1 triangles degenerate "
            "(no area) and moves 2 of its 3 vertices by more than 1% of its size (0.00566); export it larger, with "
            "--scale 10 (or --units)");
  EXPECT_EQ(host::PrecisionWarning(losses[1]),
            "node 'Sliver': the object text keeps positions to two decimals, which makes 1 of its 1 triangles degenerate "
            "(no area); export it larger, with --scale 10 (or --units)");
  // The scale is the whole factor: on top of a --scale 2 the export ran with,
  // 20. A native scene takes no --scale.
  const std::string sliver = "node 'Sliver': the object text keeps positions to two decimals, which makes 1 of its 1 "
                             "triangles degenerate (no area); ";
  EXPECT_EQ(host::PrecisionWarning(losses[1], 2), sliver + "export it larger, with --scale 20 (or --units)");
  EXPECT_EQ(host::PrecisionWarning(losses[1], 1, true),
            sliver + "make the scene 10 times larger (a native scene is taken as stored: --scale and --units apply "
                     "to interchange scenes)");
}

}  // namespace

// Meshes too large for one object of the output's format, split along faces.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "host/host_scene.h"
#include "split.h"

namespace {

using host::FaceData;
using host::MeshData;
using host::NodeData;
using host::SceneData;
using host::SplitLimits;

// A k x k grid of quads, two triangles each, with texture and colour vertices
// of their own (one per position, offset so that a wrong index shows) and a
// smoothing group and material ID per quad row.
MeshData Grid(int k) {
  MeshData m;
  for (int y = 0; y <= k; ++y)
    for (int x = 0; x <= k; ++x) {
      m.verts.emplace_back(static_cast<float>(x), static_cast<float>(y), 0.0f);
      m.tverts.emplace_back(x + 0.5f, y + 0.25f, 0.0f);
      m.cverts.emplace_back(x * 0.01f, y * 0.01f, 1.0f);
    }
  auto at = [k](int x, int y) { return static_cast<uint32_t>(y * (k + 1) + x); };
  for (int y = 0; y < k; ++y)
    for (int x = 0; x < k; ++x) {
      const std::array<uint32_t, 3> tris[2] = {{at(x, y), at(x + 1, y), at(x + 1, y + 1)},
                                               {at(x, y), at(x + 1, y + 1), at(x, y + 1)}};
      for (const auto& t : tris) {
        FaceData f;
        f.v[0] = t[0], f.v[1] = t[1], f.v[2] = t[2];
        f.smGroup = 1u << (y % 3);
        f.matId = static_cast<uint16_t>(y % 2);
        m.faces.push_back(f);
        m.tvFaces.push_back(t);
        m.cvFaces.push_back(t);
      }
    }
  return m;
}

// The corners of a face as values, so that faces of different meshes compare.
struct Corners {
  std::array<float, 9> p, t, c;
  uint32_t smGroup;
  uint16_t matId;
  bool operator<(const Corners& o) const {
    return std::tie(p, t, c, smGroup, matId) < std::tie(o.p, o.t, o.c, o.smGroup, o.matId);
  }
  bool operator==(const Corners& o) const { return !(*this < o) && !(o < *this); }
};
Corners Of(const MeshData& m, size_t f) {
  Corners k{};
  for (int c = 0; c < 3; ++c)
    for (int a = 0; a < 3; ++a) {
      k.p[c * 3 + a] = m.verts[m.faces[f].v[c]][a];
      k.t[c * 3 + a] = m.tverts[m.tvFaces[f][static_cast<size_t>(c)]][a];
      k.c[c * 3 + a] = m.cverts[m.cvFaces[f][static_cast<size_t>(c)]][a];
    }
  k.smGroup = m.faces[f].smGroup;
  k.matId = m.faces[f].matId;
  return k;
}

// Whether the faces form one piece through shared vertices.
bool Connected(const MeshData& m) {
  std::vector<int> comp(m.verts.size());
  for (size_t i = 0; i < comp.size(); ++i) comp[i] = static_cast<int>(i);
  std::function<int(int)> root = [&](int v) { return comp[static_cast<size_t>(v)] == v ? v : comp[static_cast<size_t>(v)] = root(comp[static_cast<size_t>(v)]); };
  for (const FaceData& f : m.faces)
    for (int c = 1; c < 3; ++c) comp[static_cast<size_t>(root(static_cast<int>(f.v[0])))] = root(static_cast<int>(f.v[c]));
  std::set<int> roots;
  for (const FaceData& f : m.faces) roots.insert(root(static_cast<int>(f.v[0])));
  return roots.size() <= 1;
}

TEST(SplitMeshes, PartsHoldExactlyTheFacesWithinTheLimits) {
  struct Case {
    const char* name;
    SplitLimits limits;
    bool allSmooth;  // smoothing groups cleared: every face its own normal
  };
  const Case cases[] = {
      {"vertices", {60, 100000, 100000, 100000}, false},
      {"faces", {100000, 70, 100000, 100000}, false},
      {"normals of faceted faces", {100000, 100000, 90, 100000}, true},
      {"normals of smoothing groups", {100000, 100000, 80, 100000}, false},
      {"corners in one normal group", {100000, 100000, 100000, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshData m = Grid(20);
    if (c.allSmooth)
      for (FaceData& f : m.faces) f.smGroup = 0;
    ASSERT_FALSE(host::MeshFits(m, c.limits));
    const auto parts = host::PartitionFaces(m, c.limits);
    ASSERT_GT(parts.size(), 1u);
    std::vector<int> seen(m.faces.size(), 0);
    std::multiset<Corners> original, joined;
    for (size_t f = 0; f < m.faces.size(); ++f) original.insert(Of(m, f));
    for (const auto& faces : parts) {
      ASSERT_FALSE(faces.empty());
      EXPECT_TRUE(std::is_sorted(faces.begin(), faces.end()));
      for (uint32_t f : faces) ++seen[f];
      const MeshData piece = host::ExtractFaces(m, faces);
      EXPECT_TRUE(host::MeshFits(piece, c.limits));
      EXPECT_TRUE(Connected(piece));  // grown across shared vertices, not every k-th face
      for (size_t f = 0; f < piece.faces.size(); ++f) joined.insert(Of(piece, f));
      // Only what the part's faces use.
      std::set<uint32_t> used;
      for (const FaceData& f : piece.faces) used.insert(f.v, f.v + 3);
      EXPECT_EQ(used.size(), piece.verts.size());
    }
    EXPECT_EQ(seen, std::vector<int>(m.faces.size(), 1));  // every face in exactly one part
    EXPECT_TRUE(joined == original);
  }
}

// Whether a mesh fits is what the .MSK exporter meets: all its vertices, its
// faces, and only with normals written its normal groups, counted as the
// exporter builds them. A 172 x 172 grid (29,929 vertices, 59,168 faces)
// whose faces take the smoothing masks 1, 2, 4 in turn: three masks meet at
// a vertex, but faces of one mask rarely touch, so most groups are one face's
// and come out as one normal at all its corners (under 65535 normals). With
// the masks by quad so that each vertex has a group that spans two quads of
// its own and two of single quads, the normals outnumber 65535.
TEST(SplitMeshes, AMeshFitsAsTheExporterCountsIt) {
  const auto byFace = [](size_t f) { return 1u << (f % 3); };
  const auto byQuad = [](size_t f) {
    const size_t qx = f / 2 % 172, qy = f / 2 / 172;
    return 1u << ((qx + 2 * qy) % 3);
  };
  struct Case {
    const char* name;
    std::function<uint32_t(size_t)> mask;
    bool normalsWritten, fits;
  };
  const Case cases[] = {
      {"masks by face, normals written", byFace, true, true},
      {"masks by quad, normals written", byQuad, true, false},
      {"masks by quad, no normals", byQuad, false, true},
      {"no smoothing, no normals", [](size_t) { return 0u; }, false, true},
  };
  MeshData m = Grid(172);
  m.verts.emplace_back(9.0f, 9.0f, 9.0f);  // one vertex no face uses still counts
  ASSERT_EQ(m.verts.size(), 29930u);
  ASSERT_EQ(m.faces.size(), 59168u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t f = 0; f < m.faces.size(); ++f) m.faces[f].smGroup = c.mask(f);
    SplitLimits limits = *host::SplitLimitsFor("MSK");
    limits.normalsWritten = c.normalsWritten;
    EXPECT_EQ(host::MeshFits(m, limits), c.fits);
    EXPECT_EQ(host::PartitionFaces(m, limits).size() == 1, c.fits);
  }
  // The vertices of the mesh count, used or not.
  SplitLimits few = *host::SplitLimitsFor("MSK");
  few.normalsWritten = false;
  few.vertices = 29929;
  EXPECT_FALSE(host::MeshFits(m, few));
}

TEST(SplitMeshes, NodesArePartsNamedInOrderBesideTheOriginal) {
  SceneData s;
  s.meshes = {Grid(12), Grid(2)};
  NodeData parent, big, small, child, twin;
  parent.name = L"Root";
  parent.children = {1, 2};
  big.name = L"Big";
  big.kind = NodeData::Kind::Mesh;
  big.mesh = 0;
  big.material = 0;
  big.hidden = true;
  big.wireColor = 0x00332211;
  big.transform[3] = {5, 6, 7};
  big.children = {3};
  small.name = L"Small";
  small.kind = NodeData::Kind::Mesh;
  small.mesh = 1;
  child.name = L"Child";
  twin.name = L"Twin";  // an instance of the same large mesh
  twin.kind = NodeData::Kind::Mesh;
  twin.mesh = 0;
  s.nodes = {parent, big, small, child, twin};
  s.roots = {0, 4};
  host::MaterialData mat;
  s.materials = {mat};
  ASSERT_EQ(host::Validate(s), "");
  const MeshData whole = s.meshes[0];

  const SplitLimits limits{70, 100000, 100000, 100000};
  const auto report = host::SplitLargeMeshes(s, limits);
  ASSERT_EQ(host::Validate(s), "");
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].name, L"Big");
  EXPECT_EQ(report[0].faces, whole.faces.size());
  const size_t parts = report[0].parts;
  ASSERT_GE(parts, 3u);
  EXPECT_EQ(report[1].name, L"Twin");
  EXPECT_EQ(report[1].parts, parts);

  // Root's children: Big, Big#2, ..., Big#n, Small; the roots: Root, Twin, Twin#2, ...
  std::vector<std::wstring> names;
  for (int c : s.nodes[0].children) names.push_back(s.nodes[static_cast<size_t>(c)].name);
  std::vector<std::wstring> expected = {L"Big"};
  for (size_t k = 2; k <= parts; ++k) expected.push_back(L"Big#" + std::to_wstring(k));
  expected.push_back(L"Small");
  EXPECT_EQ(names, expected);
  ASSERT_EQ(s.roots.size(), parts + 1);
  EXPECT_EQ(s.nodes[static_cast<size_t>(s.roots[2])].name, L"Twin#2");

  size_t faces = 0;
  for (size_t k = 0; k < parts; ++k) {
    const NodeData& n = s.nodes[static_cast<size_t>(s.nodes[0].children[k])];
    const NodeData& t = s.nodes[static_cast<size_t>(s.roots[k + 1])];
    EXPECT_EQ(n.kind, NodeData::Kind::Mesh);
    EXPECT_EQ(n.material, 0);
    EXPECT_TRUE(n.hidden);
    EXPECT_EQ(n.wireColor, 0x00332211u);
    EXPECT_EQ(n.transform[3], Point3(5, 6, 7));
    EXPECT_EQ(n.children, k == 0 ? std::vector<int>{3} : std::vector<int>{});
    EXPECT_EQ(t.mesh, n.mesh);  // the instance shares the parts
    EXPECT_TRUE(host::MeshFits(s.meshes[static_cast<size_t>(n.mesh)], limits));
    faces += s.meshes[static_cast<size_t>(n.mesh)].faces.size();
  }
  EXPECT_EQ(faces, whole.faces.size());
  EXPECT_EQ(s.meshes[1].faces.size(), Grid(2).faces.size());  // the small mesh is left alone
}

TEST(SplitMeshes, OnlyTheMskFormatHasLimits) {
  EXPECT_TRUE(host::SplitLimitsFor("MSK"));
  EXPECT_TRUE(host::SplitLimitsFor("msk"));
  EXPECT_FALSE(host::SplitLimitsFor("mot"));
  EXPECT_FALSE(host::SplitLimitsFor(""));
}

}  // namespace

// The hashed split search against the literal linear scan, and its float
// equality (-0 equals +0, NaN equals nothing) on hand-made cases.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "exp_mot/exp_mot.h"
#include "literal_split.h"

namespace {

using namespace exp_mot;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A mesh of one sub-object (material ID 0 unless given), with its vertex list
// holding the numbered vertices as WriteNodeMesh prepares it.
struct SplitCase {
  std::vector<Point3> verts;
  std::vector<Face> faces;
  std::vector<UVVert> tverts;
  std::vector<TVFace> tvFaces;

  void Face3(DWORD a, DWORD b, DWORD c, DWORD ta, DWORD tb, DWORD tc, MtlID id = 0) {
    ::Face f;
    f.v[0] = a, f.v[1] = b, f.v[2] = c;
    f.setMatID(id);
    faces.push_back(f);
    TVFace t;
    t.t[0] = ta, t.t[1] = tb, t.t[2] = tc;
    tvFaces.push_back(t);
  }

  struct Result {
    std::vector<ExportVertex> list;
    std::vector<int> corners;
  };
  Result Run(SplitFunction split, int g = 0) {
    Mesh mesh;
    mesh.numVerts = static_cast<int>(verts.size());
    mesh.numFaces = static_cast<int>(faces.size());
    mesh.numTVerts = static_cast<int>(tverts.size());
    mesh.verts = verts.data();
    mesh.faces = faces.data();
    mesh.tVerts = tverts.data();
    mesh.tvFace = tvFaces.data();
    // Number the vertices used by faces of ID g.
    std::vector<int> local(verts.size(), -1);
    int n = 0;
    for (const ::Face& f : faces)
      if (f.getMatID() == g)
        for (DWORD v : f.v) local[v] = 0;
    for (size_t v = 0; v < verts.size(); ++v)
      if (local[v] == 0) local[v] = n++;
    VertexList list;
    list.capacity = static_cast<size_t>(n) + 1;  // small, so that growth is exercised
    list.v = static_cast<ExportVertex*>(MotAlloc(list.capacity * sizeof(ExportVertex)));
    std::memset(list.v, 0, list.capacity * sizeof(ExportVertex));
    for (size_t v = 0; v < verts.size(); ++v)
      if (local[v] >= 0) std::memcpy(list.v[local[v]].pos, &verts[v].x, 12);
    list.length = n;
    std::vector<int> corners(3 * faces.size(), 0);
    EXPECT_TRUE(split(mesh, g, local.data(), list, corners.data()));
    Result r{std::vector<ExportVertex>(list.v, list.v + list.length), corners};
    MotFree(list.v);
    return r;
  }
};

// Bit for bit: positions, coordinates and the assigned flag.
void ExpectSame(const SplitCase::Result& a, const SplitCase::Result& b) {
  ASSERT_EQ(a.list.size(), b.list.size());
  for (size_t i = 0; i < a.list.size(); ++i)
    ASSERT_EQ(std::memcmp(&a.list[i], &b.list[i], sizeof(ExportVertex)), 0) << "entry " << i;
  EXPECT_EQ(a.corners, b.corners);
}

TEST(MotSplit, SignedZerosMatchAndNaNsMatchNothing) {
  SplitCase c;
  // v0 and v1 share a position up to the sign of zero; v2 has a NaN coordinate.
  c.verts = {{0, 0, 0}, {-0.0f, 0, -0.0f}, {kNaN, 1, 0}, {1, 1, 1}};
  c.tverts = {{0, 0, 0}, {-0.0f, 0, 0}, {0.5f, 0.5f, 0}, {kNaN, 0, 0}, {0.25f, 0, 0}};
  c.Face3(0, 3, 2, 0, 4, 2);  // entries 0, 3, 2 take t0, t4, t2
  c.Face3(1, 3, 2, 1, 4, 4);  // v1 takes t1; v2: (NaN, 1, 0) with t4 -> appended 4
  c.Face3(1, 0, 2, 2, 1, 4);  // v1 with t2: v2 is no match (NaN), append 5;
                              // v0 with t1 = (-0, 0): equals its own (0, 0) -> 0;
                              // v2 with t4 again: NaN equals nothing -> appended 6
  c.Face3(0, 3, 2, 2, 3, 4);  // v0 with t2: entry 5 (position -0 == 0) -> 5;
                              // v3 with t3 (u NaN): never equal -> appended 7; v2 -> 8
  c.Face3(3, 3, 3, 3, 3, 4);  // (u NaN) again and again: 9, 10; v3 with t4 -> 3
  auto hashed = c.Run(SplitByTexture);
  EXPECT_EQ(hashed.corners, (std::vector<int>{0, 3, 2, 1, 3, 4, 5, 0, 6, 5, 7, 8, 9, 10, 3}));
  ASSERT_EQ(hashed.list.size(), 11u);
  EXPECT_TRUE(std::signbit(hashed.list[5].pos[0]));  // entry 5 is v1's copy
  ExpectSame(hashed, c.Run(bench_exp_mot::LiteralSplitByTexture));
}

// The first match is the lowest position, even when a lower entry is assigned
// after a higher one was appended.
TEST(MotSplit, FirstMatchIsTheLowestPositionNotTheFirstAssigned) {
  SplitCase c;
  c.verts = {{1, 2, 3}, {7, 7, 7}, {1, 2, 3}};  // v0 and v2 share a position
  c.tverts = {{0.1f, 0.1f, 0}, {0.2f, 0.2f, 0}, {0.9f, 0.9f, 0}};
  c.Face3(0, 0, 0, 0, 1, 1);  // v0 takes t0; v0 with t1 -> appended 3; again -> 3
  c.Face3(2, 1, 1, 1, 2, 2);  // v2 (entry 2) is assigned t1 only now; v1 takes t2
  c.Face3(0, 1, 1, 1, 2, 2);  // v0 with t1: entries 2 and 3 both match -> 2
  auto hashed = c.Run(SplitByTexture);
  EXPECT_EQ(hashed.corners, (std::vector<int>{0, 3, 3, 2, 1, 1, 2, 1, 1}));
  EXPECT_EQ(hashed.list.size(), 4u);
  ExpectSame(hashed, c.Run(bench_exp_mot::LiteralSplitByTexture));
}

// Random meshes over a few values (so that positions and coordinates collide
// often), with faces of other IDs mixed in: both searches agree entry for entry.
TEST(MotSplit, MatchesTheLiteralScanOnRandomMeshes) {
  std::mt19937 rng(2024);
  const float values[] = {0.0f, -0.0f, 1.0f, 0.5f, kNaN};
  auto pick = [&] { return values[rng() % 5]; };
  for (int round = 0; round < 300; ++round) {
    SplitCase c;
    const int nv = 1 + static_cast<int>(rng() % 40), nt = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < nv; ++i) c.verts.push_back({pick(), pick(), (rng() % 8) ? 0.0f : pick()});
    for (int i = 0; i < nt; ++i) c.tverts.push_back({pick(), pick(), static_cast<float>(i)});
    const int nf = 1 + static_cast<int>(rng() % 80);
    for (int f = 0; f < nf; ++f)
      c.Face3(rng() % nv, rng() % nv, rng() % nv, rng() % nt, rng() % nt, rng() % nt,
              static_cast<MtlID>(rng() % 3 == 0 ? 1 : 0));
    SCOPED_TRACE(round);
    ExpectSame(c.Run(SplitByTexture), c.Run(bench_exp_mot::LiteralSplitByTexture));
  }
}

// Many texture coordinates on one position (a collapsed mesh, or a fan with
// its own coordinates per face): the searches that go beyond a short walk.
TEST(MotSplit, MatchesTheLiteralScanOnCrowdedPositions) {
  std::mt19937 rng(99);
  for (int round = 0; round < 20; ++round) {
    SplitCase c;
    const int nv = 1 + static_cast<int>(rng() % 6), nt = 60 + static_cast<int>(rng() % 200);
    for (int i = 0; i < nv; ++i) c.verts.push_back({(i % 2) ? -0.0f : 0.0f, 1, 2});
    for (int i = 0; i < nt; ++i) c.tverts.push_back({static_cast<float>(i % 7), static_cast<float>(i / 7), 0});
    for (int f = 0; f < 400; ++f)
      c.Face3(rng() % nv, rng() % nv, rng() % nv, rng() % nt, rng() % nt, rng() % nt);
    SCOPED_TRACE(round);
    auto hashed = c.Run(SplitByTexture);
    EXPECT_GT(hashed.list.size(), 40u);
    ExpectSame(hashed, c.Run(bench_exp_mot::LiteralSplitByTexture));
  }
}

}  // namespace

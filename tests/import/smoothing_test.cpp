// Smoothing groups from corner normals or face angles, and their colouring.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "smoothing.h"
#include "smoothing_reference.h"

namespace {

using host::import::AssignSmoothingGroups;
using host::import::SmoothingMesh;

constexpr double kPi = 3.14159265358979323846;
double Rad(double degrees) { return degrees * kPi / 180.0; }

struct Shape {
  std::vector<Point3> positions;
  std::vector<std::array<uint32_t, 3>> faces;
  std::vector<Point3> normals;  // three per face, when hasNormals
  std::vector<uint8_t> hasNormals;

  std::vector<uint32_t> Groups(double angle = 45.0) const {
    return AssignSmoothingGroups(SmoothingMesh{positions, faces, normals, hasNormals}, angle);
  }
};

// The normal (0, 0, 1) turned by `degrees` about the x axis.
Point3 Tilted(double degrees) {
  return Point3(0, static_cast<float>(std::sin(Rad(degrees))), static_cast<float>(std::cos(Rad(degrees))));
}

// Two triangles on the edge from vertex 0 (0,0,0) to vertex 1 (1,0,0): A lies
// flat (normal +z); B is folded about the edge by `fold` degrees.
struct EdgeCase {
  const char* name;
  double fold;
  bool normalsA, normalsB;
  double turnAt0, turnAt1;  // B's corner normals at the edge's ends, turned from A's
  bool degenerateB;
  bool smooth;
};

class EdgeRule : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeRule, DecidesWhetherTwoFacesShareAGroup) {
  const EdgeCase& c = GetParam();
  Shape s;
  float y = c.degenerateB ? 0.0f : -static_cast<float>(std::cos(Rad(c.fold)));
  float z = c.degenerateB ? 0.0f : static_cast<float>(std::sin(Rad(c.fold)));
  s.positions = {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, y, z}};
  s.faces = {{0, 1, 2}, {1, 0, 3}};
  // A's corners: 0, 1, 2; B's corners: 1, 0, 3.
  s.normals = {Tilted(0), Tilted(0), Tilted(0), Tilted(c.turnAt1), Tilted(c.turnAt0), Tilted(c.fold)};
  s.hasNormals = {c.normalsA, c.normalsB};
  std::vector<uint32_t> expected = c.smooth ? std::vector<uint32_t>{1, 1} : std::vector<uint32_t>{0, 0};
  EXPECT_EQ(s.Groups(45.0), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeRule,
    ::testing::Values(
        EdgeCase{"AngleBelowThreshold", 44.0, false, false, 0, 0, false, true},
        EdgeCase{"AngleAboveThreshold", 46.0, false, false, 0, 0, false, false},
        EdgeCase{"CoplanarWithoutNormals", 0.0, false, false, 0, 0, false, true},
        EdgeCase{"NormalsWithinTolerance", 90.0, true, true, 0.5, -0.5, false, true},
        EdgeCase{"NormalsBeyondTolerance", 0.0, true, true, 2.0, 2.0, false, false},
        EdgeCase{"NormalsAgreeAtOneEndOnly", 0.0, true, true, 0.0, 5.0, false, false},
        EdgeCase{"OneFaceWithoutNormalsUsesTheAngle", 30.0, true, false, 60, 60, false, true},
        EdgeCase{"DegenerateFaceIsHard", 0.0, false, false, 0, 0, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Quad k: two coplanar triangles at x = 10 k, sharing their diagonal.
void AddQuad(Shape& s, float x, float y) {
  auto base = static_cast<uint32_t>(s.positions.size());
  s.positions.insert(s.positions.end(), {{x, y, 0}, {x + 1, y, 0}, {x + 1, y + 1, 0}, {x, y + 1, 0}});
  s.faces.push_back({base, base + 1, base + 2});
  s.faces.push_back({base, base + 2, base + 3});
}

TEST(SmoothingColouring, EveryRegionGetsAFreshBitWhileAnyIsLeft) {
  // A closed box without normals: six sides of two triangles each, all sides
  // at right angles, so six regions and six different bits in side order.
  Shape box;
  box.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  box.faces = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
               {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  EXPECT_EQ(box.Groups(), (std::vector<uint32_t>{1, 1, 2, 2, 4, 4, 8, 8, 16, 16, 32, 32}));
  // Beyond the right angle everything is one smooth region.
  EXPECT_EQ(box.Groups(91.0), std::vector<uint32_t>(12, 1));
}

TEST(SmoothingColouring, AfterThirtyTwoBitsOnlyRegionsSharingAVertexExcludeEachOther) {
  struct Case {
    const char* name;
    bool lastTouchesFirst;  // the 33rd region shares one vertex (no edge) with the first
    uint32_t lastGroup;
  };
  for (const Case& c : {Case{"disjoint", false, 1}, Case{"touching", true, 2}}) {
    SCOPED_TRACE(c.name);
    Shape s;
    for (int k = 0; k < 32; ++k) AddQuad(s, 10.0f * static_cast<float>(k), 0);
    AddQuad(s, c.lastTouchesFirst ? 1.0f : 500.0f, c.lastTouchesFirst ? 1.0f : 0.0f);
    if (c.lastTouchesFirst)  // its corner at (1, 1, 0) becomes the first region's vertex 2
      for (auto& face : {&s.faces[64], &s.faces[65]}) (*face)[0] = 2;
    std::vector<uint32_t> groups = s.Groups();
    for (int k = 0; k < 32; ++k) {
      EXPECT_EQ(groups[2 * k], 1u << k) << "region " << k;
      EXPECT_EQ(groups[2 * k + 1], 1u << k) << "region " << k;
    }
    EXPECT_EQ(groups[64], c.lastGroup);
    EXPECT_EQ(groups[65], c.lastGroup);
  }
}

TEST(SmoothingColouring, RegionWithEveryBitAroundItStaysFaceted) {
  // A fan of 66 triangles around vertex 0, in pairs that agree in their corner
  // normals; neighbouring pairs differ by 3 degrees. All 33 regions meet at
  // vertex 0, so the 33rd finds all 32 bits taken.
  Shape s;
  s.positions.push_back({0, 0, 0});
  for (int i = 0; i <= 66; ++i) {
    double a = Rad(5.0 * i);
    s.positions.push_back({static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0});
  }
  for (uint32_t i = 1; i <= 66; ++i) {
    s.faces.push_back({0, i, i + 1});
    Point3 n = Tilted(3.0 * ((i - 1) / 2));
    s.normals.insert(s.normals.end(), {n, n, n});
    s.hasNormals.push_back(1);
  }
  std::vector<uint32_t> groups = s.Groups();
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(groups[2 * k], 1u << k) << "pair " << k;
    EXPECT_EQ(groups[2 * k + 1], 1u << k) << "pair " << k;
  }
  EXPECT_EQ(groups[64], 0u);
  EXPECT_EQ(groups[65], 0u);
}

TEST(SmoothingColouring, SingleFacesAndCrowdedEdgesGetNoGroup) {
  struct Case {
    const char* name;
    uint32_t fins;  // triangles sharing the edge from vertex 0 to vertex 1
    uint32_t group;
  };
  for (const Case& c : {Case{"three fins", 3, 1}, Case{"seventeen fins", 17, 0}, Case{"one face", 1, 0}}) {
    SCOPED_TRACE(c.name);
    Shape s;
    s.positions = {{0, 0, 0}, {1, 0, 0}};
    for (uint32_t i = 0; i < c.fins; ++i) {
      double a = Rad(360.0 * i / c.fins);
      s.positions.push_back({0.5f, static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))});
      s.faces.push_back({0, 1, i + 2});
      s.normals.insert(s.normals.end(), 3, Point3(0, 0, 1));  // all agree: only the count decides
      s.hasNormals.push_back(1);
    }
    EXPECT_EQ(s.Groups(), std::vector<uint32_t>(c.fins, c.group));
  }
}

// The fast grouping and angle tests against the plain rule (every edge use
// sorted, every pair measured with atan2) on a bumpy grid with a crowded
// vertex, a crowded edge, degenerate faces and corner normals turned by about
// the tolerance, under limits that are exactly the angles of its face pairs.
TEST(SmoothingReference, FastRuleGivesThePlainRulesGroups) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> bump(-0.4f, 0.4f);
  std::uniform_real_distribution<double> turn(0.97, 1.03);  // degrees, around the tolerance
  Shape s;
  const uint32_t side = 24;
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x) s.positions.push_back({static_cast<float>(x), static_cast<float>(y), bump(rng)});
  for (uint32_t y = 0; y + 1 < side; ++y)
    for (uint32_t x = 0; x + 1 < side; ++x) {
      const uint32_t a = y * side + x, b = a + 1, c = a + side + 1, d = a + side;
      s.faces.push_back({a, b, c});
      s.faces.push_back({a, c, d});
    }
  const uint32_t hub = static_cast<uint32_t>(s.positions.size());  // 40 triangles around one vertex
  s.positions.push_back({100, 100, 0});
  for (uint32_t i = 0; i <= 40; ++i) {
    const double a = Rad(9.0 * i);
    s.positions.push_back({100 + static_cast<float>(std::cos(a)), 100 + static_cast<float>(std::sin(a)), bump(rng)});
  }
  for (uint32_t i = 1; i <= 40; ++i) s.faces.push_back({hub, hub + i, hub + i + 1});
  for (uint32_t i = 0; i < 20; ++i) s.faces.push_back({0, 1, side + i});  // an edge of 21 faces
  s.faces.push_back({2, 2, 3});                                           // degenerate
  for (size_t f = 0; f < s.faces.size(); ++f) {
    const bool normals = rng() % 3 != 0;
    s.hasNormals.push_back(normals);
    for (int c = 0; c < 3; ++c) s.normals.push_back(Tilted(rng() % 4 == 0 ? 0.0 : turn(rng)));
  }
  std::vector<double> limits = {-1.0, 0.0, 1.0, 30.0, 45.0, 180.0, 200.0};
  for (size_t f = 0; f + 1 < s.faces.size() && limits.size() < 60; f += 37) {
    const Point3 &p0 = s.positions[s.faces[f][0]], &p1 = s.positions[s.faces[f][1]], &p2 = s.positions[s.faces[f][2]];
    const Point3 &q0 = s.positions[s.faces[f + 1][0]], &q1 = s.positions[s.faces[f + 1][1]],
                 &q2 = s.positions[s.faces[f + 1][2]];
    using namespace smoothing_reference::detail;
    const double angle = AngleDegrees(Cross(Sub(ToVec(p1), ToVec(p0)), Sub(ToVec(p2), ToVec(p0))),
                                      Cross(Sub(ToVec(q1), ToVec(q0)), Sub(ToVec(q2), ToVec(q0))));
    limits.insert(limits.end(), {angle, std::nextafter(angle, -1.0), std::nextafter(angle, 1000.0)});
  }
  for (double limit : limits) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(s.Groups(limit),
              smoothing_reference::AssignSmoothingGroups(SmoothingMesh{s.positions, s.faces, s.normals, s.hasNormals}, limit));
  }
}

}  // namespace

// MSK files of small scenes, written out by hand from the format rules and
// compared byte for byte.
#include <limits>

#include "msk_fixture.h"

namespace msktest {
namespace {

const char kMaterialTail[] = " ; (falloff,blend,flags,emissive,ambient,diffuse,specular,power,tex1name,tex2name)\n";
const char kVertexTail[] = "; (global vertex index, u, v)\n";
const char kFaceTail[] = " ; (local vertex indices: 1, 2, 3)\n";

// The vertex lines of the first sub-object.
std::string VertexLines(const std::string& file) {
  const std::string tail = Crlf(kMaterialTail);
  size_t a = file.find(tail);
  if (a == std::string::npos) return "<no material line>";
  a += tail.size();
  return file.substr(a, file.find("  0   1   2", a) - a);
}

MeshData Triangle(float x = 0) {
  MeshData m;
  m.verts = {{x, 0, 0}, {x + 1, 0, 0}, {x, 2, 0}};
  m.faces = {Tri(0, 1, 2)};
  return m;
}

// One triangle without material, normals off: every section of the file.
TEST_F(MskExport, OneTriangleWholeFile) {
  SceneData scene = SceneOf({{L"tri", Triangle()}});
  scene.nodes[0].wireColor = 0x00FF00;
  ASSERT_EQ(Export(scene), 1);
  const std::string expected = Header() +
                               ";MaterialColor FF00\n"
                               "MSKVersion4\n"
                               "NumMaxObjects: 1\n"
                               "MaxObjVCount: 3\n"
                               "\t  0.0000   0.0000   0.0000\n"
                               "\t  1.0000   0.0000   0.0000\n"
                               "\t  0.0000   2.0000   0.0000\n"
                               "MaxObjNCount: 0\n"
                               "MaxObjNFCount: 0\n"
                               "# Objects: 1\n"
                               "NodeName: \"tri\"\n"
                               "MaxObjIndex: 0\n"
                               "SObj: Verts 3, Faces 1\n"
                               "Material 0.0000 0.0000 0 0 0 0 0 0.0000 \"\" \"\"" +
                               std::string(kMaterialTail) + "\t0\t0.0000\t0.0000" + kVertexTail +
                               "\t1\t0.0000\t0.0000" + kVertexTail + "\t2\t0.0000\t0.0000" + kVertexTail +
                               "  0   1   2" + kFaceTail + ";MinMax:     0.00     0.00     0.00\t    1.00     2.00     0.00\n";
  EXPECT_EQ(Output(), Crlf(expected));

  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].caption, L"MSK Export Query");
  EXPECT_EQ(messages[0].text, L"Output vertex normals?");
  EXPECT_EQ(messages[0].type & MB_TYPEMASK, MB_YESNO);
  EXPECT_EQ(messages[1].caption, L"MSK Completion");
  EXPECT_EQ(messages[1].text, L"V6: #Verts 3, #Normals 0, #MaxObjs 1, #Objs 1, #Trans 0, #Tex 0, #2Tex 0, #CPV 0");

  // Suppressed prompts: normals off without asking, the same file, no summary.
  messages.clear();
  ASSERT_EQ(Export(scene, true), 1);
  EXPECT_EQ(Output(), Crlf(expected));
  EXPECT_TRUE(messages.empty());
}

// b is exported first, A comes first in name order: its vertices, its index 0.
TEST_F(MskExport, NameOrderFoldsCase) {
  SceneData scene = SceneOf({{L"b", Triangle(10)}, {L"A", Triangle(-1)}});
  ASSERT_EQ(Export(scene, true), 1);
  auto block = [](const char* name, int index, int first) {
    std::string f = std::to_string(first), g = std::to_string(first + 1), h = std::to_string(first + 2);
    return std::string("NodeName: \"") + name + "\"\nMaxObjIndex: " + std::to_string(index) +
           "\nSObj: Verts 3, Faces 1\nMaterial 0.0000 0.0000 0 0 0 0 0 0.0000 \"\" \"\"" + kMaterialTail + "\t" + f +
           "\t0.0000\t0.0000" + kVertexTail + "\t" + g + "\t0.0000\t0.0000" + kVertexTail + "\t" + h +
           "\t0.0000\t0.0000" + kVertexTail + "  0   1   2" + kFaceTail;
  };
  const std::string expected = Header() +
                               ";MaterialColor 0\n;MaterialColor 0\n"
                               "MSKVersion4\n"
                               "NumMaxObjects: 2\n"
                               "MaxObjVCount: 3 3\n"
                               "\t -1.0000   0.0000   0.0000\n"
                               "\t  0.0000   0.0000   0.0000\n"
                               "\t -1.0000   2.0000   0.0000\n"
                               "\t 10.0000   0.0000   0.0000\n"
                               "\t 11.0000   0.0000   0.0000\n"
                               "\t 10.0000   2.0000   0.0000\n"
                               "MaxObjNCount: 0 0\n"
                               "MaxObjNFCount: 0 0\n"
                               "# Objects: 2\n" +
                               block("A", 0, 0) + block("b", 1, 3) +
                               ";MinMax:    -1.00     0.00     0.00\t   11.00     2.00     0.00\n";
  EXPECT_EQ(Output(), Crlf(expected));
}

// World space: x * row0 + y * row1 + z * row2 + row3.
// A line feed in a name once ended its line inside the file; it is written as
// a space, in every line that carries host text.
TEST_F(MskExport, LineFeedsInNamesDoNotEndTheirLines) {
  SceneData scene = SceneOf({{L"a\nb", Triangle(0)}});
  scene.filePath = L"C:\\scenes\\two\nlines.max";
  MaterialData mat = Standard(L"m\nx", 0);
  mat.subTexmaps = {0};
  scene.materials.push_back(mat);
  MapData base;
  base.name = L"t\nx";
  base.file = L"x.tga";
  scene.maps.push_back(base);
  scene.nodes[0].material = 0;
  ASSERT_EQ(Export(scene, true), 1);
  const std::string file = Output();
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\n') {
      ASSERT_TRUE(i > 0 && file[i - 1] == '\r') << "bare line feed at byte " << i;
    }
  }
  EXPECT_NE(file.find(Crlf(";MAX File Name \"C:\\scenes\\two lines.max\"\n")), std::string::npos);
  EXPECT_NE(file.find(") Name(0)(m x) BaseMap(t x) BumpMap() "), std::string::npos);
  EXPECT_NE(file.find(Crlf("# Objects: 1\nNodeName: \"a b\"\nMaxObjIndex: 0\n")), std::string::npos);
  EXPECT_NE(file.find(Crlf(" \"t x\" \"\"" + std::string(kMaterialTail))), std::string::npos);
}

TEST_F(MskExport, VerticesInWorldSpace) {
  MeshData m;
  m.verts = {{1, 2, 3}, {0, 0, 0}, {0, 1, 0}};
  m.faces = {Tri(0, 1, 2)};
  SceneData scene = SceneOf({{L"moved", m}});
  scene.nodes[0].transform[0] = {0, 1, 0};
  scene.nodes[0].transform[1] = {-1, 0, 0};
  scene.nodes[0].transform[2] = {0, 0, 2};
  scene.nodes[0].transform[3] = {10, 20, 30};
  ASSERT_EQ(Export(scene, true), 1);
  EXPECT_EQ(Section(Output(), "MaxObjVCount", "MaxObjNCount"),
            Crlf("MaxObjVCount: 3\n\t  8.0000  21.0000  36.0000\n\t 10.0000  20.0000  30.0000\n"
                 "\t  9.0000  20.0000  30.0000\n"));
}

// Seventeen max objects: sixteen counts on a line, the seventeenth on its own.
TEST_F(MskExport, SeventeenMaxObjectsWrapCountLines) {
  std::vector<std::pair<std::wstring, MeshData>> nodes;
  for (int i = 0; i < 17; ++i) nodes.push_back({L"n" + std::to_wstring(100 + i), Triangle()});
  ASSERT_EQ(Export(SceneOf(nodes), true), 1);
  const std::string file = Output();
  EXPECT_EQ(Section(file, "MaxObjVCount", "\t"),
            Crlf("MaxObjVCount: 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3\n 3\n"));
  EXPECT_EQ(Section(file, "MaxObjNCount", "# Objects"),
            Crlf("MaxObjNCount: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n 0\nMaxObjNFCount: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n 0\n"));
  // The seventeenth in name order starts at global vertex 48.
  EXPECT_NE(file.find(Crlf("NodeName: \"n116\"\nMaxObjIndex: 16\nSObj: Verts 3, Faces 1\n")), std::string::npos);
  EXPECT_NE(file.find(Crlf("\t48\t0.0000\t0.0000" + std::string(kVertexTail))), std::string::npos);
}

// A node that is a mesh without faces makes no max object: the body is whole,
// with zero counts and empty sections, and no memory message.
TEST_F(MskExport, NoMaxObjectWritesEmptyBody) {
  MeshData empty;
  empty.verts = {{0, 0, 0}};
  ASSERT_EQ(Export(SceneOf({{L"empty", empty}})), 1);
  EXPECT_EQ(Output(), Crlf(Header() +
                           ";MaterialColor 0\n"
                           "MSKVersion4\n"
                           "NumMaxObjects: 0\n"
                           "MaxObjVCount:\n"
                           "MaxObjNCount:\n"
                           "MaxObjNFCount:\n"
                           "# Objects: 0\n"
                           ";MinMax: 999999.00 999999.00 999999.00\t-999999.00 -999999.00 -999999.00\n"));
  EXPECT_TRUE(Errors().empty());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().text, L"V6: #Verts 0, #Normals 0, #MaxObjs 0, #Objs 0, #Trans 0, #Tex 0, #2Tex 0, #CPV 0");
}

// Only cameras and lights: the error, an empty file, result 0 (also with prompts suppressed).
TEST_F(MskExport, NothingToExport) {
  SceneData scene = SceneOf({});
  NodeData cam;
  cam.name = L"cam";
  cam.kind = NodeData::Kind::Camera;
  scene.nodes.push_back(cam);
  scene.roots.push_back(0);
  EXPECT_EQ(Export(scene, true), 0);
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(Errors(), std::vector<std::wstring>{L"No objects available from MAX file"});
}

// ---------------------------------------------------------------------------
// Normal groups: the section from "MaxObjNCount" to "# Objects", worked out from
// the grouping rules.

struct NormalCase {
  const char* name;
  MeshData mesh;
  std::string normals;   // expected section
  std::string vertices;  // expected vertex lines of the first sub-object ("" = not checked)
};

MeshData Quad(uint32_t s0, uint32_t s1, uint16_t id1 = 0) {
  MeshData m;
  m.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  m.faces = {Tri(0, 1, 2, s0), Tri(2, 1, 3, s1, id1)};
  return m;
}

// Fan around vertex 0: face i is (0, 2i+1, 2i+2), so only vertex 0 is shared.
MeshData Fan(const std::vector<uint32_t>& masks) {
  MeshData m;
  m.verts.push_back({0, 0, 0});
  for (size_t i = 0; i < masks.size(); ++i) {
    m.verts.push_back({1, static_cast<float>(i), 0});
    m.verts.push_back({2, static_cast<float>(i), 0});
    m.faces.push_back(Tri(0, static_cast<uint32_t>(2 * i + 1), static_cast<uint32_t>(2 * i + 2), masks[i]));
  }
  return m;
}

// Closed fan around vertex 0: face i is (0, i+1, i+2), consecutive faces share an edge.
MeshData SharedFan(int faces, uint32_t mask) {
  MeshData m;
  m.verts.push_back({0, 0, 0});
  for (int i = 0; i <= faces; ++i) m.verts.push_back({1, static_cast<float>(i), 0});
  for (int i = 0; i < faces; ++i)
    m.faces.push_back(Tri(0, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(i + 2), mask));
  return m;
}

std::string V(int vertex, int normal) {
  return "\t" + std::to_string(vertex) + "\t" + std::to_string(normal) + "\t0.0000\t0.0000" + kVertexTail;
}

std::vector<NormalCase> NormalCases() {
  std::vector<NormalCase> cases;
  cases.push_back({"TwoSmooth", Quad(1, 1),
                   "MaxObjNCount: 3\nMaxObjNFCount: 4\n\t0\t1\t0\n\t1\t2\t0\t1\n\t2\t1\t1\n",
                   V(0, 0) + V(1, 1) + V(2, 1) + V(3, 2)});
  // Every corner of a triangle has its triangle's normal; the shared vertices split.
  const std::string twoNormals = "MaxObjNCount: 2\nMaxObjNFCount: 2\n\t0\t1\t0\n\t1\t1\t1\n";
  const std::string split = V(0, 0) + V(1, 0) + V(2, 0) + V(3, 1) + V(2, 1) + V(1, 1);
  cases.push_back({"Unsmoothed", Quad(0, 0), twoNormals, split});
  cases.push_back({"DifferentGroups", Quad(1, 2), twoNormals, split});
  // Faces 0, 1, 2 at vertex 0 with masks 1, 2, 3: {3: 0, 2} and {2: 1} merge.
  {
    MeshData m;
    m.verts = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 1, 0}};
    m.faces = {Tri(0, 1, 2, 1), Tri(0, 2, 3, 2), Tri(0, 3, 4, 3)};
    cases.push_back({"MaskMerge123", m,
                     "MaxObjNCount: 5\nMaxObjNFCount: 8\n\t0\t3\t0\t1\t2\n\t1\t1\t0\n\t2\t1\t1\n\t3\t2\t1\t2\n\t4\t1\t2\n",
                     ""});
  }
  // A face of identifier 32 is emitted in no sub-object: 65535 in the lists,
  // and its unclaimed vertex keeps normal 0xFFFF.
  cases.push_back({"Id32ListedAs65535", Quad(1, 1, 32),
                   "MaxObjNCount: 3\nMaxObjNFCount: 4\n\t0\t1\t0\n\t1\t2\t0\t65535\n\t2\t1\t65535\n",
                   V(0, 0) + V(1, 1) + V(2, 1) + V(3, 65535)});
  // At vertex 0, masks 1, 2, 4, 12, 10, 5 gather {5: 0, 5}, {10: 1, 4}, {12: 2, 3};
  // the merge passes {10} over and absorbs {12}, so {10}'s faces 4 reach the
  // first group: (0, 2, 3, 4, 5), and (1) alone remains.
  cases.push_back({"PassedOverGroupKeepsWhatReachesIt", Fan({1, 2, 4, 12, 10, 5}),
                   "MaxObjNCount: 7\nMaxObjNFCount: 11\n\t0\t5\t0\t2\t3\t4\t5\n\t1\t1\t1\n\t2\t1\t0\n\t3\t1\t2\n"
                   "\t4\t1\t3\n\t5\t1\t4\n\t6\t1\t5\n",
                   ""});
  // Seventeen smooth faces around vertex 0: its face list wraps after sixteen.
  {
    std::string s = "MaxObjNCount: 19\nMaxObjNFCount: 51\n\t0\t17";
    for (int f = 0; f < 17; ++f) s += (f == 16 ? "\n\t" : "\t") + std::to_string(f);
    s += "\n\t1\t1\t0\n";
    for (int v = 2; v <= 17; ++v)
      s += "\t" + std::to_string(v) + "\t2\t" + std::to_string(v - 2) + "\t" + std::to_string(v - 1) + "\n";
    s += "\t18\t1\t16\n";
    cases.push_back({"FaceListWraps", SharedFan(17, 1), s, ""});
  }
  return cases;
}

class NormalGroups : public MskExport, public ::testing::WithParamInterface<NormalCase> {};

TEST_P(NormalGroups, Section) {
  normals = true;
  ASSERT_EQ(Export(SceneOf({{L"obj", GetParam().mesh}})), 1);
  const std::string file = Output();
  EXPECT_EQ(Section(file, "MaxObjNCount", "# Objects"), Crlf(GetParam().normals));
  if (!GetParam().vertices.empty()) {
    EXPECT_EQ(VertexLines(file), Crlf(GetParam().vertices));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NormalGroups, ::testing::ValuesIn(NormalCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A box of six sides, each side two triangles in its own smoothing group: three
// normals per side (both triangles, then each alone), face lists 2 + 1 + 1.
TEST_F(MskExport, BoxOfSixGroupsHasEighteenNormals) {
  MeshData box;
  for (int i = 0; i < 8; ++i) box.verts.push_back({float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
  const uint32_t sides[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
  for (int s = 0; s < 6; ++s) {
    const uint32_t* q = sides[s];
    box.faces.push_back(Tri(q[0], q[1], q[2], 1u << s));
    box.faces.push_back(Tri(q[0], q[2], q[3], 1u << s));
  }
  normals = true;
  ASSERT_EQ(Export(SceneOf({{L"box", box}})), 1);
  const std::string counts = Section(Output(), "MaxObjNCount", "\t0\t");
  EXPECT_EQ(counts, Crlf("MaxObjNCount: 18\nMaxObjNFCount: 24\n"));
}

// ---------------------------------------------------------------------------
// Vertex splitting: the sub-object block of a quad whose vertex 2 is used by
// both triangles with different values.

struct SplitCase {
  const char* name;
  uint32_t requirements;
  std::vector<Point3> tverts;  // one per corner: f0 (0, 1, 2), f1 (2, 1, 3)
  std::vector<Point3> cverts;
  std::string block;  // from "SObj:" to the end of the triangles
};

std::string Vx(int v, const char* u, const char* w, const char* colour = nullptr) {
  std::string s = "\t" + std::to_string(v) + "\t" + u + "\t" + w;
  if (colour) s += std::string("\t") + colour;
  return s + kVertexTail;
}

std::vector<SplitCase> SplitCases() {
  const std::string tris = std::string("  0   1   2") + kFaceTail + "  4   1   3" + kFaceTail;
  const std::string texMaterial = std::string("Material 0.0000 0.0000 40000000 0 0 0 0 0.0000 \"\" \"\"") + kMaterialTail;
  std::vector<SplitCase> cases;
  cases.push_back({"ByU", 0x10, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5f, 1, 0}, {1, 0, 0}, {1, 1, 0}}, {},
                   "SObj: Verts 5, Faces 2\n" + texMaterial + Vx(0, "0.0000", "0.0000") + Vx(1, "1.0000", "0.0000") +
                       Vx(2, "0.0000", "1.0000") + Vx(3, "1.0000", "1.0000") + Vx(2, "0.5000", "1.0000") + tris});
  cases.push_back({"ByV", 0x10, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0.25f, 0}, {1, 0, 0}, {1, 1, 0}}, {},
                   "SObj: Verts 5, Faces 2\n" + texMaterial + Vx(0, "0.0000", "0.0000") + Vx(1, "1.0000", "0.0000") +
                       Vx(2, "0.0000", "1.0000") + Vx(3, "1.0000", "1.0000") + Vx(2, "0.0000", "0.2500") + tris});
  // Without the texture-coordinate requirement every u and v is 0: no split.
  cases.push_back({"NoTexCoordsNoSplit", 0, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5f, 1, 0}, {1, 0, 0}, {1, 1, 0}}, {},
                   std::string("SObj: Verts 4, Faces 2\nMaterial 0.0000 0.0000 0 0 0 0 0 0.0000 \"\" \"\"") +
                       kMaterialTail + Vx(0, "0.0000", "0.0000") + Vx(1, "0.0000", "0.0000") +
                       Vx(2, "0.0000", "0.0000") + Vx(3, "0.0000", "0.0000") + "  0   1   2" + kFaceTail +
                       "  2   1   3" + kFaceTail});
  // Mesh colours of a vertex-colour material: (1, 0.5, 0) is FF7F00; blend 0
  // becomes 0.5 with flag 0x80000000, so the colour column is written.
  cases.push_back({"ByColour", 0x4, {}, {{1, 0.5f, 0}, {0, 0, 1}, {0, 1, 0}, {0.2f, 1, 0}, {0, 0, 1}, {-0.5f, 2, 1}},
                   std::string("SObj: Verts 5, Faces 2\nMaterial 0.0000 0.5000 80000000 0 0 0 0 0.0000 \"\" \"\"") +
                       kMaterialTail + Vx(0, "0.0000", "0.0000", "FF7F00") + Vx(1, "0.0000", "0.0000", "0000FF") +
                       Vx(2, "0.0000", "0.0000", "00FF00") + Vx(3, "0.0000", "0.0000", "81FEFF") +
                       Vx(2, "0.0000", "0.0000", "33FF00") + tris});
  return cases;
}

class VertexSplit : public MskExport, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(VertexSplit, Block) {
  const SplitCase& c = GetParam();
  MeshData m = Quad(0, 0);
  const std::array<uint32_t, 3> corners[2] = {{0, 1, 2}, {3, 4, 5}};
  if (!c.tverts.empty()) m.tverts = c.tverts, m.tvFaces = {corners[0], corners[1]};
  if (!c.cverts.empty()) m.cverts = c.cverts, m.cvFaces = {corners[0], corners[1]};
  SceneData scene = SceneOf({{L"quad", m}});
  scene.materials.push_back(Standard(L"mat", c.requirements));
  scene.nodes[0].material = 0;
  ASSERT_EQ(Export(scene, true), 1);
  EXPECT_EQ(Section(Output(), "SObj:", ";MinMax"), Crlf(c.block));
}

INSTANTIATE_TEST_SUITE_P(Cases, VertexSplit, ::testing::ValuesIn(SplitCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Slots are found by exact float equality: -0 finds the slot made with +0, a
// NaN coordinate finds nothing, not even an earlier NaN slot.
TEST_F(MskExport, SlotSearchUsesExactFloatEquality) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float u1, u2;
    std::string verts, tris;
  };
  const std::string common = Vx(0, "1.0000", "1.0000") + Vx(1, "0.0000", "0.0000") + Vx(2, "0.0000", "0.0000") +
                             Vx(3, "0.0000", "0.0000") + Vx(4, "0.0000", "0.0000");
  const Case cases[] = {
      {0.0f, -0.0f, common + Vx(0, "0.0000", "0.5000"),
       std::string("  0   1   2") + kFaceTail + "  5   2   3" + kFaceTail + "  5   3   4" + kFaceTail},
      {nan, nan, common + Vx(0, "   nan", "0.5000") + Vx(0, "   nan", "0.5000"),
       std::string("  0   1   2") + kFaceTail + "  5   2   3" + kFaceTail + "  6   3   4" + kFaceTail},
  };
  for (const Case& c : cases) {
    MeshData m;
    m.verts = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 1, 0}};
    m.faces = {Tri(0, 1, 2), Tri(0, 2, 3), Tri(0, 3, 4)};
    m.tverts = {{1, 1, 0}, {0, 0, 0}, {0, 0, 0}, {c.u1, 0.5f, 0}, {0, 0, 0}, {0, 0, 0}, {c.u2, 0.5f, 0}, {0, 0, 0}, {0, 0, 0}};
    m.tvFaces = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
    SceneData scene = SceneOf({{L"fan", m}});
    scene.materials.push_back(Standard(L"mat", 0x10));
    scene.nodes[0].material = 0;
    ASSERT_EQ(Export(scene, true), 1);
    const std::string file = Output();
    EXPECT_EQ(VertexLines(file), Crlf(c.verts)) << c.u1;
    EXPECT_EQ(Section(file, "  0   1   2", ";MinMax"), Crlf(c.tris)) << c.u1;
  }
}

// Faces of identifiers 0 and 2 with a table of one record: both sub-objects are
// described by record 0. Colours are packed unscaled, red low: 0.5 gives 0, 1.0 gives 1.
TEST_F(MskExport, RecordZeroDescribesIdsBeyondTheTable) {
  MeshData m = Quad(0, 0, 2);
  SceneData scene = SceneOf({{L"quad", m}});
  MaterialData mat = Standard(L"only", 0x10);
  mat.ambient = Color(0.5f, 0.5f, 0.5f);
  mat.diffuse = Color(1, 1, 1);
  mat.specular = Color(1, 2, 3);
  mat.shinStrength = 1.0f;
  mat.shininess = 0.25f;
  mat.subTexmaps = {-1, 0};  // slot 1: the base texture
  scene.materials.push_back(mat);
  MapData base;
  base.name = L"base";
  base.file = L"C:\\maps\\base.tga";
  scene.maps.push_back(base);
  scene.nodes[0].material = 0;
  ASSERT_EQ(Export(scene, true), 1);
  const std::string file = Output();
  EXPECT_NE(file.find(Crlf(";Material(Standard) Name(0)(only) BaseMap(base) BumpMap() Falloff(0.00) Req(   10) Trans(0) "
                           "Emissive(0) Ambient(0) Diffuse(10101) Specular(30201) Power(25.000000) Strength(1.000000)\n")),
            std::string::npos);
  const std::string material =
      std::string("Material 0.0000 0.0000 40000000 0 0 10101 30201 25.0000 \"base\" \"\"") + kMaterialTail;
  EXPECT_EQ(Section(file, "# Objects", ";MinMax"),
            Crlf("# Objects: 2\nNodeName: \"quad\"\nMaxObjIndex: 0\nSObj: Verts 3, Faces 1\n" + material +
                 Vx(0, "0.0000", "0.0000") + Vx(1, "0.0000", "0.0000") + Vx(2, "0.0000", "0.0000") + "  0   1   2" +
                 kFaceTail + "NodeName: \"quad\"\nMaxObjIndex: 0\nSObj: Verts 3, Faces 1\n" + material +
                 Vx(1, "0.0000", "0.0000") + Vx(2, "0.0000", "0.0000") + Vx(3, "0.0000", "0.0000") + "  1   0   2" +
                 kFaceTail));
}

// A colour map sampled with coordinates from the colour channel, carried by a
// blend material: texel (x, y) of the 4 x 4 map is blue x, green y, red 0x80.
TEST_F(MskExport, ColourMapSamplingWrapsNegativeCoordinates) {
  fs::path tga = dir / "map.tga";
  {
    std::vector<unsigned char> bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 24, 0};
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) bytes.insert(bytes.end(), {static_cast<unsigned char>(x), static_cast<unsigned char>(y), 0x80});
    std::ofstream(tga, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  MeshData m = Triangle();
  m.cverts = {{-0.5f, 1.0f, 0}, {-0.25f, 0, 0}, {0.6f, 0.3f, 0}};
  m.cvFaces = {{0, 1, 2}};
  SceneData scene = SceneOf({{L"tri", m}});
  MaterialData blend;
  blend.kind = MaterialData::Kind::Blend;
  blend.name = L"mix";
  blend.className = L"Blend";
  blend.classA = 0x250;
  blend.blendAmount = 0.25f;
  blend.subMaterials = {1};
  MaterialData coloured = Standard(L"coloured", 0x10000);
  coloured.subTexmaps = {0};
  MapData map;
  map.name = L"tex";
  map.file = platform::FromUtf8(tga.string());
  scene.maps.push_back(map);
  scene.materials = {blend, coloured};
  scene.nodes[0].material = 0;
  ASSERT_EQ(Export(scene), 1);
  const std::string file = Output();
  EXPECT_NE(file.find(Crlf(";Material(Blend) Name(0)(mix) BaseMap() BumpMap() Falloff(0.00) Req(    0) Trans(0) "
                           "Emissive(0) Ambient(0) Diffuse(0) Specular(0) Power(0.000000) Strength(0.000000)\n"
                           ";Material(Standard) Name(1)(coloured) BaseMap(tex) BumpMap() Falloff(0.00) Req(10000) "
                           "Trans(0) Emissive(0) Ambient(0) Diffuse(0) Specular(0) Power(0.000000) Strength(0.000000)\n"
                           "MSKVersion4\n")),
            std::string::npos);
  // (-0.5, 1.0): column 3, row 0; (-0.25, 0): column 0 (-0.5 truncates to 0); (0.6, 0.3): column 2, row 1.
  EXPECT_EQ(Section(file, "SObj:", ";MinMax"),
            Crlf(std::string("SObj: Verts 3, Faces 1\nMaterial 0.0000 0.2500 0 0 0 0 0 0.0000 \"tex\" \"\"") +
                 kMaterialTail + Vx(0, "0.0000", "0.0000", "800003") + Vx(1, "0.0000", "0.0000", "800000") +
                 Vx(2, "0.0000", "0.0000", "800102") + "  0   1   2" + kFaceTail));
  EXPECT_EQ(messages.back().text, L"V6: #Verts 3, #Normals 0, #MaxObjs 1, #Objs 1, #Trans 0, #Tex 0, #2Tex 1, #CPV 0");
}

// A base texture name with a space is warned about once per sub-object using
// it, only with prompts on.
TEST_F(MskExport, BadTextureNameWarnsUnlessSuppressed) {
  SceneData scene = SceneOf({{L"quad", Quad(0, 0, 1)}});
  MaterialData mat = Standard(L"m", 0);
  mat.subTexmaps = {0};
  scene.materials.push_back(mat);
  MapData base;
  base.name = L"my map";
  base.file = L"x.tga";
  scene.maps.push_back(base);
  scene.nodes[0].material = 0;
  ASSERT_EQ(Export(scene), 1);
  const std::wstring warning = L"Warning: Bad base texture name \"my map\" on object quad\n";
  EXPECT_EQ(Errors(), (std::vector<std::wstring>{warning, warning}));
  messages.clear();
  ASSERT_EQ(Export(scene, true), 1);
  EXPECT_TRUE(messages.empty());
}

// The writer's own number conversion gives what "%W.Pf" of the C library gives.
TEST(MskFormat, FixedMatchesCFormattedOutput) {
  const double values[] = {0.0, -0.0, 1.0, -1.0, 0.5, 0.00005, 0.00015, 0.00025, -0.00005, 2.5e-5, 123.45675,
                           99999.99995, 1e10, -3.4028234663852886e38, 3.4028234663852886e38, 1.401298464324817e-45,
                           static_cast<double>(0.1f), static_cast<double>(1.0f / 3.0f),
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
  const int forms[][2] = {{8, 4}, {6, 4}, {0, 4}, {8, 2}, {0, 6}};
  for (double v : values)
    for (const auto& f : forms) {
      char expected[512], got[512];
      std::snprintf(expected, sizeof expected, "%*.*f", f[0], f[1], v);
      ASSERT_GT(FormatFixed(got, sizeof got, v, f[0], f[1]), 0);
      EXPECT_STREQ(got, expected) << v << " %" << f[0] << "." << f[1] << "f";
    }
  char tiny[4];
  EXPECT_EQ(FormatFixed(tiny, sizeof tiny, 12345.0, 0, 4), -1);  // does not fit
}

}  // namespace
}  // namespace msktest

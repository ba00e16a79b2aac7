// Golden .mot files of small scenes built in code. Every expected line is
// written out from the object text line forms; the file's line ends are CR LF.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "exp_mot/exp_mot.h"
#include "host/host_scene.h"
#include "platform/hooks.h"
#include "tga_file.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using namespace exp_mot;

using host::FaceData;
using host::MapData;
using host::MaterialData;
using host::MeshData;
using host::NodeData;
using host::SceneData;

// Tail of the "Material" data line, appended straight after the material name. It brings its own
// leading space, so a line with an empty name has two spaces before the semicolon. A name long
// enough to fill the line pushes the tail out altogether, which is why the 600-character case
// expects none of it.
const char* const kRemark = " ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)";

// "\n" -> "\r\n": the file is written in text mode.
std::string Crlf(const std::string& lf) {
  // Puts a CR before each LF and looks at nothing else, so the input must use bare LF: "a\r\n"
  // would come out as "a\r\r\n" and match no exported line.
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Ends each entry with a line end, the last one included, so a file that stops without a final
// line end fails the comparison. The conversion runs once over the joined text, so an entry must
// not carry its own line end.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return Crlf(out);
}

// `maps` holds indices into SceneData::maps, with -1 for an empty slot. Kind and class keep the
// defaults of MaterialData, which print as "Standard". The transparency type is not printed as
// given: the expected lines show additive as Trans(1), subtractive as Trans(2) and filter as
// Trans(3), while the plain 3 passed by many scenes prints Trans(0).
MaterialData Standard(const std::wstring& name, uint32_t requirements, int transparencyType, float falloff,
                      std::vector<int> maps = {}) {
  MaterialData m;
  m.name = name;
  m.requirements = requirements;
  m.transparencyType = transparencyType;
  m.opacityFalloff = falloff;
  m.subTexmaps = std::move(maps);
  return m;
}
// `subs` are indices into SceneData::materials, and their order is the table that face material
// IDs select from. With {1, 2}, ID 0 gives material 1 and ID 1 gives material 2. The entries may
// be added to the scene later, as long as the indices fit by the time it is exported.
MaterialData Multi(const std::wstring& name, std::vector<int> subs) {
  MaterialData m;
  m.kind = MaterialData::Kind::Multi;
  m.className = L"Multi/Sub-Object";
  m.classA = 0x200;
  m.name = name;
  m.subMaterials = std::move(subs);
  return m;
}
// `subs` again indexes SceneData::materials. In BlendValueIsCarriedInPreOrder a face that lands on
// a blend is written with the blend's first sub-material, so the order of `subs` decides the name
// on the "Material" line.
MaterialData Blend(const std::wstring& name, float amount, std::vector<int> subs) {
  MaterialData m;
  m.kind = MaterialData::Kind::Blend;
  m.className = L"Blend";
  m.classA = 0x250;
  m.name = name;
  m.blendAmount = amount;
  m.subMaterials = std::move(subs);
  return m;
}
MapData Bitmap(const std::wstring& name, const std::wstring& file) {
  MapData m;
  m.name = name;
  m.file = file;
  return m;
}

// Builds positions and faces; texture and colour vertices stay empty for the caller to fill in.
// `ids` is either empty, which gives each face ID 0, or holds at least one ID per face, because it
// is indexed by face number without a length check.
MeshData MakeMesh(std::vector<Point3> verts, std::vector<std::array<uint32_t, 3>> faces, std::vector<uint16_t> ids) {
  MeshData m;
  m.verts = std::move(verts);
  for (size_t i = 0; i < faces.size(); ++i) {
    FaceData f;
    f.v[0] = faces[i][0], f.v[1] = faces[i][1], f.v[2] = faces[i][2];
    f.matId = ids.empty() ? 0 : ids[i];
    m.faces.push_back(f);
  }
  return m;
}

// Adds a mesh node as a root (or as a child of `parent`); returns its index.
int AddMeshNode(SceneData& s, const std::wstring& name, MeshData mesh, int material = -1, int parent = -1) {
  s.meshes.push_back(std::move(mesh));
  NodeData n;
  n.name = name;
  n.kind = NodeData::Kind::Mesh;
  // Relies on the mesh having been appended just above: the last element is the mesh of this node.
  n.mesh = static_cast<int>(s.meshes.size()) - 1;
  n.material = material;
  s.nodes.push_back(n);
  int index = static_cast<int>(s.nodes.size()) - 1;
  // The node goes either into the roots or into one parent's child list, so a walk from the roots
  // meets it once. A parent has to be added before its children, since its index is used here.
  if (parent < 0)
    s.roots.push_back(index);
  else
    s.nodes[static_cast<size_t>(parent)].children.push_back(index);
  return index;
}

MeshData Triangle() { return MakeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, {}); }

// 250 vertices (i, 0, 0) in one sub-object: faces (3j, 3j+1, 3j+2) and (249, 0, 1).
MeshData Strip250() {
  std::vector<Point3> v;
  for (int i = 0; i < 250; ++i) v.push_back({static_cast<float>(i), 0, 0});
  std::vector<std::array<uint32_t, 3>> f;
  // The 83 faces cover vertices 0 to 248 (3 x 83 = 249). The face after the loop brings in 249 and
  // reuses 0 and 1, so the mesh has 84 faces and no unused vertex. That matters because the
  // exporter leaves unused vertices out of a sub-object, and the progress tests need exactly 250
  // entries.
  for (uint32_t j = 0; j < 83; ++j) f.push_back({3 * j, 3 * j + 1, 3 * j + 2});
  f.push_back({249, 0, 1});
  return MakeMesh(v, f, {});
}

// Exporter heap that refuses its `failAt`-th allocation (1-based; 0: never).
int allocCalls = 0;
// Both counters are globals because the hook is a plain function with nowhere else to keep state.
// They outlive a test, so SetUp resets them.
int failAt = 0;
void* CountingAlloc(size_t bytes) {
  // The counter is raised before the comparison, so the first call is number 1 and `failAt` 0
  // matches nothing. A refused call is counted too, which means exactly one allocation fails and
  // the ones after it succeed.
  if (++allocCalls == failAt) return nullptr;
  return std::malloc(bytes);
}

// One message box as the user would see it. The defaulted comparison lets a test check the whole
// list of boxes at once, order and number included.
struct Box {
  std::wstring caption, text;
  bool operator==(const Box&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print boxes in failure
// messages; without it a mismatch would show raw bytes of the object.
void PrintTo(const Box& b, std::ostream* os) {
  *os << platform::ToUtf8(b.caption) << ": " << platform::ToUtf8(b.text);
}

// Runs the real exporter against a scene built in memory and hands back what it left behind. SetUp
// maps drive T: to a temporary directory and records message boxes; a test then fills a SceneData,
// writes the textures it needs with PutTga, and calls Export, which returns the result code, the
// file text and the progress events. Boxes collect in `boxes` across several exports of one test,
// so loops that compare them clear the list first. TearDown undoes the process-wide hooks, which
// would otherwise reach into the next test.
class MotExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scene files name their textures as T:\name, while PutTga writes the same relative name below
    // `dir`; this mapping is what joins the two.
    platform::SetDrive('T', dir.string());
    platform::SetMessageSink([this](const platform::MessageBoxRequest& r) {
      boxes.push_back({r.caption, r.text});
      // The mask keeps just the button choice, so an icon flag does not matter. A box with other
      // buttons fails the test but still gets IDOK, so the export runs on to its end.
      EXPECT_EQ(r.type & MB_TYPEMASK, MB_OK);
      return IDOK;
    });
    // AllocationFailuresAreReportedAndTheExportGoesOn leaves `failAt` at 6 behind. Clearing both
    // values keeps the outcome independent of test order.
    allocCalls = 0;
    failAt = 0;
  }
  void TearDown() override {
    SetMotHeapHooks({});
    // The sink captures `this`, so it has to be gone before the fixture is destroyed.
    platform::SetMessageSink({});
    platform::ClearDrives();
  }

  struct Run {
    // -1 is neither of the two results the tests expect from DoExport (1 for success, 0 for
    // failure), so a run that never got there cannot pass for either.
    int result = -1;
    std::string text;
    std::vector<host::ProgressEvent> progress;
    int cancelQueries = 0;
  };
  // `data` is taken by value, so a test keeps its own scene and can extend it or export it again.
  // Scene and exporter are new on each call; state that survives from one export to the next must
  // live outside both. `cancel` receives the 1-based number of the query and returns true to
  // cancel. An empty `out` selects out.mot in the temporary directory, which repeated exports
  // overwrite.
  Run Export(SceneData data, std::function<bool(int)> cancel = {}, std::wstring out = L"") {
    host::HostScene scene(std::move(data));
    if (cancel) scene.app().cancelQuery = std::move(cancel);
    if (out.empty()) out = platform::FromUtf8((dir / "out.mot").string());
    _MorvathExport exporter;
    Run r;
    r.result = exporter.DoExport(out.c_str(), scene.expInterface(), &scene.app(), FALSE, 0);
    // The check covers two cases: a file that could not be created leaves `text` empty, and a
    // device such as /dev/full is not read, since reading it would deliver zero bytes without end.
    if (std::filesystem::is_regular_file(platform::ToUtf8(out))) r.text = test_support::ReadFile(platform::ToUtf8(out));
    // Progress and query count belong to the host application object inside `scene`, so they are
    // copied out before the scene goes away on return.
    r.progress = scene.app().progress;
    r.cancelQueries = scene.app().cancelQueries;
    return r;
  }
  // `texels` are the raw bytes in file order, blue first: {0x30, 0x20, 0x10} comes out in the .mot
  // as 102030. With a depth of 32 a texel takes four bytes.
  void PutTga(const std::string& file, uint16_t w, uint16_t h, const std::vector<unsigned char>& texels,
              uint8_t depth = 24) {
    tgatest::TgaLayout s;
    s.width = w, s.height = h, s.pixelDepth = depth;
    // Needed for names with a folder, such as tex/grid.tga. For a plain name the parent is `dir`,
    // which exists, and the call changes nothing.
    std::filesystem::create_directories((dir / file).parent_path());
    test_support::WriteFile(dir / file, tgatest::MakeTga(s, texels));
  }

  test_support::TempDir tmp{"exp-mot"};
  // Initialised from `tmp`, so it must stay declared after it: members are constructed in
  // declaration order.
  const std::filesystem::path dir = tmp.path();
  std::vector<Box> boxes;
};

// Material IDs pick table entries; IDs beyond the table's length use entry 0.
// The node transform is applied as a row vector: (x, y, z) -> (10 - y, 20 + x, 30 + 2z).
TEST_F(MotExport, MultiMaterialMapsIdsToEntriesAndEntryZeroBeyondTheTable) {
  // Face 0 has ID 1, which picks entry 1, Blue. Face 1 has ID 3, and the table has two entries, so
  // it falls back to entry 0, Red. Each sub-object numbers its own used vertices in ascending
  // order: the second uses 0, 2 and 3 as entries 0, 1 and 2, so face (3, 0, 2) is written as "2 0
  // 1". Blue keeps its falloff of 0.75 in the remark line, but its data line has 0 because Trans
  // is 0.
  SceneData s;
  s.materials = {Multi(L"Multi", {1, 2}), Standard(L"Red", 0x8, TRANSP_ADDITIVE, 0.5f),
                 Standard(L"Blue", 0, TRANSP_FILTER, 0.75f)};
  int n = AddMeshNode(s, L"Box",
                      MakeMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}}, {{0, 1, 2}, {3, 0, 2}}, {1, 3}), 0);
  // Three axis rows and then the translation. Vertex 3 at (0, 1, 1) becomes (-1, 0, 2) + (10, 20,
  // 30) = (9, 20, 32), the third position line of Red's sub-object.
  const Point3 tm[4] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 2}, {10, 20, 30}};
  for (int i = 0; i < 4; ++i) s.nodes[static_cast<size_t>(n)].transform[i] = tm[i];

  Run r = Export(s);
  EXPECT_EQ(r.result, 1);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(r.text, Lines({
                        "# Objects: 2",
                        ";Material(Multi/Sub-Object) Name(0)(Multi) MN() Falloff(0.00) Req(    0) Trans(0)",
                        ";Material(Standard) Name(1)(Red) MN() Falloff(0.50) Req(    8) Trans(1)",
                        ";Material(Standard) Name(1)(Blue) MN() Falloff(0.75) Req(    0) Trans(3)",
                        "NodeName: Box",
                        ";TotalObj Verts 4, Faces 2, NTV 0, NCV 0",
                        "SObj: MID 1, Verts 3, Faces 1",
                        ";Material Name(1)(Blue) Falloff(0.75) Trans=0 Map1=0 Map2=0",
                        std::string("Material 0.0000 0 0.0000 0 Blue") + kRemark,
                        "\t   10.00    20.00    30.00",
                        "\t   10.00    21.00    30.00",
                        "\t    9.00    21.00    30.00",
                        ";MinMax:     9.00    20.00    30.00\t   10.00    21.00    30.00",
                        "  0   1   2",
                        "SObj: MID 3, Verts 3, Faces 1",
                        ";Material Name(1)(Red) Falloff(0.50) Trans=1 Map1=0 Map2=0",
                        std::string("Material 0.5000 0 0.0000 1 Red") + kRemark,
                        "\t   10.00    20.00    30.00",
                        "\t    9.00    21.00    30.00",
                        "\t    9.00    20.00    32.00",
                        ";MinMax:     9.00    20.00    30.00\t   10.00    21.00    32.00",
                        "  2   0   1",
                    }));
}

// IDs 2 and 34 fall on one bit of the node's ID set: one sub-object, which
// writes only the faces of ID 2. Without a material: the wire colour line and
// an empty entry.
TEST_F(MotExport, IdsTwoAndThirtyFourShareOneSubObject) {
  // 34 mod 32 is 2, so the set holds one ID and the header counts one object. The face with ID 34
  // still counts in the ";TotalObj" line (Faces 2) but is not written, and vertex 3, used by that
  // face alone, is missing from the sub-object's three vertices.
  SceneData s;
  int n = AddMeshNode(s, L"Rock",
                      MakeMesh({{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 0}}, {{0, 1, 2}, {1, 3, 2}}, {2, 34}));
  s.nodes[static_cast<size_t>(n)].wireColor = 0x00FF8000;
  Run r = Export(s);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.text, Lines({
                        "# Objects: 1",
                        ";MaterialColor FF8000",
                        "NodeName: Rock",
                        ";TotalObj Verts 4, Faces 2, NTV 0, NCV 0",
                        "SObj: MID 2, Verts 3, Faces 1",
                        ";Material Name(0)() Falloff(0.00) Trans=0 Map1=0 Map2=0",
                        std::string("Material 0.0000 0 0.0000 0 ") + kRemark,
                        "\t    0.00     0.00     0.00",
                        "\t    2.00     0.00     0.00",
                        "\t    0.00     2.00     0.00",
                        ";MinMax:     0.00     0.00     0.00\t    2.00     2.00     0.00",
                        "  0   1   2",
                    }));
}

// The blend value set by a blend material stays for every standard material
// after it in pre-order, here the sibling C outside the blend's branch, whose
// colour texture (its second present sub-texture, the first being no bitmap)
// then gives the map-2 blend and flag 0x20 (transparency code 2).
TEST_F(MotExport, BlendValueIsCarriedInPreOrder) {
  // One texel is enough: whatever the coordinates, wrapping ends at this texel, so each entry must
  // show 102030.
  PutTga("c.tga", 1, 1, {0x30, 0x20, 0x10});
  SceneData s;
  MapData checker;
  checker.kind = MapData::Kind::Other;
  checker.classA = 0x260;
  checker.className = L"Checker";
  checker.name = L"Check";
  s.maps = {Bitmap(L"CMap", L"T:\\c.tga"), checker};
  // Pre-order here is Multi, Mix, A, B, C. The face has ID 0 and reaches A through Mix, so A names
  // the "Material" line, while the blend of 0.3 and the flag 20 on that same line come from the
  // walk over the whole tree. C's slots are an empty one, the checker and the bitmap. Its header
  // line shows the bitmap's name CMap in place of C.
  s.materials = {Multi(L"Multi", {1, 4}), Blend(L"Mix", 0.3f, {2, 3}), Standard(L"A", 0, 3, 0),
                 Standard(L"B", 0, 3, 0), Standard(L"C", 0x10000, TRANSP_SUBTRACTIVE, 0, {-1, 1, 0})};
  AddMeshNode(s, L"Mixed", Triangle(), 0);
  Run r = Export(s);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(r.text, Lines({
                        "# Objects: 1",
                        ";Material(Multi/Sub-Object) Name(0)(Multi) MN() Falloff(0.00) Req(    0) Trans(0)",
                        ";Material(Blend) Name(1)(Mix) MN() Falloff(0.00) Req(    0) Trans(0)",
                        ";Material(Standard) Name(2)(A) MN() Falloff(0.00) Req(    0) Trans(0)",
                        ";Material(Standard) Name(2)(B) MN() Falloff(0.00) Req(    0) Trans(0)",
                        ";Material(Standard) Name(1)(CMap) MN(T:\\c.tga) Falloff(0.00) Req(10000) Trans(2)",
                        "NodeName: Mixed",
                        ";TotalObj Verts 3, Faces 1, NTV 0, NCV 0",
                        "SObj: MID 0, Verts 3, Faces 1",
                        ";Material Name(2)(A) Falloff(0.00) Trans=0 Map1=0 Map2=0",
                        std::string("Material 0.0000 0 0.3000 20 A") + kRemark,
                        "\t    0.00     0.00     0.00\t102030",
                        "\t    1.00     0.00     0.00\t102030",
                        "\t    0.00     1.00     0.00\t102030",
                        ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00",
                        "  0   1   2",
                    }));
}

// 8 vertices, each given three different (u, v) by its faces: 24 entries. The
// first pair of each vertex stays in its own entry among the first 8, the others
// are appended in corner order (entry j is vertex j mod 8 with u = j / 4). The
// last face finds two appended entries and keeps one first entry.
TEST_F(MotExport, SplitGivesEveryTexturePairItsOwnEntry) {
  SceneData s;
  s.materials = {Standard(L"Skin", 0x10, 3, 0)};
  MeshData m = MakeMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
                        {{0, 1, 2}, {3, 4, 5}, {6, 7, 0}, {1, 2, 3}, {4, 5, 6}, {7, 0, 1}, {2, 3, 4}, {5, 6, 7}, {0, 1, 2}},
                        {});
  // Steps of 0.25 are exact in binary and in four decimals, so the printed values do not depend on
  // rounding.
  for (int i = 0; i < 24; ++i) m.tverts.push_back({static_cast<float>(i) * 0.25f, 0.5f, 0});
  // The first eight faces use texture vertices 0 to 23 once each, in corner order. Corner 8, for
  // instance, is vertex 0 with u = 2.0, which differs from the 0.0 in entry 0 and so opens entry
  // 8.
  for (uint32_t f = 0; f < 8; ++f) m.tvFaces.push_back({3 * f, 3 * f + 1, 3 * f + 2});
  // The ninth face has vertices (0, 1, 2) with u = 2.0, 2.25 and 0.5. The first two pairs already
  // sit in entries 8 and 9 and the third in entry 2, so it is written as "8 9 2" and the count
  // stays at 24.
  m.tvFaces.push_back({8, 9, 2});
  AddMeshNode(s, L"Cube", m, 0);
  Run r = Export(s);
  EXPECT_EQ(r.text, Lines({
                        "# Objects: 1",
                        ";Material(Standard) Name(0)(Skin) MN() Falloff(0.00) Req(   10) Trans(0)",
                        "NodeName: Cube",
                        ";TotalObj Verts 8, Faces 9, NTV 24, NCV 0",
                        "SObj: MID 0, Verts 24, Faces 9",
                        ";Material Name(0)(Skin) Falloff(0.00) Trans=0 Map1=1 Map2=0",
                        std::string("Material 0.0000 1 0.0000 0 Skin") + kRemark,
                        "\t    0.00     0.00     0.00\t0.0000 0.5000",
                        "\t    1.00     0.00     0.00\t0.2500 0.5000",
                        "\t    1.00     1.00     0.00\t0.5000 0.5000",
                        "\t    0.00     1.00     0.00\t0.7500 0.5000",
                        "\t    0.00     0.00     1.00\t1.0000 0.5000",
                        "\t    1.00     0.00     1.00\t1.2500 0.5000",
                        "\t    1.00     1.00     1.00\t1.5000 0.5000",
                        "\t    0.00     1.00     1.00\t1.7500 0.5000",
                        "\t    0.00     0.00     0.00\t2.0000 0.5000",
                        "\t    1.00     0.00     0.00\t2.2500 0.5000",
                        "\t    1.00     1.00     0.00\t2.5000 0.5000",
                        "\t    0.00     1.00     0.00\t2.7500 0.5000",
                        "\t    0.00     0.00     1.00\t3.0000 0.5000",
                        "\t    1.00     0.00     1.00\t3.2500 0.5000",
                        "\t    1.00     1.00     1.00\t3.5000 0.5000",
                        "\t    0.00     1.00     1.00\t3.7500 0.5000",
                        "\t    0.00     0.00     0.00\t4.0000 0.5000",
                        "\t    1.00     0.00     0.00\t4.2500 0.5000",
                        "\t    1.00     1.00     0.00\t4.5000 0.5000",
                        "\t    0.00     1.00     0.00\t4.7500 0.5000",
                        "\t    0.00     0.00     1.00\t5.0000 0.5000",
                        "\t    1.00     0.00     1.00\t5.2500 0.5000",
                        "\t    1.00     1.00     1.00\t5.5000 0.5000",
                        "\t    0.00     1.00     1.00\t5.7500 0.5000",
                        ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     1.00",
                        "  0   1   2",
                        "  3   4   5",
                        "  6   7   8",
                        "  9  10  11",
                        " 12  13  14",
                        " 15  16  17",
                        " 18  19  20",
                        " 21  22  23",
                        "  8   9   2",
                    }));
}

// Faces that give a vertex the same (u, v) share its entry; the search also
// finds the entry of another vertex at the same position (v3 lies on v0).
TEST_F(MotExport, FacesSharingTextureCoordinatesShareOneEntry) {
  SceneData s;
  s.materials = {Standard(L"Tile", 0x10, 3, 0)};
  MeshData m = MakeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}}, {{0, 1, 2}, {2, 1, 3}, {3, 1, 2}, {1, 2, 0}},
                        {});
  m.tverts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5f, 0.5f, 0}};
  // In the third face v3 asks for (0, 0), which its own entry 3 does not hold; the search finds
  // entry 0, at the same position. v1 asks for (0.5, 0.5) and gets the new entry 4, giving "0 4
  // 2". The fourth face asks for the same pair at v1 and reuses entry 4, giving "4 2 0". Five
  // entries result from four vertices.
  m.tvFaces = {{0, 1, 2}, {2, 1, 3}, {0, 3, 2}, {3, 2, 0}};
  AddMeshNode(s, L"Quad", m, 0);
  Run r = Export(s);
  EXPECT_EQ(r.text, Lines({
                        "# Objects: 1",
                        ";Material(Standard) Name(0)(Tile) MN() Falloff(0.00) Req(   10) Trans(0)",
                        "NodeName: Quad",
                        ";TotalObj Verts 4, Faces 4, NTV 4, NCV 0",
                        "SObj: MID 0, Verts 5, Faces 4",
                        ";Material Name(0)(Tile) Falloff(0.00) Trans=0 Map1=1 Map2=0",
                        std::string("Material 0.0000 1 0.0000 0 Tile") + kRemark,
                        "\t    0.00     0.00     0.00\t0.0000 0.0000",
                        "\t    1.00     0.00     0.00\t1.0000 0.0000",
                        "\t    0.00     1.00     0.00\t0.0000 1.0000",
                        "\t    0.00     0.00     0.00\t0.5000 0.5000",
                        "\t    1.00     0.00     0.00\t0.5000 0.5000",
                        ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00",
                        "  0   1   2",
                        "  2   1   3",
                        "  0   4   2",
                        "  4   2   0",
                    }));
}

// The map-1 flag alone decides whether u and v are written: set without texture
// vertices it writes zeros; clear with texture vertices it writes positions and
// keeps the local numbering (v0 is used by no face, so v1 is entry 0).
TEST_F(MotExport, MapOneFlagDecidesTheVertexVariant) {
  struct Case {
    const char* what;
    uint32_t requirements;
    bool textureVertices;
    std::string expected;
  };
  const Case cases[] = {
      {"map-1 flag, no texture vertices", 0x10, false,
       Lines({
           "# Objects: 1",
           ";Material(Standard) Name(0)(Flat) MN() Falloff(0.00) Req(   10) Trans(0)",
           "NodeName: Tri",
           ";TotalObj Verts 4, Faces 1, NTV 0, NCV 0",
           "SObj: MID 0, Verts 3, Faces 1",
           ";Material Name(0)(Flat) Falloff(0.00) Trans=0 Map1=1 Map2=0",
           std::string("Material 0.0000 1 0.0000 0 Flat") + kRemark,
           "\t    1.00     0.00     0.00\t0.0000 0.0000",
           "\t    0.00     1.00     0.00\t0.0000 0.0000",
           "\t    0.00     0.00     1.00\t0.0000 0.0000",
           ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     1.00",
           "  2   0   1",
       })},
      {"no map-1 flag, texture vertices", 0, true,
       Lines({
           "# Objects: 1",
           ";Material(Standard) Name(0)(Flat) MN() Falloff(0.00) Req(    0) Trans(0)",
           "NodeName: Tri",
           ";TotalObj Verts 4, Faces 1, NTV 3, NCV 0",
           "SObj: MID 0, Verts 3, Faces 1",
           ";Material Name(0)(Flat) Falloff(0.00) Trans=0 Map1=0 Map2=0",
           std::string("Material 0.0000 0 0.0000 0 Flat") + kRemark,
           "\t    1.00     0.00     0.00",
           "\t    0.00     1.00     0.00",
           "\t    0.00     0.00     1.00",
           ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     1.00",
           "  2   0   1",
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SceneData s;
    s.materials = {Standard(L"Flat", c.requirements, 3, 0)};
    // v0 lies at (5, 5, 5) and belongs to no face. It counts in the ";TotalObj" line, but it is
    // neither written nor part of the bounds, whose maximum stays at 1. The face (3, 1, 2) becomes
    // "2 0 1" in local numbers.
    MeshData m = MakeMesh({{5, 5, 5}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{3, 1, 2}}, {});
    if (c.textureVertices) {
      m.tverts = {{0.25f, 0.75f, 0}, {0.5f, 0.5f, 0}, {1, 1, 0}};
      m.tvFaces = {{0, 1, 2}};
    }
    AddMeshNode(s, L"Tri", m, 0);
    EXPECT_EQ(Export(s).text, c.expected);
  }
}

// Colours from a 2 x 2 texture: texel (x, y) is bytes B G R written as RRGGBB.
// Colour vertex (s, t) -> column (2s + 0.5) and row (2t + 0.5), truncated and
// wrapped: (1, 1) wraps to texel (0, 0), (-1, 0.5) to texel (1, 1). Each entry
// takes the colour vertex of the first face corner naming it. Without colour
// vertices every entry takes texel (0, 0).
TEST_F(MotExport, ColoursAreSampledFromTheTextureWithWrapping) {
  // Rows follow each other in the file with blue first, so the four texels read 030201 and 131211
  // in row 0, then 232221 and 333231 in row 1.
  PutTga("tex/grid.tga", 2, 2, {0x01, 0x02, 0x03, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33});
  struct Case {
    const char* what;
    bool colourVertices;
    const char* colours[4];
  };
  const Case cases[] = {
      {"colour vertices", true, {"030201", "131211", "030201", "333231"}},
      {"no colour vertices", false, {"030201", "030201", "030201", "030201"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SceneData s;
    s.maps = {Bitmap(L"Grid", L"T:\\tex\\grid.tga")};
    s.materials = {Standard(L"Paint", 0x10000, TRANSP_ADDITIVE, 0.25f, {0})};
    MeshData m = MakeMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}, {});
    if (c.colourVertices) {
      // For the last vertex, s = -1 gives 2 x -1 + 0.5 = -1.5, truncated to -1 and wrapped to
      // column 1; t = 0.5 gives 1.5, so row 1, hence 333231. For the second, s = 0.5 gives 1.5, so
      // column 1 of row 0, hence 131211.
      m.cverts = {{0, 0, 0}, {0.5f, 0, 0}, {1, 1, 0}, {-1, 0.5f, 0}};
      // The second face names v0 again, now with colour vertex 3. Entry 0 has already taken colour
      // vertex 0 from the first face, so it stays 030201; if the last corner won, it would read
      // 333231.
      m.cvFaces = {{0, 1, 2}, {3, 2, 3}};
    }
    AddMeshNode(s, L"Painted", m, 0);
    Run r = Export(s);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(r.text,
              Lines({
                  "# Objects: 1",
                  ";Material(Standard) Name(0)(Grid) MN(T:\\tex\\grid.tga) Falloff(0.25) Req(10000) Trans(1)",
                  "NodeName: Painted",
                  std::string(";TotalObj Verts 4, Faces 2, NTV 0, NCV ") + (c.colourVertices ? "4" : "0"),
                  "SObj: MID 0, Verts 4, Faces 2",
                  ";Material Name(0)(Grid) Falloff(0.25) Trans=1 Map1=0 Map2=1",
                  std::string("Material 0.2500 0 0.0000 11 Grid") + kRemark,
                  std::string("\t    0.00     0.00     0.00\t") + c.colours[0],
                  std::string("\t    1.00     0.00     0.00\t") + c.colours[1],
                  std::string("\t    1.00     1.00     0.00\t") + c.colours[2],
                  std::string("\t    0.00     1.00     0.00\t") + c.colours[3],
                  ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00",
                  "  0   1   2",
                  "  0   2   3",
              }));
  }
}

// A colour texture that cannot be read leaves the node without colours: no
// colour words, map-2 blend 0, no 0x10/0x20 flag; the reader's message is shown.
TEST_F(MotExport, UnreadableTextureLeavesTheNodeUncoloured) {
  // A well-formed file of one texel in 32 bits, so the depth is what the reader turns down, not a
  // missing file.
  PutTga("deep.tga", 1, 1, {1, 2, 3, 4}, 32);
  struct Case {
    const wchar_t* file;
    std::wstring message;
  };
  const Case cases[] = {
      {L"T:\\missing.tga", L"Failed to open T:\\missing.tga"},
      {L"T:\\deep.tga", L"Only support 24bpp, not 32bpp, failed TGA T:\\deep.tga\n"},
      {L"", L"Failed to open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.file));
    // Boxes pile up over the loop, and the comparison below expects exactly one message from this
    // export.
    boxes.clear();
    SceneData s;
    s.maps = {Bitmap(L"Grid", c.file)};
    s.materials = {Standard(L"Paint", 0x10000, TRANSP_ADDITIVE, 0.25f, {0})};
    AddMeshNode(s, L"Painted", Triangle(), 0);
    Run r = Export(s);
    // A texture failure does not fail the export. The remark line still says Map2=1, because it
    // reflects the material's request; the missing colours show in the data line, with flag 1
    // where the readable texture gave 11.
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(boxes, (std::vector<Box>{{L"MOT Export Error", c.message}}));
    EXPECT_EQ(r.text, Lines({
                          "# Objects: 1",
                          ";Material(Standard) Name(0)(Grid) MN(" + platform::ToUtf8(c.file) +
                              ") Falloff(0.25) Req(10000) Trans(1)",
                          "NodeName: Painted",
                          ";TotalObj Verts 3, Faces 1, NTV 0, NCV 0",
                          "SObj: MID 0, Verts 3, Faces 1",
                          ";Material Name(0)(Grid) Falloff(0.25) Trans=1 Map1=0 Map2=1",
                          std::string("Material 0.2500 0 0.0000 1 Grid") + kRemark,
                          "\t    0.00     0.00     0.00",
                          "\t    1.00     0.00     0.00",
                          "\t    0.00     1.00     0.00",
                          ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00",
                          "  0   1   2",
                      }));
  }
}

// A sub-object of 250 entries updates the display at entries 0, 32, ..., 224
// with (i / 250) x 100 in single precision, truncated, and asks each time
// whether the user cancelled.
TEST_F(MotExport, ProgressIsShownEveryThirtyTwoEntriesOfLargeSubObjects) {
  SceneData s;
  AddMeshNode(s, L"Long", Strip250());
  AddMeshNode(s, L"Small", Triangle());  // 3 entries: no progress
  Run r = Export(s);
  std::vector<int> percents;
  for (const auto& e : r.progress)
    if (e.kind == host::ProgressEvent::Kind::Update) {
      EXPECT_TRUE(e.showPercent);
      EXPECT_EQ(e.title, L"");
      percents.push_back(e.percent);
    }
  // Entry 32 gives 12.8, cut to 12. Entry 160 is the delicate one: 160 / 250 x 100 is a whole 64,
  // so a product a hair below it would be cut to 63. A different order of operations or precision
  // could therefore change this list.
  EXPECT_EQ(percents, (std::vector<int>{0, 12, 25, 38, 51, 64, 76, 89}));
  EXPECT_EQ(r.cancelQueries, 8);
  // Stops the test before front() and back() are called on an empty list, which would be
  // undefined.
  ASSERT_GE(r.progress.size(), 2u);
  EXPECT_EQ(r.progress.front().kind, host::ProgressEvent::Kind::Start);
  EXPECT_EQ(r.progress.front().title, L"Exporting MOT file");
  EXPECT_TRUE(r.progress.front().showPercent);
  EXPECT_EQ(r.progress.back().kind, host::ProgressEvent::Kind::End);
}

// Cancelled at entry 64 (the third query): the sub-object ends after vertex
// line 63, no later mesh is written, but later nodes' material lines are. The
// export still succeeds, and the next export starts uncancelled.
TEST_F(MotExport, CancelStopsInTheMiddleOfANode) {
  SceneData s;
  AddMeshNode(s, L"Long", Strip250());
  s.materials = {Standard(L"Late", 0, 3, 0)};
  AddMeshNode(s, L"Later", Triangle(), 0);
  Run r = Export(s, [](int query) { return query == 3; });
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.cancelQueries, 3);
  // The header still announces two objects, since it was written before the cancel. The cancelled
  // sub-object has neither a bounds line nor faces, and the second node contributes its material
  // line but no "NodeName".
  std::string expected = "# Objects: 2\n"
                         ";MaterialColor 0\n"
                         "NodeName: Long\n"
                         ";TotalObj Verts 250, Faces 84, NTV 0, NCV 0\n"
                         "SObj: MID 0, Verts 250, Faces 84\n"
                         ";Material Name(0)() Falloff(0.00) Trans=0 Map1=0 Map2=0\n"
                         "Material 0.0000 0 0.0000 0 " + std::string(kRemark) + "\n";
  for (int i = 0; i < 64; ++i) {
    std::string x = std::to_string(i) + ".00";
    // Rebuilds a number field of width 8 with two decimals. The longest value is "63.00", five
    // characters, so the subtraction cannot go below zero.
    expected += "\t" + std::string(8 - x.size(), ' ') + x + "     0.00     0.00\n";
  }
  expected += ";Material(Standard) Name(0)(Late) MN() Falloff(0.00) Req(    0) Trans(0)\n";
  EXPECT_EQ(r.text, Crlf(expected));

  // Export makes a new exporter and host, so a cancel could carry over just through state kept
  // outside them. The eight queries show that Long ran through to its last entry.
  Run again = Export(s);
  EXPECT_NE(again.text.find("NodeName: Later\r\n"), std::string::npos);
  EXPECT_EQ(again.cancelQueries, 8);
}

// Cameras, lights, helpers and hidden meshes are not collected; a mesh without
// faces writes its name only.
TEST_F(MotExport, HiddenAndNonMeshNodesAreSkipped) {
  SceneData s;
  auto other = [&](const std::wstring& name, NodeData::Kind kind) {
    NodeData n;
    n.name = name;
    n.kind = kind;
    s.nodes.push_back(n);
    s.roots.push_back(static_cast<int>(s.nodes.size()) - 1);
    return static_cast<int>(s.nodes.size()) - 1;
  };
  other(L"Cam", NodeData::Kind::Camera);
  other(L"Sun", NodeData::Kind::Light);
  // The index is kept because the meshes below hang under this helper. A node that is not
  // collected itself must still have its children visited, or Shown would be missing.
  int group = other(L"Group", NodeData::Kind::Helper);
  {
    SCOPED_TRACE("no mesh at all");
    // Export works on a copy, so the scene can grow afterwards and be exported again below.
    EXPECT_EQ(Export(s).text, Lines({"# Objects: 0"}));
  }
  int hidden = AddMeshNode(s, L"Hidden", Triangle(), -1, group);
  s.nodes[static_cast<size_t>(hidden)].hidden = true;
  int shown = AddMeshNode(s, L"Shown", Triangle(), -1, group);
  s.nodes[static_cast<size_t>(shown)].wireColor = 0x123456;
  // One vertex and no face means no material ID, hence no sub-object: the header counts one object
  // although two nodes are written.
  int empty = AddMeshNode(s, L"Empty", MakeMesh({{1, 2, 3}}, {}, {}), -1, group);
  s.nodes[static_cast<size_t>(empty)].wireColor = 0xABCDEF;
  EXPECT_EQ(Export(s).text, Lines({
                                "# Objects: 1",
                                ";MaterialColor 123456",
                                "NodeName: Shown",
                                ";TotalObj Verts 3, Faces 1, NTV 0, NCV 0",
                                "SObj: MID 0, Verts 3, Faces 1",
                                ";Material Name(0)() Falloff(0.00) Trans=0 Map1=0 Map2=0",
                                std::string("Material 0.0000 0 0.0000 0 ") + kRemark,
                                "\t    0.00     0.00     0.00",
                                "\t    1.00     0.00     0.00",
                                "\t    0.00     1.00     0.00",
                                ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00",
                                "  0   1   2",
                                ";MaterialColor ABCDEF",
                                "NodeName: Empty",
                            }));
}

// Each allocation that can fail, in the order the export asks for them: the
// node list entry, the three working arrays, then one vertex list per sub-object.
TEST_F(MotExport, AllocationFailuresAreReportedAndTheExportGoesOn) {
  // Both faces share one plain material, but their IDs 0 and 1 still make two sub-objects, hence
  // the count of 2. The pieces below are put together by how far the export gets before the
  // refused allocation.
  const std::string head = "# Objects: 2\n"
                           ";Material(Standard) Name(0)(M) MN() Falloff(0.00) Req(    0) Trans(0)\n"
                           "NodeName: Two\n";
  const std::string totals = ";TotalObj Verts 4, Faces 2, NTV 0, NCV 0\n";
  const std::string material = ";Material Name(0)(M) Falloff(0.00) Trans=0 Map1=0 Map2=0\n"
                               "Material 0.0000 0 0.0000 0 M" + std::string(kRemark) + "\n";
  const std::string first = "SObj: MID 0, Verts 3, Faces 1\n" + material +
                            "\t    0.00     0.00     0.00\n"
                            "\t    1.00     0.00     0.00\n"
                            "\t    0.00     1.00     0.00\n"
                            ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00\n"
                            "  0   1   2\n";
  const std::string second = "SObj: MID 1, Verts 3, Faces 1\n" + material +
                             "\t    1.00     0.00     0.00\n"
                             "\t    0.00     1.00     0.00\n"
                             "\t    1.00     1.00     0.00\n"
                             ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00\n"
                             "  0   2   1\n";
  struct Case {
    int failAt;
    std::vector<Box> boxes;
    std::string text;
  };
  const Case cases[] = {
      {0, {}, head + totals + first + second},
      {1, {{L"debug message", L"No Memory for triobj!"}}, "# Objects: 0\n"},
      {2, {{L"MOT Export Error", L"Insufficient memory for MOT mesh"}}, head},
      {3, {{L"MOT Export Error", L"Insufficient memory for MOT mesh"}}, head},
      {4, {{L"MOT Export Error", L"Insufficient memory for MOT mesh"}}, head},
      {5, {{L"MOT Export Error", L"Insufficient memory for MOT vlist"}}, head + totals},
      {6, {{L"MOT Export Error", L"Insufficient memory for MOT vlist"}}, head + totals + first},
  };
  MotHeapHooks hooks;
  hooks.alloc = CountingAlloc;
  SetMotHeapHooks(hooks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    boxes.clear();
    // The numbering restarts with each export; without the reset, case 2 would already be past its
    // failing call and run through.
    allocCalls = 0;
    failAt = c.failAt;
    SceneData s;
    s.materials = {Standard(L"M", 0, 3, 0)};
    AddMeshNode(s, L"Two", MakeMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {1, 3, 2}}, {0, 1}), 0);
    Run r = Export(s);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(r.text, Crlf(c.text));
  }
}

TEST_F(MotExport, OutputThatCannotBeWrittenFailsTheExport) {
  SceneData s;
  AddMeshNode(s, L"Tri", Triangle());
  {
    SCOPED_TRACE("cannot be opened");
    // The parent folders do not exist and the exporter does not create them. The progress display
    // must still be closed, so Start and End are the whole event list, and the failure shows in
    // the result alone, without a box.
    Run r = Export(s, {}, platform::FromUtf8((dir / "no" / "such" / "dir.mot").string()));
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.progress.size(), 2u);
    EXPECT_EQ(r.progress[0].kind, host::ProgressEvent::Kind::Start);
    EXPECT_EQ(r.progress[1].kind, host::ProgressEvent::Kind::End);
  }
  // This device can be opened, but writes to it fail for lack of space. The error may surface as
  // late as the flush or close of such a short text, so the export must notice it there as well.
  // The check skips systems without the device.
  if (std::filesystem::exists("/dev/full")) {
    SCOPED_TRACE("device full");
    EXPECT_EQ(Export(s, {}, L"/dev/full").result, 0);
  }
  EXPECT_TRUE(boxes.empty());
}

// Names are written as UTF-8; a line that would outgrow the reader's line (254
// characters before the line end) is cut there, at a character boundary.
TEST_F(MotExport, NamesAreWrittenAsUtf8AndCutWithTheirLine) {
  SceneData s;
  const std::wstring longName(600, L'N');
  AddMeshNode(s, L"Fels\u00e9 \u5ca9", MakeMesh({{1, 2, 3}}, {}, {}));
  s.materials = {Standard(longName, 0, 3, 0)};
  AddMeshNode(s, std::wstring(300, L'\u00e9'), Triangle(), 0);
  std::string e122;  // "NodeName: " is 10 characters; 244 bytes are 122 two-byte characters
  for (int i = 0; i < 122; ++i) e122 += "\xc3\xa9";
  EXPECT_EQ(Export(s).text, Lines({
                                "# Objects: 1",
                                ";MaterialColor 0",
                                "NodeName: Fels\xc3\xa9 \xe5\xb2\xa9",
                                ";Material(Standard) Name(0)(" + std::string(254 - 28, 'N'),
                                "NodeName: " + e122,
                                ";TotalObj Verts 3, Faces 1, NTV 0, NCV 0",
                                "SObj: MID 0, Verts 3, Faces 1",
                                ";Material Name(0)(" + std::string(254 - 18, 'N'),
                                "Material 0.0000 0 0.0000 0 " + std::string(254 - 27, 'N'),
                                "\t    0.00     0.00     0.00",
                                "\t    1.00     0.00     0.00",
                                "\t    0.00     1.00     0.00",
                                ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00",
                                "  0   1   2",
                            }));
}

// A cut that would split a UTF-8 sequence keeps the whole character out.
TEST_F(MotExport, CutLinesEndAtACharacterBoundary) {
  SceneData s;
  AddMeshNode(s, L"x" + std::wstring(200, L'\u00e9'), MakeMesh({{1, 2, 3}}, {}, {}));
  // "NodeName: x" is 11 characters: 243 bytes hold 121 characters and half of one.
  std::string e121;
  // 11 + 2 x 121 = 253 bytes, one short of the limit; the odd byte left over would have been the
  // first half of a character.
  for (int i = 0; i < 121; ++i) e121 += "\xc3\xa9";
  EXPECT_EQ(Export(s).text, Lines({"# Objects: 0", ";MaterialColor 0", "NodeName: x" + e121}));
}

#ifdef MOT2MOB_PATH
// scene -> .mot -> mot2mob -> .mob: one record with texture coordinates and
// colours (blend 0.5 > 0), the name cut to 15 bytes, v stored as 1 - v.
TEST_F(MotExport, ConvertsToTheBinaryObjectFile) {
  PutTga("moss.tga", 1, 1, {0x40, 0x80, 0xFF});
  SceneData s;
  s.maps = {Bitmap(L"Moss", L"T:\\moss.tga")};
  s.materials = {Blend(L"Mix", 0.5f, {1}), Standard(L"Skin", 0x10010, 3, 0, {0})};
  MeshData m = MakeMesh({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{0, 1, 2}}, {});
  m.tverts = {{0.25f, 0.75f, 0}, {1, 0, 0}, {0, 1, 0}};
  m.tvFaces = {{0, 1, 2}};
  AddMeshNode(s, L"Boulder_Large_01x", m, 0);
  Run r = Export(s);
  ASSERT_EQ(r.result, 1);
  ASSERT_TRUE(boxes.empty());

  // Both tools share the base name: the converter is given "out" without an extension, reads the
  // exported out.mot and leaves out.mob beside it.
  const test_support::RunResult converted = test_support::RunProgram({MOT2MOB_PATH, (dir / "out").string()}, dir);
  ASSERT_EQ(converted.status, 0) << converted.err << r.text;
  const std::string mob = test_support::ReadFile(dir / "out.mob");

  std::string expected;
  // Writes the low byte first whatever the machine's own byte order. Floats go through it by their
  // bit pattern, so the comparison is exact and not by tolerance.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) expected += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto f32 = [&](float f) { u32(std::bit_cast<uint32_t>(f)); };
  // Fills the field to 16 bytes with zeros. The name may have at most 16 characters, or the
  // subtraction would wrap to a huge count; "Boulder_Large_0" has 15, which leaves room for one
  // zero.
  auto name16 = [&](const std::string& n) { expected += n + std::string(16 - n.size(), '\0'); };
  u32(0xAA0100AB);
  u32(1);
  u32(12);  // offset of record 0: 8 + 4 x 1
  name16("Boulder_Large_0");
  u32(6);     // texture coordinates and colours
  f32(0);     // falloff
  f32(0.5f);  // blend
  u32(0);     // material flags
  name16("Moss");
  u32(3);
  u32(1);
  for (float f : {1, 2, 3, 4, 5, 6, 7, 8, 9}) f32(f);
  // The v values 0.75, 0 and 1 appear as 0.25, 1 and 0, next to the unchanged u values 0.25, 1 and
  // 0.
  for (float f : {0.25f, 0.25f, 1.0f, 1.0f, 0.0f, 0.0f}) f32(f);
  for (int i = 0; i < 3; ++i) expected += "\xFF\x80\x40";
  for (uint32_t i : {0, 1, 2}) u32(i);
  EXPECT_EQ(mob, expected);
}

// Lines the reader would read as two (it takes 255 characters or more as one
// line and the rest as the next) and line feeds in names once put data lines
// out of step: the rest of a long material line became the first vertex, the
// rest of the bounds line of huge coordinates the first face, and a name could
// start a sub-object line of its own. Each case must convert to its one record:
// positions and the face as exported.
TEST_F(MotExport, LongLinesAndLineFeedsInNamesConvertAsExported) {
  struct Case {
    const char* what;
    std::wstring node;
    std::wstring material;
    float scale;
  } cases[] = {
      {"long material name", L"Rock", std::wstring(300, L'M'), 1.0f},
      {"bounds of huge coordinates", L"Rock", L"Stone", 3.0e38f},
      {"line feed in the node name", L"Rock\nSObj: MID 0, Verts 9, Faces 9", L"Stone", 1.0f},
      {"line feed in the material name", L"Rock", L"Stone\nMaterial 1 1 1 1 x", 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SceneData s;
    s.materials = {Standard(c.material, 0, 3, 0)};
    const float k = c.scale;
    AddMeshNode(s, c.node, MakeMesh({{-k, 0, k}, {k, -k, 0}, {0, k, -k}}, {{2, 0, 1}}, {}), 0);
    Run r = Export(s);
    ASSERT_EQ(r.result, 1);
    std::istringstream lines(r.text);
    // getline splits at the LF and leaves the CR in `line`, so the limit is one more than the 254
    // characters of text.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 255u) << line;  // 254 and the CR

    const test_support::RunResult converted = test_support::RunProgram({MOT2MOB_PATH, (dir / "out").string()}, dir);
    ASSERT_EQ(converted.status, 0) << converted.err << r.text;
    const std::string mob = test_support::ReadFile(dir / "out.mob");
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      // The step through unsigned char matters: where char is signed, a byte of 0x80 or more would
      // be extended with ones and spoil the higher bytes.
      for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(mob[at + i])) << (8 * i);
      return v;
    };
    // 12 bytes before the record, 36 ahead of its vertices, three positions of 12 bytes and three
    // indices of 4: 96 in total. This must stop the test on a mismatch, because the reads below
    // index the string without a bounds check.
    ASSERT_EQ(mob.size(), 12u + 36u + 36u + 12u) << r.text;
    EXPECT_EQ(u32(4), 1u);  // one record
    EXPECT_EQ(u32(12 + 28), 3u);  // vertices
    EXPECT_EQ(u32(12 + 32), 1u);  // faces
    const float want[9] = {-k, 0, k, k, -k, 0, 0, k, -k};
    // The positions have to match exactly, even at 3.0e38: the text carries the full integer
    // digits, so reading them back gives the same float.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(std::bit_cast<float>(u32(12 + 36 + 4 * static_cast<size_t>(i))), want[i]) << i;
    // The indices start after the vertices, at 36 + 36 = 72 within the record, and keep the corner
    // order (2, 0, 1) of the mesh face.
    EXPECT_EQ(u32(12 + 72), 2u);
    EXPECT_EQ(u32(12 + 76), 0u);
    EXPECT_EQ(u32(12 + 80), 1u);
  }
}
#endif

}  // namespace

// Every memory failure path of the run, the builder and the writer, through the
// heap seam of the tracked allocator and the memory library's block callback.
#include "map/map.h"
#include "msk_fixture.h"

namespace msktest {
namespace {

MeshData OneTriangle() {
  MeshData m;
  m.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  m.faces = {Tri(0, 1, 2)};
  return m;
}

const char kNoMaxObject[] =
    ";MaterialColor 0\nMSKVersion4\nNumMaxObjects: 0\nMaxObjVCount:\nMaxObjNCount:\nMaxObjNFCount:\n# Objects: 0\n"
    ";MinMax: 999999.00 999999.00 999999.00\t-999999.00 -999999.00 -999999.00\n";
const char kNoSubObject[] =
    ";MaterialColor 0\nMSKVersion4\nNumMaxObjects: 1\nMaxObjVCount: 3\n\t  0.0000   0.0000   0.0000\n"
    "\t  1.0000   0.0000   0.0000\n\t  0.0000   1.0000   0.0000\nMaxObjNCount: 0\nMaxObjNFCount: 0\n# Objects: 0\n"
    ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00\n";

// The tracked requests of a one-triangle node, in order: max object and its
// vertices; the four working arrays; the vertex list; the sub-object and its
// two arrays; the writer's table.
TEST_F(MskExport, EachTrackedRequestOfOneNodeFails) {
  struct Case {
    unsigned long k;
    const wchar_t* message;
    const char* body;
  } cases[] = {
      {1, L"No Memory for maxobj", kNoMaxObject},
      {2, L"No Memory for maxobj verts", kNoMaxObject},
      {3, L"Insufficient memory for MSK mesh", kNoSubObject},
      {4, L"Insufficient memory for MSK mesh", kNoSubObject},
      {5, L"Insufficient memory for MSK mesh", kNoSubObject},
      {6, L"Insufficient memory for MSK mesh", kNoSubObject},
      {7, L"Insufficient memory for MSK vlist", kNoSubObject},
      {8, L"No Memory for subobj", kNoSubObject},
      {9, L"No Memory for subobj vert/tris", kNoSubObject},
      {10, L"No Memory for subobj vert/tris", kNoSubObject},
      {11, L"No Memory for maxobj", ";MaterialColor 0\nMSKVersion4\nNumMaxObjects: 1\n"},
  };
  for (const Case& c : cases) {
    messages.clear();
    MemSetHeapFailAt(c.k);
    EXPECT_EQ(Export(SceneOf({{L"tri", OneTriangle()}}), true), 1) << c.k;
    MemSetHeapFailAt(0);
    EXPECT_EQ(Errors(), std::vector<std::wstring>{c.message}) << c.k;
    // Whole, and without a leak report: everything taken was given back.
    EXPECT_EQ(Output(), Crlf(Header() + c.body)) << c.k;
  }
}

// A vertex list refused for the second identifier keeps the first sub-object.
TEST_F(MskExport, VertexListRefusedKeepsEarlierSubObjects) {
  MeshData quad;
  quad.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  quad.faces = {Tri(0, 1, 2, 0, 0), Tri(2, 1, 3, 0, 1)};
  MemSetHeapFailAt(11);
  ASSERT_EQ(Export(SceneOf({{L"quad", quad}}), true), 1);
  MemSetHeapFailAt(0);
  EXPECT_EQ(Errors(), std::vector<std::wstring>{L"Insufficient memory for MSK vlist"});
  const std::string file = Output();
  EXPECT_EQ(Section(file, "# Objects", "NodeName"), Crlf("# Objects: 1\n"));
  EXPECT_NE(file.find(Crlf("SObj: Verts 3, Faces 1\n")), std::string::npos);
  EXPECT_EQ(file.find("Unfreed"), std::string::npos);
}

// The texel buffer refused: the reader's message, and the node is exported
// without its colour map.
TEST_F(MskExport, TexelBufferRefused) {
  const fs::path tga = dir / "c.tga";
  {
    std::vector<unsigned char> bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 24, 0};
    bytes.resize(bytes.size() + 48, 0x40);
    std::ofstream(tga, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  SceneData scene = SceneOf({{L"tri", OneTriangle()}});
  MaterialData mat = Standard(L"m", 0x10000);
  mat.subTexmaps = {0};
  MapData map;
  map.name = L"c";
  map.file = platform::FromUtf8(tga.string());
  scene.maps.push_back(map);
  scene.materials.push_back(mat);
  scene.nodes[0].material = 0;
  MemSetHeapFailAt(1);
  ASSERT_EQ(Export(scene, true), 1);
  MemSetHeapFailAt(0);
  EXPECT_EQ(Errors(), std::vector<std::wstring>{L"No memory 48 for texture " + map.file});
  EXPECT_NE(Output().find(Crlf("# Objects: 1\n")), std::string::npos);
}

void* RefuseBlock(uint32_t) { return nullptr; }

// The memory library refusing the normal structures: the node is exported
// without normals, with a message naming it.
TEST_F(MskExport, NormalMemoryRefused) {
  normals = true;
  std::vector<std::wstring> asserted;
  platform::SetAssertHandler([&](const wchar_t* expr, const wchar_t*, unsigned) { asserted.push_back(expr); });
  MAP_SetBlockAlloc(RefuseBlock);
  const int result = Export(SceneOf({{L"tri", OneTriangle()}}));
  MAP_SetBlockAlloc(nullptr);
  platform::SetAssertHandler({});
  EXPECT_FALSE(asserted.empty());  // the library reports the refused block itself
  ASSERT_EQ(result, 1);
  EXPECT_EQ(Errors(), std::vector<std::wstring>{L"No Memory for vertex normals of object tri"});
  EXPECT_NE(Output().find(Crlf("MaxObjNCount: 0\nMaxObjNFCount: 0\n# Objects: 1\n")), std::string::npos);
}

// Refusing each tracked request of a richer scene in turn (normals, a colour
// map, two identifiers, two nodes): the export always completes, and nothing
// taken is left live.
TEST_F(MskExport, EveryRequestCanFailWithoutLeaking) {
  const fs::path tga = dir / "c.tga";
  {
    std::vector<unsigned char> bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0};
    bytes.resize(bytes.size() + 12, 0x11);
    std::ofstream(tga, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  MeshData quad;
  quad.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  quad.faces = {Tri(0, 1, 2, 1, 0), Tri(2, 1, 3, 1, 1)};
  quad.cverts = {{0, 0, 0}, {0.5f, 0.5f, 0}};
  quad.cvFaces = {{0, 1, 0}, {1, 1, 0}};
  SceneData scene = SceneOf({{L"quad", quad}, {L"tri", OneTriangle()}});
  MaterialData mat = Standard(L"m", 0x10000 | 0x10);
  mat.subTexmaps = {0};
  MapData map;
  map.name = L"c";
  map.file = platform::FromUtf8(tga.string());
  scene.maps.push_back(map);
  MaterialData blend;  // a blend amount, so that the sampled colours are written
  blend.kind = MaterialData::Kind::Blend;
  blend.className = L"Blend";
  blend.classA = 0x250;
  blend.blendAmount = 0.5f;
  blend.subMaterials = {1};
  scene.materials = {blend, mat};
  scene.nodes[0].material = 0;
  normals = true;

  const unsigned long before = MemHeapRequests();
  ASSERT_EQ(Export(scene), 1);
  const unsigned long requests = MemHeapRequests() - before;
  const std::string whole = Output();
  ASSERT_GT(requests, 20u);
  for (unsigned long k = 1; k <= requests; ++k) {
    messages.clear();
    MemSetHeapFailAt(k);
    EXPECT_EQ(Export(scene), 1) << k;
    MemSetHeapFailAt(0);
    const std::string file = Output();
    EXPECT_EQ(file.find("Unfreed"), std::string::npos) << k;
    EXPECT_NE(file, whole) << k;  // each refusal changes what is written
  }
}

}  // namespace
}  // namespace msktest

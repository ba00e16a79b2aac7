// exp_msk with the k-th request refused, for every k of a small export (a
// node with two material identifiers, a colour map and vertex normals): first
// through the tracked allocator's heap, then through the memory library's
// block callback. Every run returns 1, shows exactly the message for the
// refused block, leaves no tracked block live (no leak report in the file),
// and writes a well-formed MSK file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "exp_msk/msk.h"
#include "frame/plugin.h"
#include "fuzz_support.h"
#include "host/host_scene.h"
#include "map/map.h"
#include "msk_check.h"
#include "platform/hooks.h"
#include "tga_file.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

using namespace exp_msk;

namespace fs = std::filesystem;
using host::FaceData;
using host::MeshData;
using host::NodeData;
using host::SceneData;

SceneData Quad(const std::wstring& texture) {
  SceneData s;
  s.fileName = L"level1.max";
  s.filePath = L"C:\\scenes\\level1.max";
  MeshData quad;
  quad.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  FaceData a, b;
  a.v[0] = 0, a.v[1] = 1, a.v[2] = 2, a.smGroup = 1, a.matId = 0;
  b.v[0] = 2, b.v[1] = 1, b.v[2] = 3, b.smGroup = 1, b.matId = 1;
  quad.faces = {a, b};
  quad.tverts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  quad.tvFaces = {{0, 1, 2}, {2, 1, 3}};
  quad.cverts = {{0, 0, 0}, {0.5f, 0.5f, 0}};
  quad.cvFaces = {{0, 1, 0}, {1, 1, 0}};
  s.meshes = {quad};
  host::MapData map;
  map.name = L"paint";
  map.file = texture;
  s.maps = {map};
  host::MaterialData mat;
  mat.name = L"Paint";
  mat.requirements = 0x10010;  // texture coordinates and a colour map
  mat.transparencyType = 3;
  mat.subTexmaps = {0};
  s.materials = {mat};
  NodeData n;
  n.name = L"quad";
  n.kind = NodeData::Kind::Mesh;
  n.mesh = 0;
  n.material = 0;
  s.nodes = {n};
  s.roots = {0};
  return s;
}

unsigned long g_blockRequests = 0, g_blockFailAt = 0;
void* CountedBlock(uint32_t size) {
  if (++g_blockRequests == g_blockFailAt) return nullptr;
  return MAP_AlignedAlloc(size);
}

class ExpMskAllocFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    tgatest::TgaLayout layout;
    layout.width = 2, layout.height = 2;
    test_support::WriteFile(dir / "paint.tga", tgatest::MakeTga(layout, std::vector<unsigned char>(12, 0x40)));
    texture = platform::FromUtf8((dir / "paint.tga").string());
    platform::SetMessageSink([this](const platform::MessageBoxRequest& r) {
      if (r.text == L"Output vertex normals?") return IDYES;
      if (r.caption == L"MSK Export Error") errors.push_back(r.text);
      return IDOK;
    });
    // The memory library reports a refused block through the assertion facility too.
    platform::SetAssertHandler([](const wchar_t*, const wchar_t*, unsigned) {});
    MAP_SetBlockAlloc(CountedBlock);
  }
  void TearDown() override {
    MemSetHeapFailAt(0);
    MAP_SetBlockAlloc(nullptr);
    platform::SetAssertHandler({});
    platform::SetMessageSink({});
  }
  int Export() {
    host::HostScene scene(Quad(texture));
    errors.clear();
    g_blockRequests = 0;
    const std::wstring out = platform::FromUtf8((dir / "out.MSK").string());
    _MorvathExport exporter;
    return exporter.DoExport(out.c_str(), scene.expInterface(), &scene.app(), FALSE, 0);
  }
  std::string Output() { return test_support::ReadFile(dir / "out.MSK"); }

  test_support::TempDir tmp{"alloc-exp-msk"};
  const fs::path dir = tmp.path();
  std::wstring texture;
  std::vector<std::wstring> errors;
};

TEST_F(ExpMskAllocFailure, EveryTrackedRequestCanBeRefused) {
  const unsigned long before = MemHeapRequests();
  ASSERT_EQ(Export(), 1);
  ASSERT_TRUE(errors.empty());
  const unsigned long total = MemHeapRequests() - before;
  // The tracked requests in the builder's and writer's order: the colour map's
  // texels, the max object and its vertices, the four working arrays, then per
  // identifier the vertex list, the sub-object and its two arrays, and last
  // the writer's table of max objects.
  const std::wstring maxobj = L"No Memory for maxobj", mesh = L"Insufficient memory for MSK mesh",
                     vlist = L"Insufficient memory for MSK vlist", subobj = L"No Memory for subobj",
                     arrays = L"No Memory for subobj vert/tris";
  const std::vector<std::wstring> expected = {
      L"No memory 12 for texture " + texture, maxobj, L"No Memory for maxobj verts", mesh, mesh, mesh, mesh,
      vlist, subobj, arrays, arrays, vlist, subobj, arrays, arrays, maxobj};
  ASSERT_EQ(total, expected.size());
  fuzzsupport::MskCheckOptions check;
  for (unsigned long k = 1; k <= total; ++k) {
    SCOPED_TRACE("tracked request " + std::to_string(k));
    MemSetHeapFailAt(k);
    EXPECT_EQ(Export(), 1);
    MemSetHeapFailAt(0);
    EXPECT_EQ(errors, std::vector<std::wstring>{expected[k - 1]});
    const std::string file = Output();
    EXPECT_EQ(file.find("Unfreed"), std::string::npos);
    check.writerRefused = k == total;
    check.builderRefused = k != total;
    EXPECT_EQ(fuzzsupport::CheckMskFile(file, check), "");
  }
}

TEST_F(ExpMskAllocFailure, EveryBlockOfTheNormalGroupsCanBeRefused) {
  ASSERT_EQ(Export(), 1);
  const unsigned long total = g_blockRequests;
  ASSERT_GT(total, 0u);
  for (unsigned long k = 1; k <= total; ++k) {
    SCOPED_TRACE("memory library block " + std::to_string(k));
    g_blockFailAt = k;
    EXPECT_EQ(Export(), 1);
    g_blockFailAt = 0;
    // Without its normal structures the node is exported without normals.
    EXPECT_EQ(errors, std::vector<std::wstring>{L"No Memory for vertex normals of object quad"});
    const std::string file = Output();
    EXPECT_EQ(file.find("Unfreed"), std::string::npos);
    EXPECT_NE(file.find("\r\nMaxObjNCount: 0\r\n"), std::string::npos);
    EXPECT_EQ(fuzzsupport::CheckMskFile(file, fuzzsupport::MskCheckOptions{}), "");
  }
}

}  // namespace

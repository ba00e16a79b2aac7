// exp_mot with the k-th request of its heap hooks refused, for every k of a
// small export: a node with a colour texture and texture coordinates that
// split its vertices, and a node without material. Every run returns 1, shows
// exactly the message for the refused block, gives every block back, and
// leaves an object text that is well formed and converts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "exp_mot/exp_mot.h"
#include "fuzz_support.h"
#include "host/host_scene.h"
#include "mot_check.h"
#include "mot_convert.h"
#include "platform/hooks.h"
#include "tga_file.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

using namespace exp_mot;

namespace fs = std::filesystem;
using host::FaceData;
using host::MeshData;
using host::NodeData;
using host::SceneData;

struct Heap {
  unsigned long requests = 0;
  unsigned long failAt = 0;
  std::set<void*> live;
};
Heap g_heap;

bool Refuse() { return ++g_heap.requests == g_heap.failAt; }
void* Alloc(size_t n) {
  if (Refuse()) return nullptr;
  void* p = std::malloc(n);
  g_heap.live.insert(p);
  return p;
}
void* Resize(void* block, size_t n) {
  if (Refuse()) return nullptr;
  void* p = std::realloc(block, n);
  if (p) g_heap.live.erase(block), g_heap.live.insert(p);
  return p;
}
void Release(void* block) {
  g_heap.live.erase(block);
  std::free(block);
}

struct Box {
  std::wstring caption, text;
};

SceneData TwoNodes(const std::wstring& texture) {
  SceneData s;
  MeshData quad;
  quad.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  FaceData a, b;
  a.v[0] = 0, a.v[1] = 1, a.v[2] = 2;
  b.v[0] = 2, b.v[1] = 1, b.v[2] = 3;
  quad.faces = {a, b};
  // Vertices 1 and 2 carry other coordinates in the second face: split.
  quad.tverts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.5f, 0.5f, 0}, {1, 1, 0}};
  quad.tvFaces = {{0, 1, 2}, {3, 3, 4}};
  quad.cverts = {{0, 0, 0}, {0.5f, 0.5f, 0}};
  quad.cvFaces = {{0, 1, 0}, {1, 1, 0}};
  MeshData tri;
  tri.verts = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
  tri.faces = {a};
  s.meshes = {quad, tri};
  host::MapData map;
  map.name = L"paint";
  map.file = texture;
  s.maps = {map};
  host::MaterialData mat;
  mat.name = L"Paint";
  mat.requirements = 0x10010;  // texture coordinates and a colour map
  mat.subTexmaps = {0};
  s.materials = {mat};
  for (int i = 0; i < 2; ++i) {
    NodeData n;
    n.name = i == 0 ? L"Quad" : L"Tri";
    n.kind = NodeData::Kind::Mesh;
    n.mesh = i;
    n.material = i == 0 ? 0 : -1;
    s.nodes.push_back(n);
    s.roots.push_back(i);
  }
  return s;
}

TEST(ExpMotAllocFailure, EveryBlockOfAnExportCanBeRefused) {
  const test_support::TempDir tmp("alloc-exp-mot");
  const fs::path dir = tmp.path();
  const fs::path texture = dir / "paint.tga";
  tgatest::TgaLayout layout;
  layout.width = 2, layout.height = 2;
  test_support::WriteFile(texture, tgatest::MakeTga(layout, std::vector<unsigned char>(12, 0x40)));
  const std::wstring texturePath = platform::FromUtf8(texture.string());
  const std::wstring out = platform::FromUtf8((dir / "out.mot").string());
  std::vector<Box> boxes;
  platform::SetMessageSink([&](const platform::MessageBoxRequest& r) {
    boxes.push_back({r.caption, r.text});
    return IDOK;
  });
  MotHeapHooks hooks;
  hooks.alloc = Alloc, hooks.resize = Resize, hooks.release = Release;
  SetMotHeapHooks(hooks);

  auto exportOnce = [&](unsigned long failAt) {
    host::HostScene scene(TwoNodes(texturePath));
    boxes.clear();
    g_heap = Heap{};
    g_heap.failAt = failAt;
    _MorvathExport exporter;
    return exporter.DoExport(out.c_str(), scene.expInterface(), &scene.app(), FALSE, 0);
  };
  ASSERT_EQ(exportOnce(0), 1);
  ASSERT_TRUE(boxes.empty());
  const unsigned long total = g_heap.requests;
  const std::string whole = test_support::ReadFile(dir / "out.mot");

  // The requests in the exporter's order: the two node entries; for Quad the
  // texel buffer, the three working arrays, then its sub-object's vertex list
  // and what splitting and colour sampling take (every one of them a vertex
  // list message); for Tri the three working arrays and its vertex list.
  const Box triobj{L"debug message", L"No Memory for triobj!"};
  const Box texel{L"MOT Export Error", L"No memory 12 for texture " + texturePath};
  const Box mesh{L"MOT Export Error", L"Insufficient memory for MOT mesh"};
  const Box vlist{L"MOT Export Error", L"Insufficient memory for MOT vlist"};
  std::vector<Box> expected = {triobj, triobj, texel, mesh, mesh, mesh};
  ASSERT_GE(total, expected.size() + 2 + 4);  // at least Quad's list and its colour sampling, then Tri's four
  expected.insert(expected.end(), total - expected.size() - 4, vlist);
  expected.insert(expected.end(), {mesh, mesh, mesh, vlist});

  for (unsigned long k = 1; k <= total; ++k) {
    SCOPED_TRACE("request " + std::to_string(k));
    EXPECT_EQ(exportOnce(k), 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, expected[k - 1].caption);
    EXPECT_EQ(boxes[0].text, expected[k - 1].text);
    EXPECT_TRUE(g_heap.live.empty());
    const std::string text = test_support::ReadFile(dir / "out.mot");
    EXPECT_NE(text, whole);
    const fuzzsupport::MotCheck check = fuzzsupport::CheckObjectText(text, false);
    EXPECT_EQ(check.problem, "");
    EXPECT_GE(check.header, static_cast<int>(check.subs.size()));
    const fuzzsupport::Conversion c = fuzzsupport::ConvertMot(text);
    EXPECT_TRUE(c.ok) << c.problem;
  }
  SetMotHeapHooks(MotHeapHooks{});
  platform::SetMessageSink({});
}

}  // namespace

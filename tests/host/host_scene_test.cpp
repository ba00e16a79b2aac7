// The scene model as the plug-ins see it, and the validation that guards it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/host_scene.h"

namespace {

using host::FaceData;
using host::MapData;
using host::MaterialData;
using host::MeshData;
using host::NodeData;
using host::SceneData;

// Records the names of the nodes in the order EnumTree offers them.
struct NameCollector : ITreeEnumProc {
  std::vector<std::wstring> names;
  int callback(INode* node) override {
    names.push_back(node->GetName());
    return TREE_CONTINUE;
  }
};

// Sets only what each node needs; mesh, material, transform and the rest keep the NodeData
// defaults until the caller changes them.
NodeData Node(const wchar_t* name, NodeData::Kind kind, std::vector<int> children = {}) {
  NodeData n;
  n.name = name;
  n.kind = kind;
  n.children = std::move(children);
  return n;
}

// A small scene: two roots, a mesh under a helper, a multi-material whose
// slots are a "standard" material by class identifier only, a blend, and an
// empty slot; maps: a bitmap by identifier only and a non-bitmap.
SceneData SmallScene() {
  // Meshes, maps, materials and nodes refer to each other by position in their vectors, so the
  // order of the push_back calls and initialiser lists below is part of the scene. The expected
  // messages in the Validate tests quote these positions too.
  SceneData s;
  s.fileName = L"level1.max";
  s.filePath = L"C:\\scenes\\level1.max";
  s.time = 160;

  MeshData mesh;
  mesh.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  FaceData f0;
  f0.v[0] = 0, f0.v[1] = 1, f0.v[2] = 2, f0.smGroup = 0x5, f0.matId = 1;
  FaceData f1;
  // The smoothing group uses the top bit and the material number lies beyond the three
  // sub-materials, to show that both pass through unchanged.
  f1.v[0] = 1, f1.v[1] = 3, f1.v[2] = 2, f1.smGroup = 0x80000000u, f1.matId = 34;
  mesh.faces = {f0, f1};
  mesh.tverts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  // One texture face per mesh face, as validation demands, with indexes into tverts rather than
  // verts; there are three tverts for four vertices.
  mesh.tvFaces = {{0, 1, 2}, {1, 2, 0}};
  s.meshes.push_back(mesh);

  MapData bitmap;  // kind says "other", the identifier says bitmap
  bitmap.kind = MapData::Kind::Other;
  bitmap.name = L"Rock";
  bitmap.file = L"textures/rock.tga";
  bitmap.classA = 0x240, bitmap.classB = 0;
  MapData noise;
  noise.kind = MapData::Kind::Other;
  noise.name = L"Noise";
  noise.classA = 0x234, noise.classB = 0;
  noise.className = L"Noise";
  // The bitmap becomes map 0 and the noise map 1.
  s.maps = {bitmap, noise};

  MaterialData multi;
  multi.kind = MaterialData::Kind::Multi;
  multi.name = L"Rocks";
  multi.className = L"Multi/Sub-Object";
  multi.classA = 0x200, multi.classB = 0;
  // Slot 0 is Stone, slot 1 is empty (-1) and slot 2 is the blend.
  multi.subMaterials = {1, -1, 2};
  // No class identifier is set here, so the default one is what makes this a standard material.
  MaterialData stone;  // kind says "other", the identifier says standard
  stone.kind = MaterialData::Kind::Other;
  stone.name = L"Stone";
  stone.opacityFalloff = 0.25f;
  stone.transparencyType = 2;
  stone.diffuse = Color(0.5f, 0.25f, 1.0f);
  stone.requirements = 0x10010;
  // Paired by slot with subTexmaps below: slot 0 is the noise, switched off, and slot 1 is the
  // bitmap, switched on.
  stone.mapEnabled = {false, true};
  stone.subTexmaps = {1, 0};
  MaterialData blend;
  blend.kind = MaterialData::Kind::Blend;
  blend.name = L"Mix";
  blend.className = L"Blend";
  blend.classA = 0x250, blend.classB = 0;
  blend.blendAmount = 0.3f;
  // Stone again, so it is reachable both directly from the multi-material and through the blend.
  blend.subMaterials = {1};
  s.materials = {multi, stone, blend};

  // roots: Group (children: Rock, Cam) and Sun.
  s.nodes.push_back(Node(L"Group", NodeData::Kind::Helper, {1, 2}));
  NodeData rock = Node(L"Rock", NodeData::Kind::Mesh);
  rock.mesh = 0;
  rock.material = 0;
  rock.hidden = true;
  rock.wireColor = 0x00FF8040;
  // Row 3 holds the translation, since points are multiplied as row vectors.
  rock.transform[3] = {10, 20, 30};
  s.nodes.push_back(rock);
  // Its child is node 4, Target, which is stored after Sun; tree order therefore differs from
  // storage order.
  s.nodes.push_back(Node(L"Cam", NodeData::Kind::Camera, {4}));
  s.nodes.push_back(Node(L"Sun", NodeData::Kind::Light));
  s.nodes.push_back(Node(L"Target", NodeData::Kind::Helper));
  s.roots = {0, 3};
  return s;
}

TEST(HostScene, PresentsTheSceneThroughTheHostInterface) {
  // Checked first so that a mistake in the scene is reported with its path instead of as an
  // exception from the constructor.
  ASSERT_EQ(host::Validate(SmallScene()), "");
  host::HostScene scene(SmallScene());

  NameCollector names;
  EXPECT_EQ(scene.expInterface()->theScene->EnumTree(&names), 0);
  // Depth first, parent before children: Target (node 4) comes before Sun (node 3) because Cam's
  // subtree is finished before the next root.
  EXPECT_EQ(names.names, (std::vector<std::wstring>{L"Group", L"Rock", L"Cam", L"Target", L"Sun"}));

  EXPECT_EQ(scene.app().GetTime(), 160);
  EXPECT_EQ(scene.app().GetCurFileName().str(), L"level1.max");
  EXPECT_EQ(scene.app().GetCurFilePath().str(), L"C:\\scenes\\level1.max");

  // Only the mesh node converts; its mesh reads the scene data's arrays.
  for (int i : {0, 2, 3, 4}) {
    Object* obj = scene.node(i)->EvalWorldState(160).obj;
    ASSERT_NE(obj, nullptr);
    // A node without a mesh still evaluates to an object, which then refuses the conversion;
    // callers have to ask before converting.
    EXPECT_EQ(obj->CanConvertToType(triObjectClassID), 0) << i;
  }
  INode* rock = scene.node(1);
  EXPECT_EQ(rock->IsNodeHidden(FALSE), 1);
  EXPECT_EQ(rock->GetWireColor(), 0x00FF8040u);
  EXPECT_EQ(rock->GetParentNode(), scene.node(0));
  Object* obj = rock->EvalWorldState(160).obj;
  ASSERT_NE(obj->CanConvertToType(triObjectClassID), 0);
  auto* tri = static_cast<TriObject*>(obj->ConvertToType(160, triObjectClassID));
  ASSERT_NE(tri, nullptr);
  Mesh& mesh = tri->GetMesh();
  const MeshData& data = scene.data().meshes[0];
  EXPECT_EQ(mesh.getNumVerts(), 4);
  EXPECT_EQ(mesh.getNumFaces(), 2);
  EXPECT_EQ(mesh.getNumTVerts(), 3);
  // The scene has no colour vertices, which shows as a count of 0 and, below, a null array.
  EXPECT_EQ(mesh.getNumVertCol(), 0);
  // The addresses are the same, so nothing is copied: the mesh's arrays are valid only while the
  // scene's data is alive and its vectors are not resized.
  EXPECT_EQ(mesh.verts, data.verts.data());
  EXPECT_EQ(mesh.tVerts, data.tverts.data());
  EXPECT_EQ(mesh.vertCol, nullptr);
  EXPECT_EQ(mesh.faces[1].v[1], 3u);
  EXPECT_EQ(mesh.faces[1].getSmGroup(), 0x80000000u);
  EXPECT_EQ(mesh.getFaceMtlIndex(0), 1);
  // The stored number comes back as it is, not reduced to the number of sub-materials.
  EXPECT_EQ(mesh.getFaceMtlIndex(1), 34);
  // Texture face 1 is {1, 2, 0}, so corner 0 gives 1 and corner 2 gives 0.
  EXPECT_EQ(mesh.tvFace[1].getTVert(0), 1u);
  EXPECT_EQ(mesh.tvFace[1].getTVert(2), 0u);

  // (1, 1, 0) plus the translation (10, 20, 30) gives (11, 21, 30).
  Point3 p = Point3(1, 1, 0) * rock->GetObjTMAfterWSM(160);
  EXPECT_EQ(p, Point3(11, 21, 30));

  // Materials: the multi-material, a standard material by identifier, a blend.
  Mtl* multi = rock->GetMtl();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->ClassID(), Class_ID(0x200, 0));
  MSTR className;
  multi->GetClassName(className);
  EXPECT_EQ(className.str(), L"Multi/Sub-Object");
  EXPECT_EQ(multi->NumSubMtls(), 3);
  // An empty slot inside the range and the indexes 3 and -1 outside it give the same answer, null;
  // NumSubMtls still counts the empty slot.
  EXPECT_EQ(multi->GetSubMtl(1), nullptr);
  EXPECT_EQ(multi->GetSubMtl(3), nullptr);
  EXPECT_EQ(multi->GetSubMtl(-1), nullptr);
  EXPECT_EQ(multi->GetParamBlock(0), nullptr);

  Mtl* stone = multi->GetSubMtl(0);
  ASSERT_NE(stone, nullptr);
  ASSERT_EQ(stone->ClassID(), STANDARD_MATERIAL_CLASS_ID);
  // Identifier and C++ type have to agree, because Stone's kind says "other". Although the
  // variable is called std, std::wstring further down still works, as a name before :: is not
  // looked up among variables.
  auto* std = dynamic_cast<StdMat*>(stone);
  ASSERT_NE(std, nullptr);
  EXPECT_EQ(std->GetName().str(), L"Stone");
  EXPECT_EQ(std->GetOpacFalloff(160), 0.25f);
  EXPECT_EQ(std->GetTransparencyType(), 2);
  EXPECT_EQ(std->GetDiffuse(0).g, 0.25f);
  EXPECT_EQ(std->Requirements(0), 0x10010u);
  EXPECT_FALSE(std->MapEnabled(0));
  EXPECT_TRUE(std->MapEnabled(1));
  // An index beyond the two slots counts as switched off.
  EXPECT_FALSE(std->MapEnabled(9));
  EXPECT_EQ(std->NumSubTexmaps(), 2);
  EXPECT_EQ(std->GetSubTexmap(2), nullptr);

  // Slot 0 refers to map 1, the noise. Its identifier is not the bitmap one, so the cast to
  // BitmapTex must fail.
  Texmap* noise = std->GetSubTexmap(0);
  ASSERT_NE(noise, nullptr);
  EXPECT_EQ(noise->ClassID(), Class_ID(0x234, 0));
  EXPECT_EQ(dynamic_cast<BitmapTex*>(noise), nullptr);
  Texmap* map = std->GetSubTexmap(1);
  ASSERT_EQ(map->ClassID(), BITMAP_TEXTURE_CLASS_ID);
  auto* bitmap = dynamic_cast<BitmapTex*>(map);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->GetName().str(), L"Rock");
  EXPECT_EQ(std::wstring(bitmap->GetMapName()), L"textures/rock.tga");

  Mtl* blend = multi->GetSubMtl(2);
  ASSERT_EQ(blend->ClassID(), BLEND_MATERIAL_CLASS_ID);
  IParamBlock2* pb = blend->GetParamBlock(0);
  ASSERT_NE(pb, nullptr);
  // A blend has a parameter block at index 0 alone, and the multi-material above has none even
  // there.
  EXPECT_EQ(blend->GetParamBlock(1), nullptr);
  // Starts at a value the blend does not have, so a GetValue that reports success without writing
  // would be noticed.
  float amount = -1;
  Interval valid = FOREVER;
  EXPECT_TRUE(pb->GetValue(0, 160, amount, valid));
  EXPECT_EQ(amount, 0.3f);
  // A shared sub-material is the same host object wherever it is reached.
  EXPECT_EQ(blend->GetSubMtl(0), stone);
}

TEST(HostScene, EnumerationStopsWhenTheCallbackAsks) {
  struct StopAfterTwo : ITreeEnumProc {
    int calls = 0;
    // The second node offered is Rock, a child of Group, so the stop has to get out of a nested
    // level and also skip the second root.
    int callback(INode*) override { return ++calls == 2 ? 1 : TREE_CONTINUE; }
  } proc;
  host::HostScene scene(SmallScene());
  scene.expInterface()->theScene->EnumTree(&proc);
  EXPECT_EQ(proc.calls, 2);
}

TEST(HostScene, RefusesAnInvalidScene) {
  SceneData s = SmallScene();
  // The scene has five nodes, so 9 is out of range and the constructor has to refuse it.
  s.roots.push_back(9);
  // The braces matter: with parentheses the statement would declare a new variable s instead of
  // constructing a scene from this one.
  EXPECT_THROW(host::HostScene{s}, std::invalid_argument);
}

TEST(HostApp, ProgressAndCancel) {
  host::HostApp app;
  // Static because the worker is passed as a plain function pointer, and a lambda that captures
  // cannot convert to one.
  static int workerRuns = 0;
  app.ProgressStart(L"Exporting", TRUE, [](LPVOID) -> DWORD { return ++workerRuns, 0; }, nullptr);
  app.ProgressUpdate(40);
  app.ProgressEnd();
  // Fatal, since the lines below index the three recorded events: start, update, end.
  ASSERT_EQ(app.progress.size(), 3u);
  EXPECT_EQ(app.progress[0].kind, host::ProgressEvent::Kind::Start);
  EXPECT_EQ(app.progress[0].title, L"Exporting");
  EXPECT_TRUE(app.progress[0].showPercent);
  EXPECT_EQ(app.progress[1].percent, 40);
  EXPECT_EQ(app.progress[2].kind, host::ProgressEvent::Kind::End);
  EXPECT_EQ(workerRuns, 1);

  EXPECT_EQ(app.GetCancel(), FALSE);
  app.SetCancel(TRUE);
  EXPECT_NE(app.GetCancel(), FALSE);
  // Queries are numbered from 1 and include the two made before this function was set, so the next
  // call is query 3 (no cancel) and the one after it query 4 (cancel). The function also takes
  // precedence over the TRUE given to SetCancel.
  app.cancelQuery = [](int query) { return query >= 4; };
  EXPECT_EQ(app.GetCancel(), FALSE);
  EXPECT_NE(app.GetCancel(), FALSE);
  EXPECT_EQ(app.cancelQueries, 4);
}

// Each case breaks one reference of the small scene.
struct BadScene {
  // Printed when the case fails; it plays no part in the check.
  const char* what;
  // Changes a valid scene in place, so the expected error has this change as its one cause.
  std::function<void(SceneData&)> breakIt;
  // The whole text Validate must return, starting with the path of the bad value.
  const char* message;
};

// The material-tree limits refuse only beyond them: a walk of 65535 materials
// (16 doubling levels) and a chain of exactly 1000 levels pass.
TEST(Validate, MaterialTreesUpToTheLimitsPass) {
  SceneData wide = SmallScene();
  // Materials 3 to 17 each name the next one twice, and 18 is the leaf: 16 levels, so the walk
  // from 3 meets 2^16 - 1 = 65535 materials although only 16 were added. No node uses them;
  // validation covers all materials, not just those in use.
  for (int i = 3; i <= 17; ++i) {
    wide.materials.emplace_back();
    wide.materials.back().subMaterials = {i + 1, i + 1};
  }
  wide.materials.emplace_back();  // 18
  EXPECT_EQ(host::Validate(wide), "");
  SceneData deep = SmallScene();
  // Materials 3 to 1001 are 999 links, and the leaf added after the loop makes the thousandth
  // level.
  for (int i = 3; i < 1002; ++i) {
    deep.materials.emplace_back();
    deep.materials.back().subMaterials = {i + 1};
  }
  deep.materials.emplace_back();  // 1002: 1000 levels from 3
  EXPECT_EQ(host::Validate(deep), "");
}

TEST(Validate, NamesTheOffendingValueByPath) {
  const BadScene cases[] = {
      {"face vertex", [](SceneData& s) { s.meshes[0].faces[1].v[2] = 4; },
       "meshes[0].faces[1].v[2]: vertex index 4 out of range (4 vertices)"},
      {"texture face count", [](SceneData& s) { s.meshes[0].tvFaces.pop_back(); },
       "meshes[0].tvFaces: 1 faces for 2 mesh faces (one per mesh face needed)"},
      {"texture face index", [](SceneData& s) { s.meshes[0].tvFaces[0][2] = 3; },
       "meshes[0].tvFaces[0][2]: texture vertex index 3 out of range (3 tverts)"},
      {"colour faces without colour vertices", [](SceneData& s) { s.meshes[0].cvFaces = {{0, 0, 0}, {0, 0, 0}}; },
       "meshes[0].cvFaces[0][0]: colour vertex index 0 out of range (0 cverts)"},
      {"sub-material", [](SceneData& s) { s.materials[0].subMaterials[1] = 3; },
       "materials[0].subMaterials[1]: material index 3 out of range (3 materials)"},
      {"sub-texmap", [](SceneData& s) { s.materials[1].subTexmaps[0] = -2; },
       "materials[1].subTexmaps[0]: map index -2 out of range (2 maps)"},
      {"material cycle", [](SceneData& s) { s.materials[2].subMaterials.push_back(0); },
       "materials[2].subMaterials[1]: circular reference (material 0 contains itself)"},
      {"material of itself", [](SceneData& s) { s.materials[1].subMaterials = {1}; },
       "materials[1].subMaterials[0]: circular reference (material 1 contains itself)"},
      // Shared sub-materials once made a walk of 2^levels materials (an export
      // that never ended), and a long chain a recursion deeper than the stack.
      {"material tree doubling per level", [](SceneData& s) {
         // One level more than in the passing test: 16 doubling materials and a leaf make 17
         // levels, 2^17 - 1 = 131071 materials from material 3. From material 4 it is 65535,
         // within the limit, so the message names 3.
         for (int i = 3; i <= 18; ++i) {
           s.materials.emplace_back();
           s.materials.back().subMaterials = {i + 1, i + 1};
         }
         s.materials.emplace_back();  // 19: walks of 1, 3, 7, ..., 2^17 - 1 at 3
       },
       "materials[3]: material tree too large (its walk meets more than 100000 materials; shared sub-materials "
       "count each time)"},
      {"material chain of 1001 levels", [](SceneData& s) {
         // A thousand links and the leaf at 1003 make 1001 levels from material 3; from material 4
         // there are exactly 1000, which would pass.
         for (int i = 3; i < 1003; ++i) {
           s.materials.emplace_back();
           s.materials.back().subMaterials = {i + 1};
         }
         s.materials.emplace_back();
       },
       "materials[3]: material tree too deep (more than 1000 levels)"},
      {"mesh node without mesh", [](SceneData& s) { s.nodes[1].mesh = -1; },
       "nodes[1].mesh: a mesh node needs a mesh"},
      {"mesh index", [](SceneData& s) { s.nodes[1].mesh = 1; },
       "nodes[1].mesh: mesh index 1 out of range (1 meshes)"},
      {"camera with mesh", [](SceneData& s) { s.nodes[2].mesh = 0; }, "nodes[2].mesh: a camera node has no mesh"},
      {"node material", [](SceneData& s) { s.nodes[3].material = 7; },
       "nodes[3].material: material index 7 out of range (3 materials)"},
      {"root index", [](SceneData& s) { s.roots.push_back(5); }, "roots[2]: node index 5 out of range (5 nodes)"},
      {"child index", [](SceneData& s) { s.nodes[2].children.push_back(-1); },
       "nodes[2].children[1]: node index -1 out of range (5 nodes)"},
      {"two parents", [](SceneData& s) { s.nodes[3].children.push_back(4); },
       "nodes[3].children[0]: node 4 is already listed at nodes[2].children[0]"},
      {"own child", [](SceneData& s) { s.nodes[3].children.push_back(3); },
       "nodes[3].children[0]: circular reference (node 3 is its own child)"},
      {"cycle", [](SceneData& s) {
         // With node 0 no longer a root, Target is its only parent, so the case isolates the loop
         // 0, 2, 4 and back to 0.
         s.roots = {3};  // Group, Rock, Cam and Target now hang only off each other
         s.nodes[4].children.push_back(0);
       },
       "nodes[4].children[0]: circular reference (node 0 is its own ancestor)"},
      {"unlisted node", [](SceneData& s) { s.roots = {0}; },
       "nodes[3]: not in the node tree (neither a root nor a child of any node)"},
  };
  for (const BadScene& c : cases) {
    // A fresh scene for each case, so the changes do not add up.
    SceneData s = SmallScene();
    c.breakIt(s);
    // The complete text is compared, so a second error or a different path in the message fails
    // the case.
    EXPECT_EQ(host::Validate(s), c.message) << c.what;
  }
}

}  // namespace

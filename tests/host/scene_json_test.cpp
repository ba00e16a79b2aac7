// The native JSON scene file: refusals with their messages, defaults, texture
// paths, requirement flags, the example scene through the host interface, and
// writing and reading back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <string>

#include "host/host_scene.h"
#include "host/scene_loader.h"
#include "scene_json_internal.h"
#include "scene_wire.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a temporary folder of its own. The scene goes one level down, in "scenes", so a
// texture path that climbs with ".." still ends inside that folder.
class SceneFile : public ::testing::Test {
 protected:
  // An ofstream creates no folders, so "scenes" must exist before the first Write with the default
  // name.
  void SetUp() override {
    fs::create_directories(dir_ / "scenes");
  }

  // Binary mode keeps the bytes exactly as given, which the byte order mark and ill-formed UTF-8
  // cases need. The temporary stream closes at the end of its statement, so the file is complete
  // before its path is returned. A second call with the same name replaces the content, which lets
  // the loops below reuse one file.
  std::string Write(const std::string& text, const std::string& name = "scenes/scene.json") {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Must stay above dir_: members are initialised in declaration order, and dir_ is taken from
  // tmp_.path().
  test_support::TempDir tmp_{"scene_json_test"};
  const fs::path dir_ = tmp_.path();
};

// Holds only pointers, so text built at run time must outlive the table that refers to it.
struct Bad {
  const char* json;
  const char* message;  // after "<file>: "
};

TEST_F(SceneFile, BadScenesAreRefusedWithFileJsonPathAndReason) {
  // One object around 20 nested arrays makes 21 levels, past the limit of 16. It is a named local
  // because the table keeps its c_str().
  const std::string deep = "{\"nodes\": " + std::string(20, '[') + std::string(20, ']') + "}";
  // Lines and columns count from 1: in the first case the "[" is character 11 and the stray "}" is
  // character 12. The matId cases with a "v" have no vertices, so their index 0 would be out of
  // range too; the expected messages show that a bad matId is reported before vertex indices are
  // checked against the mesh.
  const Bad cases[] = {
      {"{\"nodes\": [}",
       "line 1, column 12: malformed JSON: syntax error while parsing value - unexpected '}'; expected '[', '{', or "
       "a literal"},
      {"{\"fileName\": \"\xFF\"}",
       "line 1, column 15: malformed JSON: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; "
       "last read: '\"?'"},
      {"{\"time\": 1e999}", "malformed JSON: number overflow parsing '1e999'"},
      {deep.c_str(), "malformed JSON: nested deeper than 16 levels"},
      {"[1]", "top level: expected an object, found an array"},
      {"{\"format\": \"other\"}", "format: expected \"morvath-scene\""},
      {"{\"version\": 2}", "version: integer 2 out of range (1 to 1)"},
      {"{\"scene\": {}}", "top level: unknown key \"scene\""},
      {"{\"time\": 2147483648}", "time: integer 2147483648 out of range (-2147483648 to 2147483647)"},
      {"{\"nodes\": {}}", "nodes: expected an array, found an object"},
      {"{\"nodes\": [{\"name\": 5}]}", "nodes[0].name: expected a string, found a number"},
      {"{\"nodes\": [{\"nmae\": \"x\"}]}", "nodes[0]: unknown key \"nmae\""},
      {"{\"nodes\": [{\"kind\": \"lamp\"}]}",
       "nodes[0].kind: unknown kind \"lamp\" (expected \"mesh\", \"camera\", \"light\", \"helper\")"},
      {"{\"nodes\": [{\"hidden\": 1}]}", "nodes[0].hidden: expected true or false, found a number"},
      {"{\"nodes\": [{\"wireColor\": \"red\"}]}",
       "nodes[0].wireColor: expected a 32-bit number or a hexadecimal string such as \"0x00FF8040\", found \"red\""},
      {"{\"nodes\": [{\"transform\": [[1,0,0],[0,1,0],[0,0,1]]}]}",
       "nodes[0].transform: expected four rows of three numbers"},
      {"{\"nodes\": [{\"material\": -2}]}", "nodes[0].material: integer -2 out of range (-1 to 2147483647)"},
      {"{\"nodes\": [{\"material\": 0}]}", "nodes[0].material: material index 0 out of range (0 materials)"},
      {"{\"nodes\": [{\"kind\": \"mesh\"}]}", "nodes[0].mesh: a mesh node needs a mesh"},
      {"{\"nodes\": [{\"children\": [1]}, {\"children\": [0]}]}",
       "nodes[0].children[0]: circular reference (node 1 is its own ancestor)"},
      {"{\"roots\": [0, 0], \"nodes\": [{}]}", "roots[1]: node 0 is already listed at roots[0]"},
      {"{\"meshes\": [{\"verts\": [[0, 0]]}]}", "meshes[0].verts[0]: expected three numbers [x, y, z]"},
      {"{\"meshes\": [{\"verts\": [[1e300, 0, 0]]}]}", "meshes[0].verts[0][0]: number 1e+300 does not fit a 32-bit float"},
      {"{\"meshes\": [{\"verts\": [[0, 0, 0]], \"faces\": [{\"v\": [0, 0, 1]}]}]}",
       "meshes[0].faces[0].v[2]: vertex index 1 out of range (1 vertices)"},
      {"{\"meshes\": [{\"faces\": [{\"matId\": 1}]}]}", "meshes[0].faces[0]: missing key \"v\" (the three vertex indices)"},
      {"{\"meshes\": [{\"faces\": [{\"v\": [0, 0, 0], \"matId\": 65536}]}]}",
       "meshes[0].faces[0].matId: integer 65536 out of range (0 to 65535)"},
      {"{\"meshes\": [{\"faces\": [{\"v\": [0, 0, 0], \"matId\": 1.5}]}]}",
       "meshes[0].faces[0].matId: expected an integer, found 1.5"},
      {"{\"meshes\": [{\"verts\": [[0,0,0]], \"faces\": [{\"v\": [0,0,0]}], \"tverts\": [[0, 0]]}]}",
       "meshes[0].tvFaces: 0 faces for 1 mesh faces (one per mesh face needed)"},
      {"{\"materials\": [{\"kind\": \"multi\", \"subMaterials\": [0]}]}",
       "materials[0].subMaterials[0]: circular reference (material 0 contains itself)"},
      {"{\"materials\": [{\"subTexmaps\": [null, 3]}]}", "materials[0].subTexmaps[1]: map index 3 out of range (0 maps)"},
      {"{\"materials\": [{\"kind\": \"other\", \"className\": \"Shellac\"}]}",
       "materials[0]: missing key \"classId\" (a material of kind \"other\" needs its class)"},
      {"{\"materials\": [{\"diffuse\": [1, 1]}]}", "materials[0].diffuse: expected three numbers [r, g, b]"},
      {"{\"maps\": [{\"kind\": \"other\", \"name\": \"n\"}]}",
       "maps[0]: missing key \"classId\" (a map of kind \"other\" needs its class)"},
  };
  // The whole message is compared, so a change of wording in the loader or in the JSON library's
  // syntax errors has to be followed in the table.
  for (const Bad& c : cases) {
    std::string file = Write(c.json);
    host::LoadResult r = host::LoadJsonScene(file);
    EXPECT_FALSE(r.scene.has_value()) << c.json;
    EXPECT_EQ(r.error, file + ": " + c.message) << c.json;
  }
  // A sparse file: refused by its size before anything is read.
  std::string huge = Write("{}", "scenes/huge.json");
  // One byte over the limit: 4 << 30 is 4294967296 bytes, or 4096 MiB. The uintmax_t operand keeps
  // the shift from overflowing a 32-bit int.
  fs::resize_file(huge, (uintmax_t{4} << 30) + 1);
  EXPECT_EQ(host::LoadJsonScene(huge).error, huge + ": the scene file is larger than 4096 MiB");
  std::string missing = (dir_ / "none.json").string();
  EXPECT_EQ(host::LoadJsonScene(missing).error, missing + ": cannot read the scene file: No such file or directory");
}

// Leaves out as many keys as possible and checks what the loader fills in, beside a few given
// values that must win over the derived ones.
TEST_F(SceneFile, DefaultsAndDerivedValues) {
  std::string file = Write(R"({
    "nodes": [{"name": "A", "mesh": 0, "children": [1]}, {"name": "B"}, {"name": "C", "kind": "light"}],
    "meshes": [{"verts": [[0, 0, 0]], "faces": [{"v": [0, 0, 0]}], "tverts": [[0.5, 0.25]], "tvFaces": [[0, 0, 0]]}],
    "materials": [
      {"name": "plain"},
      {"name": "tga", "subTexmaps": [null, 0]},
      {"name": "png", "subTexmaps": [1]},
      {"name": "noise only", "subTexmaps": [2]},
      {"name": "given", "subTexmaps": [0], "requirements": 4, "mapEnabled": [false]},
      {"name": "blend", "kind": "blend", "blendAmount": 0.3}
    ],
    "maps": [
      {"name": "t", "file": "tex/a.TGA"},
      {"name": "p", "file": "p.png"},
      {"kind": "other", "classId": ["0x234", 0], "className": "Noise"}
    ]})");
  host::LoadResult r = host::LoadJsonScene(file);
  ASSERT_TRUE(r.scene) << r.error;
  const host::SceneData& s = *r.scene;
  // With no "fileName" or "filePath" key, the scene takes the name and full path of the JSON file
  // itself.
  EXPECT_EQ(s.fileName, L"scene.json");
  EXPECT_EQ(s.filePath, fs::path(file).wstring());
  EXPECT_EQ(s.time, 0);
  EXPECT_EQ(s.roots, (std::vector<int>{0, 2}));  // nodes that are no node's child
  // Without a "kind", a node that names a mesh becomes a mesh node (A) and one that does not
  // becomes a helper (B).
  EXPECT_EQ(s.nodes[0].kind, host::NodeData::Kind::Mesh);
  EXPECT_EQ(s.nodes[1].kind, host::NodeData::Kind::Helper);
  // A texture vertex may have two numbers; the third coordinate becomes 0.
  EXPECT_EQ(s.meshes[0].tverts[0], Point3(0.5f, 0.25f, 0.0f));

  // One value for each material, in file order. "tga" refers to map 0, whose extension is in
  // capitals, and "png" to map 1. "noise only" gets 0 because its map is no bitmap file. "given"
  // uses map 0 as well, but its explicit 4 replaces the derived value.
  const uint32_t requirements[] = {0, 0x10010, 0x10, 0, 4, 0};
  for (size_t i = 0; i < std::size(requirements); ++i)
    EXPECT_EQ(s.materials[i].requirements, requirements[i]) << i;
  // Derived from subTexmaps [null, 0]: a slot without a map is off, a slot with one is on.
  EXPECT_EQ(s.materials[1].mapEnabled, (std::vector<bool>{false, true}));
  // The given list wins, although the slot does hold a map.
  EXPECT_EQ(s.materials[4].mapEnabled, std::vector<bool>{false});
  // The kind "blend" alone supplies the class id and class name; the file gives neither.
  EXPECT_EQ(s.materials[5].classA, 0x250u);
  EXPECT_EQ(s.materials[5].className, L"Blend");
  // Class id parts can be hexadecimal strings as well as numbers: "0x234" is read as 0x234.
  EXPECT_EQ(s.maps[2].classA, 0x234u);
  EXPECT_EQ(s.maps[0].classA, 0x240u);
}

// Relative paths start at the scene file's folder, with backslashes taken as separators and "."
// and ".." folded away. Drive, server and root paths stay as written. The test creates none of
// these textures, so a path has to resolve without its file existing.
TEST_F(SceneFile, TexturePathsAreResolvedAgainstTheSceneFile) {
  // Backslashes are escaped twice, once for C++ and once for JSON: eight in the source are four in
  // the file and two in the loaded path.
  const std::pair<const char*, std::string> cases[] = {
      {"textures/rock.tga", (dir_ / "scenes" / "textures" / "rock.tga").string()},
      {"..\\\\tex\\\\a.tga", (dir_ / "tex" / "a.tga").string()},
      {"./b.tga", (dir_ / "scenes" / "b.tga").string()},
      {"C:\\\\tex\\\\a.tga", "C:\\tex\\a.tga"},
      {"\\\\\\\\server\\\\a.tga", "\\\\server\\a.tga"},
      {"/abs/a.tga", "/abs/a.tga"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    std::string file = Write(std::string("{\"maps\": [{\"file\": \"") + in + "\"}]}");
    host::LoadResult r = host::LoadJsonScene(file);
    ASSERT_TRUE(r.scene) << r.error;
    EXPECT_EQ(platform::ToUtf8(r.scene->maps[0].file), out) << in;
  }
}

TEST_F(SceneFile, TheExampleSceneThroughTheHostInterface) {
  const std::string file = std::string(MORVATH_EXAMPLES_DIR) + "/level1.json";
  host::LoadResult r = host::LoadScene(file, {});
  ASSERT_TRUE(r.scene) << r.error;
  // The scene data is moved into the host scene, so r.scene must not be read from here on.
  host::HostScene scene(std::move(*r.scene));
  EXPECT_EQ(scene.app().GetCurFileName().str(), L"level1.max");

  // Collects names in the order EnumTree visits the nodes; returning TREE_CONTINUE lets the walk
  // go on to the next one.
  struct Names : ITreeEnumProc {
    std::vector<std::wstring> names;
    int callback(INode* n) override { return names.push_back(n->GetName()), TREE_CONTINUE; }
  } names;
  scene.expInterface()->theScene->EnumTree(&names);
  EXPECT_EQ(names.names, (std::vector<std::wstring>{L"Level", L"Rock", L"Camera01", L"Sun"}));

  INode* rock = scene.node(1);
  EXPECT_EQ(scene.node(2)->EvalWorldState(0).obj->CanConvertToType(triObjectClassID), 0);
  Object* obj = rock->EvalWorldState(0).obj;
  // Has to be an ASSERT: the static_cast to TriObject below is valid only if the object can be
  // converted.
  ASSERT_NE(obj->CanConvertToType(triObjectClassID), 0);
  Mesh& mesh = static_cast<TriObject*>(obj->ConvertToType(0, triObjectClassID))->GetMesh();
  EXPECT_EQ(mesh.getNumVerts(), 8);
  EXPECT_EQ(mesh.getNumFaces(), 12);
  EXPECT_EQ(mesh.getNumTVerts(), 4);
  // Face 11 is the last of the 12, so a face list that was cut short or shifted would show here.
  EXPECT_EQ(mesh.faces[11].getSmGroup(), 32u);
  EXPECT_EQ(mesh.getFaceMtlIndex(11), 1);
  // The point stands on the left of the matrix, the row vector convention, in which row 3 of a
  // transform holds the translation.
  EXPECT_EQ(mesh.getVert(6) * rock->GetObjTMAfterWSM(0), Point3(1, 1, 2));

  Mtl* multi = rock->GetMtl();
  // Stops the test before GetSubMtl(0) and GetSubMtl(1) are used on a material with fewer slots.
  ASSERT_EQ(multi->NumSubMtls(), 2);
  Mtl* stone = multi->GetSubMtl(0);
  ASSERT_EQ(stone->ClassID(), STANDARD_MATERIAL_CLASS_ID);
  EXPECT_EQ(stone->Requirements(0), 0x10010u);
  Texmap* map = stone->GetSubTexmap(1);
  ASSERT_NE(map, nullptr);
  // The cast to BitmapTex below relies on this class check.
  ASSERT_EQ(map->ClassID(), BITMAP_TEXTURE_CLASS_ID);
  fs::path texture = static_cast<BitmapTex*>(map)->GetMapName();
  EXPECT_TRUE(texture.is_absolute());
  // Compares the files themselves rather than the path text, so a different spelling of the same
  // path passes. Both files must exist.
  EXPECT_TRUE(fs::equivalent(texture, fs::path(MORVATH_EXAMPLES_DIR) / "textures" / "rock.tga"));
  // The texture is the 24-bit uncompressed true-colour image the exporters read.
  std::ifstream tga(texture, std::ios::binary);
  // A TGA header is 18 bytes: byte 2 is the image type, where 2 means uncompressed true colour,
  // and byte 16 is the bits per pixel. Starting from zeros makes a failed read fail both checks
  // below.
  unsigned char header[18] = {};
  tga.read(reinterpret_cast<char*>(header), sizeof header);
  EXPECT_EQ(header[2], 2);
  EXPECT_EQ(header[16], 24);
  Mtl* moss = multi->GetSubMtl(1);
  EXPECT_EQ(moss->Requirements(0), 0x8u);
  EXPECT_EQ(static_cast<StdMat*>(moss)->GetTransparencyType(), 1);
}

// Fills a scene with values that a text format easily spoils, saves it, loads it and compares. It
// must also be a valid scene, since SaveJsonScene refuses others.
TEST_F(SceneFile, WritesAndReadsBackWithoutLoss) {
  host::SceneData s;
  // Non-ASCII letters here, and quotes and backslashes in the path below, test both the UTF-8
  // conversion and the JSON escaping.
  s.fileName = L"h\u00E9ro.max";
  s.filePath = L"C:\\scenes\\\"quoted\"\\h\u00E9ro.max";
  s.time = -4800;
  host::MeshData m;
  // Values that need care in decimal text: a very small one, the largest float, and 1/3, which
  // needs nine significant digits. 16777217 is 2^24 + 1 and is already rounded to 16777216 as a
  // float.
  const float tricky[] = {0.1f, 1e-30f, 3.4028235e38f, -2.5f, 16777217.0f, 1.0f / 3.0f};
  // Each vertex takes three neighbouring values, so six values give four vertices, starting at
  // indices 0 to 3.
  for (size_t i = 0; i + 2 < std::size(tricky); ++i) m.verts.emplace_back(tricky[i], tricky[i + 1], tricky[i + 2]);
  host::FaceData f;
  // Upper limits on purpose: vertex 3 is the last of four, smGroup has all 32 bits set, and 65535
  // is the largest matId the loader accepts.
  f.v[0] = 0, f.v[1] = 1, f.v[2] = 3, f.smGroup = 0xFFFFFFFFu, f.matId = 65535;
  m.faces = {f};
  m.tverts = {{0.1f, 0.9f, 0.0f}};
  // One entry for the one mesh face: the loader refuses texture faces whose count differs from the
  // mesh's faces.
  m.tvFaces = {{0, 0, 0}};
  m.cverts = {{1, 0.5f, 0}};
  m.cvFaces = {{0, 0, 0}};
  s.meshes.push_back(m);
  // This variable hides namespace std as a plain name, but std:: still works further down because
  // a name before :: is looked up only among namespaces, types and templates.
  host::MaterialData std;
  std.name = L"Stone";
  std.requirements = 0x1000C;
  std.ambient = Color(0.1f, 0.2f, 0.3f);
  std.selfIllumColorOn = true;
  std.selfIllumColor = Color(1, 1, 1);
  std.shininess = 0.7f, std.shinStrength = 0.05f, std.opacityFalloff = 0.3f, std.transparencyType = 7;
  // Three flags for two map slots: the lists may differ in length, and each must come back with
  // its own.
  std.mapEnabled = {true, false, true};
  std.subTexmaps = {-1, 0};
  host::MaterialData other;
  other.kind = host::MaterialData::Kind::Other;
  // classB is above 0x7FFFFFFF, so it survives only if it is handled as unsigned.
  other.classA = 0x12345678u, other.classB = 0x9ABCDEF0u;
  other.className = L"Shellac";
  other.blendAmount = 0.25f;
  // Material 1 contains material 0 and an empty slot (-1). Material 0 has no sub-materials, so
  // there is no cycle to refuse.
  other.subMaterials = {0, -1};
  s.materials = {std, other};
  host::MapData bitmap;
  bitmap.name = L"Rock";
  // A drive path, which the loader leaves alone; a relative one would come back resolved against
  // the folder of a.json and fail the comparison.
  bitmap.file = L"G:\\test\\tga\\rock.tga";
  s.maps = {bitmap};
  host::NodeData a;
  a.name = L"A";
  a.kind = host::NodeData::Kind::Mesh;
  a.mesh = 0;
  a.material = 1;
  a.hidden = true;
  a.wireColor = 0xFF00FF00u;
  a.transform[3] = Point3(0.1f, -0.2f, 1e10f);
  a.children = {1};
  host::NodeData b;
  // The tab cannot stand raw in a JSON string, so the writer has to escape it.
  b.name = L"B\tC";
  b.kind = host::NodeData::Kind::Camera;
  s.nodes = {a, b};
  s.roots = {0};

  const std::string first = (dir_ / "a.json").string(), second = (dir_ / "b.json").string();
  // An empty string means success; otherwise the result is the error message.
  ASSERT_EQ(host::SaveJsonScene(s, first), "");
  host::LoadResult r = host::LoadJsonScene(first);
  ASSERT_TRUE(r.scene) << r.error;
  const host::SceneData& t = *r.scene;
  EXPECT_EQ(t.fileName, s.fileName);
  EXPECT_EQ(t.filePath, s.filePath);
  EXPECT_EQ(t.time, s.time);
  EXPECT_EQ(t.roots, s.roots);
  // Compares bits, not values, so a float that is off in its last place fails, and so would a zero
  // that lost its sign.
  for (size_t i = 0; i < m.verts.size(); ++i)
    EXPECT_EQ(std::memcmp(&t.meshes[0].verts[i], &m.verts[i], sizeof(Point3)), 0) << i;
  EXPECT_EQ(t.meshes[0].faces[0].smGroup, 0xFFFFFFFFu);
  EXPECT_EQ(t.meshes[0].faces[0].matId, 65535);
  EXPECT_EQ(t.meshes[0].cverts[0], Point3(1, 0.5f, 0));
  EXPECT_EQ(t.materials[0].requirements, 0x1000Cu);
  EXPECT_EQ(t.materials[0].mapEnabled, std.mapEnabled);
  EXPECT_EQ(t.materials[0].subTexmaps, std.subTexmaps);
  EXPECT_EQ(t.materials[0].transparencyType, 7);
  EXPECT_TRUE(t.materials[0].selfIllumColorOn);
  EXPECT_EQ(t.materials[1].kind, host::MaterialData::Kind::Other);
  EXPECT_EQ(t.materials[1].classA, 0x12345678u);
  EXPECT_EQ(t.materials[1].classB, 0x9ABCDEF0u);
  EXPECT_EQ(t.materials[1].className, L"Shellac");
  EXPECT_EQ(t.materials[1].subMaterials, other.subMaterials);
  EXPECT_EQ(t.materials[1].blendAmount, 0.25f);
  EXPECT_EQ(t.maps[0].file, bitmap.file);
  EXPECT_EQ(t.nodes[0].wireColor, 0xFF00FF00u);
  EXPECT_TRUE(t.nodes[0].hidden);
  EXPECT_EQ(t.nodes[0].transform[3], a.transform[3]);
  EXPECT_EQ(t.nodes[1].name, L"B\tC");
  EXPECT_EQ(t.nodes[1].kind, host::NodeData::Kind::Camera);

  // Writing what was read gives the same file again.
  ASSERT_EQ(host::SaveJsonScene(t, second), "");
  // This also reaches fields without a check of their own above, such as shininess: a value
  // altered by reading would normally be written differently the second time.
  EXPECT_EQ(test_support::ReadFile(first), test_support::ReadFile(second));
}

// A refused save must leave an existing file untouched, so the scene has to be checked before the
// output is replaced.
TEST_F(SceneFile, WritingRefusesInvalidScenesAndKeepsTheOldFile) {
  const std::string out = Write("old", "out.json");
  host::SceneData s;
  s.roots = {3};
  EXPECT_EQ(host::SaveJsonScene(s, out), out + ": the scene is not valid: roots[0]: node index 3 out of range (0 nodes)");
  EXPECT_EQ(test_support::ReadFile(out), "old");
  const std::string noDir = (dir_ / "missing" / "out.json").string();
  // An empty scene is valid, so only the missing folder can make this fail. The test fixes the
  // start of the message and leaves the system's reason open.
  EXPECT_EQ(host::SaveJsonScene(host::SceneData{}, noDir).rfind(noDir + ": cannot write: ", 0), 0u);

  // JSON has no NaN or infinity: such a scene (an interchange file can hold one)
  // is refused by the path of the value, and the old file stays.
  host::SceneData nan;
  nan.nodes.resize(1);
  nan.roots = {0};
  nan.materials.resize(1);
  nan.nodes[0].material = 0;
  nan.materials[0].diffuse.g = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(host::SaveJsonScene(nan, out),
            out + ": materials[0].diffuse: NaN or infinity cannot be written in a JSON scene file");
  // The NaN in the material is still there, yet the node is the one reported: nodes are checked
  // before materials. The path names the transform row, not the component.
  nan.nodes[0].transform[3].z = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(host::SaveJsonScene(nan, out),
            out + ": nodes[0].transform[3]: NaN or infinity cannot be written in a JSON scene file");
  EXPECT_EQ(test_support::ReadFile(out), "old");
}

TEST_F(SceneFile, OtherExtensionsGoToTheImporter) {
  // Whether or not this build has the importer, a missing file is an error
  // that names it, and nothing is read as JSON.
  std::string file = (dir_ / "missing.obj").string();
  host::LoadResult r = host::LoadScene(file, {});
  EXPECT_FALSE(r.scene.has_value());
  EXPECT_EQ(r.error.rfind(file + ": ", 0), 0u) << r.error;
  // The extension is matched without regard to case, and "{}" is a complete scene because no
  // top-level key is required.
  std::string upper = Write("{}", "scenes/UPPER.JSON");
  EXPECT_TRUE(host::LoadScene(upper, {}).scene.has_value());
}

}  // namespace

namespace {

// The fast reader and the document reader agree: on every input below the
// loader gives exactly what the document reader alone gives, scene for scene
// (compared through the scene's binary form) and error for error. The inputs
// are the forms where the two parsers could part: number forms, escapes,
// byte order mark, duplicate keys, null and -1 references, batches cut at
// element boundaries.
TEST_F(SceneFile, FastReaderAndDocumentReaderAgree) {
  // Joins the pieces that Encode hands over into one string. Comparing these bytes covers whatever
  // the binary form holds, without a list of fields here.
  auto encoded = [](const host::LoadResult& r) {
    std::string bytes;
    host::wire::Encode(r, [&](const void* d, size_t n) {
      bytes.append(static_cast<const char*>(d), n);
      return true;
    });
    return bytes;
  };
  // Mixes number forms on purpose: 1e0, a negative zero, a hexadecimal string, and 2.0 where an
  // integer is wanted.
  const std::string mesh =
      "\"meshes\": [{\"verts\": [[0, 0, 0], [1.0, 0, 0], [0, 1e0, -0.0]], \"faces\": [{\"v\": [0, 1, 2], "
      "\"smGroup\": \"0x10\", \"matId\": 2.0}], \"tverts\": [[0.5, 0.25]], \"tvFaces\": [[0, 0, 0]]}]";
  // Large enough that the faces array is cut into several batches.
  std::string many = "{\"meshes\": [{\"verts\": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], \"faces\": [";
  // Every face gets a different smGroup, so a batch that was lost, repeated or put in the wrong
  // place changes the encoded scene.
  for (int i = 0; i < 40000; ++i) many += std::string(i ? ", " : "") + "{\"v\": [0, 1, 2], \"smGroup\": " + std::to_string(i) + "}";
  const std::string manyGood = many + "]}]}";
  // The break sits in the middle of the text, thousands of faces in, so the error has to come out
  // the same even when it lies far beyond the start of the array.
  const std::string manyBad = many.substr(0, many.size() / 2) + ", , " + many.substr(many.size() / 2) + "]}]}";
  struct Case {
    std::string text;
    bool fast;  // the fast reader reads it itself (else it defers to the document reader)
  };
  // The two large floats lie on either side of the limit. 3.402823567e38 is slightly above the
  // largest float but still rounds down to it, so the fast reader takes it; 3.5e38 does not fit,
  // so it defers.
  const Case cases[] = {
      {"{" + mesh + ", \"nodes\": [{\"name\": \"A\", \"mesh\": 0}]}", true},
      {"\xEF\xBB\xBF{" + mesh + ", \"nodes\": [{\"mesh\": 0, \"kind\": \"mesh\"}], \"roots\": [0]}", true},
      {"{\"nodes\": [{\"mesh\": -1}]}", true},  // a mesh node without a mesh: refused by Validate
      {"{\"nodes\": [{\"mesh\": null, \"material\": -1}]}", true},
      {"{\"nodes\": [{\"name\": \"caf\\u00e9 \\\"q\\\"\", \"kind\": \"light\"}], \"fil\\u0065Name\": \"x\"}", true},
      {"{\"time\": -2147483648.0, \"fileName\": \"f\", \"filePath\": \"/p\", \"version\": 1e0}", true},
      {"{\"version\": 1, \"format\": \"morvath-scene\"}", true},
      {"{\"materials\": [{\"kind\": \"other\", \"classId\": [\"#3\", 4], \"className\": \"X\", \"subTexmaps\": [0, "
       "null]}], \"maps\": [{\"file\": \"t/a.TGA\"}]}",
       true},
      {"{\"materials\": [{\"kind\": \"blend\", \"blendAmount\": 3.402823567e38, \"requirements\": 4}]}", true},
      {manyGood, true},
      {"{\"nodes\": [{\"name\": \"a\", \"name\": \"b\"}]}", false},  // the last of a repeated key counts
      {"{\"time\": 1, \"time\": 2}", false},
      {"{\"time\": 12345678901234567890}", false},
      {"{\"time\": 1e400}", false},
      {"{\"materials\": [{\"shininess\": 3.5e38}]}", false},
      {"{\"nodes\": [{\"transform\": [[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 2]]}]}", false},
      {"{\"nodes\": [{\"name\": \"x\", \"n\\u0061me\": \"y\"}]}", false},
      {"{\"nodes\": [], }", false},
      {"{\"nodes\": [1,]}", false},
      {"{\"roots\": [[[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]]]}", false},
      {"{\"maps\": [{\"name\": \"\xC3\x28\"}]}", false},
      {"{} {}", false},
      {"[]", false},
      {"", false},
      {manyBad, false},
  };
  for (const Case& c : cases) {
    // Cuts the text to 120 characters, since the generated cases run to more than a megabyte.
    SCOPED_TRACE(c.text.substr(0, 120));
    const std::string file = Write(c.text);
    const host::LoadResult loaded = host::LoadJsonScene(file);
    // Gets the same path as the loader, because the path appears in error messages and is the base
    // for relative textures such as "t/a.TGA".
    const host::LoadResult document = host::scene_json::LoadDom(file, c.text);
    EXPECT_EQ(loaded.error, document.error);
    // Stops here on a mismatch, as the scene comparisons below assume that both readers accepted
    // or both refused.
    ASSERT_EQ(loaded.scene.has_value(), document.scene.has_value());
    const std::string expected = encoded(document);
    if (loaded.scene) {
      // EXPECT_TRUE on the comparison keeps a failure from printing both binary strings.
      EXPECT_TRUE(encoded(loaded) == expected) << "the loaded scene differs from the document reader's";
    }
    // The reader is given kPadding extra bytes after the text, while the size passed below counts
    // only the text itself.
    std::string padded = c.text + std::string(host::scene_json::kPadding, ' ');
    host::LoadResult fast;
    // Either exception means the fast reader produced no scene, so fast.scene stays empty and the
    // check below compares that with c.fast. An exception of another type fails the test.
    try {
      fast.scene = host::scene_json::ReadFast(padded.data(), c.text.size(), file);
    } catch (const host::scene_json::SceneError&) {
    } catch (const host::scene_json::Unreadable&) {
    }
    EXPECT_EQ(fast.scene.has_value(), c.fast);
    // Both are needed: ReadFast does not validate, so for the node with "mesh": -1 it returns a
    // scene while the document reader refuses the file.
    if (fast.scene && document.scene) {
      EXPECT_TRUE(encoded(fast) == expected) << "the fast reader's scene differs from the document reader's";
    }
  }
}

}  // namespace

// ImportScene on small scene files written by the tests: nodes, welded meshes,
// smoothing groups, materials, maps and textures, and refused input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "host/scene_loader.h"
#include "import_internal.h"
#include "platform/hooks.h"
#include "scene_files.h"

namespace {

namespace fs = std::filesystem;
using host::FaceData;
using host::LoadOptions;
using host::MaterialData;
using host::MeshData;
using host::NodeData;
using host::SceneData;
using import_test::TempDir;

// Imports `path` in this process and returns the scene by value. A failed import marks the test as
// failed with the loader's error, but the test goes on with an empty SceneData. Callers therefore
// assert sizes or index with at() before they use what came back. Tests that need the other fields
// of LoadResult call ImportScene themselves.
host::SceneData Load(const std::string& path, const LoadOptions& options = {}) {
  host::LoadResult r = host::ImportScene(path, options);
  if (!r.scene) ADD_FAILURE() << r.error;
  // The result is local, so its scene can be moved out instead of copying the meshes.
  return r.scene ? std::move(*r.scene) : SceneData();
}

// Searches in node order, so the first of several nodes with the same name is returned. The
// pointer leads into `s.nodes`: the scene must outlive it and its node list must not change. A
// missing name both fails the test and gives null, so callers still need an ASSERT_NE before they
// dereference.
const NodeData* FindNode(const SceneData& s, const std::wstring& name) {
  for (const NodeData& n : s.nodes)
    if (n.name == name) return &n;
  ADD_FAILURE() << "no node " << platform::ToUtf8(name);
  return nullptr;
}

// Gives a braced list a type inside EXPECT_EQ. A macro splits its arguments at commas that only
// braces enclose; the parentheses of this call protect them, and the parameter type turns each
// inner {x, y, z} into a Point3. Triples does the same for index triples.
std::vector<Point3> Points(std::initializer_list<Point3> p) { return p; }
std::vector<std::array<uint32_t, 3>> Triples(std::initializer_list<std::array<uint32_t, 3>> t) { return t; }

// Keeps only the vertex indices of the faces, in face order and corner order, so one comparison
// covers connectivity and winding. Smoothing groups and material IDs are dropped here and checked
// separately.
std::vector<std::array<uint32_t, 3>> Corners(const MeshData& m) {
  std::vector<std::array<uint32_t, 3>> out;
  for (const FaceData& f : m.faces) out.push_back({f.v[0], f.v[1], f.v[2]});
  return out;
}
// One smoothing group mask per face, in face order; 0 stands for a faceted face that is smoothed
// with no neighbour.
std::vector<uint32_t> Groups(const MeshData& m) {
  std::vector<uint32_t> out;
  for (const FaceData& f : m.faces) out.push_back(f.smGroup);
  return out;
}

// Rows 0 to 2 of a node's transform are the host directions of its local x, y and z, scale
// included, and row 3 is its position. The tolerance is an absolute 1e-6 per number, which leaves
// room for rounding in the up-axis turn but not for a wrong sign or a swapped axis.
void ExpectRows(const NodeData& n, const std::array<Point3, 4>& rows) {
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(n.transform[r][k], rows[r][k], 1e-6) << "row " << r << " column " << k;
}

// The host's frame of a scene stored Y up: x stays, y becomes z, z becomes -y.
const std::array<Point3, 3> kYUpAxes = {Point3(1, 0, 0), Point3(0, 0, 1), Point3(0, -1, 0)};

// ---- OBJ with MTL: welding, texture faces, material IDs, materials ----------

// A quad of two triangles, each with its own material; its shared corner 1 has
// texture coordinate 1 in the first triangle and 5 in the second.
struct QuadObj {
  // Declared first, so the folder exists before the constructor body writes into it and is
  // destroyed after the other members.
  TempDir dir;
  std::string obj, drive;
  // Lays out two folders: `scene` with the OBJ, its MTL and one texture, and `drive_c`, which
  // stands in for drive C:. Between them the map paths cover a relative path with a backslash, a
  // path with a drive letter and a file that does not exist, since glow.jpg is never written.
  QuadObj() {
    drive = (dir.path() / "drive_c").string();
    // The images hold plain text. These tests leave texture conversion off, so an image only has
    // to exist for its path to be resolved; a test that turned conversion on could not use them.
    dir.Write("drive_c/art/bump.png", "not read");
    dir.Write("scene/tex/red.png", "not read");
    // Red sets ambient, specular, exponent and opacity, while Blue leaves them out, so Blue shows
    // what the importer assumes when a line is missing. Only Blue has an emissive colour and an
    // emissive map.
    dir.Write("scene/quad.mtl",
              "newmtl Red\nKa 0.1 0.1 0.1\nKd 1 0 0\nKs 0.5 0.5 0.5\nNs 25\nd 0.5\n"
              "map_Kd tex\\red.png\nmap_bump C:\\art\\bump.png\n"
              "newmtl Blue\nKd 0 0 1\nKe 0.2 0.2 0.2\nmap_Ke glow.jpg\n");
    // Indices in OBJ count from 1. Both triangles use positions 1 and 3; position 3 keeps texture
    // coordinate 3 in both, but position 1 is paired with 1 and then with 5. Positions and texture
    // coordinates must therefore be welded separately.
    obj = dir.Write("scene/quad.obj",
                    "mtllib quad.mtl\no Quad\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvt 0.5 0.5\n"
                    "usemtl Red\nf 1/1 2/2 3/3\nusemtl Blue\nf 1/5 3/3 4/4\n");
    // The mapping belongs to the platform layer and not to this object, so it stays in force for
    // later tests until ClearDrives is called.
    platform::SetDrive('C', drive);
  }
  // The destructor body runs before the members are destroyed, so the drive mapping is dropped
  // while its folder still exists, and no later test sees a C: that points to a deleted folder.
  ~QuadObj() { platform::ClearDrives(); }
};

TEST(ImportObj, WeldsPositionsAndKeepsTextureFacesApart) {
  QuadObj files;
  SceneData s = Load(files.obj);
  // An assertion that ends the test, because the lines below index the first node directly.
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.roots, std::vector<int>{0});
  const NodeData& n = s.nodes[0];
  EXPECT_EQ(n.name, L"Quad");
  ASSERT_EQ(n.kind, NodeData::Kind::Mesh);
  ExpectRows(n, {kYUpAxes[0], kYUpAxes[1], kYUpAxes[2], Point3(0, 0, 0)});

  const MeshData& m = s.meshes[static_cast<size_t>(n.mesh)];
  // Vertices stay in the file's own coordinates. The turn from Y up to Z up is held in the node's
  // rows, checked above, and is not baked into the mesh.
  EXPECT_EQ(m.verts, Points({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}));
  // The second triangle reuses indices 0 and 2 of the first. Had the differing texture coordinate
  // split the shared corner, there would be a fifth vertex here.
  EXPECT_EQ(Corners(m), Triples({{0, 1, 2}, {0, 2, 3}}));
  EXPECT_EQ(m.faces[0].matId, 0);
  EXPECT_EQ(m.faces[1].matId, 1);
  // Texture vertices are numbered by first use. The first triangle brings (0,0), (1,0) and (1,1)
  // as 0 to 2. The second brings OBJ coordinate 5, (0.5,0.5), as 3, reuses 2 for its corner 3/3
  // and brings (0,1) as 4. That gives the texture faces (0,1,2) and (3,2,4) below.
  EXPECT_EQ(m.tverts, Points({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.5f, 0.5f, 0}, {0, 1, 0}}));
  EXPECT_EQ(m.tvFaces, Triples({{0, 1, 2}, {3, 2, 4}}));
  EXPECT_TRUE(m.cverts.empty());
  EXPECT_EQ(Groups(m), (std::vector<uint32_t>{1, 1}));  // coplanar: one smooth region

  // Two materials: a multi/sub-object material over them, in ID order.
  const MaterialData& multi = s.materials[static_cast<size_t>(n.material)];
  EXPECT_EQ(multi.kind, MaterialData::Kind::Multi);
  EXPECT_EQ(multi.classA, 0x200u);
  ASSERT_EQ(multi.subMaterials.size(), 2u);
  // Two lookups are needed: a face's matId selects an entry of subMaterials, and that entry is an
  // index into the scene's material list. Face 0 with ID 0 thus ends at Red and face 1 with ID 1
  // at Blue.
  EXPECT_EQ(s.materials[static_cast<size_t>(multi.subMaterials[0])].name, L"Red");
  EXPECT_EQ(s.materials[static_cast<size_t>(multi.subMaterials[1])].name, L"Blue");
  // The multi material carries requirement flags of its own. Here they equal Red's 0x18, not
  // Blue's 0x10; the next test checks both values.
  EXPECT_EQ(multi.requirements, s.materials[static_cast<size_t>(multi.subMaterials[0])].requirements);
}

// Compares the two sub-materials field by field with the lines of quad.mtl. Red proves that given
// values arrive, Blue what holds when a line is absent.
TEST(ImportObj, MaterialValuesAndMapsBecomeStandardMaterials) {
  QuadObj files;
  SceneData s = Load(files.obj);
  const MaterialData& multi = s.materials[static_cast<size_t>(s.nodes.at(0).material)];
  const MaterialData& red = s.materials[static_cast<size_t>(multi.subMaterials.at(0))];
  const MaterialData& blue = s.materials[static_cast<size_t>(multi.subMaterials.at(1))];
  const fs::path scene = files.dir.path() / "scene";
  // Follows a map slot to its MapData: the slot selects an entry of subTexmaps, and that entry is
  // an index into the scene's maps. A slot beyond the list and a negative entry both mean that the
  // slot has no map, and both give null. The pointer is valid as long as the scene.
  auto map = [&](const MaterialData& m, int slot) -> const host::MapData* {
    if (static_cast<size_t>(slot) >= m.subTexmaps.size() || m.subTexmaps[static_cast<size_t>(slot)] < 0) return nullptr;
    return &s.maps[static_cast<size_t>(m.subTexmaps[static_cast<size_t>(slot)])];
  };

  EXPECT_EQ(red.classA, 2u);
  EXPECT_FLOAT_EQ(red.ambient.r, 0.1f);
  EXPECT_FLOAT_EQ(red.diffuse.r, 1.0f);
  EXPECT_FLOAT_EQ(red.diffuse.b, 0.0f);
  EXPECT_FLOAT_EQ(red.specular.g, 0.5f);
  // Ns 25 is held as a fraction of 100, hence 0.25.
  EXPECT_FLOAT_EQ(red.shininess, 0.25f);  // exponent 25 -> power 25
  EXPECT_FLOAT_EQ(red.shinStrength, 1.0f);
  EXPECT_EQ(red.transparencyType, 2);     // filter
  // From the line d 0.5. Together with Blue, which has no d line and gets 0, this fits a falloff
  // of 1 - d: full opacity is 0, not 1.
  EXPECT_FLOAT_EQ(red.opacityFalloff, 0.5f);
  EXPECT_EQ(red.requirements, 0x18u);     // texture coordinates, transparent; PNG is no colour map
  EXPECT_FALSE(red.selfIllumColorOn);
  ASSERT_NE(map(red, 1), nullptr);
  EXPECT_EQ(map(red, 1)->name, L"red");
  // The backslash of the MTL line has become a path separator, and the relative name is resolved
  // against the scene's folder.
  EXPECT_EQ(map(red, 1)->file, (scene / "tex/red.png").wstring());
  ASSERT_NE(map(red, 8), nullptr);  // bump through the drive map
  EXPECT_EQ(map(red, 8)->file, (fs::path(files.drive) / "art/bump.png").wstring());
  // The enabled flags run parallel to the slots. Slot 5 must exist but be off, as Red has no
  // map_Ke line; at() would throw if the list were too short.
  EXPECT_TRUE(red.mapEnabled.at(1) && red.mapEnabled.at(8) && !red.mapEnabled.at(5));

  // The Ke line turns self-illumination on and sets its colour. Red has no such line, and its flag
  // is checked to be off above.
  EXPECT_TRUE(blue.selfIllumColorOn);
  EXPECT_FLOAT_EQ(blue.selfIllumColor.g, 0.2f);
  EXPECT_FLOAT_EQ(blue.opacityFalloff, 0.0f);
  // Blue has a map, so it asks for texture coordinates (0x10). It lacks the 0x08 that transparency
  // adds to Red's 0x18.
  EXPECT_EQ(blue.requirements, 0x10u);
  ASSERT_NE(map(blue, 5), nullptr);  // missing: left where it was looked for first
  EXPECT_EQ(map(blue, 5)->file, (scene / "glow.jpg").wstring());
  // Blue's only map is the emissive one, so the diffuse slot must stay empty and not pick up Red's
  // texture.
  EXPECT_EQ(map(blue, 1), nullptr);
}

// What the format reads besides the scene file is a file the outputs depend on.
TEST(ImportObj, MaterialLibraryIsAFileRead) {
  QuadObj files;
  // Calls the importer directly, since Load returns only the scene and filesRead belongs to the
  // result around it.
  host::LoadResult r = host::ImportScene(files.obj, {});
  ASSERT_TRUE(r.scene) << r.error;
  const std::string mtl = (files.dir.path() / "scene" / "quad.mtl").lexically_normal().string();
  // The list holds paths as text, so the expected path is normalised to the same spelling. A count
  // of exactly 1 also rules out a second entry for a library that was opened more than once.
  EXPECT_EQ(std::count(r.filesRead.begin(), r.filesRead.end(), mtl), 1) << ::testing::PrintToString(r.filesRead);
  // The scene file itself must not be listed: the caller named it and already knows of it.
  EXPECT_EQ(std::count(r.filesRead.begin(), r.filesRead.end(), fs::path(files.obj).lexically_normal().string()), 0);
}

// The current folder belongs to the whole process. It is changed just for the import and put back
// before any assertion can end the test, so later tests and the removal of the temporary folder
// never run from inside it.
TEST(ImportObj, SceneNamedRelativelyStillGivesAbsoluteMapFiles) {
  QuadObj files;
  const fs::path before = fs::current_path();
  fs::current_path(files.dir.path());
  host::LoadResult r = host::ImportScene("scene/quad.obj", {});
  fs::current_path(before);
  ASSERT_TRUE(r.scene) << r.error;
  // The relative name was joined to the folder that was current during the import, so the stored
  // path still holds after the folder has changed back.
  EXPECT_EQ(r.scene->filePath, (files.dir.path() / "scene/quad.obj").wstring());
  std::vector<std::wstring> mapFiles;
  for (const host::MapData& m : r.scene->maps) mapFiles.push_back(m.file);
  const fs::path scene = files.dir.path() / "scene";
  // Maps are listed in the order their materials use them: Red's diffuse map, Red's bump map, then
  // Blue's emissive map. This includes glow.jpg, although no such file exists.
  EXPECT_EQ(mapFiles, (std::vector<std::wstring>{(scene / "tex/red.png").wstring(),
                                                 (fs::path(files.drive) / "art/bump.png").wstring(),
                                                 (scene / "glow.jpg").wstring()}));
}

TEST(ImportObj, NodeWithoutMaterialFileHasNoMaterial) {
  TempDir dir;
  SceneData s = Load(dir.Write("tri.obj", "o Tri\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
  const NodeData* n = FindNode(s, L"Tri");
  ASSERT_NE(n, nullptr);
  // Material indices use -1 for none, and the node then relies on its wire colour, which is
  // 0x999999 for an imported node. The importer must not pass on a default material in place of
  // one the file does not have.
  EXPECT_EQ(n->material, -1);
  EXPECT_EQ(n->wireColor, 0x999999u);
  EXPECT_TRUE(s.materials.empty());
  EXPECT_EQ(Groups(s.meshes.at(0)), std::vector<uint32_t>{0});  // a lone face is faceted
}

// A name is text: bytes that are not UTF-8 become U+FFFD, so the scene can
// still be written as a JSON scene file; a texture path keeps its bytes.
TEST(ImportObj, NamesThatAreNotUtf8BecomeReplacementCharacters) {
  TempDir dir;
  // The escape \xfe ends at the r, which is not a hexadecimal digit, so the name is T, the bytes
  // FF and FE, then ri. Neither byte can occur in UTF-8, and each is replaced on its own, which
  // gives two U+FFFD.
  SceneData s = Load(dir.Write("tri.obj", "o T\xff\xferi\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].name, L"T\xFFFD\xFFFDri");
  // SaveJsonScene returns an error text, so an empty string means success. The inner Write makes
  // an empty file and supplies its path.
  EXPECT_EQ(host::SaveJsonScene(s, dir.Write("out.json", "")), "");
}

// ---- Smoothing groups of whole shapes ------------------------------------------

// A box of eight corners, six sides of two triangles (as in the host's box),
// optionally with one normal per side.
std::string BoxObj(bool normals) {
  // Builds the box as OBJ text with or without normals, so that the same geometry can take both
  // routes to its smoothing groups: normals given by the file, or angles between faces.
  std::string s = "o Box\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n";
  if (normals) s += "vn 0 0 -1\nvn 0 0 1\nvn 0 -1 0\nvn 1 0 0\nvn 0 1 0\nvn -1 0 0\n";
  // Faces 2k and 2k+1 make up side k, and the normals are listed in the same side order, so f / 2
  // + 1 is the OBJ index of a face's normal. Faces 6 and 7, for example, lie at x = 1 and use
  // normal 4, which is (1,0,0). The expected groups below depend on this pairing.
  const int faces[12][3] = {{1, 3, 2}, {1, 4, 3}, {5, 6, 7}, {5, 7, 8}, {1, 2, 6}, {1, 6, 5},
                            {2, 3, 7}, {2, 7, 6}, {3, 4, 8}, {3, 8, 7}, {4, 1, 5}, {4, 5, 8}};
  for (int f = 0; f < 12; ++f) {
    s += "f";
    // An OBJ corner is position/texture/normal; the double slash leaves the texture index out.
    for (int c = 0; c < 3; ++c)
      s += " " + std::to_string(faces[f][c]) + (normals ? "//" + std::to_string(f / 2 + 1) : "");
    s += "\n";
  }
  return s;
}

// A UV sphere as a glTF file: `rings` x `segments`, seam vertices repeated (as
// exporters write them), normals when asked.
std::string SphereGltf(bool normals) {
  // Writes 9 x 17 = 153 vertices. Welding must bring them down to 114: seven inner rings lose one
  // repeated seam vertex each, and each pole keeps one of its 17 copies.
  const int rings = 8, segments = 16;
  std::vector<float> pos, nrm;
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s <= segments; ++s) {
      // Taking s modulo `segments` gives the last column the same angle as column 0, so seam
      // vertices are equal to the bit. Using 2 pi instead of 0 would leave a tiny difference from
      // rounding.
      double th = M_PI * r / rings, ph = 2 * M_PI * (s % segments) / segments;
      float x = static_cast<float>(std::sin(th) * std::cos(ph)), y = static_cast<float>(std::cos(th)),
            z = static_cast<float>(std::sin(th) * std::sin(ph));
      // The sine of M_PI is not exactly zero in floating point, so the bottom pole would come out
      // as a ring of tiny offsets. Setting x and z to 0 makes the copies of each pole identical.
      if (r == 0 || r == rings) x = 0, z = 0;
      pos.insert(pos.end(), {x, y, z});
      // On a unit sphere around the origin a point is also its own normal.
      nrm.insert(nrm.end(), {x, y, z});
    }
  std::vector<uint16_t> idx;
  // A row holds 17 vertices, so ring 1 starts at index 17. The largest index is 152, well inside
  // 16 bits.
  auto at = [&](int r, int s) { return static_cast<uint16_t>(r * (segments + 1) + s); };
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      // Each cell has two triangles, except next to a pole, where two corners coincide and one
      // triangle would have no area. The first ring therefore gives 16 faces, the six inner rings
      // 32 each and the last ring 16: 224 in all, in that order. The smooth angle test relies on
      // this layout.
      if (r > 0) idx.insert(idx.end(), {at(r, s), at(r, s + 1), at(r + 1, s)});
      if (r < rings - 1) idx.insert(idx.end(), {at(r, s + 1), at(r + 1, s + 1), at(r + 1, s)});
    }
  import_test::GltfBuffer b;
  // Each call appends an accessor to the buffer and returns its index for the JSON. When no
  // normals are wanted the index is -1 and the NORMAL attribute is left out altogether.
  int p = b.Floats(pos, "VEC3"), n = normals ? b.Floats(nrm, "VEC3") : -1, i = b.Indices(idx);
  std::string attributes = "\"POSITION\": " + std::to_string(p) + (normals ? ", \"NORMAL\": " + std::to_string(n) : "");
  return "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [0]}], "
         "\"nodes\": [{\"name\": \"Sphere\", \"mesh\": 0}], \"meshes\": [{\"primitives\": [{\"attributes\": {" +
         attributes + "}, \"indices\": " + std::to_string(i) + "}]}], " + b.Json() + "}";
}

// One shape and what it must become: the text to load, the extension under which it is written,
// the node to look up, the vertex count after welding and a function from face index to expected
// group.
struct ShapeCase {
  const char* name;
  const char* file;
  std::function<std::string()> content;
  const wchar_t* node;
  size_t verts;
  // A function instead of a list, so that a rule such as one bit per pair of faces covers any
  // number of faces.
  std::function<uint32_t(size_t face)> group;
};

class ShapeSmoothing : public ::testing::TestWithParam<ShapeCase> {};

// Runs one shape through the import. The vertex count is checked before the groups because
// smoothing works across shared vertices: without welding, neighbouring faces would not be
// connected at all.
TEST_P(ShapeSmoothing, GivesTheExpectedGroups) {
  const ShapeCase& c = GetParam();
  TempDir dir;
  SceneData s = Load(dir.Write(c.file, c.content()));
  const NodeData* n = FindNode(s, c.node);
  ASSERT_NE(n, nullptr);
  const MeshData& m = s.meshes.at(static_cast<size_t>(n->mesh));
  EXPECT_EQ(m.verts.size(), c.verts);  // welded: seams and per-face normals split nothing
  for (size_t f = 0; f < m.faces.size(); ++f) EXPECT_EQ(m.faces[f].smGroup, c.group(f)) << "face " << f;
}

// For the box, 1 << (f / 2) gives faces 0 and 1 the value 1, faces 2 and 3 the value 2, and so on
// up to 32 for faces 10 and 11. The version without normals gives the same result because its
// sides meet at 90 degrees, beyond the default smooth angle. The last argument puts each case's
// name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ShapeSmoothing,
    ::testing::Values(
        // Six hard sides: six regions, a fresh bit each, in side order.
        ShapeCase{"BoxWithNormals", "box.obj", [] { return BoxObj(true); }, L"Box", 8,
                  [](size_t f) { return 1u << (f / 2); }},
        ShapeCase{"BoxWithoutNormals", "box.obj", [] { return BoxObj(false); }, L"Box", 8,
                  [](size_t f) { return 1u << (f / 2); }},
        // 16 x 8 sphere: 2 poles + 7 rings of 16 vertices; one region.
        ShapeCase{"SphereWithNormals", "sphere.gltf", [] { return SphereGltf(true); }, L"Sphere", 114,
                  [](size_t) { return 1u; }},
        ShapeCase{"SphereWithoutNormals", "sphere.gltf", [] { return SphereGltf(false); }, L"Sphere", 114,
                  [](size_t) { return 1u; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Moves the smooth angle to both sides of the angles in the shapes: above the box's 90 degrees
// everything joins, and far below the sphere's steps of 22.5 degrees between segments everything
// curved comes apart.
TEST(ImportSmoothing, SmoothAngleOptionDecidesForShapesWithoutNormals) {
  TempDir dir;
  LoadOptions wide;
  wide.smoothAngleDegrees = 91;  // beyond the box's right angles
  // One region takes the first bit, so the twelve faces all have group 1.
  EXPECT_EQ(Groups(Load(dir.Write("box.obj", BoxObj(false)), wide).meshes.at(0)), std::vector<uint32_t>(12, 1));

  // At 1 degree the sphere falls apart into its flat quads (two coplanar
  // triangles each) and its pole triangles (faceted); quads that share a
  // vertex never share a bit.
  LoadOptions narrow;
  narrow.smoothAngleDegrees = 1;
  // Copies the mesh out. Load returns a temporary scene, and a reference to its mesh would not
  // outlive this statement.
  const MeshData m = Load(dir.Write("s.gltf", SphereGltf(false)), narrow).meshes.at(0);
  const std::vector<uint32_t> g = Groups(m);
  ASSERT_EQ(g.size(), 16u + 6 * 32 + 16);
  // The pole triangles are the first 16 and the last 16 faces; g.size() - 1 - f walks the last
  // ones from the end.
  for (size_t f = 0; f < 16; ++f) {
    EXPECT_EQ(g[f], 0u) << "top pole face " << f;
    EXPECT_EQ(g[g.size() - 1 - f], 0u) << "bottom pole face " << f;
  }
  // Steps in twos, because from face 16 up to the last 16 each quad is a pair of consecutive
  // triangles. The pair must share one group that is not zero.
  for (size_t q = 16; q < g.size() - 16; q += 2) {
    EXPECT_NE(g[q], 0u) << "quad at face " << q;
    EXPECT_EQ(g[q], g[q + 1]) << "quad at face " << q;
    // Compares each of the 96 quads with the 95 others. Quads that do not touch may reuse a group,
    // so only touching pairs are held to a difference.
    for (size_t o = 16; o < g.size() - 16; o += 2) {
      if (o == q) continue;
      // Two quads touch when any corner of one has the same vertex index as a corner of the other.
      // Comparing indices is enough since the mesh is welded; this also finds neighbours across
      // the seam.
      bool touch = false;
      for (size_t a : {q, q + 1})
        for (size_t b : {o, o + 1})
          for (uint32_t va : m.faces[a].v)
            for (uint32_t vb : m.faces[b].v) touch = touch || va == vb;
      if (touch) {
        EXPECT_NE(g[q], g[o]) << "quads at faces " << q << " and " << o;
      }
    }
  }
}

// ---- glTF: node tree, transforms, kinds, instancing ---------------------------

TEST(ImportGltf, NodeTreeWithTransformsKindsAndSharedMeshes) {
  // The buffer collects positions, texture coordinates and indices, and each call returns the
  // accessor number that is spliced into the JSON. Both mesh nodes refer to mesh 0, which makes
  // them instances of one mesh.
  import_test::GltfBuffer b;
  int p = b.Floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, "VEC3");
  int t = b.Floats({0, 0, 1, 0, 1, 1, 0, 1}, "VEC2");
  int i = b.Indices({0, 1, 2, 0, 2, 3});
  std::string gltf =
      "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [0, 2, 3, 4, 5]}],"
      " \"extensionsUsed\": [\"KHR_lights_punctual\"],"
      " \"extensions\": {\"KHR_lights_punctual\": {\"lights\": [{\"type\": \"point\"}]}},"
      " \"cameras\": [{\"type\": \"perspective\", \"perspective\": {\"yfov\": 1.0, \"znear\": 0.1}}],"
      " \"nodes\": [{\"name\": \"Parent\", \"translation\": [1, 2, 3], \"children\": [1]},"
      "  {\"name\": \"Child\", \"mesh\": 0, \"scale\": [2, 2, 2]},"
      "  {\"name\": \"Cam\", \"camera\": 0},"
      "  {\"name\": \"Lamp\", \"extensions\": {\"KHR_lights_punctual\": {\"light\": 0}}},"
      "  {\"name\": \"Twin\", \"mesh\": 0},"
      "  {\"name\": \"Empty\"}],"
      " \"meshes\": [{\"primitives\": [{\"attributes\": {\"POSITION\": " + std::to_string(p) +
      ", \"TEXCOORD_0\": " + std::to_string(t) + "}, \"indices\": " + std::to_string(i) + "}]}], " + b.Json() + "}";
  TempDir dir;
  SceneData s = Load(dir.Write("tree.gltf", gltf));

  std::vector<std::wstring> names;
  for (const NodeData& n : s.nodes) names.push_back(n.name);
  // Nodes come depth first, with Child right after its Parent. The node index used by roots,
  // children and the checks below is the position in this list.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Parent", L"Child", L"Cam", L"Lamp", L"Twin", L"Empty"}));
  // Index 1 is missing because Child is reached through its parent.
  EXPECT_EQ(s.roots, (std::vector<int>{0, 2, 3, 4, 5}));
  EXPECT_EQ(s.nodes[0].children, std::vector<int>{1});
  // The kind follows from what a node holds. Parent only groups and Empty has nothing, so both
  // become helpers.
  const NodeData::Kind kinds[] = {NodeData::Kind::Helper, NodeData::Kind::Mesh,  NodeData::Kind::Camera,
                                  NodeData::Kind::Light,  NodeData::Kind::Mesh,  NodeData::Kind::Helper};
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(s.nodes[k].kind, kinds[k]) << platform::ToUtf8(names[k]);
  EXPECT_EQ(s.nodes[1].mesh, s.nodes[4].mesh);  // one mesh, two instances

  // World transforms in the host's Z-up frame: glTF (x, y, z) is host (x, -z, y).
  ExpectRows(s.nodes[0], {kYUpAxes[0], kYUpAxes[1], kYUpAxes[2], Point3(1, -3, 2)});
  // The transform is in world space. Child has no translation of its own but stands at its
  // parent's position: the file's (1, 2, 3) becomes (1, -3, 2). Its own scale of 2 lengthens the
  // three axis rows and leaves the position alone.
  ExpectRows(s.nodes[1], {kYUpAxes[0] * 2, kYUpAxes[1] * 2, kYUpAxes[2] * 2, Point3(1, -3, 2)});

  // Texture coordinates with v measured from the image's bottom, as in the host.
  const MeshData& m = s.meshes.at(static_cast<size_t>(s.nodes[1].mesh));
  // The file's v runs down from the top of the image, so each v becomes 1 - v: the file's (0, 0)
  // is expected as (0, 1), and (1, 1) as (1, 0).
  EXPECT_EQ(m.tverts, Points({{0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}}));
  EXPECT_EQ(m.tvFaces, Triples({{0, 1, 2}, {0, 2, 3}}));
  // The primitive names no material, and having texture coordinates does not give it one.
  EXPECT_EQ(s.nodes[1].material, -1);
}

// ---- The up axis and hidden state of several formats ---------------------------

std::string Fbx(int upAxis, bool shown) {
  // A text FBX file with one triangle on a node at (1, 2, 3). In `upAxis`, 1 is Y and 2 is Z. The
  // last index of a polygon is stored as its bitwise complement, so -3 ends the polygon with
  // vertex 2. The Show property decides whether the node arrives hidden.
  return std::string("; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n"
                     "GlobalSettings:  {\n\tVersion: 1000\n\tProperties70:  {\n\t\tP: \"UpAxis\", \"int\", \"Integer\", \"\",") +
         std::to_string(upAxis) +
         "\n\t\tP: \"UpAxisSign\", \"int\", \"Integer\", \"\",1\n\t}\n}\n"
         "Objects:  {\n\tGeometry: 100, \"Geometry::Tri\", \"Mesh\" {\n\t\tVertices: *9 {\n\t\t\ta: 0,0,0,1,0,0,0,1,0\n\t\t}\n"
         "\t\tPolygonVertexIndex: *3 {\n\t\t\ta: 0,1,-3\n\t\t}\n\t\tGeometryVersion: 124\n\t}\n"
         "\tModel: 200, \"Model::Tri\", \"Mesh\" {\n\t\tVersion: 232\n\t\tProperties70:  {\n"
         "\t\t\tP: \"Lcl Translation\", \"Lcl Translation\", \"\", \"A\",1,2,3\n"
         "\t\t\tP: \"Show\", \"bool\", \"\", \"\"," + std::string(shown ? "1" : "0") +
         "\n\t\t}\n\t}\n}\nConnections:  {\n\tC: \"OO\",200,0\n\tC: \"OO\",100,200\n}\n";
}

// The asset element states only the up axis and no unit. ColladaCm depends on the up_axis tag to
// find the place where it adds one.
std::string Collada(const char* up) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
                     "<asset><up_axis>") + up +
         "</up_axis></asset>\n<library_geometries><geometry id=\"g\"><mesh>\n"
         "<source id=\"p\"><float_array id=\"pa\" count=\"9\">0 0 0 1 0 0 0 1 0</float_array><technique_common>"
         "<accessor source=\"#pa\" count=\"3\" stride=\"3\"><param name=\"X\" type=\"float\"/><param name=\"Y\" "
         "type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor></technique_common></source>\n"
         "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>\n"
         "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p></triangles>\n"
         "</mesh></geometry></library_geometries>\n<library_visual_scenes><visual_scene id=\"S\" name=\"S\">"
         "<node id=\"Tri\" name=\"Tri\"><translate>1 2 3</translate><instance_geometry url=\"#g\"/></node>"
         "</visual_scene></library_visual_scenes>\n<scene><instance_visual_scene url=\"#S\"/></scene>\n</COLLADA>\n";
}

// ASE stores vertices in world space, already moved by the node's matrix. The corners (1,2,3),
// (2,2,3) and (1,3,3) are thus the same local triangle as in the other formats, on a node at (1,
// 2, 3).
std::string Ase() {
  return "*3DSMAX_ASCIIEXPORT\t200\n*GEOMOBJECT {\n\t*NODE_NAME \"Tri\"\n\t*NODE_TM {\n\t\t*NODE_NAME \"Tri\"\n"
         "\t\t*TM_ROW0 1.0 0.0 0.0\n\t\t*TM_ROW1 0.0 1.0 0.0\n\t\t*TM_ROW2 0.0 0.0 1.0\n\t\t*TM_ROW3 1.0 2.0 3.0\n\t}\n"
         "\t*MESH {\n\t\t*MESH_NUMVERTEX 3\n\t\t*MESH_NUMFACES 1\n\t\t*MESH_VERTEX_LIST {\n"
         "\t\t\t*MESH_VERTEX 0 1.0 2.0 3.0\n\t\t\t*MESH_VERTEX 1 2.0 2.0 3.0\n\t\t\t*MESH_VERTEX 2 1.0 3.0 3.0\n\t\t}\n"
         "\t\t*MESH_FACE_LIST {\n\t\t\t*MESH_FACE 0: A: 0 B: 1 C: 2 AB: 1 BC: 1 CA: 1 *MESH_SMOOTHING 1 *MESH_MTLID 0\n"
         "\t\t}\n\t}\n}\n";
}

// The primitive has no index accessor, so its three positions form the triangle in the order in
// which they are stored.
std::string GltfTri() {
  import_test::GltfBuffer b;
  int p = b.Floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
  return "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [0]}], \"nodes\": [{\"name\": "
         "\"Tri\", \"mesh\": 0, \"translation\": [1, 2, 3]}], \"meshes\": [{\"primitives\": [{\"attributes\": "
         "{\"POSITION\": " + std::to_string(p) + "}}]}], " + b.Json() + "}";
}

// A 3DS file of one triangle object (no keyframer, so Assimp names the node).
std::string ThreeDs() {
  // A 3DS chunk is a 16-bit ID, a 32-bit size and its data, little endian. The size counts the six
  // header bytes too, and since nested chunks are passed in as finished data, an outer size covers
  // everything inside it.
  auto chunk = [](uint16_t id, const std::string& data) {
    uint32_t size = static_cast<uint32_t>(data.size() + 6);
    return std::string{char(id), char(id >> 8), char(size), char(size >> 8), char(size >> 16), char(size >> 24)} + data;
  };
  // Copies the floats in the machine's own byte order, which matches the file on a little-endian
  // machine.
  auto floats = [](std::initializer_list<float> v) {
    std::string s(v.size() * 4, '\0');
    std::memcpy(s.data(), std::data(v), s.size());
    return s;
  };
  // Strings with zero bytes need their length given, as the constructor would otherwise stop at
  // the first zero. This one is the 16-bit vertex count 3.
  std::string verts = std::string("\x03\0", 2) + floats({0, 0, 0, 1, 0, 0, 0, 1, 0});
  // The 16-bit values are face count 1, corners 0, 1 and 2, and face flags 0.
  std::string faces = std::string("\x01\0\0\0\x01\0\x02\0\0\0", 10);
  std::string object = chunk(0x4000, std::string("Tri01\0", 6) + chunk(0x4100, chunk(0x4110, verts) + chunk(0x4120, faces)));
  return chunk(0x4D4D, chunk(0x0002, std::string("\x03\0\0\0", 4)) + chunk(0x3D3D, object));
}

// A file, what it says about its up axis and visibility, and where its node stands. The defaults
// suit the formats that can name a node Tri and move it; the 3DS case overrides both, since its
// node is named by the importer and stands at the origin.
struct AxisCase {
  const char* name;
  const char* file;
  std::function<std::string()> content;
  bool yUp;
  bool hidden;
  const wchar_t* node = L"Tri";
  Point3 translation = Point3(1, 2, 3);  // as stored in the file
};

class UpAxis : public ::testing::TestWithParam<AxisCase> {};

TEST_P(UpAxis, StandsTheSceneUprightInTheHostFrame) {
  const AxisCase& c = GetParam();
  TempDir dir;
  SceneData s = Load(dir.Write(c.file, c.content()));
  const NodeData* n = FindNode(s, c.node);
  ASSERT_NE(n, nullptr);
  const Point3& t = c.translation;
  // For a Y-up file the position turns with the axes: the file's (1, 2, 3) is expected at (1, -3,
  // 2). A Z-up file must come through unchanged, with identity rows.
  if (c.yUp)
    ExpectRows(*n, {kYUpAxes[0], kYUpAxes[1], kYUpAxes[2], Point3(t.x, -t.z, t.y)});
  else
    ExpectRows(*n, {Point3(1, 0, 0), Point3(0, 1, 0), Point3(0, 0, 1), t});
  EXPECT_EQ(n->hidden, c.hidden);
}

// One case per format and up axis. Hidden state is tested together with Z up in the second FBX
// case; in the others the node must be visible.
INSTANTIATE_TEST_SUITE_P(
    Formats, UpAxis,
    ::testing::Values(AxisCase{"Gltf", "t.gltf", GltfTri, true, false},
                      AxisCase{"ColladaYUp", "t.dae", [] { return Collada("Y_UP"); }, true, false},
                      AxisCase{"ColladaZUp", "t.dae", [] { return Collada("Z_UP"); }, false, false},
                      AxisCase{"FbxYUp", "t.fbx", [] { return Fbx(1, true); }, true, false},
                      AxisCase{"FbxZUpHidden", "t.fbx", [] { return Fbx(2, false); }, false, true},
                      AxisCase{"Ase", "t.ase", Ase, false, false},
                      AxisCase{"ThreeDs", "t.3ds", ThreeDs, false, false, L"3DSMesh_0", Point3(0, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Units and up axis options ----------------------------------------------------

std::string ColladaCm(const char* up) {
  std::string c = Collada(up);
  // Replacing zero characters at the tag inserts the unit in front of it, inside the asset
  // element.
  c.replace(c.find("<up_axis>"), 0, "<unit name=\"centimeter\" meter=\"0.01\"/>");
  return c;
}

// OpenGEX states its unit and up axis in Metric structures, which Assimp
// does not apply.
std::string Ogex() {
  // The sixteen numbers are written column by column, so the translation (1, 2, 3) is in the last
  // group of four. The two Metric lines state centimetres and Y up.
  return "Metric (key = \"distance\") {float {0.01}}\nMetric (key = \"up\") {string {\"y\"}}\n"
         "GeometryNode $node1\n{\n\tName {string {\"Tri\"}}\n\tObjectRef {ref {$geometry1}}\n"
         "\tTransform\n\t{\n\t\tfloat[16]\n\t\t{\n\t\t\t{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}\n\t\t}\n\t}\n}\n"
         "GeometryObject $geometry1\n{\n\tMesh (primitive = \"triangles\")\n\t{\n"
         "\t\tVertexArray (attrib = \"position\")\n\t\t{\n\t\t\tfloat[3]\n\t\t\t{\n\t\t\t\t{0, 0, 0}, {1, 0, 0}, {0, 1, 0}\n\t\t\t}\n\t\t}\n"
         "\t\tIndexArray\n\t\t{\n\t\t\tunsigned_int32[3]\n\t\t\t{\n\t\t\t\t{0, 1, 2}\n\t\t\t}\n\t\t}\n\t}\n}\n";
}

// AMF states its unit as an attribute (millimetres when it does not); the
// triangle spans 10 units along x and 20 along y.
std::string Amf(const char* unit) {
  // An empty `unit` leaves the attribute out entirely, so the format's default applies; an empty
  // attribute would be a different case.
  std::string v;
  for (const char* c : {"<x>0</x><y>0</y><z>0</z>", "<x>10</x><y>0</y><z>0</z>", "<x>0</x><y>20</y><z>0</z>"})
    v += std::string("<vertex><coordinates>") + c + "</coordinates></vertex>";
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<amf") + (*unit ? std::string(" unit=\"") + unit + "\"" : "") +
         "><object id=\"0\"><mesh><vertices>" + v +
         "</vertices><volume><triangle><v1>0</v1><v2>1</v2><v3>2</v3></triangle></volume></mesh></object></amf>\n";
}

// The expected scale is the file's unit divided by the unit asked for, times the scale option.
// Metres to centimetres is 1 / 0.01 = 100, and 50 with a scale of 0.5; centimetres to metres is
// 0.01. A file that states no unit is not converted.
TEST(SceneFrame, UnitsScaleAndUpAxisOptions) {
  struct Case {
    const char* name;
    std::function<std::string()> content;
    const char* file;
    std::function<void(LoadOptions&)> options;
    std::array<Point3, 3> axes;  // the host rows of the file's x, y and z
    float scale;                 // of the file's coordinates
    const char* unit;            // what the load reports
  };
  const std::array<Point3, 3> zUp = {Point3(1, 0, 0), Point3(0, 1, 0), Point3(0, 0, 1)};
  // A half turn about x: y and z both change sign, so the frame stays right-handed and faces keep
  // their winding.
  const std::array<Point3, 3> downZ = {Point3(1, 0, 0), Point3(0, -1, 0), Point3(0, 0, -1)};
  auto none = [](LoadOptions&) {};
  const Case cases[] = {
      {"glTF metres to centimetres", GltfTri, "t.gltf", [](LoadOptions& o) { o.unitMetres = 0.01; }, kYUpAxes, 100,
       "metre (glTF defines metres)"},
      {"glTF metres to metres", GltfTri, "t.gltf", [](LoadOptions& o) { o.unitMetres = 1; }, kYUpAxes, 1,
       "metre (glTF defines metres)"},
      {"glTF scaled on top of its unit", GltfTri, "t.gltf", [](LoadOptions& o) { o.unitMetres = 0.01, o.scale = 0.5; },
       kYUpAxes, 50, "metre (glTF defines metres)"},
      // Assimp brings COLLADA to metres itself: as stored is 1/100 of the file.
      {"COLLADA centimetres as stored", [] { return ColladaCm("Y_UP"); }, "t.dae", none, kYUpAxes, 0.01f,
       "centimetre (stated by the file: unit centimeter meter=0.01; the importer brings it to metres)"},
      {"COLLADA centimetres to centimetres", [] { return ColladaCm("Y_UP"); }, "t.dae",
       [](LoadOptions& o) { o.unitMetres = 0.01; }, kYUpAxes, 1, nullptr},
      {"COLLADA without a unit is in metres", [] { return Collada("Y_UP"); }, "t.dae",
       [](LoadOptions& o) { o.unitMetres = 0.001; }, kYUpAxes, 1000, "metre (COLLADA's default)"},
      {"FBX centimetres to metres", [] { return Fbx(2, true); }, "t.fbx", [](LoadOptions& o) { o.unitMetres = 1; },
       zUp, 0.01f, "centimetre (stated by the file: UnitScaleFactor 1)"},
      {"a file that states no unit is in the unit asked for", Ase, "t.ase",
       [](LoadOptions& o) { o.unitMetres = 0.3048; }, zUp, 1, ""},
      {"scale alone", Ase, "t.ase", [](LoadOptions& o) { o.scale = 2.5; }, zUp, 2.5f, ""},
      // The file's own axes: Assimp's turn of a Z-up COLLADA file is undone.
      {"COLLADA stated Z up, taken as Y up", [] { return Collada("Z_UP"); }, "t.dae",
       [](LoadOptions& o) { o.upAxis = 2; }, kYUpAxes, 1, nullptr},
      {"COLLADA stated Y up, taken as Z up", [] { return Collada("Y_UP"); }, "t.dae",
       [](LoadOptions& o) { o.upAxis = 3; }, zUp, 1, nullptr},
      {"glTF taken as -Z up", GltfTri, "t.gltf", [](LoadOptions& o) { o.upAxis = -3; }, downZ, 1, nullptr},
      {"ASE taken as Y up", Ase, "t.ase", [](LoadOptions& o) { o.upAxis = 2; }, kYUpAxes, 1, nullptr},
      {"OpenGEX centimetres, Y up, as stored", Ogex, "t.ogex", none, kYUpAxes, 1,
       "centimetre (stated by the file: Metric distance 0.01)"},
      {"OpenGEX centimetres to metres", Ogex, "t.ogex", [](LoadOptions& o) { o.unitMetres = 1; }, kYUpAxes, 0.01f, nullptr},
  };
  // Each case gets a new folder and fresh options, so nothing carries over. The assertions inside
  // are fatal: a scene that does not load ends the whole test, as the later lines need it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LoadOptions o;
    c.options(o);
    host::LoadResult r = host::ImportScene(dir.Write(c.file, c.content()), o);
    ASSERT_TRUE(r.scene) << r.error;
    // A null unit means that the case does not check the report. An empty string is a real
    // expectation: the load must report no unit.
    if (c.unit) {
      EXPECT_EQ(r.unit, c.unit);
    }
    const NodeData* n = FindNode(*r.scene, L"Tri");
    ASSERT_NE(n, nullptr);
    // The node stands at (1, 2, 3) of the file with the file's axes.
    const float k = c.scale;
    // The scale multiplies the node's rows and its position alike. For glTF at 100 the position is
    // (1,0,0) + 2 (0,0,1) + 3 (0,-1,0) = (1,-3,2), times 100: (100, -300, 200).
    ExpectRows(*n, {c.axes[0] * k, c.axes[1] * k, c.axes[2] * k,
                    (c.axes[0] * 1.0f + c.axes[1] * 2.0f + c.axes[2] * 3.0f) * k});
  }
}

// World-space extent of every mesh node's vertices along each host axis.
std::array<float, 3> Extent(const SceneData& s) {
  // Starting from infinities lets the first vertex set both bounds. A scene without mesh vertices
  // ends with an infinite negative extent, which fails any comparison with a real size.
  std::array<float, 3> lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  for (const NodeData& n : s.nodes) {
    // Helpers, cameras and lights have no mesh index and add nothing to the extent.
    if (n.mesh < 0) continue;
    for (const Point3& v : s.meshes.at(static_cast<size_t>(n.mesh)).verts)
      for (int k = 0; k < 3; ++k) {
        // Points are row vectors: coordinate k is the vertex times column k of the rows, plus row
        // 3. Measuring in world space finds a unit conversion wherever it was applied, in the
        // vertices or in the transform.
        const float w = v.x * n.transform[0][k] + v.y * n.transform[1][k] + v.z * n.transform[2][k] + n.transform[3][k];
        lo[static_cast<size_t>(k)] = std::min(lo[static_cast<size_t>(k)], w);
        hi[static_cast<size_t>(k)] = std::max(hi[static_cast<size_t>(k)], w);
      }
  }
  return {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
}

// Loads `file` with --units `target` (metres; 0 for none) and checks the unit
// the load reports (when `stated` is given) and the extent of its triangle,
// which spans 10 units of the file along x and 20 along y, times `scale`.
void ExpectStatedUnit(const std::string& file, double target, float scale, const char* stated) {
  // The assertion below returns from this helper only, so a caller's loop goes on with its next
  // case after a failed load.
  LoadOptions o;
  o.unitMetres = target;
  host::LoadResult r = host::ImportScene(file, o);
  ASSERT_TRUE(r.scene) << r.error;
  if (stated) {
    EXPECT_EQ(r.unit, stated);
  }
  const std::array<float, 3> e = Extent(*r.scene);
  EXPECT_NEAR(e[0], 10 * scale, 1e-4);
  EXPECT_NEAR(e[1], 20 * scale, 1e-4);
}

TEST(SceneFrame, AmfStatesItsUnitOrIsInMillimetres) {
  struct Case {
    const char* unit;    // the file's attribute
    double target;       // --units, in metres
    float scale;
    const char* stated;
  };
  // The scale is the file's unit over the target: inches to metres is 0.0254, and millimetres to
  // centimetres 0.1. With target 0 no conversion is asked for, so the factor is 1 although the
  // file states a unit.
  const Case cases[] = {
      {"inch", 0.0254, 1, "inch (stated by the file: unit=\"inch\")"},
      {"inch", 1, 0.0254f, nullptr},
      {"", 0.001, 1, "millimetre (AMF's default)"},
      {"", 0.01, 0.1f, nullptr},
      {"meter", 0, 1, "metre (stated by the file: unit=\"meter\")"},  // without --units: as stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " to " + std::to_string(c.target));
    TempDir dir;
    ExpectStatedUnit(dir.Write("t.amf", Amf(c.unit)), c.target, c.scale, c.stated);
  }
}

// A 3MF package (a zip file) whose model part, at `part`, holds a triangle
// spanning 10 units along x and 20 along y, with the unit attribute `unit`.
std::string ThreeMf(const TempDir& dir, const char* unit, const std::string& part) {
  // Writes a minimal package of three entries: the content types, the relationships that name the
  // model part, and the model itself. Passing the part's name lets a test use an unusual one, so
  // that a reader with a fixed path would miss the unit.
  const std::string file = (dir.path() / "t.3mf").string();
  zipFile zip = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zip, nullptr);
  // Adds one deflated entry. Entries are written one after another, so each must be closed before
  // the next is opened.
  auto add = [&](const std::string& name, const std::string& bytes) {
    EXPECT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    EXPECT_EQ(zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())), ZIP_OK);
    EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  };
  add("[Content_Types].xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
      "content-types\"><Default Extension=\"rels\" ContentType=\"application/"
      "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"model\" ContentType=\"application/"
      "vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>");
  // The target starts with a slash, as it is counted from the root of the package, whereas the zip
  // entry's own name has none.
  add("_rels/.rels",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
      "2006/relationships\"><Relationship Target=\"/" + part + "\" Id=\"rel0\" Type=\"http://"
      "schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\" /></Relationships>");
  add(part, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model") +
                (*unit ? std::string(" unit=\"") + unit + "\"" : "") +
                " xml:lang=\"en-US\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources>"
                "<object id=\"1\" type=\"model\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\" />"
                "<vertex x=\"10\" y=\"0\" z=\"0\" /><vertex x=\"0\" y=\"20\" z=\"0\" /></vertices><triangles>"
                "<triangle v1=\"0\" v2=\"1\" v3=\"2\" /></triangles></mesh></object></resources><build>"
                "<item objectid=\"1\" /></build></model>");
  // Closing writes the zip's central directory. Until then the file cannot be read as an archive,
  // so the path is returned only afterwards.
  EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
  return file;
}

// 3MF states its unit in its model part, inside the zip package (millimetres
// when it does not); the package's relationships say which part that is.
TEST(SceneFrame, ThreeMfStatesItsUnitInItsModelPart) {
  struct Case {
    const char* unit;  // the model's attribute
    const char* part;
    double target;     // --units, in metres
    float scale;
    const char* stated;
  };
  // The last case puts the model in 3D/Assembly.model, which can be found only by following the
  // relationships. Its centimetres to millimetres give a factor of 10.
  const Case cases[] = {
      {"inch", "3D/3dmodel.model", 0, 1, "inch (stated by the file: unit=\"inch\")"},  // as stored
      {"inch", "3D/3dmodel.model", 1, 0.0254f, nullptr},
      {"", "3D/3dmodel.model", 0.01, 0.1f, "millimetre (3MF's default)"},
      {"centimeter", "3D/Assembly.model", 0.001, 10, "centimetre (stated by the file: unit=\"centimeter\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " in " + c.part + " to " + std::to_string(c.target));
    TempDir dir;
    ExpectStatedUnit(ThreeMf(dir, c.unit, c.part), c.target, c.scale, c.stated);
  }
}

// A Blender file as Blender writes one: header, blocks, the structure
// description (DNA) last. Its scene lays out an ID (a pointer and a 66-byte
// name), a pointer, 3 bytes and then the unit settings (scale, system).
struct BlendFile {
  // Size of a pointer in the file, 8 or 4 bytes. It changes the header, the block headers and the
  // offsets of the scene's fields.
  unsigned pointer = 8;
  // Each flag changes one thing in an otherwise valid file: byte order, compression, whether the
  // scene has unit settings at all, and whether the structure description ends early. With the
  // defaults the file states metric units at scale 1, which is the metre.
  bool big = false, gzip = false, unitSettings = true, cutShort = false;
  float scale = 1;
  unsigned char system = 1;

  std::string Bytes() const {
    // The twelve header bytes tell a reader how to read the rest: a hyphen for 8-byte or an
    // underscore for 4-byte pointers, then V for big-endian or v for little-endian, then the
    // version digits.
    std::string out = std::string("BLENDER") + (pointer == 8 ? '-' : '_') + (big ? 'V' : 'v') + "279";
    // Appends the low `n` bytes of `v` in the file's byte order. The multiplication binds tighter
    // than the shift, so big-endian starts with a shift of 8 (n - 1): the value 2 in four bytes is
    // 0 0 0 2, against 2 0 0 0 in little-endian.
    auto num = [&](std::string& to, uint64_t v, int n) {
      for (int i = 0; i < n; ++i) to += static_cast<char>(v >> 8 * (big ? n - 1 - i : i));
    };
    // A block header is the four-character code, the data length, the old address in the file's
    // pointer size, the structure index and an item count. It takes 24 bytes with 8-byte pointers
    // and 20 with 4-byte ones, so a reader that assumes one size loses its place.
    auto block = [&](const std::string& code, const std::string& data, uint32_t sdna) {
      out += code;
      num(out, data.size(), 4);
      num(out, 0x1000, static_cast<int>(pointer));  // the old address
      num(out, sdna, 4);
      num(out, 1, 4);
      out += data;
    };
    // The description: names, types with their sizes, structures.
    const std::vector<std::string> names = {"*next", "name[66]", "id", "*camera", "pad[3]", "unit", "scale_length",
                                            "system", "system_rotation", "flag"};
    // Structures refer to types and names by position in these two lists, so the order must not
    // change. The sizes must agree with the fields: an ID is a pointer and 66 bytes, and Scene is
    // that ID, another pointer, 3 bytes and the 8 bytes of UnitSettings.
    const std::vector<std::pair<std::string, int>> types = {
        {"char", 1}, {"short", 2}, {"float", 4}, {"void", 0}, {"ID", static_cast<int>(pointer) + 66},
        {"UnitSettings", 8}, {"Scene", static_cast<int>(2 * pointer) + 66 + 3 + 8}};
    std::string dna = "SDNANAME";
    num(dna, names.size(), 4);
    for (const auto& n : names) dna += n + '\0';
    // Pads with zeros to the next multiple of four, counted from the start of the description. The
    // outer modulo makes the padding 0, not 4, when the length already fits. The seven type
    // lengths take 14 bytes, for example, and get 2 more.
    auto align = [&] { dna.append((4 - dna.size() % 4) % 4, '\0'); };
    align();
    dna += "TYPE";
    num(dna, types.size(), 4);
    for (const auto& t : types) dna += t.first + '\0';
    align();
    dna += "TLEN";
    // Sizes are 16-bit and in the order of the types, so a reader can add up offsets without
    // knowing the structures beforehand.
    for (const auto& t : types) num(dna, static_cast<uint64_t>(t.second), 2);
    align();
    dna += "STRC";
    // (type, {(field type, field name)}): ID, UnitSettings, Scene.
    const std::vector<std::pair<int, std::vector<std::pair<int, int>>>> structs = {
        {4, {{3, 0}, {0, 1}}},
        {5, {{2, 6}, {0, 7}, {0, 8}, {1, 9}}},
        {6, unitSettings ? std::vector<std::pair<int, int>>{{4, 2}, {3, 3}, {0, 4}, {5, 5}}
                         : std::vector<std::pair<int, int>>{{4, 2}, {3, 3}, {0, 4}}},
    };
    num(dna, structs.size(), 4);
    // Each structure is its type index, its field count and a pair of type and name indices per
    // field. {3, 0} is void *next, which takes a pointer's size because of the star in its name,
    // and {5, 5} is UnitSettings unit.
    for (const auto& [type, fields] : structs) {
      num(dna, static_cast<uint64_t>(type), 2);
      num(dna, fields.size(), 2);
      for (const auto& [t, n] : fields) num(dna, static_cast<uint64_t>(t), 2), num(dna, static_cast<uint64_t>(n), 2);
    }
    // The scene: the unit settings after the ID, the pointer and 3 bytes.
    std::string scene(2 * pointer + 66 + 3 + 8, '\x55');
    // The float's bits go through an integer so that num can write them in the file's byte order.
    uint32_t bits = 0;
    std::memcpy(&bits, &scale, 4);
    std::string value;
    num(value, bits, 4);
    // With 8-byte pointers the settings begin at 16 + 66 + 3 = 85, with 4-byte ones at 77. The 3
    // bytes before them make the offset odd, so a reader must add up the declared sizes and not
    // assume alignment.
    const size_t unit = 2 * pointer + 66 + 3;
    // Only these four bytes and the one after them are set. The rest of the scene stays filled
    // with 0x55, so a read at a wrong offset gives nonsense and not a plausible zero.
    scene.replace(unit, 4, value);
    scene[unit + 4] = static_cast<char>(system);
    // The two-letter code is padded to four bytes, with the zeros in front when the file is
    // big-endian.
    const std::string sc = big ? std::string("\0\0SC", 4) : std::string("SC\0\0", 4);
    // An unrelated block ahead of the scene, which a reader has to step over by its length.
    block("REND", std::string(32, '\0'), 0);
    // Structure index 2 is Scene, the third in the list above. The second scene that follows is
    // all zeros, so if it were used in place of this one, no unit would be found.
    block(sc, scene, 2);
    block(big ? std::string("\0\0SC", 4) : std::string("SC\0\0", 4), std::string(scene.size(), '\0'), 2);  // a second scene
    // Cutting six bytes removes the Scene structure's last field and half of the one before, while
    // its field count still promises four. The reader must notice the end of the data and report
    // no unit.
    block("DNA1", cutShort ? dna.substr(0, dna.size() - 6) : dna, 0);
    if (!cutShort) block("ENDB", "", 0);
    return out;
  }

  // Writes the bytes as they are or through gzip, under the same file name, so compression can be
  // recognised only by content.
  std::string Write(const TempDir& dir) const {
    const std::string path = (dir.path() / "t.blend").string(), bytes = Bytes();
    if (!gzip) return dir.Write("t.blend", bytes);
    gzFile f = gzopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    // Closing flushes the remaining compressed data, so the file is complete only after this call.
    EXPECT_EQ(gzclose(f), Z_OK);
    return path;
  }
};

// Blender files state their unit in their first scene's unit settings, laid
// out as the file's own structure description says, in either byte order and
// pointer size, compressed or not.
TEST(SceneFrame, BlenderFilesStateTheirUnitInTheirScene) {
  struct Case {
    const char* what;
    BlendFile file;
    double metres;  // 0: no unit stated
    const char* stated;
  };
  // Starts from a default BlendFile and applies one change, so each case shows only how it differs
  // from the plain metric file.
  auto with = [](auto change) {
    BlendFile f;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"metric, centimetres", with([](BlendFile& f) { f.scale = 0.01f; }), 0.01,
       "centimetre (stated by the file: unit system metric, unit scale 0.01)"},
      {"imperial, big-endian, 32-bit", with([](BlendFile& f) { f.big = true, f.pointer = 4, f.system = 2, f.scale = 0.3048f; }),
       0.3048, "foot (stated by the file: unit system imperial, unit scale 0.3048)"},
      {"compressed", with([](BlendFile& f) { f.gzip = true; }), 1, "metre (stated by the file: unit system metric, unit scale 1)"},
      {"a scale of no unit", with([](BlendFile& f) { f.scale = 2.5f; }), 2.5,
       "2.5 m (stated by the file: unit system metric, unit scale 2.5)"},
      {"no unit system", with([](BlendFile& f) { f.system = 0; }), 0, nullptr},
      {"no unit settings (Blender 2.4x)", with([](BlendFile& f) { f.unitSettings = false; }), 0, nullptr},
      {"a scale of zero", with([](BlendFile& f) { f.scale = 0; }), 0, nullptr},
      {"cut short", with([](BlendFile& f) { f.cutShort = true; }), 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Asks for the unit directly and does not import, so a file without any objects is enough.
    const auto unit = host::import::BlendUnit(c.file.Write(dir));
    // Cases with 0 expect no result at all. A missing or switched-off unit system, a scale of zero
    // and a damaged description all mean that no unit is stated.
    if (c.metres == 0) {
      EXPECT_FALSE(unit) << unit->second;
      continue;
    }
    ASSERT_TRUE(unit);
    // An exact comparison. The file holds 0.01 as a float, which widened to double is about
    // 0.00999999978, so the result must have been brought back to the decimal value.
    EXPECT_EQ(unit->first, c.metres);
    EXPECT_EQ(unit->second, c.stated);
  }
}

// Blender 2.8 and later write the metric system by default; the older
// default files state no unit.
TEST(SceneFrame, BlenderSamplesStateWhatTheirVersionWrites) {
  // Both files are needed for the contrast: box.blend states metres, so asking for centimetres
  // enlarges it 100 times, while the older default file states nothing and reports an empty unit.
  const fs::path box = "/usr/share/assimp/models/BLEND/box.blend", old = "/usr/share/assimp/models/BLEND/BlenderDefault_276.blend";
  if (!fs::exists(box) || !fs::exists(old)) GTEST_SKIP() << "assimp-testmodels missing (scripts/install-deps.sh --test-models)";
  host::LoadResult stored = host::ImportScene(box.string(), {});
  LoadOptions cm;
  cm.unitMetres = 0.01;
  host::LoadResult scaled = host::ImportScene(box.string(), cm);
  ASSERT_TRUE(stored.scene && scaled.scene) << stored.error << scaled.error;
  EXPECT_EQ(scaled.unit, "metre (stated by the file: unit system metric, unit scale 1)");
  const std::array<float, 3> a = Extent(*stored.scene), b = Extent(*scaled.scene);
  // The tolerance grows with the size, so the check is equally strict for a small and a large
  // side.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[static_cast<size_t>(k)], a[static_cast<size_t>(k)] * 100, a[static_cast<size_t>(k)] * 1e-4);
  host::LoadResult plain = host::ImportScene(old.string(), cm);
  ASSERT_TRUE(plain.scene) << plain.error;
  EXPECT_EQ(plain.unit, "");
}

TEST(SceneFrame, OptionsOutOfRangeAreRefused) {
  TempDir dir;
  const std::string file = dir.Write("t.gltf", GltfTri());
  // NaN needs its own case: every ordering comparison with it is false, so a check written as
  // scale <= 0 would let it pass. The up axis is a signed axis number in which 2 is Y and 3 is Z,
  // so 4 is no axis.
  for (auto set : std::initializer_list<std::function<void(LoadOptions&)>>{
           [](LoadOptions& o) { o.scale = 0; }, [](LoadOptions& o) { o.scale = NAN; },
           [](LoadOptions& o) { o.unitMetres = -1; }, [](LoadOptions& o) { o.upAxis = 4; }}) {
    LoadOptions o;
    set(o);
    host::LoadResult r = host::ImportScene(file, o);
    // A bad option must stop the import with a message and not be clamped or ignored, even though
    // the file itself is valid.
    EXPECT_FALSE(r.scene);
    EXPECT_NE(r.error.find("out of range"), std::string::npos) << r.error;
  }
}

// Sample models of Debian's assimp-testmodels and minetest-data.
TEST(SceneFrame, SampleModelsComeOutAtTheirSizeAndUpright) {
  // Checks unit and up axis on real models, where a mistake shows as a wrong overall size and not
  // as a wrong row. Without the sample packages the test is skipped, not failed.
  const fs::path spider = "/usr/share/assimp/models/FBX/spider.fbx";
  const fs::path character = "/usr/share/games/minetest/games/minetest_game/mods/player_api/models/character.b3d";
  if (!fs::exists(spider) || !fs::exists(character)) GTEST_SKIP() << "sample models missing (scripts/install-deps.sh)";

  // The spider states centimetres: in metres it is 1/100 of its stored size.
  host::LoadResult stored = host::ImportScene(spider.string(), {});
  LoadOptions metres;
  metres.unitMetres = 1;
  host::LoadResult scaled = host::ImportScene(spider.string(), metres);
  ASSERT_TRUE(stored.scene && scaled.scene) << stored.error << scaled.error;
  EXPECT_EQ(scaled.unit, "centimetre (stated by the file: UnitScaleFactor 1)");
  const std::array<float, 3> a = Extent(*stored.scene), b = Extent(*scaled.scene);
  EXPECT_GT(a[0], 10000);  // about 15,000 units wide
  // The allowed error is a millionth of the stored size: for a side of 15,000 units, 0.015 on the
  // expected 150.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[static_cast<size_t>(k)], a[static_cast<size_t>(k)] / 100, a[static_cast<size_t>(k)] * 1e-6);

  // The Blitz3D character (Y up in its file) stands along the host's Z: 17
  // units tall, 8.4 wide, 4.6 deep.
  host::LoadResult c = host::ImportScene(character.string(), {});
  ASSERT_TRUE(c.scene) << c.error;
  EXPECT_EQ(c.upAxis, "+Y (Blitz3D defines Y up)");
  const std::array<float, 3> e = Extent(*c.scene);
  // The height must be found along z. If the file were taken as Z up, the 17 units would show up
  // along y.
  EXPECT_NEAR(e[2], 17, 0.01);
  EXPECT_NEAR(e[0], 8.4, 0.01);
  EXPECT_NEAR(e[1], 4.6, 0.01);
}

// ---- Colours and textures -------------------------------------------------------

// 2 x 2 pixels, top row red and green, bottom row blue and white.
const std::vector<uint8_t> kPixels = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
// The same as the exporters' TGA: type 2, 24 bits, bottom row stored first,
// blue-green-red texels.
const std::string kTga = std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x02\0\x02\0\x18\0", 18) +
                         std::string("\xff\0\0" "\xff\xff\xff" "\0\0\xff" "\0\xff\0", 12);

// A textured, coloured quad whose image is embedded as a data URI.
std::string ColouredGltf() {
  // The colours test clamping and welding together: vertex 1 has 1.5 and -1, outside the valid
  // range, and vertices 0 and 2 have the same colour. Each colour has four components, but only
  // the first three are compared later.
  import_test::GltfBuffer b;
  int p = b.Floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, "VEC3");
  int t = b.Floats({0, 0, 1, 0, 1, 1, 0, 1}, "VEC2");
  int c = b.Floats({1, 0.5f, 0, 1, 1.5f, -1, 0.25f, 1, 1, 0.5f, 0, 1, 0, 0, 0, 1}, "VEC4");
  int i = b.Indices({0, 1, 2, 0, 2, 3});
  return "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [0]}],"
         " \"nodes\": [{\"name\": \"Quad\", \"mesh\": 0}],"
         " \"materials\": [{\"name\": \"Paint\", \"pbrMetallicRoughness\": {\"baseColorTexture\": {\"index\": 0}}}],"
         " \"textures\": [{\"source\": 0}],"
         " \"images\": [{\"uri\": \"data:image/png;base64," + import_test::Base64(import_test::Png(2, 2, kPixels)) + "\"}],"
         " \"meshes\": [{\"primitives\": [{\"attributes\": {\"POSITION\": " + std::to_string(p) +
         ", \"TEXCOORD_0\": " + std::to_string(t) + ", \"COLOR_0\": " + std::to_string(c) +
         "}, \"indices\": " + std::to_string(i) + ", \"material\": 0}]}], " + b.Json() + "}";
}

// Loads the same embedded image twice, once written out as it is and once converted. Both output
// folders are named in both cases and neither exists beforehand, so the folder in which the file
// turns up shows which path was taken.
TEST(ImportTextures, EmbeddedImageIsWrittenOutOrConverted) {
  struct Case {
    const char* name;
    bool tga;
    std::string expectedBytes;
    uint32_t requirements;
  };
  const Case cases[] = {
      {"as stored", false, import_test::Png(2, 2, kPixels), 0x14},  // coordinates, vertex colours
      {"as TGA", true, kTga, 0x10014},                              // and a colour map
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LoadOptions o;
    o.embeddedTextureDir = (dir.path() / "out").string();
    o.tgaTextures = c.tga;
    o.tgaCacheDir = (dir.path() / "cache").string();
    SceneData s = Load(dir.Write("paint.gltf", ColouredGltf()), o);
    const NodeData* n = FindNode(s, L"Quad");
    ASSERT_NE(n, nullptr);
    const MaterialData& m = s.materials.at(static_cast<size_t>(n->material));
    EXPECT_EQ(m.name, L"Paint");
    EXPECT_EQ(m.requirements, c.requirements);
    const host::MapData& map = s.maps.at(static_cast<size_t>(m.subTexmaps.at(1)));
    // An embedded image has no file name, so its name is built from the scene file's stem and the
    // texture's number.
    EXPECT_EQ(map.name, L"paint_texture0");
    fs::path file(platform::ToUtf8(map.file));
    EXPECT_EQ(file.parent_path(), fs::path(c.tga ? o.tgaCacheDir : o.embeddedTextureDir));
    // Without conversion the bytes must be exactly those of the embedded PNG, neither decoded nor
    // encoded again.
    EXPECT_EQ(import_test::ReadFile(file), c.expectedBytes);

    // Colour channel 0, welded and clamped to 0..1, on its own faces.
    const MeshData& mesh = s.meshes.at(static_cast<size_t>(n->mesh));
    // Vertex 1's (1.5, -1, 0.25) is clamped to (1, 0, 0.25). Vertices 0 and 2 share a colour and
    // weld into entry 0, so three entries remain, and the mesh faces (0,1,2) and (0,2,3) become
    // the colour faces (0,1,0) and (0,0,2).
    EXPECT_EQ(mesh.cverts, Points({{1, 0.5f, 0}, {1, 0, 0.25f}, {0, 0, 0}}));
    EXPECT_EQ(mesh.cvFaces, Triples({{0, 1, 0}, {0, 0, 2}}));
  }
}

// All four files hold the same pixels, so a single expected result serves them all. Only the
// uncompressed 24-bit TGA is used where it lies; the others are replaced by a copy in the cache
// folder.
TEST(ImportTextures, TgaOptionConvertsReferencedImagesTheExportersCannotRead) {
  // A 32-bit TGA (bottom-left origin) of the same pixels: stored bottom row
  // first, blue-green-red-alpha.
  const std::string tga32 = std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x02\0\x02\0\x20\0", 18) +
                            std::string("\xff\0\0\xff" "\xff\xff\xff\xff" "\0\0\xff\xff" "\0\xff\0\xff", 16);
  struct Case {
    const char* name;
    const char* texture;
    std::string bytes;
    bool converted;
  };
  // In the run-length case, type 10 replaces type 2 in the header, and the packet byte 0x03 has
  // its high bit clear, which means 3 + 1 texels stored one by one.
  const Case cases[] = {
      {"png", "c.png", import_test::Png(2, 2, kPixels), true},
      {"tga 32 bit", "c.tga", tga32, true},
      {"tga 24 bit", "c.tga", kTga, false},
      // A run-length TGA (one raw packet of the four texels).
      {"tga run-length", "c.tga", std::string("\0\0\x0a", 3) + kTga.substr(3, 15) + "\x03" + kTga.substr(18), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string texture = dir.Write(c.texture, c.bytes);
    dir.Write("c.mtl", std::string("newmtl Paint\nmap_Kd ") + c.texture + "\n");
    std::string obj = dir.Write("c.obj", "mtllib c.mtl\no Quad\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
                                         "usemtl Paint\nf 1/1 2/2 3/3\n");
    LoadOptions o;
    o.tgaTextures = true;
    o.tgaCacheDir = (dir.path() / "cache").string();
    for (int pass = 0; pass < 2; ++pass) {  // the second load finds the cached file
      SceneData s = Load(obj, o);
      const MaterialData& m = s.materials.at(static_cast<size_t>(s.nodes.at(0).material));
      // The same flags are expected whether or not a conversion took place: texture coordinates,
      // and a colour map that the exporters can read.
      EXPECT_EQ(m.requirements, 0x10010u);
      fs::path file(platform::ToUtf8(s.maps.at(static_cast<size_t>(m.subTexmaps.at(1))).file));
      if (c.converted) {
        EXPECT_EQ(file.parent_path(), fs::path(o.tgaCacheDir));
        EXPECT_EQ(file.extension(), ".tga");
      } else {
        EXPECT_EQ(file, fs::path(texture));
      }
      // Run in both passes, so a cached file that is found again must still hold the right bytes.
      EXPECT_EQ(import_test::ReadFile(file), kTga);
      // Without colours of its own the mesh samples the colour map at its
      // texture coordinates.
      const MeshData& mesh = s.meshes.at(0);
      EXPECT_EQ(mesh.cverts, mesh.tverts);
      EXPECT_EQ(mesh.cvFaces, mesh.tvFaces);
    }
  }
}

// ---- Refused input --------------------------------------------------------------

TEST(ImportTextures, CutShortTgaIsRefusedWithItsFileAndReason) {
  TempDir dir;
  // Keeps the 18-byte header and 7 bytes of pixels. At 3 bytes per texel that is two whole texels
  // and one stray byte, hence 2 of 4 in the message.
  const std::string texture = dir.Write("cut.tga", kTga.substr(0, 18 + 7));
  dir.Write("c.mtl", "newmtl Paint\nmap_Kd cut.tga\n");
  const std::string obj = dir.Write("c.obj", "mtllib c.mtl\no T\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Paint\nf 1 2 3\n");
  LoadOptions o;
  o.tgaTextures = true;
  o.tgaCacheDir = (dir.path() / "cache").string();
  host::LoadResult r = host::ImportScene(obj, o);
  EXPECT_FALSE(r.scene);
  EXPECT_NE(r.error.find("texture 'cut.tga': " + texture + ": cannot read image: TGA pixel data cut short (2 of 4 pixels)"),
            std::string::npos) << r.error;
}

// Each case makes its own input and returns its path. Only the start of the error is compared,
// because the wording after it may come from Assimp.
TEST(ImportErrors, NameTheFileAndWhatIsWrong) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> file;
    std::function<void(LoadOptions&)> options;
    std::string message;  // after "<file>: "
  };
  auto none = [](LoadOptions&) {};
  // Turns conversion on but names no cache folder, which is an error of its own, reported before
  // anything is said about the image.
  auto tga = [](LoadOptions& o) { o.tgaTextures = true; };
  // The file starts like a PNG but has no valid content, so the name alone does not give it away;
  // it fails only when decoded.
  auto badPngScene = [](const TempDir& d) {
    d.Write("bad.png", "\x89PNG but not really");
    d.Write("b.mtl", "newmtl M\nmap_Kd bad.png\n");
    return d.Write("b.obj", "mtllib b.mtl\no T\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl M\nf 1 2 3\n");
  };
  const Case cases[] = {
      {"missing", [](const TempDir& d) { return (d.path() / "none.obj").string(); }, none,
       "cannot open: No such file or directory"},
      {"folder", [](const TempDir& d) { return d.path().string(); }, none, "cannot open: is a folder, not a scene file"},
      {"unknown format", [](const TempDir& d) { return d.Write("x.zzq", "not a scene at all\n"); }, none,
       "Assimp: No suitable reader found for the file format of file"},
      {"broken glTF", [](const TempDir& d) { return d.Write("x.gltf", "{\"asset\": {\"version\": \"2.0\"}, \"meshes\": [{"); },
       none, "Assimp: "},
      {"smooth angle", [](const TempDir& d) { return d.Write("t.obj", BoxObj(false)); },
       [](LoadOptions& o) { o.smoothAngleDegrees = 200; }, "smooth angle: must be from 0 to 180 degrees, not 200"},
      {"undecodable texture", badPngScene,
       [](LoadOptions& o) { o.tgaTextures = true, o.tgaCacheDir = "/tmp"; },
       "node 'T': material 'M' texture 'bad.png': "},
      {"no cache folder", badPngScene, tga, "node 'T': material 'M' texture 'bad.png': no folder for converted TGA"},
      // Assimp's own check of the triangulation once ended the program here.
      {"a PLY face list that promises more indices than it holds fails an Assimp check",
       [](const TempDir& d) {
         // The four vertices take 0 1 2 3. The face then announces 4 indices but only 0 and 1
         // follow. The text is long enough for the declared counts, so the check made before the
         // import lets it through and the importer itself has to fail.
         return d.Write("short.ply",
                        "ply\nformat ascii\nelement vertex 4\nproperty float x\nelement face 1\n"
                        "property list char int vertex_indices\nend_header\n0 1 2 3 4 0 1");
       },
       none, "Assimp: internal check failed: "},
      {"a PLY file cut short",
       [](const TempDir& d) {
         // Four vertices and one face need at least two bytes each, but a single character follows
         // the header, so the file is refused before Assimp sees it.
         return d.Write("cut.ply",
                        "ply\nformat ascii\nelement vertex 4\nproperty float x\nelement face 1\n"
                        "property list char int vertex_indices\nend_header\n0");
       },
       none,
       "the header declares 4 vertex (at least 2 bytes each) and 1 face (at least 2 bytes each), more than the 1 bytes "
       "after it can hold; the file is cut short or its counts are wrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = c.file(dir);
    LoadOptions o;
    c.options(o);
    host::LoadResult r = host::ImportScene(path, o);
    EXPECT_FALSE(r.scene.has_value());
    // rfind with position 0 succeeds only for a match at the very start, which makes this a prefix
    // test.
    EXPECT_EQ(r.error.rfind(path + ": " + c.message, 0), 0u) << r.error;
  }
}

// A header's counts are held against the bytes after it: every vertex and
// face takes at least two (a digit and a separator; the last needs none).
TEST(ImportErrors, DeclaredCountsTheFileCannotHoldAreRefusedBeforeImport) {
  // `head` is the part of the file that was read and `size` the length of the whole file, so a
  // case can describe a file of gigabytes with a few bytes. An empty problem means that the counts
  // can be true or cannot be judged yet.
  struct Case {
    const char* extension;
    std::string head;
    uint64_t size;
    std::string problem;
  };
  // The count 0 ends at byte 7, so a size of 12 leaves 5 bytes after the counts. For four
  // vertices, 5 bytes are refused and 6 still pass.
  const std::string head = "OFF\n4 0 ";  // 7 bytes before the data
  // Three floats take 12 bytes, so the two vertices need exactly 24: one byte fewer is refused.
  const std::string plyBinary =
      "ply\nformat binary_little_endian 1.0\ncomment made by hand\nelement vertex 2\nproperty float x\n"
      "property float y\nproperty float z\nend_header\n";
  // A binary list can be empty, in which case it is only its count of one byte. Two faces and one
  // edge therefore need 3 bytes. The element without properties takes no bytes, so its count of
  // 1000000000 must not lead to a refusal. The lines end in CR LF on purpose.
  const std::string plyBinaryList =
      "ply\r\nformat binary_big_endian 1.0\r\nelement face 2\r\nproperty list uchar int vertex_indices\r\n"
      "element edge 1\r\nproperty list uint8 int32 vertices\r\nelement empty 1000000000\r\nend_header\r\n";
  // In text the property type does not matter: a double can be a single digit. Three values with
  // separators take 6 bytes, and the last separator may be missing, so 5 pass and 4 do not.
  const std::string plyText = "ply\nformat ascii 1.0\nelement vertex 3\nproperty double x\nelement face 0\n"
                              "property list uchar int vertex_indices\nend_header\n";
  // After the count come a semicolon, a line break and the 8 bytes of the one vertex line: the 10
  // bytes named in the expected message.
  const std::string xVertices = "xof 0303txt 0032\nMesh m {\n1000000000;\n0;0;0;;\n";
  const std::string xFaces = "xof 0303txt 0032\nMesh m {\n3;\n0;0;0;,\n1;0;0;,\n0;1;0;;\n1000000000;\n3;0,1,2;;\n}\n";
  // The valid counterpart of the two texts above. It must pass, and it later serves as the
  // harmless start of a longer file.
  const std::string xWhole = "xof 0303txt 0032\nMesh m {\n3;\n0;0;0;,\n1;0;0;,\n0;1;0;;\n1;\n3;0,1,2;;\n}\n";
  // DirectX binary tokens: a name (1), an integer list (6), a float list (7),
  // braces (10, 11), little endian.
  auto u16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
  // Made of two 16-bit halves with the low half first, so the result is little-endian whatever the
  // machine's byte order.
  auto u32 = [&](uint32_t v) { return u16(static_cast<uint16_t>(v & 0xffff)) + u16(static_cast<uint16_t>(v >> 16)); };
  auto name = [&](const std::string& n) { return u16(1) + u32(static_cast<uint32_t>(n.size())) + n; };
  // One integer list token holds several values, so a count and the data after it can share a
  // token. The reader has to go through the values and cannot take a token as a unit.
  auto ints = [&](std::vector<uint32_t> v) {
    std::string t = u16(6) + u32(static_cast<uint32_t>(v.size()));
    for (uint32_t x : v) t += u32(x);
    return t;
  };
  auto floats = [&](int n) { return u16(7) + u32(static_cast<uint32_t>(n)) + std::string(4 * static_cast<size_t>(n), '\0'); };
  // The header is 16 bytes long. The calls to substr(16) below depend on this to exchange it for
  // another header.
  const std::string bin = "xof 0303bin 0032";
  // A triangle: 3 vertices (9 floats), then 1 face of 3 indices.
  const std::string binWhole = bin + name("Frame") + u16(10) + name("Mesh") + name("m") + u16(10) + ints({3}) + floats(9) +
                               ints({1, 3, 0, 1, 2}) + u16(11) + u16(11);
  // Ends right at the count, so the number of bytes that follow is set by the size given in the
  // case alone.
  const std::string binVertices = bin + name("Mesh") + u16(10) + ints({1000000000});
  // The face count is followed in the same list by 3, 0, 1 and 2, which are the 16 bytes named in
  // the expected message.
  const std::string binFaces = bin + name("Mesh") + u16(10) + ints({3}) + floats(9) + ints({1000000000, 3, 0, 1, 2});
  // The cases come in pairs around a limit where possible. For binary DirectX, 1000000000 entries
  // of at least 4 bytes need 4000000000 bytes: that size passes and one byte less is refused. Such
  // sizes do not fit a signed 32-bit integer, hence the unsigned 64-bit literals.
  const Case cases[] = {
      {".off", head, 7 + 7, ""},
      {".off", head, 7 + 6, ""},
      {".off", head, 7 + 5,
       "the header declares 4 vertices and 0 faces, more than the 5 bytes after it can hold; the file is cut short or "
       "its counts are wrong"},
      {".off", "# made by hand\nCOFF 1 1 0\n", 26, ""},  // " 0\n" left: a vertex and a face fit
      {".off", "3 1111111111 0\n", 60,
       "the header declares 3 vertices and 1111111111 faces, more than the 48 bytes after it can hold; the file is cut "
       "short or its counts are wrong"},
      {".off", "OFF\n1 99999999999999999999999 0\n", 40,
       "the header declares 1 vertex and 99999999999999999999999 faces, more than the 11 bytes after it can hold; the "
       "file is cut short or its counts are wrong"},
      // Counts end at the first character that is not a digit, wherever the
      // keyword leaves off; comments and the n flag's dimension come first.
      {".off", "OFF\n3 1111111111cverts 0\n", 60, "the header declares 3 vertices and 1111111111 faces, more than the 44 "
       "bytes after it can hold; the file is cut short or its counts are wrong"},
      {".off", "OFF3\n 1111111111 0\n", 60, "the header declares 3 vertices and 1111111111 faces, more than the 44 "
       "bytes after it can hold; the file is cut short or its counts are wrong"},
      {".off", "4OFF\n3 1111111111 0\n", 60, "the header declares 3 vertices and 1111111111 faces, more than the 43 "
       "bytes after it can hold; the file is cut short or its counts are wrong"},
      {".off", "# 3 2\nnOFF 3\n# by 1 tool\n3 1111111111 0\n", 60, "the header declares 3 vertices and 1111111111 "
       "faces, more than the 23 bytes after it can hold; the file is cut short or its counts are wrong"},
      {".off", "PLY\n3 1111111111 0\n", 60, ""},  // not an OFF header: the importer says what it is
      {".obj", "3 1111111111 0\n", 60, ""},
      // The importer reads a file by its content when its extension's reader
      // does not take it: an OFF file named .gltf is read as OFF.
      {".gltf", "OFF\n3 1111111111 0\n", 60,
       "the header declares 3 vertices and 1111111111 faces, more than the 44 bytes after it can hold; the file is cut "
       "short or its counts are wrong"},
      {".gltf", "COFF\n3 1111111111 0\n", 60, ""},  // no reader takes it by its content
      // A count at the end of what was read may go on in the file, unless
      // that is the whole file.
      {".off", "OFF\n3 111111111", 1000, ""},
      {".off", "OFF\n3 111111111", 15,
       "the header declares 3 vertices and 111111111 faces, more than the 0 bytes after it can hold; the file is cut "
       "short or its counts are wrong"},
      {".x", "xof 0303txt 0032\nMesh m {\n1000000000", 1000, ""},
      {".x", "xof 0303txt 0032\nMesh m {\n1000000000", 36,
       "a Mesh block declares 1000000000 entries, more than the 0 bytes after the count can hold; the file is cut "
       "short or its counts are wrong"},
      // PLY: a binary element takes its scalars' bytes (a list at least its
      // count's); a text one a digit and a separator per property.
      {".ply", plyBinary, plyBinary.size() + 24, ""},
      {".ply", plyBinary, plyBinary.size() + 23,
       "the header declares 2 vertex (at least 12 bytes each), more than the 23 bytes after it can hold; the file is "
       "cut short or its counts are wrong"},
      {".ply", plyBinaryList, plyBinaryList.size() + 3, ""},
      {".ply", plyBinaryList, plyBinaryList.size() + 2,
       "the header declares 2 face (at least 1 byte each) and 1 edge (at least 1 byte each), more than the 2 bytes after "
       "it can hold; the file is cut short or its counts are wrong"},
      {".ply", plyText, plyText.size() + 5, ""},
      {".ply", plyText, plyText.size() + 4,
       "the header declares 3 vertex (at least 2 bytes each), more than the 4 bytes after it can hold; the file is cut "
       "short or its counts are wrong"},
      {".ply", plyText.substr(0, plyText.size() - 4), 1000, ""},  // the header goes on beyond what was read
      // DirectX text: a block's count against the bytes after it; a Mesh's
      // face count follows its vertices.
      {".x", xVertices, xVertices.size(),
       "a Mesh block declares 1000000000 entries, more than the 10 bytes after the count can hold; the file is cut "
       "short or its counts are wrong"},
      {".x", xFaces, xFaces.size(),
       "a Mesh block declares 1000000000 entries, more than the 14 bytes after the count can hold; the file is cut "
       "short or its counts are wrong"},
      {".x", xWhole, xWhole.size(), ""},
      {".stl", xVertices, xVertices.size(),
       "a Mesh block declares 1000000000 entries, more than the 10 bytes after the count can hold; the file is cut "
       "short or its counts are wrong"},
      {".x", "xof 0303txt 0032\nMeshMaterialList {\n1;\n1000000000;\n0;;\n}\n", 57,
       "a MeshMaterialList block declares 1000000000 entries, more than the 8 bytes after the count can hold; the file "
       "is cut short or its counts are wrong"},
      {".x", "xof 0303txt 0032\nMeshNormals {\n1;\n0;0;1;;\n1000000000;\n}\n", 56,
       "a MeshNormals block declares 1000000000 entries, more than the 4 bytes after the count can hold; the file is "
       "cut short or its counts are wrong"},
      {".x", "xof 0303txt 0032\ntemplate Mesh {\n <3D82AB44-62DA-11cf-AB39-0020AF71E433>\n DWORD nVertices;\n}\n", 1000,
       ""},
      {".x", "xof 0303bin 0032" + xVertices.substr(16), 1000, ""},  // a binary header over text: no tokens
      // DirectX binary: each entry takes at least 4 bytes.
      {".x", binWhole, binWhole.size(), ""},
      {".x", binVertices, binVertices.size() + 4000000000ull, ""},
      {".x", binVertices, binVertices.size() + 3999999999ull,
       "a Mesh block declares 1000000000 entries, more than the 3999999999 bytes after the count can hold; the file "
       "is cut short or its counts are wrong"},
      {".x", binFaces, binFaces.size(),
       "a Mesh block declares 1000000000 entries, more than the 16 bytes after the count can hold; the file is cut "
       "short or its counts are wrong"},
      // The vertices' floats in lists of any length, read across their ends.
      {".x", bin + name("Mesh") + u16(10) + ints({3}) + floats(4) + floats(5) + ints({1000000000}), 1000,
       "a Mesh block declares 1000000000 entries, more than the 904 bytes after the count can hold; the file is cut "
       "short or its counts are wrong"},
      {".x", bin + name("MeshMaterialList") + u16(10) + ints({1, 1000000000, 0}) + u16(11), 60,
       "a MeshMaterialList block declares 1000000000 entries, more than the 6 bytes after the count can hold; the "
       "file is cut short or its counts are wrong"},
      {".x", bin + u16(31) + name("Mesh") + u16(10) + u16(5) + std::string(16, '\xff') + u16(11), 1000, ""},  // a template
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head + " in " + std::to_string(c.size) + " bytes");
    // Works on strings alone, without files or an import. A failed case does not stop the loop, so
    // one run shows every wrong case.
    EXPECT_EQ(host::import::DeclaredCountsProblem(c.extension, c.head, c.size), c.problem);
  }

  // Through the import: refused at once, naming the file, without the
  // gigabytes the declared faces would take.
  TempDir dir;
  // After the face count come " 0" and its line break, three vertex lines of 6 bytes and a face
  // line of 8: 3 + 18 + 8 = 29 bytes, the number in the expected message.
  const std::string off = dir.Write("cut.off", "OFF\n3 1111111111 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
  host::LoadResult r = host::ImportScene(off, {});
  EXPECT_FALSE(r.scene);
  // Shows that the file was refused by the count check and not by an allocation that failed.
  EXPECT_FALSE(r.outOfMemory);
  EXPECT_EQ(r.error, off + ": the header declares 3 vertices and 1111111111 faces, more than the 29 bytes after it "
                           "can hold; the file is cut short or its counts are wrong");
  // The counterpart that must load: true counts on the keyword's own line and no line break at the
  // end, so the last value has no separator after it.
  const std::string whole = dir.Write("whole.off", "OFF 3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2");
  r = host::ImportScene(whole, {});
  ASSERT_TRUE(r.scene) << r.error;

  // A compressed DirectX file: its counts are held against its inflated
  // data (MSZIP: blocks of a 16-bit length, "CK" and raw deflate data).
  auto compressed = [&](const std::string& kind, const std::string& body) {
    std::string deflated(compressBound(static_cast<uLong>(body.size())) + 64, '\0');
    z_stream z{};
    // Negative window bits make zlib write raw deflate data without its header and checksum, as an
    // MSZIP block requires.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(deflated.data());
    z.avail_out = static_cast<uInt>(deflated.size());
    // The output buffer is sized from compressBound with some room to spare, so one call must
    // finish the stream; any other result would mean truncated data.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The true length is known only now, and it is needed for the block header. It must be read
    // before the stream is released.
    deflated.resize(z.total_out);
    deflateEnd(&z);
    // The block length has 16 bits, so the body must deflate to less than 65,536 bytes. The bodies
    // used here are far below that. `kind` says whether text or binary data is inside.
    return "xof 0303" + kind + "0032" + std::string(6, '\0') + u16(static_cast<uint16_t>(deflated.size())) + "CK" + deflated;
  };
  // The text's own 16-byte header is cut off because `compressed` writes one. The inflated data
  // ends at the count, hence 0 bytes after it, and the message adds that the numbers refer to the
  // inflated data.
  const std::string bomb = dir.Write("bomb.x", compressed("bzip", binVertices.substr(16)));
  r = host::ImportScene(bomb, {});
  EXPECT_FALSE(r.scene);
  EXPECT_FALSE(r.outOfMemory);
  EXPECT_EQ(r.error, bomb + ": a Mesh block declares 1000000000 entries, more than the 0 bytes after the count can hold; "
                            "the file is cut short or its counts are wrong (in its inflated data)");
  const std::string textBomb = dir.Write("text-bomb.x", compressed("tzip", xFaces.substr(16)));
  r = host::ImportScene(textBomb, {});
  EXPECT_EQ(r.error.rfind(textBomb + ": a Mesh block declares 1000000000 entries", 0), 0u) << r.error;
  // A valid compressed file must load. This also proves that the helper writes files the importer
  // can read, so the refusals above are due to the counts.
  const std::string cube = dir.Write("cube.x", compressed("bzip", binWhole.substr(16)));
  r = host::ImportScene(cube, {});
  ASSERT_TRUE(r.scene) << r.error;

  // A DirectX file declares its meshes anywhere: one far from the start is
  // checked too.
  const std::string late = dir.Write("late.x", xWhole + "// " + std::string(100000, '-') + "\n" + xVertices.substr(16));
  // The false count lies behind a valid mesh and a comment of 100,000 characters, so a check
  // limited to the start of the file would miss it.
  r = host::ImportScene(late, {});
  EXPECT_EQ(r.error, late + ": a Mesh block declares 1000000000 entries, more than the 10 bytes after the count can "
                            "hold; the file is cut short or its counts are wrong");
}

TEST(ImportErrors, UnreadableFileIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  std::string path = dir.Write("locked.obj", BoxObj(false));
  // Fatal, because with the permissions still in place the file would load and the checks below
  // would fail for the wrong reason. The folder can still be removed afterwards, as deleting a
  // file needs rights on its folder, not on the file.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  host::LoadResult r = host::ImportScene(path, {});
  EXPECT_FALSE(r.scene);
  EXPECT_EQ(r.error, path + ": cannot open: Permission denied");
}

// Assimp's COLLADA reader dereferences null on a float_array without its count.
// LoadScene tries every import in a child process first, so such a crash is an
// error that names the file, and the host goes on.
TEST(ImportErrors, CrashInsideTheImporterIsAnErrorNotTheHostsEnd) {
  TempDir dir;
  std::string path = dir.Write(
      "nocount.dae",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
      "<library_geometries><geometry id=\"g\"><mesh>\n"
      "<source id=\"p\"><float_array id=\"pa\">0 0 0 1 0 0 0 1 0</float_array>\n"
      "<technique_common><accessor source=\"#pa\" count=\"3\" stride=\"3\"><param name=\"X\" type=\"float\"/>"
      "<param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor></technique_common></source>\n"
      "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>\n"
      "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p></triangles>\n"
      "</mesh></geometry></library_geometries>\n"
      "<library_visual_scenes><visual_scene id=\"s\"><node id=\"n\" name=\"n\"><instance_geometry url=\"#g\"/>"
      "</node></visual_scene></library_visual_scenes>\n"
      "<scene><instance_visual_scene url=\"#s\"/></scene></COLLADA>\n");
  // Must be LoadScene and not ImportScene: the latter runs Assimp in this process, where the crash
  // would end the test program.
  host::LoadResult r = host::LoadScene(path, {});
  ASSERT_FALSE(r.scene.has_value());
  // Only the file name at the start is fixed, since the rest depends on how the importer ended.
  EXPECT_EQ(r.error.rfind(path + ": ", 0), 0u) << r.error;
}

TEST(ImportScene, SceneWithoutMeshesLoadsEmpty) {
  TempDir dir;
  // A scene without meshes is a valid result and not an error; whether there is anything to export
  // is decided later.
  SceneData s = Load(dir.Write("e.gltf", "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [0]}],"
                                          " \"nodes\": [{\"name\": \"Alone\"}]}"));
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].kind, NodeData::Kind::Helper);
  EXPECT_TRUE(s.meshes.empty());
  // The name alone and the full path are stored separately.
  EXPECT_EQ(s.fileName, L"e.gltf");
  EXPECT_EQ(s.filePath, (dir.path() / "e.gltf").wstring());
}

}  // namespace

namespace {

// Animations, bones, cameras and lights are removed before Assimp checks the
// scene: a fault in them no longer refuses the file, and verbose output says
// what went.
TEST(ImportScene, ComponentsNoExporterUsesAreLeftOutAndNoted) {
  TempDir dir;
  const std::string path = dir.Write(
      "cl.gltf",
      "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [0, 1]}],"
      " \"extensionsUsed\": [\"KHR_lights_punctual\"],"
      " \"extensions\": {\"KHR_lights_punctual\": {\"lights\": [{\"type\": \"point\"}]}},"
      " \"cameras\": [{\"type\": \"perspective\", \"perspective\": {\"yfov\": 1.0, \"znear\": 0.1}}],"
      " \"nodes\": [{\"name\": \"Cam\", \"camera\": 0}, {\"name\": \"Lamp\", \"extensions\": "
      "{\"KHR_lights_punctual\": {\"light\": 0}}}]}");
  host::LoadResult r = host::ImportScene(path, {});
  ASSERT_TRUE(r.scene) << r.error;
  // The complete list is compared, so the test also fails if a further note appears. Both kinds
  // are counted in one note.
  EXPECT_EQ(r.notes, std::vector<std::string>{path + ": left out (no exporter uses them): 1 camera, 1 light; camera "
                                                     "and light nodes stay in the node tree"});

  // Character files whose animation keys run past the animation's end.
  const char* const b3d[] = {"/usr/share/games/minetest/games/minetest_game/mods/player_api/models/character.b3d",
                             "/usr/share/games/minetest/games/minetest_game/mods/carts/models/carts_cart.b3d"};
  for (const char* file : b3d) {
    if (!std::filesystem::exists(file)) continue;  // minetest-data is not installed
    SCOPED_TRACE(file);
    // Goes through LoadScene, so the notes must also survive the way back from the child process.
    r = host::LoadScene(file, {});
    ASSERT_TRUE(r.scene) << r.error;
    EXPECT_FALSE(r.scene->meshes.empty());
    // Fatal, as the next lines index both notes. The first says what was left out as unused, the
    // second which parts Assimp had refused.
    ASSERT_EQ(r.notes.size(), 2u);
    EXPECT_NE(r.notes[0].find(" animation"), std::string::npos) << r.notes[0];
    EXPECT_NE(r.notes[1].find("as Assimp refused them: Validation failed: aiNodeAnim"), std::string::npos)
        << r.notes[1];
  }
}

}  // namespace

namespace {

// Names are meant to be UTF-8; other bytes become U+FFFD, so that the scene
// can still be written as a JSON scene file.
TEST(ImportObj, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  TempDir dir;
  dir.Write("n.mtl", "newmtl Caf\xE9\nKd 1 0 0\n");
  // The literal is split after \xF6 because c is a hexadecimal digit and would otherwise be read
  // as part of the escape. usemtl repeats the same raw byte as newmtl, so the material is matched
  // by its bytes before the name is turned into text.
  const std::string path = dir.Write("n.obj", "mtllib n.mtl\no R\xF6" "ck\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Caf\xE9\nf 1 2 3\n");
  SceneData s = Load(path);
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].name, L"R\uFFFDck");
  // Exactly one material: the face found the one from the library, and the invalid byte in its
  // name did not lead to a second or a default one.
  ASSERT_EQ(s.materials.size(), 1u);
  EXPECT_EQ(s.materials[0].name, L"Caf\uFFFD");
  EXPECT_EQ(host::SaveJsonScene(s, (dir.path() / "n.json").string()), "");
}

}  // namespace

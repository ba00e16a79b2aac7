// An imported scene through scenehost and the exporters: scene -> .mot -> .mob
// and scene -> .MSK, compared with outputs worked out from the exporters' rules.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "scene_files.h"
#include "test_support/process.h"
#include "test_support/sanitizer.h"

namespace {

namespace fs = std::filesystem;
using import_test::ReadFile;
using import_test::TempDir;

// Runs a program with its output in the files stdout and stderr of `dir`;
// returns its exit status.
int RunProgram(const std::vector<std::string>& args, const TempDir& dir, const test_support::RunOptions& options = {}) {
  return test_support::RunProgram(args, dir.path(), options).status;
}

// A quad stored Y up in an OBJ file without materials: the host sees node Quad
// with the rows (1,0,0), (0,0,1), (0,-1,0), so its corners lie at (0,0,0),
// (1,0,0), (1,1,0) and (0,1,0) in the world; its two coplanar triangles (0,1,2)
// and (0,2,3) share smoothing group 1; no material, wire colour 999999.
const char* const kQuadObj = "o Quad\nv 0 0 0\nv 1 0 0\nv 1 0 -1\nv 0 0 -1\nf 1 2 3\nf 1 3 4\n";

std::string Lines(std::initializer_list<std::string> lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

#ifdef MORVATH_E2E_MOT
TEST(ImportEndToEnd, ObjectTextAndBinaryObjectFromAnImportedScene) {
  TempDir dir;
  std::string scene = dir.Write("quad.obj", kQuadObj);
  std::string mot = (dir.path() / "quad.mot").string();
  ASSERT_EQ(RunProgram({MORVATH_SCENEHOST, "export", scene, mot}, dir), 0) << ReadFile(dir.path() / "stderr");

  // One sub-object for ID 0 under the empty material entry: plain vertex lines.
  EXPECT_EQ(ReadFile(mot),
            Lines({"# Objects: 1",
                   ";MaterialColor 999999",
                   "NodeName: Quad",
                   ";TotalObj Verts 4, Faces 2, NTV 0, NCV 0",
                   "SObj: MID 0, Verts 4, Faces 2",
                   ";Material Name(0)() Falloff(0.00) Trans=0 Map1=0 Map2=0",
                   "Material 0.0000 0 0.0000 0  ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)",
                   "\t    0.00     0.00     0.00",
                   "\t    1.00     0.00     0.00",
                   "\t    1.00     1.00     0.00",
                   "\t    0.00     1.00     0.00",
                   ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00",
                   "  0   1   2",
                   "  0   2   3"}));

  ASSERT_EQ(RunProgram({MORVATH_MOT2MOB, (dir.path() / "quad").string()}, dir), 0) << ReadFile(dir.path() / "stderr");
  // Version, count 1, offset 12; record: name, flags 0, falloff 0, material
  // flags 0, 4 vertices, 2 faces, positions, faces.
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const std::string one = u32(0x3F800000), zero = u32(0);
  std::string expected = u32(0xAA0100AB) + u32(1) + u32(12) + std::string("Quad", 4) + std::string(12, '\0') +
                         zero + zero + zero + u32(4) + u32(2);
  expected += zero + zero + zero + one + zero + zero + one + one + zero + zero + one + zero;
  expected += u32(0) + u32(1) + u32(2) + u32(0) + u32(2) + u32(3);
  EXPECT_EQ(ReadFile(dir.path() / "quad.mob"), expected);
}

TEST(ImportEndToEnd, SceneWithoutMeshesExportsAnEmptyObjectText) {
  TempDir dir;
  std::string scene = dir.Write("empty.gltf", "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, "
                                              "\"scenes\": [{\"nodes\": [0]}], \"nodes\": [{\"name\": \"Alone\"}]}");
  std::string mot = (dir.path() / "empty.mot").string();
  // The file is written, and the run says that it holds no object (status 10).
  ASSERT_EQ(RunProgram({MORVATH_SCENEHOST, "export", scene, mot}, dir), 10) << ReadFile(dir.path() / "stderr");
  EXPECT_EQ(ReadFile(mot), Lines({"# Objects: 0"}));
}

TEST(ImportEndToEnd, ObjectTextBakesColoursFromAConvertedImage) {
  TempDir dir;
  // 2 x 2 PNG, top row red and green, bottom row blue and white; converted to a
  // TGA whose first stored row is the bottom one (v = 0).
  dir.Write("c.png", import_test::Png(2, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255}));
  dir.Write("c.mtl", "newmtl Paint\nmap_Kd c.png\n");
  std::string scene = dir.Write("c.obj",
                                "mtllib c.mtl\no Quad\nv 0 0 0\nv 1 0 0\nv 1 0 -1\nv 0 0 -1\n"
                                "vt 0 0\nvt 0.5 0\nvt 0.5 0.5\nvt 0 0.5\nusemtl Paint\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n");
  std::string mot = (dir.path() / "c.mot").string(), cache = (dir.path() / "cache").string();
  ASSERT_EQ(RunProgram({MORVATH_SCENEHOST, "export", "--tga-textures", "--tga-cache", cache, scene, mot}, dir), 0)
      << ReadFile(dir.path() / "stderr");
  std::vector<fs::path> cached;
  for (const auto& e : fs::directory_iterator(cache)) cached.push_back(e.path());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].filename().string().rfind("c_", 0), 0u);

  // The material: map name c, a TGA colour map (requirements 0x10010), filter
  // transparency (code 3, kept because of 0x10000, flags 0). The colour channel
  // repeats the texture coordinates, so corner (u, v) samples column
  // trunc(2u + 0.5), row trunc(2v + 0.5) of the stored rows.
  EXPECT_EQ(ReadFile(mot),
            Lines({"# Objects: 1",
                   ";Material(Standard) Name(0)(c) MN(" + cached[0].string() + ") Falloff(0.00) Req(10010) Trans(3)",
                   "NodeName: Quad",
                   ";TotalObj Verts 4, Faces 2, NTV 4, NCV 4",
                   "SObj: MID 0, Verts 4, Faces 2",
                   ";Material Name(0)(c) Falloff(0.00) Trans=3 Map1=1 Map2=1",
                   "Material 0.0000 1 0.0000 0 c ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)",
                   "\t    0.00     0.00     0.00\t0.0000 0.0000\t0000FF",
                   "\t    1.00     0.00     0.00\t0.5000 0.0000\tFFFFFF",
                   "\t    1.00     1.00     0.00\t0.5000 0.5000\t00FF00",
                   "\t    0.00     1.00     0.00\t0.0000 0.5000\tFF0000",
                   ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00",
                   "  0   1   2",
                   "  0   2   3"}));
}

// A converted texture is a file the run writes: when it cannot be made or
// written, the status says so (3, 7) rather than blaming the scene (5), and
// nothing is exported.
TEST(ImportEndToEnd, ATextureFileThatCannotBeWrittenEndsAsAnOutputThatCannotBe) {
  TempDir dir;
  std::vector<uint8_t> rgb(64 * 64 * 3, 0x80);  // a 64 x 64 TGA takes 18 + 12,288 bytes
  dir.Write("c.png", import_test::Png(64, 64, rgb));
  dir.Write("c.mtl", "newmtl Paint\nmap_Kd c.png\n");
  const std::string scene =
      dir.Write("c.obj", "mtllib c.mtl\no T\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl Paint\n"
                         "f 1/1 2/2 3/3\n");
  dir.Write("plain", "a file, not a folder");
  const std::string mot = (dir.path() / "c.mot").string();
  struct Case {
    const char* name;
    std::string cache;
    rlim_t fileSize;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"cache folder under a file", (dir.path() / "plain" / "cache").string(), RLIM_INFINITY, 3,
       "cannot create folder " + (dir.path() / "plain" / "cache").string() + ": Not a directory"},
      {"file size limit below the TGA", (dir.path() / "cache").string(), 4096, 7, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::RunOptions limits;
    limits.fileSize = c.fileSize;
    EXPECT_EQ(RunProgram({MORVATH_SCENEHOST, "export", "--tga-textures", "--tga-cache", c.cache, scene, mot}, dir, limits),
              c.status);
    const std::string err = ReadFile(dir.path() / "stderr");
    EXPECT_NE(err.find("Error: " + scene + ": node 'T': material 'Paint' texture 'c.png': "), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(mot));
  }
}
#endif

#ifdef MORVATH_E2E_MSK
TEST(ImportEndToEnd, MskWithNormalGroupsFromAnImportedScene) {
  TempDir dir;
  std::string scene = dir.Write("quad.obj", kQuadObj);
  std::string msk = (dir.path() / "quad.MSK").string();
  ASSERT_EQ(RunProgram({MORVATH_SCENEHOST, "export", "--yes", scene, msk}, dir), 0) << ReadFile(dir.path() / "stderr");

  // Smoothing group 1 on both triangles: the shared corners 0 and 2 have one
  // normal with faces (0, 1); corner 1 has (0), corner 3 has (1).
  const std::string vertex = "\t0.0000\t0.0000; (global vertex index, u, v)";
  EXPECT_EQ(ReadFile(msk),
            Lines({";MAX File Name \"" + scene + "\"",
                   ";MSK File Name \"" + msk + "\"",
                   ";MaterialColor 999999",
                   "MSKVersion4",
                   "NumMaxObjects: 1",
                   "MaxObjVCount: 4",
                   "\t  0.0000   0.0000   0.0000",
                   "\t  1.0000   0.0000   0.0000",
                   "\t  1.0000   1.0000   0.0000",
                   "\t  0.0000   1.0000   0.0000",
                   "MaxObjNCount: 3",
                   "MaxObjNFCount: 4",
                   "\t0\t2\t0\t1",
                   "\t1\t1\t0",
                   "\t2\t1\t1",
                   "# Objects: 1",
                   "NodeName: \"Quad\"",
                   "MaxObjIndex: 0",
                   "SObj: Verts 4, Faces 2",
                   "Material 0.0000 0.0000 0 0 0 0 0 0.0000 \"\" \"\" ; "
                   "(falloff,blend,flags,emissive,ambient,diffuse,specular,power,tex1name,tex2name)",
                   "\t0\t0" + vertex,
                   "\t1\t1" + vertex,
                   "\t2\t0" + vertex,
                   "\t3\t2" + vertex,
                   "  0   1   2 ; (local vertex indices: 1, 2, 3)",
                   "  0   2   3 ; (local vertex indices: 1, 2, 3)",
                   ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     0.00"}));
}
#endif

TEST(ImportEndToEnd, RefusedSceneExportsNothing) {
  TempDir dir;
  std::string scene = dir.Write("broken.gltf", "{\"asset\": {\"version\": \"2.0\"}, \"meshes\": [");
  std::string out = (dir.path() / "broken.mot").string();
  int status = RunProgram({MORVATH_SCENEHOST, "export", scene, out}, dir);
  EXPECT_NE(status, 0);
  EXPECT_EQ(ReadFile(dir.path() / "stderr").rfind("Error: " + scene + ": Assimp: ", 0), 0u)
      << ReadFile(dir.path() / "stderr");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace

#ifdef MORVATH_E2E_MSK
namespace {

// The triangles of every mesh node, as `scenehost info` lists them.
size_t InfoTriangles(const std::string& info) {
  std::map<int, size_t> faces;
  std::vector<int> used;
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);) {
    int mesh = 0;
    size_t v = 0, f = 0;
    if (std::sscanf(line.c_str(), "  mesh %d: %zu vertices, %zu faces", &mesh, &v, &f) == 3) faces[mesh] = f;
    if (auto at = line.find("[mesh] mesh "); at != std::string::npos) used.push_back(std::atoi(line.c_str() + at + 12));
  }
  size_t total = 0;
  for (int m : used) total += faces[m];
  return total;
}

// The triangles of every sub-object of an .MSK file.
size_t MskTriangles(const std::string& msk, size_t& objects) {
  size_t total = 0;
  objects = 0;
  std::istringstream in(msk);
  for (std::string line; std::getline(in, line);) {
    int v = 0, f = 0;
    if (std::sscanf(line.c_str(), "SObj: Verts %d, Faces %d", &v, &f) == 2) total += static_cast<size_t>(f);
    if (std::sscanf(line.c_str(), "NumMaxObjects: %d", &v) == 1) objects = static_cast<size_t>(v);
  }
  return total;
}

// Models past the format's 16-bit limits (Debian's glmark2-data and
// assimp-testmodels) export with every triangle, split into several objects;
// with --no-split the exporter skips them as before.
class LargeModel : public testing::TestWithParam<const char*> {};

TEST_P(LargeModel, ExportsToMskWithEveryTriangle) {
  const std::string model = GetParam();
  if (!fs::exists(model)) GTEST_SKIP() << model << " is not installed (glmark2-data, assimp-testmodels)";
  TempDir dir;
  ASSERT_EQ(RunProgram({MORVATH_SCENEHOST, "info", model}, dir), 0) << ReadFile(dir.path() / "stderr");
  const size_t triangles = InfoTriangles(ReadFile(dir.path() / "stdout"));
  ASSERT_GT(triangles, 65535u);
  const std::string msk = (dir.path() / "m.MSK").string();
  ASSERT_EQ(RunProgram({MORVATH_SCENEHOST, "export", "--yes", model, msk}, dir), 0)
      << ReadFile(dir.path() / "stderr");
  size_t objects = 0;
  EXPECT_EQ(MskTriangles(ReadFile(msk), objects), triangles);
  EXPECT_GE(objects, 2u);
  const std::string err = ReadFile(dir.path() / "stderr");
  EXPECT_NE(err.find("Warning: node '"), std::string::npos) << err;
  EXPECT_NE(err.find("; split into "), std::string::npos) << err;
  EXPECT_EQ(err.find("at most 65535"), std::string::npos) << err;
  if (model.find("bunny") != std::string::npos) {  // the old behaviour, once
    // The exporter refuses the whole mesh: exported with errors (status 10).
    ASSERT_EQ(RunProgram({MORVATH_SCENEHOST, "export", "--yes", "--no-split", model, msk}, dir), 10);
    EXPECT_NE(ReadFile(dir.path() / "stderr").find("at most 65535 of each can be exported"), std::string::npos);
    EXPECT_LT(MskTriangles(ReadFile(msk), objects), triangles);
  }
}

INSTANTIATE_TEST_SUITE_P(ImportEndToEnd, LargeModel,
                         testing::Values("/usr/share/glmark2/models/bunny.obj",
                                         "/usr/share/assimp/models/BLEND/SuzanneSubdiv_252.blend",
                                         "/usr/share/assimp/models/AC/sample_subdiv.ac",
                                         "/usr/share/assimp/models/BLEND/yxa_1.blend",
                                         "/usr/share/assimp/models/AC/SphereWithLightUvScaling4X.ac"));

}  // namespace
#endif

namespace {

// Out of memory while loading a scene is status 6 with a message, never an
// abort (as `ulimit -v` provokes it).
TEST(ImportEndToEnd, OutOfMemoryWhileLoadingIsAnError) {
#ifdef MORVATH_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit that would leave the test room";
#else
  TempDir dir;
  // A sparse file of 1 GiB: its text cannot be held under a 512 MiB limit.
  const std::string huge = dir.Write("huge.json", "{}");
  fs::resize_file(huge, uintmax_t{1} << 30);
  test_support::RunOptions limited;
  limited.addressSpace = rlim_t{512} << 20;
  EXPECT_EQ(RunProgram({MORVATH_SCENEHOST, "info", huge}, dir, limited), 6)
      << ReadFile(dir.path() / "stderr");
  EXPECT_EQ(ReadFile(dir.path() / "stderr"), "Error: " + huge + ": out of memory loading the scene (1024 MiB file)\n");
#endif
}

}  // namespace

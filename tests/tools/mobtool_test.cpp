// mobtool as a program, on the files the pipeline writes from the example
// scene and from interchange test models, with real outside components: the
// Khronos glTF validator, Assimp reading every .glb back, and headless
// Chromium drawing the viewer page.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <nlohmann/json.hpp>
#include <stb/stb_image.h>

#include "formats/formats.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/sanitizer.h"

namespace fs = std::filesystem;

namespace {

using Result = test_support::RunResult;
using test_support::ReadFile;
using test_support::WriteFile;

// `s` quoted for the shell.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

fs::path g_dir;

// Runs a program with its output through files in g_dir.
Result Exec(const std::vector<std::string>& args) { return test_support::RunProgram(args, g_dir); }

Result Mobtool(std::vector<std::string> args) {
  args.insert(args.begin(), MOBTOOL_PATH);
  return Exec(args);
}

bool HaveNode() { return fs::exists(NODE_PATH) && fs::exists(fs::path(NODE_MODULES_DIR) / "gltf-validator"); }
bool HaveBrowser() {
  return HaveNode() && fs::exists(fs::path(NODE_MODULES_DIR) / "playwright-core") && fs::exists("/usr/bin/chromium");
}

// The pipeline's outputs, made once: the example scene and a few interchange
// models through both exporters (normals on for MSK) and mot2mob.
class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir() = std::make_unique<test_support::TempDir>("mobtool-test");
    g_dir = suite_dir()->path();
    std::vector<fs::path> scenes = {fs::path(EXAMPLES_DIR) / "level1.json"};
    const fs::path models = "/usr/share/assimp/models";
    for (const char* m : {"OBJ/box.obj", "OBJ/spider.obj", "3DS/test1.3ds", "3DS/fels.3ds", "Collada/duck.dae", "PLY/cube.ply",
                          "FBX/box.fbx", "STL/Spider_ascii.stl"})
      if (fs::exists(models / m)) scenes.push_back(models / m);
    for (const fs::path& scene : scenes) {
      std::string name = scene.filename().string();
      for (char& c : name) c = c == '.' ? '_' : c;
      const std::string base = (g_dir / name).string();
      Result a = Exec({SCENEHOST_PATH, "export", "--suppress-prompts", scene.string(), base + ".mot"});
      Result b = Exec({SCENEHOST_PATH, "export", "--yes", scene.string(), base + ".MSK"});
      Result c = a.status == 0 ? Exec({MOT2MOB_PATH, base}) : a;
      if (a.status != 0 || b.status != 0 || c.status != 0) {
        const std::string why = scene.string() + ": " + a.err + b.err + c.err;
        // The example must export; an interchange model that the host cannot
        // import gives no file to inspect, which is said, not hidden.
        if (scene.extension() == ".json") setup_error() += "the pipeline failed on " + why;
        else std::fprintf(stderr, "Warning: no outputs of %s\n", why.c_str());
        continue;
      }
      for (const char* ext : {".mot", ".mob", ".MSK"}) outputs().push_back(base + ext);
    }
    // A text with a header and nothing else: a .mob of 8 bytes, a glb without meshes.
    WriteFile(g_dir / "empty.mot", "# Objects: 0\r\n");
    if (Exec({MOT2MOB_PATH, (g_dir / "empty").string()}).status != 0) setup_error() += "mot2mob failed on empty.mot";
    outputs().push_back((g_dir / "empty.mot").string());
    outputs().push_back((g_dir / "empty.mob").string());
    WriteFile(g_dir / "rock.mot", ReadFile(fs::path(EXAMPLES_DIR) / "rock.mot"));
    if (Exec({MOT2MOB_PATH, (g_dir / "rock").string()}).status != 0) setup_error() += "mot2mob failed on rock.mot";
    outputs().push_back((g_dir / "rock.mot").string());
    outputs().push_back((g_dir / "rock.mob").string());
  }
  void SetUp() override { ASSERT_TRUE(setup_error().empty()) << setup_error(); }
  static std::string& setup_error() {
    static std::string text;
    return text;
  }
  static void TearDownTestSuite() { suite_dir().reset(); }
  static std::unique_ptr<test_support::TempDir>& suite_dir() {
    static std::unique_ptr<test_support::TempDir> dir;
    return dir;
  }
  static std::vector<std::string>& outputs() {
    static std::vector<std::string> list;
    return list;
  }
};

TEST_F(Pipeline, EveryOutputChecksClean) {
  ASSERT_GE(outputs().size(), 5u);
  for (const std::string& f : outputs()) {
    Result r = Mobtool({"check", "--json", f});
    EXPECT_EQ(r.status, 0) << f << "\n" << r.out;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["errors"], 0) << f << "\n" << r.out;
    // The structure is clean; what the models hold may not be: the spider's
    // legs have triangles without area in the source, the duck some after
    // two decimals.
    for (const auto& finding : j["findings"]) EXPECT_EQ(finding["code"], "DEGENERATE_TRIANGLES") << f << "\n" << r.out;
  }
}

// info and check read a pipe as they read the same bytes in a file, through a
// temporary file or, where none can be made, whole.
TEST_F(Pipeline, APipeReadsAsTheFileDoes) {
  ASSERT_GE(outputs().size(), 5u);
  for (const std::string& f : outputs()) {
    const std::string format = fs::path(f).extension() == ".MSK" ? "msk" : fs::path(f).extension().string().substr(1);
    for (const char* cmd : {"info", "check"}) {
      const Result file = Mobtool({cmd, "--json", "--format", format, f});
      for (const char* tmpdir : {"", "TMPDIR=/nonexistent "}) {
        Result pipe = Exec({"/bin/sh", "-c", "cat " + Quote(f) + " | " + tmpdir + Quote(MOBTOOL_PATH) + " " + cmd + " --json --format " +
                                                 format + " /dev/stdin"});
        // The named file is the only difference.
        for (size_t at; (at = pipe.out.find("\"/dev/stdin\"")) != std::string::npos;)
          pipe.out.replace(at, 12, nlohmann::json(f).dump());
        EXPECT_EQ(pipe.out, file.out) << cmd << " " << f << " " << tmpdir;
      }
    }
  }
}

// The bunny (about 0.15 units across) loses triangles to the object text's
// two decimals: the export says how many, check finds the same ones in the
// .mot and the .mob, and the scale the warning suggests keeps them all.
TEST_F(Pipeline, TwoDecimalsLossIsToldByTheExportAndFoundByCheck) {
  const fs::path bunny = "/usr/share/glmark2/models/bunny.obj";
  if (!fs::exists(bunny)) GTEST_SKIP() << "glmark2-data missing (scripts/install-deps.sh)";
  const std::string base = (g_dir / "bunny").string();
  Result e = Exec({SCENEHOST_PATH, "export", "--suppress-prompts", bunny.string(), base + ".mot"});
  ASSERT_EQ(e.status, 0) << e.err;
  const std::string start = "Warning: node 'defaultobject': the object text keeps positions to two decimals, which makes ";
  const size_t at = e.err.find(start);
  ASSERT_NE(at, std::string::npos) << e.err;
  EXPECT_EQ(e.err.find(start, at + 1), std::string::npos) << "one warning per object: " << e.err;
  const size_t count = std::stoul(e.err.substr(at + start.size()));
  EXPECT_GT(count, 100u);
  EXPECT_NE(e.err.find(" of its 69666 triangles degenerate (no area); export it larger, with --scale 10"), std::string::npos) << e.err;
  ASSERT_EQ(Exec({MOT2MOB_PATH, base}).status, 0);
  for (const char* ext : {".mot", ".mob"}) {
    Result c = Mobtool({"check", "--json", base + ext});
    EXPECT_EQ(c.status, 0) << c.out;
    auto j = nlohmann::json::parse(c.out);
    ASSERT_EQ(j["findings"].size(), 1u) << c.out;
    EXPECT_EQ(j["findings"][0]["code"], "DEGENERATE_TRIANGLES");
    EXPECT_EQ(std::stoul(j["findings"][0]["message"].get<std::string>()), count) << c.out;
  }
  Result scaled = Exec({SCENEHOST_PATH, "export", "--suppress-prompts", "--scale", "10", bunny.string(), base + "10.mot"});
  ASSERT_EQ(scaled.status, 0) << scaled.err;
  EXPECT_EQ(scaled.err.find("Warning"), std::string::npos) << scaled.err;
  EXPECT_EQ(nlohmann::json::parse(Mobtool({"check", "--json", base + "10.mot"}).out)["warnings"], 0);
}

// Both readers on one conversion: the .mob holds what its .mot says.
TEST_F(Pipeline, BinaryFilesHoldWhatTheirTextSays) {
  for (const std::string& f : outputs()) {
    if (fs::path(f).extension() != ".mot") continue;
    formats::Model text = formats::ReadMot(ReadFile(f));
    formats::Model bin = formats::ReadMob(ReadFile(fs::path(f).replace_extension(".mob")));
    ASSERT_EQ(text.meshes.size(), bin.meshes.size()) << f;
    for (size_t i = 0; i < text.meshes.size(); ++i) {
      const auto &a = text.meshes[i], &b = bin.meshes[i];
      EXPECT_EQ(a.name.substr(0, 15), b.name) << f << " #" << i;
      EXPECT_EQ(a.indices, b.indices) << f << " #" << i;
      EXPECT_EQ(a.colour, b.colour) << f << " #" << i;
      ASSERT_EQ(a.positions.size(), b.positions.size());
      for (size_t k = 0; k < a.positions.size(); ++k)
        ASSERT_TRUE(a.positions[k].x == b.positions[k].x && a.positions[k].y == b.positions[k].y && a.positions[k].z == b.positions[k].z)
            << f << " #" << i << " vertex " << k;
      ASSERT_EQ(a.uv.size(), b.uv.size());
      for (size_t k = 0; k < a.uv.size(); ++k) ASSERT_TRUE(a.uv[k].u == b.uv[k].u && a.uv[k].v == b.uv[k].v) << f << " #" << i;
    }
  }
}

TEST_F(Pipeline, GlbFilesPassTheValidatorAndAssimpReadsThemBack) {
  std::vector<std::string> glbs;
  for (const std::string& f : outputs()) {
    const std::string glb = f + ".glb";
    Result r = Mobtool({"gltf", f, glb, "--textures", std::string(EXAMPLES_DIR) + "/textures"});
    ASSERT_EQ(r.status, 0) << f << ": " << r.err;
    glbs.push_back(glb);

    // Positions go from Z up to Y up: (x, y, z) -> (x, z, -y).
    formats::Model src = formats::Read(*formats::FormatFromPath(f), ReadFile(f));
    if (src.meshes.empty()) continue;  // nothing for Assimp to read back; the validator still sees it
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(glb, 0);
    ASSERT_NE(scene, nullptr) << glb << ": " << importer.GetErrorString();
    std::vector<const formats::Mesh*> drawn;
    if (src.format == formats::Format::Msk) {
      for (size_t o = 0; o < src.maxObjects.size(); ++o)
        for (const auto& m : src.meshes)
          if (m.maxObject == static_cast<int>(o) && !m.positions.empty() && !m.indices.empty()) drawn.push_back(&m);
    } else {
      for (const auto& m : src.meshes)
        if (!m.positions.empty() && !m.indices.empty()) drawn.push_back(&m);
    }
    ASSERT_EQ(scene->mNumMeshes, drawn.size()) << glb;
    uint64_t triangles = 0;
    for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
      const aiMesh* am = scene->mMeshes[i];
      const formats::Mesh& m = *drawn[i];
      ASSERT_EQ(am->mNumVertices, m.positions.size()) << glb << " mesh " << i;
      EXPECT_EQ(am->mNumFaces, m.faceCount) << glb << " mesh " << i;
      triangles += am->mNumFaces;
      for (unsigned k = 0; k < am->mNumVertices; ++k) {
        const aiVector3D& v = am->mVertices[k];
        ASSERT_TRUE(v.x == m.positions[k].x && v.y == m.positions[k].z && v.z == -m.positions[k].y)
            << glb << " mesh " << i << " vertex " << k << ": (" << v.x << ", " << v.y << ", " << v.z << ")";
      }
      for (unsigned t = 0; t < am->mNumFaces; ++t) {
        ASSERT_EQ(am->mFaces[t].mNumIndices, 3u);
        for (int c = 0; c < 3; ++c) ASSERT_EQ(am->mFaces[t].mIndices[c], m.indices[3 * t + static_cast<unsigned>(c)]);
      }
    }
    EXPECT_EQ(triangles, src.TotalTriangles()) << glb;
  }

  if (!HaveNode()) GTEST_SKIP() << "node or tools/viewer/node_modules missing (scripts/install-deps.sh): validator not run";
  std::vector<std::string> args = {"validate"};
  args.insert(args.end(), glbs.begin(), glbs.end());
  Result v = Mobtool(args);
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find(glbs[0] + ": 0 errors"), std::string::npos) << v.out;

  // The same check refuses a damaged file, so a pass above means something.
  std::string bad = ReadFile(glbs[0]);
  bad.resize(bad.size() - 8);
  WriteFile(g_dir / "cut.glb", bad);
  Result cut = Mobtool({"validate", (g_dir / "cut.glb").string()});
  EXPECT_EQ(cut.status, 1) << cut.out << cut.err;
  // Neither file nor Node.js: named, with their statuses.
  Result missing = Mobtool({"validate", (g_dir / "none.glb").string()});
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.err.rfind("Error: cannot open " + (g_dir / "none.glb").string() + ": ", 0), 0u) << missing.err;
  Result nonode = Exec({"/usr/bin/env", "PATH=/nonexistent", MOBTOOL_PATH, "validate", glbs[0]});
  EXPECT_EQ(nonode.status, 8);
  EXPECT_EQ(nonode.err, "Error: mobtool validate needs Node.js: no 'node' on PATH (apt install nodejs)\n");
}

// MSK normals: every corner's normal blends faces that include its own, so on
// the example's box it is a unit vector on the outer side of its triangle, in
// the same Y-up axes as the positions.
TEST_F(Pipeline, MskNormalsPointOutOfTheirTriangles) {
  const fs::path glb = g_dir / "normals.glb";
  ASSERT_EQ(Mobtool({"gltf", (g_dir / "level1_json.MSK").string(), glb.string()}).status, 0);
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(glb.string(), 0);
  ASSERT_NE(scene, nullptr) << importer.GetErrorString();
  ASSERT_GT(scene->mNumMeshes, 0u);
  for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
    const aiMesh* m = scene->mMeshes[i];
    ASSERT_TRUE(m->HasNormals());
    for (unsigned t = 0; t < m->mNumFaces; ++t) {
      const unsigned* idx = m->mFaces[t].mIndices;
      const aiVector3D face = (m->mVertices[idx[1]] - m->mVertices[idx[0]]) ^ (m->mVertices[idx[2]] - m->mVertices[idx[0]]);
      for (int c = 0; c < 3; ++c) {
        const aiVector3D& n = m->mNormals[idx[c]];
        EXPECT_NEAR(n.Length(), 1.0f, 1e-5f);
        EXPECT_GT(n * face, 0.0f) << "mesh " << i << " triangle " << t << " corner " << c;
      }
    }
  }
}

// The example's TGA texture travels inside the .glb as a PNG: same size, rows
// top first (the TGA stores them bottom first), RGB from the file's BGR.
// The images of a .glb: its JSON, and each image's bytes.
struct GlbImages {
  nlohmann::json gltf;
  std::vector<std::string> bytes;
};
GlbImages ImagesOf(const std::string& glb) {
  GlbImages out;
  if (glb.size() < 28) return out;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(glb[at])) | static_cast<uint32_t>(static_cast<unsigned char>(glb[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(glb[at + 2])) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(glb[at + 3])) << 24;
  };
  const uint32_t json_length = u32(12);
  out.gltf = nlohmann::json::parse(glb.substr(20, json_length));
  const size_t bin = 20 + json_length + 8;
  for (const auto& image : out.gltf.value("images", nlohmann::json::array())) {
    const auto& view = out.gltf["bufferViews"][image["bufferView"].get<size_t>()];
    out.bytes.push_back(glb.substr(bin + view["byteOffset"].get<size_t>(), view["byteLength"].get<size_t>()));
  }
  return out;
}

TEST_F(Pipeline, TgaTexturesBecomePngImagesInTheGlb) {
  const fs::path glb = g_dir / "textured.glb";
  Result r = Mobtool({"gltf", (g_dir / "level1_json.mob").string(), glb.string(), "--textures", std::string(EXAMPLES_DIR) + "/textures"});
  ASSERT_EQ(r.status, 0) << r.err;
  const GlbImages images = ImagesOf(ReadFile(glb));
  const nlohmann::json& gltf = images.gltf;
  ASSERT_EQ(gltf["images"].size(), 1u) << gltf.dump();
  EXPECT_EQ(gltf["images"][0]["mimeType"], "image/png");
  EXPECT_EQ(gltf["materials"][0]["pbrMetallicRoughness"]["baseColorTexture"]["index"], 0);
  const std::string& png = images.bytes.at(0);
  ASSERT_EQ(png.substr(0, 4), "\x89PNG");
  int w = 0, h = 0, comp = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()), &w, &h, &comp, 3);
  ASSERT_NE(pixels, nullptr);
  const std::string tga = ReadFile(fs::path(EXAMPLES_DIR) / "textures" / "rock.tga");
  const int tw = static_cast<unsigned char>(tga[12]) | static_cast<unsigned char>(tga[13]) << 8;
  const int th = static_cast<unsigned char>(tga[14]) | static_cast<unsigned char>(tga[15]) << 8;
  ASSERT_EQ(tga[2], 2);    // uncompressed true colour
  ASSERT_EQ(tga[16], 24);  // bits per pixel
  ASSERT_EQ(tga[17] & 0x20, 0);  // rows bottom first
  EXPECT_EQ(w, tw);
  EXPECT_EQ(h, th);
  for (int y = 0; y < h && y < th; ++y)
    for (int x = 0; x < w && x < tw; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t src = 18 + static_cast<size_t>(static_cast<unsigned char>(tga[0])) + (static_cast<size_t>(th - 1 - y) * static_cast<size_t>(tw) + static_cast<size_t>(x)) * 3 + static_cast<size_t>(2 - c);
        ASSERT_EQ(pixels[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3 + static_cast<size_t>(c)], static_cast<unsigned char>(tga[src]))
            << "pixel " << x << "," << y << " channel " << c;
      }
  stbi_image_free(pixels);
}

// Every TGA type through stb_image: 2 x 2 images whose texels are worked out
// by hand, top row first, and files that cannot be shown, left out with the
// file and the reason.
TEST_F(Pipeline, TexturesOfEveryTgaTypeAndTheirFailures) {
  auto tga = [](int type, int bits, int descriptor, const std::string& map, const std::string& data) {
    std::string h(18, '\0');
    h[1] = map.empty() ? 0 : 1;
    h[2] = static_cast<char>(type);
    if (!map.empty()) h[5] = static_cast<char>(map.size() / 3), h[7] = 24;
    h[12] = 2, h[14] = 2;
    h[16] = static_cast<char>(bits);
    h[17] = static_cast<char>(descriptor);
    return h + map + data;
  };
  // Texels as stored, blue-green-red: A, B, C, D.
  const std::string stored = std::string("\x0a\x14\x1e" "\x28\x32\x3c" "\x46\x50\x5a" "\x64\x6e\x78");
  using Rgba = std::vector<unsigned char>;
  const Rgba a = {30, 20, 10, 255}, b = {60, 50, 40, 255}, c = {90, 80, 70, 255}, d = {120, 110, 100, 255};
  auto rows = [](std::initializer_list<Rgba> texels) {
    Rgba out;
    for (const Rgba& t : texels) out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  struct Case {
    const char* name;
    std::string file;
    Rgba expected;       // empty: left out
    const char* reason;  // of a file left out
  };
  const Case cases[] = {
      {"true colour, bottom row first", tga(2, 24, 0, "", stored), rows({c, d, a, b}), nullptr},
      {"true colour, top row first", tga(2, 24, 0x20, "", stored), rows({a, b, c, d}), nullptr},
      {"true colour, right to left", tga(2, 24, 0x10, "", stored), rows({d, c, b, a}), nullptr},
      {"32 bits with alpha", tga(2, 32, 0x28, "", std::string("\x0a\x14\x1e\xc8" "\x28\x32\x3c\xc8" "\x46\x50\x5a\xc8" "\x64\x6e\x78\xc8", 16)),
       rows({{30, 20, 10, 200}, {60, 50, 40, 200}, {90, 80, 70, 200}, {120, 110, 100, 200}}), nullptr},
      {"grey", tga(3, 8, 0x20, "", "\x10\x20\x30\x40"), rows({{16, 16, 16, 255}, {32, 32, 32, 255}, {48, 48, 48, 255}, {64, 64, 64, 255}}), nullptr},
      {"run-length true colour", tga(10, 24, 0, "", std::string("\x83\x0a\x14\x1e", 4)), rows({a, a, a, a}), nullptr},
      {"run-length grey", tga(11, 8, 0x20, "", std::string("\x01\x10\x20\x81\x30", 5)),
       rows({{16, 16, 16, 255}, {32, 32, 32, 255}, {48, 48, 48, 255}, {48, 48, 48, 255}}), nullptr},
      {"colour-mapped", tga(1, 8, 0x20, stored.substr(0, 6), std::string("\x00\x01\x01\x00", 4)), rows({a, b, b, a}), nullptr},
      {"pixel data cut short", tga(2, 24, 0, "", stored.substr(0, 7)), {}, "TGA pixel data cut short (2 of 4 pixels)"},
      {"not an image", "not an image", {}, "cannot read image: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::TempDir dir;
    WriteFile(dir.path() / "rock.mot", ReadFile(fs::path(EXAMPLES_DIR) / "rock.mot"));
    fs::create_directories(dir.path() / "maps");
    WriteFile(dir.path() / "maps" / "rock_diffuse.tga", k.file);
    const fs::path glb = dir.path() / "rock.glb";
    Result r = Mobtool({"gltf", (dir.path() / "rock.mot").string(), glb.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const GlbImages images = ImagesOf(ReadFile(glb));
    if (k.expected.empty()) {
      EXPECT_TRUE(images.bytes.empty());
      EXPECT_NE(r.err.find("Warning: texture rock_diffuse: " + (dir.path() / "maps" / "rock_diffuse.tga").string() + ": " + k.reason),
                std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(images.bytes.size(), 1u) << r.err;
    EXPECT_EQ(images.gltf["images"][0]["mimeType"], "image/png");
    int w = 0, h = 0, comp = 0;
    unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(images.bytes[0].data()),
                                              static_cast<int>(images.bytes[0].size()), &w, &h, &comp, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(Rgba(px, px + 16), k.expected);
    stbi_image_free(px);
  }
}

struct Shot {
  nlohmann::json status;
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
};

bool LoadPng(const fs::path& png, Shot& s) {
  int comp = 0;
  unsigned char* data = stbi_load(png.string().c_str(), &s.width, &s.height, &comp, 3);
  if (!data) return false;
  s.rgb.assign(data, data + static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * 3);
  stbi_image_free(data);
  return true;
}

Shot Shoot(const fs::path& page, const fs::path& png) {
  Shot s;
  Result r = Exec({NODE_PATH, std::string(SCRIPTS_DIR) + "/shoot_viewer.cjs", NODE_MODULES_DIR, page.string(), png.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (r.status != 0) return s;
  s.status = nlohmann::json::parse(r.out);
  EXPECT_TRUE(LoadPng(png, s)) << png;
  return s;
}

// Pixels of the 3D view (left of the 380-pixel panel, cleared to #1d2129)
// that are not background, and their centre.
struct Coverage {
  long drawn = 0, area = 0;
  double cx = 0, cy = 0;
  int viewW = 0;
  int left = 0, right = -1, top = 0, bottom = -1;  // of the drawn pixels
  long coloured = 0;  // drawn pixels far from grey
};
Coverage Measure(const Shot& s) {
  Coverage c;
  c.viewW = s.width - 380;
  if (c.viewW <= 0) return c;
  c.area = static_cast<long>(c.viewW) * s.height;
  double sx = 0, sy = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < c.viewW; ++x) {
      const unsigned char* p = &s.rgb[(static_cast<size_t>(y) * static_cast<size_t>(s.width) + static_cast<size_t>(x)) * 3];
      if (std::abs(p[0] - 0x1d) + std::abs(p[1] - 0x21) + std::abs(p[2] - 0x29) > 40) {
        if (c.drawn == 0) c.left = c.right = x, c.top = c.bottom = y;
        c.left = std::min(c.left, x), c.right = std::max(c.right, x);
        c.top = std::min(c.top, y), c.bottom = std::max(c.bottom, y);
        ++c.drawn;
        sx += x;
        sy += y;
        if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 40) ++c.coloured;
      }
    }
  if (c.drawn) {
    c.cx = sx / static_cast<double>(c.drawn);
    c.cy = sy / static_cast<double>(c.drawn);
  }
  return c;
}

TEST_F(Pipeline, ViewerPageDrawsTheExampleInChromium) {
  if (!HaveBrowser()) GTEST_SKIP() << "node, playwright-core or /usr/bin/chromium missing (scripts/install-deps.sh)";
  const fs::path msk = g_dir / "level1_json.MSK";
  const fs::path page = g_dir / "level1.html";
  Result v = Mobtool({"view", msk.string(), page.string(), "--textures", std::string(EXAMPLES_DIR) + "/textures"});
  ASSERT_EQ(v.status, 0) << v.err;
  Shot s = Shoot(page, g_dir / "level1.png");
  ASSERT_FALSE(s.rgb.empty());
  EXPECT_EQ(s.status["ready"], true) << s.status.dump();
  EXPECT_TRUE(s.status["errors"].empty()) << s.status.dump();
  EXPECT_EQ(s.status["objects"], 1);

  // The picture: the model covers a fair part of the view, around its centre.
  const Coverage solid = Measure(s);
  ASSERT_GT(solid.viewW, 100);
  EXPECT_GT(solid.drawn, solid.area / 20) << "only " << solid.drawn << " of " << solid.area << " view pixels show the model";
  EXPECT_LT(solid.drawn, solid.area * 9 / 10) << "the view is filled: no model outline";
  EXPECT_NEAR(solid.cx, solid.viewW / 2.0, solid.viewW / 4.0);
  EXPECT_NEAR(solid.cy, s.height / 2.0, s.height / 4.0);
  // Wireframe draws edges only: fewer pixels, but some. Every object unticked:
  // nothing.
  Shot wire, hidden;
  ASSERT_TRUE(LoadPng(g_dir / "level1.wireframe.png", wire));
  ASSERT_TRUE(LoadPng(g_dir / "level1.hidden.png", hidden));
  const Coverage w = Measure(wire), h = Measure(hidden);
  EXPECT_GT(w.drawn, solid.area / 500);
  EXPECT_LT(w.drawn, solid.drawn / 2);
  EXPECT_LT(h.drawn, solid.area / 1000) << h.drawn << " pixels drawn with every object hidden";

  // A page whose model cannot be read says so, and the check sees it.
  std::string broken = ReadFile(page);
  size_t at = broken.find("id=\"mobtool-model\">");
  ASSERT_NE(at, std::string::npos);
  broken.replace(at + 20, 40, std::string(40, 'A'));
  WriteFile(g_dir / "broken.html", broken);
  Shot b = Shoot(g_dir / "broken.html", g_dir / "broken.png");
  EXPECT_EQ(b.status["ready"], false) << b.status.dump();
  EXPECT_FALSE(b.status["errors"].empty()) << b.status.dump();
}

// The Blitz3D character of minetest-data (Y up in its file) stands in the
// viewer: its 17 units of height run up the page, more than its 8.4 units of
// width across. Taken as stored (--up-axis z, the old frame), it lies on its
// back, wider than high.
TEST_F(Pipeline, BlitzCharacterStandsUprightInTheViewer) {
  if (!HaveBrowser()) GTEST_SKIP() << "node, playwright-core or /usr/bin/chromium missing (scripts/install-deps.sh)";
  const fs::path character = "/usr/share/games/minetest/games/minetest_game/mods/player_api/models/character.b3d";
  if (!fs::exists(character)) GTEST_SKIP() << "minetest-data missing (scripts/install-deps.sh)";
  for (const bool upright : {true, false}) {
    SCOPED_TRACE(upright ? "as the format defines" : "--up-axis z");
    const std::string base = (g_dir / (upright ? "character" : "character_lying")).string();
    std::vector<std::string> args = {SCENEHOST_PATH, "export", "--suppress-prompts", character.string(), base + ".mot"};
    if (!upright) args.insert(args.begin() + 2, {"--up-axis", "z"});
    Result e = Exec(args);
    ASSERT_EQ(e.status, 0) << e.err;
    ASSERT_EQ(Mobtool({"view", base + ".mot", base + ".html"}).status, 0);
    Shot s = Shoot(base + ".html", base + ".png");
    ASSERT_FALSE(s.rgb.empty());
    EXPECT_EQ(s.status["ready"], true) << s.status.dump();
    const Coverage c = Measure(s);
    ASSERT_GT(c.drawn, c.area / 50);
    const double height = c.bottom - c.top + 1, width = c.right - c.left + 1;
    if (upright)
      EXPECT_GT(height, 1.5 * width) << width << " x " << height << " pixels";
    else
      EXPECT_LT(height, width) << width << " x " << height << " pixels";
  }
}

// The spider of assimp-testmodels with its JPEG textures, which the page
// shows; without them (the files its materials name gone, one broken) it is
// drawn untextured and the page lists each with its reason.
TEST_F(Pipeline, SpiderJpegTexturesShowInTheViewer) {
  if (!HaveBrowser()) GTEST_SKIP() << "node, playwright-core or /usr/bin/chromium missing (scripts/install-deps.sh)";
  const fs::path spider = "/usr/share/assimp/models/OBJ/spider.obj";
  if (!fs::exists(spider)) GTEST_SKIP() << "assimp-testmodels missing (scripts/install-deps.sh)";
  const fs::path mot = g_dir / "spider_obj.mot";  // made by the suite's set-up
  ASSERT_TRUE(fs::exists(mot));
  ASSERT_EQ(Mobtool({"view", mot.string(), (g_dir / "spider.html").string()}).status, 0);
  EXPECT_NE(ReadFile(g_dir / "spider.html").find("A .mot file holds no material colours"), std::string::npos);
  Shot textured = Shoot(g_dir / "spider.html", g_dir / "spider.png");
  ASSERT_FALSE(textured.rgb.empty());
  EXPECT_TRUE(textured.status["errors"].empty()) << textured.status.dump();
  EXPECT_EQ(textured.status["notes"], "") << textured.status.dump();

  // The same text naming textures elsewhere: one broken, the rest missing.
  test_support::TempDir elsewhere;
  std::string text = ReadFile(mot);
  for (size_t at; (at = text.find(spider.parent_path().string() + "/")) != std::string::npos;)
    text.replace(at, spider.parent_path().string().size(), elsewhere.path().string());
  WriteFile(elsewhere.path() / "SpiderTex.jpg", ReadFile(spider.parent_path() / "SpiderTex.jpg").substr(0, 2) + "broken");
  const fs::path bare = elsewhere.path() / "spider.mot";
  WriteFile(bare, text);
  Result v = Mobtool({"view", bare.string(), (elsewhere.path() / "spider.html").string()});
  ASSERT_EQ(v.status, 0) << v.err;
  Shot white = Shoot(elsewhere.path() / "spider.html", elsewhere.path() / "spider.png");
  ASSERT_FALSE(white.rgb.empty());
  EXPECT_TRUE(white.status["errors"].empty()) << white.status.dump();
  // The panel as shown: a heading, then one line per texture.
  const std::string notes = white.status["notes"];
  EXPECT_EQ(notes.rfind("Textures not shown\n", 0), 0u) << notes;
  EXPECT_NE(notes.find("SpiderTex: " + (elsewhere.path() / "SpiderTex.jpg").string() + ": cannot read image: "), std::string::npos) << notes;
  for (const char* name : {"drkwood2", "engineflare1", "wal67ar_small"})
    EXPECT_NE(notes.find(std::string(name) + ": not found beside the input"), std::string::npos) << name << "\n" << notes;

  // Textured, much of the spider is brown; untextured, it is grey and white.
  const Coverage t = Measure(textured), w = Measure(white);
  ASSERT_GT(t.drawn, t.area / 50);
  ASSERT_GT(w.drawn, w.area / 50);
  EXPECT_GT(t.coloured, t.drawn / 10) << t.coloured << " of " << t.drawn << "; untextured " << w.coloured << " of " << w.drawn;
  EXPECT_LT(w.coloured, w.drawn / 20) << w.coloured << " of " << w.drawn;
}

TEST_F(Pipeline, CommandLineStatusesAndMessages) {
  const std::string good = (g_dir / "rock.mot").string();
  std::string text = ReadFile(good);
  size_t at = text.find("  0   2   3");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 11, "  0   2   9");
  const fs::path bad = g_dir / "bad.mot";
  WriteFile(bad, text);
  int bad_line = 1;
  for (size_t i = 0; i < at; ++i) bad_line += text[i] == '\n';

  Result check = Mobtool({"check", bad.string()});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find(bad.string() + ":" + std::to_string(bad_line) + ": error INDEX_OUT_OF_RANGE"), std::string::npos) << check.out;
  Result json = Mobtool({"check", "--json", bad.string()});
  EXPECT_EQ(json.status, 1);
  auto j = nlohmann::json::parse(json.out);
  ASSERT_EQ(j["findings"].size(), 1u) << json.out;
  EXPECT_EQ(j["findings"][0]["code"], "INDEX_OUT_OF_RANGE");
  EXPECT_EQ(j["findings"][0]["line"], bad_line);
  EXPECT_EQ(j["findings"][0]["offset"], at);

  // gltf refuses a file with errors and leaves an existing output alone.
  const fs::path out = g_dir / "keep.glb";
  WriteFile(out, "old");
  Result refused = Mobtool({"gltf", bad.string(), out.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: "), std::string::npos);
  EXPECT_EQ(ReadFile(out), "old");

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"info", (g_dir / "missing.mot").string()}, 4, "Error: cannot open"},
      {{"info", (g_dir / "run1.out").string()}, 2, "cannot tell the format"},
      {{"info", "--bogus", good}, 2, "Error: unknown option '--bogus' for 'info'\nRun 'mobtool info --help' for usage."},
      {{}, 2, "Error: no command given (info, check, dump, gltf, view, codes or validate)"},
      {{"chekc", good}, 2, "Error: unknown command 'chekc': did you mean 'check'? (expected info, check, dump, gltf"},
      {{"frobnicate"}, 2, "Error: unknown command 'frobnicate' (expected info, check, dump, gltf, view, codes or validate)"},
      {{"gltf", good}, 2, "Error: 'gltf' takes two arguments (FILE OUT.glb), got 1"},
      {{"view", good, "a", "b"}, 2, "Error: 'view' takes one or two arguments (FILE [OUT.html]), got 3"},
      {{"info", "--format", "obj", good}, 2, "Error: option '--format' expects mot, mob or msk, got 'obj'"},
      {{"gltf", good, (g_dir / "no" / "such" / "dir.glb").string()}, 3, "Error: cannot create"},
      {{"--version"}, 0, ""},
      {{"info", "--format", "mot", (g_dir / "rock.mob").string()}, 0, ""},
  };
  for (const Case& c : cases) {
    Result r = Mobtool(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << joined << r.err;
  }
}

// Out of memory is status 6 with a message, never an abort: a file larger
// than the address space allows, whatever the command does with it.
TEST_F(Pipeline, OutOfMemoryIsStatus6NeverAnAbort) {
#ifdef MORVATH_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit here";
#else
  const fs::path huge = g_dir / "huge.mob";
  WriteFile(huge, "");
  fs::resize_file(huge, uintmax_t{1536} << 20);  // sparse
  test_support::RunOptions limited;
  limited.addressSpace = rlim_t{1} << 30;
  for (const char* command : {"info", "check", "dump"}) {
    SCOPED_TRACE(command);
    Result r = test_support::RunProgram({MOBTOOL_PATH, command, huge.string()}, g_dir, limited);
    EXPECT_EQ(r.signal, 0) << r.err;  // an abort
    if (r.status == 6) {
      EXPECT_EQ(r.err, "Error: out of memory\n");
    }
  }
  fs::remove(huge);
#endif
}

// A real file of every format, at every address-space limit between the least
// that runs mobtool and the least at which the command succeeds: the command
// succeeds or ends with status 6 and "out of memory", never another status
// (a reader's std::bad_alloc taken for a file that cannot be read).
TEST_F(Pipeline, EveryCommandRunsOrIsOutOfMemoryAtEveryLimit) {
#ifdef MORVATH_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limits here";
#else
  const fs::path obj = g_dir / "grid.obj";
  {
    std::ofstream out(obj);
    const int n = 150;
    for (int v = 0; v < (n + 1) * (n + 1); ++v) out << "v " << v % (n + 1) << ' ' << v / (n + 1) << " 0\n";
    for (int q = 0; q < n * n; ++q) {
      const int a = q / n * (n + 1) + q % n + 1;
      out << "f " << a << ' ' << a + 1 << ' ' << a + n + 2 << ' ' << a + n + 1 << '\n';
    }
  }
  const std::string base = (g_dir / "grid").string();
  ASSERT_EQ(Exec({SCENEHOST_PATH, "export", "--no-cache", obj.string(), base + ".mot"}).status, 0);
  ASSERT_EQ(Exec({SCENEHOST_PATH, "export", "--no-cache", "--no", obj.string(), base + ".MSK"}).status, 0);
  ASSERT_EQ(Exec({MOT2MOB_PATH, base}).status, 0);
  auto limited = [&](const std::vector<std::string>& args, rlim_t mib) {
    test_support::RunOptions options;
    options.addressSpace = mib << 20;
    return test_support::RunProgram(args, g_dir, options);
  };
  // The least limit (MiB) at which `works` holds, by halving [low, high).
  auto least = [](rlim_t low, rlim_t high, const std::function<bool(rlim_t)>& works) {
    while (low + 1 < high) {
      const rlim_t mid = (low + high) / 2;
      (works(mid) ? high : low) = mid;
    }
    return high;
  };
  const rlim_t starts = least(1, 1024, [&](rlim_t m) { return limited({MOBTOOL_PATH, "--version"}, m).status == 0; });
  const std::string out = (g_dir / "limited.out").string();
  for (const char* ext : {".mot", ".mob", ".MSK"}) {
    for (const char* command : {"info", "check", "dump", "gltf", "view"}) {
      std::vector<std::string> args = {MOBTOOL_PATH, command, base + ext};
      if (std::string(command) == "gltf" || std::string(command) == "view") args.push_back(out);
      SCOPED_TRACE(std::string(command) + " " + ext);
      const rlim_t works = least(starts, 4096, [&](rlim_t m) { return limited(args, m).status == 0; });
      for (rlim_t m = starts; m < works; m += std::max<rlim_t>(1, (works - starts) / 6)) {
        SCOPED_TRACE(std::to_string(m) + " MiB");
        Result r = limited(args, m);
        ASSERT_TRUE(r.status == 0 || r.status == 6) << r.status << "\n" << r.err;
        if (r.status == 6) {
          EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
        }
      }
      // The command's help names the status.
      EXPECT_NE(Mobtool({command, "--help"}).out.find("\n  6    out of memory\n"), std::string::npos);
    }
  }
#endif
}

TEST_F(Pipeline, OutputsReplaceSafely) {
  const std::string src = (g_dir / "rock.mob").string();
  // An existing file keeps its mode; a symbolic link stays a link and its
  // target gets the new content; a character device is written into.
  const fs::path plain = g_dir / "plain.glb", target = g_dir / "target.glb", link = g_dir / "link.glb";
  WriteFile(plain, "old");
  ::chmod(plain.c_str(), 0640);
  WriteFile(target, "old");
  fs::create_symlink(target.filename(), link);
  for (const fs::path& p : {plain, link}) ASSERT_EQ(Mobtool({"gltf", src, p.string()}).status, 0) << p;
  struct stat st;
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(plain).substr(0, 4), "glTF");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(target).substr(0, 4), "glTF");
  EXPECT_EQ(Mobtool({"gltf", src, "/dev/null"}).status, 0);
  // "-" is standard output, a file or a pipe alike, and nothing else is printed there.
  Result file = Mobtool({"gltf", src, "-"});
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out, ReadFile(plain));
  const fs::path piped = g_dir / "piped.glb";
  Result pipe = Exec({"/bin/sh", "-c", Quote(MOBTOOL_PATH) + " gltf " + Quote(src) + " - | cat > " + Quote(piped.string())});
  ASSERT_EQ(pipe.status, 0) << pipe.err;
  EXPECT_EQ(ReadFile(piped), ReadFile(plain));
  // /dev/stdout on a pipe: the same bytes, without a "wrote" line among them.
  const fs::path named = g_dir / "named.glb";
  Result dev = Exec({"/bin/sh", "-c", Quote(MOBTOOL_PATH) + " gltf " + Quote(src) + " /dev/stdout | cat > " + Quote(named.string())});
  ASSERT_EQ(dev.status, 0) << dev.err;
  EXPECT_EQ(ReadFile(named), ReadFile(plain));
  // A terminal takes the page as well.
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(MOBTOOL_PATH, MOBTOOL_PATH, "view", src.c_str(), "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string shown;
  char buf[65536];
  for (ssize_t n; (n = read(terminal, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  close(terminal);
  EXPECT_EQ(test_support::WaitStatus(pid), 0) << shown.substr(0, 200);
  // (Warnings share the terminal.)
  EXPECT_NE(shown.find("<!DOCTYPE html>"), std::string::npos) << shown.substr(0, 200);
  EXPECT_NE(shown.find("</html>"), std::string::npos);
  Result page = Mobtool({"view", src, "-"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out.rfind("<!DOCTYPE html>", 0), 0u) << page.out.substr(0, 40);
  EXPECT_FALSE(fs::exists("-"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(g_dir)) EXPECT_EQ(e.path().filename().string().find(".mobtool-"), std::string::npos) << e.path();
}

// Names are bytes: JSON output stays valid UTF-8 (bytes that are not UTF-8 are
// taken as Latin-1) with quotes, backslashes and control characters escaped.
TEST_F(Pipeline, JsonNamesAreValidUtf8WhateverTheBytes) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},                // UTF-8 kept
      {"Caf\xE9", "Caf\xC3\xA9"},                     // Latin-1 é
      {"\xF5\x80\x80", "\xC3\xB5\xC2\x80\xC2\x80"},  // F5 leads no UTF-8 sequence
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // a surrogate is no UTF-8
      {"q\"b\\s\x01", "q\"b\\s\x01"},              // escaped, read back as is
  };
  std::string text = "# Objects: 5\r\n";
  for (const auto& n : names) text += "NodeName: " + n.first + "\r\nSObj: MID 0, Verts 0, Faces 0\r\nMaterial 0 0 0 0 x\r\n";
  WriteFile(g_dir / "names.mot", text);
  Result dump = Mobtool({"dump", (g_dir / "names.mot").string()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  nlohmann::json d;
  ASSERT_NO_THROW(d = nlohmann::json::parse(dump.out)) << dump.out;
  ASSERT_EQ(d["objects"].size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(d["objects"][i]["name"], names[i].second) << i;
}

TEST_F(Pipeline, DumpAndInfoJson) {
  // rock.mot: sub-object 0 has 4 vertices with UV and colour, 2 faces;
  // sub-object 1 colours only; both named Rock01.
  Result dump = Mobtool({"dump", (g_dir / "rock.mot").string()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  auto d = nlohmann::json::parse(dump.out);
  EXPECT_EQ(d["format"], "mot");
  ASSERT_EQ(d["objects"].size(), 2u);
  const auto& o = d["objects"][0];
  EXPECT_EQ(o["name"], "Rock01");
  EXPECT_EQ(o["texture"], "rock_diffuse");
  EXPECT_EQ(o["positions"][2], nlohmann::json({50.0, 12.5, 50.0}));
  EXPECT_EQ(o["uv"][2], nlohmann::json({1.0, 0.0}));  // v = 1 - 1.0000
  EXPECT_EQ(o["colours"][0], "7A6A58");
  EXPECT_EQ(o["triangles"][1], nlohmann::json({0, 2, 3}));
  EXPECT_EQ(d["objects"][1]["uv"].size(), 0u);
  EXPECT_EQ(d["texture_files"][0]["file"], "maps\\rock_diffuse.tga");

  Result info = Mobtool({"info", "--json", (g_dir / "rock.mob").string()});
  ASSERT_EQ(info.status, 0) << info.err;
  auto i = nlohmann::json::parse(info.out);
  EXPECT_EQ(i["total"]["vertices"], 8);
  EXPECT_EQ(i["total"]["triangles"], 4);
  EXPECT_EQ(i["total"]["textures"], nlohmann::json({"rock_diffuse"}));
  EXPECT_EQ(i["total"]["bounds"]["min"], nlohmann::json({-50.0, 0.0, -50.0}));
  EXPECT_EQ(i["total"]["bounds"]["max"], nlohmann::json({50.0, 30.25, 65.5}));
  EXPECT_EQ(i["objects"][1]["colours"], true);
  EXPECT_EQ(i["objects"][1]["uv"], false);
}

}  // namespace

// The viewer page carries the model as base64 in lines of 76 characters that
// decode to exactly the bytes `mobtool gltf` writes, however the pieces of the
// model fell when it was streamed (texture images included).
TEST_F(Pipeline, ViewerPageCarriesTheGlbByteForByte) {
  const std::string textures = std::string(EXAMPLES_DIR) + "/textures";
  for (const std::string& input : outputs()) {
    SCOPED_TRACE(input);
    Result glb = Mobtool({"gltf", input, "-", "--textures", textures});
    Result page = Mobtool({"view", input, "-", "--textures", textures});
    ASSERT_EQ(glb.status, 0) << glb.err;
    ASSERT_EQ(page.status, 0) << page.err;
    const std::string open = "id=\"mobtool-model\">\n";
    const size_t from = page.out.find(open);
    ASSERT_NE(from, std::string::npos);
    const size_t to = page.out.find("\n</script>", from + open.size());
    ASSERT_NE(to, std::string::npos);
    const std::string text = page.out.substr(from + open.size(), to - from - open.size());
    std::string decoded;
    uint32_t bits = 0;
    int have = 0;
    size_t column = 0;
    for (char c : text) {
      if (c == '\n') {
        EXPECT_EQ(column, 76u);
        column = 0;
        continue;
      }
      ++column;
      if (c == '=') break;
      const char* at = std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c);
      ASSERT_TRUE(at != nullptr && c != '\0') << "not base64: " << c;
      bits = bits << 6 | static_cast<uint32_t>(at - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
      if ((have += 6) >= 8) decoded += static_cast<char>(bits >> (have -= 8) & 0xFF);
    }
    EXPECT_LE(column, 76u);
    EXPECT_EQ(decoded.size(), glb.out.size());
    EXPECT_TRUE(decoded == glb.out);
  }
}

// Interchange imports run in a child process that hands the scene back in a
// binary form: the form itself, and how the host treats a child that crashes,
// hangs, exits or sends an inconsistent scene.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "host/scene_loader.h"
#include "scene_wire.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/sanitizer.h"

namespace {

using host::LoadResult;
using host::SceneData;

// A scene that sets every field the binary form carries to something other
// than its default.
SceneData Sample() {
  SceneData s;
  s.fileName = L"caf\u00e9.obj";
  s.filePath = L"/art/caf\u00e9.obj";
  s.time = -4800;
  host::MeshData m;
  m.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  host::FaceData f;
  f.v[0] = 0, f.v[1] = 1, f.v[2] = 2;
  f.smGroup = 0x80000001u;
  f.matId = 7;
  m.faces = {f};
  m.tverts = {{0.5f, 0.25f, 1}};
  m.tvFaces = {{0, 0, 0}};
  m.cverts = {{1, 0.5f, 0}, {0, 0, 1}};
  m.cvFaces = {{1, 0, 1}};
  s.meshes = {m, host::MeshData()};
  host::NodeData a, b;
  a.name = L"Rock";
  a.kind = host::NodeData::Kind::Mesh;
  a.hidden = true;
  a.wireColor = 0x00123456;
  a.transform[3] = {1, 2, 3};
  a.mesh = 0;
  a.material = 1;
  a.children = {1};
  b.name = L"Lamp";
  b.kind = host::NodeData::Kind::Light;
  s.nodes = {a, b};
  s.roots = {0};
  host::MaterialData std_, multi;
  std_.name = L"Stone";
  std_.requirements = 0x10010;
  std_.ambient = {0.1f, 0.2f, 0.3f};
  std_.selfIllumColorOn = true;
  std_.shininess = 0.4f;
  std_.transparencyType = 2;
  std_.mapEnabled = {false, true};
  std_.subTexmaps = {-1, 0};
  multi.kind = host::MaterialData::Kind::Multi;
  multi.classA = 0x200;
  multi.className = L"Multi/Sub-Object";
  multi.subMaterials = {0, -1};
  multi.blendAmount = 0.75f;
  s.materials = {std_, multi};
  host::MapData map;
  map.name = L"stone";
  map.file = L"C:\\tex\\stone.tga";
  host::MapData other;
  other.kind = host::MapData::Kind::Other;
  other.classA = 0x1234, other.classB = 5;
  other.className = L"Noise";
  s.maps = {map, other};
  return s;
}

std::string Encoded(const LoadResult& r) {
  std::string bytes;
  EXPECT_TRUE(host::wire::Encode(r, [&](const void* d, size_t n) {
    bytes.append(static_cast<const char*>(d), n);
    return true;
  }));
  EXPECT_EQ(bytes.size(), host::wire::EncodedSize(r));
  return bytes;
}

TEST(SceneWire, ResultsComeBackAsTheyWereSent) {
  LoadResult ok;
  ok.scene = Sample();
  ok.notes = {"a.b3d: left out: 1 animation", ""};
  LoadResult failed;
  failed.error = "x.dae: t.png: cannot write t.tga: No space left on device";
  failed.outputFault = LoadResult::OutputFault::kWriteFailed;
  for (const LoadResult* sent : {&ok, &failed}) {
    const std::string bytes = Encoded(*sent);
    std::string why;
    auto back = host::wire::Decode(bytes, why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->error, sent->error);
    EXPECT_EQ(back->notes, sent->notes);
    EXPECT_EQ(back->outputFault, sent->outputFault);
    ASSERT_EQ(back->scene.has_value(), sent->scene.has_value());
    // Every field is in the encoding, so equal encodings mean equal results.
    EXPECT_EQ(Encoded(*back), bytes);
  }
  std::string why;
  auto back = host::wire::Decode(Encoded(ok), why);
  ASSERT_TRUE(back && back->scene);
  const SceneData& s = *back->scene;
  EXPECT_EQ(s.fileName, L"caf\u00e9.obj");
  EXPECT_EQ(s.meshes[0].faces[0].smGroup, 0x80000001u);
  EXPECT_EQ(s.meshes[0].cvFaces[0][2], 1u);
  EXPECT_EQ(s.materials[0].mapEnabled, (std::vector<bool>{false, true}));
  EXPECT_EQ(s.maps[1].className, L"Noise");
  EXPECT_EQ(s.nodes[1].kind, host::NodeData::Kind::Light);
}

TEST(SceneWire, MalformedMessagesAreRefused) {
  LoadResult ok;
  ok.scene = Sample();
  const std::string bytes = Encoded(ok);
  std::string why;
  // Every cut, whether or not the header's size is patched to match.
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::string cut = bytes.substr(0, n);
    EXPECT_FALSE(host::wire::Decode(cut, why)) << n;
    if (n >= host::wire::kHeaderBytes) {
      uint64_t size = n;
      cut.replace(8, 8, reinterpret_cast<const char*>(&size), 8);
      EXPECT_FALSE(host::wire::Decode(cut, why)) << n;
    }
  }
  // A node kind out of range: found as the one byte that differs from the
  // encoding of the same scene with another kind.
  LoadResult camera = ok;
  camera.scene->nodes[0].kind = host::NodeData::Kind::Camera;
  std::string bad = Encoded(camera);
  ASSERT_EQ(bad.size(), bytes.size());
  size_t kind = 0;
  while (kind < bad.size() && bad[kind] == bytes[kind]) ++kind;
  ASSERT_LT(kind, bad.size());
  bad[kind] = 9;
  EXPECT_FALSE(host::wire::Decode(bad, why));
  EXPECT_EQ(why, "a kind out of range");
  bad = bytes;
  bad[0] = 'X';
  EXPECT_FALSE(host::wire::Decode(bad, why));
}

// ---- the child process ----------------------------------------------------------

LoadResult SceneResult() {
  LoadResult r;
  r.scene = Sample();
  r.notes = {"note"};
  return r;
}

TEST(IsolatedImport, ChildOutcomesBecomeResults) {
  struct Case {
    const char* name;
    std::function<LoadResult()> import;
    int timeout;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"scene", SceneResult, 0, ""},
      {"error", [] { LoadResult r; r.error = "f.obj: Assimp: no"; return r; }, 0, "f.obj: Assimp: no"},
      // SIGILL: the sanitizers leave it alone, so the child ends by it in every build.
      {"crash", []() -> LoadResult { std::raise(SIGILL); return {}; }, 0,
       "f.obj: the importer crashed reading this file (Illegal instruction); it is malformed or uses a form the "
       "importer cannot read"},
      {"exit", []() -> LoadResult { _exit(7); }, 0,
       "f.obj: the importer ended abnormally reading this file (exit status 7); it is malformed or uses a form the "
       "importer cannot read"},
      {"out of memory", []() -> LoadResult { throw std::bad_alloc(); }, 0, "f.obj: out of memory loading the scene"},
      {"inconsistent scene", [] {
         LoadResult r = SceneResult();
         r.scene->nodes[0].mesh = 5;
         return r;
       }, 0, "f.obj: imported scene is not consistent: "},
      {"hang", []() -> LoadResult { for (;;) pause(); }, 1,
       "f.obj: the importer did not finish reading this file within 1 seconds (--import-timeout); it is malformed "
       "or uses a form the importer cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = host::RunIsolated("f.obj", c.timeout, c.import);
    if (c.error.empty()) {
      ASSERT_TRUE(r.scene) << r.error;
      EXPECT_EQ(r.notes, std::vector<std::string>{"note"});
      EXPECT_EQ(r.scene->nodes[0].name, L"Rock");
    } else {
      EXPECT_FALSE(r.scene);
      EXPECT_EQ(r.error.substr(0, c.error.size()), c.error);
    }
    // The child is gone: reaped, nothing left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
}

// The child dies with the host: a host killed while an import hangs leaves no
// process behind.
TEST(IsolatedImport, ChildDiesWithTheHost) {
  // Orphans come to this process instead of init, so that their end can be seen.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t hostPid = fork();
  ASSERT_GE(hostPid, 0);
  if (hostPid == 0) {
    close(fds[0]);
    host::RunIsolated("loop.ply", 0, [&]() -> LoadResult {
      pid_t self = getpid();
      if (write(fds[1], &self, sizeof self) != sizeof self) _exit(1);
      for (;;) pause();
    });
    _exit(0);
  }
  close(fds[1]);
  pid_t importer = 0;
  ASSERT_EQ(read(fds[0], &importer, sizeof importer), static_cast<ssize_t>(sizeof importer));
  close(fds[0]);
  kill(hostPid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(hostPid, &status, 0), hostPid);
  // The importer, now this process's child, ends by itself.
  pid_t ended = 0;
  for (int i = 0; i < 500 && ended == 0; ++i) {
    ended = waitpid(importer, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) kill(importer, SIGKILL), waitpid(importer, nullptr, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(ended, importer) << "the import went on after the host was killed";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace

// The importer child may take 4 GiB beyond the host's memory (and 32 bytes a
// byte of the file), or what MORVATH_IMPORT_MEMORY says: an import that asks
// for more runs out of memory at once, saying what it was given.
TEST(IsolatedImport, TheImporterTakesNoMoreMemoryThanItIsGiven) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves terabytes of address space: no limit there";
  // 512 MiB, every page touched.
  auto takes = [] {
    std::vector<char> big(size_t{512} << 20, 1);
    LoadResult r = SceneResult();
    r.notes = {std::to_string(big[12345])};
    return r;
  };
  struct Case {
    const char* setting;  // nullptr: unset
    std::string error;    // "" for success
    std::string warning = "";
  };
  const Case cases[] = {
      {nullptr, ""},
      {"0", ""},
      {"100000000",
       "f.obj: out of memory loading the scene; the importer was given 96 MiB for it, which a well-formed file of its "
       "size does not need: it is malformed, or MORVATH_IMPORT_MEMORY (bytes, 0 for no limit) can give it more"},
      {"1073741824", ""},
      // Not a number of bytes: the default applies, said once a run.
      {"lots", "",
       "Warning: MORVATH_IMPORT_MEMORY expects a number of bytes (0: no limit), not 'lots'; the default applies\n"},
      {"-5", ""},
  };
  const char* saved = std::getenv("MORVATH_IMPORT_MEMORY");
  const std::string before = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    if (c.setting) setenv("MORVATH_IMPORT_MEMORY", c.setting, 1); else unsetenv("MORVATH_IMPORT_MEMORY");
    testing::internal::CaptureStderr();
    LoadResult r = host::RunIsolated("f.obj", 0, takes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    if (c.error.empty()) {
      EXPECT_TRUE(r.scene) << r.error;
    } else {
      EXPECT_FALSE(r.scene);
      EXPECT_TRUE(r.outOfMemory);
      EXPECT_EQ(r.error, c.error);
    }
  }
  if (saved) setenv("MORVATH_IMPORT_MEMORY", before.c_str(), 1); else unsetenv("MORVATH_IMPORT_MEMORY");

  // A 170-byte ASE file declaring a billion vertices, which the importer
  // makes room for before reading them (11.7 GB and 8 s without a limit).
  unsetenv("MORVATH_IMPORT_MEMORY");
  test_support::TempDir dir{"isolated_import_test"};
  const std::string ase = (dir.path() / "bomb.ase").string();
  test_support::WriteFile(ase, "*3DSMAX_ASCIIEXPORT 200\n*GEOMOBJECT {\n*NODE_NAME \"a\"\n*MESH {\n"
                               "*MESH_NUMVERTEX 1000000000\n*MESH_NUMFACES 1\n*MESH_VERTEX_LIST {\n"
                               "*MESH_VERTEX 0 0 0 0\n}\n}\n}\n");
  LoadResult r = host::LoadScene(ase, {});
  EXPECT_FALSE(r.scene);
  EXPECT_TRUE(r.outOfMemory);
  EXPECT_EQ(r.error, ase + ": out of memory loading the scene (1 MiB file); the importer was given 4097 MiB for it, "
                           "which a well-formed file of its size does not need: it is malformed, or "
                           "MORVATH_IMPORT_MEMORY (bytes, 0 for no limit) can give it more");
  if (saved) setenv("MORVATH_IMPORT_MEMORY", before.c_str(), 1);
}

// The driver: output naming, collection, progress, results, and the limits
// of the material table and of 16-bit indices.
#include "msk_fixture.h"

namespace msktest {
namespace {

MeshData OneTriangle() {
  MeshData m;
  m.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  m.faces = {Tri(0, 1, 2)};
  return m;
}

TEST(MskNaming, ReplaceExtension) {
  struct Case {
    const wchar_t* src;
    const wchar_t* out;
  } cases[] = {
      {L"hero.msk", L"hero.MSK"},      {L"hero", L"hero.MSK"},
      {L"a.b.c", L"a.b.MSK"},          {L"C:\\dir.x\\hero", L"C:\\dir.x\\hero.MSK"},
      {L"d.x/hero", L"d.MSK"},         // '/' is no directory separator
      {L".x", L".MSK"},                {L"", L".MSK"},
      {L"F:\\dev\\", L"F:\\dev\\.MSK"},
  };
  for (const Case& c : cases) {
    std::wstring dest;
    EXPECT_EQ(ReplaceExtension(dest, c.src, L".MSK"), static_cast<int>(std::wcslen(c.out))) << c.src;
    EXPECT_EQ(dest, c.out) << c.src;
  }
}

// Tilde names send the file to the built-in directories on drive F, named
// after the open scene; every other name is used as chosen.
TEST_F(MskExport, TildeNaming) {
  struct Case {
    const wchar_t* chosen;
    const wchar_t* sceneName;
    const char* written;  // Windows path of the output
  } cases[] = {
      {L"C:\\out\\hero~.msk", L"level1.max", "F:\\dev\\Morvath\\mskmax\\level1.MSK"},
      {L"C:\\out\\hero~~.msk", L"level1.max", "F:\\dev\\Morvath\\msk\\level1.MSK"},
      {L"C:\\out\\hero.msk", L"level1.max", "C:\\out\\hero.msk"},
      {L"C:\\out\\hero~", L"level1.max", "C:\\out\\hero~"},
      {L"C:\\dir~.x\\hero", L"level1.max", "C:\\dir~.x\\hero"},
      {L"C:\\out\\~.msk", L"noext", "F:\\dev\\Morvath\\mskmax\\noext.MSK"},
      {L"C:\\out\\hero~.msk", L"", "F:\\dev\\Morvath\\mskmax\\.MSK"},  // never saved
  };
  platform::SetDrive('C', (dir / "c").string());
  platform::SetDrive('F', (dir / "f").string());
  for (const char* sub : {"c/out", "c/dir~.x", "f/dev/Morvath/msk", "f/dev/Morvath/mskmax"})
    fs::create_directories(dir / sub);
  for (const Case& c : cases) {
    SceneData scene = SceneOf({{L"tri", OneTriangle()}});
    scene.fileName = c.sceneName;
    ASSERT_EQ(Export(scene, true, c.chosen), 1) << Utf8(c.chosen);
    std::string posix = c.written;
    posix = (dir / (posix[0] == 'C' ? "c" : "f")).string() + posix.substr(2);
    for (char& ch : posix)
      if (ch == '\\') ch = '/';
    const std::string file = ReadFile(posix);
    EXPECT_EQ(file.substr(0, file.find("\r\n;Material")),
              Crlf(";MAX File Name \"C:\\scenes\\level1.max\"\n;MSK File Name \"" + std::string(c.written) + "\""))
        << Utf8(c.chosen);
    fs::remove(posix);
  }
  // Without drive F the tilde directories do not exist: nothing is written, no message.
  platform::SetDrive('F', "");
  EXPECT_EQ(Export(SceneOf({{L"tri", OneTriangle()}}), false, L"C:\\out\\hero~.msk"), 0);
  EXPECT_TRUE(messages.empty());
}

TEST_F(MskExport, ProgressAndUnopenableOutput) {
  SceneData scene = SceneOf({{L"tri", OneTriangle()}});
  host::HostScene hs(scene);
  _MorvathExport exporter;
  const std::wstring missing = platform::FromUtf8((dir / "no" / "such" / "dir.MSK").string());
  EXPECT_EQ(exporter.DoExport(missing.c_str(), hs.expInterface(), &hs.app(), TRUE, 0), 0);
  EXPECT_EQ(exporter.DoExport(L"", hs.expInterface(), &hs.app(), TRUE, 0), 0);
  EXPECT_TRUE(messages.empty());
  const auto& p = hs.app().progress;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].kind, host::ProgressEvent::Kind::Start);
  EXPECT_EQ(p[0].title, L"Exporting MSK file");
  EXPECT_TRUE(p[0].showPercent);
  EXPECT_EQ(p[1].kind, host::ProgressEvent::Kind::End);
}

// A file that cannot be written whole is not reported as written.
TEST_F(MskExport, WriteFailureIsAnError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(Export(SceneOf({{L"tri", OneTriangle()}}), true, L"/dev/full"), 0);
  EXPECT_EQ(Errors(), std::vector<std::wstring>{L"Failed to write MSK file /dev/full"});
}

// A block left live outside the run is listed at the end of every export's file.
TEST_F(MskExport, LeakReportEndsEveryFile) {
  void* leak = MemAlloc(5, "C:\\tools\\leaky.cpp", 7);
  ASSERT_NE(leak, nullptr);
  char at[16];
  std::snprintf(at, sizeof at, "%lX", static_cast<unsigned long>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(leak))));
  const std::string entry = std::string("Unfreed Memory size 5 at ") + at + " from MemAlloc in leaky at line 7";
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(Export(SceneOf({{L"tri", OneTriangle()}}), true), 1);
    const std::string file = Output();
    ASSERT_GE(file.size(), entry.size());
    EXPECT_EQ(file.substr(file.size() - entry.size()), entry);
    EXPECT_EQ(file.substr(file.size() - entry.size() - 2, 2), "\r\n");  // right after the bounds line
  }
  MemRelease(leak, "leaky.cpp", 8);
}

// The table keeps the first 32 standard materials; every material still gets its line.
TEST_F(MskExport, MaterialTableKeepsFirst32) {
  SceneData scene = SceneOf({{L"tri", OneTriangle()}});
  MaterialData multi;
  multi.kind = MaterialData::Kind::Multi;
  multi.name = L"multi";
  multi.className = L"Multi/Sub-Object";
  multi.classA = 0x200;
  scene.materials.push_back(multi);
  for (int i = 0; i < 34; ++i) {
    scene.materials.push_back(Standard(L"m" + std::to_wstring(i), i == 33 ? 0x4 : 0));
    scene.materials[0].subMaterials.push_back(i + 1);
  }
  scene.nodes[0].material = 0;
  ASSERT_EQ(Export(scene, true), 1);
  host::HostScene hs(scene);
  FILE* sink = std::tmpfile();
  ExportRun.out = sink;
  CollectMaterials(hs.node(0), 0);
  ExportRun.out = nullptr;
  std::fclose(sink);
  EXPECT_EQ(ExportRun.materials.count, 32);
  EXPECT_EQ(ExportRun.materials.records[31].name, WStr(L"m31"));
  EXPECT_EQ(ExportRun.vertexColourMaterial, 0);  // m33 has vertex colours but no record
  const std::string file = Output();
  EXPECT_NE(file.find("Name(1)(m33)"), std::string::npos);
  EXPECT_NE(file.find(Crlf("Strength(0.000000)\nMSKVersion4\n")), std::string::npos);
}

// A node beyond the 16-bit indices is refused with its counts; the rest goes on.
TEST_F(MskExport, NodeBeyond16BitIndicesIsSkipped) {
  MeshData big;
  big.verts.resize(65536);
  big.faces = {Tri(0, 1, 65535)};
  MeshData fits;
  fits.verts.resize(65535);
  fits.faces = {Tri(0, 1, 65534)};
  ASSERT_EQ(Export(SceneOf({{L"big", big}, {L"fits", fits}, {L"small", OneTriangle()}}), true), 1);
  EXPECT_EQ(Errors(), std::vector<std::wstring>{
                          L"Error: Object big has 65536 vertices and 1 faces; at most 65535 of each can be exported"});
  const std::string file = Output();
  EXPECT_NE(file.find(Crlf("NumMaxObjects: 2\nMaxObjVCount: 65535 3\n")), std::string::npos);
  EXPECT_NE(file.find(Crlf("\t65534\t0.0000\t0.0000; (global vertex index, u, v)\n")), std::string::npos);
}

// The host heap refusing a node entry: the message, and the node is left out.
TEST_F(MskExport, NodeEntryWithoutMemoryIsLeftOut) {
  SceneData scene = SceneOf({{L"tri", OneTriangle()}});
  host::HostScene hs(scene);
  _MorvathExport exporter;
  const std::wstring out = platform::FromUtf8((dir / "out.MSK").string());
  platform::SetHostHeapFailAfter(0);
  const int result = exporter.DoExport(out.c_str(), hs.expInterface(), &hs.app(), TRUE, 0);
  platform::SetHostHeapFailAfter(-1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Errors(), (std::vector<std::wstring>{L"No Memory for triobj!", L"No objects available from MAX file"}));
}

}  // namespace
}  // namespace msktest

// The exp_msk form of the TGA reader: tracked texel buffers and the search of
// the texture tree "G:\test\tga" (drive G mapped to a test directory).
#include "msk_fixture.h"

namespace msktest {
namespace {

// A 1 x 1 image whose one texel is (b, g, r) = (tag, 2, 3).
void WriteTga(const fs::path& path, unsigned char tag) {
  fs::create_directories(path.parent_path());
  const unsigned char bytes[] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, tag, 2, 3};
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

class MskTga : public MskExport {
 protected:
  void SetUp() override {
    MskExport::SetUp();
    platform::SetDrive('G', dir.string());
    ExportRun.suppressPrompts = 0;
  }
  void TearDown() override {
    ExportRun.suppressPrompts = 0;
    MskExport::TearDown();
  }
  // Reads `name`; returns the texel's first byte (-1: nothing read).
  int Read(const wchar_t* name) {
    int w = -1, h = -1;
    unsigned char* texels = reinterpret_cast<unsigned char*>(&w);
    ReadTga(name, &w, &h, &texels);
    if (!texels) {
      EXPECT_EQ(w, 0);
      EXPECT_EQ(h, 0);
      return -1;
    }
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    int first = texels[0];
    MemRelease(texels, "test", 0);
    return first;
  }
};

// The search tries "G:\test\tga\<directory>\<base name>" for every directory
// entry in enumeration order: ".", "..", then the sub-directories by name.
TEST_F(MskTga, SearchThroughDotDotDotAndSubDirectories) {
  const fs::path tree = dir / "test" / "tga";
  WriteTga(tree / "b" / "sub.tga", 1);
  WriteTga(tree / "a" / "sub.tga", 2);  // "a" comes before "b"
  WriteTga(tree / "root.tga", 3);
  WriteTga(tree / "b" / "root.tga", 4);  // the root is reached first, through "."
  WriteTga(dir / "test" / "parent.tga", 5);
  WriteTga(tree / "nested" / "deeper" / "deep.tga", 6);  // not searched
  std::ofstream(tree / "plain.txt") << "a file entry is passed over";
  struct Case {
    const wchar_t* requested;
    int texel;
    const wchar_t* found;
  } cases[] = {
      {L"C:\\maps\\sub.tga", 2, L"G:\\test\\tga\\a\\sub.tga"},
      {L"Z:root.tga", 3, L"G:\\test\\tga\\.\\root.tga"},
      {L"/nowhere/parent.tga", 5, L"G:\\test\\tga\\..\\parent.tga"},
      {L"deep.tga", -1, nullptr},
  };
  for (const Case& c : cases) {
    messages.clear();
    EXPECT_EQ(Read(c.requested), c.texel) << Utf8(c.requested);
    const std::wstring expected = c.found ? std::wstring(L"Warning, TGA file ") + c.requested + L" not found, used " + c.found
                                          : std::wstring(L"Failed to open TGA file ") + c.requested;
    EXPECT_EQ(Errors(), std::vector<std::wstring>{expected});
    wchar_t found[256];
    FILE* f = FindTgaFallback(c.requested, found);
    EXPECT_EQ(f != nullptr, c.found != nullptr);
    if (f) {
      EXPECT_STREQ(found, c.found);
      std::fclose(f);
    }
  }
}

// Suppressed prompts silence the warning, never the failure.
TEST_F(MskTga, SuppressedPromptsKeepOnlyErrors) {
  WriteTga(dir / "test" / "tga" / "x" / "here.tga", 9);
  ExportRun.suppressPrompts = 1;
  EXPECT_EQ(Read(L"C:\\here.tga"), 9);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(Read(L"C:\\gone.tga"), -1);
  EXPECT_EQ(Errors(), std::vector<std::wstring>{L"Failed to open TGA file C:\\gone.tga"});
  // Without drive G there is no tree to search.
  platform::SetDrive('G', "");
  messages.clear();
  EXPECT_EQ(Read(L"C:\\here.tga"), -1);
  EXPECT_EQ(Errors(), std::vector<std::wstring>{L"Failed to open TGA file C:\\here.tga"});
}

// The texel buffer is a tracked block of the reader's own source name.
TEST_F(MskTga, TexelBufferIsTrackedAsTgaread) {
  WriteTga(dir / "t.tga", 7);
  int w = 0, h = 0;
  unsigned char* texels = nullptr;
  ReadTga(platform::FromUtf8((dir / "t.tga").string()).c_str(), &w, &h, &texels);
  ASSERT_NE(texels, nullptr);
  FILE* f = std::tmpfile();
  MemReportUnfreed(f);
  std::rewind(f);
  char line[200] = {0};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  EXPECT_NE(std::string(line).find("Unfreed Memory size 3 at "), std::string::npos) << line;
  EXPECT_NE(std::string(line).find(" from MemAlloc in tgaread at line "), std::string::npos) << line;
  MemRelease(texels, "test", 0);
}

}  // namespace
}  // namespace msktest

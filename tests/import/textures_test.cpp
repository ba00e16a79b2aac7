// Where texture files are looked for, and the TGA files written for the exporters.
#include <gtest/gtest.h>

#include "import_internal.h"
#include "platform/hooks.h"
#include "scene_files.h"

namespace {

namespace fs = std::filesystem;
using host::import::ResolveTextureFile;
using import_test::TempDir;

TEST(TextureFiles, ResolveAsUsersExpect) {
  TempDir dir;
  const fs::path scene = dir.path() / "scene";
  for (const char* f : {"scene/tex/red.png", "scene/base.png", "scene/my tex.png", "c/art/bump.png"}) dir.Write(f, "x");
  platform::SetDrive('C', (dir.path() / "c").string());
  struct Case {
    const char* reference;
    std::string expected;
  };
  const Case cases[] = {
      {"tex/red.png", (scene / "tex/red.png").string()},
      {"tex\\red.png", (scene / "tex/red.png").string()},
      {"./tex/../tex/red.png", (scene / "tex/red.png").string()},
      {"elsewhere/base.png", (scene / "base.png").string()},        // by base name beside the scene
      {"nothing.png", (scene / "nothing.png").string()},            // missing: where it was looked for
      {"C:\\art\\bump.png", (dir.path() / "c/art/bump.png").string()},  // through the drive map
      {"c:/art/bump.png", (dir.path() / "c/art/bump.png").string()},
      {"C:\\other\\base.png", (scene / "base.png").string()},       // mapped drive, file elsewhere
      {"D:\\x\\base.png", (scene / "base.png").string()},           // unmapped drive
      {"D:\\x\\nothing.png", "D:\\x\\nothing.png"},                  // missing: as given
      {"\\\\server\\share\\base.png", (scene / "base.png").string()},
      {"/no/such/folder/base.png", (scene / "base.png").string()},
      {"my%20tex.png", (scene / "my tex.png").string()},             // URI escapes
      {"//tex/red.png", (scene / "tex/red.png").string()},           // Blender: beside the .blend
      {"//tex\\red.png", (scene / "tex/red.png").string()},
      {"//nothing.png", (scene / "nothing.png").string()},           // missing: where it was looked for
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveTextureFile(c.reference, scene), c.expected) << c.reference;
  platform::ClearDrives();
}

TEST(TextureFiles, NamesForMapsAndWrittenFiles) {
  EXPECT_EQ(host::import::TextureStem("C:\\art\\rock.png"), "rock");
  EXPECT_EQ(host::import::TextureStem("tex/a.b.tga"), "a.b");
  EXPECT_EQ(host::import::TextureStem(".hidden"), ".hidden");
  EXPECT_EQ(host::import::SafeFileName("../../etc/passwd"), "_._.._etc_passwd");
  EXPECT_EQ(host::import::SafeFileName("Ölfass 2.png"), "__lfass_2.png");
  EXPECT_EQ(host::import::SafeFileName(""), "texture");
  EXPECT_EQ(host::import::SafeFileName(std::string(200, 'a')), std::string(80, 'a'));
}

TEST(TextureFiles, WritesTheTgaFormTheExportersRead) {
  TempDir dir;
  // 3 x 2 pixels given top row first; the file stores the bottom row first,
  // blue-green-red, after an 18-byte header of type 2 and depth 24.
  const uint8_t rgb[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  fs::path file = dir.path() / "sub/out.tga";
  ASSERT_EQ(host::import::WriteTga24(file, 3, 2, rgb), "");
  const std::string expected = std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x03\0\x02\0\x18\0", 18) +
                               std::string("\x0c\x0b\x0a\x0f\x0e\x0d\x12\x11\x10\x03\x02\x01\x06\x05\x04\x09\x08\x07", 18);
  EXPECT_EQ(import_test::ReadFile(file), expected);
  EXPECT_TRUE(host::import::IsExporterTga(file));

  // What the exporters would refuse: short texels, 32 bits, run-length type.
  std::string shortFile = expected.substr(0, expected.size() - 1);
  std::string deep = expected;
  deep[16] = 32;
  std::string rle = expected;
  rle[2] = 10;
  for (const std::string& bytes : {shortFile, deep, rle})
    EXPECT_FALSE(host::import::IsExporterTga(dir.Write("bad.tga", bytes)));

  EXPECT_NE(host::import::WriteTga24(dir.path() / "big.tga", 70000, 1, rgb), "");
}

}  // namespace

// exp_mot's ReadTga form: C-heap buffer, "Failed to open %s", no texture-tree
// search, 256-character messages with the library's caption, and an empty image
// refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "exp_mot/exp_mot.h"
#include "platform/hooks.h"
#include "tga/tga.h"
#include "tga_file.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

class TgaMot : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetMessageSink([this](const platform::MessageBoxRequest& r) {
      boxes.push_back(r);
      return IDOK;
    });
  }
  void TearDown() override {
    platform::SetMessageSink({});
    platform::ClearDrives();
  }
  test_support::TempDir tmp{"tga-mot"};
  const std::filesystem::path dir = tmp.path();
  std::vector<platform::MessageBoxRequest> boxes;
};

TEST_F(TgaMot, ReadsIntoTheCHeap) {
  tgatest::TgaLayout s;
  s.width = 1, s.height = 2;
  const Bytes texels = {1, 2, 3, 4, 5, 6};
  test_support::WriteFile(dir / "t.tga", tgatest::MakeTga(s, texels));
  // A Windows path through the drive map, as materials name their textures.
  platform::SetDrive('T', dir.string());
  int w = -1, h = -1;
  unsigned char* t = nullptr;
  ReadTga(new WStr(L"T:\\t.tga"), &w, &h, &t);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(Bytes(t, t + 6), texels);
  EXPECT_TRUE(boxes.empty());
  std::free(t);
}

TEST_F(TgaMot, FailuresShowOneBoxWithTheLibraryCaption) {
  tgatest::TgaLayout empty;
  empty.width = 0, empty.height = 4;
  test_support::WriteFile(dir / "empty.tga", tgatest::MakeTga(empty, {}));
  // A file that exists only in a sub-directory: exp_mot does not search for it.
  std::filesystem::create_directories(dir / "sub");
  tgatest::TgaLayout one;
  one.width = 1, one.height = 1;
  test_support::WriteFile(dir / "sub" / "elsewhere.tga", tgatest::MakeTga(one, {1, 2, 3}));

  const std::wstring d = platform::FromUtf8(dir.string());
  const std::wstring longName = d + L"/" + std::wstring(300, L'x') + L".tga";
  struct Case {
    std::wstring name, text;
  };
  const Case cases[] = {
      {d + L"/missing.tga", L"Failed to open " + d + L"/missing.tga"},
      {d + L"/elsewhere.tga", L"Failed to open " + d + L"/elsewhere.tga"},
      {d + L"/empty.tga", L"No memory 0 for texture " + d + L"/empty.tga"},
      // 15 characters of text, then the name up to the 255th character.
      {longName, (L"Failed to open " + longName).substr(0, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.name));
    boxes.clear();
    int w = -1, h = -1;
    unsigned char* t = reinterpret_cast<unsigned char*>(1);
    ReadTga(new WStr(c.name), &w, &h, &t);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, L"MOT Export Error");
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].type & MB_TYPEMASK, MB_OK);
    EXPECT_TRUE(boxes[0].wide);
  }
}

}  // namespace

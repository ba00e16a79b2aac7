// The frame's library-wide parts that are not exported, linked statically with
// one library's values (FRAME_TEST_MSK selects exp_msk).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/plugin.h"
#ifdef FRAME_TEST_MSK
#include "frame/narrow_errors.h"
#endif

namespace {

#ifdef FRAME_TEST_MSK
// The box caption is the visible difference between the two builds of this test.
const wchar_t* const kCaption = L"MSK Export Error";
#else
const wchar_t* const kCaption = L"MOT Export Error";
#endif

TEST(FrameStatic, LoadNotificationRanAtLoadAndOnlyOnceInitialisesControls) {
  // The notification ran during static construction of this program.
  EXPECT_EQ(controlsInit, 1);
  EXPECT_NE(hInstance, nullptr);
  EXPECT_EQ(platform::CommonControlsInitCount(), 1);
  const ULONG reasons[] = {DLL_THREAD_ATTACH, DLL_PROCESS_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH};
  int fake = 0;
  for (ULONG reason : reasons) {
    // Each reason yields a different handle, so a value left from the previous pass cannot satisfy
    // the comparison below.
    HINSTANCE instance = &fake + reason;
    EXPECT_EQ(DllMain(instance, reason, nullptr), TRUE);
    EXPECT_EQ(hInstance, instance) << reason;  // recorded again
  }
  // Four more notifications, a second DLL_PROCESS_ATTACH among them, must leave the flag and the
  // count at 1.
  EXPECT_EQ(controlsInit, 1);
  EXPECT_EQ(platform::CommonControlsInitCount(), 1);  // not initialised again
}

TEST(FrameStatic, ShowExportErrorIsAnOkBoxOwnedByTheActiveWindow) {
  std::vector<platform::MessageBoxRequest> boxes;
  // The sink stands in for the user pressing OK. It holds a reference to boxes, so it is removed
  // before the test ends.
  platform::SetMessageSink([&](const platform::MessageBoxRequest& r) {
    boxes.push_back(r);
    return IDOK;
  });
  // A recognisable value that is only compared, never dereferenced; it must come back as the owner
  // of each box.
  platform::SetActiveWindow(reinterpret_cast<void*>(0x77));
  // The %d, the backslashes and the newline would show it if the text were used as a format string
  // or tidied up.
  ShowExportError(L"Failed to open C:\\tex\\rock.tga %d\n");
#ifdef FRAME_TEST_MSK
  // The narrow overload must reach the box as a narrow request, which the false in the expected
  // pair stands for.
  ShowExportError("No objects available from MAX file");
#endif
  platform::SetActiveWindow(nullptr);
  platform::SetMessageSink({});

  std::vector<std::pair<std::wstring, bool>> expected = {{L"Failed to open C:\\tex\\rock.tga %d\n", true}};
#ifdef FRAME_TEST_MSK
  expected.push_back({L"No objects available from MAX file", false});
#endif
  // Fatal on a mismatch, because the loop indexes both vectors by the same i.
  ASSERT_EQ(boxes.size(), expected.size());
  for (size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(boxes[i].text, expected[i].first);  // shown as given, nothing formatted or added
    EXPECT_EQ(boxes[i].wide, expected[i].second);
    EXPECT_EQ(boxes[i].caption, kCaption);
    EXPECT_EQ(boxes[i].type, MB_OK);
    EXPECT_EQ(boxes[i].owner, reinterpret_cast<HWND>(0x77));
  }
}

}  // namespace

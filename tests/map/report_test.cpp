// The report channel: its outputs, suppression counters, indentation, the cut
// at 256 characters, alerts and the console.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "map_support.h"
#include "platform/windows.h"

namespace maptest {
namespace {

// Captures every output of the channel: debugger output, callback (through the
// fixture) and a log stream.
class ReportTest : public MapTest {
 protected:
  void SetUp() override {
    MapTest::SetUp();
    platform::SetDebugOutputSink([this](const char* text) { debugger.push_back(text); });
    log = open_memstream(&logText, &logSize);
    DBG_SetLogStream(log);
  }
  void TearDown() override {
    DBG_SetLogStream(nullptr);
    std::fclose(log);
    std::free(logText);
    platform::SetDebugOutputSink({});
    MapTest::TearDown();
  }
  std::string Log() {
    std::fflush(log);
    std::string out(logText, logSize);
    std::fclose(log);
    std::free(logText);
    log = open_memstream(&logText, &logSize);
    DBG_SetLogStream(log);
    return out;
  }

  std::vector<std::string> debugger;
  FILE* log = nullptr;
  char* logText = nullptr;
  size_t logSize = 0;
};

TEST_F(ReportTest, EveryOutputGetsTheFormattedText) {
  DBG_Report("%s %d|%5.2f\n", "value", -7, 1.5);
  const std::string text = "value -7| 1.50\n";
  EXPECT_EQ(debugger, std::vector<std::string>{text});
  EXPECT_EQ(TakeReports(), std::vector<std::string>{text});
  EXPECT_EQ(Log(), text);
}

TEST_F(ReportTest, SuppressionCounters) {
  struct Case {
    int reportsOff, callbackOff;  // counter values
    bool reported, callback;
  };
  const Case cases[] = {
      {0, 0, true, true},  {1, 0, false, false}, {2, 0, false, false}, {-1, 0, true, true},
      {0, 1, true, false}, {0, 2, true, false},  {0, -1, true, false},  // the callback runs only at 0
      {1, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.reportsOff << " " << c.callbackOff);
    int r = 0, k = 0;
    while (r < c.reportsOff) r = DBG_ReportsOff();
    while (r > c.reportsOff) r = DBG_ReportsOn();
    while (k < c.callbackOff) k = DBG_CallbackOff();
    while (k > c.callbackOff) k = DBG_CallbackOn();
    debugger.clear();
    DBG_Report("x%d", 1);
    EXPECT_EQ(debugger.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(Log(), c.reported ? "x1" : "");
    EXPECT_EQ(TakeReports().size(), c.callback ? 1u : 0u);
    while (r > 0) r = DBG_ReportsOn();
    while (r < 0) r = DBG_ReportsOff();
    while (k > 0) k = DBG_CallbackOn();
    while (k < 0) k = DBG_CallbackOff();
  }
  // The counters count: two offs need two ons.
  EXPECT_EQ(DBG_ReportsOff(), 1);
  EXPECT_EQ(DBG_ReportsOff(), 2);
  EXPECT_EQ(DBG_ReportsOn(), 1);
  DBG_Report("hidden");
  EXPECT_EQ(DBG_ReportsOn(), 0);
  DBG_Report("shown");
  EXPECT_EQ(Log(), "shown");
  TakeReports();
}

TEST_F(ReportTest, BlocksIndentByFour) {
  DBG_BlockBegin();
  DBG_Report("a\n");
  DBG_BlockBegin();
  DBG_Report("b %d\n", 2);
  DBG_BlockEnd();
  DBG_BlockEnd();
  DBG_Report("c\n");
  EXPECT_EQ(Log(), "{\n    a\n    {\n        b 2\n    }\n}\nc\n");
  // Below zero nothing is put in front.
  DBG_BlockEnd();
  DBG_Report("d\n");
  DBG_BlockBegin();
  EXPECT_EQ(Log(), "}\nd\n{\n");
  TakeReports();
}

TEST_F(ReportTest, LongReportsAreCutToTheBuffer) {
  const std::string longText(300, 'x');
  struct Case {
    int blocks;
    std::string expected;
  };
  const Case cases[] = {
      {0, std::string(255, 'x')},
      {2, std::string(8, ' ') + std::string(247, 'x')},
      {70, std::string(255, ' ')},  // 280 spaces of indentation: only the spaces fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    DBG_ReportsOff();
    for (int i = 0; i < c.blocks; ++i) DBG_BlockBegin();
    DBG_ReportsOn();
    DBG_Report("%s", longText.c_str());
    EXPECT_EQ(Log(), c.expected);
    DBG_ReportsOff();
    for (int i = 0; i < c.blocks; ++i) DBG_BlockEnd();
    DBG_ReportsOn();
  }
  TakeReports();
}

TEST_F(ReportTest, AlertShowsAnOkCancelBoxAndCancelBreaks) {
  std::vector<platform::MessageBoxRequest> boxes;
  int answer = IDOK;
  platform::SetMessageSink([&](const platform::MessageBoxRequest& r) {
    boxes.push_back(r);
    return answer;
  });
  int window = 0;
  platform::SetActiveWindow(&window);
  DBG_BlockBegin();  // alerts are not indented
  TakeReports();
  for (int a : {IDOK, IDCANCEL}) {
    answer = a;
    int breaks = platform::DebugBreakCount();
    DBG_Alert("Map Alert", "block %d of %s", 3, std::string(300, 'y').c_str());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, L"Map Alert");
    EXPECT_EQ(boxes[0].text, L"block 3 of " + std::wstring(255 - 11, L'y'));
    EXPECT_EQ(boxes[0].type & MB_TYPEMASK, MB_OKCANCEL);
    EXPECT_EQ(boxes[0].owner, &window);
    EXPECT_EQ(platform::DebugBreakCount() - breaks, a == IDCANCEL ? 1 : 0);
    boxes.clear();
  }
  EXPECT_EQ(debugger, std::vector<std::string>{"{\n"});  // alerts do not go to the outputs
  DBG_BlockEnd();
  TakeReports();
  int breaks = platform::DebugBreakCount();
  DBG_Break();
  EXPECT_EQ(platform::DebugBreakCount(), breaks + 1);
  platform::SetMessageSink({});
  platform::SetActiveWindow(nullptr);
}

TEST_F(ReportTest, ConsoleOpensOnlyWithoutOne) {
  // A process that already has a console gets no new one: nothing opens, and
  // reports go on as before.
  platform::SetConsolePresent(true);
  DBG_EnableConsole();
  DBG_Report("still here");
  EXPECT_EQ(Log(), "still here");
  EXPECT_EQ(TakeReports(), std::vector<std::string>{"still here"});

  // Without one, the console's output stream receives the reports as well.
  platform::SetConsolePresent(false);
  testing::internal::CaptureStdout();
  DBG_EnableConsole();
  DBG_Report("to the console %d\n", 5);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "to the console 5\n");
  TakeReports();
  platform::SetConsolePresent(std::nullopt);
}

}  // namespace
}  // namespace maptest

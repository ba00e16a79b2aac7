// The Windows-shaped calls and their hooks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hooks.h"
#include "platform/windows.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using test_support::ReadFile;

// A fresh directory per test, removed afterwards; drives and sinks reset.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
  }
  // The drive map, message sink and active window outlast the fixture object. A sink left set
  // would still refer to locals of a finished test.
  void TearDown() override {
    platform::ClearDrives();
    platform::SetMessageSink({});
    platform::SetActiveWindow(nullptr);
  }
  test_support::TempDir tmp_{"platform_test"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
};

using Platform = PlatformTest;

// Each call must come back with the answer the sink gave and leave a request with the same
// caption, text, type and owner. Narrow and wide calls share the expected strings, so `wide` alone
// tells which was used.
TEST_F(Platform, MessageBoxesReachTheSinkIntact) {
  struct Case {
    bool wide;
    UINT type;
    int answer;
  };
  const Case cases[] = {
      {true, MB_OK, IDOK},
      {false, MB_OK | MB_ICONERROR, IDOK},
      {true, MB_OKCANCEL, IDCANCEL},
      {false, MB_YESNO | MB_ICONQUESTION, IDYES},
      {true, MB_YESNO, IDNO},
  };
  std::vector<platform::MessageBoxRequest> seen;
  int next = 0;
  // Answers from cases[next], and the loop moves `next` on only after its checks, so the sink sees
  // the row in hand. After the loop `next` is 5, past the table, and the extra call gets IDOK.
  platform::SetMessageSink([&](const platform::MessageBoxRequest& r) {
    seen.push_back(r);
    return next < static_cast<int>(std::size(cases)) ? cases[next].answer : IDOK;
  });
  HWND owner = reinterpret_cast<HWND>(0x1234);
  for (const Case& c : cases) {
    int answer = c.wide ? MessageBoxW(owner, L"Output vertex normals?\nx", L"MSK Export Query", c.type)
                        : MessageBoxA(owner, "Output vertex normals?\nx", "MSK Export Query", c.type);
    EXPECT_EQ(answer, c.answer);
    const platform::MessageBoxRequest& r = seen.back();
    EXPECT_EQ(r.caption, L"MSK Export Query");
    EXPECT_EQ(r.text, L"Output vertex normals?\nx");
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.wide, c.wide);
    EXPECT_EQ(r.owner, owner);
    ++next;
  }
  // Narrow text is UTF-8.
  MessageBoxA(nullptr, "gr\xC3\xBC\xC3\x9F", "\xE2\x82\xAC", MB_OK);
  // C3 BC and C3 9F are one character each, so six bytes become four.
  EXPECT_EQ(seen.back().text, L"gr\u00FC\u00DF");
  EXPECT_EQ(seen.back().caption, L"\u20AC");
}

// Relies on no sink being set. The fallback takes the refusing button where there is one, Cancel
// or No, and OK when the box has nothing else.
TEST_F(Platform, WithoutASinkMessagesGoToStandardErrorAndAnswerNo) {
  const std::pair<UINT, int> cases[] = {{MB_OK, IDOK}, {MB_OKCANCEL, IDCANCEL}, {MB_YESNO, IDNO}};
  for (auto [type, answer] : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxW(nullptr, L"text", L"caption", type), answer);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[caption] text\n");
  }
}

TEST_F(Platform, ActiveWindowAndCommonControls) {
  EXPECT_EQ(GetActiveWindow(), nullptr);
  platform::SetActiveWindow(reinterpret_cast<void*>(0x42));
  EXPECT_EQ(GetActiveWindow(), reinterpret_cast<HWND>(0x42));
  platform::ResetCommonControlsInitCount();
  InitCommonControls();
  InitCommonControls();
  EXPECT_EQ(platform::CommonControlsInitCount(), 2);
}

TEST_F(Platform, TranslatesWindowsPathsThroughTheDriveMap) {
  // Set in lower case and with a closing slash: `F:` and `f:` must both find it, and the joined
  // path must not get a double slash.
  platform::SetDrive('f', "/data/morvath/");
  platform::SetDrive('G', "/srv/tga");
  // Only the drive prefix and the backslashes change: letter case and a `.` part stay as given.
  // `G:rock.tga`, with no slash after the colon, counts from the mapped folder, and a path without
  // a drive letter needs no mapping.
  const std::pair<const char*, const char*> cases[] = {
      {"F:\\dev\\Morvath\\msk\\level1.MSK", "/data/morvath/dev/Morvath/msk/level1.MSK"},
      {"f:/dev/a.tga", "/data/morvath/dev/a.tga"},
      {"G:\\test\\tga\\.\\rock.tga", "/srv/tga/test/tga/./rock.tga"},
      {"G:rock.tga", "/srv/tga/rock.tga"},
      {"G:", "/srv/tga"},
      {"textures\\rock.tga", "textures/rock.tga"},
      {"/tmp/plain/path.mot", "/tmp/plain/path.mot"},
  };
  for (auto [in, out] : cases) {
    auto real = platform::TranslatePath(in);
    ASSERT_TRUE(real.has_value()) << in;
    EXPECT_EQ(*real, out) << in;
  }
  EXPECT_FALSE(platform::TranslatePath("C:\\out\\hero.msk").has_value());
  // An empty folder takes the mapping away, so G: fails like the never mapped C: above.
  platform::SetDrive('G', "");
  EXPECT_FALSE(platform::TranslatePath("G:\\test").has_value());
}

TEST_F(Platform, TextModeWritesCrLfAndBinaryModeWritesBytes) {
  platform::SetDrive('C', dir_.string());
  struct Case {
    const wchar_t* mode;
    const char* expected;
  };
  const Case cases[] = {
      {L"wt", "# Objects: 1\r\n\r\nNodeName: Rock\r\n"},
      {L"w", "# Objects: 1\r\n\r\nNodeName: Rock\r\n"},
      {L"wb", "# Objects: 1\n\nNodeName: Rock\n"},
  };
  for (const Case& c : cases) {
    FILE* f = _wfopen(L"C:\\out\\level1.mot", c.mode);
    // The folder out is not there on the first row, so the open may fail; the folder is made then
    // and the same call repeated. Later rows find it.
    if (!f) {
      fs::create_directories(dir_ / "out");
      f = _wfopen(L"C:\\out\\level1.mot", c.mode);
    }
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "# Objects: %d\n\n", 1);
    std::fputs("NodeName: Rock\n", f);
    ASSERT_EQ(std::fclose(f), 0);
    EXPECT_EQ(ReadFile(dir_ / "out" / "level1.mot"), c.expected) << platform::ToUtf8(c.mode);
  }
  // Large writes keep every line end, across the stream's buffer boundaries.
  FILE* f = _wfopen(L"C:\\out\\big.txt", L"wt");
  ASSERT_NE(f, nullptr);
  std::string line(100, 'x');
  for (int i = 0; i < 1000; ++i) std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
  std::string big = ReadFile(dir_ / "out" / "big.txt");
  // Each line is 100 letters plus CR LF, 102 bytes; a lost or doubled CR would change the total.
  ASSERT_EQ(big.size(), 1000u * 102u);
  // Line i ends at i * 102 + 100: for i = 1 the pair sits at bytes 202 and 203.
  for (size_t i = 0; i < 1000; ++i) EXPECT_EQ(big.substr(i * 102 + 100, 2), "\r\n") << i;
  // Reading is binary: CR LF comes back as written.
  f = _wfopen(L"C:\\out\\level1.mot", L"rt");
  ASSERT_NE(f, nullptr);
  // Zeroed, so the three bytes read are followed by the terminator EXPECT_STREQ needs.
  char buf[8] = {};
  ASSERT_EQ(std::fread(buf, 1, 3, f), 3u);
  std::fclose(f);
  EXPECT_STREQ(buf, "# O");
}

TEST_F(Platform, OpeningAnUnmappedDriveFails) {
  errno = 0;
  EXPECT_EQ(_wfopen(L"Q:\\missing.tga", L"rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(_wfopen(nullptr, L"rb"), nullptr);
}

TEST_F(Platform, EnumeratesWithDotEntriesAndDirectoryFlags) {
  fs::create_directories(dir_ / "tga" / "rocks");
  std::ofstream(dir_ / "tga" / "b.tga") << "b";
  std::ofstream(dir_ / "tga" / "a.tga") << "a";
  platform::SetDrive('G', dir_.string());

  // All three patterns must list the whole folder; `*.*` has to match rocks too, though it has no
  // dot.
  for (const wchar_t* pattern : {L"G:\\tga\\*", L"G:\\tga\\*.*", L"G:/tga/*"}) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(pattern, &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::pair<std::wstring, bool>> entries;
    // FindFirstFileW has already filled in the first entry, so it is stored before FindNextFileW
    // is asked for another.
    do entries.emplace_back(data.cFileName, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    while (FindNextFileW(h, &data));
    // Asking again past the end still answers FALSE, and the handle stays open until FindClose.
    EXPECT_EQ(FindNextFileW(h, &data), FALSE);
    EXPECT_EQ(FindClose(h), TRUE);
    // The dot entries come first, then the names in order, though b.tga was written before a.tga.
    const std::vector<std::pair<std::wstring, bool>> expected = {
        {L".", true}, {L"..", true}, {L"a.tga", false}, {L"b.tga", false}, {L"rocks", true}};
    EXPECT_EQ(entries, expected);
  }
  WIN32_FIND_DATAW data;
  // "G:*" is the drive's root.
  platform::SetDrive('G', (dir_ / "tga").string());
  HANDLE root = FindFirstFileW(L"G:*", &data);
  ASSERT_NE(root, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> names{data.cFileName};
  while (FindNextFileW(root, &data)) names.push_back(data.cFileName);
  FindClose(root);
  EXPECT_EQ(names, (std::vector<std::wstring>{L".", L"..", L"a.tga", L"b.tga", L"rocks"}));
  // A missing folder and an unmapped drive both give INVALID_HANDLE_VALUE, which is not null, so a
  // null check would miss them.
  EXPECT_EQ(FindFirstFileW(L"G:\\missing\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(FindFirstFileW(L"H:\\tga\\*", &data), INVALID_HANDLE_VALUE);
}

TEST_F(Platform, AssertionsDebugOutputAndConsole) {
  std::vector<std::wstring> reports;
  platform::SetAssertHandler([&](const wchar_t* expr, const wchar_t* file, unsigned line) {
    reports.push_back(std::wstring(expr) + L"@" + file + L":" + std::to_wstring(line));
  });
  platform::ReportAssertion(L"i >= 0", L"tab.h", 7);
  // An empty handler brings back the default report on standard error, checked next. It also drops
  // the lambda that refers to `reports`.
  platform::SetAssertHandler({});
  EXPECT_EQ(reports, std::vector<std::wstring>{L"i >= 0@tab.h:7"});
  ::testing::internal::CaptureStderr();
  platform::ReportAssertion(L"th", L"tab.h", 9);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Assertion failed: th, file tab.h, line 9\n");

  std::string debug;
  platform::SetDebugOutputSink([&](const char* text) { debug += text; });
  OutputDebugStringA("one ");
  OutputDebugStringA("two");
  platform::SetDebugOutputSink({});
  OutputDebugStringA("dropped");
  EXPECT_EQ(debug, "one two");

  // Plays a process that already has a console: it cannot allocate a second, and there is no
  // output handle to fetch.
  platform::SetConsolePresent(true);
  EXPECT_EQ(AllocConsole(), FALSE);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), INVALID_HANDLE_VALUE);
  platform::SetConsolePresent(false);
  EXPECT_EQ(AllocConsole(), TRUE);
  EXPECT_EQ(AllocConsole(), FALSE);  // now it has one
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
  // The handle becomes a descriptor and then a stream; the stream owns the descriptor, so the one
  // fclose ends both.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(out), _O_TEXT);
  ASSERT_GE(fd, 0);
  FILE* stream = _fdopen(fd, "w");
  ASSERT_NE(stream, nullptr);
  std::fclose(stream);
  // TearDown does not reset this setting, so the test clears it itself.
  platform::SetConsolePresent(std::nullopt);

  if (!IsDebuggerPresent()) {  // without a debugger it is counted and does not trap
    int breaks = platform::DebugBreakCount();
    DebugBreak();
    EXPECT_EQ(platform::DebugBreakCount(), breaks + 1);
  }
}

TEST_F(Platform, HostHeapRefusesOnRequest) {
  // One allocation succeeds, then further ones are refused until the limit is lifted with -1.
  platform::SetHostHeapFailAfter(1);
  void* a = platform::HostHeapAlloc(16);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(platform::HostHeapAlloc(16), nullptr);
  EXPECT_EQ(platform::HostHeapAlloc(16), nullptr);
  platform::SetHostHeapFailAfter(-1);
  void* b = platform::HostHeapAlloc(0);
  EXPECT_NE(b, nullptr);
  platform::HostHeapFree(a);
  platform::HostHeapFree(b);
}

// While transactions are on, streams opened for writing change nothing until
// the host commits; the bytes are those of an in-place write.
TEST_F(Platform, OutputsReplaceTheirFileOnlyWhenCommitted) {
  platform::SetDrive('C', dir_.string());
  fs::create_directories(dir_ / "out");
  const fs::path target = dir_ / "out" / "level1.mot";
  struct Case {
    const wchar_t* mode;
    bool commit;
    bool close;
    const char* expected;
  };
  const Case cases[] = {
      {L"wt", true, true, "# Objects: 1\r\nNodeName: Rock\r\n"},
      {L"wb", true, true, "# Objects: 1\nNodeName: Rock\n"},
      {L"wt", true, false, "# Objects: 1\r\nNodeName: Rock\r\n"},  // still open: flushed first
      {L"wt", false, true, "old"},
      {L"w+", false, false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.mode) + (c.commit ? " commit" : " discard") + (c.close ? "" : " unclosed"));
    // The row before may have replaced the file, so the old contents are put back first.
    std::ofstream(target, std::ios::binary) << "old";
    platform::BeginOutputs();
    FILE* f = _wfopen(L"C:\\out\\level1.mot", c.mode);
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "# Objects: %d\n", 1);
    std::fputs("NodeName: Rock\n", f);
    if (c.close) {
      EXPECT_EQ(std::fclose(f), 0);
    }
    // Even a closed stream must not have touched the target yet.
    EXPECT_EQ(ReadFile(target), "old");
    if (c.commit) {
      std::string error;
      EXPECT_TRUE(platform::CommitOutputs(error)) << error;
      // Committed files are listed by real path, not by the C: name they were opened with.
      EXPECT_EQ(platform::CommittedOutputs(), std::vector<std::string>{target.string()});
    } else {
      platform::DiscardOutputs();
    }
    EXPECT_EQ(ReadFile(target), c.expected);
    if (!c.close) {  // the output is gone: later writes fail and change nothing
      std::fputs("late", f);
      EXPECT_NE(std::fclose(f), 0);
      EXPECT_EQ(ReadFile(target), c.expected);
    }
    // Only level1.mot may remain, after a commit or a discard.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "out")) ++entries;
    EXPECT_EQ(entries, 1u) << "a temporary file was left";
  }
  // Off again after the run: streams write in place.
  FILE* f = _wfopen(L"C:\\out\\level1.mot", L"wb");
  ASSERT_NE(f, nullptr);
  std::fputs("direct", f);
  std::fclose(f);
  EXPECT_EQ(ReadFile(target), "direct");
}

TEST_F(Platform, FailedOutputsRecordTheReason) {
  platform::SetDrive('C', dir_.string());
  struct Case {
    const wchar_t* path;
    const char* message;
  };
  // A mapped path is reported by its real name, an unmapped one as it was given. The null message
  // in the table stands for the first, as the temporary folder is known only at run time.
  const std::string missing = (dir_ / "no" / "x.mot").string();
  const Case cases[] = {
      {L"C:\\no\\x.mot", nullptr},
      {L"Q:\\x.mot", "Q:\\x.mot: drive Q: is not mapped"},
  };
  for (bool transactions : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(platform::ToUtf8(c.path) + (transactions ? " in a run" : " in place"));
      platform::BeginOutputs();
      if (!transactions) platform::DiscardOutputs();  // forgets failures, leaves transactions off
      EXPECT_EQ(_wfopen(c.path, L"wt"), nullptr);
      auto failure = platform::FirstOutputFailure();
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->code, ENOENT);
      EXPECT_EQ(failure->message, c.message ? std::string(c.message) : missing + ": No such file or directory");
      platform::DiscardOutputs();
    }
  }
  // Opening for reading is no output.
  platform::BeginOutputs();
  EXPECT_EQ(_wfopen(L"C:\\none.tga", L"rb"), nullptr);
  EXPECT_FALSE(platform::FirstOutputFailure().has_value());
  platform::DiscardOutputs();
}

TEST_F(Platform, OutputWriteFailureFailsTheCommit) {
  // A file-size limit makes the writes fail (EFBIG), in a child so that the
  // limit does not stay.
  const fs::path target = dir_ / "big.mot";
  std::ofstream(target, std::ios::binary) << "old";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGXFSZ ends the process; ignored, the write fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    platform::BeginOutputs();
    FILE* f = win_fopen(target.c_str(), "wt");
    // The child reports through its exit status, a number for each check, as a failed EXPECT would
    // not reach the parent. _exit also skips the fixture's destructors, which would remove the
    // folder the parent still reads.
    if (!f) _exit(10);
    std::string line(99, 'x');
    // 99 letters plus CR LF, 101 bytes a line: 10,100 in all against a limit of 1000.
    for (int i = 0; i < 100; ++i) std::fprintf(f, "%s\n", line.c_str());
    if (std::fclose(f) == 0) _exit(11);  // the failed write shows at close, as in place
    auto failure = platform::FirstOutputFailure();
    if (!failure || failure->code != EFBIG || failure->message != target.string() + ": File too large") _exit(12);
    std::string error;
    if (platform::CommitOutputs(error)) _exit(13);
    // The commit must give back the failure already recorded, not a new one.
    if (error != failure->message) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(target), "old");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left";
}

TEST_F(Platform, Utf8Conversion) {
  // One, two, three and four bytes of UTF-8, in that order.
  const std::wstring text = L"a\u00E9\u20AC\U0001F600";
  EXPECT_EQ(platform::ToUtf8(text), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(platform::FromUtf8(platform::ToUtf8(text)), text);
  // The cast picks the pointer overload; null converts to an empty string.
  EXPECT_EQ(platform::ToUtf8(static_cast<const wchar_t*>(nullptr)), "");
  // Bytes that start no valid sequence stand for themselves, one by one, and
  // come back unchanged; the bytes after them decode as usual.
  auto escaped = [](std::initializer_list<unsigned> bytes) {
    std::wstring w;
    // Byte 0xE9 becomes 0xDCE9; the escapes run from 0xDC80 to 0xDCFF, lone surrogates that valid
    // UTF-8 never yields, so they cannot be confused with real text.
    for (unsigned b : bytes) w += static_cast<wchar_t>(b < 0x80 ? b : 0xDC00 + b);
    return w;
  };
  const std::pair<std::string, std::wstring> invalid[] = {
      {"\xFF", escaped({0xFF})},                                          // never valid
      {"a\xC3", escaped({'a', 0xC3})},                                    // truncated
      {"\xE2\x82z", escaped({0xE2, 0x82, 'z'})},                         // cut before its end
      {"\xC0\xAF", escaped({0xC0, 0xAF})},                               // overlong
      {"\xED\xA0\x80", escaped({0xED, 0xA0, 0x80})},                    // surrogate
      {"\xF4\x90\x80\x80", escaped({0xF4, 0x90, 0x80, 0x80})},         // beyond U+10FFFF
      {"\x80z", escaped({0x80, 'z'})},                                    // stray continuation
      {"caf\xE9.mot", escaped({'c', 'a', 'f', 0xE9, '.', 'm', 'o', 't'})}, // Latin-1 name
  };
  for (const auto& [in, out] : invalid) {
    EXPECT_EQ(platform::FromUtf8(in), out);
    EXPECT_EQ(platform::ToUtf8(platform::FromUtf8(in)), in);
  }
  // Mixed with valid text, each part keeps its form.
  const std::string mixed = "\xC3\xA9\xE9\xE2\x82\xAC";
  // E9 announces a three-byte sequence, but E2 cannot continue one, so E9 is escaped alone and E2
  // 82 AC still decodes to the euro sign.
  EXPECT_EQ(platform::FromUtf8(mixed), L"\u00E9" + escaped({0xE9}) + L"\u20AC");
  // Code points UTF-8 cannot hold, other than the escapes, still become U+FFFD.
  EXPECT_EQ(platform::ToUtf8(std::wstring{static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDC7F),
                                          static_cast<wchar_t>(0xDD00), static_cast<wchar_t>(0x110000)}),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace

// The tracked allocator: source names, guard packets, tags, the live list and
// its leak report, the size limit and the heap seam.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exp_msk/msk.h"
#include "platform/hooks.h"

namespace {

using namespace exp_msk;

struct Recorder {
  Recorder() {
    platform::SetMessageSink([this](const platform::MessageBoxRequest& r) {
      EXPECT_EQ(r.caption, L"MSK Export Error");
      texts.push_back(r.text);
      return IDOK;
    });
  }
  ~Recorder() { platform::SetMessageSink({}); }
  std::vector<std::wstring> texts;
};

std::string Report() {
  FILE* f = std::tmpfile();
  MemReportUnfreed(f);
  std::string out(static_cast<size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  if (!out.empty()) {
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
  }
  std::fclose(f);
  return out;
}

std::wstring Hex(const void* p) {
  wchar_t buf[16];
  std::swprintf(buf, 16, L"%lX", static_cast<unsigned long>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))));
  return buf;
}

TEST(MskAlloc, SourceNames) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\src\\msk\\mesh.cpp", "mesh"},
      {"mesh.cpp", "mesh"},
      {"D:mesh.c", "mesh"},
      {"a.b\\name", "name"},              // the '.' belongs to a directory
      {"dir\\.hidden", ".hidden"},        // the name begins with its only '.'
      {"/posix/dir/file.cpp", "/posix/dir/file"},  // '/' is no separator here
      {"x.tar.gz", "x.tar"},
      {"dir\\", ""},
      {"", ""},
      {"dir\\abcdefghijklmnopqrstuvwxy.cpp", "abcdefghijklmnopqrs"},  // 25 characters keep 19
  };
  for (const Case& c : cases) {
    char name[20];
    std::memset(name, 'Z', sizeof name);
    MemSourceName(20, name, c.path);
    EXPECT_STREQ(name, c.name) << c.path;
  }
}

TEST(MskAlloc, LeakReportListsLiveBlocksOldestFirstOnOneLine) {
  Recorder r;
  EXPECT_EQ(MemAlloc(0, "zero.cpp", 1), nullptr);  // no block for an empty request
  void* a = MemAlloc(10, "C:\\src\\alpha.cpp", 11);
  void* b = MemAlloc(20, "beta.cpp", 22);
  void* c = MemAlloc(30, "gamma", 33);
  ASSERT_TRUE(a && b && c);
  MemRelease(b, "beta.cpp", 23);
  MemRelease(nullptr, "none.cpp", 1);
  const std::string expected = "Unfreed Memory size 10 at " + platform::ToUtf8(Hex(a)) +
                               " from MemAlloc in alpha at line 11Unfreed Memory size 30 at " +
                               platform::ToUtf8(Hex(c)) + " from MemAlloc in gamma at line 33";
  EXPECT_EQ(Report(), expected);
  MemRelease(a, "", 0);
  MemRelease(c, "", 0);
  EXPECT_EQ(Report(), "");
  EXPECT_TRUE(r.texts.empty());
}

// A damaged packet is reported by the next call, once, and repaired.
TEST(MskAlloc, DamagedPacketsReportedOnce) {
  Recorder r;
  auto* p = static_cast<unsigned char*>(MemAlloc(5, "dir\\victim.cpp", 42));
  ASSERT_NE(p, nullptr);
  p[5] = 'x';   // one past the end
  p[-1] = 'y';  // one before the start
  void* q = MemAlloc(1, "other.cpp", 1);
  const std::wstring at = Hex(p);
  EXPECT_EQ(r.texts, (std::vector<std::wstring>{L"Crpt strt pkt sz/ad 5/" + at + L" from victim line 42",
                                                L"Crpt end pkt sz/ad 5/" + at + L" from victim line 42"}));
  r.texts.clear();
  MemRelease(q, "other.cpp", 2);
  MemRelease(p, "victim.cpp", 43);
  EXPECT_TRUE(r.texts.empty());
  EXPECT_EQ(Report(), "");
}

// A bad tag: the block is not released, and the verification walk stops there.
TEST(MskAlloc, BadTagIsReportedAndNothingIsReleased) {
  Recorder r;
  auto* p = static_cast<unsigned char*>(MemAlloc(8, "tagged.cpp", 7));
  ASSERT_NE(p, nullptr);
  const uint32_t live = 0x12345678, bad = 0xDEADBEEF;
  std::memcpy(p - 64, &bad, 4);
  MemRelease(p, "tagged.cpp", 8);
  const std::wstring message = L"MemVfy: Bad magic " + Hex(p) + L" from tagged line 7";
  // Once by the walk of every live block, once for the block to release.
  EXPECT_EQ(r.texts, (std::vector<std::wstring>{message, message}));
  std::memcpy(p - 64, &live, 4);  // still linked: restore and release for real
  r.texts.clear();
  MemRelease(p, "tagged.cpp", 9);
  EXPECT_TRUE(r.texts.empty());
  EXPECT_EQ(Report(), "");
}

// A request whose size plus the 80 bytes of bookkeeping does not fit 32 bits is
// refused without asking the heap; the heap seam refuses the chosen request.
TEST(MskAlloc, SizeLimitAndHeapSeam) {
  const unsigned long before = MemHeapRequests();
  EXPECT_EQ(MemAlloc(0xFFFFFFFFu - 79, "big.cpp", 1), nullptr);
  EXPECT_EQ(MemAlloc(0xFFFFFFFFu, "big.cpp", 2), nullptr);
  EXPECT_EQ(MemHeapRequests(), before);

  MemSetHeapFailAt(2);
  void* first = MemAlloc(4, "seam.cpp", 1);
  void* second = MemAlloc(4, "seam.cpp", 2);
  void* third = MemAlloc(4, "seam.cpp", 3);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  MemSetHeapFailAt(0);
  MemRelease(first, "seam.cpp", 4);
  MemRelease(third, "seam.cpp", 5);
  EXPECT_EQ(Report(), "");
}

}  // namespace

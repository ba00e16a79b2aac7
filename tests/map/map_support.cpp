/*
 * Puts a recording heap behind the library's block callbacks and collects failed checks and
 * reports, so that a test can see what was requested, returned and complained about. SetUp resets
 * the one static heap and installs the hooks, the Take methods hand over and clear what was
 * recorded, and TearDown turns whatever remains into test failures.
 */
#include "map_support.h"

#include <cstring>

namespace maptest {
namespace {

std::vector<std::string>* g_reports = nullptr;

void RecordReport(const char* text) {
  if (g_reports) g_reports->push_back(text);
}

}  // namespace

Heap& TheHeap() {
  static Heap heap;
  return heap;
}

void* HeapAlloc(uint32_t size) {
  Heap& h = TheHeap();
  h.requests.push_back(size);
  // Decided before the countdown: refuseAt 0 refuses this request and then drops to -1, so later
  // ones pass.
  bool refuse = h.refuseAll || h.refuseAt == 0;
  if (h.refuseAt >= 0) --h.refuseAt;
  if (refuse) return nullptr;
  void* mem = MAP_AlignedAlloc(size);
  if (!mem) return nullptr;
  if (h.dirty) std::memset(mem, 0xA5, size);
  h.live[mem] = size;
  ++h.allocations;
  return mem;
}

void HeapFree(void* mem) {
  Heap& h = TheHeap();
  auto it = h.live.find(mem);
  if (it == h.live.end()) {
    h.badReleases.push_back(mem);
    return;
  }
  h.live.erase(it);
  ++h.releases;
  MAP_AlignedFree(mem);
}

void MapTest::SetUp() {
  heap = Heap{};
  MAP_SetBlockAlloc(HeapAlloc);
  MAP_SetBlockFree(HeapFree);
  platform::SetAssertHandler([this](const wchar_t* expr, const wchar_t* file, unsigned line) {
    checks.push_back({expr, file, line});
  });
  g_reports = &reports;
  DBG_SetCallback(RecordReport);
}

void MapTest::TearDown() {
  // Comes before the leftover blocks are freed, because MAP_AlignedFree goes through the raw hook
  // a test may have set.
  MAP_SetRawAlloc(nullptr);
  MAP_SetRawFree(nullptr);
  EXPECT_TRUE(heap.live.empty()) << heap.live.size() << " blocks still live";
  EXPECT_TRUE(heap.badReleases.empty()) << "released a block the heap never gave";
  for (const Check& c : checks) ADD_FAILURE() << "unexpected failed check: " << platform::ToUtf8(c.expr);
  for (const std::string& r : reports) ADD_FAILURE() << "unexpected report: " << r;
  // Give back whatever a failed test left, so that the next one starts clean.
  for (auto& [mem, size] : heap.live) MAP_AlignedFree(mem);
  heap = Heap{};
  DBG_SetCallback(nullptr);
  g_reports = nullptr;
  platform::SetAssertHandler({});
  MAP_SetBlockAlloc(nullptr);
  MAP_SetBlockFree(nullptr);
}

std::vector<std::wstring> MapTest::TakeChecks() {
  std::vector<std::wstring> out;
  for (const Check& c : checks) {
    EXPECT_EQ(c.file, L"source/libs/map/map");
    EXPECT_GT(c.line, 0u);
    out.push_back(c.expr);
  }
  checks.clear();
  return out;
}

std::vector<std::string> MapTest::TakeReports() {
  std::vector<std::string> out;
  out.swap(reports);
  return out;
}

std::vector<MemBlock*> BlocksOf(MemGroup* group) {
  std::vector<MemBlock*> out;
  auto* sentinel = reinterpret_cast<MemBlock*>(&group->Blocks);
  // The list is circular, with the group's Blocks field as its sentinel. The cap ends the walk if
  // a damaged list never returns there.
  for (MemBlock* b = group->Blocks.Next; b != sentinel && out.size() < 100000; b = b->Next) out.push_back(b);
  return out;
}

}  // namespace maptest

// Test support for the memory library: a recording heap behind the block
// callbacks, and recorders for failed checks and reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "map/map.h"
#include "platform/hooks.h"

namespace maptest {

// Every block the library takes and gives back goes through here. It knows
// which pointers are live, so a release of anything else is recorded as a bad
// release, and it can be told to refuse allocations.
struct Heap {
  std::map<void*, uint32_t> live;
  std::vector<void*> badReleases;
  std::vector<uint32_t> requests;  // sizes asked for, refused ones included
  int refuseAt = -1;               // refuse the request with this index (0-based, from now)
  bool refuseAll = false;
  bool dirty = false;              // fill new blocks with 0xA5, as a used heap would
  int allocations = 0;
  int releases = 0;

  void RefuseAfter(int okRequests) { refuseAt = okRequests; }
};

Heap& TheHeap();
void* HeapAlloc(uint32_t size);
void HeapFree(void* mem);

struct Check {
  std::wstring expr;
  std::wstring file;
  unsigned line;
};

class MapTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Failed checks and reports since the last call; the tear-down expects none left.
  std::vector<std::wstring> TakeChecks();
  std::vector<std::string> TakeReports();

  Heap& heap = TheHeap();
  std::vector<Check> checks;
  std::vector<std::string> reports;  // through the report callback
};

// Walks a group's block list, newest first.
std::vector<MemBlock*> BlocksOf(MemGroup* group);

}  // namespace maptest

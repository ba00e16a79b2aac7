// Failed preconditions: each reports its expression text with the library's
// file and a line, and the operation returns its failure value untouched.
#include <functional>

#include "map_support.h"

namespace maptest {
namespace {

using ChecksTest = MapTest;

// Each table row breaks one precondition and must yield exactly one report. Operations without a
// return value just return true from their lambda, so for them only the report is checked.
TEST_F(ChecksTest, FailedChecksReportAndReturnTheFailureValue) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  // No chunk is allocated here, so both counters start at zero and the sum checked at the end
  // shows whether a refused call added slots.
  ChunkPool* pool = MAP_ChunkPoolCreate(g, 4, 8);
  const KeyDesc key{0, MAP_MemBlockCompare};
  Mapper* m = MAP_MapperCreate(g, 4, 0, 2, 24, 1, &key);
  void* p = nullptr;
  Fix fix{1, 1};
  // The snapshot has to come after the pool is created, because a pool's blocks are counted in the
  // parent group and change its header. Taken earlier, it would differ at the end even if every
  // check held.
  const std::vector<unsigned char> group(reinterpret_cast<unsigned char*>(g),
                                         reinterpret_cast<unsigned char*>(g) + 48);

  struct Case {
    std::wstring expr;
    std::function<bool()> call;  // true when the failure value came back
  };
  // The expected text is the whole condition, not the operand that failed: a zero ClusterSize and
  // a null group give the same string. The rows share g, pool and m, so a call that got past its
  // check would disturb later rows or the final comparisons.
  const Case cases[] = {
      {L"MemGroup", [&] { MAP_MemGroupDestroy(nullptr); return true; }},
      {L"MemGroup && Base", [&] { MAP_MemGroupSetBase(g, nullptr); return g->Base == g; }},
      {L"MemGroup", [&] { return MAP_MemGroupGetBase(nullptr) == nullptr; }},
      {L"MemGroup && ClusterSize && ChunkSize", [&] { return MAP_ChunkPoolCreate(g, 0, 8) == nullptr; }},
      {L"MemGroup && ClusterSize && ChunkSize", [&] { return MAP_ChunkPoolCreate(nullptr, 4, 8) == nullptr; }},
      {L"ChunkPool", [&] { return MAP_ChunkAlloc(nullptr) == nullptr; }},
      {L"ChunkPool", [&] { return MAP_ChunkFree(&p, nullptr) == 0; }},
      {L"ChunkPool && Items", [&] { return MAP_ChunkPoolGrow(pool, 0) == 0; }},
      {L"ChunkPool", [&] { MAP_ChunkPoolFreeAll(nullptr); return true; }},
      {L"ChunkPool", [&] { MAP_ChunkPoolDestroy(nullptr); return true; }},
      {L"MaxMappings && TotalKeys", [&] { return MAP_MapperCreate(g, 4, 0, 2, 8, 0, nullptr) == nullptr; }},
      {L"Mapper", [&] { MAP_MapperDestroy(nullptr); return true; }},
      {L"Mapper && KeyInfos", [&] { return MAP_MapperInsert(&p, m, nullptr) == 0 && p == nullptr; }},
      {L"Mapper && (Index >= 0) && (Key >= 0)", [&] { return MAP_MapperGet(nullptr, 0, 0) == nullptr; }},
      {L"Mapper && Data && (Key >= 0)", [&] { return MAP_MapperFind(m, nullptr, 0) == nullptr; }},
      {L"MapperR && *MapperR && (AdditionalMappings >= 0) && (AdditionalClusterSize >= 0) && "
       L"(AdditionalMappingSize >= 0) && (Key >= 0)",
       [&] { return MAP_MapperResize(nullptr, g, 1, 1, 1, 0) == 0; }},
      {L"Context", [&] { MAP_MapperSearch(nullptr); return true; }},
      {L"Fix", [&] { return MAP_Fix(&p, nullptr) == 0; }},
      {L"SList && Fix", [&] { MAP_SListFix(nullptr, &fix); return true; }},
      {L"DList && Fix", [&] { MAP_DListFix(&pool->FreeList, nullptr); return true; }},
      {L"MemGroup && Fix", [&] { MAP_MemGroupFix(g, nullptr); return true; }},
      {L"ChunkPool && Fix", [&] { MAP_ChunkPoolFix(nullptr, &fix); return true; }},
      {L"Mapper && Fix", [&] { MAP_MapperFix(nullptr, &key, &fix); return true; }},
      {L"MemGroup", [&] { return MAP_RelocatorCreate(nullptr) == nullptr; }},
      {L"Relocator", [&] { return MAP_RelocatorGetImage(nullptr) == nullptr; }},
      {L"Relocator", [&] { MAP_RelocatorDestroy(nullptr); return true; }},
      {L"Mapper", [&] { MAP_RelocatorDump(nullptr); return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::ToUtf8(c.expr));
    EXPECT_TRUE(c.call());
    // TakeChecks must also empty the record, or the second row would see two entries. Comparing
    // the full vector catches a missing report as well as a duplicate.
    EXPECT_EQ(TakeChecks(), std::vector<std::wstring>{c.expr});
  }
  // Nothing the checks guard was touched.
  EXPECT_EQ(std::vector<unsigned char>(reinterpret_cast<unsigned char*>(g), reinterpret_cast<unsigned char*>(g) + 48),
            group);
  // Growing by 0 was refused, so the pool still has no slots at all.
  EXPECT_EQ(pool->FreeEntries + pool->UsedEntries, 0);
  EXPECT_EQ(m->Mappings, 0u);
  MAP_MemGroupDestroy(g);
}

}  // namespace
}  // namespace maptest

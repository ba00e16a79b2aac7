// Chunk pools: clusters, slot layout, last in first out, FreeAll, the destroy
// line, exhaustion and limits.
#include <cstring>

#include "map_support.h"

namespace maptest {
namespace {

using ChunkPoolTest = MapTest;

// Walks the circular free list from the sentinel inside the pool until it comes round again, so an
// empty list gives an empty vector. Each node sits at the start of its slot and the caller's chunk
// begins 16 bytes later, hence the offset that makes the results comparable with MAP_ChunkAlloc's
// pointers.
std::vector<void*> FreeOrder(ChunkPool* pool) {
  std::vector<void*> out;
  for (DList* n = pool->FreeList.Next; n != &pool->FreeList; n = n->Next)
    out.push_back(reinterpret_cast<unsigned char*>(n) + 16);
  return out;
}

// Draws one whole cluster chunk by chunk and then one chunk more, checking that memory is taken
// only when the free list is empty.
TEST_F(ChunkPoolTest, ClustersAreCarvedInAscendingSlots) {
  struct Case {
    int clusterSize, chunkSize;
    // Slots times (chunkSize + 16), plus a 16-byte block header, rounded up to a multiple of 16.
    uint32_t clusterBlock;  // the cluster's block in the pool's group
  };
  const Case cases[] = {
      {1024, 32, 49168},  // 1024 slots of 48 bytes = 49152, + 16 header
      {5, 20, 208},       // 5 x 36 = 180 -> 196 -> 208
      {3, 1, 80},         // 3 x 17 = 51 -> 67 -> 80: chunks not 16-aligned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clusterSize);
    MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
    ChunkPool* pool = MAP_ChunkPoolCreate(g, c.clusterSize, c.chunkSize);
    ASSERT_NE(pool, nullptr);
    MemGroup* pg = pool->MemGroup;
    EXPECT_EQ(pg->Parent, g);
    EXPECT_EQ(pool->ChunkSize, c.chunkSize + 16);
    EXPECT_EQ(pg->Blocks.Count, 2u);  // header of the group and of the pool; no cluster yet
    EXPECT_EQ(pool->FreeEntries + pool->UsedEntries, 0);

    std::vector<unsigned char*> chunks;
    for (int i = 0; i < c.clusterSize; ++i) {
      chunks.push_back(static_cast<unsigned char*>(MAP_ChunkAlloc(pool)));
      ASSERT_NE(chunks.back(), nullptr);
      if (i == 0) {
        EXPECT_EQ(pg->Blocks.Count, 3u);
        // The newest block is at the head of the group's list, so right after the first allocation
        // Blocks.Next is the cluster.
        EXPECT_EQ(pg->Blocks.Next->Size, c.clusterBlock);
        // The first 16 skips the block header, the second the list node of the first slot.
        EXPECT_EQ(chunks[0], reinterpret_cast<unsigned char*>(pg->Blocks.Next) + 16 + 16);
        EXPECT_EQ(pool->FreeEntries, c.clusterSize - 1);
        EXPECT_EQ(pool->UsedEntries, 1);
      } else {
        // Slots are packed without padding: with chunkSize 1 the stride is 17, so callers cannot
        // count on aligned chunks.
        EXPECT_EQ(chunks[i] - chunks[i - 1], c.chunkSize + 16);
      }
      EXPECT_EQ(std::vector<unsigned char>(chunks[i], chunks[i] + c.chunkSize),
                std::vector<unsigned char>(c.chunkSize, 0));
      // Filling the chunk to its last byte makes an overlap show: the next chunk would no longer
      // read as zeros, or the list nodes between them would be damaged.
      std::memset(chunks[i], 0x5A, c.chunkSize);
    }
    EXPECT_EQ(pg->Blocks.Count, 3u);
    EXPECT_EQ(pool->FreeEntries, 0);
    void* next = MAP_ChunkAlloc(pool);  // the cluster is used up: a second one
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(pg->Blocks.Count, 4u);
    EXPECT_EQ(pool->FreeEntries, c.clusterSize - 1);
    // With 5 slots per cluster, the sixth chunk leaves 4 free and 6 used.
    EXPECT_EQ(pool->UsedEntries, c.clusterSize + 1);
    // Without this, destroying the pool would print its count line, since chunks are still in use.
    MAP_ChunkPoolFreeAll(pool);
    MAP_ChunkPoolDestroy(pool);
    EXPECT_EQ(g->Blocks.Count, 1u);  // everything went back to the group
    MAP_MemGroupDestroy(g);
  }
}

TEST_F(ChunkPoolTest, ReleasedChunksComeBackLastInFirstOut) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  ChunkPool* pool = MAP_ChunkPoolCreate(g, 8, 16);
  auto* a = static_cast<int*>(MAP_ChunkAlloc(pool));
  auto* b = static_cast<int*>(MAP_ChunkAlloc(pool));
  auto* c = static_cast<int*>(MAP_ChunkAlloc(pool));
  *b = 1234;
  // Three of the 8 slots were in use, leaving 5 free, and this release makes it 6.
  EXPECT_EQ(MAP_ChunkFree(b, pool), 1);
  EXPECT_EQ(pool->FreeEntries, 6);
  EXPECT_EQ(pool->UsedEntries, 2);
  EXPECT_EQ(MAP_ChunkAlloc(pool), b);
  EXPECT_EQ(*b, 1234);  // a reused chunk is not cleared
  // Released a then c, so c has to come back first.
  MAP_ChunkFree(a, pool);
  MAP_ChunkFree(c, pool);
  EXPECT_EQ(MAP_ChunkAlloc(pool), c);
  EXPECT_EQ(MAP_ChunkAlloc(pool), a);
  EXPECT_EQ(MAP_ChunkFree(nullptr, pool), 1);  // nothing to release
  EXPECT_EQ(pool->UsedEntries, 3);
  MAP_MemGroupDestroy(g);  // takes the pool with it
}

// Moving the used chunks one at a time to the front of the free list reverses them: c, b, a ends
// up as a, b, c, ahead of the slot that was never used.
TEST_F(ChunkPoolTest, FreeAllPutsUsedChunksInFrontInReverseListOrder) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  ChunkPool* pool = MAP_ChunkPoolCreate(g, 4, 8);
  void* a = MAP_ChunkAlloc(pool);
  void* b = MAP_ChunkAlloc(pool);
  void* c = MAP_ChunkAlloc(pool);
  std::vector<void*> before = FreeOrder(pool);  // the fourth slot
  ASSERT_EQ(before.size(), 1u);
  MAP_ChunkPoolFreeAll(pool);  // UsedList was c, b, a
  EXPECT_EQ(pool->UsedEntries, 0);
  EXPECT_EQ(pool->FreeEntries, 4);
  EXPECT_EQ(FreeOrder(pool), (std::vector<void*>{a, b, c, before[0]}));
  // An empty list is a sentinel linked to itself in both directions.
  EXPECT_EQ(pool->UsedList.Next, &pool->UsedList);
  EXPECT_EQ(pool->UsedList.Prev, &pool->UsedList);
  // Four chunks come from the first cluster and two from a second of 4 slots, so FreeAll then
  // leaves 8 free.
  for (int i = 0; i < 6; ++i) MAP_ChunkAlloc(pool);  // into a second cluster
  MAP_ChunkPoolFreeAll(pool);
  EXPECT_EQ(pool->FreeEntries, 8);
  MAP_ChunkPoolFreeAll(pool);  // nothing in use
  EXPECT_EQ(pool->FreeEntries, 8);
  MAP_ChunkPoolDestroy(pool);
  MAP_MemGroupDestroy(g);
}

TEST_F(ChunkPoolTest, DestroyWritesTheCountsOnlyWhileChunksAreInUse) {
  struct Case {
    int allocations, releases;
    std::string line;
  };
  // The line depends on what is still in use, not on how many calls were made: 3 allocations, or 5
  // with 2 releases, both leave 1024 - 3 = 1021 free.
  const Case cases[] = {
      {0, 0, ""}, {3, 3, ""}, {3, 0, "Free entrys 1021, Used entrys 3"}, {5, 2, "Free entrys 1021, Used entrys 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allocations);
    MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
    ChunkPool* pool = MAP_ChunkPoolCreate(g, 1024, 32);
    std::vector<void*> chunks;
    for (int i = 0; i < c.allocations; ++i) chunks.push_back(MAP_ChunkAlloc(pool));
    for (int i = 0; i < c.releases; ++i) MAP_ChunkFree(chunks[i], pool);
    // Capturing starts just before the destroy, so the compared text is the output of that call
    // alone.
    testing::internal::CaptureStdout();
    MAP_ChunkPoolDestroy(pool);
    // The line ends without a newline, so it could still be sitting in the stdio buffer.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(g->Blocks.Count, 1u);
    EXPECT_EQ(g->Blocks.TotalSize, 48u);
    MAP_MemGroupDestroy(g);
  }
}

TEST_F(ChunkPoolTest, ExhaustionLeavesThePoolUsable) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  ChunkPool* pool = MAP_ChunkPoolCreate(g, 16, 32);
  // Refuses the very next heap request and then lets requests through again, which is why the
  // retry below succeeds without a reset.
  heap.RefuseAfter(0);
  EXPECT_EQ(MAP_ChunkAlloc(pool), nullptr);
  EXPECT_EQ(TakeChecks(), (std::vector<std::wstring>{L"Mem", L"Mem"}));  // the group's, then the pool group's
  EXPECT_EQ(pool->FreeEntries + pool->UsedEntries, 0);
  EXPECT_EQ(pool->MemGroup->Blocks.Count, 2u);
  EXPECT_NE(MAP_ChunkAlloc(pool), nullptr);
  EXPECT_EQ(pool->FreeEntries, 15);

  // No memory for the pool's group or its header: nothing is left behind.
  for (int refuse : {0, 1}) {
    // With 0 the pool's own group cannot be made. With 1 that group exists but the pool header
    // fails, so the group must be given back; the block count after the loop would show it
    // otherwise.
    heap.RefuseAfter(refuse);
    EXPECT_EQ(MAP_ChunkPoolCreate(g, 16, 32), nullptr);
    EXPECT_EQ(TakeChecks(), refuse == 0 ? (std::vector<std::wstring>{L"Mem", L"MemGroup"})
                                        : (std::vector<std::wstring>{L"Mem", L"Mem", L"ChunkPool"}));
  }
  // The group's header and the first pool's group header, pool header and cluster.
  EXPECT_EQ(g->Blocks.Count, 4u);
  MAP_MemGroupDestroy(g);
}

// The 16-byte node counts towards the slot limit of 65535: a chunk of 65520 gives 65536 and is
// refused, while 65519 just fits. Negative sizes are not zero, so they pass the nonzero
// precondition and have to be caught by this range check, which reports the function's name
// instead of an expression.
TEST_F(ChunkPoolTest, OutOfRangeSizesAreRefused) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  struct Case {
    int clusterSize, chunkSize;
  };
  for (const Case& c : {Case{65536, 32}, Case{1, 65520}, Case{-1, 32}, Case{4, -8}}) {
    SCOPED_TRACE(testing::Message() << c.clusterSize << " " << c.chunkSize);
    EXPECT_EQ(MAP_ChunkPoolCreate(g, c.clusterSize, c.chunkSize), nullptr);
    std::vector<std::string> r = TakeReports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind("Error MAP_ChunkPoolCreate: ", 0), 0u) << r[0];
    EXPECT_EQ(g->Blocks.Count, 1u);
  }
  // Creating this pool is cheap because no cluster is allocated yet; a full one would need about 4
  // GB.
  ChunkPool* widest = MAP_ChunkPoolCreate(g, 65535, 65519);  // slot of 65535 bytes
  ASSERT_NE(widest, nullptr);
  EXPECT_EQ(widest->ChunkSize, 65535);
  EXPECT_EQ(MAP_ChunkPoolGrow(widest, -3), 0);
  EXPECT_EQ(TakeReports().size(), 1u);
  // Grow adds exactly the number of slots asked for, here 2, not a whole cluster of 65535.
  EXPECT_EQ(MAP_ChunkPoolGrow(widest, 2), 1);
  EXPECT_EQ(widest->FreeEntries, 2);
  MAP_MemGroupDestroy(g);
}

}  // namespace
}  // namespace maptest

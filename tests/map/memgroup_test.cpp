// Memory groups: block sizes, clearing, release order, bad releases, nesting,
// the aligned allocator over the raw hooks, and sizes near 4 GiB.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "map_support.h"

namespace maptest {
namespace {

using MemGroupTest = MapTest;

// The 16-byte block header sits directly before the user area, so one MemBlock back is the block
// itself. Only meaningful for pointers from a group; memory taken without one has no header.
MemBlock* BlockOf(void* userArea) { return static_cast<MemBlock*>(userArea) - 1; }
bool Aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

// A new group is a single 48-byte block that describes itself: the header is the first entry of
// the group's own list and counts in its totals. The links form a ring from the Blocks sentinel to
// the header and back.
TEST_F(MemGroupTest, NewGroupHoldsOnlyItsHeader) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(Aligned16(g));
  EXPECT_EQ(g->Blocks.Count, 1u);
  EXPECT_EQ(g->Blocks.TotalSize, 48u);
  EXPECT_EQ(g->Blocks.Next, &g->Header);
  EXPECT_EQ(g->Header.Next, reinterpret_cast<MemBlock*>(&g->Blocks));
  EXPECT_EQ(g->Header.Size, 48u);
  EXPECT_EQ(g->Header.Flags, 1u);
  EXPECT_EQ(g->Parent, nullptr);
  EXPECT_EQ(MAP_MemGroupGetBase(g), g);
  EXPECT_EQ(heap.requests, std::vector<uint32_t>{48});  // straight from the callback, no header

  // A child's header is a 64-byte block of its parent.
  MemGroup* child = MAP_MemGroupCreate(g, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Parent, g);
  EXPECT_EQ(g->Blocks.Count, 2u);
  // The parent pays 48 bytes for the child's header plus 16 for its own block header. The child
  // counts only the 48.
  EXPECT_EQ(g->Blocks.TotalSize, 48u + 64u);
  EXPECT_EQ(g->Blocks.Next, BlockOf(child));
  EXPECT_EQ(g->Blocks.Next->Size, 64u);
  EXPECT_EQ(child->Blocks.Count, 1u);
  EXPECT_EQ(child->Blocks.TotalSize, 48u);
  MAP_MemGroupDestroy(g);
}

TEST_F(MemGroupTest, BlockSizesAndAlignment) {
  struct Case {
    uint32_t request, block;
  };
  // A block is the request plus a 16-byte header, rounded up to 16: 16 + 16 stays 32, 17 + 16 = 33
  // becomes 48, and 100 + 16 = 116 becomes 128.
  const Case cases[] = {{1, 32}, {16, 32}, {17, 48}, {48, 64}, {100, 128}};
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  MemGroup* child = MAP_MemGroupCreate(g, nullptr);
  for (MemGroup* group : {g, child}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request);
      // Read again for each request, since the totals grow with every block.
      uint32_t total = group->Blocks.TotalSize, count = group->Blocks.Count;
      void* p = MAP_MemAlloc(group, c.request, 0);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(Aligned16(p));
      EXPECT_EQ(group->Blocks.Next, BlockOf(p));  // new blocks go to the head
      EXPECT_EQ(BlockOf(p)->Size, c.block);
      EXPECT_EQ(BlockOf(p)->Flags, 1u);
      EXPECT_EQ(group->Blocks.TotalSize, total + c.block);
      EXPECT_EQ(group->Blocks.Count, count + 1);
    }
  }
  // The top group holds its header, the child's, its own five blocks, and for
  // each block of the child one 16 bytes larger.
  const uint32_t five = 32 + 32 + 48 + 64 + 128;
  EXPECT_EQ(g->Blocks.TotalSize, 48u + 64u + five + (five + 5 * 16u));

  uint32_t total = g->Blocks.TotalSize;
  // A request for zero bytes gives null without a failed check, with or without a group, and
  // leaves the totals alone.
  EXPECT_EQ(MAP_MemAlloc(g, 0, 1), nullptr);
  EXPECT_EQ(MAP_MemAlloc(nullptr, 0, 1), nullptr);
  EXPECT_EQ(g->Blocks.TotalSize, total);
  MAP_MemGroupDestroy(g);
}

TEST_F(MemGroupTest, ClearZeroFillsAtEveryLevel) {
  // New blocks arrive filled with 0xA5, so zeros can only come from the clear flag and not from
  // fresh memory.
  heap.dirty = true;
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  MemGroup* child = MAP_MemGroupCreate(g, nullptr);
  MemGroup* grandchild = MAP_MemGroupCreate(child, nullptr);
  const std::vector<unsigned char> zeros(40, 0);
  for (MemGroup* group : {static_cast<MemGroup*>(nullptr), g, child, grandchild}) {
    auto* p = static_cast<unsigned char*>(MAP_MemAlloc(group, 40, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(p, p + 40), zeros);
    auto* q = static_cast<unsigned char*>(MAP_MemAlloc(group, 40, 0));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 0xA5);  // not cleared: as the heap left it
    // Memory taken without a group is in no group's list, so destroying g would not return it.
    if (!group) {
      MAP_MemFree(nullptr, p);
      MAP_MemFree(nullptr, q);
    }
  }
  MAP_MemGroupDestroy(g);
}

// Releases six blocks in several orders and, after each release, works out totals, count and list
// from the blocks still live. The orders reach the head, the middle and the end of the list.
TEST_F(MemGroupTest, ReleaseInAnyOrderKeepsTotalsAndCount) {
  const uint32_t sizes[] = {1, 20, 33, 64, 100, 5};
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {2, 0, 5, 1, 4, 3}, {3, 5, 1, 0, 2, 4}};
  for (bool nested : {false, true}) {
    for (const auto& order : orders) {
      SCOPED_TRACE(testing::Message() << "nested " << nested << " order " << order[0] << order[1]);
      MemGroup* top = MAP_MemGroupCreate(nullptr, nullptr);
      MemGroup* g = nested ? MAP_MemGroupCreate(top, nullptr) : top;
      std::vector<void*> blocks;
      std::vector<uint32_t> blockSizes;
      for (uint32_t s : sizes) {
        blocks.push_back(MAP_MemAlloc(g, s, 0));
        blockSizes.push_back(BlockOf(blocks.back())->Size);
      }
      std::vector<bool> live(blocks.size(), true);
      for (int i : order) {
        MAP_MemFree(g, blocks[i]);
        live[i] = false;
        // Starts from what stays throughout: the group's 48-byte header and, in the parent, 48 +
        // 64 for both headers. Each live block of the child costs the parent 16 bytes more than
        // the child.
        uint32_t expected = 48, count = 1, parentTotal = 48 + 64;
        std::vector<MemBlock*> expectedList;
        // Runs from the last block to the first because new blocks go to the head of the list. The
        // group's header was there before them, so it closes the list.
        for (size_t j = blocks.size(); j-- > 0;) {
          if (!live[j]) continue;
          expected += blockSizes[j];
          parentTotal += blockSizes[j] + 16;
          ++count;
          expectedList.push_back(BlockOf(blocks[j]));
        }
        expectedList.push_back(&g->Header);
        EXPECT_EQ(g->Blocks.TotalSize, expected);
        EXPECT_EQ(g->Blocks.Count, count);
        EXPECT_EQ(BlocksOf(g), expectedList);
        if (nested) {
          EXPECT_EQ(top->Blocks.TotalSize, parentTotal);
        }
      }
      MAP_MemGroupDestroy(g);
      // Without nesting g and top are the same group, which the line above has already destroyed.
      if (nested) {
        EXPECT_EQ(top->Blocks.TotalSize, 48u);
        MAP_MemGroupDestroy(top);
      }
      EXPECT_TRUE(heap.live.empty());
    }
  }
}

TEST_F(MemGroupTest, ForeignOrSecondReleaseReportsAndChangesNothing) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  MemGroup* other = MAP_MemGroupCreate(nullptr, nullptr);
  void* a = MAP_MemAlloc(g, 24, 0);
  auto* b = static_cast<char*>(MAP_MemAlloc(g, 24, 0));
  void* foreign = MAP_MemAlloc(other, 24, 0);
  int local = 0;
  MAP_MemFree(g, a);
  // Taken after the valid release of a, so the loop measures only what the bad releases do.
  const uint32_t total = g->Blocks.TotalSize, count = g->Blocks.Count;
  const int releases = heap.releases;
  const std::vector<MemBlock*> list = BlocksOf(g);

  // In turn: a block already released, a live block of another group, a stack address, a spot
  // inside a live block, and the group's own address. Each must be refused with the same report,
  // and none may reach the heap.
  for (void* bad : {a, foreign, static_cast<void*>(&local), static_cast<void*>(b + 16),
                    static_cast<void*>(g)}) {
    MAP_MemFree(g, bad);
    EXPECT_EQ(TakeReports(), std::vector<std::string>{"Error MAP_MemFree: couldn't free block"});
    EXPECT_EQ(g->Blocks.TotalSize, total);
    EXPECT_EQ(g->Blocks.Count, count);
    EXPECT_EQ(BlocksOf(g), list);
    EXPECT_EQ(heap.releases, releases);
  }
  MAP_MemFree(g, nullptr);  // null is nothing to release
  EXPECT_TRUE(TakeReports().empty());
  // Still owns the foreign block, which the refused release left in place.
  MAP_MemGroupDestroy(other);
  MAP_MemGroupDestroy(g);
}

TEST_F(MemGroupTest, DestroyingAncestorsReturnsEveryBlockExactlyOnce) {
  for (bool childFirst : {false, true}) {
    SCOPED_TRACE(childFirst);
    MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
    MemGroup* child = MAP_MemGroupCreate(g, nullptr);
    MemGroup* grandchild = MAP_MemGroupCreate(child, nullptr);
    for (uint32_t i = 1; i <= 5; ++i) {
      MAP_MemAlloc(g, i * 10, 1);
      MAP_MemAlloc(child, i * 7, 0);
      MAP_MemAlloc(grandchild, i * 30, 1);
    }
    // Puts one release in the middle of the sequence, so destruction also meets a child whose list
    // has shrunk.
    MAP_MemFree(child, MAP_MemAlloc(child, 8, 0));
    // Every block below the top group is inside one of its blocks: its list
    // covers all the memory taken from the callback.
    EXPECT_EQ(heap.live.size(), g->Blocks.Count);
    if (childFirst) {
      MAP_MemGroupDestroy(grandchild);
      MAP_MemGroupDestroy(child);
      // The group's header and its own five blocks. Both descendants have given back everything
      // they drew from it, headers included.
      EXPECT_EQ(g->Blocks.Count, 6u);
    }
    MAP_MemGroupDestroy(g);
    EXPECT_TRUE(heap.live.empty());
    EXPECT_TRUE(heap.badReleases.empty());
    // Both counters run on over the two rounds, so equality means that no block is outstanding
    // from either.
    EXPECT_EQ(heap.releases, heap.allocations);
  }
}

TEST_F(MemGroupTest, ParentThatCannotSupplyFailsTheRequest) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  MemGroup* child = MAP_MemGroupCreate(g, nullptr);
  heap.requests.clear();
  heap.RefuseAfter(0);
  EXPECT_EQ(MAP_MemAlloc(child, 8, 1), nullptr);
  EXPECT_EQ(TakeChecks(), (std::vector<std::wstring>{L"Mem", L"Mem"}));  // parent's, then the child's
  EXPECT_EQ(child->Blocks.Count, 1u);
  EXPECT_EQ(g->Blocks.Count, 2u);
  // The child needs 8 + 16 = 24, rounded to 32; the parent adds its own 16-byte header and asks
  // for 48.
  EXPECT_EQ(heap.requests, std::vector<uint32_t>{48});  // the parent's; none for the child instead
  // The refusal counted refuseAt down to -1, so the heap supplies again without a reset.
  void* p = MAP_MemAlloc(child, 8, 1);  // the next one succeeds
  ASSERT_NE(p, nullptr);
  MAP_MemGroupDestroy(g);  // and the parent's destruction covers it
}

// Raw hook over a 16-aligned arena, handing out addresses with a chosen remainder.
struct RawArena {
  // Large enough for the highest start used, remainder 12, plus the 116 bytes asked for: 128 in
  // all.
  alignas(16) unsigned char bytes[256];
  unsigned remainder = 0;
  size_t asked = 0;
  void* released = nullptr;
};
// Global because the hooks are plain function pointers, and a lambda that captures cannot become
// one.
RawArena g_arena;

// The allocator asks for 16 bytes more than requested and moves up by 16 - r, which is never zero:
// an address that is already aligned moves by a full 16. The release must find the raw address
// again from the moved pointer alone.
TEST_F(MemGroupTest, AlignedAllocOverRawRemainders) {
  MAP_SetRawAlloc([](size_t size) -> void* {
    g_arena.asked = size;
    return g_arena.bytes + g_arena.remainder;
  });
  MAP_SetRawFree([](void* mem) { g_arena.released = mem; });
  for (unsigned r : {0u, 4u, 8u, 12u}) {
    SCOPED_TRACE(r);
    g_arena.remainder = r;
    unsigned char* raw = g_arena.bytes + r;
    auto* p = static_cast<unsigned char*>(MAP_AlignedAlloc(100));
    EXPECT_EQ(g_arena.asked, 116u);
    EXPECT_EQ(p, raw + (16 - r));  // 16, 12, 8, 4 bytes above
    EXPECT_TRUE(Aligned16(p));
    MAP_AlignedFree(p);
    EXPECT_EQ(g_arena.released, raw);
  }
  // A failed raw allocation has to come back as null, not as null moved up to an aligned address.
  MAP_SetRawAlloc([](size_t) -> void* { return nullptr; });
  EXPECT_EQ(MAP_AlignedAlloc(16), nullptr);
}

// Block callback for sizes near 4 GiB: records what it is asked and backs the
// huge block with a small buffer (nothing past the header is written when
// clear is off). Small sizes go to the recording heap.
struct BigBlocks {
  alignas(16) unsigned char buffer[64];
  std::vector<uint32_t> huge;
  bool released = false;
};
BigBlocks g_big;

TEST_F(MemGroupTest, SizesPastThirtyTwoBitsFailCleanly) {
  MAP_SetBlockAlloc([](uint32_t size) -> void* {
    // Group headers are small and pass through to the recording heap; only requests of 1 GiB or
    // more get the buffer.
    if (size < (1u << 30)) return HeapAlloc(size);
    g_big.huge.push_back(size);
    return g_big.buffer;
  });
  MAP_SetBlockFree([](void* mem) {
    // The recording heap never gave out the buffer and would record its return as a bad release.
    if (mem == g_big.buffer)
      g_big.released = true;
    else
      HeapFree(mem);
  });
  struct Case {
    bool child;
    uint32_t request;
    uint32_t asked;  // block the callback sees, 0: refused before asking
    std::vector<std::wstring> checks;
  };
  // The limits come from adding headers. 0xFFFFFFE0 + 16 is a valid block, but with the group's 48
  // it passes 32 bits, and 0xFFFFFFE1 + 16 rounds up to 2^32. In the last case the parent's block
  // is 0xFFFFFF90, and its total of 48 + 64 = 0x70 brings the sum to exactly 2^32.
  const Case cases[] = {
      {false, 0xFFFFFF00u, 0xFFFFFF10u, {}},                    // 48 + block still fits
      {false, 0xFFFFFFE0u, 0, {L"Mem"}},                        // block fits, TotalSize would not
      {false, 0xFFFFFFE1u, 0, {L"Mem"}},                        // block itself past 32 bits
      {false, 0xFFFFFFFFu, 0, {L"Mem"}},
      {true, 0xFFFFFF60u, 0xFFFFFF80u, {}},                     // child block 0xFFFFFF70 + 16
      {true, 0xFFFFFF70u, 0, {L"Mem", L"Mem"}},                 // child fits, parent's total would not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.request);
    // Clears the requests and the release flag of the previous case.
    g_big = BigBlocks{};
    MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
    MemGroup* group = c.child ? MAP_MemGroupCreate(g, nullptr) : g;
    const uint32_t total = group->Blocks.TotalSize, parentTotal = g->Blocks.TotalSize;
    void* p = MAP_MemAlloc(group, c.request, 0);
    EXPECT_EQ(TakeChecks(), c.checks);
    if (c.asked) {
      EXPECT_EQ(g_big.huge, std::vector<uint32_t>{c.asked});
      ASSERT_NE(p, nullptr);
      // The callback sees the parent's block, which is 16 bytes larger than the child's.
      EXPECT_EQ(group->Blocks.TotalSize, total + (c.child ? c.asked - 16 : c.asked));
      MAP_MemFree(group, p);
      EXPECT_TRUE(g_big.released);
    } else {
      EXPECT_EQ(p, nullptr);
      EXPECT_TRUE(g_big.huge.empty());
    }
    // Totals must be back at their starting values on both paths, after a release and after a
    // refusal that has to undo whatever it had begun.
    EXPECT_EQ(group->Blocks.TotalSize, total);
    EXPECT_EQ(g->Blocks.TotalSize, parentTotal);
    MAP_MemGroupDestroy(g);
  }
}

TEST_F(MemGroupTest, SetBaseAndNullGroupMemory) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  int root = 0;
  // The base is stored as given and need not lie inside the group; here it is a stack variable.
  MAP_MemGroupSetBase(g, &root);
  EXPECT_EQ(MAP_MemGroupGetBase(g), &root);

  // Without a group: exactly the bytes asked for, straight from the callback.
  heap.requests.clear();
  void* raw = MAP_MemAlloc(nullptr, 13, 0);
  EXPECT_EQ(heap.requests, std::vector<uint32_t>{13});
  EXPECT_TRUE(heap.live.count(raw));
  MAP_MemFree(nullptr, raw);
  EXPECT_FALSE(heap.live.count(raw));
  // Two requests in a row must fail, and RefuseAfter would refuse only one.
  heap.refuseAll = true;
  EXPECT_EQ(MAP_MemAlloc(nullptr, 13, 1), nullptr);
  EXPECT_EQ(MAP_MemGroupCreate(nullptr, nullptr), nullptr);
  EXPECT_EQ(TakeChecks(), (std::vector<std::wstring>{L"Mem", L"Mem"}));
  heap.refuseAll = false;
  MAP_MemGroupDestroy(g);
}

}  // namespace
}  // namespace maptest

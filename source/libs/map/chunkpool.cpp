// Chunk pools: fixed-size slots carved from clusters of a memory group, on a
// free list and a used list.
#include <cstdio>

#include "map_internal.h"

using namespace map_internal;

namespace {

constexpr uint32_t kChunkNode = sizeof(ChunkNode);

void ListInit(DList* sentinel) { sentinel->Next = sentinel->Prev = sentinel; }
// Joins the node's neighbours to each other; the node's own links stay stale, so callers relink it
// at once.
void ListUnlink(void* node) {
  void* next = NextOf(node);
  void* prev = PrevOf(node);
  SetNext(prev, next);
  SetPrev(next, prev);
}
// On an empty list the first node is the sentinel itself, so the third update sets the sentinel's
// Prev and the ring still closes.
void ListPushFront(DList* sentinel, void* node) {
  void* first = NextOf(sentinel);
  SetNext(node, first);
  SetPrev(node, sentinel);
  SetPrev(first, node);
  SetNext(sentinel, node);
}
void ListPushBack(DList* sentinel, void* node) {
  void* last = PrevOf(sentinel);
  SetNext(node, sentinel);
  SetPrev(node, last);
  SetNext(last, node);
  SetPrev(sentinel, node);
}

}  // namespace

ChunkPool* MAP_ChunkPoolCreate(MemGroup* Group, int ClusterSize, int ChunkSize) {
  if (!MAP_ASSERT(Group && ClusterSize && ChunkSize, "MemGroup && ClusterSize && ChunkSize")) return nullptr;
  // The upper bound leaves room for the node: a chunk of 65519 bytes gives a slot of 65535, the
  // largest the 16-bit ChunkSize field holds.
  if (ClusterSize < 1 || ClusterSize > 65535 || ChunkSize < 1 || ChunkSize > 65535 - int{kChunkNode}) {
    DBG_Report("Error MAP_ChunkPoolCreate: ClusterSize %d or ChunkSize %d out of range", ClusterSize,
               ChunkSize);
    return nullptr;
  }
  // The pool header and its clusters share this child group, so destroying it returns everything
  // at once.
  MemGroup* poolGroup = MAP_MemGroupCreate(Group, nullptr);
  if (!MAP_ASSERT(poolGroup, "MemGroup")) return nullptr;
  auto* pool = static_cast<ChunkPool*>(MAP_MemAlloc(poolGroup, sizeof(ChunkPool), 1));
  if (!MAP_ASSERT(pool, "ChunkPool")) {
    MAP_MemGroupDestroy(poolGroup);
    return nullptr;
  }
  pool->MemGroup = poolGroup;
  pool->ClusterSize = static_cast<uint16_t>(ClusterSize);
  pool->ChunkSize = static_cast<uint16_t>(ChunkSize + kChunkNode);
  pool->FreeEntries = 0;
  pool->UsedEntries = 0;
  ListInit(&pool->FreeList);
  ListInit(&pool->UsedList);
  return pool;
}

int MAP_ChunkPoolGrow(ChunkPool* Pool, int Items) {
  if (!MAP_ASSERT(Pool && Items, "ChunkPool && Items")) return 0;
  // The product is taken in 64 bits so that the limit is tested before narrowing; a negative count
  // becomes 0 here and is refused by the next test.
  uint64_t bytes = uint64_t(Items < 0 ? 0 : Items) * Pool->ChunkSize;
  if (Items < 0 || bytes > UINT32_MAX) {
    DBG_Report("Error MAP_ChunkPoolGrow: %d chunks of %u bytes out of range", Items, Pool->ChunkSize);
    return 0;
  }
  auto* cluster = static_cast<uint8_t*>(MAP_MemAlloc(Pool->MemGroup, static_cast<uint32_t>(bytes), 1));
  if (!cluster) return 0;
  Pool->FreeEntries = static_cast<uint16_t>(Pool->FreeEntries + Items);
  // Appending keeps the slots in address order behind chunks already free: with 40-byte slots the
  // nodes lie at 0, 40 and 80 and are handed out in that order.
  for (int i = 0; i < Items; ++i)
    ListPushBack(&Pool->FreeList, cluster + size_t(i) * Pool->ChunkSize);
  return 1;
}

void* MAP_ChunkAlloc(ChunkPool* Pool) {
  if (!MAP_ASSERT(Pool, "ChunkPool")) return nullptr;
  // The growth result is not needed: a list still empty afterwards means no cluster came, and the
  // call returns null.
  if (Pool->FreeList.Next == &Pool->FreeList) MAP_ChunkPoolGrow(Pool, Pool->ClusterSize);
  if (Pool->FreeList.Next == &Pool->FreeList) return nullptr;
  // The first node's predecessor is the sentinel: unlinking it needs only its
  // successor, which keeps the pair of list updates off a longer load chain.
  void* node = Pool->FreeList.Next;
  void* next = NextOf(node);
  Pool->FreeList.Next = static_cast<DList*>(next);
  SetPrev(next, &Pool->FreeList);
  ListPushFront(&Pool->UsedList, node);
  --Pool->FreeEntries;
  ++Pool->UsedEntries;
  return static_cast<uint8_t*>(node) + kChunkNode;
}

int MAP_ChunkFree(void* Chunk, ChunkPool* Pool) {
  if (!MAP_ASSERT(Pool, "ChunkPool")) return 0;
  if (!Chunk) return 1;
  void* node = static_cast<uint8_t*>(Chunk) - kChunkNode;
  ListUnlink(node);
  ListPushFront(&Pool->FreeList, node);
  ++Pool->FreeEntries;
  --Pool->UsedEntries;
  return 1;
}

void MAP_ChunkPoolFreeAll(ChunkPool* Pool) {
  if (!MAP_ASSERT(Pool, "ChunkPool")) return;
  // The successor is read before the current node moves, as a DIterator does.
  void* sentinel = &Pool->UsedList;
  // Used chunks run newest first and each goes to the head, so C, B, A ends as A, B, C and later
  // allocations repeat the original order.
  for (void* node = NextOf(sentinel); node != sentinel;) {
    void* successor = NextOf(node);
    ListUnlink(node);
    ListPushFront(&Pool->FreeList, node);
    ++Pool->FreeEntries;
    --Pool->UsedEntries;
    node = successor;
  }
}

void MAP_ChunkPoolDestroy(ChunkPool* Pool) {
  if (!MAP_ASSERT(Pool, "ChunkPool")) return;
  if (Pool->UsedEntries != 0)
    std::printf("Free entrys %d, Used entrys %d", int{Pool->FreeEntries}, int{Pool->UsedEntries});
  // The pool itself lies in this group, so Pool is invalid afterwards and its counters have to be
  // read before.
  MAP_MemGroupDestroy(Pool->MemGroup);
}

// The memory library map: a diagnostic report channel, memory groups, chunk
// pools, a multi-key mapper and relocation images.
//
// Everything is plain structures and free functions over library-wide state,
// used from one thread at a time (nothing is locked). Sizes are 32-bit unsigned
// unless stated. The layouts below are fixed for 64-bit pointers (images depend
// on them) and locked with static_assert.
//
// Checks and failures
// - Every precondition is checked with the platform's assertion facility
//   (platform::ReportAssertion): the expression text, the file
//   "source/libs/map/map" and the line. The checks stay active in every build.
//   The default handler prints and returns; after a failed check the operation
//   returns its failure value (null, 0 or nothing) and leaves the memory the
//   check guards alone.
// - Run-time errors go through the report channel (DBG_Report): with no
//   debugger-output sink, callback, log stream or console set, they are silent.
//
// Memory groups
// - All memory comes from the block-allocation and block-release callbacks
//   (default MAP_AlignedAlloc / MAP_AlignedFree, over the raw hooks, default
//   malloc / free). Passing null to a MAP_Set* function restores its default.
// - A block of a group is its size + 16 rounded up to 16; a request whose block
//   does not fit in 32 bits, or that would carry the group's TotalSize past
//   32 bits, fails with the "Mem" report and returns null.
// - A group with a parent takes every block from its parent. When the parent
//   cannot supply one, the request fails (null): the block is never taken from
//   the callback instead, so a parent's list always covers all memory of the
//   groups below it and destroying the parent returns all of it.
// - MAP_MemFree releases by a linear search from the newest block; releasing a
//   pointer that is not a block of the group reports
//   "Error MAP_MemFree: couldn't free block" and changes nothing.
//
// Chunk pools
// - ClusterSize must be 1..65535 and the slot (ChunkSize + 16) at most 65535
//   bytes; other values are refused (null, with an "Error MAP_ChunkPoolCreate"
//   report). A pool may hand out more than 65535 chunks: the lists stay exact,
//   the 16-bit counters FreeEntries and UsedEntries then count modulo 65536.
// - MAP_ChunkFree with a null chunk does nothing (returns 1); any other chunk
//   must be in use in that pool (not checked).
// - Slots are not rounded: with a slot size that is not a multiple of 8 the
//   chunk nodes are not pointer-aligned. The library reads their links
//   byte-wise; walk such lists with memcpy too, not with a DIterator.
//
// Key mapper
// - Records are 4-byte aligned only: read key data with memcpy (see
//   MAP_MappingKeyData). A record must stay below 65536 bytes; a larger one is
//   refused by MAP_MapperInsert (0, null record).
// - A key needs a Compare callback before it can be searched: MAP_MapperInsert
//   (with records present), MAP_MapperFind and MAP_MapperResize refuse a key
//   without one with an error report.
// - A record larger than a whole cluster is refused without adding a cluster;
//   Clusters counts only clusters actually obtained.
// - Sizes derived at creation (context block, LUT, ClusterMemSize) must fit in
//   32 bits, and the record header in 16 (TotalKeys at most 32765); otherwise
//   MAP_MapperCreate refuses (null, with an error report).
//
// Relocation images
// - MAP_RelocatorCreate gives back everything it took when it fails part-way.
// - MAP_MemGroupCreate with an image verifies the group's own bookkeeping in
//   it first: 8-byte aligned image, size field 8 + TotalSize, header inside,
//   a block list that stays inside the image and sums to TotalSize and Count.
//   A bad image is refused (null, with an "Error MAP_MemGroupCreate" report).
//   The caller's own walks over its data in the image trust that data.
// - MAP_Fix in translate mode treats a field that does not lie wholly inside a
//   block of the group as outside ("Mapping"). A null link ends a list walk.
//
// Report channel
// - The debugger output is the platform's debugger-output sink (none by
//   default); the console is the platform's console (AllocConsole fails when
//   the process already has one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

typedef uintptr_t X_PINT;

// ---------------------------------------------------------------------------
// Lists

// Circular singly linked list: the sentinel is embedded in its owner; empty,
// it points at itself; the last node points back at the sentinel.
struct SList {
  SList* Next;
};
// The same, doubly linked.
struct DList {
  DList* Next;
  DList* Prev;
};

// Walks keep the successor before the body runs, so the body may unlink or
// release the current node. The walk ends on reaching the sentinel's address;
// the sentinel itself is not read again once the walk has started.
struct Iterator {
  SList* Sentinel;
  SList* Current;
  SList* Successor;
};
struct DIterator {
  DList* Sentinel;
  DList* Current;
  DList* Successor;
};

inline void MAP_IteratorInit(Iterator* it, SList* sentinel) {
  it->Sentinel = sentinel;
  it->Current = sentinel->Next;
  it->Successor = it->Current != sentinel ? it->Current->Next : sentinel;
}
inline bool MAP_IteratorDone(const Iterator* it) { return it->Current == it->Sentinel; }
inline void MAP_IteratorStep(Iterator* it) {
  it->Current = it->Successor;
  if (it->Current != it->Sentinel) it->Successor = it->Current->Next;
}
inline void MAP_DIteratorInit(DIterator* it, DList* sentinel) {
  it->Sentinel = sentinel;
  it->Current = sentinel->Next;
  it->Successor = it->Current != sentinel ? it->Current->Next : sentinel;
}
inline bool MAP_DIteratorDone(const DIterator* it) { return it->Current == it->Sentinel; }
inline void MAP_DIteratorStep(DIterator* it) {
  it->Current = it->Successor;
  if (it->Current != it->Sentinel) it->Successor = it->Current->Next;
}

// ---------------------------------------------------------------------------
// Report channel

typedef void (*DBG_Callback)(const char* Text);

// Formats into the shared 256-character buffer behind the indentation (cut to
// fit, terminator included) and sends it to the debugger output, the callback
// (unless counted off), the log stream and the console stream. No line end is
// added. Does nothing while the report-suppression counter is above 0.
void DBG_Report(const char* Format, ...) __attribute__((format(printf, 1, 2)));
void DBG_BlockBegin();  // reports "{\n", then indentation += 4
void DBG_BlockEnd();    // indentation -= 4, then reports "}\n"
// Opens a console (when the process has none) and its standard streams.
void DBG_OpenConsole();
// DBG_OpenConsole, then reports also go to the console output stream.
void DBG_EnableConsole();
// The stream and the callback stay their owner's; the channel never closes them.
void DBG_SetLogStream(FILE* Stream);
void DBG_SetCallback(DBG_Callback Callback);
// Each returns the counter's new value.
int DBG_ReportsOff();
int DBG_ReportsOn();
int DBG_CallbackOff();
int DBG_CallbackOn();
void DBG_Break();
// Modal OK/Cancel box owned by the active window; Cancel breaks into the debugger.
void DBG_Alert(const char* Caption, const char* Format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Memory groups

typedef void* (*MAP_RawAllocHook)(size_t Size);
typedef void (*MAP_RawFreeHook)(void* Mem);
typedef void* (*MAP_BlockAllocCallback)(uint32_t Size);
typedef void (*MAP_BlockFreeCallback)(void* Mem);

// Header in front of every block of a group.
struct MemBlock {
  MemBlock* Next;  // block-list link; points at itself once taken out
  uint32_t Size;   // whole block, header included, a multiple of 16
  uint32_t Flags;  // MAP_MEMBLOCK_OWNED: the group returns the memory on release
};
constexpr uint32_t MAP_MEMBLOCK_OWNED = 1;

// A group's block list sentinel: laid out like a MemBlock, so that the last
// block's Next can point at it.
struct MemBlockList {
  MemBlock* Next;      // newest block; the sentinel itself when empty
  uint32_t TotalSize;  // sum of the listed blocks' Size
  uint32_t Count;      // number of listed blocks
};

struct MemGroup {
  MemBlock Header;     // the group's own storage, the oldest block of its list
  MemGroup* Parent;    // null for a top-level group
  MemBlockList Blocks;
  void* Base;          // root of the contents; the group itself until set
};

static_assert(sizeof(MemBlock) == 16);
static_assert(sizeof(MemBlockList) == 16);
static_assert(sizeof(MemGroup) == 48);
static_assert(offsetof(MemGroup, Parent) == 16 && offsetof(MemGroup, Blocks) == 24 &&
              offsetof(MemGroup, Base) == 40);

void MAP_SetRawAlloc(MAP_RawAllocHook Hook);
void MAP_SetRawFree(MAP_RawFreeHook Hook);
void MAP_SetBlockAlloc(MAP_BlockAllocCallback Callback);
void MAP_SetBlockFree(MAP_BlockFreeCallback Callback);

// Size + 16 bytes from the raw hook, returned 16-byte aligned 1 to 16 bytes
// above the raw address; null when the hook refuses. The raw hook must return
// at least 4-byte aligned memory. MAP_AlignedFree(null) does nothing.
void* MAP_AlignedAlloc(uint32_t Size);
void MAP_AlignedFree(void* Mem);

// Image null: a new group (a 48-byte block of Parent, or 48 bytes from the
// block-allocation callback). Image given: adopts the group inside the image
// (whose memory stays the caller's) and sets its Parent. Null on failure.
MemGroup* MAP_MemGroupCreate(MemGroup* Parent, void* Image);
// Releases every block of the group, its header last.
void MAP_MemGroupDestroy(MemGroup* Group);
// Group null: Size bytes straight from the block-allocation callback (give them
// back with MAP_MemFree(null, ...)). Otherwise the user area of a new block,
// 16-byte aligned. Clear non-zero: zero-filled. Null on failure or for Size 0.
void* MAP_MemAlloc(MemGroup* Group, uint32_t Size, int Clear);
void MAP_MemFree(MemGroup* Group, void* Mem);
void MAP_MemGroupSetBase(MemGroup* Group, void* Base);  // Base must not be null
void* MAP_MemGroupGetBase(MemGroup* Group);

// ---------------------------------------------------------------------------
// Chunk pools

typedef DList ChunkNode;  // in front of every chunk

struct ChunkPool {
  struct MemGroup* MemGroup;  // the pool's own group: header and clusters
  uint16_t ClusterSize;       // chunks added by each automatic growth
  uint16_t ChunkSize;         // slot size: chunk size + 16
  uint16_t FreeEntries;
  uint16_t UsedEntries;
  DList FreeList;             // ready to hand out, next one first
  DList UsedList;             // handed out, newest first
};
static_assert(sizeof(ChunkNode) == 16);
static_assert(sizeof(ChunkPool) == 48);
static_assert(offsetof(ChunkPool, FreeList) == 16 && offsetof(ChunkPool, UsedList) == 32);

// The pool's group is a child of Group. No cluster is taken yet.
ChunkPool* MAP_ChunkPoolCreate(MemGroup* Group, int ClusterSize, int ChunkSize);
// A chunk (zero when fresh, else as its last user left it), or null.
void* MAP_ChunkAlloc(ChunkPool* Pool);
// Returns the chunk to the head of FreeList (last in, first out); 1.
int MAP_ChunkFree(void* Chunk, ChunkPool* Pool);
// Adds one zero-filled cluster of Items chunks at the tail of FreeList:
// 1 grown, 0 not (no memory, or Items negative or past 4 GiB of slots).
int MAP_ChunkPoolGrow(ChunkPool* Pool, int Items);
// Moves every used chunk to the head of FreeList.
void MAP_ChunkPoolFreeAll(ChunkPool* Pool);
// Prints "Free entrys %d, Used entrys %d" to stdout when chunks are still in
// use, then destroys the pool's group.
void MAP_ChunkPoolDestroy(ChunkPool* Pool);

// ---------------------------------------------------------------------------
// Key mapper

struct KeySubContext;
typedef int32_t (*MAP_CompareCallback)(KeySubContext* Context);

struct Context {
  uint32_t Entries;             // row entries to search
  MAP_CompareCallback Compare;  // SearchData against the record at Position: <0, 0, >0
  uint32_t Position;            // the entry probed last
  int32_t Test;                 // the last comparison's result
};

struct KeySubContext {
  struct Context Context;
  void** Row;           // MaxMappings record pointers, the first Mappings sorted
  uint32_t DataOffset;  // bytes reserved in front of this key's data
  const void* SearchData;
};

struct KeyDesc {
  uint32_t DataOffset;
  MAP_CompareCallback Compare;
};

struct KeyInfo {
  uint32_t Size;     // bytes of key data
  const void* Data;  // may be null only when Size is 0
};

struct Mapper {
  struct MemGroup* MemGroup;  // the mapper's own group: header, LUT, clusters
  uint32_t ClusterMemSize;    // bytes of every cluster added by insertion
  uint32_t Clusters;
  uint32_t MemSize;           // bytes of the current cluster
  uint32_t MemFree;           // bytes left at its end
  uint8_t* MemNext;           // first unused byte
  uint32_t MaxMappings;
  uint32_t Mappings;
  uint32_t TotalKeys;
  KeySubContext* KeySubContexts;  // TotalKeys entries right behind the header
};

static_assert(sizeof(Context) == 24);
static_assert(sizeof(KeySubContext) == 48);
static_assert(offsetof(KeySubContext, Row) == 24 && offsetof(KeySubContext, SearchData) == 40);
static_assert(sizeof(Mapper) == 56);
static_assert(offsetof(Mapper, MemNext) == 24 && offsetof(Mapper, KeySubContexts) == 48);

// Mapping record: u16 total size; u16 slot offset per key; padding to 4; then
// per key DataOffset reserved bytes, the key data, zero padding to 4.
inline uint32_t MAP_MappingSize(const void* Record) {
  uint16_t size;
  std::memcpy(&size, Record, 2);
  return size;
}
inline uint32_t MAP_MappingSlot(const void* Record, uint32_t Key) {
  uint16_t offset;
  std::memcpy(&offset, static_cast<const uint8_t*>(Record) + 2 + 2 * Key, 2);
  return offset;
}
// Address of key Key's data in a record (4-byte aligned at best).
inline const uint8_t* MAP_MappingKeyData(const Mapper* M, const void* Record, uint32_t Key) {
  return static_cast<const uint8_t*>(Record) + MAP_MappingSlot(Record, Key) +
         M->KeySubContexts[Key].DataOffset;
}
// For Compare callbacks: key Key's data in the record at the context's Position.
inline const uint8_t* MAP_ContextKeyData(const KeySubContext* C, uint32_t Key) {
  const void* record = C->Row[C->Context.Position];
  return static_cast<const uint8_t*>(record) + MAP_MappingSlot(record, Key) + C->DataOffset;
}

// Keys null: no Compare callbacks and DataOffset 0 (set them before searching).
Mapper* MAP_MapperCreate(MemGroup* Parent, uint32_t MaxMappings, uint32_t InitialClusterBytes,
                         uint32_t ClusterSize, uint32_t MappingSize, uint32_t TotalKeys,
                         const KeyDesc* Keys);
void MAP_MapperDestroy(Mapper* M);
// 1: added, *Mapping = the new record. 0 with *Mapping = the existing record
// that matched under the first matching key. 0 with *Mapping = null: full, out
// of memory or refused. Mapping may be null.
int MAP_MapperInsert(void** Mapping, Mapper* M, const KeyInfo* KeyInfos);
void* MAP_MapperGet(Mapper* M, uint32_t Index, uint32_t Key);
void* MAP_MapperFind(Mapper* M, const void* Data, uint32_t Key);
// Replaces *MapperR by a mapper with room for AdditionalMappings more records,
// the old records copied in the same order: 1 done, 0 failed (old one kept).
int MAP_MapperResize(Mapper** MapperR, MemGroup* Parent, uint32_t AdditionalMappings,
                     uint32_t AdditionalClusterSize, uint32_t AdditionalMappingSize, uint32_t Key);
// Binary search of Row over Entries entries; leaves Position and Test.
void MAP_MapperSearch(KeySubContext* Context);

// ---------------------------------------------------------------------------
// Relocation images and fix-ups

struct Fix {
  X_PINT Target;     // by delta: added to every non-null pointer; else the Relocator
  uint32_t ByDelta;  // non-zero: adopting an image; 0: writing one
};

struct Relocator {
  uint8_t* Image;
  Mapper* MemMapper;  // one key: block address range -> place in the image
};

struct MemBlockSrc {
  void* Src;      // a block of the source group
  void* Dst;      // its copy in the image
  uint32_t Size;  // the block's Size
};
static_assert(sizeof(Fix) == 16 && sizeof(Relocator) == 16 && sizeof(MemBlockSrc) == 24);

// Image: u32 size (8 + TotalSize), u32 offset of the group header's copy, then
// the copies of all blocks, newest first, owned flags cleared, covered pointers
// as offsets from the image start (0: null or outside the group).

// Field: the address of one pointer-sized field. 1 handled, 0 outside the group.
int MAP_Fix(void* Field, const Fix* F);
void MAP_SListFix(SList* Sentinel, const Fix* F);
void MAP_DListFix(DList* Sentinel, const Fix* F);
void MAP_MemGroupFix(MemGroup* Group, const Fix* F);
void MAP_ChunkPoolFix(ChunkPool* Pool, const Fix* F);
// By delta, the key contexts are set afresh from Keys as at creation.
void MAP_MapperFix(Mapper* M, const KeyDesc* Keys, const Fix* F);

Relocator* MAP_RelocatorCreate(MemGroup* Group);
uint8_t* MAP_RelocatorGetImage(Relocator* R);
void MAP_RelocatorDestroy(Relocator* R);
// Prints "src dst size\n" in lower-case hex, one line per mapping, to stdout.
void MAP_RelocatorDump(Mapper* MemMapper);
int32_t MAP_MemBlockCompare(KeySubContext* Context);

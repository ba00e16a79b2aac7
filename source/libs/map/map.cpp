// The memory library map: report channel, memory groups, chunk pools, key
// mapper, relocation images. Contracts are in map/map.h.
//
// The library threads its lists through memory it lays out itself (a group's
// sentinel is read as a block, images are raw bytes), so it is compiled with
// -fno-strict-aliasing; unaligned data (records, image fields) goes through
// memcpy.
#include "map/map.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>

#ifdef _WIN32
// Built for Windows itself: the system's calls, and the C runtime's form of
// the assertion report.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cwchar>
namespace platform {
inline void ReportAssertion(const wchar_t* expr, const wchar_t* file, unsigned line) {
  std::fwprintf(stderr, L"Assertion failed: %ls, file %ls, line %u\n", expr, file, line);
}
}  // namespace platform
// The second macro lets an argument that is itself a macro expand before L is pasted on. Pasting
// in a single step would glue the prefix to the macro's name instead of its text.
#define PLATFORM_WIDEN2(x) L##x
#define PLATFORM_WIDEN(x) PLATFORM_WIDEN2(x)
#else
#include "platform/hooks.h"
#include "platform/windows.h"
#endif

// A failed check reports its expression text and evaluates to false, so the
// caller can return its failure value.
#define MAP_ASSERT(cond, text)                                                                 \
  ((cond) ? true                                                                               \
          : (platform::ReportAssertion(PLATFORM_WIDEN(text), L"source/libs/map/map", __LINE__), \
             false))

namespace {

// ---------------------------------------------------------------------------
// Library-wide state

struct ReportState {
  // One buffer serves DBG_Report and DBG_Alert, so a text handed to a callback holds only until
  // the next report or alert. A callback that reports again replaces the text before it reaches
  // the log and the console.
  char Text[256];
  int Indentation;
  // ReportsOff and CallbackOff are nesting depths, not flags. Two calls to the Off function need
  // two calls to the On function before output resumes.
  int ReportsOff;
  int CallbackOff;
  int Console;
  DBG_Callback Callback;
  FILE* Log;
  FILE* ConsoleOut;
  FILE* ConsoleIn;
};
ReportState g_report{};

void* CRawAlloc(size_t size) { return std::malloc(size); }
void CRawFree(void* mem) { std::free(mem); }

// The raw hooks serve only the default aligned allocator, while the block callbacks below replace
// that allocator as a whole. Memory goes back through whichever function is installed at the time
// of the free, so the two halves of a pair must match for as long as blocks are outstanding.
MAP_RawAllocHook g_rawAlloc = CRawAlloc;
MAP_RawFreeHook g_rawFree = CRawFree;
MAP_BlockAllocCallback g_blockAlloc = MAP_AlignedAlloc;
MAP_BlockFreeCallback g_blockFree = MAP_AlignedFree;

constexpr uint32_t kBlockHeader = sizeof(MemBlock);
constexpr uint32_t kGroupSize = sizeof(MemGroup);

// The list head inside the group is viewed as a block so that the walks need no special case for
// the first node. Only its Next may be used as a block field: the bytes after it hold the group's
// totals, not a block's size and flags.
MemBlock* SentinelOf(MemGroup* group) { return reinterpret_cast<MemBlock*>(&group->Blocks); }
uint8_t* UserArea(MemBlock* block) { return reinterpret_cast<uint8_t*>(block) + kBlockHeader; }

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void WriteU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
// Keeps only the low 16 bits. The mapper therefore caps a whole record at 0xFFFC bytes before it
// writes sizes or key offsets with this.
void WriteU16(uint8_t* p, uint32_t v) {
  auto s = static_cast<uint16_t>(v);
  std::memcpy(p, &s, 2);
}
uint64_t ReadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Works in 64 bits so that a size near 4 GiB rounds up past it instead of wrapping to a small
// number. For example 5 becomes 8, and 8 stays 8.
constexpr uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

void FormatInto(char* text, size_t room, const char* format, va_list args) {
  if (room == 0) return;
  int n = std::vsnprintf(text, room, format, args);
  // vsnprintf cuts and terminates long text by itself. Only a formatting error leaves the buffer
  // unspecified, and then an empty string is passed on.
  if (n < 0) text[0] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Report channel

void DBG_Report(const char* Format, ...) {
  if (g_report.ReportsOff > 0) return;
  constexpr size_t kRoom = sizeof g_report.Text;
  size_t spaces = g_report.Indentation > 0 ? static_cast<size_t>(g_report.Indentation) : 0;
  // At least one byte is left for the terminator, so FormatInto gets a room of 1 or more at any
  // depth. An indentation of 300 is cut to 255 spaces and the message itself is then dropped.
  if (spaces > kRoom - 1) spaces = kRoom - 1;
  std::memset(g_report.Text, ' ', spaces);
  g_report.Text[spaces] = 0;
  va_list args;
  va_start(args, Format);
  FormatInto(g_report.Text + spaces, kRoom - spaces, Format, args);
  va_end(args);

  OutputDebugStringA(g_report.Text);
  if (g_report.Callback && g_report.CallbackOff == 0) g_report.Callback(g_report.Text);
  // The finished text goes out through "%s", because a percent sign that came in with an argument
  // would otherwise be taken as a conversion.
  if (g_report.Log) std::fprintf(g_report.Log, "%s", g_report.Text);
  if (g_report.Console && g_report.ConsoleOut) std::fprintf(g_report.ConsoleOut, "%s", g_report.Text);
}

// The brace is printed before the indentation grows, and DBG_BlockEnd shrinks it before printing,
// so both braces stand in the same column. The depth changes even while reports are off, which
// keeps begin and end balanced when they are switched in between.
void DBG_BlockBegin() {
  DBG_Report("{\n");
  g_report.Indentation += 4;
}

void DBG_BlockEnd() {
  g_report.Indentation -= 4;
  DBG_Report("}\n");
}

namespace {

// One standard stream of a new console; stays unset when any step fails.
FILE* OpenConsoleStream(DWORD id, const char* mode, const char* noHandle, const char* noDescriptor,
                        const char* noStream) {
  HANDLE handle = GetStdHandle(id);
  if (handle == INVALID_HANDLE_VALUE) {
    DBG_Report("%s", noHandle);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_TEXT);
  if (fd == -1) {
    DBG_Report("%s", noDescriptor);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, mode);
  if (!stream) {
    DBG_Report("%s", noStream);
    return nullptr;
  }
  // Buffering may only be changed before the first transfer on a stream, so it is done here.
  // Unbuffered output also appears at once, even if the process stops right after a report.
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

}  // namespace

void DBG_OpenConsole() {
  // AllocConsole fails when the process already has a console. The streams then stay as they were,
  // so a second call does not open them again.
  if (!AllocConsole()) return;
  FILE* out = OpenConsoleStream(STD_OUTPUT_HANDLE, "w", "Notify : Standard output handle not available",
                                "Error : Invalid Standard output handle ('C' run-time)",
                                "Error : Invalid Standard output FILE/STREAM");
  if (out) g_report.ConsoleOut = out;
  FILE* in = OpenConsoleStream(STD_INPUT_HANDLE, "r", "Notify : Standard input handle not available",
                               "Error : Invalid Standard input handle ('C' run-time)",
                               "Error : Invalid Standard input FILE/STREAM");
  if (in) g_report.ConsoleIn = in;
}

void DBG_EnableConsole() {
  DBG_OpenConsole();
  // Set even if no stream could be opened. DBG_Report tests ConsoleOut as well, so the switch has
  // no effect until a stream exists.
  g_report.Console = 1;
}

void DBG_SetLogStream(FILE* Stream) { g_report.Log = Stream; }
void DBG_SetCallback(DBG_Callback Callback) { g_report.Callback = Callback; }
int DBG_ReportsOff() { return ++g_report.ReportsOff; }
int DBG_ReportsOn() { return --g_report.ReportsOff; }
int DBG_CallbackOff() { return ++g_report.CallbackOff; }
int DBG_CallbackOn() { return --g_report.CallbackOff; }
void DBG_Break() { DebugBreak(); }

// Shows the message whatever the report switches and the indentation say. Choosing Cancel breaks
// into the debugger, while OK carries on.
void DBG_Alert(const char* Caption, const char* Format, ...) {
  va_list args;
  va_start(args, Format);
  FormatInto(g_report.Text, sizeof g_report.Text, Format, args);
  va_end(args);
  if (MessageBoxA(GetActiveWindow(), g_report.Text, Caption, MB_OKCANCEL) == IDCANCEL) DebugBreak();
}

// ---------------------------------------------------------------------------
// Memory groups

void MAP_SetRawAlloc(MAP_RawAllocHook Hook) { g_rawAlloc = Hook ? Hook : CRawAlloc; }
void MAP_SetRawFree(MAP_RawFreeHook Hook) { g_rawFree = Hook ? Hook : CRawFree; }
// A replacement must return memory that leaves the area behind a block header on a 16-byte
// boundary, since MAP_MemAlloc refuses anything else. Null restores the default.
void MAP_SetBlockAlloc(MAP_BlockAllocCallback Callback) {
  g_blockAlloc = Callback ? Callback : MAP_AlignedAlloc;
}
void MAP_SetBlockFree(MAP_BlockFreeCallback Callback) {
  g_blockFree = Callback ? Callback : MAP_AlignedFree;
}

// Over-allocates by 16 bytes and moves up to the next 16-byte boundary, always by at least one
// byte. The 4 bytes before the result record how far the raw address was past a boundary, so the
// raw allocator must leave a gap of 4 or more, which malloc's alignment does. A raw address ending
// in 8 gives a result 8 bytes higher and a stored 8.
void* MAP_AlignedAlloc(uint32_t Size) {
  auto* raw = static_cast<uint8_t*>(g_rawAlloc(size_t{Size} + 16));
  if (!raw) return nullptr;
  auto remainder = static_cast<uint32_t>(reinterpret_cast<X_PINT>(raw) & 15);
  uint8_t* ptr = raw + (16 - remainder);
  WriteU32(ptr - 4, remainder);
  MAP_ASSERT(!((reinterpret_cast<X_PINT>(ptr)) & ((1 << 4) - 1)), "!(((X_PINT) ptr) & ((1 << 4) - 1))");
  return ptr;
}

void MAP_AlignedFree(void* Mem) {
  if (!Mem) return;
  auto* ptr = static_cast<uint8_t*>(Mem);
  // Undoes the shift of MAP_AlignedAlloc. With a stored remainder of 8 the raw address is ptr - 16
  // + 8, which is 8 bytes below ptr; with 0 it is the full 16 bytes below.
  g_rawFree(ptr - 16 + ReadU32(ptr - 4));
}

namespace {

// Pushes at the front, so the block linked first stays last in the list. MAP_MemGroupCreate links
// the group's own header first, and both MAP_MemGroupDestroy and MAP_RelocatorCreate depend on
// meeting it at the end. The size counts the header and the rounding, not just the bytes asked
// for.
void LinkBlock(MemGroup* group, MemBlock* block, uint32_t size) {
  block->Next = group->Blocks.Next;
  group->Blocks.Next = block;
  block->Size = size;
  block->Flags = MAP_MEMBLOCK_OWNED;
  group->Blocks.TotalSize += size;
  group->Blocks.Count += 1;
}

// Gives a block back to where MAP_MemAlloc took it from.
void ReturnBlock(MemGroup* group, MemBlock* block) {
  // A child group's block is at the same time the user area of a block in the parent. The block's
  // own address is therefore what the parent knows it by, and the free climbs one group at a time
  // until a group without a parent hands it to the callback.
  if (group->Parent)
    MAP_MemFree(group->Parent, block);
  else
    g_blockFree(block);
}

}  // namespace

// Without a group the memory comes straight from the block callback, has no header and must be
// freed with a null group too. A size of 0 gives null without a report, whereas a failed
// allocation is reported.
void* MAP_MemAlloc(MemGroup* Group, uint32_t Size, int Clear) {
  if (Size == 0) return nullptr;
  if (!Group) {
    void* Mem = g_blockAlloc(Size);
    if (!MAP_ASSERT(Mem, "Mem")) return nullptr;
    if (Clear) std::memset(Mem, 0, Size);
    return Mem;
  }
  // Computed wide: near 4 GiB the header and rounding would wrap a 32-bit size.
  uint64_t blockSize = (uint64_t{Size} + kBlockHeader + 15) & ~uint64_t{15};
  // TotalSize is a 32-bit sum over the whole group, so a block that fits by itself is still
  // refused when it would push that sum past the limit.
  bool fits = blockSize <= UINT32_MAX && Group->Blocks.TotalSize + blockSize <= UINT32_MAX;
  MemBlock* Mem = nullptr;
  if (fits) {
    auto size = static_cast<uint32_t>(blockSize);
    Mem = static_cast<MemBlock*>(Group->Parent ? MAP_MemAlloc(Group->Parent, size, Clear)
                                               : g_blockAlloc(size));
  }
  if (!MAP_ASSERT(Mem, "Mem")) return nullptr;
  if (Clear) std::memset(Mem, 0, blockSize);
  if (!MAP_ASSERT(Mem && !((reinterpret_cast<X_PINT>(Mem + 1)) & ((1 << 4) - 1)),
                  "Mem && !(((X_PINT) (Mem + 1)) & ((1 << 4) - 1))")) {
    ReturnBlock(Group, Mem);
    return nullptr;
  }
  MAP_ASSERT(Group && Mem, "MemGroup && Mem");
  LinkBlock(Group, Mem, static_cast<uint32_t>(blockSize));
  return UserArea(Mem);
}

// Finds the block by walking the list, so the cost grows with the number of blocks linked after
// it. An address that belongs to no block of this group, including one freed earlier, is only
// reported and changes nothing.
void MAP_MemFree(MemGroup* Group, void* Mem) {
  if (!Mem) return;
  if (!Group) {
    g_blockFree(Mem);
    return;
  }
  MemBlock* sentinel = SentinelOf(Group);
  MemBlock* prev = sentinel;
  for (MemBlock* block = sentinel->Next; block != sentinel; prev = block, block = block->Next) {
    if (UserArea(block) != Mem) continue;
    prev->Next = block->Next;
    block->Next = block;
    // The totals are updated before the block is given back, because for the header block the
    // group's own fields lie in the memory being released.
    Group->Blocks.TotalSize -= block->Size;
    Group->Blocks.Count -= 1;
    // For the group's own header this releases the group itself: nothing of
    // it is read after ReturnBlock.
    if (block->Flags & MAP_MEMBLOCK_OWNED) ReturnBlock(Group, block);
    return;
  }
  DBG_Report("Error MAP_MemFree: couldn't free block");
}

namespace {

// Checks the group bookkeeping of an image before it is relocated, so that a
// damaged image cannot send the relocation walk outside the buffer or round a
// cycle. Returns false (with a report) when the image cannot be adopted.
bool ImageIsSound(const uint8_t* image) {
  if (reinterpret_cast<X_PINT>(image) & 7) {
    DBG_Report("Error MAP_MemGroupCreate: image at %p is not 8-byte aligned", static_cast<const void*>(image));
    return false;
  }
  uint32_t size = ReadU32(image);
  uint32_t header = ReadU32(image + 4);
  // This lower limit comes first because the later range checks subtract the group size and the
  // block header from size, which would wrap for a smaller image.
  if (size < 8 + kGroupSize) {
    DBG_Report("Error MAP_MemGroupCreate: image size %u is below %u bytes", size, 8 + kGroupSize);
    return false;
  }
  if (header < 8 || (header & 7) || header > size - kGroupSize) {
    DBG_Report("Error MAP_MemGroupCreate: group header offset %u outside the image of %u bytes", header,
               size);
    return false;
  }
  const uint8_t* group = image + header;
  uint32_t totalSize = ReadU32(group + offsetof(MemGroup, Blocks) + 8);
  uint32_t count = ReadU32(group + offsetof(MemGroup, Blocks) + 12);
  // An image is 8 bytes of prefix, holding its size and the header offset, followed by the blocks
  // back to back. TotalSize must therefore be exactly the image size less 8.
  if (uint64_t{totalSize} + 8 != size) {
    DBG_Report("Error MAP_MemGroupCreate: image size %u does not match TotalSize %u", size, totalSize);
    return false;
  }
  const uint64_t sentinel = header + offsetof(MemGroup, Blocks);
  uint64_t node = sentinel;
  uint64_t sum = 0;
  uint32_t blocks = 0;
  const uint32_t maxBlocks = (size - 8) / kBlockHeader;  // blocks do not overlap
  for (;;) {
    uint64_t next = ReadU64(image + node);
    // Links in an image are offsets from its start, so the list ends at the offset of the sentinel
    // rather than at an address. The test precedes the range checks because the sentinel need not
    // satisfy the rules for a block.
    if (next == sentinel) break;
    if (next < 8 || (next & 7) || next > size - kBlockHeader) {
      DBG_Report("Error MAP_MemGroupCreate: block link %" PRIu64 " at image offset %" PRIu64
                 " outside the image",
                 next, node);
      return false;
    }
    uint32_t blockSize = ReadU32(image + next + 8);
    if (blockSize < kBlockHeader || next + blockSize > size) {
      DBG_Report("Error MAP_MemGroupCreate: block at image offset %" PRIu64 " has size %u beyond the image",
                 next, blockSize);
      return false;
    }
    sum += blockSize;
    // Either limit ends a cycle. The second holds even when Count itself is damaged, since blocks
    // of at least a header each cannot outnumber the headers that fit behind the prefix.
    if (++blocks > count || blocks > maxBlocks) {
      DBG_Report("Error MAP_MemGroupCreate: block list longer than its Count %u", count);
      return false;
    }
    node = next;
  }
  if (sum != totalSize || blocks != count) {
    DBG_Report("Error MAP_MemGroupCreate: block list holds %u blocks of %" PRIu64
               " bytes, the header says %u and %u",
               blocks, sum, count, totalSize);
    return false;
  }
  uint64_t base = ReadU64(group + offsetof(MemGroup, Base));
  // An offset of 0 passes and stands for a null Base, which MAP_Fix leaves at zero. No block can
  // start there because the prefix occupies the first 8 bytes.
  if (base >= size) {
    DBG_Report("Error MAP_MemGroupCreate: Base offset %" PRIu64 " outside the image", base);
    return false;
  }
  return true;
}

}  // namespace

// With an image the group is adopted in place: its offsets are turned into addresses inside the
// caller's buffer, which must outlive the group. Adoption rewrites the links, so the same bytes
// cannot be adopted a second time. Without an image a new group is carved out of the parent.
MemGroup* MAP_MemGroupCreate(MemGroup* Parent, void* Image) {
  if (Image) {
    auto* image = static_cast<uint8_t*>(Image);
    if (!ImageIsSound(image)) return nullptr;
    auto* group = reinterpret_cast<MemGroup*>(image + ReadU32(image + 4));
    Fix delta{reinterpret_cast<X_PINT>(image), 1};
    MAP_MemGroupFix(group, &delta);
    // Set after the fix-up, since the Parent field in the image is relocated like the other
    // pointers and says nothing about the group adopting it now.
    group->Parent = Parent;
    return group;
  }
  auto* group = static_cast<MemGroup*>(MAP_MemAlloc(Parent, kGroupSize, 1));
  if (!group) return nullptr;
  group->Parent = Parent;
  group->Blocks.Next = SentinelOf(group);
  group->Blocks.TotalSize = 0;
  group->Blocks.Count = 0;
  // The group lists its own memory as its first block. Destroying the list then releases the group
  // as well, and the relocator copies the group along with its contents. Because ReturnBlock
  // passes the address of Header to the allocator, that field has to sit at the very start of the
  // group.
  LinkBlock(group, &group->Header, kGroupSize);
  group->Base = group;
  return group;
}

// Each block freed is at the head of the list, so MAP_MemFree finds it on its first step. The
// header comes last and takes the group with it. Blocks of child groups are also blocks of this
// one, so they are released too and the child groups must not be used afterwards.
void MAP_MemGroupDestroy(MemGroup* Group) {
  if (!MAP_ASSERT(Group, "MemGroup")) return;
  Iterator it;
  MAP_IteratorInit(&it, reinterpret_cast<SList*>(SentinelOf(Group)));
  for (; !MAP_IteratorDone(&it); MAP_IteratorStep(&it))
    MAP_MemFree(Group, UserArea(reinterpret_cast<MemBlock*>(it.Current)));
}

void MAP_MemGroupSetBase(MemGroup* Group, void* Base) {
  if (!MAP_ASSERT(Group && Base, "MemGroup && Base")) return;
  Group->Base = Base;
}

void* MAP_MemGroupGetBase(MemGroup* Group) {
  if (!MAP_ASSERT(Group, "MemGroup")) return nullptr;
  return Group->Base;
}

// ---------------------------------------------------------------------------
// Chunk pools

namespace {

constexpr uint32_t kChunkNode = sizeof(ChunkNode);

// Slots are not rounded, so a chunk node is only as aligned as its slot size
// allows: the links are read and written byte-wise.
void* NextOf(const void* node) {
  void* next;
  std::memcpy(&next, node, sizeof next);
  return next;
}
void* PrevOf(const void* node) {
  void* prev;
  std::memcpy(&prev, static_cast<const uint8_t*>(node) + offsetof(DList, Prev), sizeof prev);
  return prev;
}
void SetNext(void* node, const void* next) { std::memcpy(node, &next, sizeof next); }
void SetPrev(void* node, const void* prev) {
  std::memcpy(static_cast<uint8_t*>(node) + offsetof(DList, Prev), &prev, sizeof prev);
}

void ListInit(DList* sentinel) { sentinel->Next = sentinel->Prev = sentinel; }
// Needs no test for the ends, because each list is a ring through its sentinel. The node keeps its
// old links, so it has to be pushed onto another list before anything walks from it.
void ListUnlink(void* node) {
  void* next = NextOf(node);
  void* prev = PrevOf(node);
  SetNext(prev, next);
  SetPrev(next, prev);
}
// The old first node is read before the sentinel is changed. In an empty list that node is the
// sentinel itself, and the same four writes then make the new node both its first and its last.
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
  // The upper limit leaves room for the links in front of each chunk, so that the slot size still
  // fits the 16-bit ChunkSize field.
  if (ClusterSize < 1 || ClusterSize > 65535 || ChunkSize < 1 || ChunkSize > 65535 - int{kChunkNode}) {
    DBG_Report("Error MAP_ChunkPoolCreate: ClusterSize %d or ChunkSize %d out of range", ClusterSize,
               ChunkSize);
    return nullptr;
  }
  MemGroup* poolGroup = MAP_MemGroupCreate(Group, nullptr);
  if (!MAP_ASSERT(poolGroup, "MemGroup")) return nullptr;
  // The pool lives in a group of its own together with its clusters. Destroying that group frees
  // everything at once, with no walk over the chunks.
  auto* pool = static_cast<ChunkPool*>(MAP_MemAlloc(poolGroup, sizeof(ChunkPool), 1));
  if (!MAP_ASSERT(pool, "ChunkPool")) {
    MAP_MemGroupDestroy(poolGroup);
    return nullptr;
  }
  pool->MemGroup = poolGroup;
  pool->ClusterSize = static_cast<uint16_t>(ClusterSize);
  // From here on ChunkSize is the distance between slots, links included, not the size the caller
  // asked for. With 16 bytes of links, chunks of 24 bytes lie 40 bytes apart.
  pool->ChunkSize = static_cast<uint16_t>(ChunkSize + kChunkNode);
  pool->FreeEntries = 0;
  pool->UsedEntries = 0;
  ListInit(&pool->FreeList);
  ListInit(&pool->UsedList);
  return pool;
}

int MAP_ChunkPoolGrow(ChunkPool* Pool, int Items) {
  if (!MAP_ASSERT(Pool && Items, "ChunkPool && Items")) return 0;
  uint64_t bytes = uint64_t(Items < 0 ? 0 : Items) * Pool->ChunkSize;
  if (Items < 0 || bytes > UINT32_MAX) {
    DBG_Report("Error MAP_ChunkPoolGrow: %d chunks of %u bytes out of range", Items, Pool->ChunkSize);
    return 0;
  }
  auto* cluster = static_cast<uint8_t*>(MAP_MemAlloc(Pool->MemGroup, static_cast<uint32_t>(bytes), 1));
  if (!cluster) return 0;
  Pool->FreeEntries = static_cast<uint16_t>(Pool->FreeEntries + Items);
  // Slots are appended at the back, so a fresh cluster is handed out in address order.
  // MAP_ChunkFree pushes at the front, which makes the chunk freed last the next one to be reused.
  for (int i = 0; i < Items; ++i)
    ListPushBack(&Pool->FreeList, cluster + size_t(i) * Pool->ChunkSize);
  return 1;
}

void* MAP_ChunkAlloc(ChunkPool* Pool) {
  if (!MAP_ASSERT(Pool, "ChunkPool")) return nullptr;
  // The result of growing is not looked at; the list is tested again instead. Only new clusters
  // are cleared, so a reused chunk still holds what its last user left behind the links.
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
  // The chunk must come from this very pool. Nothing checks this: the links are taken from the
  // bytes just before it, and the counters of the given pool are changed.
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
  // Chunks still in use are only counted in a message; their memory goes away with the group all
  // the same. The counters are read first because the pool itself is freed by the call below.
  if (Pool->UsedEntries != 0)
    std::printf("Free entrys %d, Used entrys %d", int{Pool->FreeEntries}, int{Pool->UsedEntries});
  MAP_MemGroupDestroy(Pool->MemGroup);
}

// ---------------------------------------------------------------------------
// Key mapper

namespace {

// A record starts with its 16-bit size and one 16-bit offset per key, padded to 4 bytes. One key
// needs 4 bytes, two keys need 6 and take 8.
constexpr uint64_t HeaderBytes(uint64_t totalKeys) { return RoundUp4(2 + 2 * totalKeys); }

// Starts a new current cluster; the unused tail of the previous one is left.
void AddCluster(Mapper* mapper, uint32_t size) {
  if (!MAP_ASSERT(mapper, "Mapper")) return;
  // A size of 0 sets up no memory and leaves the first insert to fetch a cluster. When the
  // allocation fails MemFree becomes 0 while MemSize keeps the request, and MAP_MapperCreate
  // detects the failure by that difference.
  mapper->MemSize = mapper->MemFree = size;
  if (size != 0) {
    mapper->MemNext = static_cast<uint8_t*>(MAP_MemAlloc(mapper->MemGroup, size, 1));
    if (!mapper->MemNext) mapper->MemFree = 0;
  }
}

void InitContexts(Mapper* mapper, const KeyDesc* keys) {
  for (uint32_t k = 0; k < mapper->TotalKeys; ++k) {
    KeySubContext& c = mapper->KeySubContexts[k];
    c.Context.Compare = keys ? keys[k].Compare : nullptr;
    c.DataOffset = keys ? keys[k].DataOffset : 0;
    c.Context.Position = 0;
    c.Context.Test = 0;
    c.SearchData = nullptr;
  }
}

const uint8_t* KeyDataOf(const Mapper* mapper, const void* record, uint32_t key) {
  return MAP_MappingKeyData(mapper, record, key);
}

}  // namespace

namespace {

// The binary search of MAP_MapperSearch, shared with the look-ups.
inline void Search(KeySubContext* Context) {
  struct Context& c = Context->Context;
  uint32_t low = 0;
  uint32_t high = c.Entries;
  // Starts at an index no probe can have, so the first real probe is not mistaken for a repeat;
  // meeting the same index twice is what ends the loop. With no entries the first probe equals
  // this value, Compare is not called and Test keeps its old value, so callers handle an empty
  // mapper themselves.
  c.Position = c.Entries;
  if (!c.Compare) return;
  for (;;) {
    uint32_t mid = low + (high - low) / 2;
    if (mid == c.Position) break;
    c.Position = mid;
    c.Test = c.Compare(Context);
    if (c.Test == 0) break;
    if (c.Test < 0)
      high = c.Position;
    else
      low = c.Position;
  }
}

}  // namespace

void MAP_MapperSearch(KeySubContext* Context) {
  if (!MAP_ASSERT(Context, "Context")) return;
  Search(Context);
}

Mapper* MAP_MapperCreate(MemGroup* Parent, uint32_t MaxMappings, uint32_t InitialClusterBytes,
                         uint32_t ClusterSize, uint32_t MappingSize, uint32_t TotalKeys,
                         const KeyDesc* Keys) {
  if (!MAP_ASSERT(MaxMappings && TotalKeys, "MaxMappings && TotalKeys")) return nullptr;
  uint64_t headerBytes = HeaderBytes(TotalKeys);
  uint64_t contextBytes = uint64_t{TotalKeys} * sizeof(KeySubContext) + sizeof(Mapper);
  uint64_t lutBytes = uint64_t{MaxMappings} * sizeof(void*) * TotalKeys;
  uint64_t clusterBytes = uint64_t{ClusterSize} * (headerBytes + RoundUp4(MappingSize));
  // The limit on the header comes from the 16-bit record fields and allows at most 32765 keys. It
  // also bounds the lookup table product, which therefore cannot wrap in 64 bits.
  if (headerBytes > 0xFFFC || contextBytes > UINT32_MAX || lutBytes > UINT32_MAX ||
      clusterBytes > UINT32_MAX) {
    DBG_Report("Error MAP_MapperCreate: %u keys, %u mappings, clusters of %u records of %u bytes out of range",
               TotalKeys, MaxMappings, ClusterSize, MappingSize);
    return nullptr;
  }
  MemGroup* group = MAP_MemGroupCreate(Parent, nullptr);
  if (!MAP_ASSERT(group, "MemGroup")) return nullptr;
  auto* mapper = static_cast<Mapper*>(MAP_MemAlloc(group, static_cast<uint32_t>(contextBytes), 1));
  if (!MAP_ASSERT(mapper, "Mapper")) {
    MAP_MemGroupDestroy(group);
    return nullptr;
  }
  mapper->MemGroup = group;
  // The key contexts follow the Mapper in the same allocation, which is why contextBytes includes
  // both.
  mapper->KeySubContexts = reinterpret_cast<KeySubContext*>(mapper + 1);
  mapper->MaxMappings = MaxMappings;
  mapper->Mappings = 0;
  mapper->TotalKeys = TotalKeys;
  mapper->ClusterMemSize = static_cast<uint32_t>(clusterBytes);
  mapper->Clusters = 1;
  auto** LUT = static_cast<void**>(MAP_MemAlloc(group, static_cast<uint32_t>(lutBytes), 1));
  AddCluster(mapper, InitialClusterBytes);
  if (!MAP_ASSERT((LUT && (mapper->MemSize == mapper->MemFree)),
                  "(LUT && (Mapper->MemSize == Mapper->MemFree))")) {
    MAP_MemGroupDestroy(group);
    return nullptr;
  }
  // One table holds all rows, each with MaxMappings record pointers sorted by its own key. With 2
  // keys and room for 100 records, row 1 starts at pointer 100.
  for (uint32_t k = 0; k < TotalKeys; ++k) mapper->KeySubContexts[k].Row = LUT + size_t{k} * MaxMappings;
  InitContexts(mapper, Keys);
  return mapper;
}

void MAP_MapperDestroy(Mapper* M) {
  if (!MAP_ASSERT(M, "Mapper")) return;
  MAP_MemGroupDestroy(M->MemGroup);
}

// Everything that can fail comes before the first row is touched, so a refused insert leaves the
// records and their order as they were. A duplicate in any one key refuses the whole record. The
// result is 0 then too, but *Mapping points to the existing record, while for other failures it
// stays null.
int MAP_MapperInsert(void** Mapping, Mapper* M, const KeyInfo* KeyInfos) {
  if (Mapping) *Mapping = nullptr;
  if (!MAP_ASSERT(M && KeyInfos, "Mapper && KeyInfos")) return 0;
  uint64_t recordSize = HeaderBytes(M->TotalKeys);
  for (uint32_t k = 0; k < M->TotalKeys; ++k) {
    if (KeyInfos[k].Size && !KeyInfos[k].Data) {
      DBG_Report("Error MAP_MapperInsert: key %u has %u bytes of data at null", k, KeyInfos[k].Size);
      return 0;
    }
    // The first record has nothing to be compared with, so an empty mapper accepts it even without
    // callbacks. From the second record on each key needs one.
    if (M->Mappings > 0 && !M->KeySubContexts[k].Context.Compare) {
      DBG_Report("Error MAP_MapperInsert: key %u has no Compare callback", k);
      return 0;
    }
    recordSize += RoundUp4(uint64_t{KeyInfos[k].Size} + M->KeySubContexts[k].DataOffset);
  }

  if (M->Mappings > 0) {
    for (uint32_t k = 0; k < M->TotalKeys; ++k) {
      KeySubContext& c = M->KeySubContexts[k];
      c.Context.Entries = M->Mappings;
      c.SearchData = KeyInfos[k].Data;
      Search(&c);
      if (c.Context.Test == 0) {
        if (Mapping) *Mapping = c.Row[c.Context.Position];
        return 0;
      }
    }
  } else {
    for (uint32_t k = 0; k < M->TotalKeys; ++k) {
      M->KeySubContexts[k].Context.Position = 0;
      M->KeySubContexts[k].Context.Test = 0;
    }
  }
  // Tested after the searches, so a duplicate is still found and returned when the mapper is full.
  if (M->Mappings >= M->MaxMappings) return 0;
  if (recordSize > 0xFFFC) {
    DBG_Report("Error MAP_MapperInsert: record of %" PRIu64 " bytes exceeds 65535", recordSize);
    return 0;
  }
  auto size = static_cast<uint32_t>(recordSize);
  if (M->MemFree < size) {
    // A record larger than a whole cluster cannot be helped by a new one.
    if (size > M->ClusterMemSize) return 0;
    AddCluster(M, M->ClusterMemSize);
    if (M->MemNext && M->MemFree) ++M->Clusters;
    // Covers a failed allocation as well, since AddCluster then leaves MemFree at 0.
    if (M->MemFree < size) return 0;
  }
  uint8_t* record = M->MemNext;
  M->MemNext += size;
  M->MemFree -= size;
  WriteU16(record, size);
  uint32_t slot = static_cast<uint32_t>(HeaderBytes(M->TotalKeys));
  for (uint32_t k = 0; k < M->TotalKeys; ++k) {
    KeySubContext& c = M->KeySubContexts[k];
    WriteU16(record + 2 + 2 * k, slot);
    if (KeyInfos[k].Size) std::memcpy(record + slot + c.DataOffset, KeyInfos[k].Data, KeyInfos[k].Size);
    slot += static_cast<uint32_t>(RoundUp4(uint64_t{KeyInfos[k].Size} + c.DataOffset));
    // The search stopped at a neighbour of the gap. When the new key is greater than that
    // neighbour it goes one place behind it, otherwise it takes the neighbour's place and the rest
    // moves up. With 3 records and a place of 1, two pointers move to indices 2 and 3.
    if (c.Context.Test > 0) ++c.Context.Position;
    uint32_t at = c.Context.Position;
    std::memmove(c.Row + at + 1, c.Row + at, size_t{M->Mappings - at} * sizeof(void*));
    c.Row[at] = record;
  }
  ++M->Mappings;
  if (Mapping) *Mapping = record;
  return 1;
}

void* MAP_MapperGet(Mapper* M, uint32_t Index, uint32_t Key) {
  if (!MAP_ASSERT(M, "Mapper && (Index >= 0) && (Key >= 0)")) return nullptr;
  if (Index >= M->Mappings || Key >= M->TotalKeys) return nullptr;
  return M->KeySubContexts[Key].Row[Index];
}

void* MAP_MapperFind(Mapper* M, const void* Data, uint32_t Key) {
  if (!MAP_ASSERT(M && Data, "Mapper && Data && (Key >= 0)")) return nullptr;
  if (M->Mappings == 0 || Key >= M->TotalKeys) return nullptr;
  KeySubContext& c = M->KeySubContexts[Key];
  if (!c.Context.Compare) {
    DBG_Report("Error MAP_MapperFind: key %u has no Compare callback", Key);
    return nullptr;
  }
  // The number of entries is not kept current by inserts, so it has to be set before each search.
  // The context also holds the search data and result, so look-ups write to the mapper and cannot
  // run side by side on the same one.
  c.Context.Entries = M->Mappings;
  c.SearchData = Data;
  Search(&c);
  return c.Context.Test == 0 ? c.Row[c.Context.Position] : nullptr;
}

// Builds a second mapper and swaps it in only when complete, so a failure leaves the caller's
// mapper in use. The records are copied in the order of Key, which makes them contiguous in that
// order. On success record pointers obtained earlier are dead, because the old mapper is
// destroyed.
int MAP_MapperResize(Mapper** MapperR, MemGroup* Parent, uint32_t AdditionalMappings,
                     uint32_t AdditionalClusterSize, uint32_t AdditionalMappingSize, uint32_t Key) {
  if (!MAP_ASSERT(MapperR && *MapperR,
                  "MapperR && *MapperR && (AdditionalMappings >= 0) && (AdditionalClusterSize >= 0) && "
                  "(AdditionalMappingSize >= 0) && (Key >= 0)"))
    return 0;
  Mapper* old = *MapperR;
  // The new capacity counts from the records present, not from the old capacity. A mapper with
  // room for 100 that holds 40 gets room for 50 when 10 are added.
  uint64_t n = uint64_t{AdditionalMappings} + old->Mappings;
  if (n == 0) return 1;
  if (Key >= old->TotalKeys || n > UINT32_MAX) {
    DBG_Report("Error MAP_MapperResize: key %u or %" PRIu64 " mappings out of range", Key, n);
    return 0;
  }
  uint64_t sum = 0;
  for (uint32_t i = 0; i < old->Mappings; ++i) sum += MAP_MappingSize(old->KeySubContexts[Key].Row[i]);
  for (uint32_t k = 0; k < old->TotalKeys; ++k) {
    if (k != Key && old->Mappings > 0 && !old->KeySubContexts[k].Context.Compare) {
      DBG_Report("Error MAP_MapperResize: key %u has no Compare callback", k);
      return 0;
    }
  }
  if (sum > UINT32_MAX) {
    DBG_Report("Error MAP_MapperResize: records of %" PRIu64 " bytes exceed 4 GiB", sum);
    return 0;
  }
  // The first cluster is sized to hold the existing records exactly, so the copy loop never needs
  // another. Later inserts use clusters sized by the two additional values.
  Mapper* fresh = MAP_MapperCreate(Parent, static_cast<uint32_t>(n), static_cast<uint32_t>(sum),
                                   AdditionalClusterSize, AdditionalMappingSize, old->TotalKeys, nullptr);
  if (!fresh) return 0;
  for (uint32_t k = 0; k < old->TotalKeys; ++k) {
    old->KeySubContexts[k].Context.Entries = old->Mappings;
    fresh->KeySubContexts[k].DataOffset = old->KeySubContexts[k].DataOffset;
    fresh->KeySubContexts[k].Context.Compare = old->KeySubContexts[k].Context.Compare;
  }
  for (uint32_t i = 0; i < old->Mappings; ++i) {
    void* record = old->KeySubContexts[Key].Row[i];
    uint32_t Size = MAP_MappingSize(record);
    if (!MAP_ASSERT(!(Size & ((1 << 2) - 1)) && Size <= fresh->MemFree, "!(Size & ((1 << 2) - 1))")) {
      MAP_MapperDestroy(fresh);
      return 0;
    }
    uint8_t* copy = fresh->MemNext;
    std::memcpy(copy, record, Size);
    fresh->MemNext += Size;
    fresh->MemFree -= Size;
    fresh->KeySubContexts[Key].Row[i] = copy;
    for (uint32_t j = 0; j < old->TotalKeys; ++j) {
      if (j == Key) continue;
      KeySubContext* KeySubContext = &old->KeySubContexts[j];
      // The record's place in each other row is found by searching the old mapper for the record's
      // own key. The new rows thus keep the old order without sorting, but a Compare that does not
      // match a record with itself makes the resize fail.
      KeySubContext->SearchData = KeyDataOf(old, record, j);
      Search(KeySubContext);
      if (!MAP_ASSERT(!KeySubContext->Context.Test, "!KeySubContext->Context.Test")) {
        MAP_MapperDestroy(fresh);
        return 0;
      }
      fresh->KeySubContexts[j].Row[KeySubContext->Context.Position] = copy;
    }
    ++fresh->Mappings;
  }
  MAP_MapperDestroy(old);
  *MapperR = fresh;
  return 1;
}

// ---------------------------------------------------------------------------
// Relocation images and fix-ups

namespace {

MemBlockSrc ReadMemBlockSrc(const Mapper* mapper, const void* record) {
  MemBlockSrc m;
  std::memcpy(&m, KeyDataOf(mapper, record, 0), sizeof m);
  return m;
}

// The mapping of the block that contains address, or null.
const void* FindBlock(Mapper* memMapper, const void* address, MemBlockSrc* out) {
  MemBlockSrc probe{const_cast<void*>(address), nullptr, 0};
  void* record = MAP_MapperFind(memMapper, &probe, 0);
  if (record) *out = ReadMemBlockSrc(memMapper, record);
  return record;
}

}  // namespace

// Treats a block as the half-open range from Src to Src + Size, so an address anywhere inside it
// matches. For a block at 0x1000 of size 0x40, 0x103F matches and 0x1040 sorts after it. The
// ranges must not overlap, or the binary search could miss a block.
int32_t MAP_MemBlockCompare(KeySubContext* Context) {
  MemBlockSrc record;
  std::memcpy(&record, MAP_ContextKeyData(Context, 0), sizeof record);
  X_PINT s;
  std::memcpy(&s, Context->SearchData, sizeof s);
  auto src = reinterpret_cast<X_PINT>(record.Src);
  if (s < src) return -1;
  if (s >= src + record.Size) return 1;
  return 0;
}

int MAP_Fix(void* Field, const Fix* F) {
  if (!MAP_ASSERT(F && Field && (F->ByDelta || F->Target), "Fix")) return 0;
  X_PINT value;
  if (F->ByDelta) {
    std::memcpy(&value, Field, sizeof value);
    // Zero stays zero, so a null pointer is still null after relocation. Other values get the base
    // added each time, so a field may be fixed only once in this mode.
    if (value) {
      value += F->Target;
      std::memcpy(Field, &value, sizeof value);
    }
    return 1;
  }
  auto* relocator = reinterpret_cast<Relocator*>(F->Target);
  MemBlockSrc field{};
  // The whole pointer has to lie within one copied block, since its twin in the image is found
  // from its distance to the start of that block.
  bool inside = FindBlock(relocator->MemMapper, Field, &field) &&
                reinterpret_cast<X_PINT>(Field) + sizeof(void*) <=
                    reinterpret_cast<X_PINT>(field.Src) + field.Size;
  if (!MAP_ASSERT(inside, "Mapping")) return 0;
  std::memcpy(&value, Field, sizeof value);
  uint8_t* copy = static_cast<uint8_t*>(field.Dst) +
                  (static_cast<uint8_t*>(Field) - static_cast<uint8_t*>(field.Src));
  MemBlockSrc target{};
  X_PINT offset = 0;
  // A pointer that leads outside the copied blocks, such as the one to a parent group, is stored
  // as 0. The source field is only read, so translating it again gives the same result.
  int found = value && FindBlock(relocator->MemMapper, reinterpret_cast<void*>(value), &target);
  if (found)
    offset = value - reinterpret_cast<X_PINT>(target.Src) + reinterpret_cast<X_PINT>(target.Dst) -
             reinterpret_cast<X_PINT>(relocator->Image);
  std::memcpy(copy, &offset, sizeof offset);
  return found;
}

// The walks follow each link as it reads after its fix-up: relocated in delta
// mode, the unchanged source in translate mode. A null link (a list cut at a
// pointer that led outside the group) ends the walk.
void MAP_SListFix(SList* Sentinel, const Fix* F) {
  if (!MAP_ASSERT(Sentinel && F, "SList && Fix")) return;
  void* node = Sentinel;
  do {
    MAP_Fix(node, F);
    node = NextOf(node);
  } while (node && node != Sentinel);
}

void MAP_DListFix(DList* Sentinel, const Fix* F) {
  if (!MAP_ASSERT(Sentinel && F, "DList && Fix")) return;
  void* node = Sentinel;
  do {
    MAP_Fix(node, F);
    MAP_Fix(static_cast<uint8_t*>(node) + offsetof(DList, Prev), F);
    node = NextOf(node);
  } while (node && node != Sentinel);
}

void MAP_MemGroupFix(MemGroup* Group, const Fix* F) {
  if (!MAP_ASSERT(Group && F, "MemGroup && Fix")) return;
  // Works because the link is the first field of both the list head and a block, so either can be
  // walked as a plain SList node.
  MAP_SListFix(reinterpret_cast<SList*>(&Group->Blocks), F);
  MAP_Fix(&Group->Base, F);
  MAP_Fix(&Group->Parent, F);
}

void MAP_ChunkPoolFix(ChunkPool* Pool, const Fix* F) {
  if (!MAP_ASSERT(Pool && F, "ChunkPool && Fix")) return;
  MAP_DListFix(&Pool->FreeList, F);
  MAP_DListFix(&Pool->UsedList, F);
  // In delta mode the field has to be relocated before it is followed on the next line. In
  // translate mode it still holds the source address, which is just as usable.
  MAP_Fix(&Pool->MemGroup, F);
  MAP_MemGroupFix(Pool->MemGroup, F);
}

void MAP_MapperFix(Mapper* M, const KeyDesc* Keys, const Fix* F) {
  if (!MAP_ASSERT(M && F, "Mapper && Fix")) return;
  MAP_Fix(&M->MemGroup, F);
  MAP_Fix(&M->MemNext, F);
  // These fields come before the code that follows them, since in delta mode they hold offsets
  // until fixed. The same holds for each Row below before its entries are reached.
  MAP_Fix(&M->KeySubContexts, F);
  MAP_MemGroupFix(M->MemGroup, F);
  if (!M->KeySubContexts) return;
  for (uint32_t k = 0; k < M->TotalKeys; ++k) {
    KeySubContext& c = M->KeySubContexts[k];
    MAP_Fix(&c.Row, F);
    if (!c.Row) continue;
    for (uint32_t i = 0; i < M->Mappings; ++i) MAP_Fix(&c.Row[i], F);
  }
  // Callback addresses cannot be relocated, so an adopted mapper takes Compare and DataOffset anew
  // from Keys, which must describe the keys as at creation. With null Keys look-ups are refused.
  // In translate mode M is the live source and keeps its callbacks.
  if (F->ByDelta) InitContexts(M, Keys);
}

Relocator* MAP_RelocatorCreate(MemGroup* Group) {
  if (!MAP_ASSERT(Group, "MemGroup")) return nullptr;
  auto* relocator = static_cast<Relocator*>(g_blockAlloc(sizeof(Relocator)));
  if (!MAP_ASSERT(relocator, "Relocator")) return nullptr;
  uint64_t imageSize = uint64_t{8} + Group->Blocks.TotalSize;
  relocator->MemMapper = nullptr;
  relocator->Image =
      imageSize <= UINT32_MAX ? static_cast<uint8_t*>(g_blockAlloc(static_cast<uint32_t>(imageSize))) : nullptr;
  if (!MAP_ASSERT(relocator->Image, "Relocator->Image")) {
    g_blockFree(relocator);
    return nullptr;
  }
  uint8_t* image = relocator->Image;
  WriteU32(image, static_cast<uint32_t>(imageSize));
  WriteU32(image + 4, 0);
  const KeyDesc key{0, MAP_MemBlockCompare};
  uint32_t count = Group->Blocks.Count;
  // Created without a parent, so the mapping table does not add blocks to the group that is being
  // copied. There is one record for each block, the group's header included.
  relocator->MemMapper = MAP_MapperCreate(nullptr, count, 0, count, sizeof(MemBlockSrc), 1, &key);
  if (!MAP_ASSERT(relocator->MemMapper, "Relocator->MemMapper")) {
    MAP_RelocatorDestroy(relocator);
    return nullptr;
  }

  uint64_t position = 8;
  uint64_t last = 0;
  Iterator it;
  for (MAP_IteratorInit(&it, reinterpret_cast<SList*>(SentinelOf(Group))); !MAP_IteratorDone(&it);
       MAP_IteratorStep(&it)) {
    auto* MemSrc = reinterpret_cast<MemBlock*>(it.Current);
    bool sound = MAP_ASSERT(!(MemSrc->Size & ((1 << 2) - 1)), "!(MemSrc->Size & ((1 << 2) - 1))");
    if (sound && position + MemSrc->Size > imageSize) {
      DBG_Report("Error MAP_RelocatorCreate: block list exceeds TotalSize %u", Group->Blocks.TotalSize);
      sound = false;
    }
    if (!sound) {
      MAP_RelocatorDestroy(relocator);
      return nullptr;
    }
    uint8_t* copy = image + position;
    std::memcpy(copy, MemSrc, MemSrc->Size);
    // The copies lie inside one buffer, so they must not count as separate allocations once the
    // image is adopted.
    WriteU32(copy + offsetof(MemBlock, Flags), ReadU32(copy + offsetof(MemBlock, Flags)) & ~MAP_MEMBLOCK_OWNED);
    // Records where each block went, so that MAP_Fix can translate pointers into it. The records
    // have to exist for all blocks before the first fix-up, because links may lead to blocks later
    // in the list.
    MemBlockSrc mapping{MemSrc, copy, MemSrc->Size};
    KeyInfo info{sizeof mapping, &mapping};
    void* Mapping = nullptr;
    int added = MAP_MapperInsert(&Mapping, relocator->MemMapper, &info);
    bool ok = MAP_ASSERT(added, "0");
    ok = MAP_ASSERT(Mapping, "Mapping") && ok;
    if (!ok) {
      MAP_RelocatorDestroy(relocator);
      return nullptr;
    }
    last = position;
    position += MemSrc->Size;
  }
  if (position != imageSize) {
    DBG_Report("Error MAP_RelocatorCreate: block list holds %" PRIu64 " bytes, TotalSize says %u",
               position - 8, Group->Blocks.TotalSize);
    MAP_RelocatorDestroy(relocator);
    return nullptr;
  }
  // The last block in the list is the group itself, as it was linked first. Its offset tells
  // MAP_MemGroupCreate where to find the group in the image.
  WriteU32(image + 4, static_cast<uint32_t>(last));
  Fix translate{reinterpret_cast<X_PINT>(relocator), 0};
  // Translates only the group's own bookkeeping. The contents of the blocks were copied as they
  // are, so pointers in user data, pools and mappers still hold source addresses until the caller
  // fixes them with this relocator.
  MAP_MemGroupFix(Group, &translate);
  return relocator;
}

// The image stays the relocator's property and is freed by MAP_RelocatorDestroy, so it has to be
// written out or copied before that.
uint8_t* MAP_RelocatorGetImage(Relocator* R) {
  if (!MAP_ASSERT(R, "Relocator")) return nullptr;
  return R->Image;
}

void MAP_RelocatorDestroy(Relocator* R) {
  if (!MAP_ASSERT(R, "Relocator")) return;
  // MemMapper is still null when MAP_RelocatorCreate gives up while building it, and this function
  // cleans up that state too.
  if (R->MemMapper) MAP_MapperDestroy(R->MemMapper);
  g_blockFree(R->Image);
  g_blockFree(R);
}

void MAP_RelocatorDump(Mapper* MemMapper) {
  if (!MAP_ASSERT(MemMapper, "Mapper")) return;
  for (uint32_t i = 0;; ++i) {
    void* record = MAP_MapperGet(MemMapper, i, 0);
    // MAP_MapperGet returns null past the last mapping, which ends the loop. The lines come out in
    // ascending order of source address, because that is how the row is sorted.
    if (!record) break;
    MemBlockSrc m = ReadMemBlockSrc(MemMapper, record);
    std::printf("%" PRIxPTR " %" PRIxPTR " %x\n", reinterpret_cast<X_PINT>(m.Src),
                reinterpret_cast<X_PINT>(m.Dst), m.Size);
  }
}

// Memory groups: aligned blocks, groups of blocks with a parent, and groups
// adopted from a relocated image.
#include <cinttypes>
#include <cstdlib>

#include "map_internal.h"

using namespace map_internal;

namespace {

// Hands out memory singly or through groups that remember their blocks and release them together.
// A request passes from a group to its parent, or to the block callbacks when there is none; the
// default callbacks cut an aligned piece out of a raw allocation. Freeing takes the same route
// back. A group keeps its blocks, its own header among them, in a circular list with running
// totals. It can also be adopted from an image, whose links are checked before they are turned
// into addresses in place.
void* CRawAlloc(size_t size) { return std::malloc(size); }
void CRawFree(void* mem) { std::free(mem); }

// A block goes to whichever release hook is set when it is freed, so a replacement must fit the
// blocks still in use.
MAP_RawAllocHook g_rawAlloc = CRawAlloc;
MAP_RawFreeHook g_rawFree = CRawFree;

constexpr uint32_t kBlockHeader = sizeof(MemBlock);
constexpr uint32_t kGroupSize = sizeof(MemGroup);

uint8_t* UserArea(MemBlock* block) { return reinterpret_cast<uint8_t*>(block) + kBlockHeader; }

uint64_t ReadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

namespace map_internal {
MAP_BlockAllocCallback g_blockAlloc = MAP_AlignedAlloc;
MAP_BlockFreeCallback g_blockFree = MAP_AlignedFree;
}  // namespace map_internal


void MAP_SetRawAlloc(MAP_RawAllocHook Hook) { g_rawAlloc = Hook ? Hook : CRawAlloc; }
void MAP_SetRawFree(MAP_RawFreeHook Hook) { g_rawFree = Hook ? Hook : CRawFree; }
void MAP_SetBlockAlloc(MAP_BlockAllocCallback Callback) {
  g_blockAlloc = Callback ? Callback : MAP_AlignedAlloc;
}
void MAP_SetBlockFree(MAP_BlockFreeCallback Callback) {
  g_blockFree = Callback ? Callback : MAP_AlignedFree;
}

// Moves up to the next 16-byte boundary, by a full 16 when raw is already aligned, which leaves
// room below ptr for the remainder. With raw at 0x1008, ptr is 0x1010 and the remainder 8 is
// stored at 0x100C. The raw hook must return memory aligned to at least 4 bytes, or that word
// would start before the allocation.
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
  // Reverses the shift: 0x1010 - 16 + 8 gives back 0x1008.
  g_rawFree(ptr - 16 + ReadU32(ptr - 4));
}

namespace {

// Inserts at the head, so the group's own header, linked first, stays last. Destroying and imaging
// a group both depend on that order.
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
  if (group->Parent)
    MAP_MemFree(group->Parent, block);
  else
    g_blockFree(block);
}

}  // namespace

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
  // TotalSize is a 32-bit sum, so a block that would make it wrap is refused too. The rounding
  // above takes 36 bytes of header and data to 48 and leaves 48 as it is.
  bool fits = blockSize <= UINT32_MAX && Group->Blocks.TotalSize + blockSize <= UINT32_MAX;
  MemBlock* Mem = nullptr;
  if (fits) {
    auto size = static_cast<uint32_t>(blockSize);
    // The parent lists this memory as an ordinary block of its own, with its own header in front.
    Mem = static_cast<MemBlock*>(Group->Parent ? MAP_MemAlloc(Group->Parent, size, Clear)
                                               : g_blockAlloc(size));
  }
  if (!MAP_ASSERT(Mem, "Mem")) return nullptr;
  // Must come before LinkBlock, since it wipes the block header too.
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
    // Blocks that came in with an image do not carry the owned flag: they are only unlinked, and
    // their bytes stay in the image buffer.
    prev->Next = block->Next;
    block->Next = block;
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
  if (uint64_t{totalSize} + 8 != size) {
    DBG_Report("Error MAP_MemGroupCreate: image size %u does not match TotalSize %u", size, totalSize);
    return false;
  }
  // Links in an image count from its first byte, so the list closes at the sentinel's offset
  // inside the group header.
  const uint64_t sentinel = header + offsetof(MemGroup, Blocks);
  uint64_t node = sentinel;
  uint64_t sum = 0;
  uint32_t blocks = 0;
  // Count comes from the image as well, so the walk is also capped by how many block headers the
  // image could hold.
  const uint32_t maxBlocks = (size - 8) / kBlockHeader;  // blocks do not overlap
  for (;;) {
    uint64_t next = ReadU64(image + node);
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
  // An offset of 0 passes and stays null, because the delta fix-up skips zero fields.
  if (base >= size) {
    DBG_Report("Error MAP_MemGroupCreate: Base offset %" PRIu64 " outside the image", base);
    return false;
  }
  return true;
}

}  // namespace

// An adopted group is used where it lies, so the caller's buffer must outlive it. Parent only
// serves its later allocations; the group is not listed there as a block.
MemGroup* MAP_MemGroupCreate(MemGroup* Parent, void* Image) {
  if (Image) {
    auto* image = static_cast<uint8_t*>(Image);
    if (!ImageIsSound(image)) return nullptr;
    auto* group = reinterpret_cast<MemGroup*>(image + ReadU32(image + 4));
    Fix delta{reinterpret_cast<X_PINT>(image), 1};
    MAP_MemGroupFix(group, &delta);
    // Set after the fix-up, which would otherwise add the image address to this pointer as well.
    group->Parent = Parent;
    return group;
  }
  auto* group = static_cast<MemGroup*>(MAP_MemAlloc(Parent, kGroupSize, 1));
  if (!group) return nullptr;
  group->Parent = Parent;
  group->Blocks.Next = SentinelOf(group);
  group->Blocks.TotalSize = 0;
  group->Blocks.Count = 0;
  // The header counts as a block, so a new group starts with Count 1 and TotalSize kGroupSize.
  LinkBlock(group, &group->Header, kGroupSize);
  group->Base = group;
  return group;
}

// The header is freed last, so the group stays readable until its other blocks are gone. Each pass
// frees the node under the iterator, so the step after it must not read that node.
void MAP_MemGroupDestroy(MemGroup* Group) {
  if (!MAP_ASSERT(Group, "MemGroup")) return;
  Iterator it;
  MAP_IteratorInit(&it, reinterpret_cast<SList*>(SentinelOf(Group)));
  for (; !MAP_IteratorDone(&it); MAP_IteratorStep(&it))
    MAP_MemFree(Group, UserArea(reinterpret_cast<MemBlock*>(it.Current)));
}

// Base survives imaging only when it points into the group; other addresses become null in the
// image.
void MAP_MemGroupSetBase(MemGroup* Group, void* Base) {
  if (!MAP_ASSERT(Group && Base, "MemGroup && Base")) return;
  Group->Base = Base;
}

void* MAP_MemGroupGetBase(MemGroup* Group) {
  if (!MAP_ASSERT(Group, "MemGroup")) return nullptr;
  return Group->Base;
}

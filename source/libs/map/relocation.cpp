// Relocation images and pointer fix-ups: a memory group copied into one image
// whose links are offsets, and the fix-ups that translate or relocate links.
#include <cinttypes>
#include <cstdio>

#include "map_internal.h"

using namespace map_internal;

namespace {

// Copies a memory group into one contiguous image and rewrites its links so that the image can be
// loaded at another address. The blocks are copied one after another while a mapper records where
// each came from. Walks over lists, groups, pools and mappers then send pointer fields through
// MAP_Fix, which either writes an image offset into the copy or, on a loaded image, adds the load
// address in place. The same walks serve both modes, so they fix a link before following it.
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

// Treats a record as the range from Src up to, but not including, Src + Size. For a block of 0x40
// bytes at 0x1000, address 0x103F matches and 0x1040 sorts after it. Only the leading pointer of
// the search data is read, so a lookup needs no more than an address in Src.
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
  // Changes the field itself, so each field may pass through this mode only once; null stays null.
  if (F->ByDelta) {
    std::memcpy(&value, Field, sizeof value);
    if (value) {
      value += F->Target;
      std::memcpy(Field, &value, sizeof value);
    }
    return 1;
  }
  auto* relocator = reinterpret_cast<Relocator*>(F->Target);
  MemBlockSrc field{};
  // The lookup tests only the first byte; the sum makes sure the whole pointer lies in the block.
  bool inside = FindBlock(relocator->MemMapper, Field, &field) &&
                reinterpret_cast<X_PINT>(Field) + sizeof(void*) <=
                    reinterpret_cast<X_PINT>(field.Src) + field.Size;
  if (!MAP_ASSERT(inside, "Mapping")) return 0;
  std::memcpy(&value, Field, sizeof value);
  uint8_t* copy = static_cast<uint8_t*>(field.Dst) +
                  (static_cast<uint8_t*>(Field) - static_cast<uint8_t*>(field.Src));
  MemBlockSrc target{};
  X_PINT offset = 0;
  // With a block at 0x1000 copied to image offset 8, the value 0x1010 becomes 0x18. Null and
  // addresses outside the group become 0, and the source field is left unchanged.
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
  MAP_SListFix(reinterpret_cast<SList*>(&Group->Blocks), F);
  MAP_Fix(&Group->Base, F);
  MAP_Fix(&Group->Parent, F);
}

void MAP_ChunkPoolFix(ChunkPool* Pool, const Fix* F) {
  if (!MAP_ASSERT(Pool && F, "ChunkPool && Fix")) return;
  MAP_DListFix(&Pool->FreeList, F);
  MAP_DListFix(&Pool->UsedList, F);
  // Must come before the next line follows the pointer, which is still an offset in a loaded
  // image.
  MAP_Fix(&Pool->MemGroup, F);
  MAP_MemGroupFix(Pool->MemGroup, F);
}

// KeySubContexts and each Row are fixed just before they are followed, so the order matters. Keys
// is used only in delta mode; translate mode leaves the live mapper as it is.
void MAP_MapperFix(Mapper* M, const KeyDesc* Keys, const Fix* F) {
  if (!MAP_ASSERT(M && F, "Mapper && Fix")) return;
  MAP_Fix(&M->MemGroup, F);
  MAP_Fix(&M->MemNext, F);
  MAP_Fix(&M->KeySubContexts, F);
  MAP_MemGroupFix(M->MemGroup, F);
  if (!M->KeySubContexts) return;
  for (uint32_t k = 0; k < M->TotalKeys; ++k) {
    KeySubContext& c = M->KeySubContexts[k];
    MAP_Fix(&c.Row, F);
    if (!c.Row) continue;
    for (uint32_t i = 0; i < M->Mappings; ++i) MAP_Fix(&c.Row[i], F);
  }
  if (F->ByDelta) InitContexts(M, Keys);
}

Relocator* MAP_RelocatorCreate(MemGroup* Group) {
  if (!MAP_ASSERT(Group, "MemGroup")) return nullptr;
  auto* relocator = static_cast<Relocator*>(g_blockAlloc(sizeof(Relocator)));
  if (!MAP_ASSERT(relocator, "Relocator")) return nullptr;
  // Summed in 64 bits, so a group near 4 GiB fails below instead of getting a wrapped, short
  // image.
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
    // Tested before the copy, so a list longer than TotalSize cannot write past the image.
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
    // The copy lives inside the image buffer, so MAP_MemFree must later unlink it without
    // releasing it.
    WriteU32(copy + offsetof(MemBlock, Flags), ReadU32(copy + offsetof(MemBlock, Flags)) & ~MAP_MEMBLOCK_OWNED);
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
    // After the loop this is the offset of the group header, the last block in the list, and it
    // goes into the second word of the image.
    last = position;
    position += MemSrc->Size;
  }
  if (position != imageSize) {
    DBG_Report("Error MAP_RelocatorCreate: block list holds %" PRIu64 " bytes, TotalSize says %u",
               position - 8, Group->Blocks.TotalSize);
    MAP_RelocatorDestroy(relocator);
    return nullptr;
  }
  WriteU32(image + 4, static_cast<uint32_t>(last));
  // Waits until all blocks are mapped, since a link may lead to any of them. Only the list, Base
  // and Parent are translated here; other pointers in the blocks keep their source addresses until
  // they go through MAP_Fix as well.
  Fix translate{reinterpret_cast<X_PINT>(relocator), 0};
  MAP_MemGroupFix(Group, &translate);
  return relocator;
}

// The image belongs to the relocator and is freed with it; its first word holds its size in bytes.
uint8_t* MAP_RelocatorGetImage(Relocator* R) {
  if (!MAP_ASSERT(R, "Relocator")) return nullptr;
  return R->Image;
}

void MAP_RelocatorDestroy(Relocator* R) {
  if (!MAP_ASSERT(R, "Relocator")) return;
  if (R->MemMapper) MAP_MapperDestroy(R->MemMapper);
  g_blockFree(R->Image);
  g_blockFree(R);
}

void MAP_RelocatorDump(Mapper* MemMapper) {
  if (!MAP_ASSERT(MemMapper, "Mapper")) return;
  for (uint32_t i = 0;; ++i) {
    void* record = MAP_MapperGet(MemMapper, i, 0);
    if (!record) break;
    MemBlockSrc m = ReadMemBlockSrc(MemMapper, record);
    std::printf("%" PRIxPTR " %" PRIxPTR " %x\n", reinterpret_cast<X_PINT>(m.Src),
                reinterpret_cast<X_PINT>(m.Dst), m.Size);
  }
}

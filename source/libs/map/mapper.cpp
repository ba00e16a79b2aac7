// The key mapper: records of several keys, each key with its own sorted table
// of the records, searched by the caller's comparison.
#include <cinttypes>

#include "map_internal.h"

using namespace map_internal;

namespace {

// Works in 64 bits so that rounding a size near the 32-bit limit cannot wrap; 5 becomes 8, 8 stays
// 8.
constexpr uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// Keeps only the low 16 bits of the value, so callers must bound sizes and offsets first.
void WriteU16(uint8_t* p, uint32_t v) {
  auto s = static_cast<uint16_t>(v);
  std::memcpy(p, &s, 2);
}

// A record starts with its 16-bit total size, then one 16-bit slot offset per key; two keys need 6
// bytes, rounded to 8.
constexpr uint64_t HeaderBytes(uint64_t totalKeys) { return RoundUp4(2 + 2 * totalKeys); }

// Starts a new current cluster; the unused tail of the previous one is left.
void AddCluster(Mapper* mapper, uint32_t size) {
  if (!MAP_ASSERT(mapper, "Mapper")) return;
  // Both are set before allocating, so a failed allocation shows as MemFree 0 beside a nonzero
  // MemSize. MAP_MapperCreate tests for exactly that difference. A size of 0 allocates nothing and
  // leaves the two equal.
  mapper->MemSize = mapper->MemFree = size;
  if (size != 0) {
    mapper->MemNext = static_cast<uint8_t*>(MAP_MemAlloc(mapper->MemGroup, size, 1));
    if (!mapper->MemNext) mapper->MemFree = 0;
  }
}

}  // namespace

namespace map_internal {

// Row and Entries are not touched here: the creator assigns Row, and callers of the search set
// Entries beforehand.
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

}  // namespace map_internal

namespace {

// The binary search of MAP_MapperSearch, shared with the look-ups.
inline void Search(KeySubContext* Context) {
  struct Context& c = Context->Context;
  uint32_t low = 0;
  uint32_t high = c.Entries;
  // Entries is no valid row, so it serves as a "nothing probed yet" mark; with an empty table the
  // first mid equals it and the loop ends without calling Compare.
  c.Position = c.Entries;
  if (!c.Compare) return;
  for (;;) {
    uint32_t mid = low + (high - low) / 2;
    // Probing the same row twice in succession means the range cannot shrink further. With 3
    // entries and a key between rows 1 and 2, the probes are 1, 2 and 1 again, ending with
    // Position 1 and Test above 0.
    if (mid == c.Position) break;
    c.Position = mid;
    // The callback gets the whole key context, so SearchData and Position must be current before
    // the call. A negative result means the searched key sorts before the probed row.
    c.Test = c.Compare(Context);
    if (c.Test == 0) break;
    if (c.Test < 0)
      high = c.Position;
    else
      low = c.Position;
  }
}

}  // namespace

// The caller fills in Entries and SearchData first and reads the result from Position and Test; a
// match is Test equal to 0.
void MAP_MapperSearch(KeySubContext* Context) {
  if (!MAP_ASSERT(Context, "Context")) return;
  Search(Context);
}

Mapper* MAP_MapperCreate(MemGroup* Parent, uint32_t MaxMappings, uint32_t InitialClusterBytes,
                         uint32_t ClusterSize, uint32_t MappingSize, uint32_t TotalKeys,
                         const KeyDesc* Keys) {
  if (!MAP_ASSERT(MaxMappings && TotalKeys, "MaxMappings && TotalKeys")) return nullptr;
  // Sizes are computed in 64 bits and checked before being narrowed for the allocator. The header
  // limit exists because record sizes and slot offsets are stored in 16 bits.
  uint64_t headerBytes = HeaderBytes(TotalKeys);
  uint64_t contextBytes = uint64_t{TotalKeys} * sizeof(KeySubContext) + sizeof(Mapper);
  uint64_t lutBytes = uint64_t{MaxMappings} * sizeof(void*) * TotalKeys;
  // MappingSize counts key data without the header: 16 records of 10 bytes with two keys give 16 *
  // (8 + 12) = 320 bytes.
  uint64_t clusterBytes = uint64_t{ClusterSize} * (headerBytes + RoundUp4(MappingSize));
  if (headerBytes > 0xFFFC || contextBytes > UINT32_MAX || lutBytes > UINT32_MAX ||
      clusterBytes > UINT32_MAX) {
    DBG_Report("Error MAP_MapperCreate: %u keys, %u mappings, clusters of %u records of %u bytes out of range",
               TotalKeys, MaxMappings, ClusterSize, MappingSize);
    return nullptr;
  }
  // The mapper, its row tables and its clusters all come from this one group, so destroying the
  // group is the whole clean-up on failure and in MAP_MapperDestroy.
  MemGroup* group = MAP_MemGroupCreate(Parent, nullptr);
  if (!MAP_ASSERT(group, "MemGroup")) return nullptr;
  auto* mapper = static_cast<Mapper*>(MAP_MemAlloc(group, static_cast<uint32_t>(contextBytes), 1));
  if (!MAP_ASSERT(mapper, "Mapper")) {
    MAP_MemGroupDestroy(group);
    return nullptr;
  }
  mapper->MemGroup = group;
  // The key contexts lie directly behind the Mapper in the same block, which contextBytes accounts
  // for.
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
  // One allocation holds all the tables, MaxMappings pointers per key; with 100 mappings, key 1
  // starts at element 100.
  for (uint32_t k = 0; k < TotalKeys; ++k) mapper->KeySubContexts[k].Row = LUT + size_t{k} * MaxMappings;
  InitContexts(mapper, Keys);
  return mapper;
}

// The mapper itself lives in the group, so M is invalid afterwards, as are all record pointers
// obtained from it.
void MAP_MapperDestroy(Mapper* M) {
  if (!MAP_ASSERT(M, "Mapper")) return;
  MAP_MemGroupDestroy(M->MemGroup);
}

// Returns 1 only when a record was added. If any key already exists, it returns 0 with *Mapping
// set to the existing record; other failures leave *Mapping null.
int MAP_MapperInsert(void** Mapping, Mapper* M, const KeyInfo* KeyInfos) {
  if (Mapping) *Mapping = nullptr;
  if (!MAP_ASSERT(M && KeyInfos, "Mapper && KeyInfos")) return 0;
  uint64_t recordSize = HeaderBytes(M->TotalKeys);
  for (uint32_t k = 0; k < M->TotalKeys; ++k) {
    if (KeyInfos[k].Size && !KeyInfos[k].Data) {
      DBG_Report("Error MAP_MapperInsert: key %u has %u bytes of data at null", k, KeyInfos[k].Size);
      return 0;
    }
    if (M->Mappings > 0 && !M->KeySubContexts[k].Context.Compare) {
      DBG_Report("Error MAP_MapperInsert: key %u has no Compare callback", k);
      return 0;
    }
    recordSize += RoundUp4(uint64_t{KeyInfos[k].Size} + M->KeySubContexts[k].DataOffset);
  }

  // Every key is searched before anything is changed, so a duplicate leaves the tables intact.
  // Each context keeps its Position and Test, which the insertion below relies on.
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
  // Tested after the search, so a duplicate is still reported when the mapper is full.
  if (M->Mappings >= M->MaxMappings) return 0;
  // recordSize is a multiple of 4, and 0xFFFC is the largest such value that fits the 16-bit size
  // field.
  if (recordSize > 0xFFFC) {
    DBG_Report("Error MAP_MapperInsert: record of %" PRIu64 " bytes exceeds 65535", recordSize);
    return 0;
  }
  auto size = static_cast<uint32_t>(recordSize);
  if (M->MemFree < size) {
    // A record larger than a whole cluster cannot be helped by a new one.
    if (size > M->ClusterMemSize) return 0;
    AddCluster(M, M->ClusterMemSize);
    // Counted only if the allocation succeeded; otherwise MemFree is 0 and the next test returns.
    if (M->MemNext && M->MemFree) ++M->Clusters;
    if (M->MemFree < size) return 0;
  }
  uint8_t* record = M->MemNext;
  M->MemNext += size;
  M->MemFree -= size;
  WriteU16(record, size);
  uint32_t slot = static_cast<uint32_t>(HeaderBytes(M->TotalKeys));
  for (uint32_t k = 0; k < M->TotalKeys; ++k) {
    KeySubContext& c = M->KeySubContexts[k];
    // Offsets are relative to the record, which lets MAP_MapperResize copy records byte for byte.
    // Two keys of 5 and 3 bytes with DataOffset 0 get slots 8 and 16 in a record of 20 bytes.
    WriteU16(record + 2 + 2 * k, slot);
    if (KeyInfos[k].Size) std::memcpy(record + slot + c.DataOffset, KeyInfos[k].Data, KeyInfos[k].Size);
    slot += static_cast<uint32_t>(RoundUp4(uint64_t{KeyInfos[k].Size} + c.DataOffset));
    // The last probed row sorts before the new key, so the record goes behind it; otherwise it
    // takes that row's place.
    if (c.Context.Test > 0) ++c.Context.Position;
    uint32_t at = c.Context.Position;
    // Opens a gap by moving the later rows up one; the MaxMappings test above guarantees room for
    // the extra pointer.
    std::memmove(c.Row + at + 1, c.Row + at, size_t{M->Mappings - at} * sizeof(void*));
    c.Row[at] = record;
  }
  ++M->Mappings;
  if (Mapping) *Mapping = record;
  return 1;
}

// Index is the rank in the sort order of Key, so the same index can give different records for
// different keys.
void* MAP_MapperGet(Mapper* M, uint32_t Index, uint32_t Key) {
  if (!MAP_ASSERT(M, "Mapper && (Index >= 0) && (Key >= 0)")) return nullptr;
  if (Index >= M->Mappings || Key >= M->TotalKeys) return nullptr;
  return M->KeySubContexts[Key].Row[Index];
}

// A look-up writes to the key's context, so two look-ups on the same key must not overlap.
void* MAP_MapperFind(Mapper* M, const void* Data, uint32_t Key) {
  if (!MAP_ASSERT(M && Data, "Mapper && Data && (Key >= 0)")) return nullptr;
  if (M->Mappings == 0 || Key >= M->TotalKeys) return nullptr;
  KeySubContext& c = M->KeySubContexts[Key];
  if (!c.Context.Compare) {
    DBG_Report("Error MAP_MapperFind: key %u has no Compare callback", Key);
    return nullptr;
  }
  c.Context.Entries = M->Mappings;
  c.SearchData = Data;
  Search(&c);
  return c.Context.Test == 0 ? c.Row[c.Context.Position] : nullptr;
}

int MAP_MapperResize(Mapper** MapperR, MemGroup* Parent, uint32_t AdditionalMappings,
                     uint32_t AdditionalClusterSize, uint32_t AdditionalMappingSize, uint32_t Key) {
  if (!MAP_ASSERT(MapperR && *MapperR,
                  "MapperR && *MapperR && (AdditionalMappings >= 0) && (AdditionalClusterSize >= 0) && "
                  "(AdditionalMappingSize >= 0) && (Key >= 0)"))
    return 0;
  Mapper* old = *MapperR;
  // Capacity counts from the records in use, not from the old maximum: 40 records of a possible
  // 100 plus 10 additional give 50.
  uint64_t n = uint64_t{AdditionalMappings} + old->Mappings;
  if (n == 0) return 1;
  if (Key >= old->TotalKeys || n > UINT32_MAX) {
    DBG_Report("Error MAP_MapperResize: key %u or %" PRIu64 " mappings out of range", Key, n);
    return 0;
  }
  uint64_t sum = 0;
  // The exact total becomes the first cluster of the new mapper, so all copies fit in it without
  // another allocation.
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
  Mapper* fresh = MAP_MapperCreate(Parent, static_cast<uint32_t>(n), static_cast<uint32_t>(sum),
                                   AdditionalClusterSize, AdditionalMappingSize, old->TotalKeys, nullptr);
  if (!fresh) return 0;
  for (uint32_t k = 0; k < old->TotalKeys; ++k) {
    // An insertion sets Entries before it adds its record, so the stored count may be one short.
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
    // Records are visited in the order of Key, so their rank for it is simply i and its Compare is
    // not needed.
    fresh->KeySubContexts[Key].Row[i] = copy;
    for (uint32_t j = 0; j < old->TotalKeys; ++j) {
      if (j == Key) continue;
      KeySubContext* KeySubContext = &old->KeySubContexts[j];
      // For the other keys, the rank is found by searching the old table for the record's own key
      // data; keys are unique, so the match is this record.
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
  // The old mapper goes only after every copy succeeded, so on failure *MapperR remains usable. On
  // success, earlier record pointers become invalid.
  MAP_MapperDestroy(old);
  *MapperR = fresh;
  return 1;
}

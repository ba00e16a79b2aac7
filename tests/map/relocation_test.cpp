// Relocation images: the image of a new group byte for byte, adoption, a
// group holding a chunk pool and a mapper carried to another address, the two
// fix-up modes, damaged images and failures part-way.
#include <cinttypes>
#include <cstring>
#include <map>
#include <random>

#include "map_support.h"

namespace maptest {
namespace {

using RelocationTest = MapTest;

// The image of a new top-level group, worked out from the image layout.
const std::vector<unsigned char> kNewGroupImage = {
    56, 0, 0, 0,              // image size: 8 + TotalSize 48
    8,  0, 0, 0,              // the group header's copy starts at 8
    32, 0, 0, 0, 0, 0, 0, 0,  // header Next: the copy's Blocks sentinel, 8 + 24
    48, 0, 0, 0,              // header Size
    0,  0, 0, 0,              // header Flags: owned bit cleared
    0,  0, 0, 0, 0, 0, 0, 0,  // Parent: outside the group
    8,  0, 0, 0, 0, 0, 0, 0,  // Blocks.Next: the header's copy
    48, 0, 0, 0,              // TotalSize
    1,  0, 0, 0,              // Count
    8,  0, 0, 0, 0, 0, 0, 0,  // Base: the group itself
};

// An 8-byte aligned buffer that is not 16-byte aligned, so adoption happens at
// an address unlike any the heap hands out.
struct ImageCopy {
  explicit ImageCopy(const unsigned char* image, size_t size) : store(size / 8 + 3) {
    bytes = reinterpret_cast<unsigned char*>(store.data());
    if ((reinterpret_cast<uintptr_t>(bytes) & 15) == 0) bytes += 8;
    std::memcpy(bytes, image, size);
  }
  std::vector<uint64_t> store;
  unsigned char* bytes;
};

template <uint32_t K>
int32_t CompareInt(KeySubContext* c) {
  int32_t want, have;
  std::memcpy(&want, c->SearchData, 4);
  std::memcpy(&have, MAP_ContextKeyData(c, K), 4);
  return want < have ? -1 : want > have ? 1 : 0;
}
const KeyDesc kKeys[2] = {{0, CompareInt<0>}, {4, CompareInt<1>}};

TEST_F(RelocationTest, ImageOfANewGroup) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  Relocator* r = MAP_RelocatorCreate(g);
  ASSERT_NE(r, nullptr);
  unsigned char* image = MAP_RelocatorGetImage(r);
  EXPECT_EQ(std::vector<unsigned char>(image, image + 56), kNewGroupImage);

  testing::internal::CaptureStdout();
  MAP_RelocatorDump(r->MemMapper);
  std::fflush(stdout);
  char line[64];
  std::snprintf(line, sizeof line, "%" PRIxPTR " %" PRIxPTR " 30\n", reinterpret_cast<uintptr_t>(g),
                reinterpret_cast<uintptr_t>(image + 8));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
  MAP_RelocatorDestroy(r);

  // The source is left as it was.
  EXPECT_EQ(g->Header.Flags, 1u);
  EXPECT_EQ(g->Blocks.Next, &g->Header);
  EXPECT_EQ(g->Base, g);
  MAP_MemGroupDestroy(g);
}

TEST_F(RelocationTest, AdoptingTheImageOfANewGroup) {
  MemGroup* parent = MAP_MemGroupCreate(nullptr, nullptr);
  for (MemGroup* p : {static_cast<MemGroup*>(nullptr), parent}) {
    ImageCopy copy(kNewGroupImage.data(), kNewGroupImage.size());
    MemGroup* a = MAP_MemGroupCreate(p, copy.bytes);
    ASSERT_EQ(reinterpret_cast<unsigned char*>(a), copy.bytes + 8);
    EXPECT_EQ(a->Blocks.Count, 1u);
    EXPECT_EQ(a->Blocks.TotalSize, 48u);
    EXPECT_EQ(a->Blocks.Next, &a->Header);
    EXPECT_EQ(a->Header.Next, reinterpret_cast<MemBlock*>(&a->Blocks));
    EXPECT_EQ(MAP_MemGroupGetBase(a), a);
    EXPECT_EQ(a->Parent, p);
    EXPECT_EQ(a->Header.Flags, 0u);
    // New blocks of an adopted group are its own; its image blocks are not.
    void* block = MAP_MemAlloc(a, 100, 1);
    ASSERT_NE(block, nullptr);
    MAP_MemGroupDestroy(a);  // gives back the new block, never the image
    EXPECT_EQ(parent->Blocks.Count, 1u);
  }
  MAP_MemGroupDestroy(parent);
}

struct Root {
  ChunkPool* pool;
  Mapper* mapper;
  void* outside;
  void* none;
  int32_t* inside;
};
int32_t g_outside;

std::vector<int32_t> Tags(DList* sentinel) {
  std::vector<int32_t> out;
  for (DList* n = sentinel->Next; n != sentinel; n = n->Next) {
    int32_t tag;
    std::memcpy(&tag, reinterpret_cast<unsigned char*>(n) + 16, 4);
    out.push_back(tag);
  }
  return out;
}

bool Within(const void* p, const unsigned char* begin, size_t size) {
  auto* b = static_cast<const unsigned char*>(p);
  return b >= begin && b < begin + size;
}

std::vector<std::vector<unsigned char>> Row(Mapper* m, uint32_t key) {
  std::vector<std::vector<unsigned char>> out;
  for (uint32_t i = 0; void* r = MAP_MapperGet(m, i, key); ++i) {
    auto* b = static_cast<unsigned char*>(r);
    out.emplace_back(b, b + MAP_MappingSize(r));
  }
  return out;
}

// A group with a root record, a chunk pool with chunks in both lists, and a
// two-key mapper over two clusters and more.
struct Scene {
  MemGroup* g;
  Root* root;
  std::vector<std::array<int32_t, 2>> records;

  Scene() {
    g = MAP_MemGroupCreate(nullptr, nullptr);
    root = static_cast<Root*>(MAP_MemAlloc(g, sizeof(Root), 1));
    MAP_MemGroupSetBase(g, root);
    root->pool = MAP_ChunkPoolCreate(g, 4, 24);
    std::vector<int32_t*> chunks;
    for (int32_t i = 1; i <= 7; ++i) {
      chunks.push_back(static_cast<int32_t*>(MAP_ChunkAlloc(root->pool)));
      chunks.back()[0] = i;
    }
    MAP_ChunkFree(chunks[2], root->pool);
    MAP_ChunkFree(chunks[5], root->pool);
    chunks[3][1] = 777;
    root->inside = chunks[3] + 1;
    root->outside = &g_outside;
    root->none = nullptr;
    root->mapper = MAP_MapperCreate(g, 20, 0, 3, 12, 2, kKeys);
    std::mt19937 rng(7);
    while (records.size() < 10) {
      std::array<int32_t, 2> t{static_cast<int32_t>(rng() % 1000), static_cast<int32_t>(rng() % 1000)};
      KeyInfo infos[2] = {{4, &t[0]}, {4, &t[1]}};
      if (MAP_MapperInsert(nullptr, root->mapper, infos)) records.push_back(t);
    }
  }
};

// Runs the owner's walks over the root record in either mode.
void FixRoot(Root* root, const Fix* fix, std::vector<int>* results) {
  results->push_back(MAP_Fix(&root->pool, fix));
  MAP_ChunkPoolFix(root->pool, fix);
  results->push_back(MAP_Fix(&root->mapper, fix));
  MAP_MapperFix(root->mapper, kKeys, fix);
  results->push_back(MAP_Fix(&root->outside, fix));
  results->push_back(MAP_Fix(&root->none, fix));
  results->push_back(MAP_Fix(&root->inside, fix));
}

TEST_F(RelocationTest, PoolAndMapperSurviveImagingAndAdoption) {
  Scene s;
  Root* root = s.root;
  const auto used = Tags(&root->pool->UsedList), free = Tags(&root->pool->FreeList);
  const auto row0 = Row(root->mapper, 0), row1 = Row(root->mapper, 1);

  Relocator* r = MAP_RelocatorCreate(s.g);
  ASSERT_NE(r, nullptr);
  Fix translate{reinterpret_cast<X_PINT>(r), 0};
  std::vector<int> results;
  FixRoot(root, &translate, &results);
  EXPECT_EQ(results, (std::vector<int>{1, 1, 0, 0, 1}));  // outside and null are written as 0
  const unsigned char* image = MAP_RelocatorGetImage(r);
  uint32_t size, header;
  std::memcpy(&size, image, 4);
  std::memcpy(&header, image + 4, 4);
  EXPECT_EQ(size, 8 + s.g->Blocks.TotalSize);
  EXPECT_EQ(header, size - 48);
  ImageCopy copy(image, size);
  MAP_RelocatorDestroy(r);

  // Translate mode never touches the source.
  EXPECT_EQ(Tags(&root->pool->UsedList), used);
  EXPECT_EQ(Row(root->mapper, 1), row1);
  EXPECT_EQ(root->outside, &g_outside);

  MemGroup* a = MAP_MemGroupCreate(nullptr, copy.bytes);
  ASSERT_EQ(reinterpret_cast<unsigned char*>(a), copy.bytes + header);
  auto* ar = static_cast<Root*>(MAP_MemGroupGetBase(a));
  ASSERT_TRUE(Within(ar, copy.bytes, size));
  Fix delta{reinterpret_cast<X_PINT>(copy.bytes), 1};
  // Callbacks are not relocatable: an image read back elsewhere holds stale
  // ones, and the walk must set the key contexts afresh from the descriptions.
  ASSERT_EQ(MAP_Fix(&ar->mapper, &delta), 1);
  auto* contexts = reinterpret_cast<KeySubContext*>(ar->mapper + 1);  // right behind the header
  for (int k = 0; k < 2; ++k) {
    contexts[k].Context.Compare = nullptr;
    contexts[k].DataOffset = 999;
  }
  ar->mapper = reinterpret_cast<Mapper*>(reinterpret_cast<X_PINT>(ar->mapper) - delta.Target);
  results.clear();
  FixRoot(ar, &delta, &results);
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1}));
  EXPECT_EQ(ar->outside, nullptr);
  EXPECT_EQ(ar->none, nullptr);
  ASSERT_TRUE(Within(ar->inside, copy.bytes, size));
  EXPECT_EQ(*ar->inside, 777);

  ChunkPool* pool = ar->pool;
  ASSERT_TRUE(Within(pool, copy.bytes, size));
  EXPECT_EQ(pool->MemGroup->Parent, a);
  EXPECT_EQ(Tags(&pool->UsedList), used);
  EXPECT_EQ(Tags(&pool->FreeList), free);
  EXPECT_EQ(pool->FreeEntries, root->pool->FreeEntries);
  EXPECT_EQ(pool->UsedEntries, root->pool->UsedEntries);
  for (DList* n = pool->UsedList.Next; n != &pool->UsedList; n = n->Next) {
    EXPECT_TRUE(Within(n, copy.bytes, size));
    EXPECT_EQ(n->Next->Prev, n);
  }

  Mapper* m = ar->mapper;
  ASSERT_TRUE(Within(m, copy.bytes, size));
  EXPECT_EQ(Row(m, 0), row0);
  EXPECT_EQ(Row(m, 1), row1);
  for (const auto& t : s.records) {
    for (uint32_t k = 0; k < 2; ++k) {
      void* found = MAP_MapperFind(m, &t[k], k);
      ASSERT_TRUE(Within(found, copy.bytes, size));
      EXPECT_EQ(0, std::memcmp(found, MAP_MapperFind(root->mapper, &t[k], k), MAP_MappingSize(found)));
    }
  }
  int32_t absent = 5000;
  EXPECT_EQ(MAP_MapperFind(m, &absent, 0), nullptr);

  // Both go on alike: the same chunks in the same order, clusters taken anew.
  for (int i = 0; i < 6; ++i) {
    auto* x = static_cast<int32_t*>(MAP_ChunkAlloc(root->pool));
    auto* y = static_cast<int32_t*>(MAP_ChunkAlloc(pool));
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*x, *y) << i;
  }
  std::array<int32_t, 2> t{4000, 4001};
  KeyInfo infos[2] = {{4, &t[0]}, {4, &t[1]}};
  EXPECT_EQ(MAP_MapperInsert(nullptr, m, infos), 1);
  EXPECT_EQ(MAP_MapperInsert(nullptr, root->mapper, infos), 1);
  EXPECT_EQ(Row(m, 1), Row(root->mapper, 1));

  MAP_MemGroupDestroy(a);  // releases what the adopted structures took since
  MAP_MemGroupDestroy(s.g);
}

// Every block of a group, keyed by address.
std::map<MemBlock*, std::vector<unsigned char>> Snapshot(MemGroup* g) {
  std::map<MemBlock*, std::vector<unsigned char>> out;
  for (MemBlock* b : BlocksOf(g)) {
    auto* p = reinterpret_cast<unsigned char*>(b);
    out[b].assign(p, p + b->Size);
  }
  return out;
}

TEST_F(RelocationTest, DeltaOfZeroChangesNothing) {
  Scene s;
  Mapper* m = s.root->mapper;
  MAP_MapperFind(m, &s.records[3][0], 0);
  // The walks set the key contexts afresh (search state included); keep them
  // out of the byte comparison and check them on their own.
  auto blank = [&](std::map<MemBlock*, std::vector<unsigned char>>& snap) {
    auto* begin = reinterpret_cast<unsigned char*>(m->KeySubContexts);
    for (auto& [block, bytes] : snap) {
      auto* p = reinterpret_cast<unsigned char*>(block);
      for (size_t i = 0; i < bytes.size(); ++i)
        if (p + i >= begin && p + i < begin + 2 * sizeof(KeySubContext)) bytes[i] = 0;
    }
  };
  auto before = Snapshot(s.g);
  void** rows[2] = {m->KeySubContexts[0].Row, m->KeySubContexts[1].Row};
  Fix zero{0, 1};
  std::vector<int> results;
  FixRoot(s.root, &zero, &results);
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1}));
  MAP_MemGroupFix(s.g, &zero);
  auto after = Snapshot(s.g);
  blank(before);
  blank(after);
  EXPECT_EQ(after, before);
  for (uint32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(m->KeySubContexts[k].Row, rows[k]);
    EXPECT_EQ(m->KeySubContexts[k].Context.Compare, kKeys[k].Compare);
    EXPECT_EQ(m->KeySubContexts[k].DataOffset, kKeys[k].DataOffset);
  }
  EXPECT_EQ(s.root->outside, &g_outside);
  EXPECT_EQ(s.root->none, nullptr);
  EXPECT_NE(MAP_MapperFind(m, &s.records[5][1], 1), nullptr);
  MAP_MemGroupDestroy(s.g);
}

TEST_F(RelocationTest, FixModesOnSingleFields) {
  // By delta: null stays null, anything else moves by the delta.
  struct Case {
    uintptr_t value, delta, expected;
  };
  for (const Case& c : {Case{0, 0x1000, 0}, Case{0x20, 0x1000, 0x1020}, Case{0x20, 0, 0x20}}) {
    uintptr_t field = c.value;
    Fix fix{c.delta, 1};
    EXPECT_EQ(MAP_Fix(&field, &fix), 1);
    EXPECT_EQ(field, c.expected);
  }

  // Translate: a field outside the group, or running past the end of its
  // block, is refused and nothing is written.
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  auto* user = static_cast<unsigned char*>(MAP_MemAlloc(g, 16, 1));  // a 32-byte block
  Relocator* r = MAP_RelocatorCreate(g);
  const uint32_t size = 8 + g->Blocks.TotalSize;
  const std::vector<unsigned char> image(r->Image, r->Image + size);
  Fix translate{reinterpret_cast<X_PINT>(r), 0};
  void* local = g;
  EXPECT_EQ(MAP_Fix(&local, &translate), 0);
  EXPECT_EQ(MAP_Fix(user + 12, &translate), 0);
  EXPECT_EQ(TakeChecks(), (std::vector<std::wstring>{L"Mapping", L"Mapping"}));
  EXPECT_EQ(std::vector<unsigned char>(r->Image, r->Image + size), image);
  EXPECT_EQ(local, g);
  // Inside: the target's offset goes into the copy of the field.
  std::memcpy(user + 8, &user, sizeof user);
  EXPECT_EQ(MAP_Fix(user + 8, &translate), 1);
  uint64_t offset;
  std::memcpy(&offset, r->Image + 8 + 16 + 8, 8);  // the newest block's copy comes first
  EXPECT_EQ(offset, 8u + 16u);
  MAP_RelocatorDestroy(r);
  MAP_MemGroupDestroy(g);
}

TEST_F(RelocationTest, DamagedImagesAreRefused) {
  struct Case {
    const char* what;
    size_t at;
    uint64_t value;
    int width;
  };
  const Case cases[] = {
      {"size below a group", 0, 48, 4},    {"size above TotalSize", 0, 64, 4},
      {"header misaligned", 4, 12, 4},     {"header past the end", 4, 16, 4},
      {"sentinel link null", 32, 0, 8},    {"sentinel link outside", 32, 1000, 8},
      {"block size too big", 16, 4096, 4}, {"header links to itself", 8, 8, 8},
      {"count too high", 44, 2, 4},        {"total size too high", 40, 64, 4},
      {"base outside", 48, 56, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> bad = kNewGroupImage;
    std::memcpy(bad.data() + c.at, &c.value, c.width);
    ImageCopy copy(bad.data(), bad.size());
    EXPECT_EQ(MAP_MemGroupCreate(nullptr, copy.bytes), nullptr);
    std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Error MAP_MemGroupCreate: ", 0), 0u) << reports[0];
    EXPECT_EQ(std::vector<unsigned char>(copy.bytes, copy.bytes + bad.size()), bad);
  }
  ImageCopy copy(kNewGroupImage.data(), kNewGroupImage.size());
  std::memmove(copy.bytes + 4, copy.bytes, kNewGroupImage.size());  // 4-byte aligned only
  EXPECT_EQ(MAP_MemGroupCreate(nullptr, copy.bytes + 4), nullptr);
  EXPECT_EQ(TakeReports().size(), 1u);
}

TEST_F(RelocationTest, FailuresPartWayGiveEverythingBack) {
  const std::vector<std::vector<std::wstring>> expected = {
      {L"Relocator"},
      {L"Relocator->Image"},
      {L"Mem", L"MemGroup", L"Relocator->MemMapper"},
      {L"Mem", L"Mapper", L"Relocator->MemMapper"},
      {L"Mem", L"(LUT && (Mapper->MemSize == Mapper->MemFree))", L"Relocator->MemMapper"},
      {L"Mem", L"0", L"Mapping"},  // the mapper's first cluster, at the first insertion
  };
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  MAP_MemAlloc(g, 40, 1);
  const auto before = Snapshot(g);
  const size_t live = heap.live.size();
  for (size_t refuse = 0; refuse < expected.size(); ++refuse) {
    SCOPED_TRACE(refuse);
    heap.RefuseAfter(static_cast<int>(refuse));
    EXPECT_EQ(MAP_RelocatorCreate(g), nullptr);
    EXPECT_EQ(TakeChecks(), expected[refuse]);
    EXPECT_EQ(heap.live.size(), live);
    EXPECT_EQ(Snapshot(g), before);
  }
  heap.RefuseAfter(-1);
  Relocator* r = MAP_RelocatorCreate(g);
  ASSERT_NE(r, nullptr);
  MAP_RelocatorDestroy(r);
  MAP_MemGroupDestroy(g);
}

}  // namespace
}  // namespace maptest

// The key mapper: record layout, behaviour against a model over random
// insertion sequences, clusters, resize, refusals.
#include <array>
#include <cstring>
#include <map>
#include <random>

#include "map_support.h"

namespace maptest {
namespace {

using MapperTest = MapTest;

// Orders the searched value against the stored one, seen from the searched side: want 3 and have 5
// give -1. The key index is a template argument because the callback receives only the context.
// Both values go through memcpy, since a data offset such as 3 leaves the stored integer
// unaligned.
template <uint32_t K>
int32_t CompareInt(KeySubContext* c) {
  int32_t want, have;
  std::memcpy(&want, c->SearchData, 4);
  std::memcpy(&have, MAP_ContextKeyData(c, K), 4);
  return want < have ? -1 : want > have ? 1 : 0;
}
// Entry k reads key k, so a key description must take the entry of its own position or it would
// compare another key's data.
constexpr MAP_CompareCallback kCompare[3] = {CompareInt<0>, CompareInt<1>, CompareInt<2>};

int32_t KeyValue(Mapper* m, const void* record, uint32_t key) {
  int32_t v;
  std::memcpy(&v, MAP_MappingKeyData(m, record, key), 4);
  return v;
}

uint32_t Round4(uint32_t n) { return (n + 3) & ~3u; }

// Inserts one record into a fresh mapper per case and compares its bytes, padding included. A
// record starts with a 16-bit size and one 16-bit slot offset per key; each slot holds the key's
// reserved bytes, then its data, padded to four.
TEST_F(MapperTest, RecordLayout) {
  struct Case {
    std::vector<uint32_t> dataOffsets;
    std::vector<std::vector<unsigned char>> data;
    std::vector<unsigned char> record;
  };
  const Case cases[] = {
      // One key, 12 bytes: a 4-byte header (size 16, slot at 4), then the data.
      {{0}, {{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'}},
       {16, 0, 4, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'}},
      // Header 2 + 2 x 2 rounded to 8; slot 0 at 8: 2 reserved, 3 data, 3 padding;
      // slot 1 at 16: 8 data.
      {{2, 0}, {{1, 2, 3}, {9, 10, 11, 12, 13, 14, 15, 16}},
       {24, 0, 8, 0, 16, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 9, 10, 11, 12, 13, 14, 15, 16}},
      // Header 2 + 3 x 2 = 8; slots at 8 (4 data), 12 (4 reserved, 1 data, 3 padding),
      // 20 (1 reserved, 2 data, 1 padding).
      {{0, 4, 1}, {{0xA0, 0xA1, 0xA2, 0xA3}, {0xB0}, {0xC0, 0xC1}},
       {24, 0, 8, 0, 12, 0, 20, 0, 0xA0, 0xA1, 0xA2, 0xA3, 0, 0, 0, 0, 0xB0, 0, 0, 0, 0, 0xC0, 0xC1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.size());
    auto keys = static_cast<uint32_t>(c.dataOffsets.size());
    std::vector<KeyDesc> desc;
    std::vector<KeyInfo> infos;
    for (uint32_t k = 0; k < keys; ++k) {
      desc.push_back({c.dataOffsets[k], kCompare[k]});
      infos.push_back({static_cast<uint32_t>(c.data[k].size()), c.data[k].data()});
    }
    // No initial memory is given, so the insertion has to take a cluster. The 64 bytes count slots
    // alone, with the header added by the mapper; the largest case here needs 16 of them.
    Mapper* m = MAP_MapperCreate(nullptr, 4, 0, 2, 64, keys, desc.data());
    ASSERT_NE(m, nullptr);
    void* record = nullptr;
    EXPECT_EQ(MAP_MapperInsert(&record, m, infos.data()), 1);
    ASSERT_NE(record, nullptr);
    auto* bytes = static_cast<unsigned char*>(record);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + c.record.size()), c.record);
    EXPECT_EQ(m->MemNext, bytes + c.record.size());  // records follow one another without gaps
    for (uint32_t k = 0; k < keys; ++k) {
      EXPECT_EQ(MAP_MapperGet(m, 0, k), record);  // first record: position 0 of every row
      EXPECT_EQ(0, std::memcmp(MAP_MappingKeyData(m, record, k), c.data[k].data(), c.data[k].size()));
    }
    MAP_MapperDestroy(m);
  }
}

// Reference for a mapper. A record's insertion number indexes both values and records, and
// index[k] leads from a value of key k to that number. Walking index[k] gives ascending values,
// the order that row k of the mapper must have.
struct Model {
  uint32_t keys;
  std::vector<std::array<int32_t, 3>> values;
  std::vector<void*> records;
  std::map<int32_t, size_t> index[3];

  // An ASSERT that fails in here leaves only Verify; the calling test carries on.
  void Verify(Mapper* m, int range) const {
    ASSERT_EQ(m->Mappings, values.size());
    for (uint32_t k = 0; k < keys; ++k) {
      uint32_t i = 0;
      for (const auto& [value, at] : index[k]) {
        void* record = MAP_MapperGet(m, i++, k);
        ASSERT_EQ(record, records[at]) << "key " << k << " position " << i - 1;
        EXPECT_EQ(KeyValue(m, record, k), value);
      }
      EXPECT_EQ(MAP_MapperGet(m, i, k), nullptr);
      // Generated values lie in 0 to range - 1, so -1 and range are searches that must miss below
      // the smallest and above the largest value.
      for (int32_t v = -1; v <= range; ++v) {
        auto it = index[k].find(v);
        EXPECT_EQ(MAP_MapperFind(m, &v, k), it == index[k].end() ? nullptr : records[it->second]);
      }
    }
    // Key numbers end at keys - 1. The first one past them yields null from both calls, and
    // without a report, which the tear-down would flag.
    EXPECT_EQ(MAP_MapperGet(m, 0, keys), nullptr);
    int32_t v = 0;
    EXPECT_EQ(MAP_MapperFind(m, &v, keys), nullptr);
  }
};

TEST_F(MapperTest, MatchesAModelOverRandomInsertions) {
  struct Config {
    uint32_t keys;
    std::array<uint32_t, 3> dataOffsets;
    int range;
    uint32_t maxMappings, initialRecords, clusterSize;
    unsigned seed;
  };
  const Config configs[] = {
      {1, {0, 0, 0}, 60, 40, 0, 3, 1},    {2, {0, 3, 0}, 25, 20, 2, 4, 2},
      {3, {1, 0, 6}, 15, 12, 0, 1, 3},    {2, {0, 0, 0}, 1000, 150, 5, 16, 4},
      {3, {0, 0, 0}, 40, 24, 7, 5, 5},
  };
  for (const Config& cfg : configs) {
    SCOPED_TRACE(cfg.seed);
    std::vector<KeyDesc> desc;
    uint32_t slots = 0;
    for (uint32_t k = 0; k < cfg.keys; ++k) {
      desc.push_back({cfg.dataOffsets[k], kCompare[k]});
      // A slot is the reserved bytes plus a 4-byte integer, rounded up: offset 3 takes 8 bytes.
      // With offsets 0 and 3 the slots make 12 bytes and the record 8 + 12 = 20.
      slots += Round4(4 + cfg.dataOffsets[k]);
    }
    const uint32_t recordSize = Round4(2 + 2 * cfg.keys) + slots;
    MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
    Mapper* m = MAP_MapperCreate(g, cfg.maxMappings, cfg.initialRecords * recordSize, cfg.clusterSize,
                                 slots, cfg.keys, desc.data());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ClusterMemSize, cfg.clusterSize * recordSize);
    // The first cluster is counted even when it has no memory, which is why the formula at the end
    // of the loop starts from 1.
    EXPECT_EQ(m->Clusters, 1u);
    if (cfg.initialRecords == 0) {
      EXPECT_EQ(m->MemFree, 0u);
      EXPECT_EQ(m->MemNext, nullptr);
    }

    Model model{cfg.keys, {}, {}, {}};
    std::mt19937 rng(cfg.seed);
    std::uniform_int_distribution<int32_t> pick(0, cfg.range - 1);
    for (int attempt = 0; attempt < 1500; ++attempt) {
      std::array<int32_t, 3> t{pick(rng), pick(rng), pick(rng)};
      KeyInfo infos[3];
      for (uint32_t k = 0; k < cfg.keys; ++k) infos[k] = {4, &t[k]};
      // The lowest key with a duplicate decides which record the insertion hands back. If key 0
      // matches one record and key 1 another, the one found under key 0 is expected.
      int matchKey = -1;
      for (uint32_t k = 0; k < cfg.keys && matchKey < 0; ++k)
        if (model.index[k].count(t[k])) matchKey = static_cast<int>(k);
      // Neither null nor a record, so a result that is left unwritten fails the comparisons below.
      void* record = reinterpret_cast<void*>(1);
      int added = MAP_MapperInsert(&record, m, infos);
      if (matchKey >= 0) {
        EXPECT_EQ(added, 0);
        EXPECT_EQ(record, model.records[model.index[matchKey].at(t[matchKey])]);
      } else if (model.values.size() == cfg.maxMappings) {
        // A full mapper returns 0 as a duplicate does, and only the null record tells them apart.
        // Duplicates are still found when the mapper is full.
        EXPECT_EQ(added, 0);
        EXPECT_EQ(record, nullptr);
      } else {
        ASSERT_EQ(added, 1);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(MAP_MappingSize(record), recordSize);
        for (uint32_t k = 0; k < cfg.keys; ++k) {
          EXPECT_EQ(KeyValue(m, record, k), t[k]);
          // The size before push_back is the new record's number, so the index is filled before
          // values grows.
          model.index[k][t[k]] = model.values.size();
        }
        model.values.push_back(t);
        model.records.push_back(record);
      }
      if (attempt % 8 == 0 || added) model.Verify(m, cfg.range);
      // Exactly ClusterSize records fit in each cluster added by insertion.
      uint32_t n = m->Mappings;
      uint32_t later = n > cfg.initialRecords ? n - cfg.initialRecords : 0;
      // With 2 initial records and clusters of 4, 20 mappings leave 18 for later clusters: (18 +
      // 3) / 4 = 5, and the first makes 6.
      EXPECT_EQ(m->Clusters, 1 + (later + cfg.clusterSize - 1) / cfg.clusterSize);
    }
    EXPECT_EQ(model.values.size(), cfg.maxMappings);  // every run fills its mapper
    MAP_MapperDestroy(m);
    // Only the group's own header is left, so the mapper returned each block it took.
    EXPECT_EQ(g->Blocks.Count, 1u);
    MAP_MemGroupDestroy(g);
  }
}

TEST_F(MapperTest, OversizedOrInvalidRecordsAreRefused) {
  const KeyDesc key{0, CompareInt<0>};
  Mapper* m = MAP_MapperCreate(nullptr, 8, 0, 2, 12, 1, &key);  // clusters of 32 bytes
  ASSERT_EQ(m->ClusterMemSize, 32u);
  unsigned char big[70000] = {};
  void* record = nullptr;
  const uint32_t blocks = m->MemGroup->Blocks.Count;

  // A 4-byte header and 40 bytes of data make 44, more than a cluster of 32. This refusal is
  // silent: the exact report list below has no entry for it.
  KeyInfo tooBigForCluster{40, big};
  EXPECT_EQ(MAP_MapperInsert(&record, m, &tooBigForCluster), 0);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(m->Clusters, 1u);  // no cluster taken for a record that cannot fit one
  EXPECT_EQ(m->MemGroup->Blocks.Count, blocks);

  // The record's size field has 16 bits, so 4 + 70000 cannot be stored and the insertion is
  // reported.
  KeyInfo tooBigForRecord{sizeof big, big};
  EXPECT_EQ(MAP_MapperInsert(&record, m, &tooBigForRecord), 0);
  EXPECT_EQ(TakeReports(), std::vector<std::string>{"Error MAP_MapperInsert: record of 70004 bytes exceeds 65535"});
  KeyInfo nullData{4, nullptr};
  EXPECT_EQ(MAP_MapperInsert(&record, m, &nullData), 0);
  EXPECT_EQ(TakeReports(), std::vector<std::string>{"Error MAP_MapperInsert: key 0 has 4 bytes of data at null"});
  EXPECT_EQ(m->Mappings, 0u);
  MAP_MapperDestroy(m);

  // Created without key descriptions: the first record needs no search, the second does.
  m = MAP_MapperCreate(nullptr, 8, 0, 2, 12, 1, nullptr);
  int32_t v = 1;
  KeyInfo info{4, &v};
  EXPECT_EQ(MAP_MapperInsert(nullptr, m, &info), 1);
  EXPECT_EQ(MAP_MapperInsert(&record, m, &info), 0);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(MAP_MapperFind(m, &v, 0), nullptr);
  EXPECT_EQ(TakeReports(), (std::vector<std::string>{"Error MAP_MapperInsert: key 0 has no Compare callback",
                                                     "Error MAP_MapperFind: key 0 has no Compare callback"}));
  MAP_MapperDestroy(m);
}

// Creation makes four requests, and each round refuses one of them. The checks are expected from
// the inside out: Mem in the allocator first, then the caller's check on what it got back. The
// initial 64 bytes are needed for the fourth request, the first cluster.
TEST_F(MapperTest, CreateFailuresGiveEverythingBack) {
  const KeyDesc keys[2] = {{0, CompareInt<0>}, {0, CompareInt<1>}};
  const std::wstring lut = L"(LUT && (Mapper->MemSize == Mapper->MemFree))";
  const std::vector<std::vector<std::wstring>> expected = {
      {L"Mem", L"MemGroup"},  // the group's header
      {L"Mem", L"Mapper"},    // header and contexts
      {L"Mem", lut},          // the LUT
      {L"Mem", lut},          // the first cluster
  };
  for (int refuse = 0; refuse < 4; ++refuse) {
    SCOPED_TRACE(refuse);
    heap.RefuseAfter(refuse);
    EXPECT_EQ(MAP_MapperCreate(nullptr, 10, 64, 4, 8, 2, keys), nullptr);
    EXPECT_EQ(TakeChecks(), expected[refuse]);
    EXPECT_TRUE(heap.live.empty());
  }
  heap.RefuseAfter(-1);
  EXPECT_EQ(MAP_MapperCreate(nullptr, 0, 0, 1, 1, 1, keys), nullptr);
  EXPECT_EQ(TakeChecks(), std::vector<std::wstring>{L"MaxMappings && TotalKeys"});

  const size_t requests = heap.requests.size();
  struct Range {
    uint32_t maxMappings, clusterSize, mappingSize, totalKeys;
  };
  // Each case passes a limit: 32766 keys need a header of 2 + 65532 bytes, rounded to 65536, too
  // much for a 16-bit size; 0x10000000 mappings times 2 keys times 8-byte pointers is 2^32;
  // 0x10000000 records of 4 + 16 bytes go past 2^32 too.
  for (const Range& r : {Range{4, 1, 4, 32766}, Range{0x10000000, 1, 4, 2}, Range{4, 0x10000000, 16, 1}}) {
    EXPECT_EQ(MAP_MapperCreate(nullptr, r.maxMappings, 0, r.clusterSize, r.mappingSize, r.totalKeys, nullptr),
              nullptr);
    std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the wording free.
    EXPECT_EQ(reports[0].rfind("Error MAP_MapperCreate: ", 0), 0u);
  }
  EXPECT_EQ(heap.requests.size(), requests);  // refused before anything was taken
}

// Fills a two-key mapper with random records that are unique under both keys.
std::vector<std::array<int32_t, 3>> Fill(Mapper* m, unsigned seed, uint32_t n) {
  std::mt19937 rng(seed);
  std::vector<std::array<int32_t, 3>> values;
  // Values already present under either key are refused and drawn again, so the loop ends only if
  // the mapper has room for n more. The same seed and starting content give the same records.
  while (values.size() < n) {
    std::array<int32_t, 3> t{static_cast<int32_t>(rng() % 5000), static_cast<int32_t>(rng() % 5000), 0};
    KeyInfo infos[2] = {{4, &t[0]}, {4, &t[1]}};
    if (MAP_MapperInsert(nullptr, m, infos)) values.push_back(t);
  }
  return values;
}

// Copies the records' bytes in the order of one key, up to the first null. Bytes, unlike
// addresses, can be compared between two mappers.
std::vector<std::vector<unsigned char>> Row(Mapper* m, uint32_t key) {
  std::vector<std::vector<unsigned char>> out;
  for (uint32_t i = 0; void* r = MAP_MapperGet(m, i, key); ++i) {
    auto* b = static_cast<unsigned char*>(r);
    out.emplace_back(b, b + MAP_MappingSize(r));
  }
  return out;
}

TEST_F(MapperTest, ResizeKeepsEveryRowAndRecord) {
  const KeyDesc keys[2] = {{0, CompareInt<0>}, {2, CompareInt<1>}};
  for (uint32_t key : {0u, 1u}) {
    SCOPED_TRACE(key);
    MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
    Mapper* m = MAP_MapperCreate(g, 30, 0, 7, 12, 2, keys);
    Fill(m, 10 + key, 30);
    const auto row0 = Row(m, 0), row1 = Row(m, 1);
    Mapper* old = m;
    ASSERT_EQ(MAP_MapperResize(&m, g, 20, 5, 8, key), 1);
    EXPECT_NE(m, old);
    EXPECT_EQ(m->MaxMappings, 50u);
    EXPECT_EQ(m->Mappings, 30u);
    // The size passed in counts slots only, so a cluster is 5 x (8 + 8) = 80 bytes. The old
    // records have 12 slot bytes and keep them: the copies take 20 bytes each, not 16.
    EXPECT_EQ(m->ClusterMemSize, 5u * (8 + 8));
    EXPECT_EQ(m->MemFree, 0u);  // the copies fill the first cluster exactly
    EXPECT_EQ(m->MemSize, 30u * 20);
    EXPECT_EQ(Row(m, 0), row0);
    EXPECT_EQ(Row(m, 1), row1);
    // The group's header plus one block for each block of the new mapper's group. Anything left of
    // the old mapper would raise the count.
    EXPECT_EQ(g->Blocks.Count, 1 + m->MemGroup->Blocks.Count);  // the old mapper is gone
    // Room for twenty more, found and listed in order like the rest.
    Fill(m, 99, 20);
    EXPECT_EQ(m->Mappings, 50u);
    for (uint32_t k : {0u, 1u}) {
      for (uint32_t i = 1; i < 50; ++i)
        EXPECT_LT(KeyValue(m, MAP_MapperGet(m, i - 1, k), k), KeyValue(m, MAP_MapperGet(m, i, k), k));
    }
    // No MAP_MapperDestroy is needed: the mapper's blocks lie inside blocks of this group.
    MAP_MemGroupDestroy(g);
  }
}

TEST_F(MapperTest, ResizeEdgeCases) {
  const KeyDesc keys[2] = {{0, CompareInt<0>}, {0, CompareInt<1>}};
  Mapper* m = MAP_MapperCreate(nullptr, 4, 0, 2, 8, 2, keys);
  Mapper* before = m;
  heap.requests.clear();
  EXPECT_EQ(MAP_MapperResize(&m, nullptr, 0, 2, 8, 0), 1);  // empty and nothing to add
  EXPECT_EQ(m, before);
  EXPECT_TRUE(heap.requests.empty());

  Fill(m, 5, 4);
  const auto row1 = Row(m, 1);
  // Refuses the very first request, the header of the new mapper's group. The caller's pointer
  // must change only on success, so m still names the old mapper.
  heap.RefuseAfter(0);
  EXPECT_EQ(MAP_MapperResize(&m, nullptr, 4, 2, 8, 0), 0);
  EXPECT_EQ(TakeChecks(), (std::vector<std::wstring>{L"Mem", L"MemGroup"}));
  EXPECT_EQ(m, before);  // the old mapper stays, whole
  EXPECT_EQ(Row(m, 1), row1);
  EXPECT_EQ(MAP_MapperResize(&m, nullptr, 4, 2, 8, 2), 0);  // no such key
  EXPECT_EQ(TakeReports().size(), 1u);
  EXPECT_EQ(MAP_MapperResize(&m, nullptr, 0, 2, 8, 1), 1);  // full and nothing to add: a copy
  EXPECT_NE(m, before);
  EXPECT_EQ(Row(m, 1), row1);
  // Destroys the copy alone. The resize has already released the old mapper, or the tear-down
  // would find its blocks live.
  MAP_MapperDestroy(m);
}

}  // namespace
}  // namespace maptest

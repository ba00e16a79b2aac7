// Speed of the memory library, each beside the plain form it stands in for:
//   chunk allocate/free pairs (and batches)   against malloc/free of the same size
//   memory-group allocations + one destroy    against as many mallocs and frees
//   mapper insert and find                    against std::map and a sorted vector
// Run: build/bin/map_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "map/map.h"

namespace {

// Sets library calls beside plain counterparts doing the same work, with one item counted per
// allocate-and-free pair, insertion or lookup, so the item rates can be compared directly. Only
// the body of each state loop is timed; pools, record sets and lookup tables that should not count
// are made before it. The mapper benchmarks and their counterparts draw keys from Records and
// Probes, whose fixed seeds give each of them the same insertion and lookup order for a given
// size.
constexpr int kChunk = 32;  // the chunk size the MSK exporter uses

void BM_ChunkPair(benchmark::State& state) {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  ChunkPool* pool = MAP_ChunkPoolCreate(g, 1024, kChunk);
  MAP_ChunkFree(MAP_ChunkAlloc(pool), pool);  // the first cluster outside the loop
  for (auto _ : state) {
    void* p = MAP_ChunkAlloc(pool);
    benchmark::DoNotOptimize(p);
    MAP_ChunkFree(p, pool);
  }
  state.SetItemsProcessed(state.iterations());
  MAP_MemGroupDestroy(g);
}
BENCHMARK(BM_ChunkPair);

void BM_MallocPair(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(kChunk);
    // Makes the pointer observable. Without it the compiler may drop the unused malloc and free
    // together and the loop would time nothing.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocPair);

// n chunks live at once, released in allocation order.
void BM_ChunkBatch(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  ChunkPool* pool = MAP_ChunkPoolCreate(g, 1024, kChunk);
  std::vector<void*> live(n);
  for (size_t i = 0; i < n; ++i) live[i] = MAP_ChunkAlloc(pool);  // grow outside the loop
  for (void* p : live) MAP_ChunkFree(p, pool);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) live[i] = MAP_ChunkAlloc(pool);
    benchmark::DoNotOptimize(live.data());
    for (void* p : live) MAP_ChunkFree(p, pool);
  }
  // One iteration handles n chunks, so the count is scaled by n to keep the rate per chunk, as in
  // BM_ChunkPair.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  MAP_MemGroupDestroy(g);
}
BENCHMARK(BM_ChunkBatch)->Arg(1000)->Arg(60000);

void BM_MallocBatch(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<void*> live(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) live[i] = std::malloc(kChunk);
    benchmark::DoNotOptimize(live.data());
    for (void* p : live) std::free(p);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_MallocBatch)->Arg(1000)->Arg(60000);

// A group per round: n zero-filled arrays, then one destroy.
void BM_MemGroupAllocDestroy(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(MAP_MemAlloc(g, 64, 1));
    MAP_MemGroupDestroy(g);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MemGroupAllocDestroy)->Arg(100)->Arg(10000);

// Counterpart of BM_MemGroupAllocDestroy. It uses calloc because the group's arrays are
// zero-filled too, and it keeps every pointer because each block needs its own free. The pointer
// vector is allocated before the loop and stays out of the timing.
void BM_MallocFreeMany(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<void*> live(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      live[i] = std::calloc(1, 64);
      benchmark::DoNotOptimize(live[i]);
    }
    for (void* p : live) std::free(p);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_MallocFreeMany)->Arg(100)->Arg(10000);

// Records: a 32-bit key and a 32-bit value; the mapper keys on the first.
struct Record {
  // The key must stay first and 4 bytes wide: the compare callbacks copy exactly 4 bytes, and the
  // mapper is told to key on position 0.
  int32_t key, value;
};

// Keys are i * 7 + 3 (3, 10, 17, up to 6996 for n = 1000), so they are distinct and have gaps
// between them. They are shuffled before use, so insertion is not in sorted order; value records
// the position in that order.
std::vector<Record> Records(size_t n) {
  std::mt19937 rng(42);
  std::vector<Record> out(n);
  std::vector<int32_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = static_cast<int32_t>(i * 7 + 3);
  std::shuffle(keys.begin(), keys.end(), rng);
  for (size_t i = 0; i < n; ++i) out[i] = {keys[i], static_cast<int32_t>(i)};
  return out;
}

// Returns every stored key once, shuffled with another seed so that lookups do not follow
// insertion order. Every probe is therefore a hit; the find benchmarks do not time misses.
std::vector<int32_t> Probes(const std::vector<Record>& records) {
  std::vector<int32_t> out;
  for (const Record& r : records) out.push_back(r.key);
  std::shuffle(out.begin(), out.end(), std::mt19937(7));
  return out;
}

// Generic: reads the slot offset from the record.
int32_t CompareKey(KeySubContext* c) {
  int32_t want, have;
  std::memcpy(&want, c->SearchData, 4);
  std::memcpy(&have, MAP_ContextKeyData(c, 0), 4);
  // Compares instead of subtracting, since want - have can overflow for keys far apart. A negative
  // result means the searched key sorts before the stored one.
  return want < have ? -1 : want > have ? 1 : 0;
}

// Knows the layout: with one key the slot always follows the 4-byte header.
int32_t CompareKeyOneSlot(KeySubContext* c) {
  int32_t want, have;
  std::memcpy(&want, c->SearchData, 4);
  // The fixed 4 ties this callback to mappers created with a single key, as BuildMapper does; a
  // mapper with more keys needs CompareKey.
  std::memcpy(&have, static_cast<const uint8_t*>(c->Row[c->Context.Position]) + 4, 4);
  return want < have ? -1 : want > have ? 1 : 0;
}

// Inserts the records one at a time in their shuffled order. The caller owns the result and must
// pass it to MAP_MapperDestroy.
Mapper* BuildMapper(const std::vector<Record>& records, MAP_CompareCallback compare = CompareKeyOneSlot) {
  const KeyDesc key{0, compare};
  auto n = static_cast<uint32_t>(records.size());
  Mapper* m = MAP_MapperCreate(nullptr, n, 0, 1024, sizeof(Record), 1, &key);
  for (const Record& r : records) {
    KeyInfo info{sizeof r, &r};
    MAP_MapperInsert(nullptr, m, &info);
  }
  return m;
}

void BM_MapperInsert(benchmark::State& state) {
  const auto records = Records(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Mapper* m = BuildMapper(records);
    benchmark::DoNotOptimize(m->Mappings);
    // Teardown is timed along with the insertions. The std::map and vector versions match this, as
    // their containers are destroyed at the end of each iteration.
    MAP_MapperDestroy(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapperInsert)->Arg(1000)->Arg(10000);

void BM_StdMapInsert(benchmark::State& state) {
  const auto records = Records(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::map<int32_t, int32_t> m;
    for (const Record& r : records) m.emplace(r.key, r.value);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdMapInsert)->Arg(1000)->Arg(10000);

void BM_SortedVectorInsert(benchmark::State& state) {
  const auto records = Records(static_cast<size_t>(state.range(0)));
  auto less = [](const Record& a, const Record& b) { return a.key < b.key; };
  for (auto _ : state) {
    std::vector<Record> v;
    // Reserving up front leaves only the search and the shifting of later elements to be timed,
    // with no reallocation.
    v.reserve(records.size());
    for (const Record& r : records) {
      auto at = std::lower_bound(v.begin(), v.end(), r, less);
      // Skips a key already present, as std::map::emplace does. Records makes distinct keys, so
      // the check costs time but rejects nothing here.
      if (at == v.end() || at->key != r.key) v.insert(at, r);
    }
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortedVectorInsert)->Arg(1000)->Arg(10000);

void BM_MapperFind(benchmark::State& state) {
  const auto records = Records(static_cast<size_t>(state.range(0)));
  const auto probes = Probes(records);
  Mapper* m = BuildMapper(records);
  for (auto _ : state) {
    for (int32_t k : probes) benchmark::DoNotOptimize(MAP_MapperFind(m, &k, 0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
  MAP_MapperDestroy(m);
}
BENCHMARK(BM_MapperFind)->Arg(1000)->Arg(10000);

// Same as BM_MapperFind except for the callback, so the gap between the two is the cost of the
// generic slot lookup.
void BM_MapperFindGenericCompare(benchmark::State& state) {
  const auto records = Records(static_cast<size_t>(state.range(0)));
  const auto probes = Probes(records);
  Mapper* m = BuildMapper(records, CompareKey);
  for (auto _ : state) {
    for (int32_t k : probes) benchmark::DoNotOptimize(MAP_MapperFind(m, &k, 0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
  MAP_MapperDestroy(m);
}
BENCHMARK(BM_MapperFindGenericCompare)->Arg(1000)->Arg(10000);

void BM_StdMapFind(benchmark::State& state) {
  const auto records = Records(static_cast<size_t>(state.range(0)));
  const auto probes = Probes(records);
  std::map<int32_t, int32_t> m;
  for (const Record& r : records) m.emplace(r.key, r.value);
  for (auto _ : state) {
    for (int32_t k : probes) benchmark::DoNotOptimize(m.find(k));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}
BENCHMARK(BM_StdMapFind)->Arg(1000)->Arg(10000);

void BM_SortedVectorFind(benchmark::State& state) {
  auto records = Records(static_cast<size_t>(state.range(0)));
  // Must come before the sort: Probes shuffles from the record order, so sorting first would give
  // a different lookup order from the other find benchmarks.
  const auto probes = Probes(records);
  auto less = [](const Record& a, const Record& b) { return a.key < b.key; };
  std::sort(records.begin(), records.end(), less);
  for (auto _ : state) {
    for (int32_t k : probes) {
      // The 0 is a filler, because less looks only at the key.
      auto at = std::lower_bound(records.begin(), records.end(), Record{k, 0}, less);
      // The end test comes first because at cannot be dereferenced when every key is below k.
      benchmark::DoNotOptimize(at != records.end() && at->key == k ? &*at : nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}
BENCHMARK(BM_SortedVectorFind)->Arg(1000)->Arg(10000);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace. It also handles the
// --benchmark_filter option.
BENCHMARK_MAIN();

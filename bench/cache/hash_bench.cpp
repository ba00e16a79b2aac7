// The export cache's hashing speed: a file's SHA-256 as a hit checks its
// inputs and outputs (HashFile, from the page cache), and of bytes in memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cache/hash.h"

namespace {

const std::string& Bytes() {
  static const std::string bytes = [] {
    std::string b(256u << 20, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
    return b;
  }();
  return bytes;
}

void BM_HashBytes(benchmark::State& state) {
  const std::string& b = Bytes();
  for (auto _ : state) benchmark::DoNotOptimize(host::cache::HashBytes(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_HashBytes)->Unit(benchmark::kMillisecond);

void BM_HashFile(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() / ("hash_bench-" + std::to_string(getpid()))).string();
  std::ofstream(path, std::ios::binary) << Bytes();
  for (auto _ : state) benchmark::DoNotOptimize(host::cache::HashFile(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Bytes().size()));
  std::remove(path.c_str());
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

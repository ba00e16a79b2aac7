// The cost of replacing a file whole: an OutputFile (temporary file, fsync,
// rename) against writing the same bytes in place with stdio, for the sizes of
// typical .mot and .MSK outputs. The difference is the price of the promise
// that a failed run leaves the old file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/output_file.h"

namespace fs = std::filesystem;

namespace {

fs::path Folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("output_bench_" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void InPlace(benchmark::State& state) {
  const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  const std::string target = (Folder() / "in_place.mot").string();
  for (auto _ : state) {
    std::FILE* f = std::fopen(target.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Replaced(benchmark::State& state) {
  const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
  const std::string target = (Folder() / "replaced.mot").string();
  for (auto _ : state) {
    platform::OutputFile out;
    if (!out.Open(target) || !out.Write(bytes.data(), bytes.size()) || !out.Commit()) {
      state.SkipWithError(out.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(InPlace)->Arg(30 << 10)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(Replaced)->Arg(30 << 10)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Folder());
  return 0;
}

// Scene loading and presentation: reading a native JSON scene, validating it,
// and building the host objects, for grid meshes of growing size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/host_scene.h"
#include "grid_scene.h"
#include "host/scene_loader.h"
#include "split.h"

namespace {

using bench_host::Grid;

// Names the scene file by process id and k and writes it only when it isn't there yet, so the load
// and save benchmarks share one file per size. The file stays behind after a benchmark; main
// removes it. A failed save ends the whole program, because no benchmark state is at hand to
// report it through.
std::string TempScene(int k) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("host_bench_" + std::to_string(getpid()) + "_" + std::to_string(k) + ".json"))
                         .string();
  if (!std::filesystem::exists(path)) {
    std::string e = host::SaveJsonScene(Grid(k), path);
    if (!e.empty()) std::abort();
  }
  return path;
}

void BM_LoadJsonScene(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::string path = TempScene(k);
  const auto bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    host::LoadResult r = host::LoadJsonScene(path);
    if (!r.scene) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r);
  }
  // Iterations times the file size, so the reported rate is bytes of JSON read per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["faces"] = 2.0 * k * k;
  // A k x k grid has 2 k^2 triangles, 180,000 for k = 300. The invariant-rate flag multiplies this
  // per-iteration count by the iterations, so it isn't multiplied here.
  state.counters["faces/s"] = benchmark::Counter(2.0 * k * k, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadJsonScene)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_SaveJsonScene(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  host::SceneData s = Grid(k);
  // The suffix keeps the saves off the file that BM_LoadJsonScene reads.
  const std::string path = TempScene(k) + ".out";
  for (auto _ : state) {
    std::string e = host::SaveJsonScene(s, path);
    if (!e.empty()) state.SkipWithError(e.c_str());
  }
  // The size has to be taken before the file is removed on the next line.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
  std::filesystem::remove(path);
}
BENCHMARK(BM_SaveJsonScene)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_ValidateAndPresent(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const host::SceneData s = Grid(k);
  for (auto _ : state) {
    host::HostScene scene(s);  // validates, copies, builds the host objects
    benchmark::DoNotOptimize(scene.node(0));
  }
  state.counters["faces/s"] = benchmark::Counter(2.0 * k * k, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ValidateAndPresent)->Arg(300)->Unit(benchmark::kMillisecond);

// Splitting a node too large for one .MSK object: the 1 M-vertex grid (999 x
// 999 quads, 2 M faces), with vertex normals written (range 1) and without.
void BM_SplitLargeMesh(benchmark::State& state) {
  const host::SceneData grid = Grid(999);
  // A copy of the limits, so that normalsWritten can be set for this run alone.
  host::SplitLimits limits = *host::SplitLimitsFor("MSK");
  limits.normalsWritten = state.range(0) != 0;
  size_t parts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration splits a fresh copy of the grid, made with the clock stopped so that copying
    // 2 M faces isn't counted.
    host::SceneData s = grid;
    state.ResumeTiming();
    const auto split = host::SplitLargeMeshes(s, limits);
    // An empty result counts as one part: no mesh was split. Otherwise the first entry belongs to
    // the grid, the scene's one mesh.
    parts = split.empty() ? 1 : split[0].parts;
    benchmark::DoNotOptimize(s);
  }
  state.counters["parts"] = static_cast<double>(parts);
  state.counters["faces/s"] =
      benchmark::Counter(static_cast<double>(grid.meshes[0].faces.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SplitLargeMesh)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // These sizes must cover each k passed to TempScene above, or its file is left in the temporary
  // folder. TempScene writes a missing file again before it is removed here, for example when a
  // filter left out the benchmarks that use it.
  for (int k : {30, 300}) std::filesystem::remove(TempScene(k));
  return 0;
}

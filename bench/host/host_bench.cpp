// Scene loading and presentation: reading a native JSON scene, validating it,
// and building the host objects, for grid meshes of growing size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "host/host_scene.h"
#include "host/scene_loader.h"

namespace {

// A k x k grid of quads (2 k^2 faces) with texture coordinates, under one node.
host::SceneData Grid(int k) {
  host::SceneData s;
  host::MeshData m;
  for (int y = 0; y <= k; ++y)
    for (int x = 0; x <= k; ++x) {
      m.verts.emplace_back(x * 0.37f, y * 0.91f, (x * y % 7) * 0.1f);
      m.tverts.emplace_back(x / float(k), y / float(k), 0.0f);
    }
  auto at = [k](int x, int y) { return static_cast<uint32_t>(y * (k + 1) + x); };
  for (int y = 0; y < k; ++y)
    for (int x = 0; x < k; ++x) {
      host::FaceData a, b;
      a.v[0] = at(x, y), a.v[1] = at(x + 1, y), a.v[2] = at(x + 1, y + 1);
      b.v[0] = at(x, y), b.v[1] = at(x + 1, y + 1), b.v[2] = at(x, y + 1);
      a.smGroup = b.smGroup = 1u << ((x + y) % 32);
      a.matId = b.matId = static_cast<uint16_t>(x % 4);
      m.faces.push_back(a);
      m.faces.push_back(b);
      m.tvFaces.push_back({a.v[0], a.v[1], a.v[2]});
      m.tvFaces.push_back({b.v[0], b.v[1], b.v[2]});
    }
  s.meshes.push_back(std::move(m));
  host::NodeData n;
  n.name = L"Grid";
  n.kind = host::NodeData::Kind::Mesh;
  n.mesh = 0;
  s.nodes.push_back(n);
  s.roots = {0};
  return s;
}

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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["faces"] = 2.0 * k * k;
  state.counters["faces/s"] = benchmark::Counter(2.0 * k * k, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoadJsonScene)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_SaveJsonScene(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  host::SceneData s = Grid(k);
  const std::string path = TempScene(k) + ".out";
  for (auto _ : state) {
    std::string e = host::SaveJsonScene(s, path);
    if (!e.empty()) state.SkipWithError(e.c_str());
  }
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (int k : {30, 300}) std::filesystem::remove(TempScene(k));
  return 0;
}

// ImportScene on generated UV spheres (triangles per second), and
// AssignSmoothingGroups alone on the welded mesh, beside the plain rule it
// speeds up (whose groups it must match). Run build/bin/import_bench.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/scene_loader.h"
#include "smoothing.h"
#include "smoothing_reference.h"

namespace {

namespace fs = std::filesystem;

// A UV sphere of `rings` x `segments` quads as OBJ text, with or without
// per-vertex normals; seam vertices repeated as exporters write them.
std::string SphereObj(int rings, int segments, bool normals) {
  std::string s = "o Sphere\n";
  char line[256];
  for (int r = 0; r <= rings; ++r)
    for (int k = 0; k <= segments; ++k) {
      // The remainder gives the last column (k = segments) the angle of column 0, so the seam's
      // two vertices get exactly the same coordinates. In the first and last rings all the
      // vertices of a ring fall on one pole.
      double th = M_PI * r / rings, ph = 2 * M_PI * (k % segments) / segments;
      double x = std::sin(th) * std::cos(ph), y = std::cos(th), z = std::sin(th) * std::sin(ph);
      std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", x, y, z);
      s += line;
      if (normals) {
        // On a unit sphere about the origin the position is also the normal. One vn follows each
        // v, so a vertex and its normal share an index.
        std::snprintf(line, sizeof line, "vn %.6f %.6f %.6f\n", x, y, z);
        s += line;
      }
    }
  // OBJ indices start at 1, and a ring holds segments + 1 vertices because of the repeated seam.
  // With 256 segments, at(1, 0) is 258.
  auto at = [&](int r, int k) { return r * (segments + 1) + k + 1; };
  for (int r = 0; r < rings; ++r)
    for (int k = 0; k < segments; ++k) {
      // Each quad is cut along a-c into the triangles a b c and a c d. Next to a pole two corners
      // of the quad coincide, so one of its triangles has no area; it is written all the same,
      // giving 2 * rings * segments faces in the text.
      int a = at(r, k), b = at(r, k + 1), c = at(r + 1, k + 1), d = at(r + 1, k);
      if (normals)
        std::snprintf(line, sizeof line, "f %d//%d %d//%d %d//%d\nf %d//%d %d//%d %d//%d\n", a, a, b, b, c, c, a, a, c,
                      c, d, d);
      else
        std::snprintf(line, sizeof line, "f %d %d %d\nf %d %d %d\n", a, b, c, a, c, d);
      s += line;
    }
  return s;
}

// The process id keeps runs side by side from sharing a file. The stream is a temporary, so the
// file is flushed and closed before the path is returned. The caller removes the file.
std::string WriteTemp(const std::string& name, const std::string& text) {
  fs::path file = fs::temp_directory_path() / ("import_bench_" + std::to_string(getpid()) + "_" + name);
  std::ofstream(file, std::ios::binary) << text;
  return file.string();
}

void BM_ImportObjSphere(benchmark::State& state) {
  const int rings = static_cast<int>(state.range(0));
  const bool normals = state.range(1) != 0;
  // Twice as many segments as rings: 128 rings give 65,536 triangles in the text, 512 give
  // 1,048,576. Writing the file stays outside the timed loop; reading it is part of each import.
  std::string file = WriteTemp("sphere.obj", SphereObj(rings, 2 * rings, normals));
  size_t faces = 0;
  for (auto _ : state) {
    host::LoadResult r = host::ImportScene(file, {});
    if (!r.scene) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    // Counted from the imported mesh rather than from the generated text, so the rate follows what
    // the importer kept.
    faces = r.scene->meshes.at(0).faces.size();
    benchmark::DoNotOptimize(r);
  }
  fs::remove(file);
  state.counters["triangles"] = static_cast<double>(faces);
  // kIsRate only divides by the time, so the total over all iterations is worked out here.
  state.counters["triangles/s"] =
      benchmark::Counter(static_cast<double>(faces) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// The second argument turns the vn lines on (1) or off (0).
BENCHMARK(BM_ImportObjSphere)->Args({128, 1})->Args({128, 0})->Args({512, 1})->Unit(benchmark::kMillisecond);

// The welded sphere mesh of `rings`, with faces as index triples.
struct WeldedSphere {
  host::MeshData mesh;
  // In the order of mesh.faces, with the same vertex indices.
  std::vector<std::array<uint32_t, 3>> faces;
  std::vector<uint8_t> none;  // no corner normals: the angle rule measures every face pair
};

// Gets the mesh by a real import of the generated text. The faces are appended, so `out` must come
// in empty. On failure `error` is set and `out` is left as it was.
bool LoadSphere(int rings, WeldedSphere* out, std::string* error) {
  std::string file = WriteTemp("sphere_s.obj", SphereObj(rings, 2 * rings, true));
  host::LoadResult r = host::ImportScene(file, {});
  fs::remove(file);
  if (!r.scene) {
    *error = r.error;
    return false;
  }
  out->mesh = r.scene->meshes.at(0);
  for (const auto& f : out->mesh.faces) out->faces.push_back({f.v[0], f.v[1], f.v[2]});
  // One zero flag per face, so the array must be sized after the faces are filled in.
  out->none.assign(out->faces.size(), 0);
  return true;
}

// Times one of the two rules on the same mesh, chosen at compile time by kReference. Both rules
// run once before the clock starts, and if their groups differ the benchmark is reported as an
// error instead of a time. The angle of 45.0 must be the same in all the calls, or the comparison
// and the two timings no longer concern the same work.
template <bool kReference>
void SmoothingGroups(benchmark::State& state) {
  WeldedSphere s;
  std::string error;
  if (!LoadSphere(static_cast<int>(state.range(0)), &s, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const host::import::SmoothingMesh mesh{s.mesh.verts, s.faces, {}, s.none};
  if (host::import::AssignSmoothingGroups(mesh, 45.0) != smoothing_reference::AssignSmoothingGroups(mesh, 45.0)) {
    state.SkipWithError("the fast rule's groups differ from the plain rule's");
    return;
  }
  for (auto _ : state) {
    auto groups = kReference ? smoothing_reference::AssignSmoothingGroups(mesh, 45.0)
                             : host::import::AssignSmoothingGroups(mesh, 45.0);
    benchmark::DoNotOptimize(groups.data());
  }
  state.counters["triangles/s"] = benchmark::Counter(
      static_cast<double>(s.faces.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_SmoothingGroups(benchmark::State& state) { SmoothingGroups<false>(state); }
void BM_SmoothingGroupsPlainRule(benchmark::State& state) { SmoothingGroups<true>(state); }
BENCHMARK(BM_SmoothingGroupsPlainRule)->Arg(512)->Unit(benchmark::kMillisecond);
// The same size as the plain rule's run, so that the two rates can be compared directly.
BENCHMARK(BM_SmoothingGroups)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

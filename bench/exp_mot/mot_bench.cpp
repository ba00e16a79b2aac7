// exp_mot: the export against the literal linear split scan, the line formatter
// against snprintf, and the throughput and peak memory of a large scene.
//
//   exp_mot_bench [--quick]
//
// 1. Split: single-node grid scenes of about 4,000, 16,000 and 65,000 vertices
//    whose quads each carry their own texture coordinates, so that every inner
//    vertex gets four (u, v) pairs. Each scene is exported with the exporter's
//    hashed split and with the literal scan (literal_split.h); the two files
//    must be byte-identical. --quick skips the literal scan at 65,000 vertices.
// 2. Formatting: vertex lines through FormatVertexLine and through snprintf.
// 3. Throughput: about 1 million triangles over 250 nodes, MB/s of .mot written
//    and the process's peak memory before and after the export.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "format_facts/object_text.h"
#include "exp_mot/exp_mot.h"
#include "host/host_scene.h"
#include "literal_split.h"
#include "platform/hooks.h"

namespace {

using namespace exp_mot;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// An n x n grid of quads (two triangles each) in the plane z = 0, with four
// texture vertices per quad, set inside the quad's own cell of the texture.
host::MeshData Grid(int n, float x0, float y0) {
  host::MeshData m;
  const int side = n + 1;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) m.verts.push_back({x0 + static_cast<float>(x) * 0.5f, y0 + static_cast<float>(y) * 0.25f, 0});
  const float cell = 1.0f / static_cast<float>(n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const uint32_t a = static_cast<uint32_t>(y * side + x), b = a + 1, c = a + static_cast<uint32_t>(side) + 1,
                     d = a + static_cast<uint32_t>(side);
      const uint32_t t = static_cast<uint32_t>(m.tverts.size());
      const float u0 = (static_cast<float>(x) + 0.1f) * cell, u1 = (static_cast<float>(x) + 0.9f) * cell;
      const float v0 = (static_cast<float>(y) + 0.1f) * cell, v1 = (static_cast<float>(y) + 0.9f) * cell;
      m.tverts.push_back({u0, v0, 0});
      m.tverts.push_back({u1, v0, 0});
      m.tverts.push_back({u1, v1, 0});
      m.tverts.push_back({u0, v1, 0});
      host::FaceData f1, f2;
      f1.v[0] = a, f1.v[1] = b, f1.v[2] = c;
      f2.v[0] = a, f2.v[1] = c, f2.v[2] = d;
      m.faces.push_back(f1);
      m.faces.push_back(f2);
      m.tvFaces.push_back({t, t + 1, t + 2});
      m.tvFaces.push_back({t, t + 2, t + 3});
    }
  return m;
}

host::SceneData SceneOf(int nodes, int n) {
  host::SceneData s;
  host::MaterialData skin;
  skin.name = L"Skin";
  skin.requirements = 0x10;  // texture coordinates
  skin.transparencyType = 3;
  s.materials.push_back(skin);
  for (int i = 0; i < nodes; ++i) {
    s.meshes.push_back(Grid(n, static_cast<float>(i % 16) * 40.0f, static_cast<float>(i / 16) * 40.0f));
    host::NodeData node;
    node.name = L"Tile" + std::to_wstring(i);
    node.kind = host::NodeData::Kind::Mesh;
    node.mesh = i;
    node.material = 0;
    s.nodes.push_back(node);
    s.roots.push_back(i);
  }
  return s;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Timing {
  double wall = 1e30, cpu = 1e30;
};

// Exports the scene to `out`: the wall-clock and processor seconds DoExport took.
Timing TimeExport(host::HostScene& scene, const std::filesystem::path& out) {
  _MorvathExport exporter;
  const std::wstring name = platform::FromUtf8(out.string());
  const double c0 = CpuSeconds();
  auto t0 = Clock::now();
  int ok = exporter.DoExport(name.c_str(), scene.expInterface(), &scene.app(), TRUE, 0);
  auto t1 = Clock::now();
  const double c1 = CpuSeconds();
  if (!ok) std::fprintf(stderr, "Error: export to %s failed\n", out.c_str());
  return {Seconds(t0, t1), c1 - c0};
}

// The best of `runs` exports (the least disturbed by the rest of the machine).
Timing Best(host::HostScene& scene, const std::filesystem::path& out, int runs) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    Timing t = TimeExport(scene, out);
    best.wall = std::min(best.wall, t.wall);
    best.cpu = std::min(best.cpu, t.cpu);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("Usage: exp_mot_bench [--quick]\n");
      return 0;
    } else {
      std::fprintf(stderr, "Error: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const auto dir = std::filesystem::temp_directory_path() / ("exp_mot_bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  platform::SetMessageSink([](const platform::MessageBoxRequest& r) {
    std::fprintf(stderr, "%s: %s\n", platform::ToUtf8(r.caption).c_str(), platform::ToUtf8(r.text).c_str());
    return IDOK;
  });
  int status = 0;

  // ---- 3. Throughput first, so that the peak memory is this scene's alone.
  {
    const long before = PeakRssKiB();
    host::HostScene scene(SceneOf(250, 45));  // 250 x 2 x 45^2 = 1,012,500 triangles
    const long withScene = PeakRssKiB();
    const auto out = dir / "big.mot";
    const double t = Best(scene, out, 3).wall;
    const long after = PeakRssKiB();
    const double mb = static_cast<double>(std::filesystem::file_size(out)) / 1e6;
    std::printf("throughput: 250 nodes, 1012500 triangles: %.1f MB of .mot in %.3f s = %.0f MB/s\n", mb, t, mb / t);
    std::printf("peak memory: %ld KiB at start, %ld KiB with the scene, %ld KiB after the export (+%ld KiB)\n",
                before, withScene, after, after - withScene);
    std::filesystem::remove(out);
  }

  // ---- 1. Split search: hashed against the literal scan.
  // Processor time, so that other work on the machine does not blur the ratios.
  double hashed16 = 0, hashed65 = 0;
  for (int n : {63, 127, 255}) {
    host::HostScene scene(SceneOf(1, n));
    const int verts = (n + 1) * (n + 1);
    const auto fast = dir / "fast.mot", slow = dir / "slow.mot";
    motSplit = SplitByTexture;
    const double th = Best(scene, fast, 25).cpu;
    if (n == 127) hashed16 = th;
    if (n == 255) hashed65 = th;
    if (quick && n == 255) {
      std::printf("split %6d vertices, %6d faces: export %.4f s cpu (literal scan skipped)\n", verts, 2 * n * n, th);
      continue;
    }
    motSplit = bench_exp_mot::LiteralSplitByTexture;
    const double tl = TimeExport(scene, slow).cpu;
    motSplit = SplitByTexture;
    const bool same = ReadAll(fast) == ReadAll(slow);
    std::printf("split %6d vertices, %6d faces: export %.4f s cpu, with the literal scan %.3f s: %.0fx faster, "
                "output %s\n",
                verts, 2 * n * n, th, tl, tl / th, same ? "byte-identical" : "DIFFERENT");
    if (!same) status = 1;
  }
  std::printf("time(65,536 vertices) / time(16,384 vertices) = %.2f\n", hashed65 / hashed16);

  // ---- 2. Formatting: the vertex lines of 1 million entries.
  {
    std::vector<float> values(5 * 1000000);
    uint32_t x = 12345;
    for (float& v : values) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<float>(static_cast<int32_t>(x >> 8) % 200000) / 137.0f;
    }
    char line[kMotLineMax];
    size_t bytesFast = 0, bytesC = 0;
    auto t0 = Clock::now();
    for (size_t i = 0; i < values.size(); i += 5) bytesFast += FormatVertexLine(line, &values[i], &values[i + 3], nullptr);
    auto t1 = Clock::now();
    for (size_t i = 0; i < values.size(); i += 5) {
      int n = std::snprintf(line, sizeof line, MOT_FMT_VERTEX_UV, static_cast<double>(values[i]),
                            static_cast<double>(values[i + 1]), static_cast<double>(values[i + 2]),
                            static_cast<double>(values[i + 3]), static_cast<double>(values[i + 4]));
      bytesC += static_cast<size_t>(n);
    }
    auto t2 = Clock::now();
    char other[kMotLineMax];
    for (size_t i = 0; i < values.size(); i += 5) {
      size_t a = FormatVertexLine(line, &values[i], &values[i + 3], nullptr);
      int b = std::snprintf(other, sizeof other, MOT_FMT_VERTEX_UV, static_cast<double>(values[i]),
                            static_cast<double>(values[i + 1]), static_cast<double>(values[i + 2]),
                            static_cast<double>(values[i + 3]), static_cast<double>(values[i + 4]));
      if (a != static_cast<size_t>(b) || std::memcmp(line, other, a) != 0) bytesC = 0;  // marks a difference
    }
    std::printf("formatting 1,000,000 vertex lines with u and v: fast %.3f s, snprintf %.3f s (%.1fx)%s\n",
                Seconds(t0, t1), Seconds(t1, t2), Seconds(t1, t2) / Seconds(t0, t1),
                bytesFast == bytesC ? ", lines byte-identical" : ", LINES DIFFER");
    if (bytesFast != bytesC) status = 1;
  }

  std::filesystem::remove_all(dir);
  return status;
}

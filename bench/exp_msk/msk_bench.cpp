// exp_msk export speed, in one run:
//  1. single-node scenes of about 4,000, 16,000 and 65,000 vertices with texture
//     seams and smoothing groups, normals on: the export with the hash indexes,
//     and the export with the plain scans of the slot search and the normal
//     registration (kept here as the reference); both files must be identical;
//  2. about 1 million triangles over many nodes: MB/s of .MSK written and the
//     peak memory of the export;
//  3. the same scene exported as scenehost does (outputs through the
//     platform's transactions): alone, with the summary's counts taken from
//     the bytes as they are written, and followed by a second reading of the
//     written file for the same counts (the reference).
//
// Usage: exp_msk_bench [output directory]   (default: the system's temporary directory)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "exp_msk/msk.h"
#include "formats/formats.h"
#include "frame/plugin.h"
#include "host/host_scene.h"
#include "platform/hooks.h"

namespace {

using namespace exp_msk;

namespace fs = std::filesystem;
using host::FaceData;
using host::MeshData;
using host::NodeData;
using host::SceneData;

// ---- The plain scans ----------------------------------------------------------

void* PlainBegin(uint32_t) { return nullptr; }
int PlainFind(void*, const VertexSlot* slots, int n, const VertexSlot& key) {
  for (int s = 0; s < n; ++s) {
    const VertexSlot& t = slots[s];
    if (t.used && t.u == key.u && t.v == key.v && t.colour == key.colour && t.normal == key.normal &&
        t.vertex == key.vertex)
      return s;
  }
  return -1;
}
void PlainAdded(void*, const VertexSlot*, int) {}
void PlainEnd(void*) {}
const SlotSearch kPlainSearch = {PlainBegin, PlainFind, PlainAdded, PlainEnd};

uint32_t PlainRegister(NormalGroup* const* heads, int nv, NormalGroup** table) {
  uint32_t n = 0;
  for (int v = 0; v < nv; ++v)
    for (NormalGroup* g = heads[v]; g; g = g->next) {
      uint32_t i = 0;
      for (; i < n; ++i)
        if (table[i]->count == g->count && std::memcmp(table[i]->faces, g->faces, g->count * sizeof(uint16_t)) == 0)
          break;
      if (i == n) table[n++] = g;
      g->normal = static_cast<uint16_t>(i);
    }
  return n;
}

// ---- Scenes -------------------------------------------------------------------

// `rows` separate strips of `length` quads (two triangles each): vertices and
// faces in about equal numbers, so a node of 65,000 vertices keeps within the
// 65535 faces of one max object. Texture coordinates break at every eighth
// column (a seam: the faces on its right use their own coordinates), smoothing
// groups change every 64 columns and by row, and every 97th quad is unsmoothed.
// Each smooth vertex is a normal of its own, so the splits are kept few enough
// for the distinct normals to stay within the 65536 of 16-bit indices.
MeshData Strips(int rows, int length) {
  MeshData m;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c <= length; ++c) {
      m.verts.push_back({float(c), float(2 * r), 0});
      m.verts.push_back({float(c), float(2 * r + 1), 0.25f * float(c % 3)});
      const float u = float(c % 8) / 8.0f;
      m.tverts.push_back({u, 0, 0});
      m.tverts.push_back({u, 1, 0});
      m.tverts.push_back({1, 0, 0});  // the same vertices on the left side of a seam
      m.tverts.push_back({1, 1, 0});
    }
  }
  const auto base = [&](int r, int c) { return static_cast<uint32_t>(r * 2 * (length + 1) + 2 * c); };
  const auto tbase = [&](int r, int c) { return static_cast<uint32_t>(r * 4 * (length + 1) + 4 * c); };
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < length; ++c) {
      const uint32_t a = base(r, c), b = base(r, c + 1);
      const uint32_t ta = tbase(r, c), tb = tbase(r, c + 1) + ((c + 1) % 8 == 0 ? 2 : 0);
      const uint32_t smooth = (c + 7 * r) % 97 == 0 ? 0 : 1u << ((c / 64 + r) % 4);
      FaceData f1, f2;
      f1.v[0] = a, f1.v[1] = b, f1.v[2] = a + 1, f1.smGroup = smooth;
      f2.v[0] = a + 1, f2.v[1] = b, f2.v[2] = b + 1, f2.smGroup = smooth;
      m.faces.push_back(f1);
      m.faces.push_back(f2);
      m.tvFaces.push_back({ta, tb, ta + 1});
      m.tvFaces.push_back({ta + 1, tb, tb + 1});
    }
  return m;
}

// A w x h grid of quads.
MeshData Grid(int w, int h, float dx) {
  MeshData m;
  for (int y = 0; y <= h; ++y)
    for (int x = 0; x <= w; ++x) {
      m.verts.push_back({dx + float(x), float(y), float((x * y) % 5)});
      m.tverts.push_back({float(x) / float(w), float(y) / float(h), 0});
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t a = static_cast<uint32_t>(y * (w + 1) + x), b = a + 1, c = a + static_cast<uint32_t>(w) + 1,
                     d = c + 1;
      FaceData f1, f2;
      f1.v[0] = a, f1.v[1] = b, f1.v[2] = c, f1.smGroup = 1u << ((x / 8) % 3), f1.matId = static_cast<uint16_t>(y % 2);
      f2.v[0] = c, f2.v[1] = b, f2.v[2] = d, f2.smGroup = f1.smGroup, f2.matId = f1.matId;
      m.faces.push_back(f1);
      m.faces.push_back(f2);
      m.tvFaces.push_back({a, b, c});
      m.tvFaces.push_back({c, b, d});
    }
  return m;
}

SceneData Scene(std::vector<MeshData> meshes) {
  SceneData s;
  s.fileName = L"bench.max";
  s.filePath = L"C:\\bench\\bench.max";
  host::MaterialData mat;
  mat.name = L"textured";
  mat.requirements = 0x10;
  s.materials.push_back(mat);
  for (size_t i = 0; i < meshes.size(); ++i) {
    NodeData n;
    n.name = L"node" + std::to_wstring(i);
    n.kind = NodeData::Kind::Mesh;
    n.mesh = static_cast<int>(i);
    n.material = 0;
    s.roots.push_back(static_cast<int>(i));
    s.nodes.push_back(n);
  }
  s.meshes = std::move(meshes);
  return s;
}

// ---- Running ------------------------------------------------------------------

double ExportSeconds(host::HostScene& scene, const fs::path& out) {
  _MorvathExport exporter;
  const std::wstring name = platform::FromUtf8(out.string());
  const auto t0 = std::chrono::steady_clock::now();
  const int ok = exporter.DoExport(name.c_str(), scene.expInterface(), &scene.app(), FALSE, 0);
  const auto t1 = std::chrono::steady_clock::now();
  if (ok != 1) std::fprintf(stderr, "Error: export to %s failed\n", out.string().c_str());
  return std::chrono::duration<double>(t1 - t0).count();
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An export through the platform's output transactions, committed; with
// `count`, the first output's bytes go to a counts-only reader as they are
// written. Seconds, and the sub-objects counted.
std::pair<double, size_t> TransactionalExport(host::HostScene& scene, const fs::path& out, bool count) {
  formats::ReadOptions options;
  options.countsOnly = true;
  options.maxFindings = 0;
  formats::TextReader reader(formats::Format::Msk, options);
  if (count)
    platform::SetOutputBytesObserver([&reader](size_t output, const std::string&, uint64_t, std::string_view bytes) {
      if (output == 0) reader.Feed(bytes);
    });
  _MorvathExport exporter;
  const std::wstring name = platform::FromUtf8(out.string());
  const auto t0 = std::chrono::steady_clock::now();
  platform::BeginOutputs();
  const int ok = exporter.DoExport(name.c_str(), scene.expInterface(), &scene.app(), FALSE, 0);
  std::string error;
  if (ok != 1 || !platform::CommitOutputs(error)) std::fprintf(stderr, "Error: export to %s failed %s\n", out.string().c_str(), error.c_str());
  const size_t counted = count ? reader.Finish().meshes.size() : 0;
  const auto t1 = std::chrono::steady_clock::now();
  platform::SetOutputBytesObserver({});
  return {std::chrono::duration<double>(t1 - t0).count(), counted};
}

// The counts of a written file, read again from the disk.
size_t ReadBackCounts(const fs::path& p) {
  formats::ReadOptions options;
  options.countsOnly = true;
  options.maxFindings = 0;
  formats::TextReader reader(formats::Format::Msk, options);
  std::ifstream in(p, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    reader.Feed(std::string_view(block.data(), static_cast<size_t>(in.gcount())));
  return reader.Finish().meshes.size();
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || argv[1][0] == '-'))) {
    std::printf("Usage: exp_msk_bench [output directory]\n");
    return argc == 2 && std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  const fs::path dir = argc == 2 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  platform::SetMessageSink([](const platform::MessageBoxRequest& r) {
    if (r.text == L"Output vertex normals?") return IDYES;
    if (r.caption == L"MSK Export Error") std::fprintf(stderr, "Error: %s\n", platform::ToUtf8(r.text).c_str());
    return IDOK;
  });
  int status = 0;

  std::printf("single node, normals on      verts   faces   export ms   plain scans ms   speed-up\n");
  double previous = 0;
  const struct {
    int rows, length;
  } sizes[] = {{40, 50}, {64, 126}, {118, 262}};
  for (const auto& s : sizes) {
    host::HostScene scene(Scene({Strips(s.rows, s.length)}));
    // Both exports write the same path, so that the files can be identical.
    const fs::path out = dir / "msk_bench_single.MSK";
    double best = 1e30;
    for (int i = 0; i < 5; ++i) best = std::min(best, ExportSeconds(scene, out));
    const std::string fast = Read(out);
    SetSlotSearch(&kPlainSearch);
    SetNormalRegistrar(PlainRegister);
    const double reference = ExportSeconds(scene, out);
    SetSlotSearch(nullptr);
    SetNormalRegistrar(nullptr);
    const bool same = fast == Read(out) && !fast.empty();
    if (!same) status = 1;
    fs::remove(out);
    const MeshData& m = scene.data().meshes[0];
    std::printf("%28s %8zu %7zu %11.2f %16.1f %9.0fx%s\n", "", m.verts.size(), m.faces.size(), best * 1e3,
                reference * 1e3, reference / best, same ? "" : "   FILES DIFFER");
    if (previous > 0) std::printf("%28s time ratio to the previous size: %.2f\n", "", best / previous);
    previous = best;
  }

  {
    std::vector<MeshData> meshes;
    for (int i = 0; i < 488; ++i) meshes.push_back(Grid(32, 32, float(i % 40) * 40));
    host::HostScene scene(Scene(std::move(meshes)));
    size_t faces = 0;
    for (const MeshData& m : scene.data().meshes) faces += m.faces.size();
    const fs::path out = dir / "msk_bench_many.MSK";
    const long before = PeakRssKiB();
    double best = 1e30;
    for (int i = 0; i < 3; ++i) best = std::min(best, ExportSeconds(scene, out));
    const long after = PeakRssKiB();
    const double mb = double(fs::file_size(out)) / 1e6;
    std::printf("many nodes: %zu nodes, %zu triangles, %.1f MB written in %.3f s: %.1f MB/s; "
                "peak RSS %.1f MiB (%.1f MiB above the scene alone)\n",
                scene.data().nodes.size(), faces, mb, best, mb / best, double(after) / 1024,
                double(after - before) / 1024);

    // The summary's counts: taken as the bytes are written, against reading
    // the file again. Medians of 5, the three kinds taking turns.
    std::vector<double> alone, counted, reread;
    size_t by_counting = 0, by_reading = 0;
    for (int i = 0; i < 5; ++i) {
      alone.push_back(TransactionalExport(scene, out, false).first);
      const auto [t, n] = TransactionalExport(scene, out, true);
      counted.push_back(t);
      by_counting = n;
      const auto [u, ignored] = TransactionalExport(scene, out, false);
      (void)ignored;
      const auto r0 = std::chrono::steady_clock::now();
      by_reading = ReadBackCounts(out);
      reread.push_back(u + std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double a = median(alone), c = median(counted), r = median(reread);
    if (by_counting != by_reading || by_counting == 0) status = 1;
    std::printf("summary counts (exports as scenehost runs them, medians of 5): export alone %.3f s; "
                "counted as written %.3f s (%+.1f %%); export then read back %.3f s (%+.1f %%); %zu sub-objects both ways%s\n",
                a, c, 100 * (c - a) / a, r, 100 * (r - a) / a, by_counting, by_counting == by_reading ? "" : " - COUNTS DIFFER");
    fs::remove(out);
  }
  platform::SetMessageSink({});
  return status;
}

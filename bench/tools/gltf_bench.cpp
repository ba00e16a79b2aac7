// mobtool gltf on a large .mob: the glb streamed to its output file as it is
// made (what mobtool does) against the same glb built whole in memory first
// and then written (the reference: a buffer that grows with the file), and
// against writing the same number of bytes from a buffer made beforehand (the
// writing floor). One run prints all three, best of --runs.
//
//   gltf_bench [--mob-mb N] [--dir DIR] [--runs N]
//
// Generates an object text and converts it with mot2mob into a .mob of about
// N MB (default 116). Each figure includes loading the .mob.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "generate_mot.h"
#include "mobtool.h"

#ifndef MOT2MOB_PATH
#error "MOT2MOB_PATH must name the program"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <typename F>
double Best(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    if (!f()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

std::optional<mobtool::Loaded> LoadMob(const std::string& path) {
  std::string error;
  auto loaded = mobtool::Load(path, formats::Format::Mob, true, error);
  if (!loaded) std::fprintf(stderr, "gltf_bench: %s\n", error.c_str());
  return loaded;
}

bool Write(const std::string& out, std::string_view bytes) {
  uint64_t n = 0;
  std::string error;
  return mobtool::WriteOutput(out, [&](const mobtool::ByteSink& sink) { return sink(bytes); }, n, error) == mobtool::kOk;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mob_mb = 116;
  int runs = 3;
  std::string dir = fs::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--mob-mb") mob_mb = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--dir") dir = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: gltf_bench [--mob-mb N] [--dir DIR] [--runs N]\n");
      return 2;
    }
  }
  const fs::path work = fs::path(dir) / ("gltf_bench_" + std::to_string(getpid()));
  fs::create_directories(work);
  const std::string base = (work / "records").string();
  {
    std::FILE* f = std::fopen((base + ".mot").c_str(), "wb");
    if (!f) return 2;
    generate::Options options;
    options.targetBytes = mob_mb * 1000000 * 185 / 100;  // object text is about 1.85 times its .mob
    options.seed = 77;
    generate::GenerateObjectText(f, options);
    if (std::fclose(f) != 0) return 2;
  }
  if (std::system(("'" MOT2MOB_PATH "' '" + base + "' > /dev/null").c_str()) != 0) return 2;
  fs::remove(base + ".mot");
  const std::string mob = base + ".mob", glb = (work / "out.glb").string();
  const mobtool::GltfOptions options;
  uint64_t glb_bytes = 0;

  const double streamed = Best(runs, [&] {
    auto file = LoadMob(mob);
    if (!file) return false;
    std::string error;
    return mobtool::WriteOutput(
               glb, [&](const mobtool::ByteSink& sink) { return mobtool::WriteGlb(*file, options, sink).written; },
               glb_bytes, error) == mobtool::kOk;
  });
  const double whole = Best(runs, [&] {
    auto file = LoadMob(mob);
    if (!file) return false;
    mobtool::GltfResult r = mobtool::BuildGlb(*file, options);
    return Write(glb, r.glb);
  });
  const std::string same(glb_bytes, 'g');
  const double mob_size = static_cast<double>(fs::file_size(mob));
  const double floor = Best(runs, [&] { return LoadMob(mob) && Write(glb, same); });
  fs::remove_all(work);
  if (streamed < 0 || whole < 0 || floor < 0) return 2;
  std::printf(".mob %.1f MB -> .glb %.1f MB, best of %d\n", mob_size / 1e6,
              static_cast<double>(glb_bytes) / 1e6, runs);
  std::printf("  streamed (mobtool gltf)        %7.3f s\n", streamed);
  std::printf("  built whole, then written      %7.3f s   streamed is %.2fx faster (the aim: at least 2)\n", whole,
              whole / streamed);
  std::printf("  load + write as many bytes     %7.3f s   streamed is %.2fx this floor\n", floor, streamed / floor);
  return 0;
}

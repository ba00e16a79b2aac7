// JSON scene loading, side by side: the loader before its simdjson form (the
// file read whole, nlohmann-json's DOM, then the typed readers over it; kept
// as the document reader that describes refused scenes) and LoadJsonScene,
// on one large scene file. Each load runs in a process of its own, so that its
// peak resident memory (the child's maximum RSS) is its own.
//
//   json_load_bench [--faces N] [--runs R] [FILE]
//
// Without FILE a grid scene of N faces (default 1,200,000, about 165 MB) is
// written to the temporary folder first and removed afterwards.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "grid_scene.h"
#include "host/scene_loader.h"
#include "scene_json_internal.h"

namespace {

using bench_host::Grid;

// The loader as it was: the whole file, then the document reader.
host::LoadResult DocumentReader(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return host::scene_json::LoadDom(file, std::move(text));
}

struct Run {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
  size_t faces = 0;
};

// Runs `work` (which returns a count, or -1 on failure) in a child; its wall
// time and maximum resident set size.
Run InChild(const std::function<long()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const long count = work();
    const size_t faces = count < 0 ? 0 : static_cast<size_t>(count);
    if (write(fds[1], &faces, sizeof faces) != sizeof faces) _exit(2);
    _exit(count < 0 ? 1 : 0);
  }
  close(fds[1]);
  Run run;
  if (read(fds[0], &run.faces, sizeof run.faces) != sizeof run.faces) run.faces = 0;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return {};
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peakKiB = usage.ru_maxrss;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  long faces = 1200000;
  int runs = 3;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--faces" && i + 1 < argc) {
      faces = std::atol(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a.rfind("-", 0) != 0 && file.empty()) {
      file = a;
    } else {
      std::fprintf(stderr, "usage: json_load_bench [--faces N] [--runs R] [FILE]\n");
      return 2;
    }
  }
  bool made = false;
  if (file.empty()) {
    file = (std::filesystem::temp_directory_path() / ("json_load_bench_" + std::to_string(getpid()) + ".json")).string();
    const int k = static_cast<int>(std::sqrt(static_cast<double>(faces) / 2) + 0.5);
    // Written by a child, so that the scene's memory is not this process's.
    Run written = InChild([&]() -> long {
      std::string e = host::SaveJsonScene(Grid(k), file);
      if (!e.empty()) std::fprintf(stderr, "%s\n", e.c_str());
      return e.empty() ? 0 : -1;
    });
    if (!written.ok) return 1;
    made = true;
  }
  const double mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  std::printf("scene file %s: %.1f MB\n", file.c_str(), mb);
  std::printf("%-28s %10s %10s %12s %12s\n", "loader", "seconds", "MB/s", "peak MB", "peak / file");
  double times[2] = {1e30, 1e30};
  const char* names[2] = {"nlohmann DOM (before)", "LoadJsonScene (simdjson)"};
  for (int which = 0; which < 2; ++which) {
    for (int r = 0; r < runs; ++r) {
      Run run = InChild([&]() -> long {
        host::LoadResult r = which == 0 ? DocumentReader(file) : host::LoadJsonScene(file);
        if (!r.scene) std::fprintf(stderr, "%s\n", r.error.c_str());
        return r.scene ? static_cast<long>(r.scene->meshes.at(0).faces.size()) : -1;
      });
      if (!run.ok) {
        std::printf("%-28s failed\n", names[which]);
        break;
      }
      times[which] = std::min(times[which], run.seconds);
      const double peak = static_cast<double>(run.peakKiB) * 1024 / 1e6;
      std::printf("%-28s %10.3f %10.1f %12.1f %12.2f   (%zu faces)\n", names[which], run.seconds, mb / run.seconds,
                  peak, peak / mb, run.faces);
    }
  }
  std::printf("speed-up (best of %d): %.2fx\n", runs, times[0] / times[1]);
  if (made) std::filesystem::remove(file);
  return 0;
}

// mot2mob throughput and peak memory on a large generated object text.
//
//   mot2mob_bench [--size-mb N] [--dir DIR] [--runs N] [--keep]
//
// Generates an object text of at least N MB (default 256) in a fresh
// directory under DIR (default $TMPDIR or /tmp), then reports, all on a warm
// page cache: MB/s (10^6 bytes per second of input) of plainly reading the
// file, of the mot2mob program (a child process; best of --runs, default 3)
// and of the fgets-and-sscanf reference converter, the speed-up over the
// reference, and mot2mob's peak resident memory. Checks that mot2mob and the
// reference write the same bytes. Exit status 0 when they do, 1 when not, 2 on
// a usage or setup error.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "generate_mot.h"
#include "reference_reader.h"

#ifndef MOT2MOB_PATH
#error "MOT2MOB_PATH must name the mot2mob program"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

uint64_t FileSize(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fclose(f);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// Reads the whole file in 1 MiB blocks; returns the seconds taken.
double PlainRead(const std::string& path) {
  std::vector<char> buf(1 << 20);
  auto t0 = Clock::now();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return -1;
  volatile char sink = 0;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) sink = sink + buf[n - 1];
  std::fclose(f);
  return Seconds(t0);
}

struct ChildRun {
  double seconds = -1;
  long max_rss_kib = 0;
  int status = -1;
};

ChildRun RunMot2Mob(const std::string& base) {
  ChildRun run;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(MOT2MOB_PATH, MOT2MOB_PATH, base.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int wstatus = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &wstatus, 0, &usage) != pid) return run;
  run.seconds = Seconds(t0);
  run.max_rss_kib = usage.ru_maxrss;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

bool SameBytes(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) same = false;
    if (na == 0) break;
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

int Usage() {
  std::fprintf(stderr, "usage: mot2mob_bench [--size-mb N] [--dir DIR] [--runs N] [--keep]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mb = 256;
  int runs = 3;
  bool keep = false;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      Usage();
      return 0;
    }
    if (a == "--keep") {
      keep = true;
    } else if ((a == "--size-mb" || a == "--dir" || a == "--runs") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--dir") {
        dir = v;
      } else {
        char* end = nullptr;
        unsigned long long n = std::strtoull(v.c_str(), &end, 10);
        if (end == v.c_str() || *end != '\0' || n == 0 || n > 100000) {
          std::fprintf(stderr, "Error: %s wants a number from 1 to 100000, not \"%s\"\n", a.c_str(), v.c_str());
          return 2;
        }
        if (a == "--size-mb") size_mb = n;
        else runs = static_cast<int>(n);
      }
    } else {
      std::fprintf(stderr, "Error: unknown option \"%s\"\n", a.c_str());
      return Usage();
    }
  }

  std::string pattern = dir + "/mot2mob-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "Error: cannot create a directory in %s\n", dir.c_str());
    return 2;
  }
  const std::string work = pattern;
  const std::string base = work + "/scene";
  const std::string mot = base + ".mot";

  std::printf("generating %llu MB of object text in %s\n", static_cast<unsigned long long>(size_mb), work.c_str());
  std::FILE* out = std::fopen(mot.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "Error: cannot create %s\n", mot.c_str());
    return 2;
  }
  generate::Options options;
  options.target_bytes = size_mb * 1000000;
  options.seed = 2024;
  options.max_vertices = 300;
  const uint64_t subobjects = generate::GenerateObjectText(out, options);
  std::fclose(out);
  const uint64_t bytes = FileSize(mot);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("input: %llu bytes, %llu sub-objects, at most %d vertices each\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(subobjects),
              options.max_vertices);

  double read_best = 1e30;
  for (int i = 0; i < runs; ++i) read_best = std::min(read_best, PlainRead(mot));

  ChildRun best;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    ChildRun r = RunMot2Mob(base);
    if (r.status != 0) {
      std::fprintf(stderr, "Error: mot2mob exited with status %d\n", r.status);
      return 2;
    }
    if (best.seconds < 0 || r.seconds < best.seconds) best = r;
    rss = std::max(rss, r.max_rss_kib);
  }
  const std::string mob = base + ".mob";
  const uint64_t mob_bytes = FileSize(mob);

  const std::string ref_mob = work + "/reference.mob";
  std::FILE* in = std::fopen(mot.c_str(), "r");
  std::FILE* ref_out = std::fopen(ref_mob.c_str(), "w+b");
  if (in == nullptr || ref_out == nullptr) {
    std::fprintf(stderr, "Error: cannot open the reference files in %s\n", work.c_str());
    return 2;
  }
  auto t0 = Clock::now();
  bool ref_ok = reference::Convert(in, ref_out);
  double ref_seconds = Seconds(t0);
  std::fclose(in);
  std::fclose(ref_out);

  const bool same = ref_ok && SameBytes(mob, ref_mob);
  std::printf("output: %llu bytes\n", static_cast<unsigned long long>(mob_bytes));
  std::printf("plain read         %8.0f MB/s  (%.3f s, best of %d)\n", mb / read_best, read_best, runs);
  std::printf("mot2mob            %8.0f MB/s  (%.3f s, best of %d)\n", mb / best.seconds, best.seconds, runs);
  std::printf("sscanf reference   %8.0f MB/s  (%.3f s)\n", mb / ref_seconds, ref_seconds);
  std::printf("speed-up           %8.1f x over the reference\n", ref_seconds / best.seconds);
  std::printf("mot2mob peak RSS   %8.1f MiB  (input %.0f MiB)\n", static_cast<double>(rss) / 1024.0,
              static_cast<double>(bytes) / 1048576.0);
  std::printf("outputs identical  %s\n", same ? "yes" : "NO");

  if (!keep) {
    std::remove(mot.c_str());
    std::remove(mob.c_str());
    std::remove(ref_mob.c_str());
    rmdir(work.c_str());
  } else {
    std::printf("kept %s\n", work.c_str());
  }
  return same ? 0 : 1;
}

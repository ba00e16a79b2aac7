// mobtool info and check on large files, side by side with mot2mob.
//
//   mobtool_bench [--mot-mb N] [--mob-mb N] [--msk-mb N] [--dir DIR] [--runs N] [--keep]
//
// Generates an object text of N MB (default 200) and times mot2mob converting
// it (one thread: MOT2MOB_THREADS=1; a child process, best of --runs, default 3); converts a
// second generated text sized so that its .mob has about --mob-mb MB (default
// 100); generates an MSK file of about --msk-mb MB (default 100). Then times
// `mobtool info` and `mobtool check` on each of the three files (child
// processes, best of --runs) and prints MB/s (10^6 bytes of input per second)
// and each as a share of mot2mob's MB/s on the first text, and the peak
// resident memory of each mobtool run beside the file's size. Warm page cache.
// Exit 0 when every run exited as expected, 2 otherwise.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "generate_mot.h"

#if !defined(MOT2MOB_PATH) || !defined(MOBTOOL_PATH)
#error "MOT2MOB_PATH and MOBTOOL_PATH must name the programs"
#endif

namespace {

using Clock = std::chrono::steady_clock;

uint64_t FileSize(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fclose(f);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// The largest peak resident size of a child so far, in KiB. A forked child
// starts with its parent's resident pages, which count toward its peak: the
// bench gives its free memory back before it runs mobtool and prints the
// peak of `mobtool --version` as the floor.
long peak_kib = 0;

// Runs a program with its output sent to /dev/null; seconds, or -1 when it
// could not run; `status` gets its exit status, peak_kib its peak memory.
double Run(const std::vector<std::string>& argv, int& status) {
  std::fflush(stdout);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int wstatus = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &wstatus, 0, &usage) != pid) return -1;
  status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  peak_kib = std::max(peak_kib, usage.ru_maxrss);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Best(const std::vector<std::string>& argv, int runs, int& status) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    double s = Run(argv, status);
    if (s < 0) return -1;
    best = std::min(best, s);
  }
  return best;
}

bool GenerateMot(const std::string& path, uint64_t bytes, uint32_t seed) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  generate::Options options;
  options.targetBytes = bytes;
  options.seed = seed;
  options.maxVertices = 300;
  generate::GenerateObjectText(out, options);
  return std::fclose(out) == 0;
}

// Buffered formatted output.
class TextOut {
 public:
  explicit TextOut(std::FILE* f) : f_(f) {}
  void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char tmp[256];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(tmp, sizeof tmp, fmt, args);
    va_end(args);
    if (n > 0) buf_.append(tmp, std::min(static_cast<size_t>(n), sizeof tmp - 1));
    if (buf_.size() > (1u << 20)) Flush();
  }
  void Flush() {
    std::fwrite(buf_.data(), 1, buf_.size(), f_);
    buf_.clear();
  }

 private:
  std::FILE* f_;
  std::string buf_;
};

// An MSK file as the exporter lays it out: max objects in name order with
// normals, sub-objects with normal and colour columns, bounds, CR LF ends.
bool GenerateMsk(const std::string& path, uint64_t target) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  TextOut out(f);
  std::mt19937 rng(7);
  // About 250 bytes of file per max-object vertex with the layout below.
  const int per_object = 240;
  const int objects = std::max<int>(1, static_cast<int>(target / (per_object * 250)));
  std::vector<int> verts(static_cast<size_t>(objects)), tris(static_cast<size_t>(objects)), normals(static_cast<size_t>(objects));
  for (int o = 0; o < objects; ++o) {
    verts[static_cast<size_t>(o)] = per_object - static_cast<int>(rng() % 40);
    tris[static_cast<size_t>(o)] = verts[static_cast<size_t>(o)] * 2;
    normals[static_cast<size_t>(o)] = verts[static_cast<size_t>(o)];
  }
  auto count_line = [&](const char* keyword, const std::vector<int>& v) {
    out.Line("%s", keyword);
    for (size_t i = 0; i < v.size(); ++i) {
      if (i && i % 16 == 0) out.Line("\r\n");
      out.Line(" %d", v[i]);
    }
    out.Line("\r\n");
  };
  out.Line(";MAX File Name \"bench.max\"\r\n;MSK File Name \"bench.MSK\"\r\nMSKVersion4\r\nNumMaxObjects: %d\r\n", objects);
  count_line("MaxObjVCount:", verts);
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (int o = 0; o < objects; ++o)
    for (int v = 0; v < verts[static_cast<size_t>(o)]; ++v) {
      float p[3];
      for (int k = 0; k < 3; ++k) {
        p[k] = static_cast<float>(static_cast<int>(rng() % 200001) - 100000) / 100.0f;
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
      out.Line("\t%8.4f %8.4f %8.4f\r\n", p[0], p[1], p[2]);
    }
  std::vector<int> nf(static_cast<size_t>(objects));
  for (int o = 0; o < objects; ++o) nf[static_cast<size_t>(o)] = normals[static_cast<size_t>(o)] * 3;
  count_line("MaxObjNCount:", normals);
  count_line("MaxObjNFCount:", nf);
  int firstNormal = 0;
  for (int o = 0; o < objects; ++o) {
    for (int k = 0; k < normals[static_cast<size_t>(o)]; ++k) {
      out.Line("\t%d\t%d", firstNormal + k, 3);
      for (int a = 0; a < 3; ++a) out.Line("\t%d", static_cast<int>(rng() % static_cast<unsigned>(tris[static_cast<size_t>(o)])));
      out.Line("\r\n");
    }
    firstNormal += normals[static_cast<size_t>(o)];
  }
  out.Line("# Objects: %d\r\n", 2 * objects);
  int firstVertex = 0;
  firstNormal = 0;
  for (int o = 0; o < objects; ++o) {
    const int nv = verts[static_cast<size_t>(o)];
    for (int s = 0; s < 2; ++s) {
      out.Line("NodeName: \"Obj_%06d\"\r\nMaxObjIndex: %d\r\nSObj: Verts %d, Faces %d\r\n", o, o, nv, nv);
      out.Line("Material %.4f %.4f %X %X %X %X %X %.4f \"%s\" \"%s\" ; (falloff,blend,flags,emissive,ambient,diffuse,specular,power,tex1name,tex2name)\r\n",
           0.0, s ? 0.5 : 0.0, s ? 0x40000000u : 0u, 0u, 0x10101u, 0x10101u, 0u, 25.0, s ? "rock" : "", "");
      for (int v = 0; v < nv; ++v) {
        out.Line("\t%d\t%d\t%6.4f\t%6.4f", firstVertex + v, firstNormal + static_cast<int>(rng() % static_cast<unsigned>(normals[static_cast<size_t>(o)])),
             static_cast<double>(rng() % 10001) / 10000.0, static_cast<double>(rng() % 10001) / 10000.0);
        if (s) out.Line("\t%6.6X", static_cast<unsigned>(rng() & 0xFFFFFF));
        out.Line("; (global vertex index, u, v)\r\n");
      }
      for (int t = 0; t < nv; ++t)
        out.Line("%3d %3d %3d ; (local vertex indices: 1, 2, 3)\r\n", static_cast<int>(rng() % static_cast<unsigned>(nv)),
             static_cast<int>(rng() % static_cast<unsigned>(nv)), static_cast<int>(rng() % static_cast<unsigned>(nv)));
    }
    firstVertex += nv;
    firstNormal += normals[static_cast<size_t>(o)];
  }
  out.Line(";MinMax: %8.2f %8.2f %8.2f\t%8.2f %8.2f %8.2f\r\n", lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]);
  out.Flush();
  return std::fclose(f) == 0;
}

int Usage() {
  std::fprintf(stderr, "usage: mobtool_bench [--mot-mb N] [--mob-mb N] [--msk-mb N] [--dir DIR] [--runs N] [--keep]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mot_mb = 200, mob_mb = 100, msk_mb = 100;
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
    } else if ((a == "--mot-mb" || a == "--mob-mb" || a == "--msk-mb" || a == "--dir" || a == "--runs") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--dir") {
        dir = v;
        continue;
      }
      char* end = nullptr;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n == 0 || n > 100000) {
        std::fprintf(stderr, "Error: %s wants a number from 1 to 100000, not \"%s\"\n", a.c_str(), v.c_str());
        return 2;
      }
      if (a == "--mot-mb") mot_mb = n;
      else if (a == "--mob-mb") mob_mb = n;
      else if (a == "--msk-mb") msk_mb = n;
      else runs = static_cast<int>(n);
    } else {
      std::fprintf(stderr, "Error: unknown option \"%s\"\n", a.c_str());
      return Usage();
    }
  }
  // The reference is mot2mob's one-thread conversion.
  setenv("MOT2MOB_THREADS", "1", 1);
  std::string pattern = dir + "/mobtool-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "Error: cannot create a directory in %s\n", dir.c_str());
    return 2;
  }
  const std::string work = pattern;
  const std::string text = work + "/scene", binary = work + "/records", msk = work + "/scene.MSK";
  std::printf("generating files in %s\n", work.c_str());
  int status = 0;
  if (!GenerateMot(text + ".mot", mot_mb * 1000000, 2024)) return 2;
  const double mot_bytes = static_cast<double>(FileSize(text + ".mot"));
  const double convert = Best({MOT2MOB_PATH, text}, runs, status);
  if (convert < 0 || status != 0) {
    std::fprintf(stderr, "Error: mot2mob failed (status %d)\n", status);
    return 2;
  }
  // Size the second text by the first's text-to-binary ratio.
  const double ratio = mot_bytes / static_cast<double>(std::max<uint64_t>(1, FileSize(text + ".mob")));
  if (!GenerateMot(binary + ".mot", static_cast<uint64_t>(static_cast<double>(mob_mb) * 1e6 * ratio), 77)) return 2;
  Run({MOT2MOB_PATH, binary}, status);
  if (status != 0 || !GenerateMsk(msk, msk_mb * 1000000)) {
    std::fprintf(stderr, "Error: cannot make the .mob or the .MSK file\n");
    return 2;
  }
  const double base = mot_bytes / 1e6 / convert;
  std::printf("mot2mob (one thread) on %s.mot: %.1f MB in %.3f s = %.0f MB/s (best of %d)\n\n", text.c_str(), mot_bytes / 1e6, convert, base, runs);
  malloc_trim(0);
  peak_kib = 0;
  Run({MOBTOOL_PATH, "--version"}, status);
  std::printf("peak memory of mobtool --version (the floor): %.1f MiB\n\n", static_cast<double>(peak_kib) / 1024.0);
  std::printf("%-10s %9s  %-6s %8s %8s  %10s  %s\n", "file", "MB", "cmd", "seconds", "MB/s", "of mot2mob", "peak MiB (file MiB)");
  bool ok = true;
  for (const auto& [path, label] : {std::pair{text + ".mot", ".mot"}, std::pair{binary + ".mob", ".mob"}, std::pair{msk, ".MSK"}}) {
    const double mb = static_cast<double>(FileSize(path)) / 1e6;
    for (const char* cmd : {"info", "check"}) {
      peak_kib = 0;
      double s = Best({MOBTOOL_PATH, cmd, path}, runs, status);
      // check exits 1 on the generated text: its bounds comment lines are fixed values.
      if (s < 0 || status > 1) ok = false;
      std::printf("%-10s %9.1f  %-6s %8.3f %8.0f  %8.0f %%  %6.1f (%.1f)\n", label, mb, cmd, s, mb / s, 100.0 * mb / s / base,
                  static_cast<double>(peak_kib) / 1024.0, mb * 1e6 / 1048576.0);
    }
  }
  if (!keep) {
    for (const std::string& f : {text + ".mot", text + ".mob", binary + ".mot", binary + ".mob", msk}) std::remove(f.c_str());
    rmdir(work.c_str());
  }
  return ok ? 0 : 2;
}

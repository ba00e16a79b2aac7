// mot2mob throughput and peak memory on a large generated object text.
//
//   mot2mob_bench [--size-mb N] [--dir DIR] [--runs N] [--threads N,N,...] [--keep]
//
// Generates an object text of at least N MB (default 200) in a fresh
// directory under DIR (default $TMPDIR or /tmp), then reports, all on a warm
// page cache and as medians of --runs runs (default 5):
// - `cat FILE > /dev/null` and a plain fread of the file: reading speed;
// - `cp --reflink=never FILE COPY` beside it: the read-and-write floor that
//   every conversion is compared with (x cp);
// - the conversion (WriteMobFile on the mapped file into a file beside it),
//   each run in a child process of its own so that its peak resident memory
//   is its own, for 1 thread, 4 threads and all cores (or the --threads
//   list): MB/s (10^6 bytes of input per second), the speed-up over one
//   thread, the ratio to cat, peak memory;
// - the mot2mob program itself on one thread and with all cores (its wall
//   time includes the driver's flush of the output to stable storage and the
//   rename);
// - and checks that every thread count wrote the same bytes as the plain
//   fgets-and-sscanf reference converter.
// Exit status 0 when all outputs are identical, 1 when not, 2 on a usage or
// setup error.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "converter/mot2mob.h"
#include "generate_mot.h"
#include "reference_reader.h"

#ifndef MOT2MOB_PATH
#error "MOT2MOB_PATH must name the mot2mob program"
#endif

namespace {

using namespace mot2mob;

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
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
  double seconds = -1;      // wall time as the parent saw it
  double inner = -1;        // what the child reported (the conversion alone)
  long max_rss_kib = 0;
  int status = -1;
};

// Runs argv (argv[0] a path) with extra environment `env` (may be null) and
// standard output into a pipe whose first line, a number, is `inner`.
ChildRun Run(const std::vector<std::string>& args, const char* env, bool to_null) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    if (to_null) {
      std::FILE* null = std::fopen("/dev/null", "w");
      if (null != nullptr) dup2(fileno(null), 1);
    }
    if (env != nullptr) putenv(const_cast<char*>(env));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int wstatus = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &wstatus, 0, &usage) != pid) return run;
  run.seconds = Seconds(t0);
  run.max_rss_kib = usage.ru_maxrss;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  if (!out.empty()) run.inner = std::atof(out.c_str());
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

// The child: one conversion, its seconds on standard output.
int ConvertChild(const char* in_path, const char* out_path, const char* threads) {
  MobConvertOptions options{};
  if (!ParseMotThreads(threads, &options.threads)) return 2;
  auto t0 = Clock::now();
  std::FILE* in = std::fopen(in_path, "rb");
  std::FILE* out = std::fopen(out_path, "wb");
  if (in == nullptr || out == nullptr) return 2;
  MobFileResult r = WriteMobFile(in, out, &options);
  std::fclose(in);
  if (std::fclose(out) != 0) return 2;
  const double s = Seconds(t0);
  std::printf("%.6f\n", s);
  return r.parse.status == MOT_PARSE_OK && r.write == MOB_WRITE_OK ? 0 : 1;
}

int Usage() {
  std::fprintf(stderr, "usage: mot2mob_bench [--size-mb N] [--dir DIR] [--runs N] [--threads N,N,...] [--keep]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--convert") == 0) return ConvertChild(argv[2], argv[3], argv[4]);
  uint64_t size_mb = 200;
  int runs = 5;
  bool keep = false;
  std::vector<unsigned> thread_counts = {1, 4, MotDefaultThreads()};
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
    } else if ((a == "--size-mb" || a == "--dir" || a == "--runs" || a == "--threads") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--dir") {
        dir = v;
      } else if (a == "--threads") {
        thread_counts.clear();
        for (std::size_t at = 0; at <= v.size();) {
          std::size_t comma = std::min(v.find(',', at), v.size());
          unsigned n;
          if (!ParseMotThreads(v.substr(at, comma - at).c_str(), &n)) {
            std::fprintf(stderr, "Error: --threads wants counts from 1 to %u, not \"%s\"\n", kMotThreadsMax, v.c_str());
            return 2;
          }
          thread_counts.push_back(n);
          at = comma + 1;
        }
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
  std::vector<char> self(4096);
  const ssize_t self_len = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (self_len <= 0) {
    std::fprintf(stderr, "Error: cannot find this program's path\n");
    return 2;
  }
  const std::string self_path(self.data(), static_cast<size_t>(self_len));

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
  options.targetBytes = size_mb * 1000000;
  options.seed = 2024;
  options.maxVertices = 300;
  const uint64_t subobjects = generate::GenerateObjectText(out, options);
  std::fclose(out);
  const uint64_t bytes = FileSize(mot);
  const double mb = static_cast<double>(bytes) / 1e6;
  long load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    double l = 0;
    if (std::fscanf(f, "%lf", &l) == 1) load = static_cast<long>(l + 0.5);
    std::fclose(f);
  }
  std::printf("input: %llu bytes, %llu sub-objects, at most %d vertices each; %u cores, load average %ld\n",
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(subobjects),
              options.maxVertices, MotDefaultThreads(), load);

  std::vector<double> cat_times, read_times;
  for (int i = 0; i < runs; ++i) {
    ChildRun c = Run({"/bin/cat", mot}, nullptr, true);
    if (c.status == 0) cat_times.push_back(c.seconds);
    read_times.push_back(PlainRead(mot));
  }
  const double cat = Median(cat_times);
  std::printf("cat > /dev/null       %8.0f MB/s  (%.3f s)\n", mb / cat, cat);
  std::printf("plain fread           %8.0f MB/s  (%.3f s)\n", mb / Median(read_times), Median(read_times));
  const std::string copy = work + "/copy.mot";
  std::vector<double> cp_times;
  for (int i = 0; i < runs; ++i) {
    std::remove(copy.c_str());  // not timed, as for the conversions
    ChildRun c = Run({"/bin/cp", "--reflink=never", mot, copy}, nullptr, false);
    if (c.status == 0) cp_times.push_back(c.seconds);
  }
  std::remove(copy.c_str());
  const double cp = Median(cp_times);
  if (cp <= 0) {
    std::fprintf(stderr, "Error: cp of the input failed\n");
    return 2;
  }
  std::printf("cp of the file        %8.0f MB/s  (%.3f s, the read-and-write floor)\n", mb / cp, cp);

  // The reference output.
  const std::string ref_mob = work + "/reference.mob";
  {
    std::FILE* in = std::fopen(mot.c_str(), "r");
    std::FILE* ref_out = std::fopen(ref_mob.c_str(), "w+b");
    if (in == nullptr || ref_out == nullptr || !reference::Convert(in, ref_out)) {
      std::fprintf(stderr, "Error: the reference converter failed in %s\n", work.c_str());
      return 2;
    }
    std::fclose(in);
    std::fclose(ref_out);
  }

  bool same = true;
  double one_thread = 0;
  std::vector<std::string> outputs;
  for (unsigned threads : thread_counts) {
    const std::string mob = work + "/threads-" + std::to_string(threads) + ".mob";
    std::vector<double> times;
    long rss = 0;
    for (int i = 0; i < runs; ++i) {
      std::remove(mob.c_str());  // not timed: dropping the blocks of the last run's output
      ChildRun r = Run({self_path, "--convert", mot, mob, std::to_string(threads)}, nullptr, false);
      if (r.status != 0 || r.inner < 0) {
        std::fprintf(stderr, "Error: the conversion on %u threads failed (status %d)\n", threads, r.status);
        return 2;
      }
      times.push_back(r.inner);
      rss = std::max(rss, r.max_rss_kib);
    }
    const double t = Median(times);
    if (threads == 1) one_thread = t;
    const bool identical = SameBytes(mob, ref_mob);
    same = same && identical;
    std::printf("convert, %3u thread%s %8.0f MB/s  (%.3f s, %.2f x cp%s), peak memory %6.1f MiB, %s\n", threads,
                threads == 1 ? " " : "s", mb / t, t, t / cp,
                one_thread > 0 && threads != 1 ? (", " + std::to_string(one_thread / t).substr(0, 4) + " x one thread").c_str()
                                               : "",
                static_cast<double>(rss) / 1024.0, identical ? "same bytes as the reference" : "BYTES DIFFER");
    if (!keep) std::remove(mob.c_str());
  }

  // The program on one thread and on all cores (MOT2MOB_THREADS unset).
  struct ProgramRun {
    const char* env;
    const char* label;
  };
  for (const ProgramRun& setting : {ProgramRun{"MOT2MOB_THREADS=1", "1 thread "}, ProgramRun{nullptr, "all cores"}}) {
    std::vector<double> program;
    long program_rss = 0;
    for (int i = 0; i < runs; ++i) {
      std::remove((base + ".mob").c_str());
      ChildRun r = Run({MOT2MOB_PATH, base}, setting.env, false);
      if (r.status != 0) {
        std::fprintf(stderr, "Error: mot2mob exited with status %d\n", r.status);
        return 2;
      }
      program.push_back(r.seconds);
      program_rss = std::max(program_rss, r.max_rss_kib);
    }
    const bool program_same = SameBytes(base + ".mob", ref_mob);
    same = same && program_same;
    std::printf("mot2mob, %s     %8.0f MB/s  (%.3f s, %.2f x cp, with the flush to disk and the rename), peak memory %.1f MiB, %s\n",
                setting.label, mb / Median(program), Median(program), Median(program) / cp,
                static_cast<double>(program_rss) / 1024.0, program_same ? "same bytes" : "BYTES DIFFER");
  }
  std::printf("outputs identical     %s\n", same ? "yes" : "NO");

  if (!keep) {
    std::remove(mot.c_str());
    std::remove((base + ".mob").c_str());
    std::remove(ref_mob.c_str());
    rmdir(work.c_str());
  } else {
    std::printf("kept %s\n", work.c_str());
  }
  return same ? 0 : 1;
}

// What an unlucky machine does to an export: a full disk, kill -9 and ending
// signals mid-write, two runs on one name, file-size and memory limits, links,
// devices and FIFOs in the output's place, a name that is not UTF-8. Whatever
// happens, the output's name holds the old file or a whole new one, identical
// to a lone run's, and nothing else is left behind once a run has ended.
//
// Tests that need root (a tmpfs of 64 KiB, device nodes) run in a private mount
// namespace so that nothing they mount is seen outside them; they never touch
// the machine's own /dev.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/sanitizer.h"

namespace fs = std::filesystem;

namespace {

using Limits = test_support::RunOptions;
using Outcome = test_support::RunResult;
using test_support::NamesIn;
using test_support::ReadFile;
using test_support::WaitStatus;
using test_support::WriteFile;

// Starts scenehost with `args`, standard output and error to files in `io`.
pid_t Start(const std::vector<std::string>& args, const fs::path& io, const Limits& limits = {}) {
  std::vector<std::string> a = {SCENEHOST};
  a.insert(a.end(), args.begin(), args.end());
  return test_support::StartProgram(a, io, limits);
}

Outcome Scenehost(const std::vector<std::string>& args, const fs::path& io, const Limits& limits = {}) {
  return test_support::WaitProgram(Start(args, io, limits), io);
}

// A scene of `nodes` nodes that share one grid mesh of n x n vertices: large
// outputs from a small scene file.
std::string GridScene(int n, int nodes) {
  std::ostringstream s;
  s << R"({"fileName": "grid.max", "filePath": "C:\\scenes\\grid.max", "time": 0, "nodes": [{"name": "Root", "children": [)";
  for (int i = 1; i <= nodes; ++i) s << (i > 1 ? ", " : "") << i;
  s << "]}";
  for (int i = 0; i < nodes; ++i) s << R"(, {"name": "Node)" << i << R"(", "mesh": 0})";
  s << R"(], "meshes": [{"verts": [)";
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) s << (x || y ? ", " : "") << "[" << x << ", " << y << ", " << (x * y) % 7 << "]";
  s << R"(], "faces": [)";
  bool first = true;
  for (int y = 0; y + 1 < n; ++y)
    for (int x = 0; x + 1 < n; ++x) {
      int a = y * n + x;
      s << (first ? "" : ", ") << R"({"v": [)" << a << ", " << a + 1 << ", " << a + n << R"(], "smGroup": 1})";
      s << R"(, {"v": [)" << a + 1 << ", " << a + n + 1 << ", " << a + n << R"(], "smGroup": 1})";
      first = false;
    }
  s << "]}]}";
  return s.str();
}

struct Format {
  const char* ext;
  int nodes;  // a few MB of output, a small fraction of a second to export
};
const Format kFormats[] = {{"mot", 10}, {"MSK", 2}};

class Outputs : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(dir_ / "io");
    fs::create_directories(dir_ / "out");
    small_ = (dir_ / "small.json").string();
    WriteFile(small_, GridScene(4, 1));
  }
  // A mount left by a failed namespace test would only be in that namespace:
  // the folder goes with the fixture.

  // The scene for a format's large exports (variant 1: another, smaller one).
  const std::string& Scene(const Format& f, int variant = 0) {
    auto& scene = scenes_[(f.ext[0] == 'm' ? 0 : 2) + variant];
    if (scene.empty()) {
      scene = (dir_ / ("grid_" + std::string(f.ext) + std::to_string(variant) + ".json")).string();
      WriteFile(scene, variant == 0 ? GridScene(60, f.nodes) : GridScene(45, f.nodes));
    }
    return scene;
  }
  std::vector<std::string> Export(const std::string& scene, const fs::path& output) const {
    return {"export", "--yes", "--plugins=" + std::string(MORVATH_PLUGIN_DIR), scene, output.string()};
  }
  // A lone run's output of Scene(f, variant), written under the name of the
  // outputs it is compared with (the MSK header holds the name), then moved aside.
  std::string Reference(const Format& f, const fs::path& output, int variant = 0) {
    const fs::path aside = dir_ / ("reference" + std::to_string(variant) + "." + f.ext);
    if (!fs::exists(aside)) {
      Outcome r = Scenehost(Export(Scene(f, variant), output), dir_ / "io");
      EXPECT_EQ(r.status, 0) << r.err;
      fs::rename(output, aside);
    }
    return ReadFile(aside);
  }
  fs::path Io() const { return dir_ / "io"; }
  // A folder of the format's own for its outputs.
  fs::path Out(const Format& f) const {
    fs::path d = dir_ / "out" / f.ext;
    fs::create_directories(d);
    return d;
  }

  // Runs `body` in a child with a private mount namespace; its status is the
  // test's (0 passes). Skips when the namespace or mounts cannot be made.
  void InPrivateMounts(const std::function<int()>& body) {
    const fs::path why = dir_ / "skip";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto skip = [&](const char* what) {
        WriteFile(why, std::string(what) + ": " + std::strerror(errno));
        _exit(77);
      };
      if (unshare(CLONE_NEWNS) != 0) skip("unshare(CLONE_NEWNS) (needs root)");
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) skip("making the mounts private");
      _exit(body());
    }
    int status = WaitStatus(pid);
    if (status == 77) GTEST_SKIP() << ReadFile(why);
    EXPECT_EQ(status, 0) << "the check in the private mount namespace failed at step " << status;
  }

  test_support::TempDir tmp_{"outputs_test"};
  const fs::path dir_ = tmp_.path();
  std::string small_;
  std::string scenes_[4];
};

// ---- A full disk ----------------------------------------------------------------

TEST_F(Outputs, FullDiskKeepsTheOldFileAndNamesTheReason) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.ext);
    const fs::path disk = dir_ / "disk";
    fs::create_directories(disk);
    const fs::path target = disk / (std::string("level1.") + f.ext);
    const std::string old(30000, 'o');
    const std::string scene = Scene(f);
    InPrivateMounts([&] {
      if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) return 1;
      WriteFile(target, old);
      Outcome r = Scenehost(Export(scene, target), Io());
      WriteFile(dir_ / "seen_err", r.err);
      WriteFile(dir_ / "seen_target", ReadFile(target));
      std::string litter;
      for (const auto& n : NamesIn(disk, {target.filename().string()})) litter += n + "\n";
      WriteFile(dir_ / "seen_litter", litter);
      return r.status == 0 ? 2 : 0;
    });
    if (IsSkipped()) return;
    EXPECT_EQ(ReadFile(dir_ / "seen_target"), old);
    EXPECT_EQ(ReadFile(dir_ / "seen_litter"), "");
    EXPECT_NE(ReadFile(dir_ / "seen_err").find("No space left on device"), std::string::npos) << ReadFile(dir_ / "seen_err");
  }
}

// ---- Killed mid-export ----------------------------------------------------------

// The bytes process `pid` has written so far (its write calls), or -1.
long long WrittenBytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    long long value = 0;
    io >> value;
    if (key == "wchar:") return value;
  }
  return -1;
}

// Waits until process `pid` has written `bytes`; false when it ended first.
bool WaitForWrites(pid_t pid, long long bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return false;
    if (WrittenBytes(pid) >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

struct SignalCase {
  int signal;
  double at;  // the share of the whole file written when the signal comes
};

// Signals each export of a large scene once it has written a share of its file:
// the name then holds the old file (or, had the export ended first, the whole
// new one). The next run to the name writes it whole and leaves nothing beside it.
void SignalMidExport(Outputs& t, const std::vector<SignalCase>& cases);

TEST_F(Outputs, KillNineAtSeveralSizesLeavesTheOldFile) {
  SignalMidExport(*this, {{SIGKILL, 0.02}, {SIGKILL, 0.3}, {SIGKILL, 0.8}});
}

TEST_F(Outputs, EndingSignalsLeaveTheOldFileAndNoTemporaryFile) {
  // The first Ctrl-C cancels (exp_mot asks) or lets the export end whole (exp_msk).
  SignalMidExport(*this, {{SIGTERM, 0.3}, {SIGHUP, 0.3}, {SIGINT, 0.3}});
}

// A batch ended by a signal while its outputs wait for their commit (in the
// runner, in flight from a worker, or being written): every output is its old
// file or a whole new one, and once its workers have ended no temporary file
// is left.
TEST_F(Outputs, EndingSignalsInABatchLeaveNoTemporaryFile) {
  std::vector<std::string> scenes;
  for (int i = 0; i < 240; ++i) {
    scenes.push_back((dir_ / ("b" + std::to_string(i) + ".json")).string());
    WriteFile(scenes.back(), GridScene(12, 1 + i % 5));
  }
  const fs::path out = dir_ / "batch";
  std::vector<std::string> args = {"export", "--plugins=" + std::string(MORVATH_PLUGIN_DIR), "-o", out.string(),
                                   "--format", "mot", "-j", "4"};
  args.insert(args.end(), scenes.begin(), scenes.end());
  fs::create_directories(out);
  ASSERT_EQ(Scenehost(args, Io()).status, 0);
  std::map<std::string, std::string> whole;
  for (const std::string& n : NamesIn(out)) whole[n] = ReadFile(out / n);
  ASSERT_EQ(whole.size(), scenes.size());
  for (int sig : {SIGTERM, SIGHUP}) {
    for (int delayMs : {15, 40, 80}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(delayMs) + " ms");
      for (const auto& [name, bytes] : whole) WriteFile(out / name, "old file");
      pid_t pid = Start(args, Io());
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      kill(pid, sig);
      WaitStatus(pid);
      // Its workers end when their runner has gone.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::vector<std::string> left;
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left.clear();
        for (const std::string& n : NamesIn(out))
          if (!whole.count(n)) left.push_back(n);
      } while (!left.empty() && std::chrono::steady_clock::now() < deadline);
      EXPECT_EQ(left, std::vector<std::string>{});
      for (const auto& [name, bytes] : whole) {
        const std::string now = ReadFile(out / name);
        EXPECT_TRUE(now == "old file" || now == bytes) << name << ": a cut or mixed file of " << now.size() << " bytes";
      }
    }
  }
}

void SignalMidExport(Outputs& t, const std::vector<SignalCase>& cases) {
  for (const Format& f : kFormats) {
    const fs::path target = t.Out(f) / (std::string("big.") + f.ext);
    const std::string whole = t.Reference(f, target);
    ASSERT_GT(whole.size(), 1u << 20);
    for (const SignalCase& c : cases) {
      const auto atBytes = static_cast<long long>(c.at * static_cast<double>(whole.size()));
      SCOPED_TRACE(std::string(f.ext) + " " + strsignal(c.signal) + " at " + std::to_string(atBytes));
      WriteFile(target, "old file");
      pid_t pid = Start(t.Export(t.Scene(f), target), t.Io());
      const bool midway = WaitForWrites(pid, atBytes);
      kill(pid, c.signal);
      const int status = WaitStatus(pid);
      const std::string now = ReadFile(target);
      EXPECT_TRUE(now == "old file" || now == whole) << "a cut or mixed file of " << now.size() << " bytes";
      if (!midway) continue;  // the export was over before the signal
      // On a busy machine the export may also commit between the look at its
      // writes and the signal: the name then holds the whole new file.
      if (now == whole && c.signal != SIGINT) continue;
      if (c.signal == SIGINT) {
        // 130 with the whole new file: the signal came just after the commit.
        EXPECT_TRUE((status == 130 && now == "old file") || (status == 0 && now == whole) ||
                    (status == 130 && now == whole))
            << status;
      } else {
        EXPECT_EQ(status, 128 + c.signal);
        EXPECT_EQ(now, "old file");
      }
      if (c.signal != SIGKILL) {
        EXPECT_EQ(NamesIn(target.parent_path(), {target.filename().string()}), std::vector<std::string>{});
      }
    }
    Outcome r = Scenehost(t.Export(t.Scene(f), target), t.Io());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(target), whole);
    EXPECT_EQ(NamesIn(target.parent_path(), {target.filename().string()}), std::vector<std::string>{});
  }
}

// ---- Two runs on one name -------------------------------------------------------

TEST_F(Outputs, ConcurrentExportsToOneNameGiveOneWholeFile) {
  // Runs of two different scenes race for one name, while a reader looks at it:
  // every look, and the end, finds the old file or one run's whole file.
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.ext);
    const fs::path target = Out(f) / (std::string("shared.") + f.ext);
    const std::string whole[2] = {Reference(f, target, 0), Reference(f, target, 1)};
    auto known = [&](const std::string& bytes) { return bytes == "old file" || bytes == whole[0] || bytes == whole[1]; };
    for (int round = 0; round < 2; ++round) {
      WriteFile(target, "old file");
      std::vector<pid_t> runs;
      for (int k = 0; k < 4; ++k) {
        fs::create_directories(Io() / std::to_string(k));
        runs.push_back(Start(Export(Scene(f, k % 2), target), Io() / std::to_string(k)));
      }
      int looks = 0, unknown = 0;
      for (bool running = true; running; ++looks) {
        running = false;
        for (pid_t pid : runs) {
          siginfo_t info{};
          if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != pid)
            running = true;
        }
        if (!known(ReadFile(target))) ++unknown;
      }
      EXPECT_EQ(unknown, 0) << "round " << round << ": " << unknown << " of " << looks << " looks saw a mixed or cut file";
      for (pid_t pid : runs) EXPECT_EQ(WaitStatus(pid), 0);
      const std::string end = ReadFile(target);
      EXPECT_TRUE(end == whole[0] || end == whole[1]) << "round " << round << ": not a lone run's file";
      EXPECT_EQ(NamesIn(target.parent_path(), {target.filename().string()}), std::vector<std::string>{});
    }
  }
}

// ---- Limits ------------------------------------------------------------------------

TEST_F(Outputs, FileSizeLimitIsAWriteErrorWithItsReason) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.ext);
    const fs::path target = Out(f) / (std::string("limited.") + f.ext);
    WriteFile(target, "old file");
    Limits limits;
    limits.fileSize = 256 << 10;
    Outcome r = Scenehost(Export(Scene(f), target), Io(), limits);
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(target), "old file");
    EXPECT_EQ(NamesIn(target.parent_path(), {target.filename().string()}), std::vector<std::string>{});
  }
}

TEST_F(Outputs, TildeNamedMskOutputsAreWholeOrNothingToo) {
  // "hero~.MSK" writes F:\dev\Morvath\mskmax\<scene>.MSK; F: is mapped here.
  const Format msk = kFormats[1];
  const fs::path drive = dir_ / "f";
  const fs::path folder = drive / "dev" / "Morvath" / "mskmax";
  fs::create_directories(folder);
  const fs::path target = folder / "grid.MSK";  // the scene's fileName is grid.max
  std::vector<std::string> args = Export(Scene(msk), dir_ / "out" / "hero~.MSK");
  args.insert(args.begin() + 1, "--drive=F=" + drive.string());
  WriteFile(target, "old file");
  Limits limits;
  limits.fileSize = 256 << 10;
  Outcome cut = Scenehost(args, Io(), limits);
  EXPECT_EQ(cut.status, 9) << cut.err;
  EXPECT_NE(cut.err.find(target.string() + ": File too large"), std::string::npos) << cut.err;
  EXPECT_EQ(ReadFile(target), "old file");
  EXPECT_EQ(NamesIn(folder, {"grid.MSK"}), std::vector<std::string>{});

  Outcome whole = Scenehost(args, Io());
  EXPECT_EQ(whole.status, 0) << whole.err;
  const std::string written = ReadFile(target);
  EXPECT_NE(written.find(";MSK File Name \"F:\\dev\\Morvath\\mskmax\\grid.MSK\"\r\n"), std::string::npos);
  EXPECT_EQ(written.substr(written.size() - 2), "\r\n");
  EXPECT_EQ(NamesIn(folder, {"grid.MSK"}), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ / "out" / "hero~.MSK"));
}

TEST_F(Outputs, MemoryLimitEndsInTheOldFileOrAWholeNewOne) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under an address-space limit";
  // Twelve nodes sharing one mesh: the scene loads in little memory, while the
  // MSK export builds every node's records and runs out at the lower limits
  // (the exporter then shows "Insufficient memory ..." boxes and goes on).
  struct Case {
    Format format;
    std::vector<rlim_t> mib;
  };
  const Case cases[] = {{{"MSK", 12}, {32, 40, 56, 96}}, {kFormats[0], {32, 96}}};
  for (const Case& c : cases) {
    const Format& f = c.format;
    const fs::path target = Out(f) / (std::string("memory.") + f.ext);
    const std::string scene = (dir_ / ("memory_" + std::string(f.ext) + ".json")).string();
    WriteFile(scene, GridScene(60, f.nodes));
    Outcome lone = Scenehost(Export(scene, target), Io());
    ASSERT_EQ(lone.status, 0) << lone.err;
    const std::string whole = ReadFile(target);
    for (rlim_t mib : c.mib) {
      SCOPED_TRACE(std::string(f.ext) + " at " + std::to_string(mib) + " MiB");
      WriteFile(target, "old file");
      Limits limits;
      limits.addressSpace = mib << 20;
      Outcome r = Scenehost(Export(scene, target), Io(), limits);
      EXPECT_LT(r.status, 128) << "ended by a signal: " << r.err;
      const std::string now = ReadFile(target);
      const bool errorsShown = r.err.find("Error] ") != std::string::npos;
      // A run that failed changed nothing; one that succeeded without an error
      // wrote the lone run's file; either way nothing is left beside it.
      if (r.err.find("failed (DoExport returned") != std::string::npos || r.status == 3) {
        EXPECT_EQ(now, "old file") << r.err;
      }
      if (r.status == 0 && !errorsShown) {
        EXPECT_TRUE(now == whole) << "a file that is not whole after a clean run";
      }
      EXPECT_TRUE(now == "old file" || (now.size() > 2 && now.compare(now.size() - 2, 2, "\r\n") == 0))
          << "a file cut inside a line";
      EXPECT_EQ(NamesIn(target.parent_path(), {target.filename().string()}), std::vector<std::string>{});
    }
  }
}

// ---- What stands in the output's place -------------------------------------------

TEST_F(Outputs, LinksAreFollowedAndFifosWrittenThrough) {  // export and convert
  const fs::path out = dir_ / "out";
  fs::create_directories(out / "real");
  // Each output is compared with a lone run to a plain file of the same name.
  Outcome lone = Scenehost(Export(small_, out / "plain.mot"), Io());
  ASSERT_EQ(lone.status, 0) << lone.err;
  const std::string expected = ReadFile(out / "plain.mot");

  WriteFile(out / "real" / "kept.mot", "old");
  ASSERT_EQ(chmod((out / "real" / "kept.mot").c_str(), 0600), 0);
  fs::create_symlink("real/kept.mot", out / "link.mot");
  fs::create_symlink(out / "real" / "made.mot", out / "dangling.mot");
  for (const char* link : {"link.mot", "dangling.mot"}) {
    SCOPED_TRACE(link);
    Outcome r = Scenehost(Export(small_, out / link), Io());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(out / link));
    EXPECT_EQ(ReadFile(out / link), expected);
  }
  struct stat st {};
  ASSERT_EQ(stat((out / "real" / "kept.mot").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A FIFO: the bytes go through it, and it stays a FIFO.
  const fs::path fifo = out / "pipe.mot";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = ReadFile(fifo); });
  Outcome r = Scenehost(Export(small_, fifo), Io());
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(fs::is_fifo(fifo));

  // convert follows the same rules.
  Outcome plainJson = Scenehost({"convert", small_, (out / "plain.json").string()}, Io());
  ASSERT_EQ(plainJson.status, 0) << plainJson.err;
  WriteFile(out / "real" / "kept.json", "old");
  ASSERT_EQ(chmod((out / "real" / "kept.json").c_str(), 0600), 0);
  fs::create_symlink("real/kept.json", out / "link.json");
  Outcome viaLink = Scenehost({"convert", small_, (out / "link.json").string()}, Io());
  EXPECT_EQ(viaLink.status, 0) << viaLink.err;
  EXPECT_TRUE(fs::is_symlink(out / "link.json"));
  EXPECT_EQ(ReadFile(out / "real" / "kept.json"), ReadFile(out / "plain.json"));
  ASSERT_EQ(stat((out / "real" / "kept.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const fs::path jsonFifo = out / "pipe.json";
  ASSERT_EQ(mkfifo(jsonFifo.c_str(), 0600), 0);
  std::thread jsonReader([&] { received = ReadFile(jsonFifo); });
  Outcome viaFifo = Scenehost({"convert", small_, jsonFifo.string()}, Io());
  jsonReader.join();
  EXPECT_EQ(viaFifo.status, 0) << viaFifo.err;
  EXPECT_EQ(received, ReadFile(out / "plain.json"));
  EXPECT_TRUE(fs::is_fifo(jsonFifo));

  EXPECT_EQ(NamesIn(out, {"plain.mot", "real", "link.mot", "dangling.mot", "pipe.mot", "plain.json", "link.json",
                         "pipe.json"}),
            std::vector<std::string>{});
  EXPECT_EQ(NamesIn(out / "real", {"kept.mot", "made.mot", "kept.json"}), std::vector<std::string>{});
}

TEST_F(Outputs, DeviceNodesAreWrittenDirectlyAndStayDevices) {
  const fs::path dev = dir_ / "dev";
  fs::create_directories(dev);
  const std::string small = small_;
  InPrivateMounts([&] {
    // A /dev of this test's own, on a tmpfs only this namespace sees.
    if (mount("tmpfs", dev.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return 1;
    // Named for the exporter that writes them: null.mot is /dev/null's device.
    if (mknod((dev / "null.mot").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return 2;
    if (mknod((dev / "full.MSK").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) return 3;
    Outcome toNull = Scenehost(Export(small, dev / "null.mot"), Io());
    if (toNull.status != 0) return 4;
    Outcome toFull = Scenehost(Export(small, dev / "full.MSK"), Io());
    WriteFile(dir_ / "seen_full", toFull.err);
    if (toFull.status != 9) return 5;
    if (toFull.err.find("No space left on device") == std::string::npos) return 6;
    if (mknod((dev / "full.json").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) return 9;
    Outcome convertToFull = Scenehost({"convert", small, (dev / "full.json").string()}, Io());
    if (convertToFull.status != 7 || convertToFull.err.find("No space left on device") == std::string::npos) return 10;
    // All stay character devices; nothing else appeared beside them.
    for (const char* n : {"null.mot", "full.MSK", "full.json"}) {
      struct stat st {};
      if (lstat((dev / n).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 7;
    }
    if (!NamesIn(dev, {"null.mot", "full.MSK", "full.json"}).empty()) return 8;
    return 0;
  });
}

// ---- Names --------------------------------------------------------------------------

TEST_F(Outputs, NamesThatAreNotUtf8ReachTheFileSystemByteForByte) {
  const std::string name = "caf\xE9";
  for (const char* ext : {"mot", "MSK"}) {
    SCOPED_TRACE(ext);
    const fs::path target = dir_ / "out" / (name + "." + ext);
    Outcome r = Scenehost(Export(small_, target), Io());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_NE(r.out.find(target.string()), std::string::npos) << r.out;
    if (std::string(ext) == "MSK") {
      EXPECT_NE(ReadFile(target).find(";MSK File Name \"" + target.string() + "\"\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(NamesIn(dir_ / "out", {name + ".mot", name + ".MSK"}), std::vector<std::string>{});
}

// ---- Nothing to export ----------------------------------------------------------------

TEST_F(Outputs, AnExportWithNoObjectsLeavesTheOldFile) {
  const std::string empty = (dir_ / "empty.json").string();
  WriteFile(empty, R"({"fileName": "e.max", "filePath": "C:\\e.max", "nodes": [{"name": "Root"}]})");
  const fs::path target = dir_ / "out" / "empty.MSK";
  WriteFile(target, "old file");
  Outcome r = Scenehost(Export(empty, target), Io());
  EXPECT_EQ(r.status, 10) << r.err;  // nothing to export, as for .mot
  EXPECT_NE(r.err.find("No objects available"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(target), "old file");
  EXPECT_EQ(NamesIn(dir_ / "out", {"empty.MSK"}), std::vector<std::string>{});
}

// ---- Side files, other users, devices ------------------------------------------------

// Starts `argv` as StartProgram does, once a byte can be read from `gate`
// (-1: at once), so that its process id is known before the program runs;
// `extra` (unless -1) is given to it as descriptor 5.
pid_t StartGated(const std::vector<std::string>& argv, const fs::path& io, int gate, int extra = -1) {
  const std::string out = (io / "stdout").string(), err = (io / "stderr").string();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0), dup2(o, 1), dup2(e, 2);
    if (extra >= 0) dup2(extra, 5);
    char go = 0;
    if (gate >= 0 && read(gate, &go, 1) != 1) _exit(126);
    std::vector<std::string> a = argv;
    std::vector<char*> args;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

constexpr uid_t kOtherUser = 65534;  // plants files in the shared folder
constexpr uid_t kRunningUser = 65533;  // an ordinary user who exports there

// Runs `body` as `uid` in a child; true when it ended with status 0.
bool AsUser(uid_t uid, const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(20);
    _exit(body() ? 0 : 21);
  }
  return pid > 0 && WaitStatus(pid) == 0;
}

// The program as `uid` through setpriv (root stays root for uid 0).
std::vector<std::string> AsUid(uid_t uid, std::vector<std::string> argv) {
  if (uid == 0) return argv;
  const std::string id = std::to_string(uid);
  std::vector<std::string> a = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

// Waits up to `seconds` for `pid`; a run that has not ended by then is killed
// and counts as hung (-1).
int WaitAtMost(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int wstatus = 0;
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      WaitStatus(pid);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool CanSwitchUsers() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

// Another user who may write the shared folder plants links, FIFOs and files
// at every name the run's temporary files could be foreseen to have (the run's
// process id is known before it starts). Nothing planted redirects a write, stops
// the run, or is removed; every output is written whole.
TEST_F(Outputs, WhatAnotherUserPlantsInASharedFolderRedirectsAndBlocksNothing) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "needs root and setpriv: runs as uids " << kOtherUser << " and " << kRunningUser;
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(chown(shared.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // as /tmp: sticky, everyone writes
  const fs::path victim = dir_ / "victim.txt";
  WriteFile(victim, "precious");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  fs::permissions(small_, fs::perms::others_read, fs::perm_options::add);

  for (uid_t runner : {uid_t{0}, kRunningUser}) {
    SCOPED_TRACE("run as uid " + std::to_string(runner));
    const std::string tag = std::to_string(runner);
    const fs::path report = shared / ("report" + tag + ".json"), depfile = shared / ("all" + tag + ".d"),
                   output = shared / ("s" + tag + ".mot");
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t pid = StartGated(AsUid(runner, {SCENEHOST, "export", "--plugins=" + std::string(MORVATH_PLUGIN_DIR),
                                                "--report", report.string(), "--depfile", depfile.string(), small_,
                                                output.string()}),
                                 Io(), gate[0]);
    ASSERT_GT(pid, 0);
    close(gate[0]);
    const std::string p = std::to_string(pid);
    std::vector<std::string> planted;
    ASSERT_TRUE(AsUser(kOtherUser, [&] {
      // Links to a file the other user may not write, FIFOs that no one reads,
      // and plain files, under each name a temporary file could be given.
      bool ok = true;
      ok = ok && symlink(victim.c_str(), (report.string() + ".tmp" + p).c_str()) == 0;
      ok = ok && mkfifo((depfile.string() + ".tmp" + p).c_str(), 0666) == 0;
      for (const fs::path& f : {output, report, depfile}) {
        const std::string name = "." + f.filename().string() + ".scenehost-" + p;
        ok = ok && mkfifo((shared / (name + ".tmp")).string().c_str(), 0666) == 0;
        int fd = open((shared / (name + ".2.tmp")).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ok = ok && fd >= 0 && close(fd) == 0;
      }
      return ok;
    }));
    for (const auto& e : fs::directory_iterator(shared)) planted.push_back(e.path().filename().string());
    ASSERT_EQ(write(gate[1], "g", 1), 1);
    close(gate[1]);
    const int status = WaitAtMost(pid, 60);
    EXPECT_EQ(status, 0) << (status < 0 ? "the run hung" : ReadFile(Io() / "stderr"));
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(ReadFile(report).rfind("{\n", 0), 0u) << ReadFile(report).substr(0, 200);
    EXPECT_NE(ReadFile(depfile).find(output.string() + ":"), std::string::npos) << ReadFile(depfile);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
    std::vector<std::string> left = NamesIn(shared, planted);
    std::sort(left.begin(), left.end());
    std::vector<std::string> written = {depfile.filename().string(), report.filename().string(),
                                        output.filename().string()};
    std::sort(written.begin(), written.end());
    EXPECT_EQ(left, written);  // nothing of the run's own is left beside them
    for (const std::string& n : planted) EXPECT_TRUE(fs::exists(fs::symlink_status(shared / n))) << n << " was removed";
  }
}

// Reports and depfiles on devices, standard output and a pipe named by path
// (what a shell's >(cat) gives), as root and as an ordinary user: written
// through, never renamed over. The devices live in a /dev of the test's own.
TEST_F(Outputs, ReportsAndDepfilesOnDevicesAndDescriptorsAreWrittenThrough) {
  if (!CanSwitchUsers()) GTEST_SKIP() << "needs root and setpriv: runs as uid " << kOtherUser;
  const fs::path dev = dir_ / "dev", out = dir_ / "shared-out";
  fs::create_directories(dev);
  fs::create_directories(out);
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  fs::permissions(small_, fs::perms::others_read, fs::perm_options::add);
  const std::string small = small_;
  InPrivateMounts([&] {
    if (mount("tmpfs", dev.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) return 1;
    if (mknod((dev / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return 2;
    if (chmod((dev / "null").c_str(), 0666) != 0) return 2;  // as the umask left it
    if (symlink("/proc/self/fd/1", (dev / "stdout").c_str()) != 0) return 3;
    if (symlink("/proc/self/fd", (dev / "fd").c_str()) != 0) return 4;
    struct Case {
      const char* option;
      std::string file;
      const char* expected;  // in what reaches standard output or the pipe
      bool pipe;
    };
    const Case cases[] = {
        {"--report", (dev / "stdout").string(), "\"program\": \"scenehost\"", false},
        {"--depfile", (dev / "stdout").string(), ".mot:", false},
        {"--report", (dev / "null").string(), "", false},
        {"--depfile", (dev / "null").string(), "", false},
        {"--report", (dev / "fd" / "5").string(), "\"program\": \"scenehost\"", true},
        {"--depfile", (dev / "fd" / "5").string(), ".mot:", true},
    };
    int step = 10;
    for (uid_t uid : {uid_t{0}, kOtherUser}) {
      for (const Case& c : cases) {
        step += 1;
        int pipeFds[2] = {-1, -1};
        if (c.pipe && pipe(pipeFds) != 0) return step;
        const std::string output = (out / ("o" + std::to_string(step) + ".mot")).string();
        pid_t pid = StartGated(AsUid(uid, {SCENEHOST, "export", "--plugins=" + std::string(MORVATH_PLUGIN_DIR),
                                           c.option, c.file, small, output}),
                               Io(), -1, pipeFds[1]);
        std::string piped;
        if (c.pipe) {
          close(pipeFds[1]);
          char buffer[4096];
          for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) piped.append(buffer, static_cast<size_t>(n));
          close(pipeFds[0]);
        }
        const int status = WaitAtMost(pid, 60);
        WriteFile(dir_ / "seen", std::to_string(uid) + " " + c.option + " " + c.file + ": status " + std::to_string(status) +
                               "\n" + ReadFile(Io() / "stderr"));
        if (status != 0) return step;
        const std::string reached = c.pipe ? piped : ReadFile(Io() / "stdout");
        if (reached.find(c.expected) == std::string::npos) return 100 + step;
        struct stat st {};
        if (lstat((dev / "null").c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 200 + step;
        if (lstat((dev / "stdout").c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 200 + step;
        if (fs::read_symlink(dev / "stdout") != "/proc/self/fd/1") return 200 + step;
        if (!NamesIn(dev, {"null", "stdout", "fd"}).empty()) return 220 + step;
      }
    }
    return 0;
  });
  if (HasFailure()) ADD_FAILURE() << ReadFile(dir_ / "seen");
}

// The check that an output can be created never creates or removes anything
// under the output's name: a run killed inside it leaves no empty file there
// (which make would take as up to date), and a failing run never deletes what a
// concurrent run committed there.
TEST_F(Outputs, TheCreationCheckNeverTouchesTheOutputsName) {
  const fs::path out = dir_ / "out";
  const std::string bad = (dir_ / "bad.json").string();
  WriteFile(bad, "{ not a scene");
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, out.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO), 0);
  // Events on `name` since the last call, as a list of masks.
  auto eventsOn = [&](const std::string& name) {
    std::vector<uint32_t> masks;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && name == e->name) masks.push_back(e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_TO));
        p += sizeof(inotify_event) + e->len;
      }
    }
    return masks;
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* name;
    std::vector<uint32_t> events;  // on the output's name
  };
  const std::string plugins = "--plugins=" + std::string(MORVATH_PLUGIN_DIR);
  const Case cases[] = {
      {{"export", plugins, bad, (out / "new.mot").string()}, 5, "new.mot", {}},
      {{"export", plugins, "--report", (out / "r.json").string(), bad, (out / "new.mot").string()}, 5, "r.json",
       {IN_MOVED_TO}},
      {{"export", plugins, small_, (out / "good.mot").string()}, 0, "good.mot", {IN_MOVED_TO}},
      {{"convert", bad, (out / "c.json").string()}, 5, "c.json", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eventsOn("");
    Outcome r = Scenehost(c.args, Io());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(eventsOn(c.name), c.events);
  }
  close(watch);
}

// ---- On the disk before under the name ------------------------------------------------

// The calls that bring files to the disk and rename them, in the order a run
// made them (strace -f -y: every process and thread, descriptors with paths).
struct DiskCall {
  std::string call;   // fdatasync, fsync, syncfs, rename
  std::string path;   // the descriptor's file, or rename's source
  std::string to;     // rename's target
};

std::vector<DiskCall> DiskCalls(const fs::path& log) {
  std::vector<DiskCall> calls;
  std::istringstream lines(ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    // Each line starts with the process id: "1234 fdatasync(3</dir/file>) = 0".
    line = line.substr(std::min(line.size(), line.find_first_not_of("0123456789 ")));
    for (const char* name : {"fdatasync(", "fsync(", "syncfs(", "rename("}) {
      if (line.rfind(name, 0) != 0) continue;
      DiskCall c;
      c.call = std::string(name, std::strlen(name) - 1);
      if (c.call == "rename") {
        const size_t a = line.find('"') + 1, b = line.find('"', a), d = line.find('"', b + 1) + 1, e = line.find('"', d);
        c.path = line.substr(a, b - a);
        c.to = line.substr(d, e - d);
      } else {
        const size_t a = line.find('<') + 1, b = line.find('>', a);
        c.path = line.substr(a, b - a);
      }
      calls.push_back(std::move(c));
    }
  }
  return calls;
}

// After a power loss each output holds its old file or the whole new one: every
// temporary file reaches the disk before it is renamed over its output, and
// the folder after the renames, for a single export and for a batch by every
// way of flushing. The scratch setting keeps the renames and skips the flushes.
TEST_F(Outputs, OutputsReachTheDiskBeforeTheirNames) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/install-deps.sh)";
  std::vector<std::string> scenes;
  for (int i = 0; i < 6; ++i) {
    scenes.push_back((dir_ / ("s" + std::to_string(i) + ".json")).string());
    WriteFile(scenes.back(), GridScene(4, 1 + i));
  }
  const std::string plugins = "--plugins=" + std::string(MORVATH_PLUGIN_DIR);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool batch;
    bool flushed;
  };
  const Case cases[] = {
      {"single export", {}, false, true},
      {"batch, default", {}, true, true},
      {"batch, each", {"MORVATH_FLUSH_METHOD=each"}, true, true},
      {"batch, start-wait", {"MORVATH_FLUSH_METHOD=start-wait"}, true, true},
      {"batch, syncfs", {"MORVATH_FLUSH_METHOD=syncfs"}, true, true},
      {"batch, scratch setting", {"MORVATH_UNSAFE_IO=1"}, true, false},
      {"single export, scratch setting", {"MORVATH_UNSAFE_IO=1"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir_ / "flushed";
    fs::remove_all(out);
    fs::create_directories(out);
    const fs::path log = dir_ / "strace.log";
    // The leak checker of a sanitized build cannot run under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {"/usr/bin/strace", "-f", "-y", "-qq", "-o", log.string(), "-e",
                             "trace=fdatasync,fsync,syncfs,rename", SCENEHOST, "export", plugins});
    if (c.batch) {
      argv.insert(argv.end(), {"-o", out.string(), "--format", "mot", "-j", "3"});
      argv.insert(argv.end(), scenes.begin(), scenes.end());
    } else {
      argv.insert(argv.end(), {scenes[0], (out / "s0.mot").string()});
    }
    Outcome r = test_support::RunProgram(argv, Io());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<DiskCall> calls = DiskCalls(log);
    size_t renames = 0, lastRename = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].call != "rename" || fs::path(calls[i].to).parent_path() != out) continue;
      ++renames;
      lastRename = i;
      bool synced = false;
      for (size_t j = 0; j < i; ++j)
        synced = synced || ((calls[j].call == "fdatasync" || calls[j].call == "fsync") && calls[j].path == calls[i].path);
      EXPECT_EQ(synced, c.flushed) << calls[i].path << " renamed to " << calls[i].to;
    }
    EXPECT_EQ(renames, c.batch ? scenes.size() : 1u);
    bool folderFlushed = false;
    for (size_t j = lastRename; j < calls.size(); ++j) folderFlushed = folderFlushed || (calls[j].call == "fsync" && calls[j].path == out.string());
    EXPECT_EQ(folderFlushed, c.flushed);
    EXPECT_EQ(NamesIn(out).size(), c.batch ? scenes.size() : 1u);
  }
}

}  // namespace

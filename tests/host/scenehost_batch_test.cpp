// scenehost export of many scenes (-o DIR --format, -j), depfiles, and outputs
// that do not depend on where the checkout is.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "process_support.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/sanitizer.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using host_test::Lines;
using Result = test_support::RunResult;
using test_support::ReadFile;

// The summary line up to its counts' end: seconds vary.
std::string Head(const std::string& line) { return line.substr(0, line.find(" bytes written")); }

// A scene of one node "G": an n x n grid of quads, two triangles each, the
// faces of quad q in smoothing group mask(q).
void WriteGrid(const fs::path& file, int n, const std::function<int(int)>& mask) {
  std::ofstream grid(file);
  grid << R"({"nodes": [{"name": "G", "mesh": 0}], "meshes": [{"verts": [)";
  for (int v = 0; v < (n + 1) * (n + 1); ++v) grid << (v ? ", [" : "[") << v % (n + 1) << ", " << v / (n + 1) << ", 0]";
  grid << R"(], "faces": [)";
  for (int q = 0; q < n * n; ++q) {
    const int a = q / n * (n + 1) + q % n, m = mask(q);
    grid << (q ? ", " : "") << "{\"v\": [" << a << ", " << a + 1 << ", " << a + n + 2 << "], \"smGroup\": " << m
         << "}, {\"v\": [" << a << ", " << a + n + 2 << ", " << a + n + 1 << "], \"smGroup\": " << m << "}";
  }
  grid << "]}]}";
}

class ScenehostBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    CopyExamples(dir_);
  }

  static void CopyExamples(const fs::path& to) {
    fs::create_directories(to / "textures");
    fs::copy_file(fs::path(MORVATH_EXAMPLES_DIR) / "level1.json", to / "level1.json");
    fs::copy_file(fs::path(MORVATH_EXAMPLES_DIR) / "textures" / "rock.tga", to / "textures" / "rock.tga");
  }

  // Runs `program` with `args` in the folder `cwd`.
  Result Run(const std::string& program, std::vector<std::string> args, const fs::path& cwd,
             const std::string& mode = "") {
    args.insert(args.begin(), program);
    return host_test::RunProgram(std::move(args), dir_, mode, cwd);
  }
  Result Scenehost(std::vector<std::string> args, const std::string& mode = "") {
    return Run(SCENEHOST, std::move(args), dir_, mode);
  }

  test_support::TempDir tmp_{"scenehost_batch"};
  const fs::path dir_ = tmp_.path();
  const std::string plugins_ = std::string("--plugins=") + MORVATH_PLUGIN_DIR;
};

TEST_F(ScenehostBatch, EveryScenesResultInOrderAndTheWorstStatus) {
  fs::copy_file(dir_ / "level1.json", dir_ / "a.json");
  fs::copy_file(dir_ / "level1.json", dir_ / "c.json");
  std::ofstream(dir_ / "b.json") << R"({"nodes": [{"name": "A", "mesh": 1}]})";
  // Two workers for three scenes: one of them exports two, one after the other.
  Result r = Scenehost({"export", plugins_, "-o", "out", "--format", "mot", "-j", "2", "--report", "r.json", "a.json",
                        "b.json", "c.json"});
  EXPECT_EQ(r.status, 5) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const std::string counts = "1 objects, 2 sub-objects, 16 vertices, 12 triangles, 2 materials, 1 textures read, ";
  EXPECT_EQ(Head(lines[0]), "exported: a.json -> out/a.mot with exp_mot.so: " + counts + "1666");
  EXPECT_EQ(Head(lines[1]), "failed (status 5): b.json -> out/b.mot: 0 objects, 0 sub-objects, 0 vertices, 0 "
                            "triangles, 0 materials, 0 textures read, 0");
  EXPECT_EQ(Head(lines[2]), "exported: c.json -> out/c.mot with exp_mot.so: " + counts + "1666");
  EXPECT_EQ(Head(lines[3]), "total: 3 scenes (2 exported, 0 with errors, 1 failed): 2 objects, 4 sub-objects, 32 "
                            "vertices, 24 triangles, 4 materials, 2 textures read, 3332");
  EXPECT_NE(lines[3].find("; status 5"), std::string::npos);
  EXPECT_EQ(r.err, "Error: b.json: nodes[0].mesh: mesh index 1 out of range (0 meshes)\n");

  // Each output is what a run of its own makes, whichever worker made it.
  Result single = Scenehost({"export", plugins_, "a.json", "single.mot"});
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(ReadFile(dir_ / "out" / "a.mot"), ReadFile(dir_ / "single.mot"));
  EXPECT_EQ(ReadFile(dir_ / "out" / "c.mot"), ReadFile(dir_ / "single.mot"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "b.mot"));

  const json report = json::parse(ReadFile(dir_ / "r.json"));
  EXPECT_EQ(report.at("status"), 5);
  ASSERT_EQ(report.at("scenes").size(), 3u);
  const char* const scenes[] = {"a.json", "b.json", "c.json"};
  const int statuses[] = {0, 5, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report.at("scenes").at(i).at("scene"), scenes[i]);
    EXPECT_EQ(report.at("scenes").at(i).at("status"), statuses[i]);
  }
  EXPECT_EQ(report.at("totals").at("scenes"), 3);
  EXPECT_EQ(report.at("totals").at("objects"), 2);
}

TEST_F(ScenehostBatch, AWorkerThatDiesFailsItsSceneOnly) {
  fs::create_directories(dir_ / "probe");
  fs::copy_file(PROBE_PLUGIN, dir_ / "probe" / "probe.so");
  // The probe's export ends its process for the scene "crash.max" only.
  std::ofstream(dir_ / "crash.json") << R"({"fileName": "crash.max", "nodes": [{"name": "A"}]})";
  std::ofstream(dir_ / "fine.json") << R"({"fileName": "fine.max", "nodes": [{"name": "A"}]})";
  Result r = Scenehost({"export", "--plugins=probe", "-o", "out", "--format", "mot", "-j", "2", "--report", "r.json",
                        "crash.json", "fine.json"},
                       "mot,abort,write");
  EXPECT_EQ(r.status, 9);
  const auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0].rfind("failed (status 9): crash.json -> out/crash.mot: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("exported: fine.json -> out/fine.mot with probe.so: ", 0), 0u) << lines[1];
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{
                              "Error: crash.json: the worker exporting it ended with signal 6 (Aborted)"}));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "crash.mot"));
  EXPECT_EQ(ReadFile(dir_ / "out" / "fine.mot"), "probe\r\n");
  const json report = json::parse(ReadFile(dir_ / "r.json"));
  EXPECT_EQ(report.at("scenes").at(0).at("messages").at(0).at("text"),
            "crash.json: the worker exporting it ended with signal 6 (Aborted)");
}

// Ctrl-C as the terminal sends it to scenehost alone (the workers are in
// process groups of their own).
class ScenehostBatchInterrupt : public ScenehostBatch {
 protected:
  // Starts scenehost in the test's folder, its output and errors into files,
  // the probe's mode and log set.
  pid_t Start(std::vector<std::string> args, const std::string& mode = "") {
    args.insert(args.begin(), SCENEHOST);
    return test_support::StartProgram(
        args, dir_, {dir_, {{"SCENEHOST_PROBE_MODE", mode}, {"SCENEHOST_PROBE_LOG", (dir_ / "log").string()}}});
  }
  // Waits up to 20 seconds for `done`.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      usleep(10000);
    }
    return done();
  }
  // The exit status (128 + signal), or -1 when it took longer than 20 seconds (then it is killed).
  static int Finish(pid_t pid) {
    int wstatus = 0;
    if (!Eventually([&] { return waitpid(pid, &wstatus, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
};

// A scene that is being imported when Ctrl-C comes is not exported, as a run
// of its own would not be; scenes that were done stay done.
TEST_F(ScenehostBatchInterrupt, CtrlCWhileASceneImportsStopsIt) {
  // The import waits on the FIFO for a material library that never comes; its
  // time limit is far beyond the test's, so that on a loaded machine the
  // import is still waiting when Ctrl-C comes (the test ends the run itself
  // after 20 seconds if Ctrl-C is not answered).
  std::ofstream(dir_ / "wait.obj") << "mtllib wait.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  ASSERT_EQ(mkfifo((dir_ / "wait.mtl").c_str(), 0644), 0);
  const pid_t pid = Start({"export", plugins_, "--no-cache", "-j", "2", "--import-timeout", "120", "-o", "out",
                           "--format", "mot", "--report", "r.json", "level1.json", "wait.obj"});
  // The first scene is reported exported while the import waits on the FIFO,
  // which no one writes.
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "stdout").find("exported: level1.json") != std::string::npos; }));
  kill(pid, SIGINT);
  EXPECT_EQ(Finish(pid), 130) << ReadFile(dir_ / "stderr");
  const json report = json::parse(ReadFile(dir_ / "r.json"));
  EXPECT_EQ(report.at("scenes").at(0).at("status"), 0);
  EXPECT_EQ(report.at("scenes").at(1).at("status"), 130);
  EXPECT_EQ(report.at("scenes").at(1).at("messages").at(0).at("text"), "wait.obj: not exported: the run was interrupted");
  EXPECT_NE(ReadFile(dir_ / "stderr").find("\nscenehost: no further scene is started; cancelling the running exports "
                                        "(Ctrl-C again to quit)\n"),
            std::string::npos);
  // The importer went with its worker: nobody reads the FIFO any more.
  EXPECT_EQ(open((dir_ / "wait.mtl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENXIO);
}

// The second Ctrl-C ends the run at once: the export that does not ask
// whether to cancel leaves nothing (not even its temporary file), no further
// scene starts, and no report is written.
TEST_F(ScenehostBatchInterrupt, ASecondCtrlCEndsTheRunAtOnce) {
  fs::create_directories(dir_ / "probe");
  fs::copy_file(PROBE_PLUGIN, dir_ / "probe" / "probe.so");
  for (const char* scene : {"a.json", "b.json"}) std::ofstream(dir_ / scene) << R"({"nodes": [{"name": "A"}]})";
  const pid_t pid = Start({"export", "--plugins=probe", "--no-cache", "-j", "1", "-o", "out", "--format", "mot",
                           "--report", "r.json", "a.json", "b.json"},
                          "mot,write,sleep");
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "log").find("sleeping\n") != std::string::npos; }));
  kill(pid, SIGINT);
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "stderr").find("Ctrl-C again to quit") != std::string::npos; }));
  kill(pid, SIGINT);
  EXPECT_EQ(Finish(pid), 130);
  EXPECT_EQ(ReadFile(dir_ / "stderr").substr(ReadFile(dir_ / "stderr").rfind("\nscenehost:")), "\nscenehost: interrupted\n");
  EXPECT_FALSE(fs::exists(dir_ / "r.json"));
  EXPECT_EQ(test_support::NamesIn(dir_ / "out"), std::vector<std::string>{});
  size_t exports = 0;
  for (const std::string& line : Lines(ReadFile(dir_ / "log"))) exports += line.rfind("DoExport", 0) == 0;
  EXPECT_EQ(exports, 1u);
}

// Out of memory, at every address-space limit between the least that runs
// the program and the least that exports the scene: status 6 with the
// reason, for one export and for a batch's worker alike, for the JSON loader
// and for the interchange importer; never an abort, never another status.
TEST_F(ScenehostBatch, OutOfMemoryIsStatus6AtEveryLimit) {
#ifdef MORVATH_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limits here";
#else
  WriteGrid(dir_ / "big.json", 300, [](int) { return 0; });  // a 7 MiB scene file
  {
    // A grid as an OBJ file (about 1 MiB), read by the interchange importer.
    std::ofstream obj(dir_ / "big.obj");
    const int n = 150;
    for (int v = 0; v < (n + 1) * (n + 1); ++v) obj << "v " << v % (n + 1) << ' ' << v / (n + 1) << " 0\n";
    for (int q = 0; q < n * n; ++q) {
      const int a = q / n * (n + 1) + q % n + 1;
      obj << "f " << a << ' ' << a + 1 << ' ' << a + n + 2 << ' ' << a + n + 1 << '\n';
    }
  }
  auto limited = [&](std::vector<std::string> args, rlim_t mib) {
    args.insert(args.begin(), SCENEHOST);
    test_support::RunOptions options;
    options.cwd = dir_;
    options.addressSpace = mib << 20;
    return test_support::RunProgram(args, dir_, options);
  };
  // The least limit (MiB) at which `works` holds, by halving [low, high).
  auto least = [&](rlim_t low, rlim_t high, const std::function<bool(rlim_t)>& works) {
    while (low + 1 < high) {
      const rlim_t mid = (low + high) / 2;
      (works(mid) ? high : low) = mid;
    }
    return high;
  };
  const rlim_t starts = least(1, 1024, [&](rlim_t m) { return limited({"plugins", plugins_}, m).status == 0; });
  for (const std::string scene : {"big.json", "big.obj"}) {
    SCOPED_TRACE(scene);
    // Not from the export cache: each run loads the scene.
    const std::vector<std::string> single = {"export", plugins_, "--no-cache", "--no", scene, "big.MSK"};
    const std::vector<std::string> batch = {"export", plugins_, "--no-cache", "--no", "-j", "1", "-o", "out",
                                            "--format", "msk", scene};
    const rlim_t exports = least(starts, 4096, [&](rlim_t m) { return limited(single, m).status == 0; });
    ASSERT_GT(exports, starts + 4) << "the scene takes too little memory to show anything";
    int outOfMemory = 0;
    for (rlim_t m = starts; m < exports; m += std::max<rlim_t>(1, (exports - starts) / 12)) {
      SCOPED_TRACE(std::to_string(m) + " MiB");
      Result one = limited(single, m);
      ASSERT_TRUE(one.status == 6 || one.status == 0) << one.status << "\n" << one.err;
      if (one.status == 6) {
        ++outOfMemory;
        EXPECT_NE(one.err.find("out of memory"), std::string::npos) << one.err;
      }
      Result many = limited(batch, m);
      ASSERT_TRUE(many.status == 6 || many.status == 0) << many.status << "\n" << many.err;
      if (many.status == 6) {
        EXPECT_NE(many.err.find("out of memory"), std::string::npos) << many.err;
      }
    }
    EXPECT_GT(outOfMemory, 0);
  }
#endif
}

// A node the .MSK exporter takes whole is exported as the exporter alone
// exports it, byte for byte: normals count only when they are written, and
// then as the exporter groups them. One node of a 172 x 172 grid (29,929
// vertices, 59,168 faces) whose quads take the smoothing masks 1, 2, 4 so
// that its vertex normals outnumber 65535.
TEST_F(ScenehostBatch, ANodeThatFitsIsExportedAsTheExporterAloneWould) {
  WriteGrid(dir_ / "grid.json", 172, [](int q) { return 1 << ((q % 172 + 2 * (q / 172)) % 3); });
  for (const char* answer : {"--no", "--suppress-prompts"}) {
    SCOPED_TRACE(answer);
    Result split = Scenehost({"export", plugins_, answer, "grid.json", "split.MSK"});
    Result whole = Scenehost({"export", plugins_, answer, "--no-split", "grid.json", "whole.MSK"});
    ASSERT_EQ(split.status, 0) << split.err;
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(split.err.find("split into"), std::string::npos) << split.err;
    // The header names the output: the rest is the same.
    const std::string a = ReadFile(dir_ / "split.MSK"), b = ReadFile(dir_ / "whole.MSK");
    EXPECT_EQ(a.substr(a.find('\n', a.find("MSK File Name"))), b.substr(b.find('\n', b.find("MSK File Name"))));
    EXPECT_NE(split.out.find(": 1 objects, "), std::string::npos) << split.out;
  }
  // With normals it is split, and every part has them.
  Result normals = Scenehost({"export", plugins_, "--yes", "grid.json", "normals.MSK"});
  EXPECT_EQ(normals.status, 0) << normals.err;
  EXPECT_NE(normals.err.find("split into"), std::string::npos) << normals.err;
  EXPECT_EQ(normals.err.find("exported without normals"), std::string::npos) << normals.err;
}

TEST_F(ScenehostBatch, CommandLinesOfTheBatchForm) {
  fs::create_directories(dir_ / "x");
  fs::create_directories(dir_ / "y");
  std::ofstream(dir_ / "x" / "s.json") << "{}";
  std::ofstream(dir_ / "y" / "s.json") << "{}";
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"export", "-o", "out", "level1.json"}, "Error: options '--output-dir' and '--format' go together"},
      {{"export", "--format", "mot", "level1.json", "a.mot"}, "Error: options '--output-dir' and '--format' go together"},
      {{"export", "-o", "out", "--format", "obj", "level1.json"}, "Error: option '--format' expects mot or msk, got 'obj'"},
      {{"export", "-j", "2", "level1.json", "a.mot"}, "Error: option '--jobs' needs '--output-dir DIR'"},
      {{"export", "-o", "out", "--format", "mot", "-j", "0", "level1.json"},
       "Error: option '--jobs' expects a number from 1 to 1024, got '0'"},
      {{"export", "-o", "out", "--format", "mot"}, "Error: 'export -o DIR' takes one or more scenes, got none"},
      {{"export", "-o", "out", "--format", "mot", "x/s.json", "y/s.json"},
       "Error: scenes x/s.json and y/s.json would both be exported to out/s.mot"},
  };
  for (const auto& [args, first] : cases) {
    Result r = Scenehost(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(Lines(r.err).at(0), first);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// Outputs that land in one file are refused before anything is written,
// however they get there: the .MSK exporter's tilde names (after the scene
// file's name, level1.max for copies of level1.json) in the folder of drive
// F:, links to files and folders. Names that land apart are exported.
TEST_F(ScenehostBatch, ScenesWhoseOutputsLandInOneFileAreRefused) {
  const fs::path tilde = dir_ / "f" / "dev" / "Morvath";
  const std::string mskmax = (tilde / "mskmax").string();
  struct Case {
    const char* name;
    std::vector<std::string> scenes;
    std::string outputDir;
    std::string error;  // "" when the batch runs
    std::function<void()> prepare = [] {};
  };
  const std::string in = "F:\\dev\\Morvath\\mskmax\\level1.MSK is " + mskmax + "/level1.MSK";
  const std::vector<Case> cases = {
      {"a tilde name in the folder of another output",
       {"level1.json", "hero~.json"},
       "f/dev/Morvath/mskmax",
       "scenes level1.json and hero~.json would both be exported to one file: f/dev/Morvath/mskmax/level1.MSK is " +
           mskmax + "/level1.MSK, and " + in},
      {"two tilde names after one scene file name",
       {"a~.json", "b~.json"},
       "out",
       "scenes a~.json and b~.json would both be exported to F:\\dev\\Morvath\\mskmax\\level1.MSK"},
      {"a link to another output",
       {"a.json", "b.json"},
       "out",
       "scenes a.json and b.json would both be exported to one file: out/a.MSK is " + (dir_ / "out").string() +
           "/b.MSK, and out/b.MSK is " + (dir_ / "out").string() + "/b.MSK",
       [&] {
         fs::create_directories(dir_ / "out");
         std::ofstream(dir_ / "out" / "b.MSK") << "old";
         fs::create_symlink("b.MSK", dir_ / "out" / "a.MSK");
       }},
      {"the tilde folder a link to the output folder",
       {"level1.json", "hero~.json"},
       "out",
       "scenes level1.json and hero~.json would both be exported to one file: out/level1.MSK is " +
           (dir_ / "out").string() + "/level1.MSK, and F:\\dev\\Morvath\\mskmax\\level1.MSK is " +
           (dir_ / "out").string() + "/level1.MSK",
       [&] {
         fs::create_directories(dir_ / "out");
         fs::remove(tilde / "mskmax");
         fs::create_symlink("../../../out", tilde / "mskmax");
       }},
      {"one tilde and one double tilde", {"a~.json", "b~~.json"}, "out", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* d : {"out", "f"}) fs::remove_all(dir_ / d);
    fs::create_directories(tilde / "mskmax");
    fs::create_directories(tilde / "msk");
    c.prepare();
    std::vector<std::string> args = {"export", plugins_, "--no", "--drive", "F=" + (dir_ / "f").string(),
                                     "-o",     c.outputDir, "--format", "msk"};
    for (const std::string& scene : c.scenes) {
      if (!fs::exists(dir_ / scene)) fs::copy_file(dir_ / "level1.json", dir_ / scene);
      args.push_back(scene);
    }
    Result r = Scenehost(args);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::exists(tilde / "mskmax" / "level1.MSK"));
      EXPECT_TRUE(fs::exists(tilde / "msk" / "level1.MSK"));
      continue;
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Lines(r.err), std::vector<std::string>{"Error: " + c.error});
    EXPECT_EQ(r.out, "");
    // Nothing written: the folders hold what the case put there.
    for (const fs::path& folder : {tilde / "mskmax", dir_ / "out"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec))
        EXPECT_TRUE(e.path().filename() == "b.MSK" || e.path().filename() == "a.MSK") << e.path();
    }
    if (fs::exists(dir_ / "out" / "b.MSK")) {
      EXPECT_EQ(ReadFile(dir_ / "out" / "b.MSK"), "old");
    }
  }
}

TEST_F(ScenehostBatch, DepfilesListTheSceneTexturesAndPlugins) {
  // A scene whose name Make and Ninja must read escaped.
  fs::copy_file(dir_ / "level1.json", dir_ / "my scene#$1.json");
  Result r = Scenehost({"export", plugins_, "--depfile", "one.d", "my scene#$1.json", "out one.mot"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string plugins = MORVATH_PLUGIN_DIR;
  const std::string depfile = ReadFile(dir_ / "one.d");
  const std::string head = "out\\ one.mot: \\\n  my\\ scene\\#$$1.json \\\n  textures/rock.tga \\\n";
  EXPECT_EQ(depfile.substr(0, head.size()), head) << depfile;
  for (const char* lib : {"exp_mot.so", "exp_msk.so"})
    EXPECT_NE(depfile.find("\n  " + plugins + "/" + lib + (std::string(lib) == "exp_msk.so" ? "" : " \\")),
              std::string::npos)
        << depfile;
  EXPECT_EQ(depfile.back(), '\n');

  // One rule per output of a batch, failed scenes left out.
  std::ofstream(dir_ / "bad.json") << "{";
  Result batch = Scenehost({"export", plugins_, "-o", "out", "--format", "msk", "--suppress-prompts", "--depfile",
                            "all.d", "level1.json", "bad.json"});
  EXPECT_EQ(batch.status, 5);
  std::vector<std::string> rules;
  for (const std::string& line : Lines(ReadFile(dir_ / "all.d")))
    if (!line.empty() && line[0] != ' ') rules.push_back(line);
  EXPECT_EQ(rules, (std::vector<std::string>{"out/level1.MSK: \\"}));

  // The file named for it cannot be created: nothing is exported.
  Result none = Scenehost({"export", plugins_, "--depfile", "missing/d", "level1.json", "x.mot"});
  EXPECT_EQ(none.status, 3);
  EXPECT_FALSE(fs::exists(dir_ / "x.mot"));
}

// Make and Ninja, run on a batch's depfile, read every target and dependency
// as the paths they are: spaces, '#', '$', ':' in scene, folder and output
// names, and a backslash before a space in a folder's. Scenes that fail, before or during the
// export, get no rule.
TEST_F(ScenehostBatch, MakeAndNinjaReadTheDepfilesPathsAsTheyAre) {
  const fs::path odd = dir_ / "in:dir #1";
  fs::create_directories(odd / "textures");
  fs::copy_file(dir_ / "textures" / "rock.tga", odd / "textures" / "rock.tga");
  fs::copy_file(dir_ / "level1.json", odd / "a:b.json");
  fs::copy_file(dir_ / "level1.json", dir_ / "my scene#$1.json");
  fs::create_directories(dir_ / "back\\ slash");
  std::ofstream(dir_ / "back\\ slash" / "t.json")
      << R"({"nodes": [{"name": "A", "mesh": 0}], "meshes": [{"faces": [{"v": [0, 1, 2]}], "verts": [[0, 0, 0], [1, 0, 0], [0, 1, 0]]}]})";
  std::ofstream(dir_ / "bad one.json") << "{";
  std::ofstream(dir_ / "no meshes.json") << R"({"nodes": [{"name": "Helper"}]})";  // DoExport returns 0
  Result r = Scenehost({"export", plugins_, "--no", "-j", "2", "-o", "out dir", "--format", "msk", "--depfile",
                        "all.d", "my scene#$1.json", "bad one.json", "in:dir #1/a:b.json", "no meshes.json",
                        "back\\ slash/t.json"});
  ASSERT_EQ(r.status, 5) << r.err;

  const std::string plugins = MORVATH_PLUGIN_DIR;
  auto from = [&](const std::string& scene, const std::string& texture) {
    std::vector<std::string> deps = {scene, texture, plugins + "/exp_mot.so", plugins + "/exp_msk.so"};
    if (texture.empty()) deps.erase(deps.begin() + 1);
    return deps;
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> rules = {
      {"out dir/my scene#$1.MSK", from("my scene#$1.json", "textures/rock.tga")},
      {"out dir/a:b.MSK", from("in:dir #1/a:b.json", "in:dir #1/textures/rock.tga")},
      {"out dir/t.MSK", from("back\\ slash/t.json", "")},
  };
  size_t ruleLines = 0;
  for (const std::string& line : Lines(ReadFile(dir_ / "all.d"))) ruleLines += !line.empty() && line[0] != ' ';
  EXPECT_EQ(ruleLines, rules.size()) << ReadFile(dir_ / "all.d");

  // Make: a rule that makes anything and says what from; -B remakes even what is up to date.
  std::ofstream(dir_ / "Makefile") << "include all.d\n%::\n\t@$(info made [$@] from [$^])true\n";
  for (const auto& [target, deps] : rules) {
    Result make = Run("/usr/bin/env", {"make", "-s", "-B", "--", target}, dir_);
    ASSERT_EQ(make.status, 0) << make.err;
    std::string expected = "made [" + target + "] from [";
    for (const std::string& d : deps) expected += d + (&d == &deps.back() ? "]\n" : " ");
    EXPECT_NE(make.out.find(expected), std::string::npos) << expected << make.out;
  }

  // Ninja: one edge for all the outputs, which takes the depfile as its own;
  // it keeps the dependencies of all of an edge's outputs together.
  std::string outputs;
  std::set<std::string> expected, read;
  for (const auto& [target, deps] : rules) {
    for (char c : target) outputs += c == ' ' || c == ':' || c == '$' ? std::string("$") + c : std::string(1, c);
    outputs += ' ';
    expected.insert(deps.begin(), deps.end());
  }
  std::ofstream(dir_ / "build.ninja") << "rule export\n  command = cp all.d built.d\n  depfile = built.d\n"
                                         "  deps = gcc\nbuild " << outputs << ": export\n";
  Result ninja = Run("/usr/bin/env", {"ninja"}, dir_);
  ASSERT_EQ(ninja.status, 0) << ninja.out << ninja.err;
  Result deps = Run("/usr/bin/env", {"ninja", "-t", "deps"}, dir_);
  ASSERT_EQ(deps.status, 0) << deps.err;
  for (const std::string& line : Lines(deps.out))
    if (line.rfind("    ", 0) == 0) read.insert(line.substr(4));
  EXPECT_EQ(read, expected) << deps.out;
}

// Paths that Make and Ninja cannot both read as they are: the depfile is
// refused with the path and what it holds; the export itself is kept.
TEST_F(ScenehostBatch, PathsNoDepfileCanHoldAreRefused) {
  struct Case {
    const char *scene, *why, *shown = nullptr;  // shown: the path in the message when not the scene's
  };
  const Case cases[] = {
      {"a&b.json", "'&'"}, {"a;b.json", "';'"}, {"a*b.json", "'*'"},   {"a?b.json", "'?'"},
      {"a|b.json", "'|'"}, {"a\"b.json", "'\"'"}, {"a<b.json", "'<'"}, {"a>b.json", "'>'"},
      {"a^b.json", "'^'"}, {"a`b.json", "'`'"}, {"a=b.json", "'='"},   {"a[1].json", "'['"},
      {"a\tb.json", "a tab", "a..."}, {"~a.json", "a '~' at the start"},
      {"a\\#b.json", "a backslash before '#'"}, {"a\\:b.json", "a backslash before ':'"},
  };
  for (const auto& [scene, why, shown] : cases) {
    SCOPED_TRACE(scene);
    fs::copy_file(dir_ / "level1.json", dir_ / scene, fs::copy_options::overwrite_existing);
    Result r = Scenehost({"export", plugins_, "--depfile", "d", scene, "o.mot"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"Error: d: cannot write the depfile: the path " +
                                                      std::string(shown ? shown : scene) + " holds " + why +
                                                      ", which Make and Ninja cannot both read"}));
    EXPECT_FALSE(fs::exists(dir_ / "d"));
    EXPECT_TRUE(fs::exists(dir_ / "o.mot"));
    fs::remove(dir_ / "o.mot");
  }
  // As a target only: '%' starts a pattern rule; a dependency may hold it.
  fs::copy_file(dir_ / "level1.json", dir_ / "50%.json");
  EXPECT_EQ(Scenehost({"export", plugins_, "--depfile", "d", "50%.json", "o.mot"}).status, 0);
  Result target = Scenehost({"export", plugins_, "--depfile", "d", "level1.json", "50%.mot"});
  EXPECT_EQ(target.status, 7);
  EXPECT_EQ(Lines(target.err).at(0),
            "Error: d: cannot write the depfile: the path 50%.mot holds '%', which Make and Ninja cannot both read");
}

// -o DIR is made before the depfile and report are checked, so both may go into it.
TEST_F(ScenehostBatch, TheDepfileAndReportMayGoIntoTheNewOutputFolder) {
  Result r = Scenehost({"export", plugins_, "-o", "new/out", "--format", "mot", "--depfile", "new/out/all.d", "--report",
                        "new/out/r.json", "level1.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(ReadFile(dir_ / "new" / "out" / "all.d")).at(0), "new/out/level1.mot: \\");
  EXPECT_EQ(json::parse(ReadFile(dir_ / "new" / "out" / "r.json")).at("status"), 0);
  EXPECT_TRUE(fs::exists(dir_ / "new" / "out" / "level1.mot"));
}

// "-" puts the report or the depfile on standard output, a file or a pipe,
// which then holds nothing else: the summary lines go to standard error.
TEST_F(ScenehostBatch, TheReportOrDepfileOnStandardOutput) {
  Result report = Scenehost({"export", plugins_, "--report", "-", "level1.json", "a.mot"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(json::parse(report.out).at("scenes").at(0).at("output"), "a.mot");
  EXPECT_EQ(report.err.rfind("exported: level1.json -> a.mot with exp_mot.so: ", 0), 0u) << report.err;

  const std::string sh = "'" + std::string(SCENEHOST) + "' export '" + plugins_ +
                         "' -o out --format mot --depfile - level1.json | cat > piped.d";
  Result piped = Run("/bin/sh", {"-c", sh}, dir_);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(Lines(ReadFile(dir_ / "piped.d")).at(0), "out/level1.mot: \\");
  EXPECT_NE(piped.err.find("\ntotal: 1 scenes"), std::string::npos) << piped.err;

  // Named as the file standard output is, they hold nothing else either.
  for (const char* side : {"--report", "--depfile"}) {
    SCOPED_TRACE(side);
    const std::string named = "'" + std::string(SCENEHOST) + "' export '" + plugins_ + "' " + side +
                              " /dev/stdout level1.json c.mot | cat > named.out";
    Result r = Run("/bin/sh", {"-c", named}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = ReadFile(dir_ / "named.out");
    EXPECT_EQ(out.find("exported:"), std::string::npos) << out;
    EXPECT_NE(r.err.find("exported: level1.json -> c.mot with exp_mot.so: "), std::string::npos) << r.err;
    if (std::string(side) == "--report") EXPECT_EQ(json::parse(out).at("scenes").at(0).at("output"), "c.mot");
    else EXPECT_EQ(Lines(out).at(0), "c.mot: \\");
  }

  Result both = Scenehost({"export", plugins_, "--report", "-", "--depfile", "-", "level1.json", "b.mot"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(Lines(both.err).at(0), "Error: options '--report' and '--depfile' cannot both be '-' (standard output)");
  EXPECT_FALSE(fs::exists(dir_ / "-"));
  EXPECT_FALSE(fs::exists(dir_ / "b.mot"));
}

TEST_F(ScenehostBatch, OutputsDoNotDependOnWhereTheCheckoutIs) {
  // The same scene and command in two folders of different depth.
  const fs::path a = dir_ / "a", b = dir_ / "deeper" / "b";
  std::vector<fs::path> roots = {a, b};
  for (const fs::path& root : roots) {
    CopyExamples(root / "examples");
    // In the second folder one worker exports another scene first.
    std::vector<std::string> args = {"export", plugins_, "--yes", "-j", "1", "-o", "out", "--format", "?"};
    if (root == b) {
      fs::copy_file(root / "examples" / "level1.json", root / "examples" / "aaa.json");
      args.push_back("examples/aaa.json");
    }
    args.push_back("examples/level1.json");
    for (const char* format : {"mot", "msk"}) {
      args[8] = format;
      Result r = Run(SCENEHOST, args, root);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    Result mob = Run(MOT2MOB, {"out/level1"}, root);
    ASSERT_EQ(mob.status, 0) << mob.err;
  }
  for (const char* file : {"level1.mot", "level1.MSK", "level1.mob"}) {
    const std::string first = ReadFile(a / "out" / file);
    EXPECT_FALSE(first.empty()) << file;
    EXPECT_EQ(first, ReadFile(b / "out" / file)) << file;
  }
}

}  // namespace

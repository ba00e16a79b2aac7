// scenehost with the export cache: a result taken from the cache is the
// export's own (the same bytes, summary, messages, report and depfile), any
// change of what the output is made from is a miss, and no fault of the store
// changes a result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "../host/process_support.h"
#include "cache/hash.h"
#include "cache/local_store.h"
#include "test_support/files.h"
#if defined(MORVATH_HAS_IMPORT)
#include "scene_files.h"
#endif
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using host_test::Lines;
using Result = test_support::RunResult;
using test_support::ReadFile;
using host_test::WithoutSeconds;

namespace {

constexpr const char* kFromCache = " (from the local cache)";

void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  test_support::WriteFile(p, bytes);
}

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) text.replace(at, what.size(), with);
  return text;
}

// The report without what differs between any two runs (seconds, memory) and
// the cache's own field.
nlohmann::json Comparable(const fs::path& report) {
  nlohmann::json j = nlohmann::json::parse(ReadFile(report));
  for (auto& s : j.at("scenes")) {
    s.erase("timings");
    s.erase("peakMemoryBytes");
    s.erase("cache");
  }
  return j;
}

// The "cache" field of every scene of a report; {"no report"} without one.
std::vector<std::string> CacheFields(const fs::path& report) {
  const auto j = nlohmann::json::parse(ReadFile(report), nullptr, false);
  if (j.is_discarded()) return {"no report"};
  std::vector<std::string> fields;
  for (const auto& s : j.at("scenes")) fields.push_back(s.at("cache").is_null() ? "null" : s.at("cache").get<std::string>());
  return fields;
}

class ExportCache : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "work");
    fs::copy_file(fs::path(MORVATH_EXAMPLES_DIR) / "level1.json", dir_ / "work" / "level1.json");
    fs::create_directories(dir_ / "work" / "textures");
    fs::create_directories(dir_ / "work" / "out");
    fs::copy_file(fs::path(MORVATH_EXAMPLES_DIR) / "textures" / "rock.tga", dir_ / "work" / "textures" / "rock.tga");
    unsetenv("MORVATH_NO_CACHE");
    unsetenv("MORVATH_CACHE_URL");
    setenv("MORVATH_CACHE", (dir_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    setenv("MORVATH_NO_CACHE", "1", 1);
    unsetenv("MORVATH_CACHE");
  }

  // scenehost with `args`, in the work folder.
  Result Run(std::vector<std::string> args, const std::string& probeMode = "") {
    args.insert(args.begin(), SCENEHOST);
    return host_test::RunProgram(args, dir_, probeMode, dir_ / "work");
  }
  fs::path Work(const std::string& name) const { return dir_ / "work" / name; }
  std::string Read(const std::string& name) const { return ReadFile(Work(name)); }

  // Every file of the local store whose path holds `part`.
  std::vector<fs::path> StoreFiles(const std::string& part) const {
    std::vector<fs::path> files;
    if (!fs::exists(dir_ / "cache")) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "cache"))
      if (e.is_regular_file() && e.path().string().find(part) != std::string::npos) files.push_back(e.path());
    return files;
  }

  // An export to out.mot (`extra` options first) that ends as a fresh one would,
  // `want`, its report's cache field `field`, with one warning line naming
  // `folder` and holding `reason`.
  void ExpectOneWarning(const std::vector<std::string>& extra, const std::string& want, const std::string& field,
                        const std::string& folder, const std::string& reason) {
    std::vector<std::string> args = {"export"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--report", "r.json", "level1.json", "out.mot"});
    fs::remove(Work("out.mot"));
    Result r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read("out.mot"), want);
    EXPECT_EQ(CacheFields(Work("r.json"))[0], field);
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("Warning: cache: " + folder, 0), 0u) << r.err;
    EXPECT_NE(lines[0].find(reason), std::string::npos) << r.err;
  }

  test_support::TempDir temp_{"cache-export"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ExportCache, AResultFromTheCacheIsTheExportsOwn) {
  // A texture the exporters cannot read gives a warning that must be replayed.
  Write(Work("warned.json"), Replace(Read("level1.json"), "textures/rock.tga", "textures/rock.png"));
  Write(Work("textures/rock.png"), "not a TGA file");
  struct Case {
    const char* what;
    std::vector<std::string> args;  // the export's, without --report and --depfile
    std::vector<std::string> outputs;
  };
  const Case cases[] = {
      {"mot", {"level1.json", "out/level1.mot"}, {"out/level1.mot"}},
      {"MSK with its question", {"--yes", "level1.json", "out/level1.MSK"}, {"out/level1.MSK"}},
      {"a replayed warning", {"warned.json", "out/warned.mot"}, {"out/warned.mot"}},
      {"a batch", {"-o", "batch", "--format", "msk", "--no", "-j", "2", "level1.json", "warned.json"},
       {"batch/level1.MSK", "batch/warned.MSK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Result> runs;
    std::vector<std::vector<std::string>> outputs;
    // Without the cache, then a miss that fills it, then a hit.
    for (const char* mode : {"off", "miss", "hit"}) {
      for (const std::string& o : c.outputs) fs::remove(Work(o));
      std::vector<std::string> args = {"export", "--report", std::string(mode) + ".json", "--depfile",
                                       std::string(mode) + ".d"};
      if (std::string(mode) == "off") args.push_back("--no-cache");
      args.insert(args.end(), c.args.begin(), c.args.end());
      runs.push_back(Run(args));
      ASSERT_EQ(runs.back().status, 0) << mode << ": " << runs.back().err;
      outputs.emplace_back();
      for (const std::string& o : c.outputs) outputs.back().push_back(Read(o));
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(outputs[2], outputs[0]);
    EXPECT_EQ(runs[2].err, runs[0].err);
    EXPECT_EQ(runs[1].out, Replace(runs[1].out, kFromCache, "")) << "a miss is not marked";
    EXPECT_NE(runs[2].out.find(kFromCache), std::string::npos) << runs[2].out;
    EXPECT_EQ(WithoutSeconds(Replace(runs[2].out, kFromCache, "")), WithoutSeconds(runs[0].out));
    EXPECT_EQ(Comparable(Work("hit.json")), Comparable(Work("off.json")));
    EXPECT_EQ(Read("hit.d"), Read("off.d"));
    EXPECT_EQ(CacheFields(Work("off.json"))[0], "null");
    EXPECT_EQ(CacheFields(Work("miss.json"))[0], "miss");
    for (const std::string& f : CacheFields(Work("hit.json"))) EXPECT_EQ(f, "local");
  }
}

TEST_F(ExportCache, AHitDoesNotRunThePlugin) {
  // The probe plug-in logs each call: the second export never reaches it.
  fs::create_directories(dir_ / "probe");
  fs::copy_file(PROBE_PLUGIN, dir_ / "probe" / "probe.so");
  setenv("SCENEHOST_PROBE_LOG", (dir_ / "probe.log").c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    fs::remove(Work("out.prb"));
    Result r = Run({"export", "--plugins", (dir_ / "probe").string(), "level1.json", "out.prb"}, "write");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read("out.prb"), "probe\r\n");  // text mode
  }
  unsetenv("SCENEHOST_PROBE_LOG");
  size_t exports = 0;
  for (const std::string& line : Lines(ReadFile(dir_ / "probe.log"))) exports += line.rfind("DoExport ", 0) == 0;
  EXPECT_EQ(exports, 1u);
}

TEST_F(ExportCache, AnswersGivenAtTheTerminalArePartOfTheResult) {
  // script(1) gives scenehost a terminal, and passes on what it reads.
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no /usr/bin/script";
  Write(dir_ / "yes", "y\n");
  Write(dir_ / "no", "n\n");
  auto ask = [&](const char* answer, const char* verbose = "") {
    const std::string command = "/usr/bin/script -qec '" + std::string(SCENEHOST) + " export " + verbose +
                                "level1.json asked.MSK' /dev/null < " + (dir_ / answer).string();
    Result r = host_test::RunProgram({"/bin/sh", "-c", command}, dir_, "", dir_ / "work");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Yes or No? [y/n]"), std::string::npos) << r.out;
    return r.out;
  };
  std::map<std::string, std::string> wanted;
  for (const char* answer : {"--yes", "--no"}) {
    ASSERT_EQ(Run({"export", "--no-cache", answer, "level1.json", "asked.MSK"}).status, 0);
    wanted[answer] = Read("asked.MSK");
  }
  ASSERT_NE(wanted["--yes"], wanted["--no"]);
  EXPECT_EQ(ask("yes").find(kFromCache), std::string::npos);
  EXPECT_EQ(Read("asked.MSK"), wanted["--yes"]);
  // Asked again and answered the same: from the cache.
  EXPECT_NE(ask("yes").find(kFromCache), std::string::npos);
  EXPECT_EQ(Read("asked.MSK"), wanted["--yes"]);
  // Answered otherwise: exported with that answer, and said so (with -v).
  const std::string differing = ask("no", "-v ");
  EXPECT_EQ(differing.find(kFromCache), std::string::npos);
  EXPECT_NE(differing.find("the answers differ from those of the cached export; exporting"), std::string::npos)
      << differing;
  EXPECT_EQ(Read("asked.MSK"), wanted["--no"]);
  // An answer from the options is another key: the terminal's results do not answer it.
  Result given = Run({"export", "--yes", "level1.json", "asked.MSK"});
  EXPECT_EQ(given.out.find(kFromCache), std::string::npos);
}

TEST_F(ExportCache, TexturesTheImporterWroteComeBackWithTheOutput) {
#if defined(MORVATH_HAS_IMPORT)
  // An image embedded in the scene is written beside the output as
  // OUTPUT.texture0.png; a checkout without either gets both from the cache.
  const std::string png = import_test::Png(1, 1, {200, 100, 50});
  Write(Work("x.glb"), import_test::TexturedGlb("paint", "image/png", png));
  std::vector<std::string> outputs;
  for (const char* expected : {"", " (from the local cache)"}) {
    fs::remove_all(Work("out"));
    fs::create_directories(Work("out"));
    Result r = Run({"export", "--suppress-prompts", "x.glb", "out/x.mot"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out).at(0).find(kFromCache) != std::string::npos, *expected != 0) << r.out;
    EXPECT_EQ(Read("out/x.mot.texture0.png"), png);
    outputs.push_back(Read("out/x.mot"));
  }
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_NE(outputs[0].find("x.mot.texture0.png"), std::string::npos) << "the output names the texture";
#else
  GTEST_SKIP() << "a build without the importer";
#endif
}

TEST_F(ExportCache, ConvertIsAnsweredFromTheCacheToo) {
  Result fresh = Run({"convert", "--no-cache", "level1.json", "fresh.json"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  for (const char* expected : {"", " (from the local cache)"}) {
    fs::remove(Work("out.json"));
    Result r = Run({"convert", "level1.json", "out.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Converted level1.json to out.json" + std::string(expected) + "\n");
    EXPECT_EQ(Read("out.json"), Read("fresh.json"));
  }
  // A changed scene is converted again.
  Write(Work("level1.json"), Replace(Read("level1.json"), "\"time\": 0", "\"time\": 3"));
  Result changed = Run({"convert", "level1.json", "out.json"});
  EXPECT_EQ(changed.out, "Converted level1.json to out.json\n");
  EXPECT_NE(Read("out.json"), Read("fresh.json"));
}

TEST_F(ExportCache, WhatTheOutputIsMadeFromChangesTheKey) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> args;
  };
  const std::string tga = Read("textures/rock.tga"), scene = Read("level1.json");
  const Case cases[] = {
      {"the same export again", [] {}, {}},
      {"a texture's bytes", [&] { std::string t = tga; t[t.size() - 1] ^= 0x55; Write(Work("textures/rock.tga"), t); }, {}},
      {"the scene's bytes", [&] { Write(Work("level1.json"), Replace(Read("level1.json"), "\"time\": 0", "\"time\": 1")); }, {}},
      {"an option", [] {}, {"--time", "5"}},
      {"an importer's option", [] {}, {"--up-axis", "x"}},
      {"a texture that did not exist appears",
       [&] { fs::remove(Work("textures/rock.tga")); },
       {}},
  };
  const std::string expected[] = {"local", "miss", "miss", "miss", "miss", "miss"};
  Result first = Run({"export", "level1.json", "out.mot"});
  ASSERT_EQ(first.status, 0) << first.err;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    cases[i].change();
    std::vector<std::string> args = {"export", "--report", "r.json"};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    args.insert(args.end(), {"level1.json", "out.mot"});
    const Result cached = Run(args);
    EXPECT_EQ(CacheFields(Work("r.json"))[0], expected[i]);
    const std::string bytes = Read("out.mot");
    args.insert(args.begin() + 1, "--no-cache");
    const Result fresh = Run(args);
    EXPECT_EQ(cached.status, fresh.status);
    EXPECT_EQ(cached.err, fresh.err);
    EXPECT_EQ(bytes, Read("out.mot"));
  }
  // Back to the first inputs: the first entry answers. A manifest holds an
  // entry per set of file contents, so each state, once seen, is a hit.
  Write(Work("level1.json"), scene);
  Write(Work("textures/rock.tga"), tga);
  auto cacheOfRun = [&](int status) {
    EXPECT_EQ(Run({"export", "--report", "r.json", "level1.json", "out.mot"}).status, status);
    return CacheFields(Work("r.json"))[0];
  };
  EXPECT_EQ(cacheOfRun(0), "local");
  fs::remove(Work("textures/rock.tga"));
  // (The exporter reports the missing texture as an error: status 10.)
  EXPECT_EQ(cacheOfRun(10), "miss");
  EXPECT_EQ(cacheOfRun(10), "local");
  Write(Work("textures/rock.tga"), tga);
  EXPECT_EQ(cacheOfRun(0), "local");
}

// A result is shared between checkouts in any folder unless its output,
// messages or files name a folder of this run: an .MSK file holds its own
// name, so one written to a folder outside the checkout is kept for the
// working folder it was made in; an object text naming only relative paths
// is shared with a second checkout.
TEST_F(ExportCache, AnOutputNamingAFolderIsKeptForItsWorkingFolderOnly) {
  fs::create_directories(dir_ / "outside");
  fs::create_directories(dir_ / "second" / "textures");
  fs::copy_file(Work("level1.json"), dir_ / "second" / "level1.json");
  fs::copy_file(Work("textures/rock.tga"), dir_ / "second" / "textures" / "rock.tga");
  const std::string msk = (dir_ / "outside" / "level1.MSK").string();
  auto fieldOf = [&](const fs::path& checkout, const std::string& output) {
    std::vector<std::string> args = {SCENEHOST, "export", "--yes", "--report", "r.json", "level1.json", output};
    const Result r = host_test::RunProgram(args, dir_, "", checkout);
    EXPECT_EQ(r.status, 0) << r.err;
    return CacheFields(checkout / "r.json")[0];
  };
  EXPECT_EQ(fieldOf(dir_ / "work", msk), "miss");
  EXPECT_EQ(fieldOf(dir_ / "work", msk), "local");
  EXPECT_EQ(fieldOf(dir_ / "second", msk), "miss");
  EXPECT_EQ(fieldOf(dir_ / "work", "out.mot"), "miss");
  EXPECT_EQ(fieldOf(dir_ / "second", "out.mot"), "local");
  EXPECT_EQ(ReadFile(dir_ / "second" / "out.mot"), Read("out.mot"));
}

// A result also depends on what was looked for and not found: a texture the
// exporter's texture-tree search (G:\test\tga) finds once it is there, an
// OBJ's material library once it exists, another folder in the searched tree.
// Each such change is a miss, answered as a fresh export answers it; the
// state once seen is a hit.
TEST_F(ExportCache, WhatASearchFoundNothingOfIsWatchedToo) {
  const std::string tga = Read("textures/rock.tga");
  fs::remove(Work("textures/rock.tga"));
  const fs::path tree = dir_ / "g" / "test" / "tga";
  fs::create_directories(tree / "props");
  Write(Work("box.obj"), "mtllib box.mtl\no Box\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Crate\nf 1 2 3\n");
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> scene;  // scene and output
    const char* field;
  };
  const std::string drive = "--drive=G=" + (dir_ / "g").string();
  const std::vector<std::string> msk = {"level1.json", "out.MSK"}, obj = {"box.obj", "box.mot"};
  const Step steps[] = {
      {"the texture is nowhere", [] {}, msk, "miss"},
      {"again", [] {}, msk, "local"},
      {"the search finds it in a folder of the tree", [&] { Write(tree / "props" / "rock.tga", tga); }, msk, "miss"},
      {"again", [] {}, msk, "local"},
      {"a folder the search lists first appears", [&] { fs::create_directories(tree / "alpha"); }, msk, "miss"},
      {"the material library is missing", [] {}, obj, "miss"},
      {"again", [] {}, obj, "local"},
      {"it appears", [&] { Write(Work("crate.tga"), tga), Write(Work("box.mtl"), "newmtl Crate\nmap_Kd crate.tga\n"); },
       obj, "miss"},
      {"again", [] {}, obj, "local"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::vector<std::string> args = {"export", "--yes", drive, "--report", "r.json", step.scene[0], step.scene[1]};
    const Result cached = Run(args);
    EXPECT_EQ(CacheFields(Work("r.json"))[0], step.field);
    const std::string bytes = Read(step.scene[1]);
    args.insert(args.begin() + 1, "--no-cache");
    const Result fresh = Run(args);
    EXPECT_EQ(cached.status, fresh.status);
    EXPECT_EQ(cached.err, fresh.err);
    EXPECT_EQ(bytes, Read(step.scene[1]));
  }
}

// A store folder another user owns, or every user may write to, is not used:
// its entries and links could be anyone's. The export runs without the cache
// (one warning) and nothing in the folder is read, written or followed.
TEST_F(ExportCache, AStoreOtherUsersCanWriteIsNotUsed) {
  ASSERT_EQ(Run({"export", "--no-cache", "level1.json", "fresh.mot"}).status, 0);
  const std::string want = Read("fresh.mot");
  const auto everyone = [](const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;  // given the store's folder
    std::string warning;
  };
  const Case cases[] = {
      {"every user may write to the folder", everyone, ": not used: writable by group or others (mode 0777)"},
      {"every user may write to its v1 folder", [&](const fs::path& d) { everyone(d / "v1"); },
       "/v1: not used: writable by group or others (mode 0777)"},
      {"another user's folder",
       [](const fs::path& d) {
         fs::create_directories(d);
         ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
       },
       ": not used: owned by uid 65534, not by this user"},
      {"another user's link to a folder",
       [&](const fs::path& d) {
         fs::create_directories(dir_ / "elsewhere");
         fs::create_symlink(dir_ / "elsewhere", d);
         ASSERT_EQ(lchown(d.c_str(), 65534, 65534), 0);
       },
       ": not used: a link owned by uid 65534, not by this user"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    if (geteuid() != 0 && std::string(c.what).find("another user") != std::string::npos) continue;  // needs chown
    const fs::path store = dir_ / ("store" + std::to_string(i));
    c.plant(store);
    // A link planted where the store counts its misses.
    fs::create_directories(store / "v1" / "counters");
    fs::create_symlink(dir_ / "victim", store / "v1" / "counters" / "misses");
    Write(dir_ / "victim", "precious");
    setenv("MORVATH_CACHE", store.c_str(), 1);
    ExpectOneWarning({}, want, "null", store.string(), c.warning);
    EXPECT_EQ(ReadFile(dir_ / "victim"), "precious");
    for (const auto& e : fs::recursive_directory_iterator(store))
      EXPECT_NE(e.symlink_status().type(), fs::file_type::regular) << e.path() << " written into the refused store";
  }
  // A batch says so once, not once for each of its workers.
  const fs::path store = dir_ / "batch-store";
  everyone(store);
  setenv("MORVATH_CACHE", store.c_str(), 1);
  Write(Work("second.json"), Read("level1.json"));
  const Result batch = Run({"export", "-j", "2", "-o", "batch", "--format", "mot", "level1.json", "second.json"});
  EXPECT_EQ(batch.status, 0) << batch.err;
  const auto lines = Lines(batch.err);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Warning: cache: ", 0) == 0; }),
            1)
      << batch.err;
}

TEST_F(ExportCache, FaultsOfTheStoreAreAWarningAndTheExportRuns) {
  Result fresh = Run({"export", "--no-cache", "level1.json", "fresh.mot"});
  ASSERT_EQ(fresh.status, 0);
  const std::string want = Read("fresh.mot");
  ASSERT_EQ(Run({"export", "level1.json", "out.mot"}).status, 0);
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::string warning;  // in the one warning line; "" for none
    const char* field = "miss";  // the report's cache field
  };
  const Case cases[] = {
      {"a damaged output",
       [&] {
         for (const fs::path& p : StoreFiles("/objects/")) {
           std::string b = ReadFile(p);
           b[b.size() / 2] ^= 1;
           Write(p, b);
         }
       },
       "do not match its hash"},
      {"a damaged manifest",
       [&] {
         for (const fs::path& p : StoreFiles("/manifests/")) Write(p, ReadFile(p) + " ");
       },
       "does not match its hash"},
      {"a cut manifest",
       [&] {
         for (const fs::path& p : StoreFiles("/manifests/")) Write(p, ReadFile(p).substr(0, 40));
       },
       "does not match its hash"},
      {"an output removed from the store", [&] { for (const fs::path& p : StoreFiles("/objects/")) fs::remove(p); }, ""},
      {"a store that cannot be made", [&] { setenv("MORVATH_CACHE", (Work("level1.json") / "cache").c_str(), 1); },
       "cannot create the folder", "null"},  // exported without the cache
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault();
    fs::remove(Work("out.mot"));
    Result r = Run({"export", "--report", "r.json", "level1.json", "out.mot"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read("out.mot"), want);
    EXPECT_EQ(CacheFields(Work("r.json"))[0], c.field);
    EXPECT_EQ(r.out.find(kFromCache), std::string::npos);
    const auto lines = Lines(r.err);
    if (c.warning.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_EQ(lines[0].rfind("Warning: cache: ", 0), 0u) << r.err;
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << r.err;
    }
    // The warning is not the export's: its counts are as ever.
    EXPECT_NE(r.out.find(" 0 errors, 0 warnings\n"), std::string::npos) << r.out;
    // A store that works again holds the result once more.
    fs::remove(Work("out.mot"));
    ASSERT_EQ(Run({"export", "--report", "r.json", "level1.json", "out.mot"}).status, 0);
    EXPECT_EQ(Read("out.mot"), want);
    if (c.warning != "cannot create the folder") {
      EXPECT_EQ(CacheFields(Work("r.json"))[0], "local");
    }
  }
}

TEST_F(ExportCache, AStoreAnotherUserCanWriteIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as a second user (uid 65534)";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no /usr/bin/setpriv";
  Result fresh = Run({"export", "--no-cache", "level1.json", "fresh.mot"});
  ASSERT_EQ(fresh.status, 0);
  const std::string want = Read("fresh.mot");
  // An entry of this export, stored by this user, to learn its names.
  setenv("MORVATH_CACHE", (dir_ / "own").c_str(), 1);
  ASSERT_EQ(Run({"export", "level1.json", "out.mot"}).status, 0);
  const auto manifests = StoreFiles("/manifests/");  // of dir_/cache: none yet
  ASSERT_TRUE(manifests.empty());
  fs::path manifest;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "own"))
    if (e.is_regular_file() && e.path().string().find("/manifests/") != std::string::npos) manifest = e.path();
  ASSERT_FALSE(manifest.empty());
  const std::string entry = fs::relative(manifest, dir_ / "own").string();  // v1/manifests/KK/KEY

  // A manifest of this export that names other bytes, with a correct hash.
  const std::string evil = "EVIL CONTENT\n", evilHash = host::cache::HashBytes(evil);
  const auto text = host::cache::UnwrapManifest(ReadFile(manifest));
  ASSERT_TRUE(text);
  const auto realHash = host::cache::HashBytes(want), size = std::to_string(want.size());
  const std::string poisoned = Replace(*text, "\"hash\":\"" + realHash + "\",\"size\":" + size,
                                       "\"hash\":\"" + evilHash + "\",\"size\":" + std::to_string(evil.size()));
  ASSERT_NE(poisoned, *text) << *text;
  Write(dir_ / "evil" / "manifest", host::cache::WrapManifest(poisoned));
  Write(dir_ / "evil" / "object", evil);

  // The second user works in a sticky folder anyone can write, as /tmp.
  fs::permissions(dir_, fs::perms(0755));
  fs::create_directories(dir_ / "shared");
  ASSERT_EQ(chmod((dir_ / "shared").c_str(), 01777), 0);
  Write(dir_ / "victim", "precious\n");
  ASSERT_EQ(chmod((dir_ / "victim").c_str(), 0600), 0);
  auto asOther = [&](const std::string& script) {
    Result r = host_test::RunProgram({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                      "/bin/sh", "-c", "umask 0; set -e; cd '" + dir_.string() + "'; " + script},
                                     dir_);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.err;
  };
  const std::string entryDir = fs::path(entry).parent_path().string();
  struct Case {
    const char* what;
    std::string store;   // under shared/
    std::string script;  // run by the second user first
  };
  const Case cases[] = {
      {"links planted at the counters", "counters",
       "mkdir -p shared/counters/v1/counters; ln -s ../../../../victim shared/counters/v1/counters/misses;"
       " ln -s ../../../../victim-new shared/counters/v1/counters/stored"},
      {"a dangling link at the entry's name", "link",
       "mkdir -p shared/link/" + entryDir + "; ln -s '" + (dir_ / "victim-new").string() + "' shared/link/" + entry},
      {"a tree made writable by anyone, holding other bytes", "tree",
       "mkdir -p shared/tree/v1/objects/" + evilHash.substr(0, 2) + " shared/tree/" + entryDir +
           " shared/tree/v1/files shared/tree/v1/counters; cp evil/object shared/tree/v1/objects/" +
           evilHash.substr(0, 2) + "/" + evilHash + "; cp evil/manifest shared/tree/" + entry},
      // The user's own folder, created by this user, made writable by others.
      {"this user's store, writable by others", "mine", ""},
  };
  // Folders inside a store of this user's: each one the store uses is checked.
  const fs::path deep = dir_ / "shared" / "deep";
  ASSERT_EQ(Run({"export", "--cache", deep.string(), "level1.json", "out.mot"}).status, 0);
  const fs::path deepEntry = deep / entry;
  ASSERT_TRUE(fs::exists(deepEntry));
  fs::remove_all(deepEntry.parent_path());
  asOther("mkdir shared/deep-kk && cp evil/manifest shared/deep-kk/" + fs::path(entry).filename().string());
  fs::rename(dir_ / "shared" / "deep-kk", deepEntry.parent_path());
  {
    SCOPED_TRACE("another user's folder inside this user's store");
    ExpectOneWarning({"--cache", deep.string()}, want, "miss", deepEntry.parent_path().string(),
                     ": not used: owned by uid 65534");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path store = dir_ / "shared" / c.store;
    if (c.script.empty()) {
      fs::create_directories(store);
      ASSERT_EQ(chmod(store.c_str(), 0777), 0);
    } else {
      asOther(c.script);
    }
    setenv("MORVATH_CACHE", store.c_str(), 1);
    for (int run = 0; run < 2; ++run)
      ExpectOneWarning({}, want, "null", store.string() + ": ",
                       c.script.empty() ? "not used: writable by group or others (mode 0777)"
                                        : "not used: owned by uid 65534, not by this user");
    EXPECT_EQ(ReadFile(dir_ / "victim"), "precious\n");
    EXPECT_FALSE(fs::exists(dir_ / "victim-new"));
    // This user stored nothing there.
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      struct stat st {};
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.script.empty() ? 0u : 65534u) << e.path();
    }
  }
}

TEST_F(ExportCache, LinksInTheUsersOwnStoreAreNotFollowed) {
  ASSERT_EQ(Run({"export", "level1.json", "out.mot"}).status, 0);
  const auto manifests = StoreFiles("/manifests/");
  ASSERT_EQ(manifests.size(), 1u);
  const fs::path counters = dir_ / "cache" / "v1" / "counters";
  Write(Work("victim"), "precious\n");
  // A link where an entry goes (dangling) and at the counters.
  fs::remove(manifests[0]);
  fs::create_symlink(Work("victim-new"), manifests[0]);
  fs::remove(counters / "misses");
  fs::create_symlink(Work("victim"), counters / "misses");
  Result r = Run({"export", "--report", "r.json", "level1.json", "out.mot"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CacheFields(Work("r.json"))[0], "miss");
  EXPECT_EQ(Read("victim"), "precious\n");
  EXPECT_FALSE(fs::exists(Work("victim-new")));
  // The entry took the link's place: the next run is answered from it.
  EXPECT_FALSE(fs::is_symlink(manifests[0]));
  ASSERT_EQ(Run({"export", "--report", "r.json", "level1.json", "out.mot"}).status, 0);
  EXPECT_EQ(CacheFields(Work("r.json"))[0], "local");
  // The store's folders and files are this user's alone.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "cache")) {
    if (e.is_symlink()) continue;
    const auto perms = e.status().permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << e.path();
  }
}

TEST_F(ExportCache, AFullDiskIsAWarning) {
  // A 64 KiB file system in a mount namespace of its own holds the store.
  fs::create_directories(dir_ / "small");
  const std::string script = "mount -t tmpfs -o size=64k tmpfs '" + (dir_ / "small").string() +
                             "' && head -c 60000 /dev/zero > '" + (dir_ / "small" / "filler").string() +
                             "' && MORVATH_CACHE='" + (dir_ / "small" / "c").string() + "' exec \"$0\" \"$@\"";
  Result probe = host_test::RunProgram({"/usr/bin/unshare", "-m", "true"}, dir_);
  if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  Result r = host_test::RunProgram({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, SCENEHOST, "export", "--report",
                                    "r.json", "level1.json", "out.mot"},
                                   dir_, "", dir_ / "work");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(CacheFields(Work("r.json"))[0], "miss");
  Result fresh = Run({"export", "--no-cache", "level1.json", "fresh.mot"});
  EXPECT_EQ(Read("out.mot"), Read("fresh.mot"));
}

TEST_F(ExportCache, NoCacheLeavesNoTrace) {
  ASSERT_EQ(Run({"export", "--no-cache", "level1.json", "a.mot"}).status, 0);
  setenv("MORVATH_NO_CACHE", "1", 1);
  ASSERT_EQ(Run({"export", "level1.json", "b.mot"}).status, 0);
  unsetenv("MORVATH_NO_CACHE");
  EXPECT_FALSE(fs::exists(dir_ / "cache"));
  // --cache names the folder over the environment.
  ASSERT_EQ(Run({"export", "--cache", (dir_ / "other").string(), "level1.json", "c.mot"}).status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "other" / "v1"));
  EXPECT_FALSE(fs::exists(dir_ / "cache"));
}

TEST_F(ExportCache, TheCacheCommandCountsChecksAndEmpties) {
  ASSERT_EQ(Run({"export", "level1.json", "a.mot"}).status, 0);
  ASSERT_EQ(Run({"export", "level1.json", "a.mot"}).status, 0);
  ASSERT_EQ(Run({"export", "--yes", "level1.json", "a.MSK"}).status, 0);
  Result stats = Run({"cache", "stats"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_NE(stats.out.find("results: 2\n"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("outputs: 2\n"), std::string::npos) << stats.out;
  EXPECT_NE(stats.out.find("hits: 1 local, 0 shared; misses: 2; results stored: 2"), std::string::npos) << stats.out;

  const auto objects = StoreFiles("/objects/");
  ASSERT_EQ(objects.size(), 2u);
  Write(objects[0], "damaged");
  Result verify = Run({"cache", "verify"});
  EXPECT_EQ(verify.status, 0);
  EXPECT_NE(verify.out.find("4 entries checked, 1 damaged removed"), std::string::npos) << verify.out;
  EXPECT_FALSE(fs::exists(objects[0]));

  // A damaged entry that cannot be removed (the store mounted read-only, in a
  // mount namespace of the run's own) is said, with the reason, and is no success.
  if (geteuid() == 0 && fs::exists("/usr/bin/unshare")) {
    Write(objects[1], "damaged too");
    const std::string store = (dir_ / "cache").string();
    Result stuck = host_test::RunProgram({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                          "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\" cache verify", store, SCENEHOST},
                                         dir_, "", dir_ / "work");
    EXPECT_EQ(stuck.status, 7) << stuck.err;
    EXPECT_NE(stuck.out.find("3 entries checked, 1 damaged, 0 of them removed"), std::string::npos) << stuck.out;
    EXPECT_NE(stuck.err.find("Error: " + objects[1].string() + ": damaged, and cannot be removed: Read-only file system"),
              std::string::npos)
        << stuck.err;
    EXPECT_TRUE(fs::exists(objects[1]));
  }

  Result clear = Run({"cache", "clear"});
  EXPECT_EQ(clear.status, 0) << clear.err;
  EXPECT_NE(Run({"cache", "stats"}).out.find("results: 0\n"), std::string::npos);

  Result bad = Run({"cache", "empty"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("one of stats, clear or verify"), std::string::npos) << bad.err;

  // A size from the environment that is no number of bytes.
  for (const char* size : {"lots", "-5", "5G"}) {
    SCOPED_TRACE(size);
    setenv("MORVATH_CACHE_SIZE", size, 1);
    const Result r = Run({"export", "level1.json", "sized.mot"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("Error: MORVATH_CACHE_SIZE expects a number of bytes, got '") + size + "'\n");
    EXPECT_FALSE(fs::exists(Work("sized.mot")));
  }
  unsetenv("MORVATH_CACHE_SIZE");
}

}  // namespace

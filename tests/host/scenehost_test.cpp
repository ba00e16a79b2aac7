// scenehost as users run it: command lines, exit statuses, plug-in loading and
// choice, the lifecycle each library goes through, messages and questions,
// Ctrl-C, and the commands' output. The probe plug-in (probe_plugin.cpp) logs
// what the host calls; the real libraries are loaded for choice and listing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_support.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using host_test::Lines;
using Result = test_support::RunResult;
using test_support::ReadFile;
using host_test::WithoutSeconds;

// execv wants an array of char pointers that ends with a null pointer; three arguments give four
// entries. The pointers lead into the strings of `args`, so that vector must outlive their use and
// stay unchanged, and the non-const reference keeps a temporary from being passed.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Gives each test its own folder with the probe as the one plug-in, a three-node scene and a log
// path. Tests can then check a run from both sides: by what the program printed and by what the
// probe logged about the calls it got.
class Scenehost : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "plugins");
    fs::create_directories(dir_ / "out");
    fs::copy_file(PROBE_PLUGIN, dir_ / "plugins" / "probe.so");
    scene_ = (dir_ / "probe.json").string();
    // The parts show up again in the probe's DoExport log line: time=160, the file name and path,
    // and the nodes with their marks. Box and Ghost share mesh 0, and Ghost is hidden but still
    // passed on. The doubled backslashes are JSON's escapes, which a raw string leaves alone; the
    // plug-in sees C:\scenes\probe.max.
    std::ofstream(scene_) << R"({"fileName": "probe.max", "filePath": "C:\\scenes\\probe.max", "time": 160,
      "nodes": [{"name": "Root", "children": [1, 2]}, {"name": "Box", "mesh": 0},
                {"name": "Ghost", "mesh": 0, "hidden": true}],
      "meshes": [{"verts": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], "faces": [{"v": [0, 1, 2]}]}]})";
    // Only the path is set. The file appears when the probe is loaded, so its absence shows that
    // the probe was not.
    log_ = dir_ / "probe.log";
  }

  // Runs scenehost with `args`, the probe logging into log_.
  Result Run(std::vector<std::string> args, const std::string& mode = "") {
    args.insert(args.begin(), SCENEHOST);
    // The two variables tell the probe where to log and what to do: a comma-separated list such as
    // "write,sigint2", or nothing for a plain export that writes no bytes.
    return test_support::RunProgram(args, dir_, {{}, {{"SCENEHOST_PROBE_LOG", log_.string()}, {"SCENEHOST_PROBE_MODE", mode}}});
  }
  std::vector<std::string> ProbeLog() { return Lines(ReadFile(log_)); }
  std::string Plugins() const { return "--plugins=" + (dir_ / "plugins").string(); }

  test_support::TempDir tmp_{"scenehost_test"};
  const fs::path dir_ = tmp_.path();
  fs::path log_;
  std::string scene_;
};

// Takes wrong command lines one by one. The scenes they name do not exist, so status 2, and not
// the 4 of a missing scene, shows that the arguments are checked before a scene is opened.
TEST_F(Scenehost, CommandLinesAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // first line of standard error
  };
  // Besides plain mistakes the table holds edge values: 2147483648 is one more than a signed
  // 32-bit integer can hold, "12x" and "2m" begin with a number but do not end with it, and
  // "--plugins=" has an empty value, which counts as none. "exprot" and "stat" are near enough to
  // a known word for a suggestion, "purge" and "frobnicate" are not.
  const Case cases[] = {
      {{}, 2, "Error: no command given (export, info, plugins, convert or cache)"},
      {{"frobnicate"}, 2, "Error: unknown command 'frobnicate' (expected export, info, plugins, convert or cache)"},
      {{"exprot", "a.json", "b.mot"}, 2,
       "Error: unknown command 'exprot': did you mean 'export'? (expected export, info, plugins, convert or cache)"},
      {{"--frob"}, 2, "Error: unknown option '--frob'"},
      {{"cache"}, 2, "Error: 'cache' takes one of stats, clear or verify"},
      {{"cache", "stat"}, 2, "Error: 'cache' takes one of stats, clear or verify, got 'stat': did you mean 'stats'?"},
      {{"cache", "purge"}, 2, "Error: 'cache' takes one of stats, clear or verify, got 'purge'"},
      {{"export", "--bogus", "a.json", "b.prb"}, 2, "Error: unknown option '--bogus' for 'export'"},
      {{"info", "--yes", "a.json"}, 2, "Error: unknown option '--yes' for 'info'"},
      {{"plugins", "--time", "3"}, 2, "Error: unknown option '--time' for 'plugins'"},
      {{"plugins", "--drive", "C=/x"}, 2, "Error: unknown option '--drive' for 'plugins'"},
      {{"info", "--drive", "1=/x", "a.json"}, 2,
       "Error: option '--drive' expects X=DIR with a drive letter X, got '1=/x'"},
      {{"export", "a.json"}, 2, "Error: 'export' takes two arguments (SCENE OUTPUT), got 1"},
      {{"info"}, 2, "Error: 'info' takes one argument (SCENE), got 0"},
      {{"plugins", "extra"}, 2, "Error: 'plugins' takes no arguments, got 1"},
      {{"export", "--yes", "--no", "a.json", "b.prb"}, 2, "Error: options '--yes' and '--no' exclude each other"},
      {{"export", "--drive", "1=/x", "a.json", "b.prb"}, 2,
       "Error: option '--drive' expects X=DIR with a drive letter X, got '1=/x'"},
      {{"export", "--drive=C", "a.json", "b.prb"}, 2,
       "Error: option '--drive' expects X=DIR with a drive letter X, got 'C'"},
      {{"export", "--time", "12x", "a.json", "b.prb"}, 2, "Error: option '--time' expects a 32-bit integer, got '12x'"},
      {{"export", "--time", "2147483648", "a.json", "b.prb"}, 2,
       "Error: option '--time' expects a 32-bit integer, got '2147483648'"},
      {{"info", "--smooth-angle", "200", "a.json"}, 2,
       "Error: option '--smooth-angle' expects degrees from 0 to 180, got '200'"},
      {{"info", "--import-timeout", "-1", "a.json"}, 2,
       "Error: option '--import-timeout' expects whole seconds from 0 to 86400 (0 = no limit), got '-1'"},
      {{"export", "--import-timeout=2m", "a.json", "b.prb"}, 2,
       "Error: option '--import-timeout' expects whole seconds from 0 to 86400 (0 = no limit), got '2m'"},
      {{"info", "--units", "km", "a.json"}, 2, "Error: option '--units' expects m, cm, mm, in or ft, got 'km'"},
      {{"export", "--scale=0", "a.json", "b.prb"}, 2,
       "Error: option '--scale' expects a factor from 0.000001 to 1000000, got '0'"},
      {{"convert", "--scale", "-2", "a.json", "b.json"}, 2,
       "Error: option '--scale' expects a factor from 0.000001 to 1000000, got '-2'"},
      {{"info", "--up-axis", "up", "a.json"}, 2, "Error: option '--up-axis' expects x, y, z, -x, -y or -z, got 'up'"},
      {{"export", "--suppress-prompts=1", "a.json", "b.prb"}, 2, "Error: option '--suppress-prompts' takes no value"},
      {{"export", "a.json", "b.prb", "--plugins"}, 2, "Error: option '--plugins' needs a value"},
      {{"export", "--plugins=", "a.json", "b.prb"}, 2, "Error: option '--plugins' needs a value"},
      // After "--" everything is an argument.
      {{"export", "--", "a.json", "--plugins", "x"}, 2, "Error: 'export' takes two arguments (SCENE OUTPUT), got 3"},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined;
    // Only the first line is compared, so text after it may change. at(0) throws when standard
    // error is empty, which fails the test instead of reading past the end.
    EXPECT_EQ(Lines(r.err).at(0), c.err) << joined;
    EXPECT_EQ(r.out, "") << joined;
  }
  EXPECT_FALSE(fs::exists(log_));  // no library was loaded
}

TEST_F(Scenehost, HelpAndVersionExitZero) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--help"}, "Usage: scenehost COMMAND"},
      {{"-h"}, "Usage: scenehost COMMAND"},
      {{"export", "--help"}, "Usage: scenehost export"},
      {{"info", "-h"}, "Usage: scenehost info"},
      {{"plugins", "--help"}, "Usage: scenehost plugins"},
      {{"convert", "--help", "x"}, "Usage: scenehost convert"},
      {{"--version"}, "scenehost "},
  };
  for (const auto& [args, start] : cases) {
    Result r = Run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out.rfind(start, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(Run({"export", "--help"}).out.find("130  interrupted with Ctrl-C"), std::string::npos);
}

TEST_F(Scenehost, EachHelpListsTheStatusesItsCommandCanReturn) {
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"export", {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 130}},
      // (130: Ctrl-C while the scene loads, CtrlCWhileTheSceneIsLoadingSaysWhatWasCancelled)
      {"info", {0, 2, 4, 5, 6, 130}},
      {"plugins", {0, 2, 6, 8}},
      {"convert", {0, 2, 3, 4, 5, 6, 7, 130}}};
  for (const auto& [command, statuses] : cases) {
    const std::string help = Run({command, "--help"}).out;
    // Cuts off all before the heading, so digits in the option list are not taken for statuses.
    // Without the heading find gives npos and substr throws, which fails the test.
    const std::string footer = help.substr(help.find("Exit status:\n"));
    std::vector<int> listed;
    // A status line starts with a space and has a digit at index 2; lines without a digit there
    // are passed over. stoi skips the leading blanks and stops behind the number, so "  130
    // interrupted" gives 130. The cast matters because isdigit is undefined for negative char
    // values other than EOF.
    for (const std::string& line : Lines(footer))
      if (line.size() > 2 && line[0] == ' ' && std::isdigit(static_cast<unsigned char>(line[2])))
        listed.push_back(std::stoi(line));
    EXPECT_EQ(listed, statuses) << command << "\n" << help;
  }
}

TEST_F(Scenehost, ExportDrivesTheLibraryThroughItsLifecycle) {
  const std::string output = (dir_ / "out" / "level.prb").string();
  Result r = Run({"export", Plugins(), scene_, output});
  EXPECT_EQ(r.status, 0) << r.err;
  // The probe writes nothing, so there is nothing to count.
  EXPECT_EQ(WithoutSeconds(r.out), "exported: " + scene_ + " -> " + output +
                                       " with probe.so: 0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 "
                                       "materials, 0 textures read, 0 bytes written, S s, 0 errors, 0 warnings\n");
  EXPECT_EQ(r.err, "");
  // The whole sequence is compared, order included. The exporter is deleted before the library is
  // unloaded, since its destructor is code in that library. In the node list * stands on the nodes
  // with a mesh, and Root has none.
  const std::vector<std::string> expected = {
      // 1-2. loading: static construction (and the load notification)
      "load",
      // 3. entry points and class identity
      "LibDescription", "LibNumberClasses", "LibVersion", "LibClassDesc(0)", "IsPublic", "ClassName", "SuperClassID",
      "ClassID", "Category",
      // 4. an exporter for the export dialog, the export, its deletion
      "Create", "ExtCount", "Ext(0)", "Ext(1)", "LongDesc", "ShortDesc", "AuthorName", "CopyrightMessage",
      "OtherMessage1", "OtherMessage2", "Version",
      "DoExport name=" + output +
          " suppress=0 options=0 time=160 file=probe.max path=C:\\scenes\\probe.max nodes=Root,Box*,Ghost*(hidden)",
      "~ProbeExport",
      // 5. unloading destroys the descriptor
      "unload"};
  EXPECT_EQ(ProbeLog(), expected);
}

TEST_F(Scenehost, ExportOptionsReachThePlugIn) {
  fs::create_directories(dir_ / "drive_c" / "out");
  // The drive is mapped as a small c and used as a capital C, and the probe's second extension is
  // given in capitals; the drive letter must match in either case.
  Result r = Run({"export", Plugins(), "--suppress-prompts", "--time", "-42", "--drive", "c=" + (dir_ / "drive_c").string(),
                  scene_, "C:\\out\\Level.PROBE"},
                 "write");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> log = ProbeLog();
  ASSERT_GE(log.size(), 3u);
  // DoExport is third from the end, before ~ProbeExport and unload. The first 56 characters stop
  // within "time", whose value is checked next. The plug-in gets the DOS path as typed; the drive
  // map is applied later, when the file is written.
  EXPECT_EQ(log[log.size() - 3].substr(0, 56), "DoExport name=C:\\out\\Level.PROBE suppress=1 options=0 ti");
  EXPECT_NE(log[log.size() - 3].find(" time=-42 "), std::string::npos);
  // Written in text mode through the drive map.
  EXPECT_EQ(ReadFile(dir_ / "drive_c" / "out" / "Level.PROBE"), "probe\r\n");
}

TEST_F(Scenehost, TheOutputExtensionPicksTheExporter) {
  // The real libraries and the probe side by side.
  for (const char* lib : {"exp_mot.so", "exp_msk.so", "libplatform.so"})
    fs::copy_file(fs::path(MORVATH_PLUGIN_DIR) / lib, dir_ / "plugins" / lib);
  struct Case {
    const char* output;
    const char* library;  // "" when none matches
  };
  const Case cases[] = {
      {"level.mot", "exp_mot.so"}, {"LEVEL.MOT", "exp_mot.so"}, {"level.Msk", "exp_msk.so"},
      {"level.prb", "probe.so"},   {"level.probe", "probe.so"}, {"level.obj", ""},
      {"level", ""},
  };
  for (const Case& c : cases) {
    // The log is read back after every run, and the checks below must not find lines of the
    // previous one.
    fs::remove(log_);
    const std::string output = (dir_ / "out" / c.output).string();
    Result r = Run({"export", Plugins(), "--suppress-prompts", scene_, output});
    const bool probe = std::string(c.library) == "probe.so";
    if (!*c.library) {
      EXPECT_EQ(r.status, 8) << c.output;
      // substr(6) skips "level.", so it works only for outputs of that stem: "level.obj" gives
      // "obj", while "level" has no point and gets the other wording.
      const std::string ext = std::string(c.output).find('.') == std::string::npos
                                  ? "a name without extension"
                                  : "the extension ." + std::string(c.output).substr(6);
      EXPECT_EQ(r.err, "Error: " + output + ": no exporter for " + ext +
                           " (available: MOT (exp_mot.so), MSK (exp_msk.so), PRB (probe.so), PROBE (probe.so))\n");
    } else if (probe) {
      EXPECT_EQ(r.status, 0) << c.output;
      EXPECT_NE(r.out.find("with probe.so"), std::string::npos) << c.output;
    } else {
      // The exporters' own result is theirs; the host names the library it chose.
      EXPECT_NE((r.out + r.err).find(c.library), std::string::npos) << c.output << r.err;
      // The small scene may or may not suit a real exporter, so each result after the choice is
      // accepted; a status such as 3 or 8 would mean that no exporter was run.
      EXPECT_TRUE(r.status == 0 || r.status == 9 || r.status == 10) << c.output;
      if (r.status == 9) {
        EXPECT_EQ(r.err, "Error: " + std::string(c.library) + ": the export to " + output +
                             " failed (DoExport returned 0)\n");
      }
    }
    // Every library's exporter is made and deleted; only the chosen one exports.
    std::string log = ReadFile(log_);
    // The host creates each exporter before it chooses, and asks it for its extensions, so Create
    // appears even for level.obj and level.mot, which the probe does not take.
    EXPECT_NE(log.find("Create\n"), std::string::npos) << c.output;
    EXPECT_EQ(log.find("DoExport") != std::string::npos, probe) << c.output;
    EXPECT_NE(log.find("~ProbeExport\nunload\n"), std::string::npos) << c.output;
  }
}

// Goes through failures by stage: the exporter itself, then the output, then the scene. The log
// tells the later stages from the first: it must lack DoExport for the output and even Create for
// the scene.
TEST_F(Scenehost, FailedExportsAndBadScenes) {
  const std::string output = (dir_ / "out" / "x.prb").string();
  Result failed = Run({"export", Plugins(), scene_, output}, "fail");
  EXPECT_EQ(failed.status, 9);
  EXPECT_EQ(failed.err, "Error: probe.so: the export to " + output + " failed (DoExport returned 0)\n");
  EXPECT_EQ(WithoutSeconds(failed.out).rfind("failed (status 9): " + scene_ + " -> " + output + " with probe.so: ", 0), 0u);

  // An output the exporter could not open is refused before the export.
  fs::remove(log_);
  Result unmapped = Run({"export", Plugins(), scene_, "Q:\\out\\x.prb"}, "write");
  // No --drive option maps Q, so the path leads to no folder here. The probe's mode would have
  // made it write, but the run ends before it is asked to.
  EXPECT_EQ(unmapped.status, 3);
  EXPECT_EQ(Lines(unmapped.err),
            (std::vector<std::string>{
                "Error: Q:\\out\\x.prb: cannot create the output: drive Q: is not mapped (use --drive Q=DIR)"}));
  EXPECT_EQ(ReadFile(log_).find("DoExport"), std::string::npos);

  const std::string bad = (dir_ / "bad.json").string();
  std::ofstream(bad) << R"({"nodes": [{"name": "A", "material": 3}]})";
  fs::remove(log_);
  Result r = Run({"export", Plugins(), bad, output});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "Error: " + bad + ": nodes[0].material: material index 3 out of range (0 materials)\n");
  std::string log = ReadFile(log_);
  EXPECT_EQ(log.find("Create"), std::string::npos);  // nothing exported
  EXPECT_EQ(Run({"info", bad}).status, 5);
  EXPECT_EQ(Run({"convert", bad, (dir_ / "c.json").string()}).status, 5);
  EXPECT_FALSE(fs::exists(dir_ / "c.json"));
}

TEST_F(Scenehost, PluginFolders) {
  std::ofstream(dir_ / "plugins" / "broken.so") << "not a library";
  fs::copy_file(fs::path(MORVATH_PLUGIN_DIR) / "libplatform.so", dir_ / "plugins" / "libplatform.so");
  Result r = Run({"export", Plugins(), scene_, (dir_ / "out" / "x.prb").string()});
  EXPECT_EQ(r.status, 0);
  // The broken file is reported; the library without entry points is not a plug-in.
  std::vector<std::string> err = Lines(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  // Only the start is fixed; the reason after it comes from the system's loader and differs
  // between systems.
  EXPECT_EQ(err[0].rfind("Warning: " + (dir_ / "plugins" / "broken.so").string() + ": cannot load the library: ", 0), 0u);

  fs::create_directories(dir_ / "empty");
  Result empty = Run({"plugins", "--plugins", (dir_ / "empty").string()});
  EXPECT_EQ(empty.status, 8);
  EXPECT_EQ(empty.err, "Error: " + (dir_ / "empty").string() + ": no plug-in libraries in the plug-in folder\n");
  Result missing = Run({"export", "--plugins", (dir_ / "none").string(), scene_, "x.prb"});
  EXPECT_EQ(missing.status, 8);
  EXPECT_EQ(missing.err.rfind("Error: " + (dir_ / "none").string() + ": cannot read the plug-in folder: ", 0), 0u);
}

// Without --plugins, scenehost takes its own folder only when the build's marker
// file lies beside it; otherwise the installed layout's ../lib/morvath/plugins,
// whatever other shared objects sit beside it (Debian's /usr/bin/ld.so).
TEST_F(Scenehost, TheDefaultPluginFolderFollowsTheLayout) {
  // Builds a small installed tree under the test folder. Each of the two candidate folders holds a
  // different plug-in, so the name in the listing tells which folder was taken.
  const fs::path bin = dir_ / "usr" / "bin", plugins = dir_ / "usr" / "lib" / "morvath" / "plugins";
  fs::create_directories(bin);
  fs::create_directories(plugins);
  fs::copy_file(SCENEHOST, bin / "scenehost");
  fs::permissions(bin / "scenehost", fs::perms::owner_all);
  const fs::path built = fs::path(SCENEHOST).parent_path();
  fs::copy_file(built / "libplatform.so", bin / "libplatform.so");
  std::ofstream(bin / "ld.so") << "the system's loader, no plug-in";
  fs::copy_file(PROBE_PLUGIN, bin / "probe.so");
  fs::copy_file(fs::path(MORVATH_PLUGIN_DIR) / "exp_mot.so", plugins / "exp_mot.so");
  struct Case {
    bool marker;
    const char* library;  // the one listed
  };
  // The case without the marker has to come first, because the marker file stays once it is made.
  for (const Case& c : {Case{false, "exp_mot.so"}, Case{true, "probe.so"}}) {
    if (c.marker) std::ofstream(bin / MORVATH_BUILD_TREE_MARKER) << "";
    Result r = host_test::RunProgram({(bin / "scenehost").string(), "plugins"}, dir_);
    ASSERT_EQ(r.status, 0) << c.marker << r.err;
    EXPECT_EQ(r.out.rfind(std::string(c.library) + ": \"", 0), 0u) << c.marker << r.out;
    EXPECT_EQ(r.out.find(c.marker ? "exp_mot.so" : "probe.so"), std::string::npos) << c.marker << r.out;
  }
}

TEST_F(Scenehost, MessagesAndQuestionsWithoutATerminal) {
  struct Case {
    std::vector<std::string> options;
    const char* answerLine;
    const char* logged;
  };
  // In the probe's log 6 is the Win32 value IDYES and 7 is IDNO. Without a terminal the answer is
  // No, so the first and the last case log the same number and differ only in the reason printed.
  const Case cases[] = {
      {{}, "  answered No: no terminal to ask on (use --yes or --no)", "answer=7"},
      {{"--yes"}, "  answered Yes (--yes)", "answer=6"},
      {{"--no"}, "  answered No (--no)", "answer=7"},
  };
  for (const Case& c : cases) {
    fs::remove(log_);
    std::vector<std::string> args = {"export", Plugins()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(scene_);
    args.push_back((dir_ / "out" / "x.prb").string());
    // "error" makes the probe report an error, which is what turns the status to 10; "ask" and
    // "progress" alone leave it at 0, as the terminal test shows.
    Result r = Run(args, "error,ask,progress");
    EXPECT_EQ(r.status, 10);  // exported with errors
    // Captions and texts on standard error; no progress bar off a terminal.
    EXPECT_EQ(Lines(r.err),
              (std::vector<std::string>{"[Probe Error] Something failed", "[Probe Query] Probe question?", c.answerLine}));
    std::string log = ReadFile(log_);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

TEST_F(Scenehost, QuestionsAndProgressOnATerminal) {
  int master = -1;
  std::vector<std::string> args = {SCENEHOST, "export", Plugins(), scene_, (dir_ / "out" / "x.prb").string()};
  // The child gets the new pseudo-terminal as standard input, output and error, so the program
  // finds a terminal to ask on; the test plays the user at the master end.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // The child does nothing but set the probe's variables and become scenehost. If execv fails,
  // _exit leaves at once without running the test program's exit handlers, and 127 shows up as the
  // status.
  if (pid == 0) {
    setenv("SCENEHOST_PROBE_LOG", log_.c_str(), 1);
    setenv("SCENEHOST_PROBE_MODE", "progress,ask", 1);
    execv(args[0].c_str(), Argv(args).data());
    _exit(127);
  }
  // Output is gathered here because a prompt may be split over two reads; a search in the last
  // block alone could miss "[y/n]".
  std::string seen;
  // The prompt stays in `seen`, so without this flag the answers would be written again after
  // every read.
  bool answered = false;
  char buf[512];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has exited
    seen.append(buf, static_cast<size_t>(n));
    if (!answered && seen.find("[y/n]") != std::string::npos) {
      // "maybe\n" and "y\n" are 8 bytes, sent together; the second line waits in the terminal
      // until the question is put again.
      ASSERT_EQ(write(master, "maybe\ny\n", 8), 8);  // an unclear answer is asked again
      answered = true;
    }
  }
  close(master);
  EXPECT_EQ(test_support::WaitStatus(pid), 0) << seen;
  EXPECT_NE(seen.find("Probing [###############...............]  50%"), std::string::npos) << seen;
  // The display's end draws the bar full.
  EXPECT_NE(seen.find("Probing [##############################] 100%"), std::string::npos) << seen;
  EXPECT_NE(seen.find("[Probe Query] Probe question?"), std::string::npos) << seen;
  EXPECT_NE(ReadFile(log_).find("answer=6"), std::string::npos);
}

TEST_F(Scenehost, CtrlCCancelsOnceAndQuitsTwice) {
  const std::string output = (dir_ / "out" / "x.prb").string();
  std::ofstream(output) << "old";
  // The cancel query answers "cancelled": what the exporter wrote is dropped.
  Result once = Run({"export", Plugins(), scene_, output}, "sigint1,write");
  EXPECT_EQ(once.status, 130);
  EXPECT_NE(once.err.find("Warning: probe.so: the export was cancelled; nothing was written, " + output + " is as it was"),
            std::string::npos)
      << once.err;
  std::string log = ReadFile(log_);
  // The query gives 0 before the signal and 1 after it, so the exporter itself can notice the
  // cancel and return.
  EXPECT_NE(log.find("cancel before=0\ncancel after=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("~ProbeExport"), std::string::npos);  // the export ended cleanly
  EXPECT_EQ(ReadFile(output), "old");

  // Ctrl-C after the exporter's last cancel query: the export ran to its end,
  // and the run says so.
  Result late = Run({"export", Plugins(), scene_, output}, "sigintlate,write");
  EXPECT_EQ(late.status, 0) << late.err;
  EXPECT_NE(late.err.find("Warning: probe.so: Ctrl-C came when the exporter no longer asked whether to cancel; the "
                          "export ran to its end and " + output + " was written whole"),
            std::string::npos)
      << late.err;
  EXPECT_EQ(ReadFile(output), "probe\r\n");

  fs::remove(log_);
  // The second signal ends the program without waiting for the exporter. "write" stands before
  // "sigint2" in the mode, and the file from the run before must survive nonetheless.
  Result twice = Run({"export", Plugins(), scene_, output}, "write,sigint2");
  EXPECT_EQ(twice.status, 130);
  EXPECT_NE(twice.err.find("scenehost: interrupted"), std::string::npos);
  EXPECT_EQ(ReadFile(log_).find("still running"), std::string::npos);
  EXPECT_EQ(ReadFile(output), "probe\r\n");
  // The distance between the two iterators is the number of entries in the folder, and x.prb is to
  // be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 1) << "a temporary file was left";
}

// Ctrl-C (to the whole process group, as a terminal sends it) while the scene
// is still being imported: the run says what was cancelled and ends by SIGINT.
// The importer (in a process of its own) is held opening the OBJ's material
// library, a FIFO that no one writes.
TEST_F(Scenehost, CtrlCWhileTheSceneIsLoadingSaysWhatWasCancelled) {
  const fs::path scene = dir_ / "slow.obj", library = dir_ / "slow.mtl";
  std::ofstream(scene) << "mtllib slow.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  // Opening a FIFO for reading blocks until a writer opens it, and none does, so the load is held
  // for as long as the test needs.
  ASSERT_EQ(mkfifo(library.c_str(), 0644), 0);
  const std::string output = (dir_ / "out" / "x.mot").string();
  for (const char* command : {"export", "info", "convert"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {SCENEHOST, command, scene.string()};
    if (std::string(command) == "export") args.push_back(output);
    if (std::string(command) == "convert") args.push_back((dir_ / "out" / "x.json").string());
    const fs::path err = dir_ / "stderr";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Both sides call setpgid, here and in the parent below, because either may run first and
      // the group must exist before the signal is sent to it. A group of its own also keeps the
      // signal away from the test program.
      setpgid(0, 0);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(e, 2);
      execv(args[0].c_str(), Argv(args).data());
      _exit(127);
    }
    setpgid(pid, pid);
    // The importer's process blocks opening the library (a FIFO without a
    // writer); once it exists, scenehost is waiting for it.
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    bool started = false;
    // At most 1000 tries with pauses of 5 ms, about 5 seconds, so a program that starts no
    // importer fails the test instead of hanging it.
    for (int tries = 0; tries < 1000 && !started; ++tries) {
      started = !ReadFile(children).empty();
      if (!started) usleep(5000);
    }
    // The child exists a little before it reaches the FIFO; the extra 100 ms gives it time to get
    // there.
    usleep(100000);
    kill(-pid, SIGINT);
    // The program is waited for before the assertion on `started`, so an early return does not
    // leave it behind unreaped.
    const int status = test_support::WaitStatus(pid);
    ASSERT_TRUE(started) << "no importer process was started";
    // 130 is 128 plus SIGINT's number 2, the shell's way to report a death by signal.
    EXPECT_EQ(status, 130);
    EXPECT_EQ(ReadFile(err), "\nscenehost: interrupted while loading " + scene.string() +
                              "; the scene was not loaded and nothing was written\n");
  }
  for (const auto& e : fs::directory_iterator(dir_ / "out")) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(Scenehost, PluginsListsBothLibrariesWithTheirValues) {
  Result r = Run({"plugins", "--plugins", MORVATH_PLUGIN_DIR});
  ASSERT_EQ(r.status, 0) << r.err;
  struct Library {
    const char* file;
    const char* classId;
    const char* ext;
  };
  for (const Library& lib : {Library{"exp_mot.so", "(0x000AB321, 0x00000000)", "MOT"},
                             Library{"exp_msk.so", "(0x000CC444, 0x00000000)", "MSK"}}) {
    auto at = r.out.find(std::string(lib.file) + ": \"Morvath Object Export\"\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string expected = std::string(lib.file) +
                                 ": \"Morvath Object Export\"\n"
                                 "  version: 0x59D83900 (release 23000, interface 57, revision 0)\n"
                                 "  classes: 1\n"
                                 "  class 0: \"Morvath Export\"\n"
                                 "    category: \"Scene Export\"\n"
                                 "    super-class: 0xA20 (scene export)\n"
                                 "    class ID: " +
                                 lib.classId +
                                 "\n"
                                 "    public: yes\n"
                                 "    extension: " +
                                 lib.ext +
                                 "\n"
                                 "    long description: \"Morvath Object Export File\"\n"
                                 "    short description: \"Morvath Object\"\n";
    // Compares a block of exactly the expected length, starting where the library's heading was
    // found, so the order in which the two libraries are listed does not matter.
    EXPECT_EQ(r.out.substr(at, expected.size()), expected);
  }
  EXPECT_EQ(r.out.find("libplatform"), std::string::npos);
}

TEST_F(Scenehost, InfoAndConvert) {
  const std::string example = std::string(MORVATH_EXAMPLES_DIR) + "/level1.json";
  Result info = Run({"info", "--drive", "C=" + dir_.string(), example});
  ASSERT_EQ(info.status, 0) << info.err;
  // The search adds a newline to each text, so a line has to end there: "material IDs (mod 32): 0
  // 1" would not match a line that goes on with a 2. The start of a line is not tied down.
  for (const char* line : {"  scene file name: level1.max", "Nodes: 4", "  Level [helper] wire colour 0x00000000",
                           "    Rock [mesh] mesh 0 material 0 \"Rock Multi\"", "    Camera01 [camera] wire colour 0x00000000",
                           "  mesh 0: 8 vertices, 12 faces, 4 texture vertices, 0 colour vertices",
                           "    material IDs (mod 32): 0 1", "    smoothing groups: 1 2 3 4 5 6",
                           "  material 1 \"Stone\": standard, class \"Standard\" (0x2, 0x0), requirements 0x10010"})
    EXPECT_NE(info.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << info.out;

  const std::string out = (dir_ / "level1.json").string();
  Result convert = Run({"convert", example, out});
  ASSERT_EQ(convert.status, 0) << convert.err;
  EXPECT_EQ(convert.out, "Converted " + example + " to " + out + "\n");
  Result again = Run({"info", out});
  ASSERT_EQ(again.status, 0) << again.err;
  // Same scene, read from the converted file (only the scene line differs).
  auto body = [](const std::string& s) { return s.substr(s.find('\n')); };
  EXPECT_EQ(body(again.out), body(info.out));
  Result cannot = Run({"convert", example, (dir_ / "missing" / "x.json").string()});
  EXPECT_EQ(cannot.status, 3);
  EXPECT_EQ(cannot.err, "Error: " + (dir_ / "missing" / "x.json").string() +
                            ": cannot create the output: No such file or directory\n");
}

}  // namespace

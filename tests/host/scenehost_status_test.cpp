// scenehost's exit statuses, summary lines and reports, one case per status
// and per warning, with the real exporters on small scenes (and the probe for
// Ctrl-C). Each case checks the status, the summary line, the message that
// explains it, and the report read back as JSON.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process_support.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using host_test::Lines;
using Result = test_support::RunResult;
using test_support::ReadFile;
using host_test::WithoutSeconds;

// Works from left to right and goes on behind the inserted text, so a `with` that contains `what`
// is not matched again. `what` must not be empty: find would then succeed at every step and the
// loop would not end.
std::string Replace(std::string s, const std::string& what, const std::string& with) {
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += with.size()) s.replace(at, what.size(), with);
  return s;
}

// Gives each test a fresh folder with its own scenes, each built to end in one particular way, and
// the folders for outputs, probe and textures. Nothing is shared between tests, so a test may
// overwrite reports and outputs freely.
class ScenehostStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "probe");
    fs::create_directories(dir_ / "empty");
    fs::create_directories(dir_ / "textures");
    fs::copy_file(PROBE_PLUGIN, dir_ / "probe" / "probe.so");
    const std::string level1 = ReadFile(fs::path(MORVATH_EXAMPLES_DIR) / "level1.json");
    fs::copy_file(fs::path(MORVATH_EXAMPLES_DIR) / "textures" / "rock.tga", dir_ / "textures" / "rock.tga");
    std::ofstream(dir_ / "level1.json") << level1;
    // The same scene with a PNG where the TGA was.
    std::ofstream(dir_ / "png.json") << Replace(level1, "rock.tga", "rock.png");
    // Binary mode keeps these 32 bytes as written: the eight-byte PNG signature, then 24 zero
    // bytes. No picture is needed in a file that only has to be recognised as no TGA.
    std::ofstream(dir_ / "textures" / "rock.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8)
                                                                    << std::string(24, '\0');
    // One node of 65536 vertices: more than the MSK exporter takes.
    {
      // The one face uses the first three vertices, so the refusal has to come from the vertex
      // count: i runs from 0 to 65535, which makes 65536 vertices, one above the limit of 65535,
      // next to 1 face.
      std::ofstream big(dir_ / "big.json");
      big << R"({"nodes": [{"name": "Big", "mesh": 0}], "meshes": [{"faces": [{"v": [0, 1, 2]}], "verts": [)";
      for (int i = 0; i < 65536; ++i) big << (i ? ",[" : "[") << i << ",0,0]";
      big << "]}]}";
    }
    // An OBJ "p" element lists points, with vertex numbers from 1, so this file yields a mesh with
    // vertices but without a triangle.
    std::ofstream(dir_ / "points.obj") << "v 0 0 0\nv 1 0 0\nv 0 1 0\np 1 2 3\n";
    std::ofstream(dir_ / "helper.json") << R"({"nodes": [{"name": "Helper"}]})";
    std::ofstream(dir_ / "bad.json") << R"({"nodes": [{"name": "A", "mesh": 2}]})";
  }

  Result Run(std::vector<std::string> args, const std::string& mode = "") {
    args.insert(args.begin(), SCENEHOST);
    return host_test::RunProgram(std::move(args), dir_, mode);
  }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }

  test_support::TempDir tmp_{"scenehost_status"};
  // Declared after tmp_ because members are initialised in the order of declaration and this one
  // reads tmp_.path().
  const fs::path dir_ = tmp_.path();
};

// Runs one table of cases through the same checks. The loop derives from a case's status the
// probe's mode, whether an exporter ran and how the summary line looks, so a new case has to fit
// these derivations.
TEST_F(ScenehostStatus, EachOutcomeHasItsStatusSummaryMessageAndReport) {
  const std::string real = std::string("--plugins=") + MORVATH_PLUGIN_DIR;
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string scene, output;
    int status;
    const char* outcome;
    // The geometry is that of the output, not of the scene: level1.json has 8 vertices, but its
    // .mot has 16. The materials of level1.json count 2 even without an output once the run gets
    // as far as choosing an exporter, and 0 where it ends earlier.
    const char* counts;   // the summary's counts up to the bytes
    const char* message;  // a line of standard error ("" none), {scene} and {output} replaced
    // Independent of the status: with --allow-errors the status is 0 and the errors still count 2
    // or 3.
    int errors, warnings;
  };
  const Case cases[] = {
      {"a clean export", {real}, "level1.json", "out/level1.mot", 0, "exported",
       "1 objects, 2 sub-objects, 16 vertices, 12 triangles, 2 materials, 1 textures read", "", 0, 0},
      {"an object the exporter refuses", {real, "--suppress-prompts", "--no-split"}, "big.json", "out/big.msk", 10,
       "exported with errors",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 materials, 0 textures read",
       "[MSK Export Error] Error: Object Big has 65536 vertices and 1 faces; at most 65535 of each can be exported",
       2, 0},
      {"the same, accepted", {real, "--suppress-prompts", "--no-split", "--allow-errors"}, "big.json", "out/big.msk", 0,
       "exported with errors",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 materials, 0 textures read",
       "Error: {output}: no object was written", 2, 0},
      {"points only", {real}, "points.obj", "out/points.mot", 10, "exported with errors",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 materials, 0 textures read",
       "Warning: {scene}: mesh 0 (\"defaultobject\") has no triangles (points or lines only); nothing of it is "
       "exported",
       1, 1},
      // Nothing to export ends alike whatever the format (the MSK exporter fails, the object one writes nothing).
      {"points only, MSK", {real}, "points.obj", "out/points.msk", 10, "exported with errors",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 materials, 0 textures read",
       "Error: {scene}: nothing to export: no mesh of the scene has a triangle (points, lines or helpers only)", 3, 1},
      {"points only, accepted", {real, "--allow-errors"}, "points.obj", "out/points.msk", 0, "exported with errors",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 materials, 0 textures read",
       "Error: {scene}: nothing to export: no mesh of the scene has a triangle (points, lines or helpers only)", 3, 1},
      {"helpers only", {real}, "helper.json", "out/helper.mot", 10, "exported with errors",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 materials, 0 textures read",
       "Error: {scene}: nothing to export: no mesh of the scene has a triangle (points, lines or helpers only)", 1, 0},
      {"helpers only, MSK", {real}, "helper.json", "out/helper.msk", 10, "exported with errors",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 materials, 0 textures read",
       "[MSK Export Error] No objects available from MAX file", 3, 0},
      {"a PNG texture", {real}, "png.json", "out/png.mot", 0, "exported",
       "1 objects, 2 sub-objects, 16 vertices, 12 triangles, 2 materials, 0 textures read",
       "Warning: {scene}: texture {dir}/textures/rock.png is not an uncompressed 24-bit TGA file, so the exporters "
       "cannot read it (convert it, or give --tga-textures with an interchange scene)",
       0, 1},
      {"an output folder that is missing", {real}, "level1.json", "missing/level1.mot", 3, "failed",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 materials, 0 textures read",
       "Error: {output}: cannot create the output: No such file or directory", 1, 0},
      {"a scene that is missing", {real}, "none.json", "out/none.mot", 4, "failed",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 materials, 0 textures read",
       "Error: {scene}: cannot open the scene file: No such file or directory", 1, 0},
      {"a bad scene", {real}, "bad.json", "out/bad.mot", 5, "failed",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 0 materials, 0 textures read",
       "Error: {scene}: nodes[0].mesh: mesh index 2 out of range (0 meshes)", 1, 0},
      {"no exporter for the extension", {real}, "level1.json", "out/level1.obj", 8, "failed",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 2 materials, 0 textures read", "", 1, 0},
      {"an export that fails", {"--plugins=" + P("probe")}, "level1.json", "out/level1.prb", 9, "failed",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 2 materials, 0 textures read",
       "Error: probe.so: the export to {output} failed (DoExport returned 0)", 1, 0},
      {"Ctrl-C", {"--plugins=" + P("probe")}, "level1.json", "out/level1.prb", 130, "cancelled",
       "0 objects, 0 sub-objects, 0 vertices, 0 triangles, 2 materials, 0 textures read",
       "Warning: probe.so: the export was cancelled; nothing was written, {output} is as it was", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string scene = P(c.scene), output = P(c.output), report = P("report.json");
    // The cases share one report path, so without the removal a run that wrote no report would be
    // checked against the previous case's.
    fs::remove(report);
    std::vector<std::string> args = {"export", "--report", report};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(scene);
    args.push_back(output);
    // The two probe cases have the same options, scene and output; the mode alone leads one to 130
    // and the other to 9.
    Result r = Run(args, c.status == 130 ? "sigint1" : c.status == 9 ? "fail" : "");
    EXPECT_EQ(r.status, c.status) << r.err;

    std::error_code ec;
    // The error_code overload does not throw for an output that was never created; size is then
    // meaningless and 0 is expected in its place. A case that writes nothing must not reuse the
    // output of one that did, or the old file's size would be expected.
    const auto size = fs::file_size(output, ec);
    const std::string plugin = fs::path(c.output).extension() == ".mot"   ? " with exp_mot.so"
                               : fs::path(c.output).extension() == ".msk" ? " with exp_msk.so"
                               : fs::path(c.output).extension() == ".prb" ? " with probe.so"
                                                                          : "";
    // Statuses 1 to 8 end the run before DoExport, so the summary names no library and the
    // report's doExport is null. For example, missing/level1.mot has the extension of exp_mot.so,
    // but with status 3 that name must not appear.
    const bool ran = c.status == 0 || c.status >= 9;
    // Success shows no number: "exported with errors (status 10)" becomes plain "exported with
    // errors" once --allow-errors makes the status 0.
    const std::string status = c.status ? " (status " + std::to_string(c.status) + ")" : "";
    // The elapsed time changes from run to run, so it is compared with S in place of the number.
    // The rest must match exactly, for instance an ending of "0 bytes written, S s, 1 errors, 0
    // warnings".
    EXPECT_EQ(WithoutSeconds(r.out), std::string(c.outcome) + status + ": " + scene + " -> " + output +
                                         (ran ? plugin : "") + ": " + c.counts + ", " +
                                         std::to_string(ec ? 0 : size) + " bytes written, S s, " +
                                         std::to_string(c.errors) + " errors, " + std::to_string(c.warnings) +
                                         " warnings\n");
    if (*c.message) {
      const std::string line = Replace(Replace(Replace(c.message, "{scene}", scene), "{output}", output), "{dir}",
                                       dir_.string());
      const auto err = Lines(r.err);
      // The line must match as a whole, but other lines may surround it: the refused object counts
      // two errors and the table names one of them.
      EXPECT_NE(std::find(err.begin(), err.end(), line), err.end()) << r.err;
    }

    ASSERT_TRUE(fs::exists(report));
    const json j = json::parse(ReadFile(report));
    EXPECT_EQ(j.at("version"), 1);
    EXPECT_EQ(j.at("status"), c.status);
    ASSERT_EQ(j.at("scenes").size(), 1u);
    const json& s = j.at("scenes").at(0);
    EXPECT_EQ(s.at("scene"), scene);
    EXPECT_EQ(s.at("output"), output);
    EXPECT_EQ(s.at("status"), c.status);
    EXPECT_EQ(s.at("outcome"), c.outcome);
    // A failed or cancelled export still has a value here; null is left for runs that never called
    // DoExport.
    EXPECT_EQ(s.at("doExport").is_null(), !ran);
    EXPECT_EQ(s.at("totals").at("errors"), c.errors);
    EXPECT_EQ(s.at("totals").at("warnings"), c.warnings);
    EXPECT_EQ(s.at("totals").at("bytesWritten"), ec ? 0 : size);
    EXPECT_EQ(j.at("totals").at("scenes"), 1);
    EXPECT_EQ(j.at("totals").at("errors"), c.errors);
    // Counts the listed messages again, so totals that disagree with the list are found. Other
    // kinds, such as "question" and "info", count as neither.
    size_t errors = 0, warnings = 0;
    for (const json& m : s.at("messages")) {
      errors += m.at("kind") == "error";
      warnings += m.at("kind") == "warning";
    }
    EXPECT_EQ(errors, static_cast<size_t>(c.errors));
    EXPECT_EQ(warnings, static_cast<size_t>(c.warnings));
    for (const char* field : {"loadSeconds", "exportSeconds", "totalSeconds"})
      EXPECT_TRUE(s.at("timings").at(field).is_number()) << field;
    EXPECT_GT(s.at("peakMemoryBytes").get<uint64_t>(), 0u);
  }
}

TEST_F(ScenehostStatus, TheReportNamesObjectsMessagesAndFiles) {
  const std::string report = P("report.json"), output = P("out/level1.msk");
  Result r = Run({"export", std::string("--plugins=") + MORVATH_PLUGIN_DIR, "--yes", "--report=" + report,
                  P("level1.json"), output});
  ASSERT_EQ(r.status, 0) << r.err;
  const json s = json::parse(ReadFile(report)).at("scenes").at(0);
  EXPECT_EQ(s.at("plugin"), "exp_msk.so");
  EXPECT_EQ(s.at("exporter"), "Morvath Object Export File");
  ASSERT_EQ(s.at("objects").size(), 1u);
  EXPECT_EQ(s.at("objects").at(0).at("name"), "Rock");
  EXPECT_EQ(s.at("objects").at(0).at("subObjects"), 2);
  EXPECT_EQ(s.at("objects").at(0).at("triangles"), 12);
  // The question with its answer, then the completion box, in order.
  ASSERT_EQ(s.at("messages").size(), 2u);
  // The object is compared whole, so an extra or missing key fails too. The outer parentheses keep
  // the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(s.at("messages").at(0),
            (json{{"kind", "question"}, {"caption", "MSK Export Query"}, {"text", "Output vertex normals?"},
                  {"answer", "Yes"}}));
  EXPECT_EQ(s.at("messages").at(1).at("kind"), "info");
  EXPECT_EQ(s.at("messages").at(1).at("caption"), "MSK Completion");
  EXPECT_EQ(s.at("filesRead"), json::array({P("textures/rock.tga")}));
  EXPECT_EQ(s.at("filesWritten"), json::array({output}));
}

// The counts are taken from the output's bytes as the exporter writes them,
// many buffers of them here: 40 nodes of 200 triangles each, every triangle
// with three vertices of its own and one material ID, so each node is one
// object of one sub-object with 600 vertices in either format.
TEST_F(ScenehostStatus, SummaryCountsAnOutputOfManyBuffers) {
  {
    // The block closes the stream, so the last buffered part of the scene is on disk before the
    // program reads it.
    std::ofstream scene(dir_ / "many.json");
    scene << R"({"nodes": [)";
    for (int n = 0; n < 40; ++n) scene << (n ? "," : "") << R"({"name": "N)" << n << R"(", "mesh": )" << n << "}";
    scene << R"(], "meshes": [)";
    for (int n = 0; n < 40; ++n) {
      scene << (n ? "," : "") << R"({"faces": [)";
      // Triangle t takes vertices 3t, 3t+1 and 3t+2; the last, t = 199, ends at 599, so the 600
      // vertices below are all used, each once.
      for (int t = 0; t < 200; ++t) scene << (t ? "," : "") << R"({"v": [)" << 3 * t << "," << 3 * t + 1 << "," << 3 * t + 2 << "]}";
      scene << R"(], "verts": [)";
      // x is n + v, so no two vertices of a mesh coincide and merging equal positions could not
      // lower the counts.
      for (int v = 0; v < 600; ++v) scene << (v ? "," : "") << "[" << n + v << "," << v % 3 << "," << v / 3 << "]";
      scene << "]}";
    }
    scene << "]}";
  }
  const std::string real = std::string("--plugins=") + MORVATH_PLUGIN_DIR;
  for (const char* output : {"out/many.mot", "out/many.MSK"}) {
    Result r = Run({"export", real, "--no", "--verbose", P("many.json"), P(output)});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    // The summary and 40 object lines have to be there before lines[40] is read; further lines may
    // follow.
    ASSERT_GE(lines.size(), 41u) << r.out;
    // 40 times 600 gives 24000 vertices and 40 times 200 gives 8000 triangles. The material total
    // is 0 because the scene defines none, though the object lines give 1 each.
    EXPECT_NE(lines[0].find(": 40 objects, 40 sub-objects, 24000 vertices, 8000 triangles, 0 materials, 0 textures read, "),
              std::string::npos)
        << lines[0];
    // Guards the premise of the test: with a smaller scene, counting across the ends of buffers
    // would no longer be exercised.
    EXPECT_GT(fs::file_size(P(output)), 256u * 1024) << "the output spans several write buffers";
    EXPECT_EQ(lines[1], "  object \"N0\": 600 vertices, 200 triangles, 1 materials");
    // .mot objects come in node order, MSK ones in name order.
    const std::string last = std::string(output).ends_with(".mot") ? "N39" : "N9";
    // By name N10 comes before N2 and N9 after N39, so N9 is the last of the 40; by node order it
    // is N39. N0 is first either way.
    EXPECT_EQ(lines[40], "  object \"" + last + "\": 600 vertices, 200 triangles, 1 materials");
  }
}

TEST_F(ScenehostStatus, QuietPrintsOnlyErrorsAndVerboseTheObjects) {
  const std::string real = std::string("--plugins=") + MORVATH_PLUGIN_DIR;
  // This scene and format give an error and a warning in the table above; with -q the warning and
  // the summary are gone and the error alone is left.
  Result quiet = Run({"export", real, "-q", P("points.obj"), P("out/points.mot")});
  EXPECT_EQ(quiet.status, 10);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "Error: " + P("points.obj") +
                           ": nothing to export: no mesh of the scene has a triangle (points, lines or helpers only)\n");

  Result verbose = Run({"export", real, "--verbose", P("level1.json"), P("out/level1.mot")});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  const auto lines = Lines(verbose.out);
  ASSERT_EQ(lines.size(), 4u) << verbose.out;
  EXPECT_EQ(lines[1], "  object \"Rock\": 16 vertices, 12 triangles, 2 materials");
  EXPECT_EQ(lines[2], "  read " + P("textures/rock.tga"));
  EXPECT_EQ(lines[3], "  wrote " + P("out/level1.mot"));

  // A bad command line runs nothing and writes no report.
  Result usage = Run({"export", "-q", "-v", "--report", P("report.json"), P("level1.json"), P("out/x.mot")});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(Lines(usage.err).at(0), "Error: options '--quiet' and '--verbose' exclude each other");
  EXPECT_FALSE(fs::exists(P("report.json")));
  // A report that cannot be created stops the run before the export.
  Result noReport = Run({"export", real, "--report", P("missing/r.json"), P("level1.json"), P("out/y.mot")});
  EXPECT_EQ(noReport.status, 3);
  EXPECT_EQ(noReport.err, "Error: " + P("missing/r.json") + ": cannot create the report: No such file or directory\n");
  // The absent output shows that the export had not begun when the report failed.
  EXPECT_FALSE(fs::exists(P("out/y.mot")));
}

TEST_F(ScenehostStatus, InfoGivesTotalsAndTheBoundingBox) {
  Result plain = Run({"info", P("level1.json")});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Rock's cube of half-size 1, moved up by 1.
  const auto lines = Lines(plain.out);
  // Needed before size() - 2, which would wrap round on an unsigned value.
  ASSERT_GE(lines.size(), 2u);
  // These are the scene's own numbers and differ from an export's: 8 vertices and 3 materials
  // here, 16 and 2 in the .mot summary.
  EXPECT_EQ(lines[lines.size() - 2], "Totals: 4 nodes (1 with meshes), 8 vertices, 12 triangles, 3 materials, 1 maps");
  EXPECT_EQ(lines.back(), "Bounding box: -1 -1 0 to 1 1 2");

  Result j = Run({"info", "--json", P("level1.json")});
  ASSERT_EQ(j.status, 0) << j.err;
  const json info = json::parse(j.out);
  EXPECT_EQ(info.at("totals"), (json{{"nodes", 4}, {"meshNodes", 1}, {"meshes", 1}, {"vertices", 8},
                                     {"triangles", 12}, {"materials", 3}, {"maps", 1}}));
  EXPECT_EQ(info.at("boundingBox"), (json{{"min", {-1, -1, 0}}, {"max", {1, 1, 2}}}));
  ASSERT_EQ(info.at("meshes").size(), 1u);
  EXPECT_EQ(info.at("meshes").at(0).at("materialIds"), json::array({0, 1}));
  EXPECT_EQ(info.at("meshes").at(0).at("nodes"), json::array({"Rock"}));

  Result empty = Run({"info", "--json", P("helper.json")});
  ASSERT_EQ(empty.status, 0) << empty.err;
  // Without a vertex there is no box, and null keeps that apart from a box of size 0 at the
  // origin.
  EXPECT_TRUE(json::parse(empty.out).at("boundingBox").is_null());
  EXPECT_EQ(Run({"info", P("none.json")}).status, 4);
}

}  // namespace

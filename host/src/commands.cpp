#include "commands.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "exit_status.h"
#include "export_job.h"
#include "platform/hooks.h"
#include "report.h"
#include "scene_info.h"

namespace fs = std::filesystem;

namespace host {
namespace {

std::string U(const std::wstring& s) { return platform::ToUtf8(s); }

const Console kPlain{Verbosity{}};

SceneOptions SceneOptionsOf(const CommandLine& line) {
  SceneOptions s;
  s.smoothAngle = line.smoothAngle;
  s.tgaTextures = line.tgaTextures;
  s.tgaCache = line.tgaCache;
  s.importTimeout = line.importTimeout;
  return s;
}

std::string TempFolder(const char* what) {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  if (ec) t = "/tmp";
  return (t / ("scenehost-" + std::string(what) + "-" + std::to_string(getpid()))).string();
}

}  // namespace

int RunExport(const CommandLine& line) {
  const Console console(Verbosity{line.quiet, line.verbose});
  if (!line.report.empty()) {
    // Found out now, not after a long export.
    if (std::string why = CannotCreate(line.report); !why.empty()) {
      console.hostMessage({MessageKind::Error, "", line.report + ": cannot create the report: " + why, ""});
      return kExitCannotCreate;
    }
  }
  ExportRequest request;
  request.scene = line.args.at(0);
  request.output = line.args.at(1);
  request.pluginsDir = line.pluginsDir;
  request.suppressPrompts = line.suppressPrompts;
  request.answer = line.answer;
  request.time = line.time;
  request.sceneOptions = SceneOptionsOf(line);
  request.split = line.split;
  request.quiet = line.quiet;
  request.allowErrors = line.allowErrors;
  ExportResult result = RunExportJob(request, console.observer());
  console.summary(result);
  int status = result.status;
  if (!line.report.empty()) {
    if (std::string e = WriteReport(line.report, {result}, status); !e.empty()) {
      console.hostMessage({MessageKind::Error, "", e, ""});
      status = WorseStatus(status, kExitWriteFailed);
    }
  }
  return status;
}

int RunInfo(const CommandLine& line) {
  const std::string& file = line.args.at(0);
  int status = kExitOk;
  auto scene = LoadValidatedScene(file, MakeLoadOptions(SceneOptionsOf(line), TempFolder("textures"), TempFolder("tga")),
                                  Notes(kPlain.observer()), status);
  if (!scene) return status;
  if (line.json)
    fmt::print("{}\n", SceneInfoJson(*scene, file).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  else
    PrintSceneInfo(*scene, file, stdout);
  return kExitOk;
}

int RunConvert(const CommandLine& line) {
  const std::string &in = line.args.at(0), &out = line.args.at(1);
  if (std::string why = CannotCreate(out); !why.empty()) {
    fmt::print(stderr, "Error: {}: cannot create the output: {}\n", out, why);
    return kExitCannotCreate;
  }
  std::string outDir = fs::path(out).parent_path().string();
  int status = kExitOk;
  auto scene = LoadValidatedScene(
      in, MakeLoadOptions(SceneOptionsOf(line), outDir.empty() ? "." : outDir, TempFolder("tga")),
      Notes(kPlain.observer()), status);
  if (!scene) return status;
  if (std::string e = SaveJsonScene(*scene, out); !e.empty()) {
    fmt::print(stderr, "Error: {}\n", e);
    // The writer refuses values JSON cannot hold (bad input), or fails to write.
    return e.find(": cannot write: ") != std::string::npos ? kExitWriteFailed : kExitBadInput;
  }
  fmt::print("Converted {} to {}\n", in, out);
  return kExitOk;
}

int RunPlugins(const CommandLine& line) {
  auto libs = LoadPlugins(line.pluginsDir, Notes(kPlain.observer()));
  if (!libs) return kExitPluginProblem;
  for (const auto& lib : *libs) {
    ULONG v = lib->version();
    fmt::print("{}: \"{}\"\n", lib->fileName(), U(lib->description()));
    fmt::print("  version: 0x{:08X} (release {}, interface {}, revision {})\n", v, v >> 16, (v >> 8) & 0xFF, v & 0xFF);
    fmt::print("  classes: {}\n", lib->numberClasses());
    for (const PluginClass& c : lib->classes()) {
      fmt::print("  class {}: \"{}\"\n", c.index, U(c.name));
      fmt::print("    category: \"{}\"\n", U(c.category));
      fmt::print("    super-class: 0x{:X}{}\n", c.superClass, c.isSceneExporter() ? " (scene export)" : "");
      fmt::print("    class ID: (0x{:08X}, 0x{:08X})\n", c.classId.PartA(), c.classId.PartB());
      fmt::print("    public: {}\n", c.isPublic ? "yes" : "no");
      if (!c.isSceneExporter()) continue;
      ExporterPtr e = lib->create(c);
      if (!e) {
        fmt::print("    (created no exporter object)\n");
        continue;
      }
      ExporterTexts t = ReadExporterTexts(*e);
      std::string exts;
      for (const std::wstring& x : t.extensions) exts += (exts.empty() ? "" : " ") + U(x);
      fmt::print("    extension: {}\n", exts);
      fmt::print("    long description: \"{}\"\n", U(t.longDesc));
      fmt::print("    short description: \"{}\"\n", U(t.shortDesc));
      fmt::print("    author: \"{}\"\n", U(t.author));
      fmt::print("    copyright: \"{}\"\n", U(t.copyright));
      fmt::print("    exporter version: {}\n", t.version);
    }
  }
  return kExitOk;
}

}  // namespace host

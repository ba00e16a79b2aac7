/*
 * Runs scenehost's commands on a parsed command line and turns the outcome into an exit status.
 * Helpers at the top copy the CommandLine into the structures that the scene loader, the exporter
 * and the cache take, so the commands share one reading of an option. Export and convert settle
 * the cache settings and try places they will write to before a scene is loaded, then pass the
 * work through an ExportCache. Info loads its scene directly, plugins needs no scene, and cache
 * works on the local store.
 */
#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "batch.h"
#include "dependencies.h"
#include "cache/local_store.h"
#include "cache/remote_store.h"
#include "cmdline/standard_output.h"
#include "export_cache.h"
#include "exit_status.h"
#include "export_job.h"
#include "format_facts/mot.h"
#include "format_facts/msk.h"
#include "output_check.h"
#include "plugin_folder.h"
#include "platform/hooks.h"
#include "report.h"
#include "scene_info.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

namespace host {
namespace {

std::string U(const std::wstring& s) { return platform::ToUtf8(s); }

const Console kPlain{Verbosity{}};

// Export, info and convert all build their loading options here, so a scene loads under the same
// settings in each. A new loading option has to be copied here too, or it keeps the default of
// SceneOptions in all three.
SceneOptions SceneOptionsOf(const CommandLine& line) {
  SceneOptions s;
  s.smoothAngle = line.smoothAngle;
  s.tgaTextures = line.tgaTextures;
  s.tgaCache = line.tgaCache;
  s.importTimeout = line.importTimeout;
  s.unitMetres = line.unitMetres;
  s.scale = line.scale;
  s.upAxis = line.upAxis;
  return s;
}


// The cache's settings: the options, else the environment, else the defaults.
// Nothing when they cannot be used (reported; a bad command line).
std::optional<CacheSettings> CacheSettingsOf(const CommandLine& line) {
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  CacheSettings c;
  const std::string off = env("MORVATH_NO_CACHE");
  // --no-cache turns the cache off whatever the environment says. MORVATH_NO_CACHE does so with
  // any value but "0": "1" and "no" both disable it.
  c.enabled = !line.noCache && (off.empty() || off == "0");
  c.dir = cache::DefaultStoreDir(line.cacheDir.value_or(""));
  // The option arrives as a finished byte count; the variable is parsed here and takes no K, M or
  // G. With neither given, the limit keeps the default of CacheSettings.
  if (line.cacheSize) c.limitBytes = *line.cacheSize;
  else if (const std::string size = env("MORVATH_CACHE_SIZE"); !size.empty()) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(size.c_str(), &end, 10);
    // strtoull stops at the first character it cannot use, and it accepts a minus sign by wrapping
    // the value round. So "10G" is refused because `end` points at the G, and "-1" by its first
    // character, as it would otherwise become a huge limit.
    if (*end || size[0] == '-') {
      fmt::print(stderr, "Error: MORVATH_CACHE_SIZE expects a number of bytes, got '{}'\n", size);
      return std::nullopt;
    }
    c.limitBytes = n;
  }
  c.url = line.cacheUrl ? *line.cacheUrl : env("MORVATH_CACHE_URL");
  if (!c.url.empty()) {
    if (std::string why = cache::CheckRemoteUrl(c.url); !why.empty()) {
      fmt::print(stderr, "Error: {}\n", why);
      return std::nullopt;
    }
  }
  const std::string readOnly = env("MORVATH_CACHE_READ_ONLY");
  c.readOnly = line.cacheReadOnly || (!readOnly.empty() && readOnly != "0");
  if (line.cacheTimeout) c.timeoutSeconds = *line.cacheTimeout;
  return c;
}

}  // namespace

namespace {

// Used by both forms of export, so a scene in a batch gets the same options as a single one.
// checkOutput and commitLater keep their defaults here; the batch sets them once its folder
// exists.
ExportRequest RequestOf(const CommandLine& line, const std::string& scene, const std::string& output) {
  ExportRequest request;
  request.scene = scene;
  request.output = output;
  request.pluginsDir = line.pluginsDir;
  request.suppressPrompts = line.suppressPrompts;
  request.answer = line.answer;
  request.time = line.time;
  request.sceneOptions = SceneOptionsOf(line);
  request.split = line.split;
  request.quiet = line.quiet;
  request.allowErrors = line.allowErrors;
  return request;
}

// One request per scene, each output named after its scene in the folder;
// nothing when two would write one file.
std::optional<std::vector<ExportRequest>> BatchRequests(const CommandLine& line, const Console& console) {
  const std::string extension = std::string(".") + (line.format == "msk" ? format_facts::kMskExtension : format_facts::kMotExtension);
  std::vector<ExportRequest> requests;
  // The scene's folder and its last extension are dropped: with -o out, a/walk.v2.max becomes
  // out/walk.v2 plus the format's extension. Therefore a/walk.max and b/walk.max clash, which has
  // to be found before either runs.
  for (const std::string& scene : line.args)
    requests.push_back(
        RequestOf(line, scene, (fs::path(line.outputDir) / (fs::path(scene).stem().string() + extension)).string()));
  if (auto same = SameOutputFile(requests)) {
    console.hostMessage({MessageKind::Error, "", *same, ""});
    return std::nullopt;
  }
  return requests;
}

}  // namespace

// Both forms fill `results` and `status`, and the report and depfile are then written from those,
// also when exports failed. WorseStatus merges codes by rank, not by number, so one failed scene
// shows in the exit status even if later ones succeed.
int RunExport(const CommandLine& line) {
  // A report or depfile on standard output ("-", /dev/stdout) has it to
  // itself: the summary lines go to standard error then.
  const bool sideOnStdout = (!line.report.empty() && cmdline::NamesStandardOutput(line.report)) ||
                            (!line.depfile.empty() && cmdline::NamesStandardOutput(line.depfile));
  const Console console(Verbosity{line.quiet, line.verbose}, sideOnStdout ? stderr : stdout);
  // Found out now, not after a long export; -o DIR is made first, so that both
  // may go into it.
  auto sideOutputsCannotBeCreated = [&] {
    for (const auto& [file, what] : {std::pair{&line.report, "report"}, std::pair{&line.depfile, "depfile"}}) {
      if (file->empty() || *file == "-") continue;
      if (std::string why = CannotCreate(*file); !why.empty()) {
        console.hostMessage({MessageKind::Error, "", *file + ": cannot create the " + what + ": " + why, ""});
        return true;
      }
    }
    return false;
  };
  auto cacheSettings = CacheSettingsOf(line);
  if (!cacheSettings) return kExitUsage;
  ExportCache cache(*cacheSettings);
  std::vector<ExportResult> results;
  int status = kExitOk;
  if (line.outputDir.empty()) {
    if (sideOutputsCannotBeCreated()) return kExitCannotCreate;
    results.push_back(cache.run(RequestOf(line, line.args.at(0), line.args.at(1)), console.observer(), nullptr));
    console.summary(results.back());
    status = results.back().status;
  } else {
    // Name clashes are found before the folder is made, so a refused batch leaves no new folder
    // behind.
    auto requests = BatchRequests(line, console);
    if (!requests) return kExitUsage;
    std::error_code ec;
    fs::create_directories(line.outputDir, ec);
    if (ec) {
      console.hostMessage({MessageKind::Error, "", line.outputDir + ": cannot create the folder: " + ec.message(), ""});
      return kExitCannotCreate;
    }
    // The folder is checked once; outputs that exist are checked one by one.
    const std::string probe = (fs::path(line.outputDir) / (".scenehost-check-" + std::to_string(getpid()))).string();
    // The process id in the probe's name keeps two runs into one folder from trying the same file.
    if (std::string why = CannotCreate(probe); !why.empty()) {
      console.hostMessage({MessageKind::Error, "", line.outputDir + ": cannot create files in the folder: " + why, ""});
      return kExitCannotCreate;
    }
    if (sideOutputsCannotBeCreated()) return kExitCannotCreate;
    // Outputs that exist are checked one by one; all are committed together.
    for (ExportRequest& r : *requests) r.checkOutput = fs::exists(r.output, ec), r.commitLater = true;
    const auto start = std::chrono::steady_clock::now();
    results = RunBatch(*requests, line.jobs > 0 ? line.jobs : DefaultJobs(), Verbosity{line.quiet, line.verbose},
                       [&](size_t, const ExportResult& r, const std::string& printed) {
                         std::fputs(printed.c_str(), stderr);
                         console.summary(r);
                         // Standard output is buffered when it goes to a pipe; without the flush
                         // the summaries would lag behind the messages on standard error.
                         std::fflush(stdout);
                       },
                       &cache);
    for (const ExportResult& r : results) status = WorseStatus(status, r.status);
    console.total(results, status,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (!line.report.empty()) {
    if (std::string e = WriteReport(line.report, results, status); !e.empty()) {
      console.hostMessage({MessageKind::Error, "", e, ""});
      status = WorseStatus(status, kExitWriteFailed);
    }
  }
  if (!line.depfile.empty()) {
    if (std::string e = WriteDepfile(line.depfile, results); !e.empty()) {
      console.hostMessage({MessageKind::Error, "", e, ""});
      status = WorseStatus(status, kExitWriteFailed);
    }
  }
  return status;
}

int RunInfo(const CommandLine& line) {
  const std::string& file = line.args.at(0);
  int status = kExitOk;
  // Textures written out or converted while loading live as long as the run,
  // in a folder of its own.
  std::string why;
  // Declared before `scene`, it is destroyed after it, so files in the folder outlive the scene
  // that names them.
  std::optional<PrivateTempFolder> temp = PrivateTempFolder::Create("scenehost-info", why);
  if (!temp) fmt::print(stderr, "Warning: {}; textures are not written out\n", why);
  const std::string textures = temp ? temp->path() + "/textures" : "", tga = temp ? temp->path() + "/tga" : "";
  StatedFrame stated;
  auto scene = LoadValidatedScene(file, MakeLoadOptions(SceneOptionsOf(line), textures, tga), Notes(kPlain.observer()),
                                  status, nullptr, &stated);
  if (!scene) return status;
  if (line.json) {
    nlohmann::ordered_json j = SceneInfoJson(*scene, file);
    // `upAxis` decides whether the frame is printed at all. With it set and no unit, "unit" is
    // null; with it empty, neither key is added here.
    if (!stated.upAxis.empty()) {
      j["unit"] = stated.unit.empty() ? nullptr : nlohmann::ordered_json(stated.unit);
      j["upAxis"] = stated.upAxis;
    }
    // By default dump throws on text that is not valid UTF-8; `replace` writes U+FFFD instead, so
    // an odd name does not end the run.
    fmt::print("{}\n", j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } else {
    PrintSceneInfo(*scene, file, stdout, stated.unit, stated.upAxis);
  }
  return kExitOk;
}

// The conversion is passed to the cache as a callback that fills an ExportResult as an export
// would. The result can therefore come from the callback or from a cache, and `result.cache` tells
// which for the closing message.
int RunConvert(const CommandLine& line) {
  const std::string &in = line.args.at(0), &out = line.args.at(1);
  if (std::string why = CannotCreate(out); !why.empty()) {
    fmt::print(stderr, "Error: {}: cannot create the output: {}\n", out, why);
    return kExitCannotCreate;
  }
  auto cacheSettings = CacheSettingsOf(line);
  if (!cacheSettings) return kExitUsage;
  ExportCache cache(*cacheSettings);
  const SceneOptions options = SceneOptionsOf(line);
  const MessageObserver observer = kPlain.observer();
  ExportResult result = cache.convert(in, out, options, observer, [&] {
    ExportResult r;
    std::string outDir = fs::path(out).parent_path().string();
    // A bare name such as scene.json has no parent folder. An empty texture folder is what info
    // passes when nothing is to be written out, so the current folder is named instead.
    if (outDir.empty()) outDir = ".";
    LoadOptions load = MakeLoadOptions(options, outDir, (fs::path(outDir) / "tga-cache").string());
    load.embeddedTextureOwner = fs::path(out).filename().string();
    std::vector<std::string> loaderFiles;
    auto scene = LoadValidatedScene(in, load, Notes(observer, &r.messages), r.status, &loaderFiles, nullptr, &r.absentFiles);
    if (!scene) return r;
    if (std::string e = SaveJsonScene(*scene, out); !e.empty()) {
      fmt::print(stderr, "Error: {}\n", e);
      // The writer refuses values JSON cannot hold (bad input), or fails to write.
      r.status = e.find(": cannot write: ") != std::string::npos ? kExitWriteFailed : kExitBadInput;
      return r;
    }
    // What the file depends on: the scene and what the loader read, and the
    // textures it names (embedded images the loader wrote among them).
    const MessageObserver silent;
    // Called for its two lists alone: its warnings concern what exporters can read, and no
    // exporter runs here, so they go to an observer with nothing behind it.
    std::vector<std::string> textures = ExistingTextures(*scene, in, Notes(silent), &r.absentFiles);
    r.dependencies = Dependencies(in, loaderFiles, textures, {}, PluginSet{});
    r.status = kExitOk;
    r.ran = true;
    r.doExportResult = 1;
    r.filesWritten = {out};
    return r;
  });
  if (result.status != kExitOk) return result.status;
  fmt::print("Converted {} to {}{}\n", in, out,
             result.cache == "local" ? " (from the local cache)" : result.cache == "remote" ? " (from the shared cache)" : "");
  return kExitOk;
}

int RunCache(const CommandLine& line) {
  auto settings = CacheSettingsOf(line);
  if (!settings) return kExitUsage;
  if (settings->dir.empty()) {
    fmt::print(stderr, "Error: no folder for the cache (set HOME, XDG_CACHE_HOME or MORVATH_CACHE, or give --cache)\n");
    return kExitUsage;
  }
  cache::LocalStore store(settings->dir, settings->limitBytes);
  const std::string& what = line.args.at(0);
  // A store that is not used reads as empty; say why.
  if (std::string problem; what != "clear" && !store.usable(&problem))
    fmt::print(stderr, "Warning: cache: {}\n", problem);
  if (what == "stats") {
    const cache::StoreStats s = store.stats();
    fmt::print("cache: {}\n", store.dir());
    fmt::print("  results: {}\n  outputs: {}\n", s.manifests, s.objects);
    // 512 of 2048 bytes prints 25.0%. A limit of 0 prints 0.0%, which avoids dividing by it.
    fmt::print("  size: {} bytes of {} ({:.1f}%)\n", s.bytes, s.limit,
               s.limit ? 100.0 * static_cast<double>(s.bytes) / static_cast<double>(s.limit) : 0.0);
    fmt::print("  hits: {} local, {} shared; misses: {}; results stored: {}\n", s.localHits, s.remoteHits, s.misses,
               s.stored);
    return kExitOk;
  }
  if (what == "verify") {
    const cache::VerifyStats v = store.verify();
    // Success needs every damaged entry removed and no problem reported. Of 40 entries with 2
    // damaged, removing both gives kExitOk; removing one leads to the error below and
    // kExitWriteFailed.
    if (v.damaged == v.removed && v.problem.empty()) {
      fmt::print("cache: {}: {} entries checked, {} damaged removed\n", store.dir(), v.checked, v.removed);
      return kExitOk;
    }
    // A damaged entry that stays is passed over by every export (each read is
    // checked), but the store is not what verify promises.
    fmt::print("cache: {}: {} entries checked, {} damaged, {} of them removed\n", store.dir(), v.checked, v.damaged,
               v.removed);
    fmt::print(stderr, "Error: {}\n", v.problem);
    return kExitWriteFailed;
  }
  std::string problem;
  // Reached with whatever is neither stats nor verify, so a further subcommand needs its branch
  // above this line.
  if (!store.clear(&problem)) {
    fmt::print(stderr, "Error: {}\n", problem);
    return kExitWriteFailed;
  }
  fmt::print("cache: {}: cleared\n", store.dir());
  return kExitOk;
}

// Lists the classes of each library. For scene exporters it also creates an exporter object,
// because the extensions, descriptions and author are read from the object and not from the class
// entry.
int RunPlugins(const CommandLine& line) {
  auto libs = LoadPlugins(line.pluginsDir, Notes(kPlain.observer()));
  if (!libs) return kExitPluginProblem;
  for (const auto& lib : *libs) {
    ULONG v = lib->version();
    fmt::print("{}: \"{}\"\n", lib->fileName(), U(lib->description()));
    // The upper bits from 16 on are the release, the next 8 the interface and the lowest 8 the
    // revision: 0x00120A03 prints as release 18, interface 10, revision 3.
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
      // One class that yields no object does not stop the listing, and the command still ends with
      // kExitOk.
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

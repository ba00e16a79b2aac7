// scenehost: a command-line host for the scene-export plug-ins.
//
//   scenehost export SCENE OUTPUT   run File > Export with the plug-in that
//                                   handles OUTPUT's extension
//   scenehost info SCENE            list the scene as the plug-ins see it
//   scenehost plugins               list the plug-in libraries and classes
//   scenehost convert SCENE OUT.json
//
// Exit statuses are listed in kExitHelp and docs/scenehost.md.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/host_scene.h"
#include "host/scene_loader.h"
#include "platform/hooks.h"
#include "plugin_loader.h"
#include "scene_info.h"
#include "terminal.h"

#ifndef MORVATH_VERSION
#define MORVATH_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace {

enum Exit {
  kOk = 0,
  kExportFailed = 1,
  kUsage = 2,
  kBadScene = 3,
  kPluginProblem = 4,
  kCannotWrite = 5,
  kInterrupted = 130,
};

const char* const kExitHelp =
    "Exit status:\n"
    "  0    success\n"
    "  1    the exporter ran and reported failure (DoExport returned 0)\n"
    "  2    bad command line\n"
    "  3    the scene file cannot be read or is not a valid scene; nothing exported\n"
    "  4    plug-in problem: no plug-in folder or libraries, or no exporter for the output's extension\n"
    "  5    the output cannot be written (convert)\n"
    "  130  the export was interrupted with Ctrl-C\n";

const char* const kMainHelp =
    "Usage: scenehost COMMAND [OPTIONS] ARGS...\n"
    "\n"
    "A command-line host for the Morvath scene-export plug-ins.\n"
    "\n"
    "Commands:\n"
    "  export SCENE OUTPUT    export SCENE with the plug-in whose extension matches OUTPUT's\n"
    "  info SCENE             show the node tree, meshes, materials and maps of SCENE\n"
    "  plugins                list the plug-in libraries and their classes\n"
    "  convert SCENE OUT.json write SCENE as a native JSON scene file\n"
    "\n"
    "Options:\n"
    "  -h, --help             show help (also after a command: scenehost export --help)\n"
    "  --version              show the version\n"
    "\n"
    "SCENE is a native JSON scene file (.json) or, in builds with the importer, an\n"
    "interchange format (glTF, FBX, OBJ, 3DS, ...).\n";

const char* const kLoaderHelp =
    "  --drive X=DIR          map drive letter X: to DIR (repeatable); also resolves\n"
    "                         Windows texture paths of interchange scenes\n"
    "  --smooth-angle DEG     formats without normals: faces are smooth across edges of at\n"
    "                         most DEG degrees (0 to 180, default 45)\n"
    "  --tga-textures         convert referenced non-TGA images to 24-bit TGA files\n"
    "  --tga-cache DIR        where those TGA files go\n";

const char* const kExportHelp =
    "Usage: scenehost export [OPTIONS] SCENE OUTPUT\n"
    "\n"
    "Loads every plug-in library of the plug-in folder, picks the exporter whose\n"
    "extension matches OUTPUT's (case-insensitive) and runs its export with OUTPUT as\n"
    "the chosen file name. Messages appear on standard error; the completion line on\n"
    "standard output. The first Ctrl-C cancels the export, a second one quits.\n"
    "\n"
    "Options:\n"
    "  --plugins DIR          the plug-in folder (default: the folder of scenehost)\n"
    "  --suppress-prompts     run the export with prompts suppressed\n"
    "  --yes, --no            answer every question Yes (OK) or No (Cancel); without\n"
    "                         either, questions are asked on the terminal, or answered\n"
    "                         No when there is none\n"
    "  --time T               the current time (default: the scene's)\n";

const char* const kInfoHelp =
    "Usage: scenehost info [OPTIONS] SCENE\n"
    "\n"
    "Shows the node tree with kinds and hidden state, per mesh its counts, material\n"
    "IDs and smoothing groups, the materials and the maps.\n"
    "\n"
    "Options:\n";

const char* const kConvertHelp =
    "Usage: scenehost convert [OPTIONS] SCENE OUT.json\n"
    "\n"
    "Writes SCENE, as loaded, as a native JSON scene file.\n"
    "\n"
    "Options:\n";

const char* const kPluginsHelp =
    "Usage: scenehost plugins [OPTIONS]\n"
    "\n"
    "Lists each plug-in library with its description, version and classes, and per\n"
    "class its name, category, super-class and class identifiers; for exporters also\n"
    "the extensions and descriptions.\n"
    "\n"
    "Options:\n"
    "  --plugins DIR          the plug-in folder (default: the folder of scenehost)\n";

struct Options {
  std::string command;
  std::vector<std::string> args;
  bool help = false;
  std::string pluginsDir;
  bool suppressPrompts = false;
  host::Answer answer = host::Answer::Ask;
  std::vector<std::pair<char, std::string>> drives;
  std::optional<TimeValue> time;
  float smoothAngle = 45.0f;
  bool tgaTextures = false;
  std::optional<std::string> tgaCache;
};

struct UsageError {
  std::string message;
};

int Usage(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  std::fprintf(stderr, "Run 'scenehost %s--help' for usage.\n", command.empty() ? "" : (command + " ").c_str());
  return kUsage;
}

// Parses argv into Options; throws UsageError.
Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> a(argv + 1, argv + argc);
  size_t i = 0;
  // Global options before the command.
  for (; i < a.size() && a[i].rfind("-", 0) == 0; ++i) {
    if (a[i] == "-h" || a[i] == "--help") {
      o.help = true;
    } else if (a[i] == "--version") {
      o.command = "--version";
    } else {
      throw UsageError{"unknown option '" + a[i] + "'"};
    }
  }
  if (o.command == "--version") return o;
  if (i == a.size()) {
    if (o.help) return o;
    throw UsageError{"no command given (export, info, plugins or convert)"};
  }
  o.command = a[i++];
  static const char* const kCommands[] = {"export", "info", "plugins", "convert"};
  if (std::find_if(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return o.command == c; }) ==
      std::end(kCommands)) {
    std::string c = o.command;
    o.command.clear();
    throw UsageError{"unknown command '" + c + "' (expected export, info, plugins or convert)"};
  }
  const bool isExport = o.command == "export", isPlugins = o.command == "plugins";
  const bool loadsScene = !isPlugins;
  bool yes = false, no = false, optionsEnded = false;
  for (; i < a.size(); ++i) {
    std::string arg = a[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      o.args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg, value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    auto takeValue = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= a.size()) throw UsageError{"option '" + name + "' needs a value"};
      return a[++i];
    };
    auto flag = [&]() {
      if (inlineValue) throw UsageError{"option '" + name + "' takes no value"};
    };
    if (name == "-h" || name == "--help") {
      flag();
      o.help = true;
    } else if (name == "--plugins" && (isExport || isPlugins)) {
      o.pluginsDir = takeValue();
      if (o.pluginsDir.empty()) throw UsageError{"option '--plugins' needs a folder"};
    } else if (name == "--suppress-prompts" && isExport) {
      flag();
      o.suppressPrompts = true;
    } else if (name == "--yes" && isExport) {
      flag();
      yes = true;
    } else if (name == "--no" && isExport) {
      flag();
      no = true;
    } else if (name == "--drive" && loadsScene) {
      std::string v = takeValue();
      if (v.size() < 3 || !std::isalpha(static_cast<unsigned char>(v[0])) || v[1] != '=')
        throw UsageError{"option '--drive' expects X=DIR with a drive letter X, got '" + v + "'"};
      o.drives.emplace_back(v[0], v.substr(2));
    } else if (name == "--time" && isExport) {
      std::string v = takeValue();
      errno = 0;
      char* end = nullptr;
      long long t = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end || errno || t < INT32_MIN || t > INT32_MAX)
        throw UsageError{"option '--time' expects a 32-bit integer, got '" + v + "'"};
      o.time = static_cast<TimeValue>(t);
    } else if (name == "--smooth-angle" && loadsScene) {
      std::string v = takeValue();
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || !std::isfinite(d) || d < 0 || d > 180)
        throw UsageError{"option '--smooth-angle' expects degrees from 0 to 180, got '" + v + "'"};
      o.smoothAngle = static_cast<float>(d);
    } else if (name == "--tga-textures" && loadsScene) {
      flag();
      o.tgaTextures = true;
    } else if (name == "--tga-cache" && loadsScene) {
      o.tgaCache = takeValue();
      if (o.tgaCache->empty()) throw UsageError{"option '--tga-cache' needs a folder"};
    } else {
      throw UsageError{"unknown option '" + name + "' for '" + o.command + "'"};
    }
  }
  if (yes && no) throw UsageError{"options '--yes' and '--no' exclude each other"};
  o.answer = yes ? host::Answer::Yes : no ? host::Answer::No : host::Answer::Ask;
  if (o.help) return o;
  const size_t wanted = o.command == "plugins" ? 0 : o.command == "info" ? 1 : 2;
  const char* const shapes[] = {"no arguments", "one argument (SCENE)", "two arguments"};
  if (o.args.size() != wanted)
    throw UsageError{"'" + o.command + "' takes " + shapes[wanted] +
                     (o.command == "export" ? " (SCENE OUTPUT)" : o.command == "convert" ? " (SCENE OUT.json)" : "") +
                     ", got " + std::to_string(o.args.size())};
  return o;
}

std::string ProgramDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

std::string U(const std::wstring& s) { return platform::ToUtf8(s); }

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::unique_ptr<host::PluginLibrary>> LoadPlugins(const Options& o, int& status) {
  std::string dir = o.pluginsDir.empty() ? ProgramDir() : o.pluginsDir;
  std::vector<std::string> warnings;
  std::string error;
  auto libs = host::LoadPluginFolder(dir, warnings, error);
  for (const std::string& w : warnings) std::fprintf(stderr, "Warning: %s\n", w.c_str());
  status = kOk;
  if (!error.empty()) {
    std::fprintf(stderr, "Error: %s\n", error.c_str());
    status = kPluginProblem;
  } else if (libs.empty()) {
    std::fprintf(stderr, "Error: %s: no plug-in libraries in the plug-in folder\n", dir.c_str());
    status = kPluginProblem;
  }
  return libs;
}

host::LoadOptions LoaderOptions(const Options& o, const std::string& outputDir, const std::string& defaultCache) {
  host::LoadOptions l;
  l.smoothAngleDegrees = o.smoothAngle;
  l.tgaTextures = o.tgaTextures;
  l.tgaCacheDir = o.tgaCache ? *o.tgaCache : defaultCache;
  l.embeddedTextureDir = outputDir;
  return l;
}

std::string TempFolder(const char* what) {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  if (ec) t = "/tmp";
  return (t / ("scenehost-" + std::string(what) + "-" + std::to_string(getpid()))).string();
}

std::optional<host::SceneData> Load(const std::string& file, const host::LoadOptions& options) {
  host::LoadResult r = host::LoadScene(file, options);
  if (!r.scene) {
    std::fprintf(stderr, "Error: %s\n", r.error.c_str());
    return std::nullopt;
  }
  // Every loader validates; checked again here because everything after this
  // indexes the scene without checks.
  if (std::string problem = host::Validate(*r.scene); !problem.empty()) {
    std::fprintf(stderr, "Error: %s: %s\n", file.c_str(), problem.c_str());
    return std::nullopt;
  }
  return std::move(r.scene);
}

// ---- Ctrl-C -----------------------------------------------------------------

volatile sig_atomic_t interrupts = 0;

void OnInterrupt(int) {
  interrupts = interrupts + 1;
  if (interrupts >= 2) {
    const char m[] = "\nscenehost: interrupted\n";
    ssize_t ignored = write(STDERR_FILENO, m, sizeof m - 1);
    (void)ignored;
    _exit(kInterrupted);
  }
  const char m[] = "\nscenehost: cancelling the export (Ctrl-C again to quit)\n";
  ssize_t ignored = write(STDERR_FILENO, m, sizeof m - 1);
  (void)ignored;
}

class InterruptScope {
 public:
  InterruptScope() {
    interrupts = 0;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &previous_);
  }
  ~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// ---- Commands -----------------------------------------------------------------

int Export(const Options& o) {
  const std::string& sceneFile = o.args[0];
  const std::string& output = o.args[1];

  // The output's extension picks the exporter; OUTPUT may be a Windows path.
  std::string base = output;
  std::replace(base.begin(), base.end(), '\\', '/');
  base = fs::path(base).filename().string();
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot + 1);

  int status = kOk;
  auto libs = LoadPlugins(o, status);
  if (status != kOk) return status;

  std::string outputDir = ".";
  if (auto real = platform::TranslatePath(output)) {
    fs::path parent = fs::path(*real).parent_path();
    if (!parent.empty()) outputDir = parent.string();
  } else {
    std::fprintf(stderr, "Warning: %s: drive %c: is not mapped, so the exporter cannot open it (use --drive %c=DIR)\n",
                 output.c_str(), output[0], output[0]);
  }
  auto scene = Load(sceneFile, LoaderOptions(o, outputDir, (fs::path(outputDir) / "tga-cache").string()));
  if (!scene) return kBadScene;
  if (o.time) scene->time = *o.time;

  // As the export dialog does: make each exporter, read its descriptions, keep
  // the first whose extension matches.
  host::ExporterPtr chosen;
  const host::PluginLibrary* chosenLib = nullptr;
  host::ExporterTexts chosenTexts;
  std::string available;
  for (const auto& lib : libs) {
    for (const host::PluginClass& c : lib->classes()) {
      if (!c.isSceneExporter()) continue;
      host::ExporterPtr e = lib->create(c);
      if (!e) {
        std::fprintf(stderr, "Warning: %s: class \"%s\" created no exporter object\n", lib->fileName().c_str(),
                     U(c.name).c_str());
        continue;
      }
      host::ExporterTexts texts = host::ReadExporterTexts(*e);
      bool matches = false;
      for (const std::wstring& x : texts.extensions) {
        if (x.empty()) continue;
        available += (available.empty() ? "" : ", ") + U(x) + " (" + lib->fileName() + ")";
        matches = matches || (!ext.empty() && Lower(U(x)) == Lower(ext));
      }
      if (!matches) continue;
      if (chosen) {
        std::fprintf(stderr, "Warning: %s also exports .%s; using %s\n", lib->fileName().c_str(), ext.c_str(),
                     chosenLib->fileName().c_str());
        continue;
      }
      chosen = std::move(e);
      chosenLib = lib.get();
      chosenTexts = std::move(texts);
    }
  }
  if (!chosen) {
    std::fprintf(stderr, "Error: %s: no exporter for %s (available: %s)\n", output.c_str(),
                 ext.empty() ? "a name without extension" : ("the extension ." + ext).c_str(),
                 available.empty() ? "none" : available.c_str());
    return kPluginProblem;
  }

  const bool terminal = isatty(STDERR_FILENO) != 0;
  host::Terminal ui(o.answer, terminal && isatty(STDIN_FILENO) != 0, terminal);
  platform::SetMessageSink(ui.sink());
  host::HostScene hostScene(std::move(*scene));
  hostScene.app().onProgress = [&ui](const host::ProgressEvent& e) { ui.progress(e); };
  hostScene.app().cancelQuery = [](int) { return interrupts > 0; };

  int result = 0;
  bool cancelled = false;
  {
    InterruptScope scope;
    std::wstring name = platform::FromUtf8(output);
    result = chosen->DoExport(name.c_str(), hostScene.expInterface(), &hostScene.app(),
                              o.suppressPrompts ? TRUE : FALSE, 0);
    chosen.reset();  // the host deletes the exporter after the export
    cancelled = interrupts > 0;
  }
  ui.breakLine();
  platform::SetMessageSink({});

  if (cancelled) {
    std::fprintf(stderr, "Warning: %s: the export was cancelled; %s may be incomplete\n", chosenLib->fileName().c_str(),
                 output.c_str());
    return kInterrupted;
  }
  if (result != 1) {
    std::fprintf(stderr, "Error: %s: the export to %s failed (%s returned %d)\n", chosenLib->fileName().c_str(),
                 output.c_str(), "DoExport", result);
    return kExportFailed;
  }
  std::printf("Exported %s to %s with %s (%s)\n", sceneFile.c_str(), output.c_str(), chosenLib->fileName().c_str(),
              U(chosenTexts.longDesc).c_str());
  return kOk;
}

int Info(const Options& o) {
  auto scene = Load(o.args[0], LoaderOptions(o, TempFolder("textures"), TempFolder("tga")));
  if (!scene) return kBadScene;
  host::PrintSceneInfo(*scene, o.args[0], stdout);
  return kOk;
}

int Convert(const Options& o) {
  std::string outDir = fs::path(o.args[1]).parent_path().string();
  auto scene = Load(o.args[0], LoaderOptions(o, outDir.empty() ? "." : outDir, TempFolder("tga")));
  if (!scene) return kBadScene;
  if (std::string e = host::SaveJsonScene(*scene, o.args[1]); !e.empty()) {
    std::fprintf(stderr, "Error: %s\n", e.c_str());
    return kCannotWrite;
  }
  std::printf("Converted %s to %s\n", o.args[0].c_str(), o.args[1].c_str());
  return kOk;
}

int Plugins(const Options& o) {
  int status = kOk;
  auto libs = LoadPlugins(o, status);
  if (status != kOk) return status;
  for (const auto& lib : libs) {
    ULONG v = lib->version();
    std::printf("%s: \"%s\"\n", lib->fileName().c_str(), U(lib->description()).c_str());
    std::printf("  version: 0x%08X (release %u, interface %u, revision %u)\n", v, v >> 16, (v >> 8) & 0xFF, v & 0xFF);
    std::printf("  classes: %d\n", lib->numberClasses());
    for (const host::PluginClass& c : lib->classes()) {
      std::printf("  class %d: \"%s\"\n", c.index, U(c.name).c_str());
      std::printf("    category: \"%s\"\n", U(c.category).c_str());
      std::printf("    super-class: 0x%X%s\n", c.superClass, c.isSceneExporter() ? " (scene export)" : "");
      std::printf("    class ID: (0x%08X, 0x%08X)\n", c.classId.PartA(), c.classId.PartB());
      std::printf("    public: %s\n", c.isPublic ? "yes" : "no");
      if (!c.isSceneExporter()) continue;
      host::ExporterPtr e = lib->create(c);
      if (!e) {
        std::printf("    (created no exporter object)\n");
        continue;
      }
      host::ExporterTexts t = host::ReadExporterTexts(*e);
      std::string exts;
      for (const std::wstring& x : t.extensions) exts += (exts.empty() ? "" : " ") + U(x);
      std::printf("    extension: %s\n", exts.c_str());
      std::printf("    long description: \"%s\"\n", U(t.longDesc).c_str());
      std::printf("    short description: \"%s\"\n", U(t.shortDesc).c_str());
      std::printf("    author: \"%s\"\n", U(t.author).c_str());
      std::printf("    copyright: \"%s\"\n", U(t.copyright).c_str());
      std::printf("    exporter version: %u\n", t.version);
    }
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    o = Parse(argc, argv);
  } catch (const UsageError& e) {
    std::string command = argc > 1 && argv[1][0] != '-' ? argv[1] : "";
    if (command != "export" && command != "info" && command != "plugins" && command != "convert") command.clear();
    return Usage(command, e.message);
  }
  if (o.command == "--version") {
    std::printf("scenehost %s\n", MORVATH_VERSION);
    return kOk;
  }
  if (o.help) {
    if (o.command.empty()) std::printf("%s\n%s", kMainHelp, kExitHelp);
    if (o.command == "export") std::printf("%s%s\n%s", kExportHelp, kLoaderHelp, kExitHelp);
    if (o.command == "info") std::printf("%s%s\n%s", kInfoHelp, kLoaderHelp, kExitHelp);
    if (o.command == "convert") std::printf("%s%s\n%s", kConvertHelp, kLoaderHelp, kExitHelp);
    if (o.command == "plugins") std::printf("%s\n%s", kPluginsHelp, kExitHelp);
    return kOk;
  }
  // Drives are mapped before anything is loaded: interchange scenes resolve
  // Windows texture paths through them, and the exporters open files with them.
  for (const auto& [letter, dir] : o.drives) platform::SetDrive(letter, dir);
  if (o.command == "export") return Export(o);
  if (o.command == "info") return Info(o);
  if (o.command == "convert") return Convert(o);
  return Plugins(o);
}

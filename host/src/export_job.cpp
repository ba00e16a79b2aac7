#include "export_job.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "exit_status.h"
#include "host/host_scene.h"
#include "platform/hooks.h"
#include "platform/output_file.h"
#include "platform/windows.h"
#include "split.h"

namespace fs = std::filesystem;

namespace host {
namespace {

std::string U(const std::wstring& s) { return platform::ToUtf8(s); }

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string ProgramDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Ctrl-C -----------------------------------------------------------------

volatile sig_atomic_t interrupts = 0;

void OnInterrupt(int) {
  interrupts = interrupts + 1;
  if (interrupts >= 2) {
    platform::RemovePendingOutputs();
    const char m[] = "\nscenehost: interrupted\n";
    ssize_t ignored = write(STDERR_FILENO, m, sizeof m - 1);
    (void)ignored;
    _exit(130);
  }
  const char m[] = "\nscenehost: cancelling the export (Ctrl-C again to quit)\n";
  ssize_t ignored = write(STDERR_FILENO, m, sizeof m - 1);
  (void)ignored;
}

// While it lives, the first Ctrl-C makes the cancel query answer "cancelled"
// and a second one ends the program.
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
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction previous_ {};
};

// ---- Message boxes ----------------------------------------------------------

MessageKind KindOf(const platform::MessageBoxRequest& r, const std::string& text) {
  const unsigned buttons = r.type & MB_TYPEMASK;
  if (buttons == MB_YESNO || buttons == MB_OKCANCEL) return MessageKind::Question;
  const unsigned icon = r.type & 0xF0u;
  // The plug-ins show warnings through their error routine too (a plain OK box
  // captioned "... Error"), with a text that says what it is.
  if (icon == MB_ICONWARNING || Lower(text.substr(0, 7)) == "warning") return MessageKind::Warning;
  if (icon == MB_ICONERROR || U(r.caption).find("Error") != std::string::npos) return MessageKind::Error;
  return MessageKind::Info;
}

std::string AnswerWord(int id) {
  switch (id) {
    case IDYES: return "Yes";
    case IDNO: return "No";
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
  }
  return std::to_string(id);
}

// ---- Choosing the exporter ----------------------------------------------------

struct Chosen {
  ExporterPtr exporter;
  const PluginLibrary* library = nullptr;
  ExporterTexts texts;
};

// As the export dialog does: make each exporter, read its descriptions, keep
// the first whose extension matches.
Chosen ChooseExporter(const std::vector<std::unique_ptr<PluginLibrary>>& libs, const std::string& output,
                      const Notes& note) {
  // OUTPUT may be a Windows path.
  std::string base = output;
  std::replace(base.begin(), base.end(), '\\', '/');
  base = fs::path(base).filename().string();
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot + 1);

  Chosen chosen;
  std::string available;
  for (const auto& lib : libs) {
    for (const PluginClass& c : lib->classes()) {
      if (!c.isSceneExporter()) continue;
      ExporterPtr e = lib->create(c);
      if (!e) {
        note(MessageKind::Warning, lib->fileName() + ": class \"" + U(c.name) + "\" created no exporter object");
        continue;
      }
      ExporterTexts texts = ReadExporterTexts(*e);
      bool matches = false;
      for (const std::wstring& x : texts.extensions) {
        if (x.empty()) continue;
        available += (available.empty() ? "" : ", ") + U(x) + " (" + lib->fileName() + ")";
        matches = matches || (!ext.empty() && Lower(U(x)) == Lower(ext));
      }
      if (!matches) continue;
      if (chosen.exporter) {
        note(MessageKind::Warning,
             lib->fileName() + " also exports ." + ext + "; using " + chosen.library->fileName());
        continue;
      }
      chosen.exporter = std::move(e);
      chosen.library = lib.get();
      chosen.texts = std::move(texts);
    }
  }
  if (!chosen.exporter)
    note(MessageKind::Error, output + ": no exporter for " +
                                 (ext.empty() ? std::string("a name without extension") : "the extension ." + ext) +
                                 " (available: " + (available.empty() ? "none" : available) + ")");
  return chosen;
}

// ---- Stages around the export -------------------------------------------------

// The exporter derives its own output name from a chosen name whose base name
// ends in "~" before the extension (exp_msk's folders by convention); the host
// cannot check such a name.
bool NameChosenByExporter(const std::string& output) {
  const size_t slash = output.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot != std::string::npos && dot > 0 && base[dot - 1] == '~';
}

// The bitmap files the scene names that exist, as the platform layer opens
// them, once each (what the outputs depend on). The exporters' TGA reader
// passes over every other kind of image: a warning says which, and how to have
// them converted.
std::vector<std::string> ExistingTextures(const SceneData& scene, const ExportRequest& request, const Notes& note) {
  const bool interchange = Lower(fs::path(request.scene).extension().string()) != ".json";
  std::set<std::wstring> seen;
  std::vector<std::string> files;
  for (const MapData& map : scene.maps) {
    if (map.kind != MapData::Kind::Bitmap || map.file.empty() || !seen.insert(map.file).second) continue;
    auto real = platform::TranslatePath(U(map.file));
    std::error_code ec;
    if (!real || !fs::is_regular_file(*real, ec)) continue;
    if (std::find(files.begin(), files.end(), *real) == files.end()) files.push_back(*real);
    std::ifstream in(*real, std::ios::binary);
    if (!in) continue;  // the exporter's own search and messages take over
    unsigned char h[18] = {};
    in.read(reinterpret_cast<char*>(h), sizeof h);
    const bool tga24 = in.gcount() == sizeof h && h[2] == 2 && h[16] == 24;
    if (tga24) continue;
    note(MessageKind::Warning,
         request.scene + ": texture " + U(map.file) +
             " is not an uncompressed 24-bit TGA file, so the exporters cannot read it" +
             (interchange ? " (--tga-textures converts it)" : " (convert it, or give --tga-textures with an interchange scene)"));
  }
  return files;
}

uint64_t CountMaterials(const SceneData& scene) {
  std::set<int> visited;
  uint64_t leaves = 0;
  std::vector<int> todo;
  for (const NodeData& n : scene.nodes)
    if (n.kind == NodeData::Kind::Mesh && n.material >= 0) todo.push_back(n.material);
  while (!todo.empty()) {
    int m = todo.back();
    todo.pop_back();
    if (m < 0 || !visited.insert(m).second) continue;
    const MaterialData& material = scene.materials[static_cast<size_t>(m)];
    bool container = false;
    for (int sub : material.subMaterials)
      if (sub >= 0) todo.push_back(sub), container = true;
    if (!container) leaves += 1;
  }
  return leaves;
}

uint64_t PeakMemoryBytes() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024u;  // kilobytes on Linux
}

// Prepare the scene: changes the plug-ins must see are made here, on the
// validated scene, before any exporter is made.
void PrepareScene(SceneData& scene, const ExportRequest& request, const Notes& note) {
  if (request.time) scene.time = *request.time;
  // Meshes the output's format cannot hold in one object become several.
  std::string base = request.output;
  std::replace(base.begin(), base.end(), '\\', '/');
  base = fs::path(base).filename().string();
  const auto dot = base.rfind('.');
  const auto limits = SplitLimitsFor(dot == std::string::npos ? std::string() : base.substr(dot + 1));
  if (!request.split || !limits) return;
  for (const SplitNode& n : SplitLargeMeshes(scene, *limits)) {
    const std::string name = U(n.name);
    std::string parts = name + ", " + name + "#2";
    if (n.parts > 3) parts += ", ..., " + name + "#" + std::to_string(n.parts);
    else if (n.parts == 3) parts += ", " + name + "#3";
    note(MessageKind::Warning, "node '" + name + "' has " + std::to_string(n.vertices) + " vertices and " +
                                   std::to_string(n.faces) + " faces, more than one object of the output holds (" +
                                   std::to_string(limits->vertices) + " vertices, faces or normals); split into " +
                                   std::to_string(n.parts) + " parts: " + parts);
  }
}

// Commit or discard the outputs: the export has ended (result.ran,
// result.doExportResult, result.cancelled and the messages are final). What the
// exporter wrote replaces its files only after a successful, uncancelled
// export; otherwise every file stays as it was.
void CommitOrDiscardOutputs(const ExportRequest& request, ExportResult& result, bool interrupted, const Notes& note) {
  const std::string& output = request.output;
  if (result.cancelled) {
    platform::DiscardOutputs();
    note(MessageKind::Warning, result.plugin + ": the export was cancelled; nothing was written, " + output +
                                   " is as it was");
    result.status = kExitInterrupted;
    return;
  }
  if (result.doExportResult != 1) {
    platform::DiscardOutputs();
    std::string text = result.plugin + ": the export to " + output + " failed (DoExport returned " +
                       std::to_string(result.doExportResult) + ")";
    if (auto failure = platform::FirstOutputFailure()) text += ": " + failure->message;
    note(MessageKind::Error, text);
    result.status = kExitExportFailed;
    return;
  }
  std::string error;
  const bool committed = platform::CommitOutputs(error);
  result.filesWritten = platform::CommittedOutputs();
  if (!committed) {
    note(MessageKind::Error, result.plugin + ": the export to " + output + " ran, but its file cannot be written: " +
                                 error + " (the file is as it was)");
    result.status = kExitWriteFailed;
    return;
  }
  if (interrupted)
    note(MessageKind::Warning, result.plugin + ": Ctrl-C came when the exporter no longer asked whether to cancel; "
                                               "the export ran to its end and " + output + " was written whole");
  result.status = kExitOk;
}
}  // namespace

const char* MessageKindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::Error: return "error";
    case MessageKind::Warning: return "warning";
    case MessageKind::Question: return "question";
    case MessageKind::Info: return "info";
  }
  return "info";
}

void Notes::operator()(MessageKind kind, std::string text) const {
  Message m{kind, "", std::move(text), ""};
  if (observer_) observer_(m);
  if (into_) into_->push_back(std::move(m));
}

std::optional<std::vector<std::unique_ptr<PluginLibrary>>> LoadPlugins(const std::string& dir, const Notes& note) {
  const std::string folder = dir.empty() ? DefaultPluginFolder(ProgramDir(), MORVATH_INSTALLED_PLUGIN_DIR) : dir;
  std::vector<std::string> warnings;
  std::string error;
  auto libs = LoadPluginFolder(folder, warnings, error);
  for (std::string& w : warnings) note(MessageKind::Warning, std::move(w));
  if (!error.empty()) {
    note(MessageKind::Error, error);
    return std::nullopt;
  }
  if (libs.empty()) {
    note(MessageKind::Error, folder + ": no plug-in libraries in the plug-in folder");
    return std::nullopt;
  }
  return libs;
}

std::optional<SceneData> LoadValidatedScene(const std::string& file, const LoadOptions& options, const Notes& note,
                                            int& status, std::vector<std::string>* loaderFiles) {
  // Cannot open and cannot use are told apart before any loader speaks.
  int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    std::string reason = fd < 0 ? std::strerror(errno) : "it is a folder";
    if (fd >= 0) close(fd);
    note(MessageKind::Error, file + ": cannot open the scene file: " + reason);
    status = kExitCannotOpen;
    return std::nullopt;
  }
  close(fd);
  LoadResult r = LoadScene(file, options);
  if (!r.scene) {
    note(MessageKind::Error, r.error);
    status = kExitBadInput;
    return std::nullopt;
  }
  // Every loader validates; checked again here because everything after this
  // indexes the scene without checks.
  if (std::string problem = Validate(*r.scene); !problem.empty()) {
    note(MessageKind::Error, file + ": " + problem);
    status = kExitBadInput;
    return std::nullopt;
  }
  for (std::string& w : r.warnings) note(MessageKind::Warning, std::move(w));
  for (std::string& n : r.notes) note(MessageKind::Info, std::move(n));
  if (loaderFiles) *loaderFiles = std::move(r.filesRead);
  status = kExitOk;
  return std::move(r.scene);
}

std::string CannotCreate(const std::string& path) {
  // A link to a file not there yet: the file would be made where it points.
  std::string at = path;
  struct stat link {};
  for (int hops = 0; lstat(at.c_str(), &link) == 0 && S_ISLNK(link.st_mode); ++hops) {
    std::error_code ec;
    fs::path target = fs::read_symlink(at, ec);
    if (ec || hops == 40) break;
    at = (target.is_absolute() ? target : fs::path(at).parent_path() / target).string();
  }
  if (at != path && lstat(at.c_str(), &link) != 0) {
    int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    unlink(at.c_str());
    return {};
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    // Opening a FIFO for writing would wait for its reader.
    if (!S_ISREG(st.st_mode)) return access(path.c_str(), W_OK) == 0 ? std::string() : std::strerror(errno);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    return {};
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  unlink(path.c_str());
  return {};
}

LoadOptions MakeLoadOptions(const SceneOptions& options, const std::string& embeddedTextureDir,
                            const std::string& defaultTgaCache) {
  LoadOptions l;
  l.smoothAngleDegrees = options.smoothAngle;
  l.tgaTextures = options.tgaTextures;
  l.tgaCacheDir = options.tgaCache ? *options.tgaCache : defaultTgaCache;
  l.embeddedTextureDir = embeddedTextureDir;
  l.importTimeoutSeconds = options.importTimeout;
  return l;
}

size_t ExportResult::count(MessageKind kind) const {
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [kind](const Message& m) { return m.kind == kind; }));
}

ExportResult RunExportJob(const ExportRequest& request, const MessageObserver& observer, const PluginSet* plugins) {
  const auto jobStart = std::chrono::steady_clock::now();
  ExportResult result;
  result.scene = request.scene;
  result.output = request.output;
  Notes note(observer, &result.messages);
  auto finish = [&](int status) {
    result.status = status;
    result.totalSeconds = SecondsSince(jobStart);
    result.peakMemoryBytes = PeakMemoryBytes();
    return result;
  };
  const std::string& output = request.output;

  // ---- Load the plug-ins, check the output, load the scene ----
  std::optional<PluginSet> own;
  if (!plugins) {
    own = LoadPlugins(request.pluginsDir, note);
    if (!own) return finish(kExitPluginProblem);
    plugins = &*own;
  }
  const PluginSet* libs = plugins;

  auto real = platform::TranslatePath(output);
  if (!real) {
    note(MessageKind::Error, output + ": cannot create the output: drive " + output.substr(0, 1) +
                                 ": is not mapped (use --drive " + output.substr(0, 1) + "=DIR)");
    return finish(kExitCannotCreate);
  }
  if (request.checkOutput && !NameChosenByExporter(output)) {
    if (std::string why = CannotCreate(*real); !why.empty()) {
      note(MessageKind::Error, output + ": cannot create the output: " + why);
      return finish(kExitCannotCreate);
    }
  }
  std::string outputDir = ".";
  if (fs::path parent = fs::path(*real).parent_path(); !parent.empty()) outputDir = parent.string();

  const auto loadStart = std::chrono::steady_clock::now();
  int loadStatus = kExitOk;
  std::vector<std::string> loaderFiles;
  auto scene = LoadValidatedScene(
      request.scene, MakeLoadOptions(request.sceneOptions, outputDir, (fs::path(outputDir) / "tga-cache").string()),
      note, loadStatus, &loaderFiles);
  result.loadSeconds = SecondsSince(loadStart);
  if (!scene) return finish(loadStatus);
  std::vector<std::string> sceneTextures = ExistingTextures(*scene, request, note);
  result.materials = CountMaterials(*scene);

  // ---- Prepare the scene ----
  PrepareScene(*scene, request, note);

  // ---- Choose the exporter ----
  Chosen chosen = ChooseExporter(*libs, output, note);
  if (!chosen.exporter) return finish(kExitPluginProblem);
  result.plugin = chosen.library->fileName();
  result.exporterDescription = U(chosen.texts.longDesc);

  // ---- Run the export ----
  const bool terminal = isatty(STDERR_FILENO) != 0;
  Terminal ui(request.answer, terminal && isatty(STDIN_FILENO) != 0, terminal && !request.quiet);
  platform::SetMessageSink([&](const platform::MessageBoxRequest& r) {
    std::string text = U(r.text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Message m{KindOf(r, text), U(r.caption), text, ""};
    int answer = ui.messageBox(r, !request.quiet || m.kind == MessageKind::Error);
    if (m.kind == MessageKind::Question) m.answer = AnswerWord(answer);
    result.messages.push_back(std::move(m));
    return answer;
  });
  platform::SetFileReadObserver([&](const std::string& path) {
    if (std::find(result.filesRead.begin(), result.filesRead.end(), path) == result.filesRead.end())
      result.filesRead.push_back(path);
  });
  HostScene hostScene(std::move(*scene));
  hostScene.app().onProgress = [&ui](const ProgressEvent& e) { ui.progress(e); };
  // The export counts as cancelled once the cancel query has answered so.
  hostScene.app().cancelQuery = [&result](int) {
    if (interrupts > 0) result.cancelled = true;
    return interrupts > 0;
  };
  const auto exportStart = std::chrono::steady_clock::now();
  bool interrupted = false;
  {
    InterruptScope scope;
    std::wstring name = platform::FromUtf8(output);
    result.ran = true;
    platform::BeginOutputs();
    result.doExportResult = chosen.exporter->DoExport(name.c_str(), hostScene.expInterface(), &hostScene.app(),
                                                      request.suppressPrompts ? TRUE : FALSE, 0);
    chosen.exporter.reset();  // the host deletes the exporter after the export
    interrupted = interrupts > 0;
  }
  result.exportSeconds = SecondsSince(exportStart);
  ui.breakLine();
  platform::SetFileReadObserver({});
  platform::SetMessageSink({});

  // ---- Commit or discard the outputs ----
  CommitOrDiscardOutputs(request, result, interrupted, note);

  // ---- What the outputs depend on ----
  auto depend = [&](const std::string& file) {
    if (std::find(result.dependencies.begin(), result.dependencies.end(), file) == result.dependencies.end())
      result.dependencies.push_back(file);
  };
  depend(request.scene);
  for (const std::string& f : loaderFiles) depend(f);
  for (const std::string& f : sceneTextures) depend(f);
  for (const std::string& f : result.filesRead) depend(f);
  for (const auto& lib : *libs) depend(lib->path());

  // ---- What was written ----
  for (const std::string& f : result.filesWritten) {
    std::error_code ec;
    auto size = fs::is_regular_file(f, ec) ? fs::file_size(f, ec) : 0;
    if (!ec) result.bytesWritten += size;
  }
  if (!result.filesWritten.empty()) result.written = ScanOutput(result.filesWritten.front());
  if (result.status == kExitOk) {
    if (result.written.recognised && result.written.objects.empty())
      note(MessageKind::Error, output + ": no object was written");
    if (result.count(MessageKind::Error) > 0 && !request.allowErrors) result.status = kExitExportedWithErrors;
  }
  return finish(result.status);
}

}  // namespace host

// One export job: one scene to one output, start to end. Loads the plug-ins
// and the scene, prepares the scene, chooses the exporter by the output's
// extension, runs its DoExport, commits or discards the outputs, and returns
// everything that happened as one ExportResult. The job prints nothing itself
// except through the terminal it drives (message boxes, questions, progress)
// and the observer it is given; summaries and reports are made from the result.
//
// One job per process at a time: the plug-ins keep their run state in
// library-wide variables, and the platform layer's hooks are process-wide.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/max.h"
#include "host/scene_loader.h"
#include "host/scene_model.h"
#include "output_stats.h"
#include "plugin_loader.h"
#include "terminal.h"

namespace host {

enum class MessageKind { Error, Warning, Question, Info };
const char* MessageKindName(MessageKind kind);  // "error", "warning", "question", "info"

// A message of the run: the host's own diagnostics (caption empty; kind Info
// for the loader's notes) and every message box a plug-in showed, in the order
// they happened. A box's kind: Question for Yes/No and OK/Cancel boxes;
// Warning for an error icon's text or any text that begins with "Warning";
// Error for an error icon or a caption with "Error"; Info otherwise.
struct Message {
  MessageKind kind = MessageKind::Info;
  std::string caption;  // the message box's caption; "" for the host's own
  std::string text;
  std::string answer;   // questions: "Yes", "No", "OK" or "Cancel"
};

// Called for each of the host's own messages as it happens.
using MessageObserver = std::function<void(const Message&)>;

// How scenes are loaded (the importer's options).
struct SceneOptions {
  float smoothAngle = 45.0f;
  bool tgaTextures = false;
  std::optional<std::string> tgaCache;  // default: decided by the command
  int importTimeout = 120;              // seconds an interchange import may take; 0 = no limit
};

struct ExportRequest {
  std::string scene;       // the scene file
  std::string output;      // the chosen file name, exactly as DoExport gets it
  std::string pluginsDir;  // "" = the folder of the program
  bool suppressPrompts = false;
  Answer answer = Answer::Ask;
  std::optional<TimeValue> time;  // default: the scene's
  SceneOptions sceneOptions;
  // Split meshes the output's format cannot hold in one object (split.h).
  bool split = true;
  // Check that the output can be created before the export (a batch checks
  // its folder once instead: the checks of many exports into one folder
  // queue up on the folder).
  bool checkOutput = true;
  bool quiet = false;        // the terminal shows only error boxes (and questions it must ask)
  bool allowErrors = false;  // an export with errors ends with status 0
};

struct ExportResult {
  int status = 0;  // an ExitStatus
  std::string scene, output;
  std::string plugin;               // the chosen library's file name; "" when none was chosen
  std::string exporterDescription;  // its exporter's long description
  bool ran = false;                 // DoExport was called
  int doExportResult = 0;           // what DoExport returned
  bool cancelled = false;           // cancelled by Ctrl-C (the cancel query answered so)
  std::vector<Message> messages;
  // What was written, read back from the first output (see output_stats.h).
  OutputStats written;
  uint64_t materials = 0;  // distinct materials of the mesh nodes: those without sub-materials, reached through the trees
  std::vector<std::string> filesRead;     // opened for reading by the plug-ins during the export, in order, once each
  std::vector<std::string> filesWritten;  // the files the export replaced or created, in order
  uint64_t bytesWritten = 0;              // their sizes after the export
  // Every file the outputs depend on, for depfiles: the scene file, the files
  // the loader read besides it, the textures the scene names that exist, the
  // files the plug-ins read and the plug-in libraries; in that order, once each.
  std::vector<std::string> dependencies;
  double loadSeconds = 0, exportSeconds = 0, totalSeconds = 0;
  uint64_t peakMemoryBytes = 0;  // the process's peak resident size when the job ended

  size_t count(MessageKind kind) const;
};

using PluginSet = std::vector<std::unique_ptr<PluginLibrary>>;

// `plugins`: libraries already loaded (by a batch's runner before it forks the
// worker); when null the job loads the plug-in folder itself.
ExportResult RunExportJob(const ExportRequest& request, const MessageObserver& observer,
                          const PluginSet* plugins = nullptr);

// ---- Pieces shared with the other commands --------------------------------

// Reports a host message: records it (when `into` is set) and tells the observer.
class Notes {
 public:
  Notes(const MessageObserver& observer, std::vector<Message>* into = nullptr) : observer_(observer), into_(into) {}
  void operator()(MessageKind kind, std::string text) const;

 private:
  const MessageObserver& observer_;
  std::vector<Message>* into_;
};

// Every plug-in library of `dir` ("" = the program's folder). Null when the
// folder cannot be read or holds no plug-in (reported as an error).
std::optional<std::vector<std::unique_ptr<PluginLibrary>>> LoadPlugins(const std::string& dir, const Notes& note);

// Loads and validates a scene, reporting the loader's warnings and notes.
// Returns nothing when it cannot be used, with the reason reported and
// `status` set (kExitCannotOpen or kExitBadInput).
// `loaderFiles`, when given, receives the files the loader read besides the scene.
std::optional<SceneData> LoadValidatedScene(const std::string& file, const LoadOptions& options, const Notes& note,
                                            int& status, std::vector<std::string>* loaderFiles = nullptr);

// Why a file cannot be created or replaced at `path` (a POSIX path), or "".
// Tries to open a regular file for writing without truncating it, checks
// write access to anything else (a FIFO, a device), or creates the file and
// removes it again; nothing existing is changed.
std::string CannotCreate(const std::string& path);

LoadOptions MakeLoadOptions(const SceneOptions& options, const std::string& embeddedTextureDir,
                            const std::string& defaultTgaCache);

}  // namespace host

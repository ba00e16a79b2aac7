#include "export_job.h"


#include <algorithm>
#include <chrono>
#include <filesystem>

#include "dependencies.h"
#include "exit_status.h"
#include "export_stats.h"
#include "exporter_choice.h"
#include "exporter_run.h"
#include "format_facts/mot.h"
#include "host/text.h"
#include "output_check.h"
#include "output_commit.h"
#include "platform/hooks.h"
#include "plugin_folder.h"
#include "precision.h"
#include "written_counts.h"

namespace fs = std::filesystem;

namespace host {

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

  // ---- Load the plug-ins, check the output, load the scene ----
  std::optional<PluginSet> own;
  if (!plugins) {
    own = LoadPlugins(request.pluginsDir, note);
    if (!own) return finish(kExitPluginProblem);
    plugins = &*own;
  }
  const auto real = CheckOutput(request.output, request.checkOutput, note);
  if (!real) return finish(kExitCannotCreate);
  std::string outputDir = ".";
  if (fs::path parent = fs::path(*real).parent_path(); !parent.empty()) outputDir = parent.string();

  const auto loadStart = std::chrono::steady_clock::now();
  int loadStatus = kExitOk;
  std::vector<std::string> loaderFiles;
  LoadOptions loadOptions =
      MakeLoadOptions(request.sceneOptions, outputDir, (fs::path(outputDir) / "tga-cache").string());
  loadOptions.embeddedTextureOwner = fs::path(*real).filename().string();
  auto scene = LoadValidatedScene(request.scene, loadOptions, note, loadStatus, &loaderFiles, nullptr, &result.absentFiles);
  result.loadSeconds = SecondsSince(loadStart);
  if (!scene) return finish(loadStatus);
  const std::vector<std::string> sceneTextures = ExistingTextures(*scene, request.scene, note, &result.absentFiles);
  result.materials = CountMaterials(*scene);

  // A scene without a triangle holds nothing either exporter can write; it
  // ends alike for every format (below), whatever the exporter makes of it.
  const bool nothingToExport = std::none_of(scene->meshes.begin(), scene->meshes.end(),
                                            [](const MeshData& m) { return !m.faces.empty(); });

  // ---- Prepare the scene ----
  // The exporter's Yes/No questions (such as "Output vertex normals?") are not
  // asked with prompts suppressed, and are answered No without --yes unless
  // the terminal can ask them.
  const bool mayAnswerYes =
      !request.suppressPrompts && (request.answer == Answer::Yes || AnswersFromTheTerminal(request));
  PrepareScene(*scene, request.time, request.output, request.split, mayAnswerYes, note);
  // What the object text's two decimals lose, said before the export.
  if (Lower(OutputExtension(request.output)) == format_facts::kMotExtension)
    for (const PrecisionLoss& loss : TwoDecimalLosses(*scene))
      note(MessageKind::Warning, PrecisionWarning(loss, request.sceneOptions.scale,
                                                  Lower(fs::path(request.scene).extension().string()) == ".json"));

  // ---- Choose the exporter ----
  ChosenExporter chosen = ChooseExporter(*plugins, request.output, note);
  if (!chosen.exporter) return finish(kExitPluginProblem);
  result.plugin = chosen.library->fileName();
  result.exporterDescription = platform::ToUtf8(chosen.texts.longDesc);

  // ---- Run the export, then commit or discard the outputs ----
  WrittenCounter written;
  const bool interrupted = RunExporter(std::move(chosen.exporter), std::move(*scene), request, result);
  CommitOrDiscardOutputs(request, result, interrupted, note);

  // ---- What the outputs depend on, what was written ----
  result.dependencies = Dependencies(request.scene, loaderFiles, sceneTextures, result.filesRead, *plugins);
  // Outputs not committed yet are still their temporary files.
  std::vector<std::string> files = result.filesWritten;
  for (size_t i = 0; i < result.preparedTargets.size(); ++i)
    std::replace(files.begin(), files.end(), result.preparedTargets[i], result.preparedTemps[i]);
  result.bytesWritten = BytesWritten(files);
  if (!result.filesWritten.empty()) result.written = written.Finish();
  const bool noObject = result.status == kExitExportFailed ||
                        (result.status == kExitOk && result.written.recognised && result.written.objects.empty());
  if (nothingToExport && noObject) {
    note(MessageKind::Error, request.scene + ": nothing to export: no mesh of the scene has a triangle (points, lines "
                                             "or helpers only)");
    result.status = request.allowErrors ? kExitOk : kExitExportedWithErrors;
  } else if (result.status == kExitOk) {
    if (result.written.recognised && result.written.objects.empty())
      note(MessageKind::Error, request.output + ": no object was written");
    if (result.count(MessageKind::Error) > 0 && !request.allowErrors) result.status = kExitExportedWithErrors;
  }
  return finish(result.status);
}

}  // namespace host

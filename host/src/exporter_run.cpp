/*
 * Runs DoExport once, with message boxes, file reads, progress and the cancel query tied to the
 * terminal and the result by objects that live for the call. The outputs are begun here but not
 * committed: the returned flag goes to the caller, which settles them.
 */
#include "exporter_run.h"

#include <unistd.h>

#include <chrono>

#include "dependencies.h"
#include "export_stats.h"
#include "host/host_scene.h"
#include "interruption.h"
#include "platform/hooks.h"

namespace host {

bool PersonAtTheTerminal() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }

bool AnswersFromTheTerminal(const ExportRequest& request) {
  return request.answer == Answer::Ask && PersonAtTheTerminal();
}

bool RunExporter(ExporterPtr exporter, SceneData&& scene, const ExportRequest& request, ExportResult& result) {
  const bool terminal = isatty(STDERR_FILENO) != 0;
  Terminal ui(request.answer, PersonAtTheTerminal(), terminal && !request.quiet);
  MessageBoxScope boxes(ui, request.quiet, result.messages);
  FilesReadScope reads(result);
  HostScene hostScene(std::move(scene));
  hostScene.app().onProgress = [&ui](const ProgressEvent& e) { ui.progress(e); };
  hostScene.app().cancelQuery = CancelQuery(result.cancelled);
  const auto exportStart = std::chrono::steady_clock::now();
  bool interrupted = false;
  {
    // Interrupted() is read while this scope is still open, after the exporter has been released.
    InterruptScope scope;
    std::wstring name = platform::FromUtf8(request.output);
    result.ran = true;
    platform::BeginOutputs();
    result.doExportResult = exporter->DoExport(name.c_str(), hostScene.expInterface(), &hostScene.app(),
                                               request.suppressPrompts ? TRUE : FALSE, 0);
    // Released while hostScene, whose interface pointers it was given, still exists.
    exporter.reset();  // the host deletes the exporter after the export
    interrupted = Interrupted();
  }
  result.exportSeconds = SecondsSince(exportStart);
  ui.breakLine();
  return interrupted;
}

}  // namespace host

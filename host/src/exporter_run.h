// Running the chosen exporter's DoExport on the scene: the plug-ins' message
// boxes go to the terminal, the files they read are recorded, progress is
// drawn, and Ctrl-C cancels through the cancel query.
#pragma once

#include "export_request.h"
#include "plugin_loader.h"

namespace host {

// Whether a person can be asked: standard input and standard error are a
// terminal.
bool PersonAtTheTerminal();

// Whether the exporter's questions are answered by that person: neither
// --yes nor --no was given, and someone is there to ask.
bool AnswersFromTheTerminal(const ExportRequest& request);

// Runs `exporter` (released after its DoExport, as the host does) on `scene`
// with the outputs' transactions begun; sets result.ran, .doExportResult,
// .cancelled, .exportSeconds and adds to .messages and .filesRead. Returns
// whether Ctrl-C came during the export.
bool RunExporter(ExporterPtr exporter, SceneData&& scene, const ExportRequest& request, ExportResult& result);

}  // namespace host

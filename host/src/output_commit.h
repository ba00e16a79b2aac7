// After an export: what the exporter wrote replaces its files only after a
// successful, uncancelled export; otherwise every file stays as it was.
#pragma once

#include <string>

#include "export_request.h"
#include "message_sink.h"

namespace host {

// Commits or discards the outputs once the export has ended (result.ran,
// result.doExportResult, result.cancelled and the messages are final); sets
// result.status and result.filesWritten, and reports why nothing was written.
// `interrupted`: Ctrl-C came during the export.
// With request.commitLater the outputs are finished and handed over in
// result.preparedTemps/preparedTargets instead of being committed.
void CommitOrDiscardOutputs(const ExportRequest& request, ExportResult& result, bool interrupted, const Notes& note);

// The error of an export whose file could not be committed (status 7).
std::string CommitFailureText(const std::string& plugin, const std::string& output, const std::string& error);

}  // namespace host

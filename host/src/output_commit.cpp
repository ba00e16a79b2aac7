/*
 * Settles an ended export: its pending outputs are discarded, committed, or finished and handed to
 * the caller, and the matching status is set. Cancellation is tested first, then the DoExport
 * result, then the commit itself; the first that fails decides the status and the message.
 */
#include "output_commit.h"

#include "exit_status.h"
#include "platform/hooks.h"

namespace host {

std::string CommitFailureText(const std::string& plugin, const std::string& output, const std::string& error) {
  return plugin + ": the export to " + output + " ran, but its file cannot be written: " + error + " (the file is as it was)";
}

void CommitOrDiscardOutputs(const ExportRequest& request, ExportResult& result, bool interrupted, const Notes& note) {
  const std::string& output = request.output;
  // Tested before doExportResult, so a cancelled export ends as interrupted whatever DoExport
  // returned.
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
    // Asked after the discard, so the recorded failure has to outlive DiscardOutputs.
    if (auto failure = platform::FirstOutputFailure()) text += ": " + failure->message;
    note(MessageKind::Error, text);
    result.status = kExitExportFailed;
    return;
  }
  std::string error;
  bool committed = false;
  if (request.commitLater) {
    std::vector<platform::PreparedOutput> prepared;
    committed = platform::PrepareOutputs(prepared, error);
    result.filesWritten = platform::CommittedOutputs();
    for (platform::PreparedOutput& p : prepared) {
      // The target is copied here before it is moved below; the other way round would list an
      // empty path. Temps and targets are pushed in pairs, so equal indexes belong together.
      result.filesWritten.push_back(p.target);
      result.preparedTemps.push_back(std::move(p.temp));
      result.preparedTargets.push_back(std::move(p.target));
    }
  } else {
    committed = platform::CommitOutputs(error);
    result.filesWritten = platform::CommittedOutputs();
  }
  if (!committed) {
    note(MessageKind::Error, CommitFailureText(result.plugin, output, error));
    result.status = kExitWriteFailed;
    return;
  }
  // Reached after a successful commit or preparation, so the late Ctrl-C is a warning and the
  // status stays ok.
  if (interrupted)
    note(MessageKind::Warning, result.plugin + ": Ctrl-C came when the exporter no longer asked whether to cancel; "
                                               "the export ran to its end and " + output + " was written whole");
  result.status = kExitOk;
}

}  // namespace host

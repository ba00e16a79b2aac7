// What a run tells its user and its build scripts, made from the export
// results alone: the summary line on standard output and the host's own
// messages on standard error.
#pragma once

#include <cstdio>

#include "export_job.h"

namespace host {

// "Error: text" or "Warning: text" for the host's own messages.
void PrintHostMessage(const Message& message, FILE* err);

// The completion line of an export that succeeded; nothing otherwise.
void PrintSummary(const ExportResult& result, FILE* out);

}  // namespace host

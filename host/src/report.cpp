#include "report.h"

#include <fmt/format.h>

#include "exit_status.h"

namespace host {

void PrintHostMessage(const Message& m, FILE* err) {
  const char* prefix = m.kind == MessageKind::Error ? "Error" : m.kind == MessageKind::Warning ? "Warning" : "Note";
  fmt::print(err, "{}: {}\n", prefix, m.text);
}

void PrintSummary(const ExportResult& r, FILE* out) {
  if (r.status != kExitOk) return;
  fmt::print(out, "Exported {} to {} with {} ({})\n", r.scene, r.output, r.plugin, r.exporterDescription);
}

}  // namespace host

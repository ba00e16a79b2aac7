#include "exit_status.h"

#include <fmt/format.h>

namespace host {

const char* ExitStatusMeaning(int status) {
  switch (status) {
    case kExitOk: return "success";
    case kExitExportFailed: return "the exporter ran and reported failure (DoExport returned 0)";
    case kExitUsage: return "bad command line";
    case kExitBadScene: return "the scene file cannot be read or is not a valid scene; nothing exported";
    case kExitPluginProblem:
      return "plug-in problem: no plug-in folder or libraries, or no exporter for the output's extension";
    case kExitCannotWrite: return "the output cannot be written (convert)";
    case kExitInterrupted: return "the export was interrupted with Ctrl-C";
  }
  return "unknown status";
}

std::string ExitStatusHelp(std::initializer_list<int> statuses) {
  std::string text = "Exit status:\n";
  for (int s : statuses) text += fmt::format("  {:<4} {}\n", s, ExitStatusMeaning(s));
  return text;
}

}  // namespace host

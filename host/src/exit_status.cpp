#include "exit_status.h"

#include <fmt/format.h>

namespace host {

const char* ExitStatusMeaning(int status) {
  switch (status) {
    case kExitOk: return "success";
    case kExitUsage: return "bad command line";
    case kExitCannotCreate: return "an output cannot be created (the reason is named); nothing exported";
    case kExitCannotOpen: return "the scene file cannot be opened";
    case kExitBadInput: return "bad input: the scene file is not a valid scene; nothing exported";
    case kExitOutOfMemory: return "out of memory";
    case kExitWriteFailed: return "an output could not be written completely";
    case kExitPluginProblem:
      return "plug-in problem: no plug-in folder or libraries, or no exporter for the output's extension";
    case kExitExportFailed: return "the export failed (DoExport returned 0)";
    case kExitExportedWithErrors:
      return "exported with errors: a plug-in reported an error, or no object was written (0 with --allow-errors)";
    case kExitInterrupted: return "interrupted with Ctrl-C";
  }
  return "unknown status";
}

int WorseStatus(int a, int b) {
  // Ranked by how little of the wanted output a run leaves: an interrupted run
  // first, then the failures before any export, then failed and lossy exports.
  auto rank = [](int s) {
    switch (s) {
      case kExitOk: return 0;
      case kExitExportedWithErrors: return 1;
      case kExitExportFailed: return 2;
      case kExitWriteFailed: return 3;
      case kExitBadInput: return 4;
      case kExitCannotOpen: return 5;
      case kExitCannotCreate: return 6;
      case kExitPluginProblem: return 7;
      case kExitOutOfMemory: return 8;
      case kExitUsage: return 9;
      case kExitInterrupted: return 10;
    }
    return 11;
  };
  return rank(b) > rank(a) ? b : a;
}

std::string ExitStatusHelp(std::initializer_list<int> statuses) {
  std::string text = "Exit status:\n";
  for (int s : statuses) text += fmt::format("  {:<4} {}\n", s, ExitStatusMeaning(s));
  return text;
}

}  // namespace host

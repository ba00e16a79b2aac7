#include "exit_status.h"

namespace host {

const char* ExitStatusMeaning(int status) {
  const char* meaning = cmdline::ExitStatusMeaning(cmdline::Program::kScenehost, status);
  return meaning ? meaning : "unknown status";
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
  return cmdline::ExitStatusHelp(cmdline::Program::kScenehost, statuses);
}

}  // namespace host

// scenehost's exit statuses: one table, from which each command's help footer
// lists the statuses that command can end with.
#pragma once

#include <initializer_list>
#include <string>

namespace host {

enum ExitStatus : int {
  kExitOk = 0,
  kExitExportFailed = 1,
  kExitUsage = 2,
  kExitBadScene = 3,
  kExitPluginProblem = 4,
  kExitCannotWrite = 5,
  kExitInterrupted = 130,
};

// A short description of `status` for help texts and reports ("success", ...).
const char* ExitStatusMeaning(int status);

// "Exit status:\n  0    success\n..." for the statuses given, in that order.
std::string ExitStatusHelp(std::initializer_list<int> statuses);

}  // namespace host

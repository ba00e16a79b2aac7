// The exit statuses of scenehost, numbered as mot2mob's where the meaning is
// the same (3, 4, 5, 6, 7); one table, from which each command's help footer
// lists the statuses that command can end with.
#pragma once

#include <initializer_list>
#include <string>

namespace host {

enum ExitStatus : int {
  kExitOk = 0,
  kExitUsage = 2,               // bad command line
  kExitCannotCreate = 3,        // an output cannot be created
  kExitCannotOpen = 4,          // the scene file cannot be opened
  kExitBadInput = 5,            // the scene file is not a valid scene
  kExitOutOfMemory = 6,
  kExitWriteFailed = 7,         // an output could not be written completely
  kExitPluginProblem = 8,       // no plug-in folder or libraries, or no exporter for the output
  kExitExportFailed = 9,        // DoExport returned 0
  kExitExportedWithErrors = 10, // a plug-in reported an error, or no object was written
  kExitInterrupted = 130,
};

// A short description of `status` for help texts and reports.
const char* ExitStatusMeaning(int status);

// Of two statuses, the one that says more is wrong (for runs of many jobs).
int WorseStatus(int a, int b);

// "Exit status:\n  0    success\n..." for the statuses given, in that order.
std::string ExitStatusHelp(std::initializer_list<int> statuses);

}  // namespace host

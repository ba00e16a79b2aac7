// The exit statuses of scenehost: the shared table of the three programs
// (cmdline/exit_status.h) seen from scenehost; each command's help footer lists
// the statuses that command can end with.
#pragma once

#include <initializer_list>
#include <string>

#include "cmdline/exit_status.h"

namespace host {

using cmdline::ExitStatus;
using cmdline::kExitBadInput;
using cmdline::kExitCannotCreate;
using cmdline::kExitCannotOpen;
using cmdline::kExitExportedWithErrors;
using cmdline::kExitExportFailed;
using cmdline::kExitInterrupted;
using cmdline::kExitOk;
using cmdline::kExitOutOfMemory;
using cmdline::kExitPluginProblem;
using cmdline::kExitUsage;
using cmdline::kExitWriteFailed;

// A short description of `status` for help texts and reports.
const char* ExitStatusMeaning(int status);

// Of two statuses, the one that says more is wrong (for runs of many jobs).
int WorseStatus(int a, int b);

// "Exit status:\n  0    success\n..." for the statuses given, in that order.
std::string ExitStatusHelp(std::initializer_list<int> statuses);

}  // namespace host

// scenehost's commands, each run from a parsed command line; each returns the
// program's exit status.
#pragma once

#include "cli.h"

namespace host {

int RunExport(const CommandLine& line);
int RunInfo(const CommandLine& line);
int RunConvert(const CommandLine& line);
int RunPlugins(const CommandLine& line);
int RunCache(const CommandLine& line);  // stats, clear or verify

}  // namespace host

// scenehost: a command-line host for the scene-export plug-ins.
//
//   scenehost export SCENE OUTPUT   run File > Export with the plug-in that
//                                   handles OUTPUT's extension
//   scenehost info SCENE            list the scene as the plug-ins see it
//   scenehost plugins               list the plug-in libraries and classes
//   scenehost convert SCENE OUT.json
//
// The program's shape: cli.* parses the command line; commands.* runs each
// command; export_job.* takes one scene to one output and returns its result;
// report.* prints what a run tells its user from that result. Exit statuses are
// in exit_status.h and docs/scenehost.md.
#include <cstdio>
#include <new>
#include <variant>

#include "cli.h"
#include "cmdline/out_of_memory.h"
#include "commands.h"
#include "exit_status.h"
#include "platform/hooks.h"
#include "platform/output_file.h"

namespace {

int Run(int argc, char** argv) {
  auto parsed = host::ParseCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const host::CommandLine& line = std::get<host::CommandLine>(parsed);

  // Outputs are written beside their files as ".NAME.scenehost-PID.tmp" until
  // they are complete; an ending signal removes them, and a file-size limit is
  // a write error rather than the program's end.
  platform::SetOutputTag("scenehost");
  platform::RemoveOutputsOnSignals();

  // Drives are mapped before anything is loaded: interchange scenes resolve
  // Windows texture paths through them, and the exporters open files with them.
  for (const auto& [letter, dir] : line.drives) platform::SetDrive(letter, dir);
  if (line.command == "export") return host::RunExport(line);
  if (line.command == "info") return host::RunInfo(line);
  if (line.command == "convert") return host::RunConvert(line);
  if (line.command == "cache") return host::RunCache(line);
  return host::RunPlugins(line);
}

}  // namespace

int main(int argc, char** argv) {
  // Out of memory where nothing can catch it (a destructor during unwinding)
  // ends the program as the catch below does, not with an abort; the batch's
  // workers keep this from the runner.
  cmdline::EndOutOfMemoryWithStatus(platform::RemovePendingOutputs);
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    platform::RemovePendingOutputs();
    std::fputs("Error: out of memory\n", stderr);
    return host::kExitOutOfMemory;
  }
}

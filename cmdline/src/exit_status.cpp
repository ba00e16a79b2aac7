/*
 * Keeps the wording of each exit status in one table, a row per status and a column per program,
 * and builds help text from it. ExitStatusHelp takes the statuses its caller passes and looks each
 * up through ExitStatusMeaning, which scans the rows from the top and picks the program's column.
 * The list in AllExitStatuses is written out separately from the table, so a new status has to be
 * added to both.
 */
#include "cmdline/exit_status.h"

#include <cstdio>

namespace cmdline {
namespace {

// Rows are filled by position, so the three texts must stay in this order; swapping two still
// compiles but gives one program another's wording.
struct Row {
  int status;
  const char* scenehost;
  const char* mobtool;
  const char* mot2mob;
};

// nullptr: the program never ends with that status.
const Row kTable[] = {
    {kExitOk, "success", "success; for check: no errors (warnings may be listed)", "success"},
    {kExitFindings, nullptr, "check found errors; gltf and view refused a file with errors (nothing written)",
     "not exactly one argument (the usage text is printed)"},
    {kExitUsage, "bad command line",
     "bad command line, or FILE's format cannot be told from its name (give --format)", nullptr},
    {kExitCannotCreate, "an output cannot be created (the reason is named); nothing exported",
     "the output cannot be created (the reason is named)", "the output cannot be created"},
    {kExitCannotOpen, "the scene file cannot be opened", "FILE cannot be opened or read",
     "the input cannot be opened or is not a regular file"},
    {kExitBadInput, "bad input: the scene file is not a valid scene; nothing exported", nullptr,
     "bad input: the object text breaks the format (file and line are named)"},
    {kExitOutOfMemory, "out of memory", "out of memory", "out of memory"},
    {kExitWriteFailed, "an output could not be written completely",
     "an output could not be written completely (standard output or the file)",
     "reading the input or writing the output failed"},
    {kExitPluginProblem,
     "plug-in problem: no plug-in folder or libraries, or no exporter for the output's extension",
     "validate: Node.js or the glTF validator is missing, or the validator failed", nullptr},
    {kExitExportFailed, "the export failed (DoExport returned 0)", nullptr, nullptr},
    {kExitExportedWithErrors,
     "exported with errors: a plug-in reported an error, or no object was written (0 with --allow-errors)", nullptr,
     nullptr},
    {kExitInterrupted, "interrupted with Ctrl-C", "interrupted with Ctrl-C (nothing written)",
     "interrupted with Ctrl-C (an existing BASE.mob is kept)"},
};

}  // namespace

const std::initializer_list<int>& AllExitStatuses() {
  // Static because the array behind an initializer_list lives only as long as the list it
  // initialises; with a local one the returned reference would dangle.
  static const std::initializer_list<int> all = {kExitOk,          kExitFindings,     kExitUsage,
                                                 kExitCannotCreate, kExitCannotOpen,   kExitBadInput,
                                                 kExitOutOfMemory, kExitWriteFailed,  kExitPluginProblem,
                                                 kExitExportFailed, kExitExportedWithErrors, kExitInterrupted};
  return all;
}

const char* ExitStatusMeaning(Program program, int status) {
  for (const Row& row : kTable) {
    if (row.status != status) continue;
    switch (program) {
      case Program::kScenehost: return row.scenehost;
      case Program::kMobtool: return row.mobtool;
      case Program::kMot2mob: return row.mot2mob;
    }
  }
  // No row has this status; a null cell gives the caller the same answer, as kExitUsage does for
  // kMot2mob.
  return nullptr;
}

std::string ExitStatusHelp(Program program, std::initializer_list<int> statuses) {
  std::string text = "Exit status:\n";
  for (int s : statuses) {
    const char* meaning = ExitStatusMeaning(program, s);
    char number[16];
    // Padding the number to four columns lines the meanings up: 0 and 130 both take seven
    // characters, indent and trailing space included.
    std::snprintf(number, sizeof number, "  %-4d ", s);
    text += number;
    // Appending a null pointer to a std::string is undefined, hence the substitute text.
    text += meaning ? meaning : "unknown status";
    text += '\n';
  }
  return text;
}

}  // namespace cmdline

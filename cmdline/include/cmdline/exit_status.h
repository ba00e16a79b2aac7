// The exit statuses of scenehost, mobtool and mot2mob: one number for one
// meaning in all three, each program using the numbers that apply to it. The
// table behind ExitStatusMeaning is the one the help texts are made from and
// the one README.md shows.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace cmdline {

enum class Program { kScenehost, kMobtool, kMot2mob };

enum ExitStatus : int {
  kExitOk = 0,
  kExitFindings = 1,            // mobtool: findings; mot2mob: wrong argument count
  kExitUsage = 2,               // bad command line
  kExitCannotCreate = 3,        // an output cannot be created
  kExitCannotOpen = 4,          // the input cannot be opened
  kExitBadInput = 5,            // the input is not valid
  kExitOutOfMemory = 6,
  kExitWriteFailed = 7,         // an output could not be written completely
  kExitPluginProblem = 8,       // a part the program loads is missing (plug-ins; mobtool: the glTF validator)
  kExitExportFailed = 9,        // DoExport returned 0
  kExitExportedWithErrors = 10, // a plug-in reported an error, or nothing was exported
  kExitInterrupted = 130,
};

// Every status of the table, in increasing order.
const std::initializer_list<int>& AllExitStatuses();

// What `status` means for `program`; nullptr when the program never ends with it.
const char* ExitStatusMeaning(Program program, int status);

// "Exit status:\n  0    success\n..." for the statuses given, in that order
// (each must have a meaning for `program`).
std::string ExitStatusHelp(Program program, std::initializer_list<int> statuses);

// Of `candidates`, the one closest to `word` when it is close enough to be a
// slip (a letter wrong, missing, extra or two swapped per three or so letters,
// or a prefix of at least two letters); "" otherwise.
std::string ClosestMatch(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace cmdline

// The command-line pieces the three programs share: the exit status table (and
// README.md's copy of it) and the closest command to a misspelt one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/exit_status.h"

namespace {

using cmdline::ClosestMatch;
using cmdline::ExitStatusMeaning;
using cmdline::Program;

TEST(ClosestMatch, SlipsFindTheCommandAndOtherWordsNothing) {
  struct Case {
    const char* word;
    const char* meant;  // "" when nothing is close
  };
  const Case cases[] = {
      {"exprot", "export"}, {"expor", "export"},  {"exportt", "export"}, {"eksport", "export"},
      {"inof", "info"},     {"plugin", "plugins"}, {"pl", "plugins"},    {"convret", "convert"},
      {"conv", "convert"},  {"c", ""},             {"frobnicate", ""},   {"", ""},
      {"xyz", ""},          {"i", ""},             {"exit", ""},         {"informat", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ClosestMatch(c.word, {"export", "info", "plugins", "convert"}), c.meant) << c.word;
  // A start shared by two words names neither; a slip still may.
  EXPECT_EQ(ClosestMatch("co", {"codes", "convert"}), "");
  EXPECT_EQ(ClosestMatch("chekc", {"check", "codes"}), "check");
}

// README.md's table of exit statuses is the programs' own: every row and cell
// equals what the help texts print ("—" where a program never ends so).
TEST(ExitStatuses, TheReadmeTableIsTheProgramsTable) {
  std::ifstream in(MORVATH_README);
  ASSERT_TRUE(in) << MORVATH_README;
  std::vector<std::string> rows;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("### ", 0) == 0) inSection = line == "### Exit statuses";
    if (inSection && line.size() > 2 && line[0] == '|' && std::isdigit(static_cast<unsigned char>(line[2])))
      rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), cmdline::AllExitStatuses().size());
  size_t i = 0;
  for (int status : cmdline::AllExitStatuses()) {
    std::vector<std::string> cells;
    std::istringstream row(rows[i++]);
    std::string cell;
    std::getline(row, cell, '|');
    while (std::getline(row, cell, '|')) {
      std::string text;
      for (char ch : cell)
        if (ch != '`') text += ch;
      text.erase(0, text.find_first_not_of(' '));
      text.erase(text.find_last_not_of(' ') + 1);
      cells.push_back(text);
    }
    ASSERT_EQ(cells.size(), 4u) << rows[i - 1];
    EXPECT_EQ(cells[0], std::to_string(status));
    const Program programs[] = {Program::kScenehost, Program::kMobtool, Program::kMot2mob};
    for (int p = 0; p < 3; ++p) {
      const char* meaning = ExitStatusMeaning(programs[p], status);
      EXPECT_EQ(cells[p + 1], meaning ? meaning : "—") << "status " << status << ", column " << p + 1;
    }
  }
}

TEST(ExitStatuses, HelpListsTheStatusesGiven) {
  EXPECT_EQ(cmdline::ExitStatusHelp(Program::kMot2mob, {0, 1, 130}),
            "Exit status:\n  0    success\n  1    not exactly one argument (the usage text is printed)\n"
            "  130  interrupted with Ctrl-C (an existing BASE.mob is kept)\n");
  for (int status : cmdline::AllExitStatuses())
    EXPECT_TRUE(ExitStatusMeaning(Program::kScenehost, status) || ExitStatusMeaning(Program::kMobtool, status) ||
                ExitStatusMeaning(Program::kMot2mob, status))
        << status;
}

}  // namespace

// Data lines: pieces of long lines, line ends, comments and blank lines, and
// the keyword test.
#include <cctype>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "converter_support.h"

namespace {

using namespace mot2mob;

using convtest::TextFile;
using Lines = std::vector<std::pair<long, std::string>>;  // line number, text

// Reads until ReadDataLine returns false, then checks readError, so that a failed read is not
// taken for the end of the file. Each text is copied by its length, not up to a NUL, so a NUL left
// inside a text would show in the comparison.
Lines DataLines(const std::string& bytes) {
  TextFile in(bytes);
  MotLineSource source;
  InitLineSource(&source, in.f);
  Lines out;
  MotDataLine line;
  while (ReadDataLine(&source, &line)) out.emplace_back(line.lineNumber, std::string(line.text, line.length));
  EXPECT_FALSE(source.readError);
  return out;
}

std::string X(size_t n) { return std::string(n, 'x'); }

// The pieces of one long line share its line number, so a number can occur more than once in
// expected.
struct PieceCase {
  const char* what;
  std::string bytes;
  Lines expected;
};

TEST(ConverterDataLines, PiecesLineEndsAndComments) {
  // A piece holds at most 255 characters, a LF included. 254 x and a LF fit in one; 255 x fill it,
  // and the next piece holds only the LF, which gives an empty text with the same number. Texts
  // with a NUL need an explicit length, since a plain literal would end there.
  const std::vector<PieceCase> cases = {
      {"LF and CR LF end lines alike", "abc\ndef\r\n", {{1, "abc"}, {2, "def"}}},
      {"last line without a line end", "abc\nlast", {{1, "abc"}, {2, "last"}}},
      {"254 characters and CR LF are one line: the CR is line end", X(254) + "\r\nz\n", {{1, X(254)}, {2, "z"}}},
      {"254 characters and LF", X(254) + "\n", {{1, X(254)}}},
      {"exactly 255 characters are followed by an empty line", X(255) + "\nz\n", {{1, X(255)}, {1, ""}, {2, "z"}}},
      {"255 characters and CR LF likewise", X(255) + "\r\n", {{1, X(255)}, {1, ""}}},
      {"300 characters are two lines of 255 and 45", X(300) + "\n", {{1, X(255)}, {1, X(45)}}},
      {"510 characters: two full pieces and an empty one", X(510) + "\n", {{1, X(255)}, {1, X(255)}, {1, ""}}},
      {"255 characters at the end of the file: no empty line", X(255), {{1, X(255)}}},
      {"a CR that is not before LF is an ordinary character", X(254) + "\rab\n", {{1, X(254) + "\r"}, {1, "ab"}}},
      {"leading white space is skipped, trailing kept", " \t\v\f\r a b \r\n", {{1, "a b "}}},
      {"comments are passed over wherever they stand", ";c\n  ;c\n\t;MinMax: 1\nd\n;", {{4, "d"}}},
      {"a blank or empty line is an empty text, not a comment", "\n   \r\n\t\n", {{1, ""}, {2, ""}, {3, ""}}},
      {"the rest of a long line can be a comment", X(255) + " ;tail\n", {{1, X(255)}}},
      {"a NUL ends the text of its piece", std::string("ab\0cd\n;x\n", 9) + "e", {{1, "ab"}, {3, "e"}}},
      {"a NUL first makes an empty text", std::string("\0;x\n", 4), {{1, ""}}},
      {"an empty file has no lines", "", {}},
  };
  for (const PieceCase& c : cases) EXPECT_EQ(DataLines(c.bytes), c.expected) << c.what;
}

// The rule in its plain form: Windows text-mode input (CR LF read as LF), then
// fgets with a 256-byte buffer, white space skipped, comments passed over.
Lines ReferenceDataLines(const std::string& bytes) {
  // Only a CR directly before a LF is dropped: "\r\r\n" becomes "\r\n", and the CR that is left is
  // ordinary text.
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  TextFile in(text);
  Lines out;
  char buf[MOT_LINE_MAX + 1];
  long number = 1;
  while (std::fgets(buf, sizeof buf, in.f) != nullptr) {
    long this_line = number;
    // fgets stops after a LF; a NUL before it hides it from strchr, so look
    // at the raw count of bytes read instead.
    long at = std::ftell(in.f);
    // Steps back one byte and reads it again, which leaves the position where fgets stopped. A
    // successful fgets has read at least one byte, so at - 1 is not negative.
    std::fseek(in.f, at - 1, SEEK_SET);
    int last = std::fgetc(in.f);
    // A piece cut off at 255 characters has no LF, so the number stays and the next piece reports
    // the same line.
    if (last == '\n') ++number;
    const char* p = buf;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == ';') continue;
    std::string s = p;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.emplace_back(this_line, s);
  }
  return out;
}

TEST(ConverterDataLines, MatchesFgetsAcrossReadChunks) {
  // Long random text so that lines straddle the reader's chunk boundaries.
  std::mt19937 rng(7);
  // The braces add no terminator, so sizeof is the number of choices, and the NUL among them is a
  // deliberate one.
  const char alphabet[] = {'a', 'b', ' ', '\t', ';', '\r', '\0', 'x', '1'};
  std::string bytes;
  while (bytes.size() < 3 * kMotChunkBytes) {
    std::uniform_int_distribution<int> len_kind(0, 9);
    int kind = len_kind(rng);
    // Six kinds in ten are short lines of 0 to 79 characters, three are 250 to 261, around the
    // 255-character limit, and one is up to 799, which makes as many as four pieces.
    size_t len = kind < 6 ? rng() % 80 : kind < 9 ? 250 + rng() % 12 : rng() % 800;
    for (size_t i = 0; i < len; ++i) bytes += alphabet[rng() % sizeof alphabet];
    bytes += (rng() % 2) ? "\r\n" : "\n";
  }
  bytes += "tail";
  Lines got = DataLines(bytes);
  Lines want = ReferenceDataLines(bytes);
  // Equal sizes have to be established first, as the loop indexes both lists by got's size.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "data line " << i;
}

TEST(ConverterDataLines, CountSubObjectsFollowsTheDataLines) {
  // Sub-object keywords at every position: line starts, after blanks and
  // comments, at and around the 255-character piece boundaries, across read
  // chunks, next to NULs and CRs.
  std::mt19937 rng(11);
  // The NUL is built by count because the literal "\0" would give an empty string. "s" followed by
  // "obj:" forms the keyword out of two tokens.
  const std::string tokens[] = {"sobj:", "SObj:", " ", "\t", ";", ":", "x", "obj:", "s", std::string(1, '\0'),
                                "\r", "1.00"};
  for (int round = 0; round < 3; ++round) {
    std::string bytes;
    while (bytes.size() < 3 * kMotChunkBytes) {
      std::string line;
      const size_t target = rng() % 4 == 0 ? 250 + rng() % 270 : rng() % 60;
      while (line.size() < target) line += tokens[rng() % std::size(tokens)];
      // Puts the keyword at position 253, 254 or 255. At 255 it starts the second piece and
      // counts; at the other two the boundary splits it. The size test keeps the position inside
      // the string, and replace lengthens a line that is too short for all five characters.
      if (rng() % 3 == 0 && line.size() >= 255) line.replace(255 - rng() % 3, 5, "sobj:");
      bytes += line + ((rng() % 2) ? "\r\n" : "\n");
    }
    uint64_t expected = 0;
    for (const auto& [number, text] : DataLines(bytes)) {
      if (KeywordMatch(text.data(), text.size(), MOT_KEY_SUBOBJECT)) ++expected;
    }
    TextFile in(bytes);
    // Starts as true, so the check below also shows that the call clears it.
    bool error = true;
    EXPECT_EQ(CountSubObjects(in.f, &error), expected) << "round " << round;
    EXPECT_FALSE(error);
  }
}

TEST(ConverterDataLines, KeywordMatchIgnoresCaseOverTheKeyword) {
  struct Case {
    const char* line;
    const char* keyword;
    bool match;
  };
  // The keyword has to match as a prefix: "MATERIALS" passes, while "sobj" is too short. Blanks
  // count like other characters, so "#Objects: 3" fails.
  const Case cases[] = {
      {"SObj: MID 0", MOT_KEY_SUBOBJECT, true},
      {"SOBJ:", MOT_KEY_SUBOBJECT, true},
      {"sobj", MOT_KEY_SUBOBJECT, false},
      {"sobj :", MOT_KEY_SUBOBJECT, false},
      {"material 1", MOT_KEY_MATERIAL, true},
      {"MATERIALS", MOT_KEY_MATERIAL, true},
      {"Materia", MOT_KEY_MATERIAL, false},
      {"# OBJECTS: 3", MOT_KEY_HEADER, true},
      {"#Objects: 3", MOT_KEY_HEADER, false},
      {"nodename:x", MOT_KEY_NODE_NAME, true},
      {"", MOT_KEY_NODE_NAME, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeywordMatch(c.line, std::strlen(c.line), c.keyword), c.match) << c.line << " / " << c.keyword;
  }
  // Only the given length counts: the text is not NUL-terminated in place.
  EXPECT_FALSE(KeywordMatch("sobj:", 4, MOT_KEY_SUBOBJECT));
}

TEST(ConverterDataLines, CountSubObjectsCountsEverySubObjectLine) {
  const std::string text =
      "SObj: before the header\n"
      "# Objects: 9\n"
      "  sobj: lower case\n"
      ";SObj: comment\n"
      "SOBJ:\r\n" +
      X(255) + "SObj: after a long piece\n"
      "\tSObj: MID 0, Verts 1, Faces 0";
  TextFile in(text);
  bool error = true;
  // Counted are the line before the header, the lower-case one, "SOBJ:", the piece after 255 x and
  // the last line without a line end. The comment is not.
  EXPECT_EQ(CountSubObjects(in.f, &error), 5u);
  EXPECT_FALSE(error);
}

}  // namespace

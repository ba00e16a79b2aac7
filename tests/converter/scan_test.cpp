// The vertex and face value scanners give exactly what sscanf gives with the
// reader's forms, on the writer's lines and on everything unusual.
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "converter_support.h"

namespace {

using namespace mot2mob;

// Runs one table of lines through ScanVertexValues and ScanFaceValues and demands the counts and
// values sscanf gives. The direct comparisons come first; LinesInAFileEqualSscanf then puts the
// same lines into whole files and uses the two scanners as its reference, so a failure there is
// best read after those of the direct tests. Vertex and face tests share the table, so a line
// added for one is also read by the other, in all four vertex forms. The last two tests check the
// decimal conversion and the length limit on their own.
const char* const kLines[] = {
    // The writer's own forms.
    "\t    1.00     2.00     3.00",
    "\t -123.45  9876.50    -0.00\t0.2500 0.7500",
    "\t    1.00     2.00     3.00\tFF8000",
    "\t    1.00     2.00     3.00\t0.2500 0.7500\t0A0B0C",
    "\t123456789.00 -99999999.99 0.01\t1.0000 0.0000\tFFFFFF",
    "  0   1   2",
    "1000 1001 1002",
    "\t1.00 2.00 3.00\t0.2500 0.7500\r",
    // The writer's fixed widths at their edges, and near misses of them.
    "\t   -0.00     0.00    -0.01",
    "\t-9999.99 99999.99     0.00\t9.9999 0.0001\t000000",
    "\t    -.25     1.00     2.00\t0.2500 0.7500\tFF8000",
    "\t 1 2.00     1.00     2.00",
    "\t1234567.00     1.00     2.00",
    "\t    1.00\t    2.00\t    3.00\t0.2500\t0.7500\tFF8000",
    "\t    1.00     2.00     3.00\t0.2500 0.7500\tff80aB",
    "\t    1.00     2.00     3.00\t-0.2500 1.0000\tFF8000",
    "\t    1.00     2.00     3.00\t0.2500 0.7500\tFF80",
    "\t    1.00     2.00     3.00\t0.2500 0.7500\tFF8000FF",
    "\t    1.00     2.00     3.00\t0.2500 0.7500\tFF8000\t0.5",
    "\t    1.00     2.00     3.00\t0.25000.7500\tFF8000",
    "\t    1.00     2.00     3.00junk",
    "\t    1.00     2.00      3.0e",
    "\t    1.00     2.00  3.00e+1",
    ("\t   \xFA" "1.00     2.00     3.00"),
    "\t    1.00\xFA    2.00     3.00",
    "\t  1.0.00     2.00     3.00",
    "\t  1-2.34     2.00     3.00",
    "\t  --1.00     2.00     3.00",
    "\t-  1.00     2.00     3.00",
    "\t    1.00     2.00     3.00\t1.25OO 0.7500",
    "\t    1.00     2.00     3.00\t0.2500 0.7500\tFG8000",
    "\t    1.00     2.00     3.00\v0.2500 0.7500\fFF8000",
    "\t  - 1.00     2.00     3.00",
    "\t 1 -2.00     2.00     3.00",
    "\t    1.00     2.00     3.00 ",
    "\t    1.00     2.00     3.00\r",
    "\t    1.00     2.00     3.00\t0.2500 0.7500\tFF8000 ",
    "\t    1.00     2.00     3.00\t0.2500 0.7500\tFF8000\r",
    "\t 9999.99 -9999.99  -999.99\t9.9999 0.0000\tfFaA09",
    "999 999 999",
    "  1   2   3 ",
    "  1   2   3\r",
    " 1    2   3",
    " -1   2   3",
    "1000   1   2",
    "  0 \t 1   2",
    "  1   2   3 4",
    "  1   2  3x",
    "  1   2   34",
    "1 2 3 4 5 6",
    "  1 x12   3",
    " 1 2   3",
    " 1  2   3",
    "1 2   3",
    "  1   2   3\xFA",
    // Values that are not plain.
    "+1.5 +2 +3 +0.25 +0.5 +FF",
    "0x1p3 0X1.8P1 0x10 0x.8 0x1p-2 0x1F",
    "inf nan -inf INFINITY -nan(123) 1",
    "1e3 2E-2 3e+1 4.5e0 1e-1 e",
    "1e 2 3",
    "1e+ 2 3",
    "1.5e 2 3",
    "3.4e39 -3.5e38 1e-50 1e-40 1e-45 ab",
    "340282366920938463463374607431768211456 1 1",
    "340282356779733661637539395458142568448 340282356779733661637539395458142568447 1",
    "16777217 16777219 0.1 0.2 0.3 1",
    "1.00000005960464477539062500000001 1.000000059604644775390625 1.0000000596046447753906249 1 1 1",
    "0.000000000000000000000000000000000000000001 0.00000000000000000000000000000000000001 0 0 0 0",
    "00000000000000000000000000001.25 -000.5 0 1 2 3",
    "1\v2\f3\v0.5\f0.5\vABC",
    "\r1\r2\r3\r4\r5\r6\r",
    "1.5 2.5",
    "",
    "   ",
    "1 2 3 junk",
    "1 2 3junk 4 5",
    "1.0-2.0 3 4 5 6",
    "1..2 3 4",
    "-.5 .5 5. 0. .0 .",
    "- 1 2 3",
    "-",
    ". 1 2",
    "1,2,3",
    "1 2 3 0.25 0.75 FFFFFFFFF",
    "1 2 3 0.25 0.75 10000000000000000FF",
    "1 2 3 FFFFFFFF 0.75 0x1F",
    "1 2 3 0.25 0.75 -1",
    "1 2 3 0.25 0.75 GG",
    "1 2 3 0.25 0.75 ff8000x",
    "1 2 3 FF8000",
    "1 2 3 12345678 5",
    "1 2 3 0.25 0.75 00000000ff",
    // Face lines.
    "0 1 2",
    "+1 2 3",
    "2147483647 -2147483648 2147483648",
    "99999999999 -99999999999 1",
    "123456789 1234567890 -123456789",
    "999999999 -999999999 0999999999",
    "1 2",
    "a b c",
    "007 08 09",
    "0x10 1 2",
    "-0 -1 -2",
    "1 2 3.5",
    "1 2.5 3",
    "1\v2 3",
    "1-2 3",
};

// Quotes a line for failure output, with bytes outside printable ASCII written as escapes, so that
// tabs, carriage returns and trailing spaces can be seen.
std::string Describe(const char* line) {
  std::string s;
  for (const char* p = line; *p != '\0'; ++p) {
    // Plain char may be signed, which would turn a byte such as 0xFA into a negative number.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x7f) s += static_cast<char>(c);
    else s += "\\x" + std::to_string(c);
  }
  return "\"" + s + "\"";
}

// Compares the bytes because == is wrong here in two ways: it takes -0.0 for 0.0, and a NaN is not
// equal to itself. The table produces both.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ConverterScan, VertexValuesEqualSscanf) {
  for (const char* line : kLines) {
    // Bit 0 of variant asks for texture coordinates and bit 1 for a colour, so 0 to 3 cover the
    // four vertex forms.
    for (int variant = 0; variant < 4; ++variant) {
      const bool uv = (variant & 1) != 0, rgb = (variant & 2) != 0;
      const char* form = uv && rgb ? MOT_SCAN_VERTEX_UV_COLOUR
                         : uv      ? MOT_SCAN_VERTEX_UV
                         : rgb     ? MOT_SCAN_VERTEX_COLOUR
                                   : MOT_SCAN_VERTEX;
      // sscanf does not touch what it fails to read, so zeros here state the rule that unread
      // values come out as 0. With both options on, "1 2 3 FF8000" gives three values, because
      // FF8000 is no float; with the colour alone it gives four.
      float want[5] = {0, 0, 0, 0, 0};
      unsigned want_colour = 0;
      int want_read;
      // Each form needs its own call, as the number and types of the arguments must match it.
      if (uv && rgb) want_read = std::sscanf(line, form, &want[0], &want[1], &want[2], &want[3], &want[4], &want_colour);
      else if (uv) want_read = std::sscanf(line, form, &want[0], &want[1], &want[2], &want[3], &want[4]);
      else if (rgb) want_read = std::sscanf(line, form, &want[0], &want[1], &want[2], &want_colour);
      else want_read = std::sscanf(line, form, &want[0], &want[1], &want[2]);
      // sscanf returns EOF, a negative number, when the line ends before the first value, as with
      // "" or blanks. The scanners report 0 for that.
      if (want_read < 0) want_read = 0;

      // Left without initial values on purpose of the check below: the scanner has to write all
      // five floats and the colour, even those the form does not ask for.
      float got[5];
      unsigned got_colour;
      int got_read = ScanVertexValues(line, std::strlen(line), uv, rgb, got, &got_colour);
      SCOPED_TRACE(Describe(line) + " with " + form);
      EXPECT_EQ(got_read, want_read);
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(SameBits(got[i], want[i])) << i << ": " << got[i] << " vs " << want[i];
      EXPECT_EQ(got_colour, want_colour);
    }
  }
}

// The same comparison for three integers. For "1 2.5 3" the second value stops at the point, and
// ".5" is no integer, so the count is 2 and the third index is 0.
TEST(ConverterScan, FaceValuesEqualSscanf) {
  for (const char* line : kLines) {
    int want[3] = {0, 0, 0};
    int want_read = std::sscanf(line, MOT_SCAN_FACE, &want[0], &want[1], &want[2]);
    if (want_read < 0) want_read = 0;
    // Uninitialised, so the scanner itself must set the indices it cannot read to 0.
    int got[3];
    int got_read = ScanFaceValues(line, std::strlen(line), got);
    SCOPED_TRACE(Describe(line));
    EXPECT_EQ(got_read, want_read);
    EXPECT_EQ(got[0], want[0]);
    EXPECT_EQ(got[1], want[1]);
    EXPECT_EQ(got[2], want[2]);
  }
}

// The same lines inside a file, where vertex and face lines are mostly read
// straight from the read buffer: one sub-object per line and vertex form, the
// line as its vertex line; then one per line as its face line, under enough
// (empty) vertex lines for its indices, or alone, when an index is out of
// range, which is bad input at that line. CR LF and LF.
TEST(ConverterScan, LinesInAFileEqualSscanf) {
  for (const char* eol : {"\r\n", "\n"}) {
    for (int variant = 0; variant < 4; ++variant) {
      const bool uv = (variant & 1) != 0, rgb = (variant & 2) != 0;
      // A map1flag of 1 switches on texture coordinates and a blend other than 0 switches on
      // colours, which selects the same form as uv and rgb do for the scanner.
      const std::string material = std::string("Material 0 ") + (uv ? "1" : "0") + " " + (rgb ? "0.5" : "0") + " 0 a\n";
      std::string text = "# Objects: 1\n";
      // Each table line must fill exactly one vertex. One that starts with a semicolon would be
      // skipped as a remark, and the next sub-object line would be taken as the vertex in its
      // place.
      for (const char* line : kLines) text += "SObj: MID 0, Verts 1, Faces 0\n" + material + line + eol;
      std::vector<convtest::Record> records = convtest::Parse(text);
      // Record k is matched with line k below, which makes sense only if no sub-object was lost.
      ASSERT_EQ(records.size(), std::size(kLines));
      for (size_t k = 0; k < records.size(); ++k) {
        const char* line = kLines[k];
        SCOPED_TRACE(Describe(line) + " variant " + std::to_string(variant));
        float v[5];
        unsigned colour;
        ScanVertexValues(line, std::strlen(line), uv, rgb, v, &colour);
        const convtest::Record& r = records[k];
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(SameBits(r.pos[i], v[i])) << i;
        if (uv) {
          EXPECT_TRUE(SameBits(r.uv[0], v[3]));
          // The subtraction is done in double and rounded to float once at the end; the bits must
          // agree with the reader's result.
          EXPECT_TRUE(SameBits(r.uv[1], static_cast<float>(1.0 - v[4])));
        }
        if (rgb) {
          // The casts keep the low 8 bits: FF8000 gives 255, 128, 0, and of 12345678 the leading
          // 12 is dropped, leaving 0x34, 0x56, 0x78.
          EXPECT_EQ(r.rgb, (std::vector<uint8_t>{uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour)}));
        }
      }

      text = "# Objects: 1\n";
      // Holds the indices of accepted lines only. Rejected lines add no sub-object to text, so
      // table positions cannot be used to look up the records.
      std::vector<std::vector<int32_t>> in_range;
      for (const char* line : kLines) {
        int t[3];
        ScanFaceValues(line, std::strlen(line), t);
        const int most = std::max({t[0], t[1], t[2]});
        // Lines with a negative index cannot be valid under any vertex count. The limit of 256
        // keeps the text small, as each accepted line needs most + 1 vertex lines. The rest are
        // tested alone with a single vertex, for which they are out of range.
        if (std::min({t[0], t[1], t[2]}) < 0 || most >= 256) {
          SCOPED_TRACE(Describe(line) + " variant " + std::to_string(variant));
          MotParseResult result;
          EXPECT_TRUE(convtest::Parse("# Objects: 1\nSObj: MID 0, Verts 1, Faces 1\n" + material + "0 0 0" + eol + line +
                                          eol,
                                      &result)
                          .empty());
          EXPECT_EQ(result.status, MOT_PARSE_BAD_INDEX);
          EXPECT_EQ(result.lineNumber, 5);
          continue;
        }
        // The smallest vertex count that allows the largest index: "1 2 3" needs 4 vertices and
        // gets four empty lines, each of which uses up one vertex.
        text += "SObj: MID 0, Verts " + std::to_string(most + 1) + ", Faces 1\n" + material;
        for (int i = 0; i <= most; ++i) text += eol;
        text += std::string(line) + eol;
        in_range.push_back({t[0], t[1], t[2]});
      }
      records = convtest::Parse(text);
      ASSERT_EQ(records.size(), in_range.size());
      for (size_t k = 0; k < records.size(); ++k) EXPECT_EQ(records[k].faces, in_range[k]) << k;
    }
  }
}

TEST(ConverterScan, ExactDecimalToFloatIsCorrectlyRounded) {
  // Dividing two floats that hold the mantissa and the power of ten exactly
  // rounds once, to the float nearest the decimal: the strtof result.
  const float pow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f};
  // Ties the table to the constant, since the loop below uses k as an index up to and including
  // kMotExactFractionMax.
  static_assert(std::size(pow10) == kMotExactFractionMax + 1);
  for (int k = 0; k <= kMotExactFractionMax; ++k) {
    // Mismatches are counted and checked once per power, which avoids an assertion for every
    // mantissa.
    uint64_t wrong = 0;
    for (uint64_t m = 0; m <= kMotExactMantissaMax; ++m) {
      // For instance, mantissa 25 with 2 fraction digits must equal 25 / 100 = 0.25 bit for bit.
      wrong += !SameBits(ExactDecimalToFloat(m, k), static_cast<float>(m) / pow10[k]);
    }
    EXPECT_EQ(wrong, 0u) << "fraction digits " << k;
  }
}

TEST(ConverterScan, ReadsOnlyTheGivenLength) {
  // The text is a piece of a larger buffer: what follows it must not count.
  const char buffer[] = "1 2 34 5 6 0.25 FF";
  float v[5];
  unsigned colour;
  // Five characters are "1 2 3". Reading on would make the third value 34 and find more values
  // after it.
  EXPECT_EQ(ScanVertexValues(buffer, 5, true, true, v, &colour), 3);
  EXPECT_EQ(v[2], 3.0f);
  // Although both options are on and the buffer goes on, the values beyond the given length are
  // set to 0.
  EXPECT_EQ(v[3], 0.0f);
  int t[3];
  EXPECT_EQ(ScanFaceValues(buffer, 5, t), 3);
  EXPECT_EQ(t[2], 3);
  // The sscanf path too: the exponent sends this one there.
  const char unusual[] = "1e0 2 3.5e0 4";
  // Nine characters are "1e0 2 3.5", which ends the text inside the third number as the buffer
  // spells it.
  EXPECT_EQ(ScanVertexValues(unusual, 9, false, false, v, &colour), 3);
  EXPECT_EQ(v[2], 3.5f);
}

}  // namespace

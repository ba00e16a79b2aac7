// ParseObjectText: the reader rules as small texts and the records they give,
// bad input, and the allocation seam.
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "converter_support.h"

namespace {

using namespace mot2mob;

using convtest::Parse;
using convtest::Record;

// Feeds small texts to Parse, which returns the sub-objects as Records and fills a MotParseResult,
// and compares both with values written out by hand or taken from sscanf. Tables of cases drive
// the accepted and the rejected input, and each case carries a label for its failure output. The
// allocation tests route the reader's heap requests through TestAlloc and TestRelease, which keep
// their books in the Heap that g_heap points to. Such a test must therefore create its HeapScope
// before it calls Parse, and read the counters while the scope is still alive.
const std::string kRemark = " ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)\r\n";
// Fills s with spaces to exactly n characters. s must not be longer than n: the subtraction is
// unsigned and would wrap to a huge count.
std::string Pad(std::string s, size_t n) { return s + std::string(n - s.size(), ' '); }

// An accepted text and the records it must give. An empty expected list still demands the status
// MOT_PARSE_OK, so a text without sub-objects is not an error.
struct ParseCase {
  const char* what;
  std::string text;
  std::vector<Record> expected;
};

// The case of long lines depends on pieces of 255 characters. A vertex line padded to 255 with
// "1.00 2.00 3.00" behind it supplies two vertices. Padded to 255 with only CR LF behind it, the
// rest counts as a blank line and uses up the second vertex, which becomes 0 0 0. Padded to 254,
// the CR still fits in the first piece.
TEST(ConverterParse, ReaderRules) {
  // Fields a record does not name keep their defaults. Values the text leaves out are read as zero
  // before v is flipped: "0.2500 0.7500" is stored as 0.25, 0.25, but a blank vertex line gives 0,
  // 1, since 1 - 0 = 1. In the same way a missing face line gives the indices 0 0 0.
  const std::vector<ParseCase> cases = {
      {"a file without a header line yields nothing",
       "NodeName: Rock\r\nSObj: MID 0, Verts 0, Faces 0\r\nMaterial 0.0000 0 0.0000 0 ;" + kRemark,
       {}},
      {"lines before the header are ignored; comments pass anywhere",
       "SObj: MID 0, Verts 1, Faces 0\r\nMaterial 0.0000 0 0.0000 0 early" + kRemark + "\t1 1 1\r\n"
       "# Objects: 1\r\n"
       ";MaterialColor 8FBC8F\r\n"
       "NodeName: Rock\r\n"
       ";TotalObj Verts 2, Faces 1, NTV 0, NCV 0\r\n"
       "SObj: MID 2, Verts 2, Faces 1\r\n"
       ";Material Name(0)(stone) Falloff(0.50) Trans=1 Map1=0 Map2=0\r\n"
       "Material 0.5000 0 0.0000 3 stone" + kRemark +
       "\t    1.00     2.00     3.00\r\n"
       "   ; a remark inside the vertex block\r\n"
       "\t   -4.00     5.50    -6.25\r\n"
       ";MinMax:    -4.00     2.00    -6.25\t    1.00     5.50     3.00\r\n"
       "  0   1   1\r\n",
       {{.name = "Rock", .nv = 2, .nt = 1, .pos = {1, 2, 3, -4, 5.5f, -6.25f}, .faces = {0, 1, 1},
         .flags = 3, .falloff = 0.5f, .tex = "stone"}}},
      {"empty and blank lines in blocks supply no values; v is stored as 1 - v",
       "# Objects: 1\nSObj: MID 0, Verts 3, Faces 1\nMaterial 0.0000 1 0.0000 0 t.tga" + kRemark +
       "\t1.00 2.00 3.00\t0.2500 0.7500\n\n   \n\n",
       {{.nv = 3, .nt = 1, .pos = {1, 2, 3, 0, 0, 0, 0, 0, 0}, .uv = {0.25f, 0.25f, 0, 1, 0, 1},
         .faces = {0, 0, 0}, .hasUv = true, .tex = "t.tga"}}},
      {"the end of the file inside the vertex block: the rest is zero and the sub-object stands",
       "# Objects: 1\nNodeName: A\nSObj: MID 0, Verts 3, Faces 2\nMaterial 0 1 0 0 t" + kRemark +
       "1 2 3 0.25 0.75",
       {{.name = "A", .nv = 3, .nt = 2, .pos = {1, 2, 3, 0, 0, 0, 0, 0, 0}, .uv = {0.25f, 0.25f, 0, 1, 0, 1},
         .faces = {0, 0, 0, 0, 0, 0}, .hasUv = true, .tex = "t"}}},
      {"the end of the file inside the face block",
       "# Objects: 1\nSObj: MID 0, Verts 4, Faces 2\nMaterial 0 0 0 0 ;\n7 8 9\n\n\n\n;MinMax: 7 8 9 7 8 9\n1 2 3\n",
       {{.nv = 4, .nt = 2, .pos = {7, 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, .faces = {1, 2, 3, 0, 0, 0}, .tex = ";"}}},
      {"the end of the file before the material line: no sub-object",
       "# Objects: 1\nSObj: MID 0, Verts 1, Faces 0\n;Material Name(0)(x)\n", {}},
      {"material values and name persist until a later line replaces them; node names too",
       "# Objects: 3\nNodeName: Big Rock\n"
       "SObj: MID 0, Verts 0, Faces 0\nMaterial 0.2500 1 0.5000 21 moss.tga" + kRemark +
       "SObj: MID 1, Verts 0, Faces 0\nMaterial 0.7500\n"
       "SObj: MID 2, Verts 0, Faces 0\nMaterial 0.0000 0 0.0000 0 ;" + kRemark,
       {{.name = "Big", .hasUv = true, .hasRgb = true, .flags = 0x21, .falloff = 0.25f, .blend = 0.5f, .tex = "moss.tga"},
        {.name = "Big", .hasUv = true, .hasRgb = true, .flags = 0x21, .falloff = 0.75f, .blend = 0.5f, .tex = "moss.tga"},
        {.name = "Big", .tex = ";"}}},
      {"node names: empty before the first, reset at each node-name line, kept across the material gap",
       "# OBJECTS: 3\n"
       "SObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 a\n"
       "NodeName: Rock\n"
       "SObj: MID 0, Verts 0, Faces 0\nNodeName: Late\nSObj: MID 9, Verts 5, Faces 5\nMaterial 0 0 0 0 b\n"
       "nodename: Lower\n"
       "SObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 c\n",
       {{.tex = "a"}, {.name = "Rock", .tex = "b"}, {.tex = "c"}}},
      {"names keep their first 63 characters; a node name line without a name empties it",
       "# Objects: 2\nNodeName: " + std::string(70, 'n') + " tail\n"
       "SObj: MID 0, Verts 0, Faces 0\nMaterial 0 1 0 0 " + std::string(64, 'm') + kRemark +
       "NodeName:\nSObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 x\n",
       {{.name = std::string(63, 'n'), .hasUv = true, .tex = std::string(63, 'm')}, {.tex = "x"}}},
      {"the material line alone chooses the vertex form; extra values are ignored",
       "# Objects: 3\n"
       "SObj: MID 0, Verts 1, Faces 0\nMaterial 0 1 0.0000 0 uv" + kRemark + "1 2 3\t0.25 0.75\tFF8000\n"
       "SObj: MID 1, Verts 1, Faces 0\nMaterial 0 0 0.2500 0 rgb" + kRemark + "1 2 3\tFF8000\n"
       "SObj: MID 2, Verts 1, Faces 0\nMaterial 0 1 0.2500 0 both" + kRemark + "1 2 3\t0.5 0\t0A0B0C 99\n",
       {{.nv = 1, .pos = {1, 2, 3}, .uv = {0.25f, 0.25f}, .hasUv = true, .tex = "uv"},
        {.nv = 1, .pos = {1, 2, 3}, .rgb = {255, 128, 0}, .hasRgb = true, .blend = 0.25f, .tex = "rgb"},
        {.nv = 1, .pos = {1, 2, 3}, .uv = {0.5f, 1}, .rgb = {10, 11, 12}, .hasUv = true, .hasRgb = true,
         .blend = 0.25f, .tex = "both"}}},
      {"a sub-object of 0 vertices and 0 faces is valid",
       "# Objects: 1\nNodeName: Empty\nSObj: MID 40, Verts 0, Faces 0\nMaterial 0.0000 0 0.0000 0 ;" + kRemark,
       {{.name = "Empty", .tex = ";"}}},
      {"a line of 255 characters or more is read in pieces, also in blocks",
       "# Objects: 2\n"
       "SObj: MID 0, Verts 2, Faces 0\nMaterial 0 0 0 0 a\n" + Pad("\t7.00 8.00 9.00", 255) + "1.00 2.00 3.00\n"
       "SObj: MID 0, Verts 2, Faces 1\nMaterial 0 0 0 0 b\n" + Pad("\t1.00 2.00 3.00", 255) + "\r\n"
       "0 1 1\r\n" + Pad("4 5 6", 254) + "\r\n",
       {{.nv = 2, .pos = {7, 8, 9, 1, 2, 3}, .tex = "a"},
        {.nv = 2, .nt = 1, .pos = {1, 2, 3, 0, 0, 0}, .faces = {0, 1, 1}, .tex = "b"}}},
      {"a sub-object or material line cut short by the end of the file ends the file",
       "# Objects: 2\nSObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 a\nSObj: MID 1, Ve", {{.tex = "a"}}},
      {"a material line cut after its keyword ends the file", "# Objects: 1\nSObj: MID 0, Verts 0, Faces 0\nMaterial",
       {}},
  };
  for (const ParseCase& c : cases) {
    MotParseResult r;
    // This comparison has to come before the status check, because the call inside it is what
    // fills r.
    EXPECT_EQ(Parse(c.text, &r), c.expected) << c.what;
    EXPECT_EQ(r.status, MOT_PARSE_OK) << c.what << ": " << r.message;
  }
}

// A rejected text with the status, the line and the messages it must produce. The message is
// matched as a part, stderr as a whole.
struct ErrorCase {
  const char* what;
  std::string text;
  MotParseStatus status;
  // Counted from 1 over all lines, including blank lines and remarks. A block that is too large is
  // reported at its sub-object line, which holds the count.
  long line;
  const char* message;      // part of the result's message
  // Empty for bad lines, counts and indices: only a block that cannot be had writes to stderr.
  const char* stderr_text;  // everything written to stderr
};

TEST(ConverterParse, BadInputNamesTheLine) {
  const std::string h = "# Objects: 1\r\nNodeName: R\r\n";
  const std::vector<ErrorCase> cases = {
      {"sub-object keyword in another case", h + "sobj: MID 0, Verts 1, Faces 0\r\n", MOT_PARSE_BAD_LINE, 3,
       "sub-object line is not in the form \"SObj: MID %d, Verts %d, Faces %d\"", ""},
      {"sub-object line without its face count", h + "\r\nSObj: MID 0, Verts 1\r\nMaterial 0 0 0 0 a\r\n",
       MOT_PARSE_BAD_LINE, 4, "sub-object line", ""},
      {"negative vertex count", h + "SObj: MID 0, Verts -1, Faces 0\r\n", MOT_PARSE_BAD_COUNT, 3,
       "negative vertex count -1", ""},
      {"negative face count", h + "SObj: MID 0, Verts 1, Faces -7\r\n", MOT_PARSE_BAD_COUNT, 3,
       "negative face count -7", ""},
      {"material keyword in another case", h + "SObj: MID 0, Verts 0, Faces 0\r\nmaterial 0 0 0 0 a\r\n",
       MOT_PARSE_BAD_LINE, 4, "material line is not in the form \"Material %g %d %g %X %s\"", ""},
      {"material keyword followed by no number", h + "SObj: MID 0, Verts 0, Faces 0\r\n;x\r\nMaterials 1\r\n",
       MOT_PARSE_BAD_LINE, 5, "material line", ""},
      {"a bad line after a good sub-object", h + "SObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 a\nSObj: MID 1\n",
       MOT_PARSE_BAD_LINE, 5, "sub-object line", ""},
      {"positions larger than a block may be, with an early end of the file",
       h + "SObj: MID 0, Verts 2000000000, Faces 0\r\nMaterial 0 0 0 0 a\r\n", MOT_PARSE_TOO_LARGE, 3,
       "Verts 2000000000 needs 24000000000 bytes for objp3d", "No memory for objp3d (24000000000 bytes)"},
      {"faces larger than a block may be", h + "SObj: MID 0, Verts 1, Faces 178956971\r\nMaterial 0 0 0 0 a\r\n",
       MOT_PARSE_TOO_LARGE, 3, "Faces 178956971 needs 2147483652 bytes for objtri",
       "No memory for objtri (2147483652 bytes)"},
      {"a face index at the vertex count",
       h + "SObj: MID 0, Verts 4, Faces 2\nMaterial 0 0 0 0 a\n\n\n\n\n;MinMax\n  0   1   3\n  2   4  99\n",
       MOT_PARSE_BAD_INDEX, 11, "face index 4 is not below the sub-object's vertex count 4", ""},
      {"a negative face index, read the general way", h + "SObj: MID 0, Verts 1, Faces 1\nMaterial 0 0 0 0 a\n\n0 -1\n",
       MOT_PARSE_BAD_INDEX, 6, "face index -1 is not below the sub-object's vertex count 1", ""},
      {"faces without vertices, cut off by the end of the file",
       h + "SObj: MID 0, Verts 0, Faces 2\nMaterial 0 0 0 0 a\n", MOT_PARSE_BAD_INDEX, 3,
       "face index 0 (of the 2 faces the end of the file left out) is not below the sub-object's vertex count 0", ""},
  };
  for (const ErrorCase& c : cases) {
    MotParseResult r;
    // The capture encloses the Parse call alone. Each start needs its GetCapturedStderr before the
    // next case, because googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    std::vector<Record> got = Parse(c.text, &r);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.lineNumber, c.line) << c.what;
    EXPECT_NE(std::strstr(r.message, c.message), nullptr) << c.what << ": " << r.message;
    EXPECT_EQ(err, c.stderr_text) << c.what;
    // An error keeps the sub-objects completed before it, and one case has such a sub-object.
    // Comparing with a std::string compares the characters; two const char pointers would compare
    // addresses.
    EXPECT_EQ(got.size(), c.what == std::string("a bad line after a good sub-object") ? 1u : 0u) << c.what;
  }
}

// ---- allocation seam ----------------------------------------------------------

struct Heap {
  int failAt = 0;             // 1-based request to refuse (0: none)
  // Requests of exactly this size are still granted; the default refuses none.
  size_t refuse_above = SIZE_MAX;
  // Refused requests count too, so the numbers follow the order of asking.
  int requests = 0;
  // Includes refused requests, which lets a test see what was asked for even when no block was
  // handed out.
  size_t largest = 0;
  std::map<void*, int> live;   // block -> request number
  std::vector<int> released;   // request numbers in release order
};
// The hooks receive only a size or a pointer, so they reach their bookkeeping through this global.
// It is null outside a HeapScope, and both hooks dereference it without a check.
Heap* g_heap = nullptr;

// Stands in for the heap. It counts the request and notes its size before deciding on refusal, so
// both numbers cover refused requests as well.
void* TestAlloc(size_t bytes) {
  ++g_heap->requests;
  if (bytes > g_heap->largest) g_heap->largest = bytes;
  // The counter was raised above, so the first request is number 1 and a failAt of 0 never
  // matches.
  if (g_heap->requests == g_heap->failAt || bytes > g_heap->refuse_above) return nullptr;
  void* p = std::calloc(1, bytes);
  g_heap->live[p] = g_heap->requests;
  return p;
}

// Notes the request number of the block and then frees it. The lookup must come before the erase,
// and at() throws for a pointer that is not live, so a block released twice fails the test instead
// of being freed again.
void TestRelease(void* p) {
  g_heap->released.push_back(g_heap->live.at(p));
  g_heap->live.erase(p);
  std::free(p);
}

// Installs the counting hooks for its lifetime, with a fresh Heap each time. Scopes must not be
// nested: the inner destructor clears the hooks and g_heap for the outer one too.
struct HeapScope {
  Heap heap;
  HeapScope() {
    // Set before the hooks are installed, so that neither hook can run with a null g_heap.
    g_heap = &heap;
    // Static, so the table's address remains valid for as long as the hooks are installed.
    static const MotHeapHooks hooks = {TestAlloc, TestRelease};
    SetMotHeapHooks(&hooks);
  }
  ~HeapScope() {
    // Taken out before g_heap is cleared, the reverse of the constructor's order.
    SetMotHeapHooks(nullptr);
    g_heap = nullptr;
  }
};

// A map1flag of 1 and a blend of 0.5 ask for texture coordinates and colours, so this object needs
// every kind of block. Its 2 vertices and 1 face give 2 * 12 = 24 bytes of positions, 12 of faces,
// 2 * 8 = 16 of texture coordinates and 2 * 3 = 6 of colours.
const std::string kFullObject =
    "# Objects: 1\nNodeName: R\nSObj: MID 0, Verts 2, Faces 1\nMaterial 0 1 0.5 0 t\n"
    "1 2 3 0.5 0.5 FFFFFF\n4 5 6 0.5 0.5 000000\n0 1 0\n";

// Pins down the order of requests and releases, not just their number. Parse returns only after
// its blocks have been released, so the heap can be checked right after the call.
TEST(ConverterParse, BlocksInOrderReleasedInOrder) {
  HeapScope scope;
  ASSERT_EQ(Parse(kFullObject).size(), 1u);
  // Requests: record, positions, faces, texture coordinates, colours.
  EXPECT_EQ(scope.heap.requests, 5);
  // Faces, colours, texture coordinates, positions, and the record last.
  EXPECT_EQ(scope.heap.released, (std::vector<int>{3, 5, 4, 2, 1}));
  EXPECT_TRUE(scope.heap.live.empty());
}

// Refuses each of the five requests in turn. Refusing number 4, for example, leaves the record,
// the positions and the faces already granted, and all three must be released again.
TEST(ConverterParse, RefusedBlockIsReportedAndNothingLeaks) {
  struct Case {
    int failAt;
    // A std::string and not a literal, because the first message contains the size of ParsedObject
    // on the platform at hand.
    std::string message;
  };
  const Case cases[] = {
      {1, "No memory for obj (" + std::to_string(sizeof(ParsedObject)) + " bytes)"},
      {2, "No memory for objp3d (24 bytes)"},
      {3, "No memory for objtri (12 bytes)"},
      {4, "No memory for objuv (16 bytes)"},
      {5, "No memory for objrgb (6 bytes)"},
  };
  for (const Case& c : cases) {
    // A new scope for each case restarts the request count, without which failAt would refer to
    // the wrong block.
    HeapScope scope;
    scope.heap.failAt = c.failAt;
    MotParseResult r;
    testing::internal::CaptureStderr();
    std::vector<Record> got = Parse(kFullObject, &r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(r.status, MOT_PARSE_NO_MEMORY) << c.message;
    EXPECT_EQ(r.lineNumber, 3) << c.message;
    EXPECT_TRUE(got.empty()) << c.message;
    EXPECT_TRUE(scope.heap.live.empty()) << c.message;
  }
}

TEST(ConverterParse, BlockLimitIsTheLargest32BitLong) {
  // 178956970 * 12 = 2147483640 fits the limit and is asked of the heap (which
  // refuses here); one more vertex is refused without asking it.
  struct Case {
    // Kept as text because it is pasted into the file as it stands.
    const char* verts;
    MotParseStatus status;
    const char* message;
  };
  const Case cases[] = {
      {"178956970", MOT_PARSE_NO_MEMORY, "No memory for objp3d (2147483640 bytes)"},
      {"178956971", MOT_PARSE_TOO_LARGE, "No memory for objp3d (2147483652 bytes)"},
  };
  for (const Case& c : cases) {
    HeapScope scope;
    // Refuses anything above 1 MiB, so the test never really takes 2 GB, while the small record
    // before the positions is still granted.
    scope.heap.refuse_above = 1 << 20;
    MotParseResult r;
    testing::internal::CaptureStderr();
    Parse(std::string("# Objects: 1\nSObj: MID 0, Verts ") + c.verts + ", Faces 0\nMaterial 0 0 0 0 a\n", &r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(r.status, c.status) << c.verts;
    // Refused requests are part of largest, so this proves that the 2147483652 bytes were never
    // asked for. The stderr text cannot tell: both cases write the same kind of message.
    EXPECT_LE(scope.heap.largest, static_cast<size_t>(kMotBlockBytesMax)) << c.verts;
  }
}

}  // namespace

// Sub-object and node-name lines in the exporter's shape and around it: the
// values are those of sscanf with the exact forms, however the line is taken.
TEST(ConverterParse, SubObjectAndNodeNameLinesAsSscanfReadsThem) {
  // A space in a scanf form matches any run of white space, even none, so the lines with a tab or
  // without spaces read like the first. "Faces 1e1" gives 1, as %d stops at the e. The last line
  // lacks its third number and must be rejected.
  const char* const subobjects[] = {
      "SObj: MID 0, Verts 2, Faces 1",     "SObj: MID 31, Verts 002, Faces 0001", "SObj: MID 0, Verts 2, Faces 1 tail",
      "SObj:  MID 0, Verts 2, Faces 1",    "SObj: MID 0,Verts 2,Faces 1",         "SObj: MID 0, Verts +2, Faces 1",
      "SObj: MID 0, Verts\t2, Faces 1",    "SObj: MID 0, Verts 0000000002, Faces 1", "SObj: MID -1, Verts 2, Faces 1",
      "SObj: MID 0, Verts 2, Faces 1,2",   "SObj: MID 0, Verts 2, Faces 1e1",     "SObj: MID 5, Verts 2, Faces",
  };
  for (const char* sub : subobjects) {
    // Start at zero because sscanf leaves a variable alone when it does not reach it, and the
    // loops below use nv and nt even after a failed read.
    int mid = 0, nv = 0, nt = 0;
    const bool read = std::sscanf(sub, MOT_SCAN_SUBOBJECT, &mid, &nv, &nt) == 3;
    std::string text = "# Objects: 1\nNodeName: R\n" + std::string(sub) + "\nMaterial 0 0 0 0 a\n";
    // Supplies as many vertex and face lines as sscanf found counts for. The face lines use index
    // 0, which is valid as the lines that are accepted here have 2 vertices.
    for (int i = 0; i < nv; ++i) text += "1 2 3\n";
    for (int i = 0; i < nt; ++i) text += "0 0 0\n";
    MotParseResult r;
    std::vector<Record> got = Parse(text, &r);
    if (read) {
      // Must stop the test on failure, since the next lines use got[0].
      ASSERT_EQ(got.size(), 1u) << sub;
      EXPECT_EQ(got[0].nv, nv) << sub;
      EXPECT_EQ(got[0].nt, nt) << sub;
    } else {
      EXPECT_EQ(r.status, MOT_PARSE_BAD_LINE) << sub;
    }
  }
  const char* const names[] = {"NodeName: Rock",     "NodeName:Rock",  "NodeName: \t Big Rock", "NodeName:",
                               "NodeName:   ",       "nodename: Rock", "NodeName: R\xE9sum\xE9",
                               "NodeName: 0123456789012345678901234567890123456789012345678901234567890123456789"};
  for (const char* line : names) {
    char token[MOT_LINE_MAX + 1] = "";
    std::string expected;
    // When sscanf finds no token, expected stays empty: such a line empties the name. A longer
    // token is cut here to MOT_NAME_MAX, the length the reader keeps.
    if (std::sscanf(line, MOT_SCAN_NODE_NAME, token) == 1) expected = std::string(token).substr(0, MOT_NAME_MAX);
    // The earlier name "Old" makes the difference visible between a line that empties the name and
    // one that is merely ignored.
    std::vector<Record> got = Parse("# Objects: 1\nNodeName: Old\n" + std::string(line) +
                                    "\nSObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 a\n");
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_EQ(got[0].name, expected) << line;
  }
}

// Material lines in the exporter's shape and around it, after one that set
// every value: what sscanf reads with the exact form replaces what it set.
TEST(ConverterParse, MaterialLinesAsSscanfReadsThem) {
  const char* const lines[] = {
      "Material 0.3500 1 0.2500 1A moss.tga ; (remark)", "Material 0.0000 0 0.0000 0 ; (remark)",
      "Material -0.0000 1 1.0000 FFFFFFFF t",             "Material 0.35 1 0.5 32 " "n123456789012345678901234567890123456789"
                                                          "01234567890123456789012345678901234567890",
      "Material 1e-1 1 0.5 1A t",                          "Material 0.5 +1 0.5 1A t",
      "Material 0.5 1 0.5 0x1A t",                         "Material 0.5 1 0.5 1A",
      "Material 0.5 1 0.5",                                "Material 0.5,1 0.5 1A t",
      "Material\t0.5\t1\t0.5\t1A\tt",                 "Material 0.5 1 0.5 123456789 t",
      "Material 0.5 1 .5 1a t",                            "Material 0.5 1 0.5 1A\vt",
  };
  for (const char* line : lines) {
    // These starting values equal what the first material line in the text below sets: 9, 1, 0.75,
    // 77 and old. sscanf leaves unread arguments untouched, just as the reader keeps earlier
    // values. "Material 0.5 1 0.5" thus ends with flags 0x77 and the name "old", and "Material
    // 0.5,1 0.5 1A t" replaces the falloff alone, since reading stops at the comma. Change both
    // places together.
    float falloff = 9, blend = 0.75f;
    int map1 = 1;
    unsigned flags = 0x77;
    char token[MOT_LINE_MAX + 1] = "old";
    const int got = std::sscanf(line, MOT_SCAN_MATERIAL, &falloff, &map1, &blend, &flags, token);
    // A material line without even a falloff is bad input, so it does not belong in this table.
    ASSERT_GE(got, 1) << line;
    std::vector<Record> records = Parse(
        "# Objects: 2\nSObj: MID 0, Verts 1, Faces 0\nMaterial 9 1 0.75 77 old\n1 2 3 0.5 0.5 FFFFFF\n"
        "SObj: MID 0, Verts 1, Faces 0\n" + std::string(line) + "\n1 2 3 0.5 0.5 FFFFFF\n");
    ASSERT_EQ(records.size(), 2u) << line;
    const Record& r = records[1];
    EXPECT_EQ(r.falloff, falloff) << line;
    // Equality treats -0.0 and 0.0 as the same, so the sign is compared separately for the line
    // with "-0.0000".
    EXPECT_EQ(std::signbit(r.falloff), std::signbit(falloff)) << line;
    EXPECT_EQ(r.hasUv, map1 != 0) << line;
    EXPECT_EQ(r.blend, blend) << line;
    EXPECT_EQ(r.flags, flags) << line;
    EXPECT_EQ(r.tex, std::string(token).substr(0, MOT_NAME_MAX)) << line;
  }
}

// The conversion on a pool of threads against the stream conversion, which
// reads the text in order on one thread: the same bytes, result and messages
// for every thread count and run size, on good, cut, bad and misleading texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "converter_support.h"
#include "generate_mot.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

using namespace mot2mob;

using convtest::TextFile;
using Bytes = std::vector<uint8_t>;

// All that a caller can observe of one conversion, so that two of them can be compared as a whole.
struct Outcome {
  MobFileResult result;
  Bytes mob;
  std::string err;  // what the conversion wrote to stderr
};

void ExpectSame(const Outcome& want, const Outcome& got, const std::string& what) {
  EXPECT_EQ(got.result.parse.status, want.result.parse.status) << what;
  EXPECT_EQ(got.result.parse.lineNumber, want.result.parse.lineNumber) << what;
  EXPECT_STREQ(got.result.parse.message, want.result.parse.message) << what;
  EXPECT_EQ(got.result.declaredObjects, want.result.declaredObjects) << what;
  EXPECT_EQ(got.result.write, want.result.write) << what;
  EXPECT_EQ(got.result.tableEntries, want.result.tableEntries) << what;
  EXPECT_EQ(got.result.records, want.result.records) << what;
  EXPECT_EQ(got.err, want.err) << what;
  // After a failed parse the output bytes are not compared; status, line number, message and
  // counts still have to agree.
  if (want.result.parse.status == MOT_PARSE_OK) {
    EXPECT_TRUE(got.mob == want.mob) << what;
  }
}

// Makes the expected outcome. GoogleTest allows one stderr capture at a time, so each capture is
// closed right after the conversion, before another can start.
Outcome Streamed(const std::string& text) {
  Outcome o;
  TextFile in(text);
  TextFile out("");
  testing::internal::CaptureStderr();
  o.result = WriteMobFileStreaming(in.f, out.f);
  o.err = testing::internal::GetCapturedStderr();
  o.mob = convtest::ReadAll(out.f);
  return o;
}

// Passes the text by pointer and length, so NUL bytes inside it reach the converter. The rest
// mirrors Streamed, which keeps the two outcomes comparable field by field.
Outcome InMemory(const std::string& text, unsigned threads, std::size_t batchBytes) {
  Outcome o;
  TextFile out("");
  const MobConvertOptions options{threads, batchBytes};
  testing::internal::CaptureStderr();
  o.result = ConvertObjectText(text.data(), text.size(), out.f, &options);
  o.err = testing::internal::GetCapturedStderr();
  o.mob = convtest::ReadAll(out.f);
  return o;
}

// Thread counts and run sizes: one thread; runs of one sub-object on few and
// many threads; runs of a few kilobytes.
struct Setting {
  unsigned threads;
  std::size_t batchBytes;
};
// A run size of 1 byte is reached by any sub-object, so each one becomes a run of its own.
constexpr Setting kSettings[] = {{1, 0}, {2, 1}, {8, 1}, {4, 3000}};

// The stream conversion runs once per text, and its outcome is the standard for all the settings.
void ExpectEveryThreadCountAgrees(const std::string& text, const std::string& what) {
  const Outcome want = Streamed(text);
  for (const Setting& s : kSettings) {
    ExpectSame(want, InMemory(text, s.threads, s.batchBytes),
               what + " (" + std::to_string(s.threads) + " threads, runs of " + std::to_string(s.batchBytes) + ")");
  }
}

std::string Generated(uint32_t seed, uint64_t bytes, bool crlf) {
  TextFile file("");
  generate::Options options;
  options.targetBytes = bytes;
  options.seed = seed;
  options.maxVertices = 30;
  options.crlf = crlf;
  generate::GenerateObjectText(file.f, options);
  const Bytes b = convtest::ReadAll(file.f);
  return std::string(b.begin(), b.end());
}

TEST(ConverterParallel, GeneratedTextsAndEveryCutOfThem) {
  for (uint32_t seed : {5u, 6u}) {
    // Seed 5 gives CR LF line ends and seed 6 LF. The whole text is compared first, since the loop
    // over the cuts stops short of it.
    const std::string text = Generated(seed, 30000, seed == 5);
    ExpectEveryThreadCountAgrees(text, "seed " + std::to_string(seed));
    // Cuts at lengths spread over the text, so that some fall in every kind
    // of line.
    for (std::size_t len = 0; len < text.size(); len += 1499) {
      ExpectEveryThreadCountAgrees(text.substr(0, len), "seed " + std::to_string(seed) + " cut at " + std::to_string(len));
    }
  }
}

// Two vertices and one face, with all of its indices below 2. The vertex lines differ in spacing
// and number format, so both spellings are parsed.
const std::string kSub = "SObj: MID 0, Verts 2, Faces 1\nMaterial 0.5 1 0.25 3 tex ; remark\n"
                         "\t1.00 2.00 3.00\t0.2500 0.7500\tFF8000\n\t4 5 6 0.5 0.5 00FF00\n  0   1   1\n";

TEST(ConverterParallel, MisleadingAndBadTexts) {
  // The header and first node name most cases begin with; sub-objects before a header line are not
  // parsed.
  const std::string h = "# Objects: 9\nNodeName: First\n";
  // A sub-object line starts a sub-object only where the one before has taken all its lines. In
  // the first case, Verts 3 and Faces 2 take the next five lines, three of them sub-object lines,
  // so a thread that starts at one of those has guessed wrong and its errors must not surface.
  // Other cases check that node names and material values reach sub-objects in later runs. The NUL
  // case needs its length of 30 + 19 + 7 = 56 bytes, or the literal would end at the NUL.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"sub-object lines inside vertex and face lines",
       h + "SObj: MID 0, Verts 3, Faces 2\nMaterial 0 0 0 0 a\nSObj: MID 1, Verts 1, Faces 0\n1 2 3\n"
           "SObj: MID 2, Verts 0, Faces 0\n0 1 2\nsobj: MID 3, Verts 9, Faces 9\nNodeName: Second\n" + kSub + kSub},
      {"sub-object lines between a sub-object line and its material line",
       h + "SObj: MID 0, Verts 0, Faces 0\nSObj: MID 1, Verts 5, Faces 5\nNodeName: Ignored\nMaterial 0 0 0 0 a\n" +
           kSub},
      {"a run of lines inside one big vertex block",
       h + "SObj: MID 0, Verts 40, Faces 0\nMaterial 0 0 0 0 a\n" + [] {
         // Verts 40 takes exactly these 40 lines as vertices, so none of them starts a sub-object
         // and the next real one is the kSub after them.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "SObj: MID 0, Verts 0, Faces 0\n";
         return s;
       }() + kSub},
      {"material values carried over", h + kSub + "SObj: MID 1, Verts 1, Faces 0\nMaterial 0.75\n7 8 9 0.1 0.2 ABCDEF\n" + kSub},
      {"node names between sub-objects", h + kSub + "NodeName: Second\nNodeName: Third\n" + kSub + "NodeName:\n" + kSub},
      {"sub-object lines before the header", kSub + kSub + h + kSub},
      {"no header", kSub + kSub},
      {"a long line cut into pieces, one a sub-object line",
       h + kSub + std::string(255, 'x') + "SObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 a\n" + kSub},
      {"a bad face index after good sub-objects", h + kSub + kSub + "SObj: MID 0, Verts 2, Faces 1\nMaterial 0 0 0 0 a\n"
                                                                   "1 1 1\n2 2 2\n0 2 1\n" + kSub},
      {"a bad index inside a wrong guess is no fault",
       h + "SObj: MID 0, Verts 2, Faces 0\nMaterial 0 0 0 0 a\nSObj: MID 0, Verts 1, Faces 1\nMaterial 0 0 0 0 a\n"
           "5 5 5\n" + kSub},
      {"a bad sub-object line after good ones", h + kSub + kSub + "SObj: MID 1\n" + kSub},
      {"a negative count", h + kSub + "SObj: MID 1, Verts -3, Faces 0\n" + kSub},
      {"a bad material line", h + kSub + "SObj: MID 1, Verts 0, Faces 0\nMaterial x\n" + kSub},
      {"counts too large for a block", h + kSub + "SObj: MID 1, Verts 2000000000, Faces 0\nMaterial 0 0 0 0 a\n" + kSub},
      {"a refusal inside a wrong guess is no fault",
       h + "SObj: MID 0, Verts 1, Faces 0\nMaterial 0 0 0 0 a\nSObj: MID 1, Verts 2000000000, Faces 0\nMaterial 0\n" +
           kSub},
      {"the text ends before a material line", h + kSub + "SObj: MID 1, Verts 1, Faces 1\n"},
      {"the text ends inside a face block", h + kSub + "SObj: MID 1, Verts 2, Faces 3\nMaterial 0 0 0 0 a\n1 2 3\n\n0 1 1\n"},
      {"NUL bytes", h + kSub + std::string("SObj: MID 0, Verts 1, Faces 0\nMaterial 0 0 0 0 a\n1 2\0 3\n", 56) + kSub},
  };
  for (const auto& c : cases) ExpectEveryThreadCountAgrees(c.text, c.what);
}

// More sub-object lines than the count keeps for the dispatcher (65536 per
// thread): the dispatcher then scans the text for them itself.
TEST(ConverterParallel, MoreSubObjectLinesThanTheCountKeeps) {
  // The second sub-object line is the only vertex of the first, so 70002 sub-object lines give
  // 70001 records. A scan that took each such line for a start would be one off from there on.
  std::string text = "# Objects: 70001\nSObj: MID 0, Verts 1, Faces 0\nMaterial 0 0 0 0 a\nSObj: MID 0, Verts 0, Faces 0\n";
  // The node name changes before each sub-object, so a record given the wrong name would show in
  // the bytes.
  for (int k = 0; k < 70000; ++k) text += "NodeName: N" + std::to_string(k % 7) + "\n" + kSub;
  const Outcome want = Streamed(text);
  ASSERT_EQ(want.result.records, 70001u);
  for (unsigned threads : {1u, 4u}) ExpectSame(want, InMemory(text, threads, 0), std::to_string(threads) + " threads");
}

// The heap hooks are called on the calling thread only and, on a text whose
// sub-object lines all start sub-objects, in the stream conversion's order:
// refusing the k-th block gives its message, status and calls for every k,
// with threads.
struct Heap {
  // The number of the request to refuse. Requests count from 1, so 0 refuses none.
  int failAt = 0;
  int requests = 0;
  std::vector<int> live;  // request numbers of the blocks not released
  // Each block handed out, with its request number; the pointer becomes null when the block is
  // released.
  std::vector<std::pair<void*, int>> blocks;
};
Heap g_heap;

// Refused requests are counted but not recorded, as there is no block to release. There is no
// lock, so this relies on the hooks being called on one thread only.
void* CountingAlloc(std::size_t bytes) {
  const int k = ++g_heap.requests;
  if (k == g_heap.failAt) return nullptr;
  void* p = std::calloc(1, bytes);
  g_heap.blocks.push_back({p, k});
  return p;
}
void CountingRelease(void* p) {
  for (auto& b : g_heap.blocks) {
    if (b.first == p) {
      // Clearing the entry matters because calloc may hand out the same address again: a later
      // release must then find the newer entry, not this one.
      b.first = nullptr;
      break;
    }
  }
  std::free(p);
}

TEST(ConverterParallel, RefusedBlocksAsInTheStreamConversion) {
  const std::string text = "# Objects: 4\nNodeName: A\n" + kSub + kSub + "SObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 a\n" +
                           "NodeName: B\n" + kSub;
  const MotHeapHooks hooks = {CountingAlloc, CountingRelease};
  SetMotHeapHooks(&hooks);
  // Where k is greater than the number of requests, nothing is refused and the conversion runs to
  // its normal end.
  for (int k = 1; k <= 15; ++k) {
    g_heap = Heap{};
    g_heap.failAt = k;
    const Outcome want = Streamed(text);
    // Saved now, because the heap record is reset before each threaded conversion.
    const int requests = g_heap.requests;
    for (const Setting& s : kSettings) {
      g_heap = Heap{};
      g_heap.failAt = k;
      const std::string what = "block " + std::to_string(k) + " refused, " + std::to_string(s.threads) + " threads";
      ExpectSame(want, InMemory(text, s.threads, s.batchBytes), what);
      // The same number of requests shows that the threaded conversion asks for no extra blocks
      // and stops at the same refusal.
      EXPECT_EQ(g_heap.requests, requests) << what;
      // All blocks must have been released, also when the conversion ended early on a refusal.
      for (const auto& b : g_heap.blocks) EXPECT_EQ(b.first, nullptr) << what << ": block " << b.second << " kept";
    }
  }
  // Takes the hooks out again, so that later tests do not allocate through g_heap.
  SetMotHeapHooks(nullptr);
}

TEST(ConverterParallel, ThreadCounts) {
  // Only plain decimal numbers from 1 to 256 are accepted: a sign, a leading blank or a trailing
  // letter fails. The last value does not fit in 32 bits and must be refused, not wrapped into
  // range.
  const struct {
    const char* text;
    bool ok;
    unsigned threads;
  } cases[] = {{"1", true, 1},   {"16", true, 16},  {"256", true, 256}, {"0", false, 0},  {"257", false, 0},
               {"", false, 0},   {"-2", false, 0},  {"4x", false, 0},   {" 4", false, 0}, {"99999999999", false, 0}};
  for (const auto& c : cases) {
    unsigned threads = 0;
    EXPECT_EQ(ParseMotThreads(c.text, &threads), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(threads, c.threads) << '"' << c.text << '"';
    }
  }
  // The number of cores differs between machines, so only the lower bound can be checked.
  EXPECT_GE(MotDefaultThreads(), 1u);
}

// The program: every MOT2MOB_THREADS gives the same file; a bad value is a
// warning, and the conversion runs on one thread per core.
TEST(ConverterParallel, ProgramTakesItsThreadsFromTheEnvironment) {
  const test_support::TempDir dir("mot2mob-threads");
  const std::string base = dir.Write("scene.mot", Generated(9, 200000, true));
  // Drops the four characters of ".mot": the program is given the name without its extension and
  // writes the .mob file beside the text.
  const std::string stem = base.substr(0, base.size() - 4);
  std::string first;
  for (const char* value : {"1", "3", "7", "many"}) {
    const test_support::RunResult run =
        test_support::RunProgram({MOT2MOB_PATH, stem}, dir.path(), {{}, {{"MOT2MOB_THREADS", value}}});
    ASSERT_EQ(run.status, 0) << value;
    const bool warned = run.err.find("Warning: MOT2MOB_THREADS=\"many\" is not a thread count from 1 to 256; using ") !=
                        std::string::npos;
    // The check works both ways: "many" must bring the warning, and the valid counts must not.
    EXPECT_EQ(warned, std::string(value) == "many") << run.err;
    const std::string bytes = test_support::ReadFile(stem + ".mob");
    // The file from the first value, one thread, becomes the standard for the others.
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first) << value;
  }
}

}  // namespace

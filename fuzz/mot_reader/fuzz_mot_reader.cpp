// Fuzz target: the object text reader and the binary object writer of mot2mob.
//
// The input is an object text file. It is converted as mot2mob converts it, with
// a heap that refuses blocks above 8 MiB (so that counts the text merely claims
// reach the refusal path instead of the machine's memory), and then:
// - the counting pass must agree with a count of the data lines made through
//   ReadDataLine and KeywordMatch, the plain form of the same rule;
// - a complete conversion must be a well-formed binary object file: counts,
//   offset table and record sizes consistent;
// - on text the plain reference converter reads the same way (no NUL or CR,
//   lines well below the piece length), the bytes must equal the reference's;
// - the conversion in memory on a pool of threads (runs of one sub-object on
//   three threads, so that guesses and their checks interleave) must give the
//   stream conversion's result, messages and bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "converter/mot2mob.h"
#include "fuzz_support.h"
#include "reference_reader.h"

namespace {

using namespace mot2mob;

constexpr size_t kBlockCap = size_t{8} << 20;

void* CappedAlloc(size_t bytes) { return bytes > kBlockCap ? nullptr : std::calloc(1, bytes); }
const MotHeapHooks kCappedHeap = {CappedAlloc, std::free};

std::FILE* OpenInput(const uint8_t* data, size_t size) {
  // fmemopen wants a buffer of at least one byte; an empty input reads as empty.
  static const char kEmpty[1] = {0};
  return size == 0 ? fmemopen(const_cast<char*>(kEmpty), 1, "rb") : fmemopen(const_cast<uint8_t*>(data), size, "rb");
}

// The output file, emptied for every input.
std::FILE* Output() {
  static std::FILE* out = std::tmpfile();
  if (out == nullptr) fuzzsupport::Fail("no temporary file");
  std::rewind(out);
  if (ftruncate(fileno(out), 0) != 0) fuzzsupport::Fail("cannot empty the temporary file");
  return out;
}

std::string Contents(std::FILE* f) {
  std::fflush(f);
  std::string bytes;
  std::rewind(f);
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
  return bytes;
}

uint64_t PlainCount(const uint8_t* data, size_t size) {
  std::FILE* in = OpenInput(data, size);
  auto* source = new MotLineSource;
  InitLineSource(source, in);
  MotDataLine line;
  uint64_t n = 0;
  while (ReadDataLine(source, &line))
    if (KeywordMatch(line.text, line.length, MOT_KEY_SUBOBJECT)) ++n;
  delete source;
  std::fclose(in);
  return n;
}

// Text the reference reads by the same rules: no NUL, no CR, every line well
// below the piece length (the reference counts a CR toward a line's length and
// reads with fgets, which a NUL cuts short).
bool ReferenceReads(const uint8_t* data, size_t size) {
  size_t column = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 || data[i] == '\r') return false;
    column = data[i] == '\n' ? 0 : column + 1;
    if (column >= 250) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  SetMotHeapHooks(&kCappedHeap);

  std::FILE* in = OpenInput(data, size);
  const uint64_t counted = CountSubObjects(in, nullptr);
  const uint64_t plain = PlainCount(data, size);
  if (counted != plain)
    fuzzsupport::Fail("CountSubObjects gives " + std::to_string(counted) + ", the data lines hold " + std::to_string(plain));
  std::rewind(in);

  std::FILE* out = Output();
  // The reader reports refused blocks on stderr; keep the fuzzer's log readable.
  std::fflush(stderr);
  MobFileResult result = WriteMobFileStreaming(in, out);
  std::fclose(in);

  {
    static std::FILE* threaded_out = std::tmpfile();
    if (threaded_out == nullptr) fuzzsupport::Fail("no temporary file");
    std::rewind(threaded_out);
    if (ftruncate(fileno(threaded_out), 0) != 0) fuzzsupport::Fail("cannot empty the temporary file");
    const MobConvertOptions options{3, 1};
    MobFileResult threaded = ConvertObjectText(reinterpret_cast<const char*>(data), size, threaded_out, &options);
    if (threaded.parse.status != result.parse.status || threaded.parse.lineNumber != result.parse.lineNumber ||
        std::strcmp(threaded.parse.message, result.parse.message) != 0 || threaded.write != result.write ||
        threaded.records != result.records || threaded.tableEntries != result.tableEntries ||
        threaded.declaredObjects != result.declaredObjects) {
      fuzzsupport::Fail("the threaded conversion's result differs from the stream conversion's: line " +
                        std::to_string(threaded.parse.lineNumber) + " " + threaded.parse.message + " against line " +
                        std::to_string(result.parse.lineNumber) + " " + result.parse.message);
    }
    if (result.parse.status == MOT_PARSE_OK && result.write == MOB_WRITE_OK &&
        Contents(threaded_out) != Contents(out)) {
      fuzzsupport::Fail("the threaded conversion's bytes differ from the stream conversion's");
    }
  }
  if (result.parse.status == MOT_PARSE_OK && result.write == MOB_WRITE_OK) {
    const std::string mob = Contents(out);
    if (result.tableEntries != counted) fuzzsupport::Fail("offset table sized by a different count");
    std::vector<fuzzsupport::MobRecord> records;
    std::string problem = fuzzsupport::CheckMob(mob, result.tableEntries, &records);
    if (!problem.empty()) fuzzsupport::Fail("malformed .mob: " + problem);
    if (records.size() != result.records) fuzzsupport::Fail("record count differs from the writer's");

    if (ReferenceReads(data, size)) {
      std::FILE* rin = OpenInput(data, size);
      std::FILE* rout = std::tmpfile();
      const bool ok = reference::Convert(rin, rout);
      std::fclose(rin);
      if (ok && Contents(rout) != mob) fuzzsupport::Fail("output differs from the reference converter's");
      std::fclose(rout);
    }
  } else if (result.parse.status != MOT_PARSE_OK && result.parse.message[0] == '\0') {
    fuzzsupport::Fail("a failed parse without a message");
  }
  SetMotHeapHooks(nullptr);
  return 0;
}

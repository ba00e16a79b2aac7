// A whole conversion of an object text file into a binary object file: the
// stream conversion, which the reader drives through its consumer, and the
// choice between it and the conversion of the mapped text.
#include <cerrno>
#include <cstring>

#include "converter/mot2mob.h"
#include "mapped_text.h"
#include "mob_writer.h"
#include "parallel_convert.h"

namespace mot2mob {

namespace {

// The run state the consumer writes into: the open output and the number of
// records written so far, held by the writer of the stream conversion that
// runs (one at a time), null between runs.
MobWriter* g_run_output = nullptr;

}  // namespace

void WriteMobObject(const char* name, const ParsedObject* object) {
  if (g_run_output != nullptr) g_run_output->WriteObject(name, object);
}

MobFileResult WriteMobFileStreaming(std::FILE* input, std::FILE* output) {
  MobFileResult result{};
  result.declaredObjects = kMotNoHeader;
  result.parse.declaredObjects = kMotNoHeader;
  MobWriter writer(output, false);

  bool readError = false;
  errno = 0;
  const uint64_t n = CountSubObjects(input, &readError);
  result.tableEntries = n;
  if (readError) {
    result.parse.status = MOT_PARSE_READ_ERROR;
    std::snprintf(result.parse.message, sizeof result.parse.message, "cannot read the file: %s",
                  std::strerror(errno != 0 ? errno : EIO));
    writer.Finish(false, &result);
    result.records = 0;
    return result;
  }
  if (writer.WriteTable(n)) {
    std::rewind(input);
    g_run_output = &writer;
    result.parse = ParseObjectText(input, WriteMobObject);
    g_run_output = nullptr;
    writer.Finish(true, &result);
  } else {
    writer.Finish(false, &result);
  }
  result.declaredObjects = result.parse.declaredObjects;
  return result;
}

namespace {

// The stream conversion of a regular file of `size` bytes at the start. Both
// passes read to the end of the file: a pass that ended before `size` read a
// file that another program cut short meanwhile.
MobFileResult StreamRegularFile(std::FILE* input, std::FILE* output, uint64_t size) {
  MobFileResult result = WriteMobFileStreaming(input, output);
  if (result.parse.status != MOT_PARSE_OK) return result;
  const int64_t at = FilePosition(input);
  if (at >= 0 && static_cast<uint64_t>(at) < size) {
    result.parse.status = MOT_PARSE_READ_ERROR;
    result.parse.lineNumber = 0;
    std::snprintf(result.parse.message, sizeof result.parse.message,
                  "the file was cut short while it was being converted");
  }
  return result;
}

}  // namespace

MobFileResult WriteMobFile(std::FILE* input, std::FILE* output, const MobConvertOptions* options) {
  uint64_t size = 0;
  if (!RegularFileSize(input, &size)) return WriteMobFileStreaming(input, output);
  // On one thread the text is read in blocks: mapped, its pages would fault
  // in twice (counting, then parsing) and stay resident up to where they are
  // given back.
  if (MotConversionThreads(size, options) == 1) return StreamRegularFile(input, output, size);
  MappedText text;
  if (!MapText(input, &text)) return StreamRegularFile(input, output, size);
  MobFileResult result = ConvertMappedText(text, output, options);
  UnmapText(&text);
  return result;
}

}  // namespace mot2mob

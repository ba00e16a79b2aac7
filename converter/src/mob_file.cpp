// A whole conversion of an object text file into a binary object file: the
// stream conversion, which the reader drives through its consumer, and the
// choice between it and the conversion of the mapped text.
#include <cerrno>
#include <cstring>

#include "converter/mot2mob.h"
#include "mapped_text.h"
#include "mob_writer.h"
#include "parallel_convert.h"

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
  result.declared_objects = kMotNoHeader;
  result.parse.declared_objects = kMotNoHeader;
  MobWriter writer(output, false);

  bool read_error = false;
  errno = 0;
  const uint64_t n = CountSubObjects(input, &read_error);
  result.table_entries = n;
  if (read_error) {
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
  result.declared_objects = result.parse.declared_objects;
  return result;
}

MobFileResult WriteMobFile(std::FILE* input, std::FILE* output, const MobConvertOptions* options) {
  MappedText text;
  if (!MapText(input, &text)) return WriteMobFileStreaming(input, output);
  MobFileResult result = ConvertMappedText(text, output, options);
  UnmapText(&text);
  return result;
}

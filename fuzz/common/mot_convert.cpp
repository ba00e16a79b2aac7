/*
 * Runs an object text held in memory through the converter's reader and writer and returns the
 * binary output as a string, with a status and reason. Output written before a failure is returned
 * too.
 */
#include "mot_convert.h"

#include <unistd.h>

#include <cstdio>

#include "converter/mot2mob.h"

namespace fuzzsupport {

using namespace mot2mob;

Conversion ConvertMot(const std::string& text) {
  Conversion c;
  // fmemopen may refuse a size of zero, so empty text is opened as one byte, the string's
  // terminating null.
  std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size() == 0 ? 1 : text.size(), "rb");
  std::FILE* out = std::tmpfile();
  MobFileResult r = WriteMobFile(in, out);
  std::fclose(in);
  c.entries = r.tableEntries;
  c.ok = r.parse.status == MOT_PARSE_OK && r.write == MOB_WRITE_OK;
  if (!c.ok) c.problem = "line " + std::to_string(r.parse.lineNumber) + ": " + r.parse.message +
                         " (write status " + std::to_string(r.write) + ")";
  std::rewind(out);
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, out)) > 0) c.mob.append(buf, got);
  std::fclose(out);
  return c;
}

}  // namespace fuzzsupport

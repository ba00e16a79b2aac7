// The three format readers on arbitrary bytes. The first byte picks the format
// (0: .mot, 1: .mob, 2: .MSK); the rest is the file. Checks: findings are
// counted consistently, every finding lies inside the file, reading without
// arrays gives the same findings and counts as reading with them, the bytes
// fed in pieces (their sizes from the first byte) read as the whole, and
// counting only finds the same sub-objects.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const formats::Format format = data[0] % 3 == 0 ? formats::Format::Mot : data[0] % 3 == 1 ? formats::Format::Mob : formats::Format::Msk;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  formats::ReadOptions with, without;
  without.keepArrays = false;
  formats::Model a = formats::Read(format, bytes, with);
  formats::Model b = formats::Read(format, bytes, without);
  if (a.errors + a.warnings != a.findings.size() + a.findingsDropped) std::abort();
  if (a.errors != b.errors || a.warnings != b.warnings || a.findings.size() != b.findings.size() || a.meshes.size() != b.meshes.size())
    std::abort();
  for (size_t i = 0; i < a.findings.size(); ++i) {
    if (a.findings[i].code != b.findings[i].code || a.findings[i].offset != b.findings[i].offset) std::abort();
    if (a.findings[i].offset > bytes.size()) std::abort();
  }
  for (const formats::Mesh& m : a.meshes) {
    if (m.positions.size() != m.vertexCount && a.errors == 0) std::abort();
    if (m.indices.size() != 3 * m.faceCount && a.errors == 0) std::abort();
  }
  if (format == formats::Format::Mob) return 0;
  const size_t piece = 1 + data[0] / 3 % 61;
  formats::TextReader streamed(format, without, bytes.size());
  formats::ReadOptions countsOnly;
  countsOnly.countsOnly = true;
  formats::TextReader counted(format, countsOnly);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    streamed.Feed(bytes.substr(at, piece));
    counted.Feed(bytes.substr(at, piece));
  }
  formats::Model c = streamed.Finish(), d = counted.Finish();
  if (c.errors != b.errors || c.warnings != b.warnings || c.findings.size() != b.findings.size() || c.meshes.size() != b.meshes.size())
    std::abort();
  for (size_t i = 0; i < b.findings.size(); ++i)
    if (c.findings[i].code != b.findings[i].code || c.findings[i].offset != b.findings[i].offset ||
        c.findings[i].message != b.findings[i].message)
      std::abort();
  // Without the file's size counts beyond the rest of the file are not
  // refused ahead, so the sub-objects may differ only when they were.
  bool refused = false;
  for (const formats::Finding& f : b.findings) refused = refused || f.code == formats::Code::CountTooLarge;
  if (!refused && b.findingsDropped == 0) {
    if (d.meshes.size() != b.meshes.size()) std::abort();
    for (size_t i = 0; i < b.meshes.size(); ++i)
      if (d.meshes[i].vertexCount != b.meshes[i].vertexCount || d.meshes[i].faceCount != b.meshes[i].faceCount ||
          d.meshes[i].name != b.meshes[i].name)
        std::abort();
  }
  return 0;
}

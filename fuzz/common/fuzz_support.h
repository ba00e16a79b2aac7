// Helpers shared by the fuzz targets: a private scratch folder, whole-file
// reads and writes, a failure report that libFuzzer records as a crash, and the
// checker of binary object files (.mob).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fuzzsupport {

// A folder of this process's own under the system's temporary folder, made on
// first use and removed at exit.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path d =
        std::filesystem::temp_directory_path() / ("morvath-fuzz-" + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return d;
  }();
  return dir;
}

inline void WriteFile(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reports a broken property and aborts, which libFuzzer records as a crash
// together with the input that caused it.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "\n==== fuzz check failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline uint32_t GetU32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

struct MobRecord {
  uint32_t offset = 0;
  uint32_t flags = 0;
  int32_t vertices = 0;
  int32_t faces = 0;
  int32_t largestIndex = -1;  // largest face index, -1 without faces
  int32_t smallestIndex = 0;  // smallest face index, 0 without faces
};

// Checks a binary object file whose offset table has `entries` entries: version
// word, object count no larger than the table, entry k the offset of record k
// for every record and 0 beyond, each record's size as its flags and counts
// give it, records back to back up to the end of the file. Returns "" or what
// is wrong; fills `records` when given.
inline std::string CheckMob(const std::string& b, uint64_t entries, std::vector<MobRecord>* records) {
  if (b.size() < 8) return "shorter than the 8-byte header";
  if (GetU32(b, 0) != 0xAA0100ABu) return "wrong version word";
  const uint32_t count = GetU32(b, 4);
  if (count > entries) return "object count " + std::to_string(count) + " above the table's " + std::to_string(entries);
  const uint64_t tableEnd = 8 + 4 * entries;
  if (b.size() < tableEnd) return "offset table cut short";
  uint64_t at = tableEnd;
  for (uint64_t k = 0; k < entries; ++k) {
    const uint32_t entry = GetU32(b, static_cast<size_t>(8 + 4 * k));
    if (k >= count) {
      if (entry != 0) return "table entry " + std::to_string(k) + " beyond the records is not 0";
      continue;
    }
    if (entry != at) return "table entry " + std::to_string(k) + " is " + std::to_string(entry) + ", record begins at " + std::to_string(at);
    MobRecord r;
    r.offset = entry;
    if (b.size() - at < 36) return "record " + std::to_string(k) + " cut short";
    if (b[static_cast<size_t>(at + 15)] != 0) return "record " + std::to_string(k) + ": name field not terminated";
    r.flags = GetU32(b, static_cast<size_t>(at + 16));
    if ((r.flags & ~6u) != 0) return "record " + std::to_string(k) + ": flags " + std::to_string(r.flags);
    const bool uv = r.flags & 2, rgb = r.flags & 4;
    uint64_t p = at + 24 + (rgb ? 4 : 0) + 4;
    if (uv) {
      if (b.size() < p + 16) return "record " + std::to_string(k) + " cut short in its texture name";
      if (b[static_cast<size_t>(p + 15)] != 0) return "record " + std::to_string(k) + ": texture name not terminated";
      p += 16;
    }
    if (b.size() < p + 8) return "record " + std::to_string(k) + " cut short in its counts";
    r.vertices = static_cast<int32_t>(GetU32(b, static_cast<size_t>(p)));
    r.faces = static_cast<int32_t>(GetU32(b, static_cast<size_t>(p + 4)));
    p += 8;
    if (r.vertices < 0 || r.faces < 0) return "record " + std::to_string(k) + ": negative count";
    const uint64_t nv = static_cast<uint64_t>(r.vertices), nt = static_cast<uint64_t>(r.faces);
    const uint64_t arrays = 12 * nv + (uv ? 8 * nv : 0) + (rgb ? 3 * nv : 0) + 12 * nt;
    if (b.size() - p < arrays) return "record " + std::to_string(k) + " arrays cut short";
    const uint64_t facesAt = p + arrays - 12 * nt;
    for (uint64_t i = 0; i < 3 * nt; ++i) {
      const int32_t index = static_cast<int32_t>(GetU32(b, static_cast<size_t>(facesAt + 4 * i)));
      if (index > r.largestIndex) r.largestIndex = index;
      if (i == 0 || index < r.smallestIndex) r.smallestIndex = index;
    }
    at = p + arrays;
    if (records) records->push_back(r);
  }
  if (at != b.size()) return "the file goes on " + std::to_string(b.size() - at) + " bytes past the last record";
  return "";
}

}  // namespace fuzzsupport

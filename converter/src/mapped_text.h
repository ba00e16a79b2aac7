// The input text mapped into memory, read-only: a POSIX and a Windows
// implementation (mapped_text.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace mot2mob {

struct MappedText {
  const char* data = nullptr;  // size bytes; null for an empty text
  std::size_t size = 0;
  void* mapping = nullptr;     // the system's handle of the mapping (Windows)
};

// The size of `file` when it is a regular file; false when it is not.
bool RegularFileSize(std::FILE* file, uint64_t* size);

// The position of `file`'s next read, or -1 when the system cannot tell.
int64_t FilePosition(std::FILE* file);

// Maps the whole of `file` when it is a regular file; false when it is not or
// the system refuses (the caller then reads it as a stream). An empty file
// maps to an empty text.
bool MapText(std::FILE* file, MappedText* text);

// Tells the system that text[begin, end) is not needed again soon, so that the
// pages read so far do not add up to the whole file in the process's resident
// memory. The bytes stay readable. Offsets are rounded inward to pages.
void ReleaseTextRange(const MappedText& text, std::size_t begin, std::size_t end);

void UnmapText(MappedText* text);

}  // namespace mot2mob

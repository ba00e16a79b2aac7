/*
 * Gives the converter its input as one read-only block of memory, through file mappings on Windows
 * and mmap elsewhere, with the same functions in both halves. MapText asks RegularFileSize first,
 * so pipes and devices are turned down before a mapping is tried. What it fills in must go back
 * through UnmapText once the last reader is done. In between, ReleaseTextRange may give back pages
 * already read, which has an effect only in the POSIX half.
 */
#include "mapped_text.h"

#ifdef _WIN32

#include <io.h>
#include <windows.h>

namespace mot2mob {

bool RegularFileSize(std::FILE* file, uint64_t* size) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER bytes;
  if (!GetFileSizeEx(handle, &bytes) || bytes.QuadPart < 0) return false;
  *size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

int64_t FilePosition(std::FILE* file) { return _ftelli64(file); }

bool MapText(std::FILE* file, MappedText* text) {
  *text = MappedText{};
  uint64_t size;
  // A 32-bit process cannot address a file of 5 GiB, so such a size is refused here rather than
  // truncated by the cast below.
  if (!RegularFileSize(file, &size) || size > static_cast<std::size_t>(-1)) return false;
  // Windows refuses to map an empty file; success with null data stands for it.
  if (size == 0) return true;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) {
    CloseHandle(mapping);
    return false;
  }
  text->data = static_cast<const char*>(view);
  text->size = static_cast<std::size_t>(size);
  text->mapping = mapping;
  return true;
}

void ReleaseTextRange(const MappedText&, std::size_t, std::size_t) {
  // The working set is trimmed by the system; nothing to tell it.
}

void UnmapText(MappedText* text) {
  if (text->data != nullptr) UnmapViewOfFile(text->data);
  if (text->mapping != nullptr) CloseHandle(static_cast<HANDLE>(text->mapping));
  *text = MappedText{};
}

}  // namespace mot2mob

#else

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace mot2mob {

bool RegularFileSize(std::FILE* file, uint64_t* size) {
  const int fd = fileno(file);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

int64_t FilePosition(std::FILE* file) { return ftello(file); }

bool MapText(std::FILE* file, MappedText* text) {
  *text = MappedText{};
  uint64_t fileSize;
  if (!RegularFileSize(file, &fileSize) || fileSize > SIZE_MAX) return false;
  // mmap rejects a length of 0.
  if (fileSize == 0) return true;
  const int fd = fileno(file);
  const std::size_t size = static_cast<std::size_t>(fileSize);
  void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return false;
  // Only a hint for read-ahead, so its result is not checked.
  madvise(data, size, MADV_SEQUENTIAL);
  text->data = static_cast<const char*>(data);
  text->size = size;
  return true;
}

void ReleaseTextRange(const MappedText& text, std::size_t begin, std::size_t end) {
  if (text.data == nullptr) return;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t base = reinterpret_cast<uintptr_t>(text.data);
  // Start rounds up and end rounds down, so pages shared with neighbouring text are kept. With
  // 4096-byte pages, offsets 5000 to 13000 release only 8192 to 12288.
  const uintptr_t from = (base + begin + page - 1) / page * page;
  const uintptr_t to = (base + end) / page * page;
  // A range inside one page gives to below from, and the unsigned difference would wrap to a huge
  // length.
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void UnmapText(MappedText* text) {
  if (text->data != nullptr) munmap(const_cast<char*>(text->data), text->size);
  *text = MappedText{};
}

}  // namespace mot2mob

#endif

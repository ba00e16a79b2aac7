// What the units of the memory library share and nobody else sees: the
// platform's calls, the check that reports a failed precondition, the
// library-wide block callbacks and the byte-wise access to memory the library
// lays out itself.
//
// The library threads its lists through memory it lays out itself (a group's
// sentinel is read as a block, images are raw bytes), so it is compiled with
// -fno-strict-aliasing; unaligned data (records, image fields) goes through
// memcpy.
#pragma once

#include "map/map.h"

#include <cstring>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>

#ifdef _WIN32
// Built for Windows itself: the system's calls, and the C runtime's form of
// the assertion report.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cwchar>
namespace platform {
inline void ReportAssertion(const wchar_t* expr, const wchar_t* file, unsigned line) {
  std::fwprintf(stderr, L"Assertion failed: %ls, file %ls, line %u\n", expr, file, line);
}
}  // namespace platform
#define PLATFORM_WIDEN2(x) L##x
#define PLATFORM_WIDEN(x) PLATFORM_WIDEN2(x)
#else
#include "platform/hooks.h"
#include "platform/windows.h"
#endif

// A failed check reports its expression text and evaluates to false, so the
// caller can return its failure value.
#define MAP_ASSERT(cond, text)                                                                 \
  ((cond) ? true                                                                               \
          : (platform::ReportAssertion(PLATFORM_WIDEN(text), L"source/libs/map/map", __LINE__), \
             false))

namespace map_internal {

// Where MAP_MemAlloc takes the blocks of groups without a parent (memgroup.cpp).
extern MAP_BlockAllocCallback g_blockAlloc;
extern MAP_BlockFreeCallback g_blockFree;

inline MemBlock* SentinelOf(MemGroup* group) { return reinterpret_cast<MemBlock*>(&group->Blocks); }

inline uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void WriteU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// List links of nodes that may be unaligned (chunk nodes, whose slots are not
// rounded), read and written byte-wise.
inline void* NextOf(const void* node) {
  void* next;
  std::memcpy(&next, node, sizeof next);
  return next;
}
inline void* PrevOf(const void* node) {
  void* prev;
  std::memcpy(&prev, static_cast<const uint8_t*>(node) + offsetof(DList, Prev), sizeof prev);
  return prev;
}
inline void SetNext(void* node, const void* next) { std::memcpy(node, &next, sizeof next); }
inline void SetPrev(void* node, const void* prev) {
  std::memcpy(static_cast<uint8_t*>(node) + offsetof(DList, Prev), &prev, sizeof prev);
}

inline const uint8_t* KeyDataOf(const Mapper* mapper, const void* record, uint32_t key) {
  return MAP_MappingKeyData(mapper, record, key);
}

// Sets each key's comparison and data offset from `keys` (none: cleared) and
// clears its search state (mapper.cpp).
void InitContexts(Mapper* mapper, const KeyDesc* keys);

}  // namespace map_internal

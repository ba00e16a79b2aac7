// The tracked allocator: every block carries who allocated it and two guard
// packets, and hangs in one live list that each call verifies.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "exp_msk/msk.h"
#include "frame/plugin.h"

namespace exp_msk {

// The first four fields are shared by blocks and the list head.
struct MemLink {
  uint32_t tag;
  uint32_t size;
  // Circular list: an empty list has both head pointers leading back to the head, so linking and
  // unlinking need no special case.
  MemLink* next;
  MemLink* prev;
};

struct MemHeader {
  // Must stay the first member, because the list walkers cast a MemLink pointer straight to its
  // MemHeader.
  MemLink link;
  char name[20];
  int32_t line;
  char startPacket[16];
};
static_assert(sizeof(MemLink) == 24, "list head layout");
static_assert(offsetof(MemHeader, name) == 24 && offsetof(MemHeader, line) == 44 &&
                  offsetof(MemHeader, startPacket) == 48,
              "block header layout");
// MemRelease steps back by the same 64 bytes, and a multiple of 16 keeps the alignment that malloc
// gave the block.
static_assert(sizeof(MemHeader) == 64, "the user area starts 64 bytes into the block");

namespace {

const char kPacket[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

MemLink head;
int initialised = 0;

unsigned long heapRequests = 0;
unsigned long failAt = 0;  // request number (1-based, absolute) that is refused; 0: none

// Refused requests are counted too, so a refusal set by MemSetHeapFailAt hits once and the
// requests after it go through.
void* HeapAlloc(size_t bytes) {
  ++heapRequests;
  if (failAt != 0 && heapRequests == failAt) return nullptr;
  return std::malloc(bytes);
}

unsigned char* UserArea(MemHeader* b) { return reinterpret_cast<unsigned char*>(b) + sizeof(MemHeader); }

unsigned long Low32(const void* p) {
  return static_cast<unsigned long>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}

// The recorded name, at most 19 characters even without a terminator.
std::wstring RecordedName(const MemHeader* b) {
  size_t n = 0;
  while (n < sizeof b->name - 1 && b->name[n]) ++n;
  return platform::FromUtf8(std::string(b->name, n));
}

void ShowFormatted(const wchar_t* format, ...) {
  wchar_t buffer[256];
  va_list args;
  va_start(args, format);
  maxfmt::vformat(buffer, 256, format, args);
  va_end(args);
  ShowExportError(buffer);
}

}  // namespace

// k counts from the next request: after 10 requests, k = 3 refuses request 13, and k = 0 cancels a
// pending refusal.
void MemSetHeapFailAt(unsigned long k) { failAt = k == 0 ? 0 : heapRequests + k; }
unsigned long MemHeapRequests() { return heapRequests; }

void MemInit() {
  if (initialised) return;
  initialised = 1;
  // The walk in MemVfyAll ends on this tag, so no block may carry it.
  head.tag = kMemHeadTag;
  head.size = 0;
  head.next = &head;
  head.prev = &head;
}

// Cuts a source path down to its bare name: "C:\a\mesh.cpp" has start 5 and its last dot at 9,
// which leaves the four characters "mesh". dest needs room for limit characters, the terminator
// included.
void MemSourceName(int limit, char* dest, const char* path) {
  if (!dest || limit <= 0) return;
  if (!path) path = "";
  const size_t len = std::strlen(path);
  size_t start = 0;
  const char* dot = nullptr;
  for (size_t i = 0; i < len; ++i) {
    if (path[i] == '\\' || path[i] == ':') start = i + 1;
    if (path[i] == '.') dot = path + i;
  }
  // `end` is exclusive: the last '.', or the end of the path. A '.' in a directory
  // part, or one that begins the name, leaves the name its full text.
  size_t end = dot ? static_cast<size_t>(dot - path) : len;
  if (end <= start) end = len;
  size_t n = end > start ? end - start : 0;
  if (n >= static_cast<size_t>(limit)) n = static_cast<size_t>(limit) - 1;
  std::memcpy(dest, path + start, n);
  dest[n] = 0;
}

// Restores a damaged packet after reporting it, so the same damage is not shown again on every
// later call. The end packet is found through link.size, so the tag must have been checked first.
void MemCheckPackets(MemHeader* b) {
  if (std::memcmp(b->startPacket, kPacket, 16) != 0) {
    ShowFormatted(L"Crpt strt pkt sz/ad %lu/%lX from %s line %d", static_cast<unsigned long>(b->link.size),
                  Low32(UserArea(b)), RecordedName(b).c_str(), static_cast<int>(b->line));
    std::memcpy(b->startPacket, kPacket, 16);
  }
  unsigned char* end = UserArea(b) + b->link.size;
  if (std::memcmp(end, kPacket, 16) != 0) {
    ShowFormatted(L"Crpt end pkt sz/ad %lu/%lX from %s line %d", static_cast<unsigned long>(b->link.size),
                  Low32(UserArea(b)), RecordedName(b).c_str(), static_cast<int>(b->line));
    std::memcpy(end, kPacket, 16);
  }
}

// Returns 1 for a live tag even if packets had to be restored. With any other tag the packets are
// left alone, since the size field may be damaged too.
int MemVfy(MemHeader* b) {
  if (b->link.tag == kMemLiveTag || b->link.tag == kMemLiveTag2) {
    MemCheckPackets(b);
    return 1;
  }
  ShowFormatted(L"MemVfy: Bad magic %lX from %s line %d", Low32(UserArea(b)), RecordedName(b).c_str(),
                static_cast<int>(b->line));
  return 0;
}

void MemVfyAll() {
  if (!initialised) return;
  // Stops at the first bad block, because its next pointer may be damaged as well.
  for (MemLink* p = head.next; p->tag != kMemHeadTag; p = p->next)
    if (!MemVfy(reinterpret_cast<MemHeader*>(p))) break;
}

void* MemAlloc(uint32_t size, const char* file, int line) {
  if (!initialised) MemInit();
  MemVfyAll();
  if (size == 0) return nullptr;
  // The bookkeeping must not wrap the 32-bit block size around.
  if (size > UINT32_MAX - kMemOverhead) return nullptr;
  auto* b = static_cast<MemHeader*>(HeapAlloc(static_cast<size_t>(size) + kMemOverhead));
  if (!b) return nullptr;
  b->link.tag = kMemLiveTag;
  b->link.size = size;
  MemSourceName(20, b->name, file);
  b->line = line;
  // Linking at the tail keeps the list in allocation order, which is also the order of the leak
  // report.
  b->link.next = &head;
  b->link.prev = head.prev;
  head.prev->next = &b->link;
  head.prev = &b->link;
  std::memcpy(b->startPacket, kPacket, 16);
  // The end packet sits directly behind the requested bytes, aligned or not, so writing one byte
  // too many already hits it.
  std::memcpy(UserArea(b) + size, kPacket, 16);
  return UserArea(b);
}

void MemRelease(void* p, const char*, int) {
  if (!initialised) MemInit();
  if (!p) return;
  MemVfyAll();
  auto* b = reinterpret_cast<MemHeader*>(static_cast<unsigned char*>(p) - sizeof(MemHeader));
  // A block with a bad tag is neither unlinked nor freed: its link pointers cannot be relied on
  // for the two writes below.
  if (!MemVfy(b)) return;
  b->link.prev->next = b->link.next;
  b->link.next->prev = b->link.prev;
  b->link.tag = kMemFreedTag;
  std::free(b);
}

void MemReportUnfreed(FILE* stream) {
  if (!initialised || !stream) return;
  MemVfyAll();
  for (MemLink* p = head.next; p != &head; p = p->next) {
    auto* b = reinterpret_cast<MemHeader*>(p);
    std::fprintf(stream, "Unfreed Memory size %lu at %lX from MemAlloc in %s at line %d",
                 static_cast<unsigned long>(b->link.size), Low32(UserArea(b)),
                 platform::ToUtf8(RecordedName(b)).c_str(), static_cast<int>(b->line));
  }
}

}  // namespace exp_msk

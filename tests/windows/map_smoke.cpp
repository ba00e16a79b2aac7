// The memory library as built for Windows, run under Wine by
// mot2mob_wine_test.py: a memory group, a chunk pool, the image of a new group
// byte for byte and its adoption at another address, and a failed check
// reported in the C runtime's form. Prints one line per failed check; exit
// status 0 when all passed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "map/map.h"

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAIL %s\n", what);
    ++g_failures;
  }
}

// The image of a new top-level group, worked out from the image layout.
const unsigned char kNewGroupImage[56] = {
    56, 0, 0, 0,              // image size: 8 + TotalSize 48
    8,  0, 0, 0,              // the group header's copy starts at 8
    32, 0, 0, 0, 0, 0, 0, 0,  // header Next: the copy's Blocks sentinel, 8 + 24
    48, 0, 0, 0,              // header Size
    0,  0, 0, 0,              // header Flags: owned bit cleared
    0,  0, 0, 0, 0, 0, 0, 0,  // Parent: outside the group
    8,  0, 0, 0, 0, 0, 0, 0,  // Blocks.Next: the header's copy
    48, 0, 0, 0,              // TotalSize
    1,  0, 0, 0,              // Count
    8,  0, 0, 0, 0, 0, 0, 0,  // Base: the group itself
};

}  // namespace

int main() {
  MemGroup* g = MAP_MemGroupCreate(nullptr, nullptr);
  Check(g != nullptr, "a new group");
  if (g == nullptr) return 1;

  void* block = MAP_MemAlloc(g, 100, 1);
  Check(block != nullptr && (reinterpret_cast<uintptr_t>(block) & 15) == 0, "a 16-byte aligned block");
  Check(g->Blocks.Count == 2, "the block joins the group");
  MAP_MemFree(g, block);
  Check(g->Blocks.Count == 1 && g->Blocks.TotalSize == 48, "the block is given back");

  ChunkPool* pool = MAP_ChunkPoolCreate(g, 4, 24);
  Check(pool != nullptr, "a chunk pool");
  if (pool != nullptr) {
    void* a = MAP_ChunkAlloc(pool);
    void* b = MAP_ChunkAlloc(pool);
    Check(a != nullptr && b != nullptr && a != b, "two distinct chunks");
    Check(MAP_ChunkFree(a, pool) == 1 && MAP_ChunkFree(b, pool) == 1, "chunks given back");
    MAP_ChunkPoolDestroy(pool);
  }
  MAP_MemGroupDestroy(g);

  MemGroup* fresh = MAP_MemGroupCreate(nullptr, nullptr);
  Relocator* r = fresh != nullptr ? MAP_RelocatorCreate(fresh) : nullptr;
  Check(r != nullptr, "a relocator");
  if (r != nullptr) {
    Check(std::memcmp(MAP_RelocatorGetImage(r), kNewGroupImage, sizeof kNewGroupImage) == 0,
          "the image of a new group");
    MAP_RelocatorDestroy(r);
  }
  if (fresh != nullptr) MAP_MemGroupDestroy(fresh);

  // Adopted at an address that is 8-byte but not 16-byte aligned.
  std::vector<uint64_t> store(sizeof kNewGroupImage / 8 + 3);
  unsigned char* at = reinterpret_cast<unsigned char*>(store.data());
  if ((reinterpret_cast<uintptr_t>(at) & 15) == 0) at += 8;
  std::memcpy(at, kNewGroupImage, sizeof kNewGroupImage);
  MemGroup* adopted = MAP_MemGroupCreate(nullptr, at);
  Check(reinterpret_cast<unsigned char*>(adopted) == at + 8, "the adopted group lies in the image");
  if (adopted != nullptr) {
    Check(adopted->Blocks.Count == 1 && adopted->Blocks.TotalSize == 48, "the adopted group's counts");
    Check(MAP_MemGroupGetBase(adopted) == adopted, "the adopted group's base");
    MAP_MemGroupDestroy(adopted);
  }

  // A failed check goes to standard error; the script reads it there.
  Check(MAP_MemGroupGetBase(nullptr) == nullptr, "a failed check returns the failure value");
  std::fflush(stderr);
  return g_failures == 0 ? 0 : 1;
}

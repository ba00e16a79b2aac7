// mot2mob with the k-th block of the reader refused, for every k of a small
// conversion: exit status 6, "No memory for LABEL (N bytes)" and the error line
// naming the sub-object's line, an existing output left as it was, no
// temporary file left behind, and every block given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "converter/mot2mob.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

int Mot2MobMain(int argc, char** argv);

namespace {

using namespace mot2mob;

namespace fs = std::filesystem;

struct Heap {
  unsigned long requests = 0;
  unsigned long failAt = 0;
  std::set<void*> live;
};
Heap g_heap;

void* Alloc(std::size_t bytes) {
  if (++g_heap.requests == g_heap.failAt) return nullptr;
  void* p = std::calloc(1, bytes);
  g_heap.live.insert(p);
  return p;
}
void Release(void* p) {
  g_heap.live.erase(p);
  std::free(p);
}
const MotHeapHooks kHooks = {Alloc, Release};

// Runs the program on `base` with its standard error in a file.
int RunMot2Mob(const std::string& base, std::string* err) {
  const fs::path errFile = fs::path(base).parent_path() / "stderr.txt";
  std::fflush(stderr);
  const int saved = dup(2);
  std::FILE* f = std::fopen(errFile.c_str(), "w");
  dup2(fileno(f), 2);
  std::string arg = base;
  char name[] = "mot2mob";
  char* argv[] = {name, arg.data(), nullptr};
  const int status = Mot2MobMain(2, argv);
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(f);
  *err = test_support::ReadFile(errFile);
  fs::remove(errFile);
  return status;
}

// Two sub-objects: the first with texture coordinates and colours (3 vertices,
// 1 face), the second plain (2 vertices, 1 face). Their sub-object lines are
// lines 3 and 10.
const char kText[] =
    "# Objects: 2\n"
    "NodeName: Rock\n"
    "SObj: MID 0, Verts 3, Faces 1\n"
    "Material 0.0000 1 0.5000 0 rock ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)\n"
    "\t0 0 0\t0.25 0.75\tFF8000\n"
    "\t1 0 0\t1 0\t00FF00\n"
    "\t0 1 0\t0 1\t0000FF\n"
    ";MinMax: 0 0 0\t1 1 0\n"
    "  0   1   2\n"
    "SObj: MID 1, Verts 2, Faces 1\n"
    "Material 0.0000 0 0.0000 0 plain ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)\n"
    "\t1 1 1\n"
    "\t2 2 2\n"
    "  0   1   1\n";

TEST(Mot2MobAllocFailure, EveryBlockOfAConversionCanBeRefused) {
  const test_support::TempDir tmp("alloc-mot2mob");
  const fs::path dir = tmp.path();
  const std::string base = (dir / "rock").string();
  std::ofstream(base + ".mot", std::ios::binary) << kText;
  const std::string input = base + ".mot";

  // The blocks in the reader's order: per sub-object the record, positions,
  // faces, then texture coordinates and colours where the material line asks.
  const std::string record = std::to_string(sizeof(ParsedObject));
  struct Expect {
    const char* label;
    std::string bytes;
    int line;
    std::string message;
  };
  const Expect table[] = {
      {"obj", record, 3, "out of memory for the sub-object record"},
      {"objp3d", "36", 3, "out of memory: Verts 3 needs 36 bytes for objp3d"},
      {"objtri", "12", 3, "out of memory: Faces 1 needs 12 bytes for objtri"},
      {"objuv", "24", 3, "out of memory: Verts 3 needs 24 bytes for objuv"},
      {"objrgb", "9", 3, "out of memory: Verts 3 needs 9 bytes for objrgb"},
      {"obj", record, 10, "out of memory for the sub-object record"},
      {"objp3d", "24", 10, "out of memory: Verts 2 needs 24 bytes for objp3d"},
      {"objtri", "12", 10, "out of memory: Faces 1 needs 12 bytes for objtri"},
  };

  SetMotHeapHooks(&kHooks);
  std::string err;
  const std::string old = "an earlier output";
  for (size_t i = 0; i < std::size(table); ++i) {
    const Expect& e = table[i];
    SCOPED_TRACE(std::to_string(i + 1) + ": " + e.label);
    std::ofstream(base + ".mob", std::ios::binary) << old;
    g_heap = Heap{};
    g_heap.failAt = i + 1;
    EXPECT_EQ(RunMot2Mob(base, &err), 6);
    EXPECT_EQ(err, std::string("No memory for ") + e.label + " (" + e.bytes + " bytes)\nError: " + input + ":" +
                       std::to_string(e.line) + ": " + e.message + "\n");
    EXPECT_TRUE(g_heap.live.empty());
    EXPECT_EQ(test_support::ReadFile(base + ".mob"), old);  // a failed run loses nothing
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no temporary file left
  }
  // The table holds every block: one more and the conversion goes through.
  g_heap = Heap{};
  g_heap.failAt = std::size(table) + 1;
  EXPECT_EQ(RunMot2Mob(base, &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(g_heap.requests, std::size(table));
  EXPECT_TRUE(g_heap.live.empty());
  EXPECT_NE(test_support::ReadFile(base + ".mob"), old);
  SetMotHeapHooks(nullptr);
}

}  // namespace

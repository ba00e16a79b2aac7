// What an export wrote, counted from the bytes of its first output as the
// exporter writes them: the format readers in their counts-only mode take the
// bytes from the platform's output observer, so nothing is read back from the
// disk. Counts objects (nodes with at least one sub-object), sub-objects,
// vertices and triangles, per object and in total, of an object text file
// (.mot) or an MSK file (.MSK), told apart by the output's extension.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

struct ObjectStats {
  std::string name;
  uint64_t subObjects = 0, vertices = 0, triangles = 0;
};

struct OutputStats {
  bool recognised = false;  // a .mot or .MSK output that begins as its format does
  std::vector<ObjectStats> objects;  // in file order
  uint64_t subObjects = 0, vertices = 0, triangles = 0;
};

// While it lives, counts the first output that the platform's current run
// opens (one counter at a time: it is the run's output observer). An output
// that is not written front to back (one that seeks back) is not recognised.
class WrittenCounter {
 public:
  WrittenCounter();
  ~WrittenCounter();
  WrittenCounter(const WrittenCounter&) = delete;
  WrittenCounter& operator=(const WrittenCounter&) = delete;

  // What was counted: once, after the run's outputs are committed.
  OutputStats Finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace host

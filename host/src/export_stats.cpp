/*
 * Supplies the figures reported beside an export's messages: elapsed time on the steady clock,
 * peak memory from getrusage, the leaf materials that mesh nodes reach, and file sizes on disk.
 * The functions share no state.
 */
#include "export_stats.h"

#include <sys/resource.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace host {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

uint64_t PeakMemoryBytes() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024u;  // kilobytes on Linux
}

uint64_t CountMaterials(const SceneData& scene) {
  std::set<int> visited;
  uint64_t leaves = 0;
  std::vector<int> todo;
  for (const NodeData& n : scene.nodes)
    if (n.kind == NodeData::Kind::Mesh && n.material >= 0) todo.push_back(n.material);
  while (!todo.empty()) {
    int m = todo.back();
    todo.pop_back();
    // A material reached twice, through two nodes or two parents, counts once; the visited set
    // also ends a walk round a cycle.
    if (m < 0 || !visited.insert(m).second) continue;
    const MaterialData& material = scene.materials[static_cast<size_t>(m)];
    // Slots {3, -1, 4} make a container, which is not counted itself; slots that are all -1 leave
    // a leaf.
    bool container = false;
    for (int sub : material.subMaterials)
      if (sub >= 0) todo.push_back(sub), container = true;
    if (!container) leaves += 1;
  }
  return leaves;
}

uint64_t BytesWritten(const std::vector<std::string>& files) {
  uint64_t bytes = 0;
  for (const std::string& f : files) {
    std::error_code ec;
    auto size = fs::is_regular_file(f, ec) ? fs::file_size(f, ec) : 0;
    // A file that is missing, not regular or unreadable in size adds nothing.
    if (!ec) bytes += size;
  }
  return bytes;
}

}  // namespace host

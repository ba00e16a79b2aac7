#include "written_counts.h"

#include <exception>
#include <optional>

#include "formats/formats.h"
#include "platform/hooks.h"

namespace host {

struct WrittenCounter::State {
  bool opened = false;    // the first output has been seen
  bool counted = false;   // ... and it is one of the counted formats
  uint64_t next = 0;      // where its next bytes must go to be counted
  std::optional<formats::Format> format;
  std::optional<formats::TextReader> reader;

  void Written(size_t output, const std::string& path, uint64_t offset, std::string_view bytes) {
    if (output != 0) return;
    if (!opened) {
      opened = true;
      format = formats::FormatFromPath(path);
      if (format && *format != formats::Format::Mob) {
        formats::ReadOptions options;
        options.countsOnly = true;
        options.maxFindings = 0;  // only the counts are wanted
        reader.emplace(*format, options);
        counted = true;
      }
    }
    if (!counted) return;
    if (offset != next) {  // rewritten in place: what the file holds is no longer what came in order
      counted = false;
      reader.reset();
      return;
    }
    try {
      reader->Feed(bytes);
    } catch (const std::exception&) {  // out of memory: the counts are not known
      counted = false;
      reader.reset();
      return;
    }
    next += bytes.size();
  }
};

WrittenCounter::WrittenCounter() : state_(std::make_unique<State>()) {
  State* s = state_.get();
  platform::SetOutputBytesObserver(
      [s](size_t output, const std::string& path, uint64_t offset, std::string_view bytes) { s->Written(output, path, offset, bytes); });
}

WrittenCounter::~WrittenCounter() { platform::SetOutputBytesObserver({}); }

OutputStats WrittenCounter::Finish() {
  OutputStats stats;
  if (!state_->counted) return stats;
  state_->counted = false;
  formats::Model model;
  try {
    model = state_->reader->Finish();
  } catch (const std::exception&) {
    return stats;
  }
  stats.recognised = model.header;
  // An object per node (.mot: per node-name line, .MSK: per max object) with
  // at least one sub-object, in the order of their first sub-objects.
  const bool mot = model.format == formats::Format::Mot;
  std::vector<size_t> entry_of;  // .MSK: max object -> index in stats.objects + 1
  int64_t last_node = -2;
  for (const formats::Mesh& mesh : model.meshes) {
    ObjectStats* object = nullptr;
    if (mot) {
      if (stats.objects.empty() || mesh.node != last_node) {
        last_node = mesh.node;
        stats.objects.push_back({mesh.node >= 0 ? model.nodes[static_cast<size_t>(mesh.node)] : std::string(), 0, 0, 0});
      }
      object = &stats.objects.back();
    } else {
      const size_t max = static_cast<size_t>(mesh.maxObject);
      if (entry_of.size() <= max) entry_of.resize(max + 1, 0);
      if (entry_of[max] == 0) {
        stats.objects.push_back({mesh.name, 0, 0, 0});
        entry_of[max] = stats.objects.size();
      }
      object = &stats.objects[entry_of[max] - 1];
    }
    object->subObjects += 1;
    object->vertices += mesh.vertexCount;
    object->triangles += mesh.faceCount;
    stats.subObjects += 1;
    stats.vertices += mesh.vertexCount;
    stats.triangles += mesh.faceCount;
  }
  return stats;
}

}  // namespace host

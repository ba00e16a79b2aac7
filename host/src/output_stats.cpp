/*
 * Reads an exporter's text output line by line and adds up its sub-objects, vertices and
 * triangles. The first known header line fixes the form, the "# Objects:" line opens the body, and
 * from there a node name line sets the name under which the following sub-object lines are
 * counted.
 */
#include "output_stats.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace host {
namespace {

// rfind from position 0 can match at the start alone, so the rest of the line is not searched.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Counts are written with %d; anything else is taken as 0.
uint64_t Count(long long v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

}  // namespace

OutputStats ScanOutput(const std::string& path) {
  OutputStats stats;
  // A FIFO or device written through is not read back (it would wait or not end).
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return stats;
  std::ifstream in(path, std::ios::binary);
  if (!in) return stats;
  enum class Form { Unknown, Mot, Msk } form = Form::Unknown;
  bool body = false;  // past the "# Objects:" line
  std::string name;
  // Starts true so that a sub-object line ahead of the first node name opens no entry through this
  // flag; the empty-list test below does that.
  bool nameUsed = true;  // the current node name has an object entry already
  std::map<long long, size_t> mskObjects;  // MaxObjIndex -> entry
  // Sub-objects met before a MaxObjIndex line share the entry of index -1.
  long long mskIndex = -1;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (form == Form::Unknown) {
      if (StartsWith(line, "MSKVersion")) form = Form::Msk;
      else if (StartsWith(line, "# Objects:")) form = Form::Mot, body = true;
      continue;
    }
    if (!body) {
      body = StartsWith(line, "# Objects:");
      continue;
    }
    if (StartsWith(line, "NodeName: ")) {
      name = line.substr(10);
      if (form == Form::Msk && name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
      nameUsed = false;
      continue;
    }
    long long mid = 0, verts = 0, faces = 0;
    ObjectStats* object = nullptr;
    if (form == Form::Mot && std::sscanf(line.c_str(), "SObj: MID %lld, Verts %lld, Faces %lld", &mid, &verts, &faces) == 3) {
      // The entry is made at a node's first sub-object, so nodes without one are not listed.
      if (!nameUsed) stats.objects.push_back({name, 0, 0, 0});
      if (stats.objects.empty()) stats.objects.push_back({"", 0, 0, 0});
      nameUsed = true;
      object = &stats.objects.back();
    } else if (form == Form::Msk && std::sscanf(line.c_str(), "MaxObjIndex: %lld", &mskIndex) == 1) {
      continue;
    } else if (form == Form::Msk && std::sscanf(line.c_str(), "SObj: Verts %lld, Faces %lld", &verts, &faces) == 2) {
      // A new index maps to the position about to be filled; a known one returns to its entry,
      // even when other objects came between.
      auto [it, added] = mskObjects.try_emplace(mskIndex, stats.objects.size());
      if (added) stats.objects.push_back({name, 0, 0, 0});
      object = &stats.objects[it->second];
    } else {
      continue;
    }
    object->subObjects += 1;
    object->vertices += Count(verts);
    object->triangles += Count(faces);
    stats.subObjects += 1;
    stats.vertices += Count(verts);
    stats.triangles += Count(faces);
  }
  stats.recognised = form != Form::Unknown;
  return stats;
}

}  // namespace host

// The figures of an export job beside the messages: times, peak memory, the
// scene's material count and the bytes written (what the outputs hold is
// counted as they are written, written_counts.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/scene_model.h"

namespace host {

double SecondsSince(std::chrono::steady_clock::time_point start);

// The process's peak resident size so far, in bytes (0 when unknown).
uint64_t PeakMemoryBytes();

// Distinct materials of the mesh nodes: those without sub-materials, reached
// through the trees.
uint64_t CountMaterials(const SceneData& scene);

// The sizes of the regular files among `files`, added up.
uint64_t BytesWritten(const std::vector<std::string>& files);

}  // namespace host

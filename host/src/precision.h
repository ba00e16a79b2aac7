// What the object text's two decimals do to a scene: positions are written
// as "%8.2f" of the node-transformed vertex, so small objects lose their
// shape. Worked out from the scene the exporter is handed, with the transform
// it applies; nothing of the export changes.
#pragma once

#include <string>
#include <vector>

#include "host/scene_model.h"

namespace host {

// A vertex counts as moved when rounding moves it by more than this share of
// its object's size (the diagonal of its bounding box).
inline constexpr double kMovedShare = 0.01;

struct PrecisionLoss {
  std::string node;
  size_t triangles = 0;   // written: faces of material IDs 0 to 31
  size_t degenerate = 0;  // with area before rounding, none after
  size_t vertices = 0, moved = 0;
  double size = 0;        // of the object, in output units
  double scale = 0;       // the smallest power of ten (up to 10^6) that loses nothing; 0 when none does
};

// One entry per visible mesh node that loses triangles or moves vertices.
std::vector<PrecisionLoss> TwoDecimalLosses(const SceneData& scene);

// "node 'bunny': the object text keeps two decimals: ..."; the scale it
// suggests is the whole factor, the one the export ran with (`scale`, the
// --scale given) times the one found. A native scene (`native`) takes no
// --scale: it is told to be made larger itself.
std::string PrecisionWarning(const PrecisionLoss& loss, double scale = 1, bool native = false);

}  // namespace host

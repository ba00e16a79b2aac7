// The split by texture coordinates as a literal linear scan: for a corner whose
// texture coordinates differ from its vertex's entry, the list is searched from
// position 0 upward for the first assigned entry with the same position and the
// corner's u and v. Quadratic in a sub-object's size; kept as the reference
// that the exporter's hashed SplitByTexture must match exactly.
#pragma once

#include "exp_mot/exp_mot.h"

namespace bench_exp_mot {

using namespace exp_mot;

inline bool LiteralSplitByTexture(Mesh& mesh, int g, const int* localIndex, VertexList& list, int* corners) {
  for (int f = 0; f < mesh.getNumFaces(); ++f) {
    if (mesh.getFaceMtlIndex(f) != g) continue;
    for (int k = 0; k < 3; ++k) {
      const int e = localIndex[mesh.faces[f].v[k]];
      const UVVert& tv = mesh.tVerts[mesh.tvFace[f].t[k]];
      int use = -1;
      if (!list.v[e].assigned) {
        list.v[e].assigned = 1;
        list.v[e].uvw[0] = tv.x, list.v[e].uvw[1] = tv.y, list.v[e].uvw[2] = tv.z;
        use = e;
      } else if (list.v[e].uvw[0] == tv.x && list.v[e].uvw[1] == tv.y) {
        use = e;
      } else {
        const ExportVertex entry = list.v[e];
        for (int j = 0; j < list.length; ++j) {
          const ExportVertex& c = list.v[j];
          if (c.assigned && c.pos[0] == entry.pos[0] && c.pos[1] == entry.pos[1] && c.pos[2] == entry.pos[2] &&
              c.uvw[0] == tv.x && c.uvw[1] == tv.y) {
            use = j;
            break;
          }
        }
        if (use < 0) {
          ExportVertex added{{entry.pos[0], entry.pos[1], entry.pos[2]}, {tv.x, tv.y, tv.z}, 1};
          if (!AppendExportVertex(list, added)) return false;
          use = list.length - 1;
        }
      }
      corners[3 * f + k] = use;
    }
  }
  return true;
}

}  // namespace bench_exp_mot

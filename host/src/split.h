// Splitting meshes that an output format cannot hold in one object.
//
// The .MSK format indexes vertices, faces and vertex normals of an object with
// 16 bits, so a node with more than 65535 of any of them cannot be exported
// whole. Whether a node fits is decided by what the exporter will write: its
// vertices and faces, and only when vertex normals are written its normal
// groups, counted exactly as the exporter builds them; a node that fits is
// left as it is, so that a scene that fits exports as the exporter alone
// would export it. SplitLargeMeshes cuts a node that does not fit along faces
// into parts that fit, each a node of its own: the first keeps the node's
// name, place and children; part k (k = 2, 3, ...) is a new node named
// "<name>#k", placed right after it among the same parent's children (or the
// roots), with the same kind, hidden state, wire colour, transform and
// material. Faces keep their vertex positions, texture and colour vertices,
// smoothing groups and material IDs; every face lands in exactly one part,
// and a part's faces keep their original order. Parts are grown face by face
// across shared vertices, so that neighbouring faces stay together, and small
// parts are merged into neighbours while the exporter takes the two whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/scene_model.h"

namespace host {

struct SplitLimits {
  uint32_t vertices = 0;  // most vertices of one part
  uint32_t faces = 0;     // most faces of one part
  uint32_t normals = 0;   // most distinct vertex normals of one part
  // Most face corners in one normal group (counted in 16 bits); parts are
  // grown with the corners on one vertex, which bound it.
  uint32_t cornersPerVertex = 0;
  // Whether the exporter writes vertex normals: without them only vertices
  // and faces count.
  bool normalsWritten = true;
};

// The limits of the format an exporter writes, by the output's extension
// (case-insensitive, without the dot): "msk" has 65535 of each. Nothing when
// the format holds meshes of any size.
std::optional<SplitLimits> SplitLimitsFor(const std::string& extension);

// Whether the mesh fits the limits as it is, as the exporter counts: all of
// its vertices, its faces, and with normals written its normal groups (no
// group of more corners, no more distinct face lists, than the limits).
bool MeshFits(const MeshData& mesh, const SplitLimits& limits);

// The faces of each part, in order, each list ascending; one part holding
// every face when the mesh fits.
std::vector<std::vector<uint32_t>> PartitionFaces(const MeshData& mesh, const SplitLimits& limits);

// The mesh of the given faces: only the vertices, texture and colour vertices
// they use, numbered in order of first use.
MeshData ExtractFaces(const MeshData& mesh, const std::vector<uint32_t>& faces);

struct SplitNode {
  std::wstring name;  // the node's name before splitting
  size_t parts = 0;
  size_t vertices = 0, faces = 0;  // of the whole mesh
};

// Splits every mesh node whose mesh does not fit; returns one entry per split
// node, in node order. A mesh shared by several nodes is split once and its
// parts are shared the same way. The scene must be valid and stays valid.
std::vector<SplitNode> SplitLargeMeshes(SceneData& scene, const SplitLimits& limits);

}  // namespace host

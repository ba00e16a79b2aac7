// The "info" listing of a scene: node tree, meshes, materials and maps.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "host/scene_model.h"

namespace host {

// The listing, closed by the totals over the mesh nodes and their world-space
// bounding box. `unit` and `upAxis`: what an interchange file states
// (LoadResult::unit, upAxis); not shown when `upAxis` is empty.
void PrintSceneInfo(const SceneData& scene, const std::string& file, FILE* out, const std::string& unit = {},
                    const std::string& upAxis = {});

// The statistics as JSON (`info --json`): totals, bounding box (null without
// vertices), per-mesh counts with the nodes that use each mesh.
nlohmann::ordered_json SceneInfoJson(const SceneData& scene, const std::string& file);

}  // namespace host

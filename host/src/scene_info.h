// The "info" listing of a scene: node tree, meshes, materials and maps.
#pragma once

#include <cstdio>
#include <string>

#include "host/scene_model.h"

namespace host {

void PrintSceneInfo(const SceneData& scene, const std::string& file, FILE* out);

}  // namespace host

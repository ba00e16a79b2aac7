// The object material description: one comment line per material of a node's
// material tree (pre-order), and the node's standard materials in the material
// table, which the mesh export assigns to sub-objects by material ID.
#include <string>
#include <utility>
#include <vector>

#include "format_facts/object_text.h"
#include "exp_mot/exp_mot.h"
#include "platform/hooks.h"

namespace exp_mot {

namespace {

// Requirement flags the table reads.
constexpr ULONG kReqTransparency = 0x8;  // with kReqMap2: the transparency code is kept
constexpr ULONG kReqMap1 = 0x10;
constexpr ULONG kReqMap2 = 0x10000;

int TransparencyCode(int hostType) {
  switch (hostType) {
    case TRANSP_SUBTRACTIVE: return 2;
    case TRANSP_ADDITIVE: return 1;
    case TRANSP_FILTER: return 3;
    default: return 0;
  }
}

}  // namespace

void DescribeNodeMaterials(INode* node, TimeValue time) {
  ObjectExportRun.materials.length = 0;
  ObjectState os = node->EvalWorldState(time);
  if (!os.obj || !os.obj->CanConvertToType(triObjectClassID)) return;
  Mtl* material = node->GetMtl();
  if (!material) {
    MOT_WRITE(MOT_FMT_NODE_COLOUR, static_cast<unsigned>(node->GetWireColor()));
    return;
  }
  ObjectExportRun.blend = 0.0f;
  WalkMaterialTree(0, material);
}

// Pre-order: a material before its sub-materials, sub-materials in index order.
// The walk keeps its own stack, so a deep material tree cannot exhaust the
// thread's stack.
void WalkMaterialTree(int depth, Mtl* material) {
  std::vector<std::pair<int, Mtl*>> pending;
  pending.emplace_back(depth, material);
  while (!pending.empty()) {
    auto [d, m] = pending.back();
    pending.pop_back();
    if (!m) continue;
    int subs = m->NumSubMtls();
    DescribeMaterial(d, m);
    for (int i = subs - 1; i >= 0; --i) pending.emplace_back(d + 1, m->GetSubMtl(i));
  }
}

void DescribeMaterial(int depth, Mtl* material) {
  const TimeValue time = ObjectExportRun.time;
  MSTR className;
  material->GetClassName(className);
  MSTR name = material->GetName();
  std::wstring textureName = name.str();
  std::wstring textureFile;
  float falloff = 0;
  int transparency = 0;

  const Class_ID id = material->ClassID();
  const bool standard = id == STANDARD_MATERIAL_CLASS_ID;
  if (standard) {
    auto* std = static_cast<StdMat*>(material);
    falloff = std->GetOpacFalloff(time);
    transparency = TransparencyCode(std->GetTransparencyType());
  } else if (id == BLEND_MATERIAL_CLASS_ID) {
    // A blend without its parameter block leaves the current blend value as it was.
    if (IParamBlock2* block = material->GetParamBlock(0)) {
      float value = 0;
      Interval valid = FOREVER;
      if (block->GetValue(0, time, value, valid)) ObjectExportRun.blend = value;
    }
  }

  const ULONG requirements = material->Requirements(0);

  for (int i = 0, n = material->NumSubTexmaps(); i < n; ++i) {
    Texmap* map = material->GetSubTexmap(i);
    if (!map || map->ClassID() != BITMAP_TEXTURE_CLASS_ID) continue;
    auto* bitmap = static_cast<BitmapTex*>(map);
    textureName = bitmap->GetName().str();
    textureFile = bitmap->GetMapName();
    break;
  }

  MOT_WRITE(MOT_FMT_MATERIAL_TREE, MotText(className.str()).c_str(), depth, MotText(textureName).c_str(),
            MotText(textureFile).c_str(),
            static_cast<double>(falloff), static_cast<unsigned>(requirements), transparency);

  ObjectMaterialTable& table = ObjectExportRun.materials;
  if (!standard || table.length >= kObjectMaterialSlots) return;
  ObjectMaterialEntry& e = table.entries[table.length++];
  e.depth = depth;
  e.name = textureName;
  e.textureFile = textureFile;
  e.falloff = falloff;
  e.blend = ObjectExportRun.blend;
  e.map1 = (requirements & kReqMap1) ? 1 : 0;
  e.map2 = (requirements & kReqMap2) ? 1 : 0;
  e.transparency = (requirements & (kReqTransparency | kReqMap2)) ? transparency : 0;
}

}  // namespace exp_mot

// The material pass: one comment line per material of a node's tree, one
// MaterialRecord per standard material.
#include <string>

#include "exp_msk/msk.h"
#include "frame/plugin.h"

namespace exp_msk {

namespace {

// Host transparency type to transparency mode.
int TransparencyMode(int type) {
  switch (type) {
    case 0: return 2;
    case 1: return 1;
    case 2: return 3;
    default: return 0;
  }
}

// Gives null both for an empty slot and for a map of another class, so callers pass over the two
// alike. The class test is what makes the cast valid.
BitmapTex* AsBitmap(Texmap* map) {
  if (!map || map->ClassID() != BITMAP_TEXTURE_CLASS_ID) return nullptr;
  return static_cast<BitmapTex*>(map);
}

uint32_t PackColour(const float c[3]) {
  return PackMaterialColour(TruncToInt(c[0]), TruncToInt(c[1]), TruncToInt(c[2]), 0);
}

}  // namespace

// Empties the table before any return, so a node without a mesh or material keeps no records of
// the node before it. ExportNodeMesh then falls back to its empty record.
void CollectMaterials(INode* node, TimeValue t) {
  ExportRun.vertexColourMaterial = 0;
  ExportRun.materials.count = 0;
  if (!node) return;
  ObjectState os = node->EvalWorldState(t);
  if (!os.obj || !os.obj->CanConvertToType(triObjectClassID)) return;
  Mtl* mtl = node->GetMtl();
  if (!mtl) {
    std::fprintf(ExportRun.out, ";MaterialColor %X\n", static_cast<unsigned>(node->GetWireColor()));
    return;
  }
  ExportRun.blendAmount = 0.0f;
  VisitMaterial(0, mtl);
}

// Visits a parent before its children, in sub-material order. This order gives each standard
// material its table index, and ExportNodeMesh uses a face's material identifier as that index. A
// parent that is not standard takes no index, so its first standard child can be record 0.
void VisitMaterial(int depth, Mtl* mtl) {
  // The host refuses material trees with cycles, so the depth is bounded by the tree.
  if (!mtl) return;
  const int n = mtl->NumSubMtls();
  // Must run before the children: a blend material stores its amount in ExportRun here, and
  // standard materials visited later copy it into their record.
  RecordMaterial(depth, mtl);
  for (int i = 0; i < n; ++i) VisitMaterial(depth + 1, mtl->GetSubMtl(i));
}

void RecordMaterial(int depth, Mtl* mtl) {
  const TimeValue t = ExportRun.time;
  MSTR className;
  mtl->GetClassName(className);
  MSTR name = mtl->GetName();
  MaterialRecord r;  // empty names and files, mode 0, no bump map, map 9 off, falloff 0
  float strength = 0;
  const bool standard = mtl->ClassID() == STANDARD_MATERIAL_CLASS_ID;
  if (standard) {
    auto* sm = static_cast<StdMat*>(mtl);
    r.falloff = sm->GetOpacFalloff(t);
    r.transMode = TransparencyMode(sm->GetTransparencyType());
    const Color a = sm->GetAmbient(0), d = sm->GetDiffuse(0), s = sm->GetSpecular(0);
    r.ambient[0] = a.r, r.ambient[1] = a.g, r.ambient[2] = a.b;
    r.diffuse[0] = d.r, r.diffuse[1] = d.g, r.diffuse[2] = d.b;
    if (sm->GetSelfIllumColorOn(0, FALSE)) {
      const Color e = sm->GetSelfIllumColor(0);
      r.emissive[0] = e.r, r.emissive[1] = e.g, r.emissive[2] = e.b;
    }
    r.power = sm->GetShininess(0) * 100.0f;
    strength = sm->GetShinStr(0);
    // Specular is stored already scaled: a channel of 0.5 at strength 0.4 becomes 0.2.
    r.specular[0] = s.r * strength, r.specular[1] = s.g * strength, r.specular[2] = s.b * strength;
    r.map9Enabled = sm->MapEnabled(9) ? 1 : 0;
  } else if (mtl->ClassID() == BLEND_MATERIAL_CLASS_ID) {
    if (IParamBlock2* pb = mtl->GetParamBlock(0)) {
      float amount = 0;
      Interval valid = FOREVER;
      if (pb->GetValue(0, t, amount, valid)) ExportRun.blendAmount = amount;
    }
  }
  const ULONG req = mtl->Requirements(0);
  // The first slot that holds a bitmap wins, so a bitmap in slot 5 hides those in 0 and 1.
  for (int slot : {5, 0, 1}) {
    if (BitmapTex* bm = AsBitmap(mtl->GetSubTexmap(slot))) {
      r.baseTexName = bm->GetName();
      r.baseTexFile = bm->GetMapName();
      break;
    }
  }
  if (BitmapTex* bm = AsBitmap(mtl->GetSubTexmap(8))) {
    r.bumpTexName = bm->GetName();
    r.bumpTexFile = bm->GetMapName();
    r.hasBumpMap = 1;
  }
  std::fprintf(ExportRun.out,
               ";Material(%s) Name(%d)(%s) BaseMap(%s) BumpMap(%s) Falloff(%.2f) Req(%5X) Trans(%d) Emissive(%X) "
               "Ambient(%X) Diffuse(%X) Specular(%X) Power(%f) Strength(%f)\n",
               MskText(className).c_str(), depth, MskText(name).c_str(), MskText(r.baseTexName).c_str(),
               MskText(r.bumpTexName).c_str(), static_cast<double>(r.falloff), static_cast<unsigned>(req), r.transMode,
               PackColour(r.emissive), PackColour(r.ambient), PackColour(r.diffuse), PackColour(r.specular),
               static_cast<double>(r.power), static_cast<double>(strength));
  // The comment line above has already printed the unmasked mode. The record keeps it only if
  // requirement bit 0x4, 0x8 or 0x10000 is set: with req 0x10, a mode of 2 becomes 0.
  if ((req & 0x1000C) == 0) r.transMode = 0;
  if (!standard) return;
  MaterialTable& table = ExportRun.materials;
  // The table holds the first 32 standard materials of the tree; later ones get
  // their comment line only.
  if (table.count >= kMaxMaterials) return;
  r.depth = depth;
  r.name = name;
  r.blend = ExportRun.blendAmount;
  r.usesTexCoords = (req & 0x10) ? 1 : 0;
  r.colourMap = (req & 0x10000) ? 1 : 0;
  r.vertexColours = (req & 0x4) ? 1 : 0;
  table.records[table.count] = r;
  // Set only for a material that got into the table, so the search for a colour source in
  // ExportNodeMesh finds a matching record.
  if (r.vertexColours) ExportRun.vertexColourMaterial = 1;
  ++table.count;
}

}  // namespace exp_msk

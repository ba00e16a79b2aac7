// Materials of an imported scene as the host's standard and multi/sub-object
// materials, with their bitmap maps.
#include <assimp/material.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cmath>
#include <cwctype>

#include "import_internal.h"
#include "platform/hooks.h"

namespace host::import {
namespace {

// Converts Assimp materials into entries of out_.materials and out_.maps and hands out their
// indices. ForNode takes the distinct materials of a node and answers with one index: that of a
// single converted material, or of a multi-material whose sub-materials are converted the same
// way. Standard does the conversion of one source material, and caches keep materials, maps and
// multi-materials from being added twice. An index of -1 means no material and -2 a failure
// described in the error string. HasColourMap reads flags that Standard has set, so it is asked
// about an index ForNode has returned.
float Finite(float v, float otherwise) { return std::isfinite(v) ? v : otherwise; }

// The AI_MATKEY_ macros expand to the three arguments key, type and index. A missing colour comes
// out black, and a channel that is not finite becomes 0 without touching the other two.
Color ReadColour(const aiMaterial& m, const char* key, unsigned type, unsigned index) {
  aiColor4D c(0, 0, 0, 1);
  if (m.Get(key, type, index, c) != AI_SUCCESS) return Color(0, 0, 0);
  return Color(Finite(c.r, 0), Finite(c.g, 0), Finite(c.b, 0));
}

// The fallback stands in for a missing value and for one that is not finite, so a NaN opacity read
// with 1.0 counts as opaque.
float ReadFloat(const aiMaterial& m, const char* key, unsigned type, unsigned index, float otherwise) {
  float v = otherwise;
  if (m.Get(key, type, index, v) != AI_SUCCESS) return otherwise;
  return Finite(v, otherwise);
}

// A material without a name and one with an empty name both give an empty string, which Standard
// replaces with a name made from the index.
std::string Utf8Name(const aiMaterial& m) {
  aiString name;
  if (m.Get(AI_MATKEY_NAME, name) != AI_SUCCESS) return {};
  return name.C_Str();
}

// The first texture of the first of these types that the material has.
std::optional<std::string> FirstTexture(const aiMaterial& m, std::initializer_list<aiTextureType> types) {
  // The order of the list is the order of preference: a later type is tried only when the earlier
  // ones have no texture or it cannot be read. Only texture 0 of a type is looked at.
  for (aiTextureType t : types) {
    aiString path;
    if (m.GetTextureCount(t) > 0 && m.GetTexture(t, 0, &path) == AI_SUCCESS) return std::string(path.C_Str());
  }
  return std::nullopt;
}

bool IsTgaName(const std::wstring& file) {
  // Without this test the subtraction below would wrap round for a short name and substr would
  // throw.
  if (file.size() < 4) return false;
  std::wstring ext = file.substr(file.size() - 4);
  for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return ext == L".tga";
}

}  // namespace

// The name alone is not enough: a material with the default name that has a texture of any type is
// kept as a real one.
bool IsDefaultMaterial(const aiMaterial& material) {
  if (Utf8Name(material) != AI_DEFAULT_MATERIAL_NAME) return false;
  for (int t = aiTextureType_NONE + 1; t <= AI_TEXTURE_TYPE_MAX; ++t)
    if (material.GetTextureCount(static_cast<aiTextureType>(t)) > 0) return false;
  return true;
}

MaterialMapper::MaterialMapper(const aiScene& scene, SceneData& out, TextureResolver& textures, int importerDefault)
    : scene_(scene),
      out_(out),
      textures_(textures),
      importerDefault_(importerDefault),
      withVertexColours_(scene.mNumMaterials, false) {
  // Flags are gathered for the whole scene before any conversion, because Standard converts a
  // material once and shares it between nodes. One mesh with vertex colours therefore marks its
  // material for every node that uses it.
  for (unsigned i = 0; i < scene.mNumMeshes; ++i) {
    const aiMesh* mesh = scene.mMeshes[i];
    if (mesh && mesh->HasVertexColors(0) && mesh->mMaterialIndex < scene.mNumMaterials)
      withVertexColours_[mesh->mMaterialIndex] = true;
  }
}

// The indices must be valid for the scene, as CollectNodeMeshes ensures. Their order matters,
// since a face's matId is a position in this list and so picks the sub-material at the same
// position.
int MaterialMapper::ForNode(const std::vector<unsigned>& materials, const std::wstring& nodeName,
                            std::string& error) {
  if (materials.empty()) return -1;
  bool allDefault = std::all_of(materials.begin(), materials.end(),
                                [&](unsigned m) {
                                  // Only when all the materials are defaults does the node go
                                  // without one. With a mixture, the default is converted too, so
                                  // that the positions still match the face ids. An
                                  // importerDefault_ of -1 matches no index.
                                  return static_cast<int>(m) == importerDefault_ || IsDefaultMaterial(*scene_.mMaterials[m]);
                                });
  if (allDefault) return -1;
  if (materials.size() == 1) return Standard(materials[0], error);

  // The key is the ordered list, so {0, 1} and {1, 0} make two multi-materials. A shared one keeps
  // the name of the first node that needed it.
  if (auto it = multi_.find(materials); it != multi_.end()) return it->second;
  MaterialData multi;
  multi.kind = MaterialData::Kind::Multi;
  multi.className = L"Multi/Sub-Object";
  multi.classA = 0x200, multi.classB = 0;
  multi.name = nodeName + L" Multi";
  for (unsigned m : materials) {
    int sub = Standard(m, error);
    if (sub < 0) return -2;
    multi.subMaterials.push_back(sub);
  }
  multi.requirements = out_.materials[static_cast<size_t>(multi.subMaterials[0])].requirements;
  out_.materials.push_back(std::move(multi));
  int index = static_cast<int>(out_.materials.size() - 1);
  multi_[materials] = index;
  return index;
}

// A multi-material has a colour map when any of its sub-materials has one. The recursion goes one
// level deep, as ForNode puts only standard materials in the list.
bool MaterialMapper::HasColourMap(int material) const {
  if (material < 0) return false;
  const MaterialData& m = out_.materials[static_cast<size_t>(material)];
  if (m.kind == MaterialData::Kind::Standard) return (m.requirements & kReqColourMap) != 0;
  return std::any_of(m.subMaterials.begin(), m.subMaterials.end(), [&](int s) { return HasColourMap(s); });
}

// Returns the index in out_.materials, or -2 with the error set when a texture cannot be resolved.
// A failure is not cached.
int MaterialMapper::Standard(unsigned index, std::string& error) {
  if (auto it = standard_.find(index); it != standard_.end()) return it->second;
  const aiMaterial& src = *scene_.mMaterials[index];
  std::string utf8Name = Utf8Name(src);

  MaterialData m;
  m.kind = MaterialData::Kind::Standard;
  m.className = L"Standard";
  m.classA = 2, m.classB = 0;
  m.name = utf8Name.empty() ? L"Material" + std::to_wstring(index) : NameFromUtf8(utf8Name);

  m.ambient = ReadColour(src, AI_MATKEY_COLOR_AMBIENT);
  m.diffuse = ReadColour(src, AI_MATKEY_COLOR_DIFFUSE);
  m.specular = ReadColour(src, AI_MATKEY_COLOR_SPECULAR);
  // The source's specular exponent becomes glossiness in hundredths, so that an
  // exponent up to 100 comes out unchanged as the exporters' power.
  m.shininess = std::clamp(ReadFloat(src, AI_MATKEY_SHININESS, 0.0f), 0.0f, 100.0f) / 100.0f;
  m.shinStrength = ReadFloat(src, AI_MATKEY_SHININESS_STRENGTH, 1.0f);

  Color emissive = ReadColour(src, AI_MATKEY_COLOR_EMISSIVE);
  m.selfIllumColor = emissive;
  m.selfIllumColorOn = emissive.r != 0 || emissive.g != 0 || emissive.b != 0;

  const float opacity = std::clamp(ReadFloat(src, AI_MATKEY_OPACITY, 1.0f), 0.0f, 1.0f);
  // The result of Get is not needed: when the key is missing, blend keeps this default and the
  // material gets the filter type.
  int blend = aiBlendMode_Default;
  src.Get(AI_MATKEY_BLEND_FUNC, blend);
  m.transparencyType = blend == aiBlendMode_Additive ? kTransparencyAdditive : kTransparencyFilter;
  // Opacity 0.25 gives a falloff of 0.75. An additive material counts as transparent even at
  // opacity 1, with a falloff of 0.
  if (opacity < 1.0f || blend == aiBlendMode_Additive) {
    m.requirements |= kReqTransparent;
    m.opacityFalloff = 1.0f - opacity;
  }

  m.subTexmaps.assign(kStandardSlots, -1);
  m.mapEnabled.assign(kStandardSlots, false);
  struct Slot {
    int slot;
    std::initializer_list<aiTextureType> types;
  };
  const Slot slots[] = {
      {kDiffuseSlot, {aiTextureType_DIFFUSE, aiTextureType_BASE_COLOR}},
      {kSelfIllumSlot, {aiTextureType_EMISSIVE, aiTextureType_EMISSION_COLOR}},
      {kBumpSlot, {aiTextureType_NORMALS, aiTextureType_HEIGHT, aiTextureType_NORMAL_CAMERA}},
  };
  for (const Slot& s : slots) {
    auto reference = FirstTexture(src, s.types);
    if (!reference || reference->empty()) continue;
    std::string why;
    auto texture = textures_.Resolve(*reference, why);
    if (!texture) {
      error = "material '" + utf8Name + "' texture '" + *reference + "': " + why;
      return -2;
    }
    // Materials that resolve to the same name and file share one map entry, even when their
    // references were spelled differently.
    auto key = std::make_pair(texture->name, texture->file);
    int map;
    if (auto it = maps_.find(key); it != maps_.end()) {
      map = it->second;
    } else {
      MapData data;
      data.kind = MapData::Kind::Bitmap;
      data.name = texture->name;
      data.file = texture->file;
      out_.maps.push_back(std::move(data));
      map = static_cast<int>(out_.maps.size() - 1);
      maps_[key] = map;
    }
    m.subTexmaps[static_cast<size_t>(s.slot)] = map;
    m.mapEnabled[static_cast<size_t>(s.slot)] = true;
    m.requirements |= kReqTextureCoords;
  }
  // As for the native scene file: the first bitmap, in slot order, is the
  // colour map when it is a TGA file (the only kind the exporters read).
  for (int slot : m.subTexmaps) {
    // The values walked here are map indices, with -1 for an empty slot. The break ends the search
    // at the first filled slot, so a PNG there followed by a TGA sets no flag.
    if (slot < 0) continue;
    if (IsTgaName(out_.maps[static_cast<size_t>(slot)].file)) m.requirements |= kReqColourMap;
    break;
  }
  if (withVertexColours_[index]) m.requirements |= kReqVertexColours;

  // Appended only once every texture has resolved, so a failure leaves no half-filled material
  // behind.
  out_.materials.push_back(std::move(m));
  int result = static_cast<int>(out_.materials.size() - 1);
  standard_[index] = result;
  return result;
}

}  // namespace host::import

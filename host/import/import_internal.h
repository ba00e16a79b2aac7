// The stages of ImportScene (host/scene_loader.h), shared between its sources
// and its tests. Every function here reports failure through a returned or
// out-parameter message that names the offending item; none throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/scene_loader.h"
#include "host/scene_model.h"

struct aiScene;
struct aiMaterial;

namespace host::import {

// A name from the file (node, material, texture stem) as host text. Names are
// text, not paths: bytes that are not UTF-8 become U+FFFD, so that every
// imported name can also be written to a JSON scene file. Paths keep their
// bytes (platform::FromUtf8) so the exporters open the file that is there.
std::wstring NameFromUtf8(const std::string& name);

// Map slots of a standard material that imported maps fill.
inline constexpr int kDiffuseSlot = 1;
inline constexpr int kSelfIllumSlot = 5;
inline constexpr int kBumpSlot = 8;
inline constexpr int kStandardSlots = 12;

// Requirement flags of a standard material.
inline constexpr uint32_t kReqVertexColours = 0x4;
inline constexpr uint32_t kReqTransparent = 0x8;
inline constexpr uint32_t kReqTextureCoords = 0x10;
inline constexpr uint32_t kReqColourMap = 0x10000;

// Host transparency types.
inline constexpr int kTransparencyAdditive = 1;
inline constexpr int kTransparencyFilter = 2;

// ---- Axes and units ------------------------------------------------------------

// A 4 x 4 transform in the column-vector convention of the source formats
// (translation in the last column), in double precision.
struct Transform {
  double m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};
Transform Multiply(const Transform& a, const Transform& b);

// What a scene file says, or its format defines, about its axes and its unit,
// for the scene as the importer hands it over.
struct SceneFrame {
  // The axis pointing up in the importer's coordinates: 1, 2, 3 for x, y, z,
  // negative for the opposite direction.
  int up = 3;
  std::string upSource;  // where that comes from, for info and the docs
  // The turn from the importer's coordinates back to the file's own: the
  // identity unless the importer turned the scene itself (COLLADA, 3DS, ASE).
  Transform toFile;
  int fileUp = 3;        // the up axis in the file's own coordinates
  // The length of one unit of the importer's coordinates in metres; 0 when
  // the file states no unit and its format defines none.
  double metresPerUnit = 0;
  std::string unit;      // what the file states or the format defines; "" for nothing
};
// `path`: the scene file (3MF packages state their unit in their model part,
// Blender files in their scene's unit settings); `head`: its first bytes
// (COLLADA states its unit and axes in its asset header, which the importer
// does not report).
SceneFrame ReadSceneFrame(const aiScene& scene, const std::string& path, const std::string& extension,
                          std::string_view head);

// The first `limit` bytes of a 3MF package's model part (the XML that states
// the unit), "" when the package cannot be read.
std::string ThreeMfModelHead(const std::string& path, size_t limit);

// The unit a Blender file's first scene states (metres per Blender unit, and
// what the file says, for info); nothing when it states none (no unit system,
// a file of Blender 2.4x) or the file cannot be read so far.
std::optional<std::pair<double, std::string>> BlendUnit(const std::string& path);

// A unit's usual name, by its length in metres ("centimetre", else "N m").
std::string UnitName(double metres);

// The rotation that turns the axis `up` (as SceneFrame::up) to the host's +Z.
Transform UpRotation(int up);

// The transform applied at the scene's root: the scene stood upright in the
// host's frame (Z up) and brought to the unit and scale the options ask for.
Transform FrameTransform(const SceneFrame& frame, const LoadOptions& options);

// "+Y", "-X", ...
std::string AxisName(int up);

// ---- Declared counts -----------------------------------------------------------

// "" unless the header at the start of the file (`head`: its first bytes)
// declares more items than the file's `fileSize` bytes can hold, which the
// importer would allocate before finding the file cut short; then why.
// `extension`: the file's, lower case.
std::string DeclaredCountsProblem(const std::string& extension, std::string_view head, uint64_t fileSize);

// Whether a file's first bytes are a DirectX file's header ("xof "), which
// the importer reads as DirectX whatever the file's name.
bool IsDirectX(std::string_view head);
// ... and one whose data is compressed ("tzip", "bzip").
bool IsCompressedDirectX(std::string_view head);

// A compressed DirectX file ("xof 0303tzip0032", "bzip") as the importer reads
// it once its MSZIP blocks are inflated: `head` the header as a plain text or
// binary file's ("txt ", "bin ") and the first `limit` inflated bytes,
// `size` the header's and every inflated byte's count. Nothing when the file
// is no compressed DirectX file or does not inflate (the importer then says
// what is wrong with it).
struct InflatedFile {
  std::string head;
  uint64_t size = 0;
};
std::optional<InflatedFile> InflateDirectX(const std::string& path, size_t limit);

// ---- Texture files -----------------------------------------------------------

// The file a bitmap map names, resolved against the scene file's folder:
// - a Windows absolute path ("C:\..." or "C:/...") through the drive map, then
//   by its base name beside the scene file;
// - a UNC path ("\\server\...") by its base name beside the scene file;
// - a path starting "//" (Blender's: relative to the .blend file's folder)
//   below the scene file's folder, then as it stands, then by its base name;
// - a POSIX absolute path as it stands, then by its base name beside the scene;
// - a relative path ("\" read as "/") below the scene file's folder, then by
//   its base name beside the scene file.
// Each candidate is also tried with %XX escapes decoded (URIs in glTF files).
// The first candidate that is an existing regular file wins. When none exists,
// a relative path comes back below the scene file's folder and any other path
// as given, a "//" path below the scene file's folder (the exporters then
// report it missing).
std::string ResolveTextureFile(const std::string& reference, const std::filesystem::path& sceneDir);

// The base name without its extension, as a map's own name: "C:\a\rock.png" -> "rock".
std::string TextureStem(const std::string& reference);

// A file name that is safe in any folder: letters, digits, '.', '-' and '_'
// kept, everything else '_'; no leading '.'; at most 80 bytes; "texture" when
// nothing is left.
std::string SafeFileName(const std::string& name);

// True when the file is a TGA image the exporters read as it is: uncompressed
// true colour (type 2), 24 bits per pixel, width and height non-zero and the
// texels all present.
bool IsExporterTga(const std::filesystem::path& file);

using OutputFault = LoadResult::OutputFault;

// Writes a 24-bit uncompressed TGA (type 2, bottom-left origin) from RGB rows
// given top row first, so that row 0 of the file is the bottom of the image
// (texture coordinate v = 0). Replaces `file` only with a complete new one.
// Returns "" or an error message; when the file could not be created or
// written, `fault` (if given) says which.
std::string WriteTga24(const std::filesystem::path& file, int width, int height, const uint8_t* rgbTopDown,
                       OutputFault* fault = nullptr);

// Largest image side the TGA header can state.
inline constexpr int kMaxTgaSide = 65535;
// Largest decoded image accepted for conversion, in bytes of RGB texels.
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{1} << 30;

struct TextureRef {
  std::wstring name;  // the map's own name
  std::wstring file;  // the path the plug-ins are given
};

// Resolves the textures that one scene's materials name, writes out embedded
// textures and, with the option, converts images to TGA in the cache folder.
// Each distinct reference is handled once.
class TextureResolver {
 public:
  TextureResolver(const aiScene& scene, const std::filesystem::path& sceneFile, const LoadOptions& options);
  // On failure returns nothing and sets `error` (what is wrong with the texture).
  std::optional<TextureRef> Resolve(const std::string& reference, std::string& error);
  // The image files read to make converted TGA files, in order.
  const std::vector<std::string>& converted() const { return converted_; }
  // Whether the last failure was a texture file that could not be created or
  // written (rather than a texture that cannot be used).
  OutputFault fault() const { return fault_; }

 private:
  std::optional<TextureRef> ResolveEmbedded(const std::string& reference, int index, std::string& error);
  // The cached TGA for an image file, converted when missing or older than it.
  std::optional<std::string> ConvertFile(const std::string& file, std::string& error);

  const aiScene& scene_;
  std::filesystem::path sceneFile_, sceneDir_;
  LoadOptions options_;
  std::map<std::string, TextureRef> done_;
  std::vector<std::string> converted_;
  OutputFault fault_ = OutputFault::kNone;
};

// ---- Materials -----------------------------------------------------------------

// Turns the scene's materials into host materials: one standard material per
// source material (shared by every node that uses it), one multi/sub-object
// material per distinct list of materials used by a node.
class MaterialMapper {
 public:
  // `importerDefault`: the index of the material the importer added for faces
  // without one, when the format's importer is known to add it there; else -1.
  MaterialMapper(const aiScene& scene, SceneData& out, TextureResolver& textures, int importerDefault);
  // The host material of a node whose face material IDs 0, 1, ... stand for
  // these source materials: -1 (none) when the node uses only the importer's
  // default material, the standard material for one, else a multi-material.
  // On failure returns -2 and sets `error`.
  int ForNode(const std::vector<unsigned>& materials, const std::wstring& nodeName, std::string& error);
  // Whether the host material (a standard or multi index) holds a colour map.
  bool HasColourMap(int material) const;

 private:
  int Standard(unsigned material, std::string& error);

  const aiScene& scene_;
  SceneData& out_;
  TextureResolver& textures_;
  int importerDefault_;
  std::vector<bool> withVertexColours_;  // per source material
  std::map<unsigned, int> standard_;
  std::map<std::vector<unsigned>, int> multi_;
  std::map<std::pair<std::wstring, std::wstring>, int> maps_;
};

// True when the source material is the one most importers add for faces
// without a material: named "DefaultMaterial", without textures.
bool IsDefaultMaterial(const aiMaterial& material);

// ---- Meshes --------------------------------------------------------------------

// The source meshes of one node that hold triangles (points and lines are not
// part of a triangle mesh), and the material ID of each: the position of its
// material among the node's materials in order of first appearance.
struct NodeMeshes {
  std::vector<unsigned> meshes;     // indices into aiScene::mMeshes
  std::vector<uint16_t> materialId;  // per entry of meshes
  std::vector<unsigned> materials;   // source material of ID 0, 1, ...
};
// On failure returns nothing and sets `error`.
std::optional<NodeMeshes> CollectNodeMeshes(const aiScene& scene, const unsigned* meshes, unsigned count,
                                            std::string& error);

// Builds the host mesh of a node: positions welded (one vertex per distinct
// position), texture and colour vertices welded on their own, smoothing groups
// assigned (smoothing.h). When the meshes carry no colours and
// `coloursFromTextureCoords` is set, the colour channel repeats the texture
// coordinates, so that a colour map is sampled where the texture lies.
// Returns "" or an error message naming the mesh and vertex.
std::string BuildNodeMesh(const aiScene& scene, const NodeMeshes& parts, bool coloursFromTextureCoords,
                          double smoothAngleDegrees, MeshData& out);

}  // namespace host::import

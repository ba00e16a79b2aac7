// The MSK exporter: run state, records and stages of one export, and the
// tracked allocator every record comes from.
//
// One DoExport call is one run (msk_export.cpp):
//   CollectMaterials (msk_materials.cpp)  per node: material comment lines, MaterialTable
//   ExportNodeMesh   (msk_mesh.cpp)       per node: one MaxObj, up to 32 SObjs
//   BuildNormalGroups / RemapNormalFaces (msk_normals.cpp)  vertex-normal groups of a MaxObj
//   WriteMskFile     (msk_writer.cpp)     the body, in name order, and the summary
//   BeginExportRun / NewMaxObj / NewSObj / EndExportRun (msk_run.cpp)
//   MemAlloc / MemRelease / MemReportUnfreed (mem_track.cpp)
//
// Contracts
// - All state is library-wide and unsynchronised: exports must not overlap.
// - Records and their arrays are tracked blocks (MemAlloc) owned by the run
//   until EndExportRun; the normal structures of a MaxObj live in its memory
//   group and go with it.
// - Indices inside a MaxObj (vertices, faces, normals) are 16 bits wide: the
//   builder refuses a node with more than 65535 vertices or faces.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "format_facts/msk.h"
#include "frame/max.h"
#include "frame/narrow_errors.h"

struct MemGroup;
struct ChunkPool;

namespace exp_msk {

// ---------------------------------------------------------------------------
// Records

struct MaterialRecord {
  int depth = 0;          // nesting depth in the node's material tree
  WStr name;
  WStr baseTexName;       // the base texture map's own name, "" when none
  WStr bumpTexName;
  WStr baseTexFile;       // the bitmap file of the base texture map
  WStr bumpTexFile;
  float falloff = 0;
  float blend = 0;        // the blend amount in force when the record was made
  int usesTexCoords = 0;  // requirement bit 0x10
  int colourMap = 0;      // requirement bit 0x10000
  int vertexColours = 0;  // requirement bit 0x4
  int hasBumpMap = 0;
  int map9Enabled = 0;
  int transMode = 0;      // 0..3, already masked by the requirement flags
  float ambient[3] = {0, 0, 0};
  float diffuse[3] = {0, 0, 0};
  float specular[3] = {0, 0, 0};  // multiplied by the specular strength
  float emissive[3] = {0, 0, 0};
  float power = 0;                // shininess x 100
};

constexpr int kMaxMaterials = 32;

struct MaterialTable {
  MaterialRecord records[kMaxMaterials];
  int count = 0;  // records in use; never above kMaxMaterials
};

// One vertex-normal group (a chunk of the MaxObj's chunk pool).
struct NormalGroup {
  NormalGroup* next;   // next group at the same vertex
  uint32_t smoothing;  // union of the gathered faces' masks; 0 for an unsmoothed face's group
  uint16_t face;       // unsmoothed: that face; else 0xFFFF
  uint16_t normal;     // normal index; 0xFFFF until registered
  uint16_t count;      // corners gathered, then the face-list length
  uint16_t* faces;     // the face list
};
static_assert(sizeof(NormalGroup) == 32, "a normal group is one 32-byte chunk");

struct SObj;

struct MaxObj {
  int vertexCount;
  Point3* verts;        // world space, mesh vertex order
  INode* node;
  WStr name;
  int sortedIndex;      // set by the writer
  int firstVertex;      // set by the writer
  int firstNormal;      // set by the writer
  MemGroup* normalMemory;     // null when normals are off
  uint16_t normalCount;
  NormalGroup** normalTable;  // normalCount entries
  uint16_t* cornerNormals;    // three per mesh face
  MaxObj* next;
  // The sub-objects of a max object are made by one builder call, so they stand
  // together in the run's list: the first and how many.
  SObj* firstSObj;
  int sobjCount;
};

struct SObjVertex {
  float u, v;
  uint32_t colour;  // 0xRRGGBB
  uint16_t vertex;  // max-object vertex
  uint16_t normal;  // normal index, 0xFFFF for none
};

struct SObj {
  int vertexCount;
  int faceCount;
  SObjVertex* verts;
  int (*tris)[3];  // local vertex indices
  uint32_t flags;
  float falloff;
  float blend;
  WStr materialName;
  WStr baseTexName;
  WStr bumpTexName;
  float ambient[3], diffuse[3], specular[3], emissive[3];
  float power;
  SObj* next;
  MaxObj* maxObj;
};

// Sub-object flags.
constexpr uint32_t kSObjTransMask = format_facts::kMskTransparencyMask;
constexpr uint32_t kSObjColourTrans1 = format_facts::kMskColourTransparent1;
constexpr uint32_t kSObjColourTrans2 = format_facts::kMskColourTransparent2;
constexpr uint32_t kSObjMap9 = format_facts::kMskMap9;
constexpr uint32_t kSObjBump = format_facts::kMskBumpMap;
constexpr uint32_t kSObjTexCoords = format_facts::kMskTexCoords;
constexpr uint32_t kSObjMeshColours = format_facts::kMskMeshColours;

struct MskRunState {
  Interface* ip = nullptr;
  FILE* out = nullptr;
  int suppressPrompts = 0;
  TimeValue time = 0;
  MaxObj* maxObjs = nullptr;
  MaxObj* maxObjTail = nullptr;
  SObj* sobjs = nullptr;
  SObj* sobjTail = nullptr;
  Point3 minimum{999999, 999999, 999999};
  Point3 maximum{-999999, -999999, -999999};
  MaterialTable materials;
  int vertexColourMaterial = 0;
  float blendAmount = 0;
};

// The run state of the library.
extern MskRunState ExportRun;

// ---------------------------------------------------------------------------
// Run and records (msk_run.cpp)

void BeginExportRun();
// A zero-filled MaxObj with `vertexCount` zeroed vertices, appended to the run;
// null (after the message) on exhaustion or a negative count.
MaxObj* NewMaxObj(int vertexCount);
// A zero-filled SObj with its arrays, appended to the run; null on exhaustion.
SObj* NewSObj(int vertexCount, int faceCount);
void EndExportRun();

// ---------------------------------------------------------------------------
// Stages

// Writes the node's material comment lines and rebuilds ExportRun.materials.
void CollectMaterials(INode* node, TimeValue t);
void VisitMaterial(int depth, Mtl* mtl);
void RecordMaterial(int depth, Mtl* mtl);

// One entry of a sub-object's working vertex list.
struct VertexSlot {
  float u, v, w;    // w is carried, never compared or written
  int used;         // 0 until a face corner claimed the slot
  uint32_t colour;  // 0xRRGGBB
  uint16_t vertex;  // max-object vertex
  uint16_t normal;  // 0xFFFF for none
};
static_assert(sizeof(VertexSlot) == 24, "vertex slot layout");

// The search for a corner's slot among the extra slots of its vertex, and the
// registration of distinct normals. The defaults are hash indexes; a benchmark
// installs the plain scans to compare against. Both must give the first match
// under exact float equality (-0 equals +0, NaN equals nothing).
struct SlotSearch {
  // Prepares for one material identifier whose list grows by at most `extras`
  // slots; the context may be null.
  void* (*begin)(uint32_t extras);
  // The first used slot s < n with u, v, colour, normal and vertex equal to
  // `key`'s, or -1.
  int (*find)(void* ctx, const VertexSlot* slots, int n, const VertexSlot& key);
  // Slot `s` was just made (appended).
  void (*added)(void* ctx, const VertexSlot* slots, int s);
  void (*end)(void* ctx);
};
// Gives every group of `heads[0..nv-1]` (vertices in index order, lists in
// order) its normal index: the index of the first group in `table` with the
// same face list, else it is appended. Returns the number of registered groups;
// more than 65535 means the index space overflowed (the indices are then
// meaningless). `table` has room for every group.
using NormalRegistrar = uint32_t (*)(NormalGroup* const* heads, int nv, NormalGroup** table);
// Null restores the default.
void SetSlotSearch(const SlotSearch* search);
void SetNormalRegistrar(NormalRegistrar registrar);

void ExportNodeMesh(INode* node, TimeValue t, int normals, int suppress);
// 0xRRGGBB from three components in 0..1 (each x 255, truncated, low 8 bits).
uint32_t PackVertexColour(const Point3& c);
// 0xRRGGBB of the texel at (c.x, c.y), wrapping around; `texels` are blue, green, red.
uint32_t SampleColourMap(const Point3& c, int width, int height, const unsigned char* texels);

enum class NormalsResult { Ok, NoMemory, TooMany };
// Builds the normal groups of `mo` from the mesh's smoothing groups. The mesh
// must have at most 65535 vertices and faces. On NoMemory (the memory library
// could not supply the structures) or TooMany (more than 65535 distinct
// normals) the MaxObj is left without normals and without a memory group.
NormalsResult BuildNormalGroups(MaxObj* mo, Mesh& mesh);
// Renumbers the registered groups' face lists: mesh face f becomes the low 16
// bits of faceNumbers[f].
void RemapNormalFaces(MaxObj* mo, const int* faceNumbers);

void WriteMskFile();
// Host text as the MSK file holds it: UTF-8, with every line feed written as a
// space, so that no name or path ends its line early.
std::string MskText(const wchar_t* text);
inline std::string MskText(const std::wstring& text) { return MskText(text.c_str()); }
// Writes `value` as "%<width>.<precision>f" of the C formatted output ("."
// decimal point) into `out` (terminated); returns the length, or -1 when it
// does not fit `size`.
int FormatFixed(char* out, size_t size, double value, int width, int precision);
int CompareMaxObjNames(const MaxObj* a, const MaxObj* b);
uint32_t PackMaterialColour(int a, int b, int c, int fourth);
// The integer part of f, or INT32_MIN when it has none in 32 bits (NaN, too
// large): what the 32-bit truncating conversion of the target machines gives.
int32_t TruncToInt(float f);

// Copies `src` into `dest` and replaces its extension (from the last '.' after
// the last '\') with `ext`, or appends `ext`. Returns the length of `dest`.
int ReplaceExtension(std::wstring& dest, const wchar_t* src, const wchar_t* ext);

// The texture-tree root searched for textures that cannot be opened.
#define MSK_TGA_TREE L"G:\\test\\tga"

// ---------------------------------------------------------------------------
// TGA reader, exp_msk form (msk_tga.cpp)

// Clears the outputs; on success sets all three. The buffer is a tracked block
// (source name "tgaread"), released by the caller with MemRelease.
void ReadTga(const wchar_t* name, int* w, int* h, unsigned char** texels);
// Searches "G:\test\tga" and its immediate sub-directories for the base name of
// `name`; returns the open file and its path in `found`, or null.
FILE* FindTgaFallback(const wchar_t* name, wchar_t found[256]);

// ---------------------------------------------------------------------------
// Tracked allocator (mem_track.cpp)
//
// Block layout: tag, size, next, previous, source name[20], line, start packet
// (16 bytes), the user area, end packet (16 bytes); the user area starts 64
// bytes into the block.

struct MemHeader;

constexpr uint32_t kMemLiveTag = 0x12345678;
constexpr uint32_t kMemLiveTag2 = 0x12345679;
constexpr uint32_t kMemFreedTag = 0x33ABCDEF;
constexpr uint32_t kMemHeadTag = 0x71625344;
constexpr uint32_t kMemOverhead = 80;

// `size` bytes (not initialised), or null for 0, for a request whose size plus
// the 80 bytes of bookkeeping does not fit 32 bits, or when the heap refuses.
void* MemAlloc(uint32_t size, const char* file, int line);
void MemRelease(void* p, const char* file, int line);
// One entry per live block, all on one line; nothing when none is live.
void MemReportUnfreed(FILE* stream);
void MemVfyAll();
int MemVfy(MemHeader* block);
void MemCheckPackets(MemHeader* block);
void MemInit();
void MemSourceName(int limit, char* dest, const char* path);

// Test seam of the heap under the tracked allocator: the k-th heap request from
// now on is refused (k = 1 is the next one); 0 refuses none.
void MemSetHeapFailAt(unsigned long k);
// Heap requests made since the library loaded.
unsigned long MemHeapRequests();

#define MSK_ALLOC(n) MemAlloc((n), __FILE_NAME__, __LINE__)
#define MSK_FREE(p) MemRelease((p), __FILE_NAME__, __LINE__)

}  // namespace exp_msk

// The exporter's run records, its passes, the texture reader and the tracked
// allocator keep their plain names at global scope; its own helpers stay in
// exp_msk.
using exp_msk::MaterialRecord;
using exp_msk::MaterialTable;
using exp_msk::NormalGroup;
using exp_msk::SObj;
using exp_msk::MaxObj;
using exp_msk::SObjVertex;
using exp_msk::MskRunState;
using exp_msk::ExportRun;
using exp_msk::BeginExportRun;
using exp_msk::EndExportRun;
using exp_msk::CollectMaterials;
using exp_msk::VisitMaterial;
using exp_msk::RecordMaterial;
using exp_msk::VertexSlot;
using exp_msk::ExportNodeMesh;
using exp_msk::PackVertexColour;
using exp_msk::SampleColourMap;
using exp_msk::RemapNormalFaces;
using exp_msk::ReplaceExtension;
using exp_msk::ReadTga;
using exp_msk::FindTgaFallback;
using exp_msk::MemAlloc;
using exp_msk::MemRelease;
using exp_msk::MemReportUnfreed;
using exp_msk::MemVfyAll;
using exp_msk::MemVfy;
using exp_msk::MemCheckPackets;
using exp_msk::MemInit;
using exp_msk::MemSourceName;
using exp_msk::BuildNormalGroups;
using exp_msk::NewMaxObj;
using exp_msk::NewSObj;

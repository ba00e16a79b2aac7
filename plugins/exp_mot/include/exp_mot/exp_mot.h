// The object exporter exp_mot: writes every visible triangle-mesh node of the
// scene into one object text file (.mot), which mot2mob turns into a .mob.
//
// DoExport (mot_export.cpp) collects the nodes and writes the header line; for
// each node DescribeNodeMaterials (mot_materials.cpp) writes the material comment
// lines and fills the material table, then WriteNodeMesh (mot_mesh.cpp) writes
// the node's sub-objects, one per material ID its faces use.
//
// All run state is library-wide (ObjectExportRun): one export at a time, on the
// host's main thread. Everything here is declared for the exporter's own sources
// and for tests and benchmarks that link exp_mot_core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "frame/plugin.h"

namespace exp_mot {

// ---------------------------------------------------------------------------
// Material description

struct ObjectMaterialEntry {
  int32_t depth = 0;           // 0 for the node's material, 1 for its sub-materials, ...
  std::wstring name;           // first bitmap sub-texture's name, else the material's
  std::wstring textureFile;    // that bitmap's file name, or empty
  float falloff = 0;           // standard material's opacity falloff
  float blend = 0;             // the current blend value when the entry was made
  int32_t map1 = 0;            // requirement bit 4 (0x10), as 0 or 1
  int32_t map2 = 0;            // requirement bit 16 (0x10000), as 0 or 1
  int32_t transparency = 0;    // code when requirement bit 3 or 16 is set, else 0
};

constexpr int kObjectMaterialSlots = 32;

struct ObjectMaterialTable {
  ObjectMaterialEntry entries[kObjectMaterialSlots];
  int length = 0;  // only the first `length` entries belong to the current node
};

// ---------------------------------------------------------------------------
// Run state

struct ObjectExportRunState {
  FILE* file = nullptr;        // the object text file being written (text mode)
  Interface* host = nullptr;   // progress display and cancel query
  int cancelled = 0;           // the user cancelled through the progress display
  TimeValue time = 0;          // export time, read once per export
  bool writeFailed = false;    // a write to `file` failed (the export then returns 0)
  ObjectMaterialTable materials;
  float blend = 0;             // the current blend value of the material walk
};
extern ObjectExportRunState ObjectExportRun;

// Every line the exporter writes fits the reader's line: the reader takes a
// line of MOT_LINE_MAX characters or more as two lines, so that the rest of a
// longer line would be read as the next vertex, face or other data line. A
// longer line (long names, the bounds of huge coordinates) is cut to
// kMotLineCut characters, at a UTF-8 character boundary, before its line end;
// the reader keeps no more of any name than the part that stays.
constexpr size_t kMotLineCut = 254;
// Cuts the formatted line text[0, length) to at most kMotLineCut characters
// plus its "\n". The text is either the whole line, ending in "\n", or the
// start of a longer one (then length > kMotLineCut). The buffer must hold
// kMotLineCut + 1 characters. Returns the line's new length.
size_t CutMotLine(char* text, size_t length);
// Host text as the exporter writes it: UTF-8, with every line feed written as
// a space, so that no name ends its line early.
std::string MotText(const wchar_t* text);
inline std::string MotText(const std::wstring& text) { return MotText(text.c_str()); }

// Writes one formatted line (a MOT_FMT_* form and its values) to the run's
// file, cut as CutMotLine does, noting a failed write.
__attribute__((format(printf, 1, 2))) void MotWriteLine(const char* format, ...);
#define MOT_WRITE(...) MotWriteLine(__VA_ARGS__)
// Writes bytes already formatted, noting a failed write.
void MotWriteBytes(const char* data, size_t size);

// ---------------------------------------------------------------------------
// The C heap as the exporter uses it. Tests replace the hooks to make
// allocations fail; null hooks mean malloc, realloc and free.
struct MotHeapHooks {
  void* (*alloc)(size_t bytes) = nullptr;
  void* (*resize)(void* block, size_t bytes) = nullptr;
  void (*release)(void* block) = nullptr;
};
void SetMotHeapHooks(const MotHeapHooks& hooks);
void* MotAlloc(size_t bytes);
void* MotRealloc(void* block, size_t bytes);
void MotFree(void* block);

// ---------------------------------------------------------------------------
// TGA reader, exp_mot form (mot_tga.cpp)

// Takes over `name` (allocated with new; null is read as "") and deletes it
// before returning. Clears the outputs; on success sets all three. The buffer
// comes from the C heap through MotAlloc (MotFree, or free() while no heap
// hooks are set).
void ReadTga(WStr* name, int* width, int* height, unsigned char** texels);

// ---------------------------------------------------------------------------
// Node collection (mot_export.cpp)

// Collects, at construction, the nodes whose object converts to a triangle
// object and that are not hidden, in the host's enumeration order.
class SceneEnumProc : public ITreeEnumProc {
 public:
  struct NodeEntry {
    INode* node;
    NodeEntry* next;
  };
  SceneEnumProc(IScene* scene, TimeValue time, Interface* host);
  ~SceneEnumProc() override;
  SceneEnumProc(const SceneEnumProc&) = delete;
  SceneEnumProc& operator=(const SceneEnumProc&) = delete;
  int callback(INode* node) override;

  Interface* host;
  IScene* scene;
  TimeValue time;
  NodeEntry* head = nullptr;
  NodeEntry** tail = &head;
};

// Sub-objects WriteNodeMesh will write for the node: the number of distinct
// material IDs modulo 32 of its faces (0 when it is no triangle object).
int CountNodeSubObjects(INode* node, TimeValue time);

// ---------------------------------------------------------------------------
// Per-node passes

void DescribeNodeMaterials(INode* node, TimeValue time);
void WalkMaterialTree(int depth, Mtl* material);
void DescribeMaterial(int depth, Mtl* material);

void WriteNodeMesh(INode* node, TimeValue time);

// ---------------------------------------------------------------------------
// Splitting a sub-object's vertices by texture coordinates

struct ExportVertex {
  float pos[3];   // transformed x, y, z
  float uvw[3];   // texture coordinates; u and v are written and compared
  int assigned;   // 0 until a face corner has given the entry its coordinates
};
static_assert(sizeof(ExportVertex) == 28, "ExportVertex is seven 32-bit fields");

// A sub-object's vertex list; grows through MotRealloc.
struct VertexList {
  ExportVertex* v = nullptr;
  int length = 0;
  size_t capacity = 0;
};

// Splits the faces of material ID `g` by texture coordinates: for every corner
// of every face whose material index equals g, in face and corner order, picks
// or appends the list entry (the list holds the sub-object's numbered vertices
// on entry) and stores its position in corners[3 * face + k]. `localIndex` maps
// mesh vertices to their entry. The mesh has texture vertices. Returns false
// when memory ran out (the list and corners are then unusable).
using SplitFunction = bool (*)(Mesh& mesh, int g, const int* localIndex, VertexList& list, int* corners);

// The exporter's split: finds the first matching entry through an index (the
// chain of the entry's position class, or a hash of the full key for positions
// with many coordinates), exactly as a scan of the list from position 0 would
// (exact float equality: -0 equals +0, NaN equals nothing). Linear in the
// sub-object's corners.
bool SplitByTexture(Mesh& mesh, int g, const int* localIndex, VertexList& list, int* corners);

// Appends one entry, growing the list (doubling) when full; false when memory ran out.
bool AppendExportVertex(VertexList& list, const ExportVertex& entry);

// The split WriteNodeMesh uses (SplitByTexture unless a benchmark compares another).
extern SplitFunction motSplit;

// ---------------------------------------------------------------------------
// Number formatting of the hot lines (mot_format.cpp). Each writes the line
// exactly as snprintf with the named form would, and returns its length; the
// buffer must hold kMotLineMax characters.
constexpr size_t kMotLineMax = 512;
size_t FormatVertexLine(char* out, const float pos[3], const float* uv, const unsigned char* rgb);
size_t FormatFaceLine(char* out, int a, int b, int c);
// "%W.Pf" of a float, for widths up to 8 and P = 2 or 4; returns the length.
size_t FormatFixed(char* out, float value, int width, int precision);

}  // namespace exp_mot

// The exporter's run record, material table, passes and texture reader keep
// their plain names at global scope; its own helpers stay in exp_mot.
using exp_mot::ObjectMaterialEntry;
using exp_mot::ObjectMaterialTable;
using exp_mot::ObjectExportRunState;
using exp_mot::ObjectExportRun;
using exp_mot::ReadTga;
using exp_mot::SceneEnumProc;
using exp_mot::CountNodeSubObjects;
using exp_mot::DescribeNodeMaterials;
using exp_mot::WalkMaterialTree;
using exp_mot::DescribeMaterial;
using exp_mot::WriteNodeMesh;
using exp_mot::ExportVertex;

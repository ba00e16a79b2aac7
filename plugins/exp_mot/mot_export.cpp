// The object export driver: collects the scene's mesh nodes, opens the object
// text file, writes the header line and hands each node to the material
// description and then to the mesh export.
#include <bit>
#include <cstdarg>
#include <cstdlib>

#include "format_facts/object_text.h"
#include "exp_mot/exp_mot.h"

namespace exp_mot {

ObjectExportRunState ObjectExportRun;

// ---------------------------------------------------------------------------
// The C heap, behind hooks a test can replace.

namespace {
MotHeapHooks heapHooks;

DWORD ProgressWorker(LPVOID) { return 0; }
}  // namespace

void SetMotHeapHooks(const MotHeapHooks& hooks) { heapHooks = hooks; }
void* MotAlloc(size_t bytes) { return heapHooks.alloc ? heapHooks.alloc(bytes) : std::malloc(bytes); }
void* MotRealloc(void* block, size_t bytes) {
  return heapHooks.resize ? heapHooks.resize(block, bytes) : std::realloc(block, bytes);
}
void MotFree(void* block) {
  if (heapHooks.release)
    heapHooks.release(block);
  else
    std::free(block);
}

void MotWriteBytes(const char* data, size_t size) {
  if (size && std::fwrite(data, 1, size, ObjectExportRun.file) != size) ObjectExportRun.writeFailed = true;
}

static_assert(kMotLineCut == MOT_LINE_MAX - 1, "the longest line the reader reads as one");
static_assert(kMotLineMax > kMotLineCut + 1, "a line buffer holds a cut line");

size_t CutMotLine(char* text, size_t length) {
  const bool whole = length > 0 && text[length - 1] == '\n';
  if (whole && length - 1 <= kMotLineCut) return length;
  size_t keep = kMotLineCut;
  // Never leave half a UTF-8 sequence: step back over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text[keep] = '\n';
  return keep + 1;
}

std::string MotText(const wchar_t* text) {
  std::string out = platform::ToUtf8(text ? text : L"");
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

void MotWriteLine(const char* format, ...) {
  char line[kMotLineMax];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) {
    ObjectExportRun.writeFailed = true;
    return;
  }
  const size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  MotWriteBytes(line, CutMotLine(line, length));
}

// ---------------------------------------------------------------------------
// Node collection

namespace {
// The node's object as a triangle object at time t, or null.
TriObject* TriangleObjectOf(INode* node, TimeValue t) {
  ObjectState os = node->EvalWorldState(t);
  if (!os.obj || !os.obj->CanConvertToType(triObjectClassID)) return nullptr;
  return static_cast<TriObject*>(os.obj->ConvertToType(t, triObjectClassID));
}
}  // namespace

SceneEnumProc::SceneEnumProc(IScene* s, TimeValue t, Interface* h) : host(h), scene(s), time(t) {
  ObjectExportRun.time = t;
  if (scene) scene->EnumTree(this);
}

SceneEnumProc::~SceneEnumProc() {
  for (NodeEntry* e = head; e;) {
    NodeEntry* next = e->next;
    MotFree(e);
    e = next;
  }
}

int SceneEnumProc::callback(INode* node) {
  if (!node) return TREE_CONTINUE;
  ObjectState os = node->EvalWorldState(time);
  if (!os.obj || !os.obj->CanConvertToType(triObjectClassID)) return TREE_CONTINUE;
  if (node->IsNodeHidden(0) != 0) return TREE_CONTINUE;
  auto* entry = static_cast<NodeEntry*>(MotAlloc(sizeof(NodeEntry)));
  if (!entry) {
    MessageBoxW(GetActiveWindow(), L"No Memory for triobj!", L"debug message", MB_OK);
    return TREE_CONTINUE;
  }
  entry->node = node;
  entry->next = nullptr;
  *tail = entry;
  tail = &entry->next;
  return TREE_CONTINUE;
}

int CountNodeSubObjects(INode* node, TimeValue time) {
  TriObject* tri = TriangleObjectOf(node, time);
  if (!tri) return 0;
  Mesh& mesh = tri->GetMesh();
  uint32_t ids = 0;
  for (int f = 0; f < mesh.getNumFaces(); ++f) ids |= 1u << (mesh.getFaceMtlIndex(f) % 32);
  return std::popcount(ids);
}

// ---------------------------------------------------------------------------
// The export

}  // namespace exp_mot
using namespace exp_mot;

int _MorvathExport::DoExport(const MCHAR* name, ExpInterface* ei, Interface* ip, BOOL, DWORD) {
  if (!name || !ei || !ip) return 0;
  ObjectExportRun.host = ip;
  ObjectExportRun.cancelled = 0;
  ObjectExportRun.writeFailed = false;
  ip->ProgressStart(L"Exporting MOT file", TRUE, ProgressWorker, nullptr);

  SceneEnumProc nodes(ei->theScene, ip->GetTime(), ip);

  ObjectExportRun.file = _wfopen(name, L"wt");
  if (!ObjectExportRun.file) {
    ip->ProgressEnd();
    return 0;
  }

  int total = 0;
  for (auto* e = nodes.head; e; e = e->next) total += CountNodeSubObjects(e->node, nodes.time);
  MOT_WRITE(MOT_FMT_HEADER, total);

  for (auto* e = nodes.head; e; e = e->next) {
    DescribeNodeMaterials(e->node, nodes.time);
    WriteNodeMesh(e->node, nodes.time);
  }

  // A file that could not be written completely is no export: report it as a
  // failure rather than hand on a cut file as a success.
  if (std::ferror(ObjectExportRun.file)) ObjectExportRun.writeFailed = true;
  if (std::fclose(ObjectExportRun.file) != 0) ObjectExportRun.writeFailed = true;
  ObjectExportRun.file = nullptr;
  ip->ProgressEnd();
  return ObjectExportRun.writeFailed ? 0 : 1;
}

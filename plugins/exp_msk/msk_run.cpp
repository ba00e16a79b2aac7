// The run's records: max objects and sub-objects, from the tracked allocator.
#include <cstring>
#include <new>

#include "exp_msk/msk.h"
#include "frame/plugin.h"
#include "map/map.h"

namespace exp_msk {

// Keeps the records of one export in two linked lists that hang from ExportRun, one for max
// objects and one for sub-objects, each with a tail pointer so that appending needs no walk and
// the lists stay in creation order. BeginExportRun has to come before the first record, because it
// drops the list heads without freeing what they point to. A record is linked only after its
// arrays exist, so EndExportRun can release both lists without meeting a half-built entry.
MskRunState ExportRun;

void BeginExportRun() {
  ExportRun.maxObjs = ExportRun.maxObjTail = nullptr;
  ExportRun.sobjs = ExportRun.sobjTail = nullptr;
  // The box starts inside out, so the first ordinary vertex the writer compares replaces both
  // corners.
  ExportRun.minimum = Point3(999999, 999999, 999999);
  ExportRun.maximum = Point3(-999999, -999999, -999999);
}

MaxObj* NewMaxObj(int vertexCount) {
  void* record = MSK_ALLOC(sizeof(MaxObj));
  if (!record) {
    ShowExportError("No Memory for maxobj");
    return nullptr;
  }
  std::memset(record, 0, sizeof(MaxObj));
  auto* mo = new (record) MaxObj{};
  // vertexCount <= 65535 from the builder; the check keeps the product in range for any caller.
  const uint64_t bytes = static_cast<uint64_t>(vertexCount < 0 ? 0 : vertexCount) * sizeof(Point3);
  // A count of zero or less makes no allocation and takes the failure path below, so an empty max
  // object is never linked.
  void* verts = vertexCount > 0 && bytes <= UINT32_MAX ? MSK_ALLOC(static_cast<uint32_t>(bytes)) : nullptr;
  if (!verts) {
    ShowExportError("No Memory for maxobj verts");
    // The record was built by placement new in tracked memory, so it is destroyed by hand and its
    // memory returned separately.
    mo->~MaxObj();
    MSK_FREE(record);
    return nullptr;
  }
  std::memset(verts, 0, static_cast<size_t>(bytes));
  mo->verts = static_cast<Point3*>(verts);
  mo->vertexCount = vertexCount;
  if (ExportRun.maxObjTail)
    ExportRun.maxObjTail->next = mo;
  else
    ExportRun.maxObjs = mo;
  ExportRun.maxObjTail = mo;
  return mo;
}

SObj* NewSObj(int vertexCount, int faceCount) {
  void* record = MSK_ALLOC(sizeof(SObj));
  if (!record) {
    ShowExportError("No Memory for subobj");
    return nullptr;
  }
  std::memset(record, 0, sizeof(SObj));
  auto* so = new (record) SObj{};
  const uint64_t vertBytes = static_cast<uint64_t>(vertexCount < 0 ? 0 : vertexCount) * sizeof(SObjVertex);
  const uint64_t triBytes = static_cast<uint64_t>(faceCount < 0 ? 0 : faceCount) * sizeof(int[3]);
  void* verts = vertexCount > 0 && vertBytes <= UINT32_MAX ? MSK_ALLOC(static_cast<uint32_t>(vertBytes)) : nullptr;
  // Triangles are requested only once the vertex array exists; either failure undoes the whole
  // record.
  void* tris = verts && faceCount > 0 && triBytes <= UINT32_MAX ? MSK_ALLOC(static_cast<uint32_t>(triBytes)) : nullptr;
  if (!verts || !tris) {
    ShowExportError("No Memory for subobj vert/tris");
    MSK_FREE(tris);
    MSK_FREE(verts);
    so->~SObj();
    MSK_FREE(record);
    return nullptr;
  }
  std::memset(verts, 0, static_cast<size_t>(vertBytes));
  std::memset(tris, 0, static_cast<size_t>(triBytes));
  so->verts = static_cast<SObjVertex*>(verts);
  so->tris = static_cast<int(*)[3]>(tris);
  so->vertexCount = vertexCount;
  so->faceCount = faceCount;
  if (ExportRun.sobjTail)
    ExportRun.sobjTail->next = so;
  else
    ExportRun.sobjs = so;
  ExportRun.sobjTail = so;
  return so;
}

void EndExportRun() {
  for (SObj* so = ExportRun.sobjs; so;) {
    // The link is read first, because the record that holds it is freed below.
    SObj* next = so->next;
    MSK_FREE(so->tris);
    MSK_FREE(so->verts);
    so->~SObj();
    MSK_FREE(so);
    so = next;
  }
  for (MaxObj* mo = ExportRun.maxObjs; mo;) {
    MaxObj* next = mo->next;
    MSK_FREE(mo->verts);
    // The normal groups, their table and the corner normals all come from this one memory group,
    // so destroying it releases them together.
    if (mo->normalMemory) MAP_MemGroupDestroy(mo->normalMemory);
    mo->normalMemory = nullptr;
    mo->normalCount = 0;
    mo->normalTable = nullptr;
    mo->cornerNormals = nullptr;
    mo->~MaxObj();
    MSK_FREE(mo);
    mo = next;
  }
  ExportRun.maxObjs = ExportRun.maxObjTail = nullptr;
  ExportRun.sobjs = ExportRun.sobjTail = nullptr;
}

}  // namespace exp_msk

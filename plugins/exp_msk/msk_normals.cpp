// Vertex-normal groups: around each vertex the faces are gathered by smoothing
// group; groups with the same face list are one normal.
#include <cstdlib>
#include <cstring>

#include "exp_msk/msk.h"
#include "map/map.h"

namespace exp_msk {

namespace {

// A group matches a corner of face f with smoothing mask s.
bool Matches(const NormalGroup* g, uint16_t f, uint32_t s) { return s ? (g->smoothing & s) != 0 : g->face == f; }

NormalGroup* FirstMatch(NormalGroup* g, uint16_t f, uint32_t s) {
  while (g && !Matches(g, f, s)) g = g->next;
  return g;
}

bool SameFaces(const NormalGroup* a, const NormalGroup* b) {
  return a->count == b->count && std::memcmp(a->faces, b->faces, a->count * sizeof(uint16_t)) == 0;
}

uint64_t HashFaces(const NormalGroup* g) {
  uint64_t h = 0xcbf29ce484222325ULL ^ g->count;
  for (uint16_t i = 0; i < g->count; ++i) h = (h ^ g->faces[i]) * 0x100000001b3ULL;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}

// Used when there is no memory for the hash index.
uint32_t ScanRegister(NormalGroup* const* heads, int nv, NormalGroup** table) {
  uint32_t n = 0;
  for (int v = 0; v < nv; ++v)
    for (NormalGroup* g = heads[v]; g; g = g->next) {
      uint32_t i = 0;
      while (i < n && !SameFaces(table[i], g)) ++i;
      if (i == n) table[n++] = g;
      g->normal = static_cast<uint16_t>(i);
    }
  return n;
}

// Registered groups all differ, so the one group with the same face list is
// also the first one the plain search of the table would meet.
uint32_t HashRegister(NormalGroup* const* heads, int nv, NormalGroup** table) {
  uint64_t groups = 0;
  for (int v = 0; v < nv; ++v)
    for (NormalGroup* g = heads[v]; g; g = g->next) ++groups;
  uint64_t size = 16;
  while (size < 2 * groups) size <<= 1;
  auto* cells = size <= (uint64_t{1} << 28) ? static_cast<uint32_t*>(std::calloc(size, sizeof(uint32_t))) : nullptr;
  if (!cells) return ScanRegister(heads, nv, table);
  const uint64_t mask = size - 1;
  uint32_t n = 0;
  for (int v = 0; v < nv; ++v)
    for (NormalGroup* g = heads[v]; g; g = g->next) {
      for (uint64_t i = HashFaces(g) & mask;; i = (i + 1) & mask) {
        if (cells[i] == 0) {
          cells[i] = n + 1;
          table[n] = g;
          g->normal = static_cast<uint16_t>(n);
          ++n;
          break;
        }
        if (SameFaces(table[cells[i] - 1], g)) {
          g->normal = static_cast<uint16_t>(cells[i] - 1);
          break;
        }
      }
    }
  std::free(cells);
  return n;
}

NormalRegistrar registrar = HashRegister;

NormalsResult Fail(MaxObj* mo, NormalsResult why) {
  if (mo->normalMemory) MAP_MemGroupDestroy(mo->normalMemory);
  mo->normalMemory = nullptr;
  mo->normalCount = 0;
  mo->normalTable = nullptr;
  mo->cornerNormals = nullptr;
  return why;
}

}  // namespace

void SetNormalRegistrar(NormalRegistrar r) { registrar = r ? r : HashRegister; }

NormalsResult BuildNormalGroups(MaxObj* mo, Mesh& mesh) {
  const int nv = mesh.getNumVerts(), nf = mesh.getNumFaces();
  if (nv <= 0 || nf <= 0 || static_cast<uint32_t>(nv) > format_facts::kMskMaxObjectVertices ||
      static_cast<uint32_t>(nf) > format_facts::kMskMaxObjectFaces)
    return NormalsResult::TooMany;
  mo->normalMemory = MAP_MemGroupCreate(nullptr, nullptr);
  if (!mo->normalMemory) return Fail(mo, NormalsResult::NoMemory);
  MemGroup* group = mo->normalMemory;
  ChunkPool* pool = MAP_ChunkPoolCreate(group, 1024, sizeof(NormalGroup));
  auto** heads = static_cast<NormalGroup**>(
      pool ? MAP_MemAlloc(group, static_cast<uint32_t>(nv) * sizeof(NormalGroup*), 1) : nullptr);
  if (!heads) return Fail(mo, NormalsResult::NoMemory);

  // Gather: a corner joins the first group at its vertex that shares a smoothing
  // bit (or, unsmoothed, holds the same face), else starts a group at the end.
  for (int f = 0; f < nf; ++f) {
    const uint32_t s = mesh.faces[f].smGroup;
    for (int c = 0; c < 3; ++c) {
      NormalGroup** link = &heads[mesh.faces[f].v[c]];
      NormalGroup* g = *link;
      while (g && !Matches(g, static_cast<uint16_t>(f), s)) {
        link = &g->next;
        g = g->next;
      }
      if (!g) {
        g = static_cast<NormalGroup*>(MAP_ChunkAlloc(pool));
        if (!g) return Fail(mo, NormalsResult::NoMemory);
        g->next = nullptr;
        g->smoothing = 0;
        g->face = 0xFFFF;
        g->normal = format_facts::kMskNone;
        g->count = 0;
        g->faces = nullptr;
        *link = g;
      }
      if (g->count == format_facts::kMskMaxNormalFaces) return Fail(mo, NormalsResult::TooMany);  // a vertex repeated in degenerate faces
      if (s)
        g->smoothing |= s;
      else
        g->face = static_cast<uint16_t>(f);
      ++g->count;
    }
  }

  // Merge: one pass per group over the groups after it; a group passed over is
  // not looked at again for it, even when its smoothing grows later.
  for (int v = 0; v < nv; ++v)
    for (NormalGroup* n = heads[v]; n; n = n->next) {
      NormalGroup** link = &n->next;
      while (NormalGroup* g = *link) {
        if (g->smoothing & n->smoothing) {
          if (static_cast<uint32_t>(n->count) + g->count > format_facts::kMskMaxNormalFaces) return Fail(mo, NormalsResult::TooMany);
          n->count = static_cast<uint16_t>(n->count + g->count);
          n->smoothing |= g->smoothing;
          *link = g->next;
          MAP_ChunkFree(g, pool);
        } else {
          link = &g->next;
        }
      }
    }

  // After the merge a corner can reach an earlier group than the one that
  // counted it; the face lists are sized by the corners that will reach each
  // group, so every group gets exactly the faces appended to it.
  uint32_t groups = 0, total = 0;
  for (int v = 0; v < nv; ++v)
    for (NormalGroup* g = heads[v]; g; g = g->next) {
      ++groups;
      g->count = 0;
    }
  for (int f = 0; f < nf; ++f)
    for (int c = 0; c < 3; ++c) {
      NormalGroup* g = FirstMatch(heads[mesh.faces[f].v[c]], static_cast<uint16_t>(f), mesh.faces[f].smGroup);
      if (!g) continue;
      if (g->count == format_facts::kMskMaxNormalFaces) return Fail(mo, NormalsResult::TooMany);
      ++g->count;
      ++total;
    }
  auto* store = static_cast<uint16_t*>(MAP_MemAlloc(group, total * sizeof(uint16_t), 1));
  if (!store) return Fail(mo, NormalsResult::NoMemory);
  uint32_t offset = 0;
  for (int v = 0; v < nv; ++v)
    for (NormalGroup* g = heads[v]; g; g = g->next) {
      g->faces = store + offset;
      offset += g->count;
      g->count = 0;
    }
  for (int f = 0; f < nf; ++f)
    for (int c = 0; c < 3; ++c) {
      NormalGroup* g = FirstMatch(heads[mesh.faces[f].v[c]], static_cast<uint16_t>(f), mesh.faces[f].smGroup);
      if (g) g->faces[g->count++] = static_cast<uint16_t>(f);
    }

  // Register the distinct face lists.
  auto** table = static_cast<NormalGroup**>(MAP_MemAlloc(group, groups * sizeof(NormalGroup*), 1));
  if (!table) return Fail(mo, NormalsResult::NoMemory);
  const uint32_t normals = registrar(heads, nv, table);
  if (normals > format_facts::kMskMaxObjectNormals) return Fail(mo, NormalsResult::TooMany);
  mo->normalTable = table;

  // Corner normals.
  auto* corners = static_cast<uint16_t*>(MAP_MemAlloc(group, static_cast<uint32_t>(nf) * 3 * sizeof(uint16_t), 1));
  if (!corners) return Fail(mo, NormalsResult::NoMemory);
  for (int f = 0; f < nf; ++f)
    for (int c = 0; c < 3; ++c) {
      NormalGroup* g = FirstMatch(heads[mesh.faces[f].v[c]], static_cast<uint16_t>(f), mesh.faces[f].smGroup);
      corners[f * 3 + c] = g ? g->normal : format_facts::kMskNone;
    }
  mo->cornerNormals = corners;
  mo->normalCount = static_cast<uint16_t>(normals);
  return NormalsResult::Ok;
}

void RemapNormalFaces(MaxObj* mo, const int* faceNumbers) {
  if (!mo || !faceNumbers) return;
  for (int i = 0; i < mo->normalCount; ++i) {
    NormalGroup* g = mo->normalTable[i];
    for (int a = 0; a < g->count; ++a) g->faces[a] = static_cast<uint16_t>(faceNumbers[g->faces[a]] & 0xFFFF);
  }
}

}  // namespace exp_msk

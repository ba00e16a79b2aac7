// The sub-object mesh builder: one MaxObj per node, one SObj per material
// identifier, each with its own vertex list split by u, v, colour and normal.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "exp_msk/msk.h"
#include "frame/plugin.h"

namespace exp_msk {

namespace {

// ---- Default slot search: a hash index over the extra slots of the identifier.
//
// The home slot of a vertex never matches when the search runs (the builder has
// just compared it), so only extra slots are indexed; they are made in index
// order, and the index keeps the first slot of every key, which is the first
// match of the plain scan. Keys holding a NaN equal nothing and are neither
// looked up nor indexed.

struct SlotHash {
  // Cell count less one. The count is a power of two, so i & mask wraps a probe around to the
  // first cell.
  uint32_t mask;
  // Allocated longer than declared: HashBegin adds room for the cells after this one.
  uint32_t cells[1];  // slot + 1; 0 is empty
};

// SameSlot compares floats by value, so equal values need equal keys. The two zeros are the one
// case where equal floats differ in their bits.
uint32_t FloatKey(float f) {
  if (f == 0.0f) return 0;  // -0 and +0 are equal
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Each step is reversible, so different inputs stay different; the shifts bring high bits down to
// the low ones that the mask keeps.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Covers the same five fields as SameSlot. w is in neither, so corners that differ only in w share
// a slot. A field hashed here but not compared there would make equal slots miss each other.
uint32_t HashSlot(const VertexSlot& s) {
  uint64_t a = (static_cast<uint64_t>(FloatKey(s.u)) << 32) | FloatKey(s.v);
  uint64_t b = (static_cast<uint64_t>(s.colour) << 32) | (static_cast<uint64_t>(s.vertex) << 16) | s.normal;
  return static_cast<uint32_t>(Mix(a ^ Mix(b)));
}

bool SameSlot(const VertexSlot& a, const VertexSlot& b) {
  return a.u == b.u && a.v == b.v && a.colour == b.colour && a.normal == b.normal && a.vertex == b.vertex;
}

bool HasNaN(const VertexSlot& s) { return std::isnan(s.u) || std::isnan(s.v); }

int PlainFind(const VertexSlot* slots, int n, const VertexSlot& key) {
  for (int s = 0; s < n; ++s)
    if (slots[s].used && SameSlot(slots[s], key)) return s;
  return -1;
}

void* HashBegin(uint32_t extras) {
  // Having at least twice as many cells as slots that can be added keeps half of them empty, and
  // an empty cell is what ends the probe loops. For 10 faces, 30 extras ask for 60 cells and get
  // 64.
  uint64_t cells = 16;
  while (cells < 2 * static_cast<uint64_t>(extras)) cells <<= 1;
  if (cells > (uint64_t{1} << 28)) return nullptr;
  auto* h = static_cast<SlotHash*>(std::calloc(1, sizeof(SlotHash) + (cells - 1) * sizeof(uint32_t)));
  if (h) h->mask = static_cast<uint32_t>(cells - 1);
  return h;
}

int HashFind(void* ctx, const VertexSlot* slots, int n, const VertexSlot& key) {
  auto* h = static_cast<SlotHash*>(ctx);
  if (!h) return PlainFind(slots, n, key);  // no memory for the index: scan
  if (HasNaN(key)) return -1;
  for (uint32_t i = HashSlot(key) & h->mask;; i = (i + 1) & h->mask) {
    uint32_t c = h->cells[i];
    if (c == 0) return -1;
    if (SameSlot(slots[c - 1], key)) return static_cast<int>(c - 1);
  }
}

void HashAdded(void* ctx, const VertexSlot* slots, int s) {
  auto* h = static_cast<SlotHash*>(ctx);
  if (!h || HasNaN(slots[s])) return;
  uint32_t i = HashSlot(slots[s]) & h->mask;
  while (h->cells[i] != 0) {
    if (SameSlot(slots[h->cells[i] - 1], slots[s])) return;  // keep the first
    i = (i + 1) & h->mask;
  }
  h->cells[i] = static_cast<uint32_t>(s) + 1;
}

void HashEnd(void* ctx) { std::free(ctx); }

const SlotSearch kHashSlotSearch = {HashBegin, HashFind, HashAdded, HashEnd};
// Must not change between begin and end of one identifier, since the context belongs to the search
// that made it.
const SlotSearch* slotSearch = &kHashSlotSearch;

const MaterialRecord kEmptyRecord;

// The working arrays of one node; released on every way out of the builder.
struct Working {
  uint32_t* masks = nullptr;
  int* local = nullptr;
  int* faceNumbers = nullptr;
  int (*corners)[3] = nullptr;
  VertexSlot* slots = nullptr;
  unsigned char* texels = nullptr;
  // Members still null are passed to MSK_FREE as well. texels is filled by ReadTga, which must
  // therefore hand out memory that MSK_FREE can take.
  ~Working() {
    MSK_FREE(slots);
    MSK_FREE(corners);
    MSK_FREE(faceNumbers);
    MSK_FREE(local);
    MSK_FREE(masks);
    MSK_FREE(texels);
  }
};

void ShowNodeMessage(const wchar_t* format, const MSTR& name) {
  WStr text;
  text.printf(format, name.data());
  ShowExportError(text.data());
}

}  // namespace

void SetSlotSearch(const SlotSearch* search) { slotSearch = search ? search : &kHashSlotSearch; }

// Casting an out-of-range float is undefined in C++, so such values give INT32_MIN, as does NaN,
// which fails both comparisons. The lower bound is the next float below -2147483648, so that value
// itself still passes.
int32_t TruncToInt(float f) {
  if (!(f > -2147483904.0f && f < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// Channels are truncated and wrap instead of clamping: (1, 0.5, 0) gives 0xFF7F00, and a channel
// of 2.0 gives 510, of which 0xFE stays.
uint32_t PackVertexColour(const Point3& c) {
  auto byte = [](float x) { return static_cast<uint32_t>(TruncToInt(x * 255.0f)) & 0xFFu; };
  return byte(c.x) * 0x10000u + byte(c.y) * 0x100u + byte(c.z);
}

uint32_t SampleColourMap(const Point3& c, int width, int height, const unsigned char* texels) {
  if (width <= 0 || height <= 0 || !texels) return 0;
  auto wrap = [](float coord, int size) {
    // The map repeats in both directions. With size 4, 1.25 gives 5.5, then 5, then texel 1; -0.5
    // gives -1.5, then -1, and adding 4 makes it 3.
    int64_t i = TruncToInt(coord * static_cast<float>(size) + 0.5f);
    i %= size;
    if (i < 0) i += size;
    return i;
  };
  const int64_t x = wrap(c.x, width), y = wrap(c.y, height);
  const unsigned char* p = texels + 3 * (y * width + x);
  return static_cast<uint32_t>(p[2]) * 0x10000u + static_cast<uint32_t>(p[1]) * 0x100u + p[0];
}

// Needs CollectMaterials to have run for the same node, because the table and vertexColourMaterial
// describe that node only. Builds one MaxObj, then goes through the 32 material identifiers and
// gives those in use their own vertex and triangle lists. `normals` asks for vertex normals;
// `suppress` silences the texture name warnings.
void ExportNodeMesh(INode* node, TimeValue t, int normals, int suppress) {
  if (!node) return;
  MSTR nodeName = node->GetName();
  ObjectState os = node->EvalWorldState(t);
  if (!os.obj || !os.obj->CanConvertToType(triObjectClassID)) return;
  Object* converted = os.obj->ConvertToType(t, triObjectClassID);
  if (!converted || converted->ClassID() != triObjectClassID) return;
  Mesh& mesh = static_cast<TriObject*>(converted)->GetMesh();
  const MaterialTable& table = ExportRun.materials;
  Working w;

  // Colour source: the first record with a colour map, else the first with
  // vertex colours.
  int mapWidth = 0, mapHeight = 0;
  bool mapLoaded = false;
  float sourceBlend = 0;
  int sourceMode = 0;
  for (int i = 0; i < table.count; ++i) {
    const MaterialRecord& r = table.records[i];
    if (!r.colourMap) continue;
    // Only the first record with a colour map is tried. If its file yields no texels, vertex
    // colours can take over below, with the blend and mode of their own record.
    ReadTga(r.baseTexFile.data(), &mapWidth, &mapHeight, &w.texels);
    mapLoaded = w.texels != nullptr;
    sourceBlend = r.blend;
    sourceMode = r.transMode;
    break;
  }
  if (!mapLoaded && ExportRun.vertexColourMaterial) {
    for (int i = 0; i < table.count; ++i) {
      const MaterialRecord& r = table.records[i];
      if (!r.vertexColours) continue;
      sourceBlend = r.blend;
      sourceMode = r.transMode;
      break;
    }
  }
  const bool colourSource = mapLoaded || ExportRun.vertexColourMaterial;

  const int nv = mesh.getNumVerts(), nf = mesh.getNumFaces(), nt = mesh.getNumTVerts();
  int nc = mesh.getNumVertCol();
  uint32_t used = 0;
  for (int f = 0; f < nf; ++f) used |= 1u << (mesh.getFaceMtlIndex(f) % 32);
  const Matrix3 tm = node->GetObjTMAfterWSM(t);
  if (nv <= 0 || nf <= 0) return;
  static_assert(format_facts::kMskMaxObjectVertices == format_facts::kMskMaxObjectFaces);
  // Both counts are positive here, so the unsigned casts cannot turn a negative count into a large
  // one. The limit matters because slots store vertex numbers in 16 bits.
  if (static_cast<uint32_t>(nv) > format_facts::kMskMaxObjectVertices ||
      static_cast<uint32_t>(nf) > format_facts::kMskMaxObjectFaces) {
    WStr text;
    text.printf(L"Error: Object %s has %d vertices and %d faces; at most %u of each can be exported",
                nodeName.data(), nv, nf, format_facts::kMskMaxObjectVertices);
    ShowExportError(text.data());
    return;
  }

  MaxObj* mo = NewMaxObj(nv);
  if (!mo) return;
  mo->node = node;
  mo->name = nodeName;
  for (int i = 0; i < nv; ++i) mo->verts[i] = mesh.verts[i] * tm;

  if (normals) {
    switch (BuildNormalGroups(mo, mesh)) {
      case NormalsResult::Ok: break;
      case NormalsResult::NoMemory:
        ShowNodeMessage(L"No Memory for vertex normals of object %s", nodeName);
        break;
      case NormalsResult::TooMany: {
        WStr text;
        text.printf(L"Error: Object %s has more than %u vertex normals; exported without normals", nodeName.data(),
                    format_facts::kMskMaxObjectNormals);
        ShowExportError(text.data());
        break;
      }
    }
  }
  // Read after the switch, since a count of 0 is what leaves corners at kMskNone below.
  const int nn = mo->normalCount;

  // Counts are at most 65535, so none of these sizes overflows 32 bits.
  w.masks = static_cast<uint32_t*>(MSK_ALLOC(static_cast<uint32_t>(nv) * sizeof(uint32_t)));
  // Each allocation waits for the one before it, so a non-null corners proves that all four exist.
  // Whatever was obtained before a failure is freed by w.
  if (w.masks) w.local = static_cast<int*>(MSK_ALLOC(static_cast<uint32_t>(nv) * sizeof(int)));
  if (w.local) w.faceNumbers = static_cast<int*>(MSK_ALLOC(static_cast<uint32_t>(nf) * sizeof(int)));
  if (w.faceNumbers) w.corners = static_cast<int(*)[3]>(MSK_ALLOC(static_cast<uint32_t>(nf) * sizeof(int[3])));
  if (!w.corners) {
    ShowExportError("Insufficient memory for MSK mesh");
    return;
  }
  std::memset(w.masks, 0, static_cast<size_t>(nv) * sizeof(uint32_t));
  for (int f = 0; f < nf; ++f) {
    w.faceNumbers[f] = -1;
    const MtlID id = mesh.getFaceMtlIndex(f);
    const uint32_t bit = 1u << (id > 31 ? 0 : id);
    for (int c = 0; c < 3; ++c) w.masks[mesh.faces[f].v[c]] |= bit;
  }

  // Upper bound for n: at most nv home slots plus one extra slot per corner. A cube of 8 vertices
  // and 12 triangles gets 44, so n++ below cannot run past the array.
  const uint32_t slotCount = static_cast<uint32_t>(nf) * 3 + static_cast<uint32_t>(nv);
  int faceCounter = 0;
  for (int b = 0; b < 32; ++b) {
    if (!(used & (1u << b))) continue;
    // Identifiers past the end of the table use record 0, and a node without records uses the
    // empty one.
    const MaterialRecord& R = b < table.count ? table.records[b] : table.count > 0 ? table.records[0] : kEmptyRecord;
    int k = 0;
    // Numbers the vertices that carry this identifier's bit: if only 2 and 5 do, they get home
    // slots 0 and 1, and the others get -1.
    for (int i = 0; i < nv; ++i) w.local[i] = (w.masks[i] & (1u << b)) ? k++ : -1;
    int j = 0;
    for (int f = 0; f < nf; ++f) j += mesh.getFaceMtlIndex(f) == b;

    w.slots = static_cast<VertexSlot*>(MSK_ALLOC(slotCount * sizeof(VertexSlot)));
    if (!w.slots) {
      ShowExportError("Insufficient memory for MSK vlist");
      return;
    }
    std::memset(w.slots, 0, static_cast<size_t>(slotCount) * sizeof(VertexSlot));
    for (int i = 0; i < nv; ++i) {
      if (w.local[i] < 0) continue;
      w.slots[w.local[i]].vertex = static_cast<uint16_t>(i);
      w.slots[w.local[i]].normal = format_facts::kMskNone;
    }
    int n = k;
    if (!ExportRun.vertexColourMaterial && !mapLoaded) nc = 0;

    void* search = slotSearch->begin(static_cast<uint32_t>(j) * 3);
    for (int f = 0; f < nf; ++f) {
      if (mesh.getFaceMtlIndex(f) != b) continue;
      // Declared outside the corner loop: fields without a source stay at 0 or kMskNone for the
      // whole face.
      VertexSlot corner{};
      corner.normal = format_facts::kMskNone;
      for (int c = 0; c < 3; ++c) {
        const int home = w.local[mesh.faces[f].v[c]];
        if (nt > 0 && R.usesTexCoords) {
          const UVVert& tv = mesh.tVerts[mesh.tvFace[f].t[c]];
          corner.u = tv.x, corner.v = tv.y, corner.w = tv.z;
        }
        if (nc > 0) {
          const VertColor& cv = mesh.vertCol[mesh.vcFace[f].t[c]];
          // With a loaded map, the vertex colour entry is not a colour but the position at which
          // the map is sampled.
          corner.colour = mapLoaded ? SampleColourMap(cv, mapWidth, mapHeight, w.texels) : PackVertexColour(cv);
        }
        if (nn > 0) corner.normal = mo->cornerNormals[f * 3 + c];
        VertexSlot& h = w.slots[home];
        corner.vertex = h.vertex;
        int slot;
        // The first corner at a vertex claims the home slot, and equal corners reuse it. Other
        // corners search the extra slots and append one when nothing matches: a cube vertex with
        // three different face normals ends up with one home slot and two extras.
        if (!h.used) {
          h.u = corner.u, h.v = corner.v, h.w = corner.w;
          h.colour = corner.colour;
          h.normal = corner.normal;
          h.used = 1;
          slot = home;
        } else if (h.u == corner.u && h.v == corner.v && h.colour == corner.colour && h.normal == corner.normal) {
          slot = home;
        } else {
          slot = slotSearch->find(search, w.slots, n, corner);
          if (slot < 0) {
            slot = n++;
            w.slots[slot] = corner;
            w.slots[slot].used = 1;
            slotSearch->added(search, w.slots, slot);
          }
        }
        w.corners[f][c] = slot;
      }
    }
    // Pairs with begin for this identifier; a return added to the face loop above would have to
    // call it too.
    slotSearch->end(search);

    uint32_t flags = R.transMode == 1 ? 1u : R.transMode == 2 ? 2u : 0u;
    if (colourSource) flags |= sourceMode == 1 ? kSObjColourTrans1 : sourceMode == 2 ? kSObjColourTrans2 : 0u;

    if (n == 0 || j == 0) {
      ShowNodeMessage(L"Error: Zero vertices/faces for material of object %s", nodeName);
    } else if (SObj* so = NewSObj(n, j)) {
      so->maxObj = mo;
      if (!mo->firstSObj) mo->firstSObj = so;
      ++mo->sobjCount;
      so->falloff = R.transMode != 0 ? R.falloff : 0.0f;
      so->blend = colourSource ? sourceBlend : 0.0f;
      so->materialName = R.name;
      so->baseTexName = R.baseTexName;
      so->bumpTexName = R.bumpTexName;
      for (int i = 0; i < 3; ++i) {
        so->ambient[i] = R.ambient[i];
        so->diffuse[i] = R.diffuse[i];
        so->specular[i] = R.specular[i];
        so->emissive[i] = R.emissive[i];
      }
      so->power = R.power;
      if (!mapLoaded && nc > 0 && ExportRun.vertexColourMaterial) {
        if (so->blend == 0.0f) so->blend = 0.5f;
        flags |= kSObjMeshColours;
      }
      if (R.usesTexCoords) flags |= kSObjTexCoords;
      if (R.hasBumpMap) flags |= kSObjBump;
      if (R.map9Enabled) flags |= kSObjMap9;
      so->flags = flags;
      if (!suppress) {
        if (std::wcschr(R.baseTexName.data(), L' ')) {
          WStr text;
          text.printf(L"Warning: Bad base texture name \"%s\" on object %s\n", R.baseTexName.data(), nodeName.data());
          ShowExportError(text.data());
        }
        if (std::wcschr(R.bumpTexName.data(), L' ')) {
          WStr text;
          text.printf(L"Warning: Bad bump texture name \"%s\" on object %s\n", R.bumpTexName.data(), nodeName.data());
          ShowExportError(text.data());
        }
      }
      // Slots are copied in order, so the slot numbers in corners serve directly as the vertex
      // indexes of the triangles. w is not carried over.
      for (int s = 0; s < n; ++s) {
        SObjVertex& v = so->verts[s];
        v.u = w.slots[s].u;
        v.v = w.slots[s].v;
        v.colour = w.slots[s].colour;
        v.vertex = w.slots[s].vertex;
        v.normal = w.slots[s].normal;
      }
      int tri = 0;
      for (int f = 0; f < nf; ++f) {
        if (mesh.getFaceMtlIndex(f) != b) continue;
        if (w.faceNumbers[f] != -1) ShowExportError("Error remapping faces");
        // The counter runs on across identifiers, so it follows output order: with material ids 1,
        // 0, 1, face 1 gets 0, face 0 gets 1 and face 2 gets 2.
        w.faceNumbers[f] = faceCounter++;
        for (int c = 0; c < 3; ++c) so->tris[tri][c] = w.corners[f][c];
        ++tri;
      }
    }
    MSK_FREE(w.slots);
    // Without this, the destructor of w would free the same block again.
    w.slots = nullptr;
  }

  // Comes last because it needs the output numbers of the faces, which the loop over identifiers
  // hands out piece by piece.
  if (normals && mo->normalCount > 0) RemapNormalFaces(mo, w.faceNumbers);
}

}  // namespace exp_msk

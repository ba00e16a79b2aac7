// The object mesh export: a node's name line, and per material ID its faces use
// one sub-object with its own vertex list (split where one position carries
// different texture coordinates), material line, vertex lines (colours baked
// from the node's colour texture), bounds and triangles.
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "format_facts/object_text.h"
#include "exp_mot/exp_mot.h"
#include "platform/hooks.h"
#include "tga/tga.h"

namespace exp_mot {

SplitFunction motSplit = SplitByTexture;

bool AppendExportVertex(VertexList& list, const ExportVertex& entry) {
  if (static_cast<size_t>(list.length) == list.capacity) {
    if (list.length == INT32_MAX) return false;
    size_t grown = list.capacity < 16 ? 16 : list.capacity * 2;
    if (grown > static_cast<size_t>(INT32_MAX)) grown = INT32_MAX;
    auto* v = static_cast<ExportVertex*>(MotRealloc(list.v, grown * sizeof(ExportVertex)));
    if (!v) return false;
    list.v = v;
    list.capacity = grown;
  }
  list.v[list.length++] = entry;
  return true;
}

// ---------------------------------------------------------------------------
// A hash index of the assigned entries: for every key (x, y, z, u, v), the
// smallest entry position holding it. Entries never lose their assignment nor
// change their key, so the smallest position is exactly what a scan from
// position 0 upward finds first; so is the lowest position of a chain below.

namespace {

struct SplitIndex {
  int32_t* slots = nullptr;  // entry positions, -1 for an empty slot
  size_t mask = 0;           // capacity - 1 (capacity a power of two)
  size_t used = 0;
  const VertexList* list = nullptr;

  ~SplitIndex() { MotFree(slots); }

  static bool HasNaN(const float* pos, float u, float v) {
    return std::isnan(pos[0]) || std::isnan(pos[1]) || std::isnan(pos[2]) || std::isnan(u) || std::isnan(v);
  }
  // Adding +0 turns -0 into +0, so keys that compare equal hash alike.
  static uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f + 0.0f); }
  static size_t Hash(const float* pos, float u, float v) {
    uint64_t a = Bits(pos[0]) | (uint64_t{Bits(pos[1])} << 32);
    uint64_t b = Bits(pos[2]) | (uint64_t{Bits(u)} << 32);
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= uint64_t{Bits(v)} * 0x165667B19E3779F9ull;
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return static_cast<size_t>(h);
  }
  static bool Same(const ExportVertex& e, const float* pos, float u, float v) {
    return e.pos[0] == pos[0] && e.pos[1] == pos[1] && e.pos[2] == pos[2] && e.uvw[0] == u && e.uvw[1] == v;
  }

  bool Init(const VertexList& l, size_t expected) {
    list = &l;
    size_t capacity = 16;
    while (capacity < expected * 2 && capacity < (size_t{1} << 32)) capacity *= 2;
    return Allocate(capacity);
  }
  bool Allocate(size_t capacity) {
    auto* s = static_cast<int32_t*>(MotAlloc(capacity * sizeof(int32_t)));
    if (!s) return false;
    std::memset(s, 0xFF, capacity * sizeof(int32_t));
    int32_t* old = slots;
    size_t oldCapacity = slots ? mask + 1 : 0;
    slots = s;
    mask = capacity - 1;
    for (size_t i = 0; i < oldCapacity; ++i)
      if (old[i] >= 0) Place(old[i]);
    MotFree(old);
    return true;
  }
  // Puts a position into an empty slot (keys are distinct while rehashing).
  void Place(int32_t position) {
    const ExportVertex& e = list->v[position];
    for (size_t i = Hash(e.pos, e.uvw[0], e.uvw[1]) & mask;; i = (i + 1) & mask) {
      if (slots[i] < 0) {
        slots[i] = position;
        return;
      }
    }
  }
  // Smallest assigned position holding the key, or -1.
  int32_t Find(const float* pos, float u, float v) const {
    if (HasNaN(pos, u, v)) return -1;
    for (size_t i = Hash(pos, u, v) & mask;; i = (i + 1) & mask) {
      int32_t p = slots[i];
      if (p < 0) return -1;
      if (Same(list->v[p], pos, u, v)) return p;
    }
  }
  // Records that entry `position` has been assigned.
  bool Add(int32_t position) {
    const ExportVertex& e = list->v[position];
    if (HasNaN(e.pos, e.uvw[0], e.uvw[1])) return true;  // equals nothing, never found
    for (size_t i = Hash(e.pos, e.uvw[0], e.uvw[1]) & mask;; i = (i + 1) & mask) {
      int32_t p = slots[i];
      if (p < 0) {
        slots[i] = position;
        break;
      }
      if (Same(list->v[p], e.pos, e.uvw[0], e.uvw[1])) {
        if (position < p) slots[i] = position;
        return true;
      }
    }
    if (++used * 2 > mask + 1) return Allocate((mask + 1) * 2);
    return true;
  }
};

}  // namespace

namespace {

// The entries a search can match share the searched entry's position. Entries
// are therefore grouped into position classes (exact equality; a position with
// a NaN is in no class, as it equals nothing), each with a chain of its
// assigned entries: a search walks the chain of one class, which keeps it
// local to the vertex at hand. A class whose chain grows beyond kChainLimit
// (many texture coordinates on one position, e.g. a collapsed mesh) moves to
// the full-key hash index, so no search costs more than a bounded walk or one
// hash probe.
constexpr int32_t kChainLimit = 16;

struct SplitWork {
  int32_t* classOf = nullptr;    // per numbered entry: its class (lowest entry of equal position), or -1
  int32_t* chainHead = nullptr;  // per class: the latest assigned entry, or -1
  int32_t* chainLength = nullptr;  // per class: chain length; -1 once the class is in `crowded`
  int32_t* next = nullptr;       // per entry: the next entry of its chain, or -1
  size_t nextCapacity = 0;
  SplitIndex crowded;
  bool crowdedReady = false;
  ~SplitWork() {
    MotFree(classOf);
    MotFree(chainHead);
    MotFree(chainLength);
    MotFree(next);
  }
};

// Classes of the n numbered entries, through a temporary position table.
bool FindPositionClasses(const VertexList& list, int32_t* classOf) {
  const size_t n = static_cast<size_t>(list.length);
  size_t capacity = 16;
  while (capacity < n * 2) capacity *= 2;
  auto* slots = static_cast<int32_t*>(MotAlloc(capacity * sizeof(int32_t)));
  if (!slots) return false;
  std::memset(slots, 0xFF, capacity * sizeof(int32_t));
  const size_t mask = capacity - 1;
  for (size_t e = 0; e < n; ++e) {
    const float* pos = list.v[e].pos;
    if (SplitIndex::HasNaN(pos, 0, 0)) {
      classOf[e] = -1;
      continue;
    }
    for (size_t i = SplitIndex::Hash(pos, 0.0f, 0.0f) & mask;; i = (i + 1) & mask) {
      const int32_t r = slots[i];
      if (r < 0) {
        slots[i] = static_cast<int32_t>(e);
        classOf[e] = static_cast<int32_t>(e);
        break;
      }
      const float* q = list.v[r].pos;
      if (q[0] == pos[0] && q[1] == pos[1] && q[2] == pos[2]) {
        classOf[e] = r;
        break;
      }
    }
  }
  MotFree(slots);
  return true;
}

// Records that entry j (of class r) has been assigned.
bool AddAssigned(SplitWork& w, const VertexList& list, int32_t j, int32_t r) {
  if (r < 0) return true;  // a NaN position: never found
  if (w.chainLength[r] < 0) return w.crowded.Add(j);
  if (static_cast<size_t>(j) >= w.nextCapacity) {
    size_t grown = w.nextCapacity * 2 > static_cast<size_t>(j) ? w.nextCapacity * 2 : static_cast<size_t>(j) + 1;
    auto* next = static_cast<int32_t*>(MotRealloc(w.next, grown * sizeof(int32_t)));
    if (!next) return false;
    w.next = next;
    w.nextCapacity = grown;
  }
  w.next[j] = w.chainHead[r];
  w.chainHead[r] = j;
  if (++w.chainLength[r] <= kChainLimit) return true;
  if (!w.crowdedReady) {
    if (!w.crowded.Init(list, 64)) return false;
    w.crowdedReady = true;
  }
  for (int32_t c = w.chainHead[r]; c >= 0; c = w.next[c])
    if (!w.crowded.Add(c)) return false;
  w.chainLength[r] = -1;
  return true;
}

// The lowest assigned entry with entry e's position and the given u and v, or -1.
int32_t FindAssigned(const SplitWork& w, const VertexList& list, int32_t e, float u, float v) {
  const int32_t r = w.classOf[e];
  if (r < 0) return -1;
  if (w.chainLength[r] < 0) return w.crowded.Find(list.v[e].pos, u, v);
  int32_t best = -1;
  for (int32_t c = w.chainHead[r]; c >= 0; c = w.next[c]) {
    const ExportVertex& x = list.v[c];
    if (x.uvw[0] == u && x.uvw[1] == v && (best < 0 || c < best)) best = c;
  }
  return best;
}

}  // namespace

bool SplitByTexture(Mesh& mesh, int g, const int* localIndex, VertexList& list, int* corners) {
  const size_t n = static_cast<size_t>(list.length);
  const size_t slots = n > 0 ? n : 1;
  SplitWork w;
  w.classOf = static_cast<int32_t*>(MotAlloc(slots * sizeof(int32_t)));
  w.chainHead = static_cast<int32_t*>(MotAlloc(slots * sizeof(int32_t)));
  w.chainLength = static_cast<int32_t*>(MotAlloc(slots * sizeof(int32_t)));
  w.nextCapacity = list.capacity > n ? list.capacity : slots;
  w.next = static_cast<int32_t*>(MotAlloc(w.nextCapacity * sizeof(int32_t)));
  if (!w.classOf || !w.chainHead || !w.chainLength || !w.next) return false;
  if (!FindPositionClasses(list, w.classOf)) return false;
  std::memset(w.chainHead, 0xFF, slots * sizeof(int32_t));
  std::memset(w.chainLength, 0, slots * sizeof(int32_t));

  const int faces = mesh.getNumFaces();
  for (int f = 0; f < faces; ++f) {
    if (mesh.getFaceMtlIndex(f) != g) continue;
    for (int k = 0; k < 3; ++k) {
      const int e = localIndex[mesh.faces[f].v[k]];
      const UVVert& tv = mesh.tVerts[mesh.tvFace[f].t[k]];
      ExportVertex& entry = list.v[e];
      int use;
      if (!entry.assigned) {
        entry.assigned = 1;
        entry.uvw[0] = tv.x, entry.uvw[1] = tv.y, entry.uvw[2] = tv.z;
        if (!AddAssigned(w, list, e, w.classOf[e])) return false;
        use = e;
      } else if (entry.uvw[0] == tv.x && entry.uvw[1] == tv.y) {
        use = e;
      } else {
        use = FindAssigned(w, list, e, tv.x, tv.y);
        if (use < 0) {
          ExportVertex added{{entry.pos[0], entry.pos[1], entry.pos[2]}, {tv.x, tv.y, tv.z}, 1};
          if (!AppendExportVertex(list, added)) return false;
          use = list.length - 1;
          if (!AddAssigned(w, list, use, w.classOf[e])) return false;
        }
      }
      corners[3 * static_cast<size_t>(f) + static_cast<size_t>(k)] = use;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Collects the node's lines and hands them to the file in large pieces.
class LineSink {
 public:
  ~LineSink() { Flush(); }
  // One formatted line, cut as CutMotLine does.
  __attribute__((format(printf, 2, 3))) void Line(const char* format, ...) {
    Reserve();
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf_ + used_, kLine, format, args);
    va_end(args);
    if (n < 0) {
      ObjectExportRun.writeFailed = true;
      return;
    }
    // A line longer than the reserve is held by its start, all that is kept.
    const size_t length = static_cast<size_t>(n) < kLine ? static_cast<size_t>(n) : kLine - 1;
    used_ += CutMotLine(buf_ + used_, length);
  }
  // Room for one line of at most kMotLineMax characters.
  char* Room() {
    Reserve();
    return buf_ + used_;
  }
  void Commit(size_t n) { used_ += n; }
  void Flush() {
    MotWriteBytes(buf_, used_);
    used_ = 0;
  }

 private:
  static constexpr size_t kSize = 1 << 16;
  static constexpr size_t kLine = kMotLineMax;
  void Reserve() {
    if (kSize - used_ < kLine) Flush();
  }
  char buf_[kSize];
  size_t used_ = 0;
};

// What one node's mesh export holds; released on every path out.
struct NodeWork {
  uint32_t* vertexIds = nullptr;  // per mesh vertex: material IDs of the faces using it
  int* localIndex = nullptr;      // per mesh vertex: position in the current sub-object
  int* corners = nullptr;         // per face, three sub-object positions
  VertexList list;                // the current sub-object's entries
  int64_t* firstCorner = nullptr; // per entry: the first face corner naming it, or -1
  unsigned char* texels = nullptr;
  ~NodeWork() {
    MotFree(vertexIds);
    MotFree(localIndex);
    MotFree(corners);
    ReleaseSubObject();
    MotFree(texels);  // ReadTga's buffer comes from MotAlloc
  }
  void ReleaseSubObject() {
    MotFree(list.v);
    list = VertexList{};
    MotFree(firstCorner);
    firstCorner = nullptr;
  }
};

struct ColourTexture {
  bool present = false;
  int width = 0, height = 0;
  float blend = 0;
  int transparency = 0;
};

// Float to int truncation toward zero; values outside the int range (and NaN)
// give INT_MIN, the processor's "integer indefinite" result for them.
int TruncateToInt(float f) {
  if (f >= -2147483648.0f && f < 2147483648.0f) return static_cast<int>(f);
  return INT32_MIN;
}

int WrapIndex(float coordinate, int size) {
  int k = TruncateToInt(static_cast<float>(size) * coordinate + 0.5f);
  int r = k % size;
  return r < 0 ? r + size : r;
}

const ObjectMaterialEntry kEmptyEntry{};

}  // namespace

void WriteNodeMesh(INode* node, TimeValue time) {
  ObjectExportRunState& run = ObjectExportRun;
  if (run.cancelled) return;

  LineSink out;
  out.Line(MOT_FMT_NODE_NAME, MotText(node->GetName()).c_str());

  ObjectState os = node->EvalWorldState(time);
  if (!os.obj || !os.obj->CanConvertToType(triObjectClassID)) return;
  auto* tri = static_cast<TriObject*>(os.obj->ConvertToType(time, triObjectClassID));
  if (!tri) return;
  Mesh& mesh = tri->GetMesh();

  NodeWork work;
  ColourTexture colour;
  const ObjectMaterialTable& table = run.materials;
  for (int i = 0; i < table.length; ++i) {
    const ObjectMaterialEntry& e = table.entries[i];
    if (!e.map2) continue;
    // The reader takes the name over; a name the host heap cannot hold reads as "".
    ReadTga(new (std::nothrow) WStr(e.textureFile), &colour.width, &colour.height, &work.texels);
    colour.present = work.texels != nullptr;
    colour.blend = e.blend;
    colour.transparency = e.transparency;
    break;
  }

  uint32_t nodeIds = 0;
  const int numFaces = mesh.getNumFaces();
  for (int f = 0; f < numFaces; ++f) nodeIds |= 1u << (mesh.getFaceMtlIndex(f) % 32);

  const Matrix3 tm = node->GetObjTMAfterWSM(time, nullptr);

  const int numVerts = mesh.getNumVerts();
  const int numTVerts = mesh.getNumTVerts();
  const int numCVerts = mesh.getNumVertCol();
  if (numVerts <= 0 || numFaces <= 0) return;

  work.vertexIds = static_cast<uint32_t*>(MotAlloc(static_cast<size_t>(numVerts) * 4));
  work.localIndex = static_cast<int*>(MotAlloc(static_cast<size_t>(numVerts) * 4));
  work.corners = static_cast<int*>(MotAlloc(static_cast<size_t>(numFaces) * 12));
  if (!work.vertexIds || !work.localIndex || !work.corners) {
    out.Flush();
    ShowExportError(L"Insufficient memory for MOT mesh");
    return;
  }

  out.Line(MOT_FMT_NODE_TOTALS, numVerts, numFaces, numTVerts, numCVerts);

  std::memset(work.vertexIds, 0, static_cast<size_t>(numVerts) * 4);
  for (int f = 0; f < numFaces; ++f) {
    unsigned index = mesh.getFaceMtlIndex(f);
    uint32_t bit = 1u << (index < 32 ? index : 0);
    for (int k = 0; k < 3; ++k) work.vertexIds[mesh.faces[f].v[k]] |= bit;
  }

  for (int g = 0; g < 32; ++g) {
    if (!(nodeIds & (1u << g))) continue;
    const ObjectMaterialEntry& entry =
        table.length == 0 ? kEmptyEntry : table.entries[g < table.length ? g : 0];

    int n = 0;
    for (int v = 0; v < numVerts; ++v)
      if (work.vertexIds[v] & (1u << g)) work.localIndex[v] = n++;
    int faceCount = 0;
    for (int f = 0; f < numFaces; ++f)
      if (mesh.getFaceMtlIndex(f) == g) ++faceCount;

    // Room for every numbered vertex and one split per texture vertex at first.
    const size_t initial = static_cast<size_t>(n) + static_cast<size_t>(numTVerts > 0 ? numTVerts : 0);
    work.list.capacity = initial > 0 ? initial : 1;
    work.list.v = static_cast<ExportVertex*>(MotAlloc(work.list.capacity * sizeof(ExportVertex)));
    if (!work.list.v) {
      work.list.capacity = 0;
      out.Flush();
      ShowExportError(L"Insufficient memory for MOT vlist");
      return;
    }
    // Entries past the numbered ones are written whole when appended.
    std::memset(work.list.v, 0, static_cast<size_t>(n) * sizeof(ExportVertex));
    for (int v = 0; v < numVerts; ++v) {
      if (!(work.vertexIds[v] & (1u << g))) continue;
      Point3 p = mesh.verts[v] * tm;
      ExportVertex& e = work.list.v[work.localIndex[v]];
      e.pos[0] = p.x, e.pos[1] = p.y, e.pos[2] = p.z;
    }
    work.list.length = n;

    std::memset(work.corners, 0, static_cast<size_t>(numFaces) * 12);
    if (numTVerts > 0 && entry.map1) {
      if (!motSplit(mesh, g, work.localIndex, work.list, work.corners)) {
        out.Flush();
        ShowExportError(L"Insufficient memory for MOT vlist");
        return;
      }
    } else {
      for (int f = 0; f < numFaces; ++f) {
        if (mesh.getFaceMtlIndex(f) != g) continue;
        for (int k = 0; k < 3; ++k) work.corners[3 * static_cast<size_t>(f) + k] = work.localIndex[mesh.faces[f].v[k]];
      }
    }
    const int length = work.list.length;

    // The first corner (in face and corner order) naming each entry, for the
    // colour vertex that gives its texture point.
    if (colour.present && numCVerts > 0) {
      work.firstCorner = static_cast<int64_t*>(MotAlloc(static_cast<size_t>(length > 0 ? length : 1) * 8));
      if (!work.firstCorner) {
        out.Flush();
        ShowExportError(L"Insufficient memory for MOT vlist");
        return;
      }
      for (int i = 0; i < length; ++i) work.firstCorner[i] = -1;
      for (int f = 0; f < numFaces; ++f) {
        if (mesh.getFaceMtlIndex(f) != g) continue;
        for (int k = 0; k < 3; ++k) {
          int64_t c = 3 * static_cast<int64_t>(f) + k;
          int64_t& first = work.firstCorner[work.corners[c]];
          if (first < 0) first = c;
        }
      }
    }

    out.Line(MOT_FMT_SUBOBJECT, g, length, faceCount);
    out.Line(MOT_FMT_MATERIAL_SUMMARY, entry.depth, MotText(entry.name).c_str(),
             static_cast<double>(entry.falloff), entry.transparency, entry.map1, entry.map2);
    int flags = (entry.transparency == 1 || entry.transparency == 2) ? entry.transparency : 0;
    if (colour.present && colour.transparency == 1) flags |= 0x10;
    if (colour.present && colour.transparency == 2) flags |= 0x20;
    out.Line(MOT_FMT_MATERIAL, static_cast<double>(entry.transparency != 0 ? entry.falloff : 0.0f), entry.map1,
             static_cast<double>(colour.present ? colour.blend : 0.0f), static_cast<unsigned>(flags),
             MotText(entry.name).c_str());

    float lo[3] = {999999.0f, 999999.0f, 999999.0f};
    float hi[3] = {-999999.0f, -999999.0f, -999999.0f};
    for (int i = 0; i < length; ++i) {
      const ExportVertex& e = work.list.v[i];
      for (int a = 0; a < 3; ++a) {
        if (lo[a] > e.pos[a]) lo[a] = e.pos[a];
        if (hi[a] < e.pos[a]) hi[a] = e.pos[a];
      }
      unsigned char rgb[3] = {0, 0, 0};
      if (colour.present) {
        float s = 0, t = 0;
        if (numCVerts > 0 && work.firstCorner[i] >= 0) {
          int64_t c = work.firstCorner[i];
          const VertColor& cv = mesh.vertCol[mesh.vcFace[c / 3].t[c % 3]];
          s = cv.x, t = cv.y;
        }
        int column = WrapIndex(s, colour.width);
        int row = WrapIndex(t, colour.height);
        const unsigned char* texel =
            work.texels + (static_cast<size_t>(row) * static_cast<size_t>(colour.width) + static_cast<size_t>(column)) * 3;
        rgb[0] = texel[2], rgb[1] = texel[1], rgb[2] = texel[0];
      }
      if (length > 100 && i % 32 == 0) {
        const int percent = static_cast<int>(static_cast<float>(i) / static_cast<float>(length) * 100.0f);
        run.host->ProgressUpdate(percent, TRUE, nullptr);
        if (run.host->GetCancel()) {
          run.cancelled = 1;
          return;
        }
      }
      char* line = out.Room();
      out.Commit(FormatVertexLine(line, e.pos, entry.map1 ? e.uvw : nullptr, colour.present ? rgb : nullptr));
    }
    out.Line(MOT_FMT_BOUNDS, static_cast<double>(lo[0]), static_cast<double>(lo[1]), static_cast<double>(lo[2]),
             static_cast<double>(hi[0]), static_cast<double>(hi[1]), static_cast<double>(hi[2]));
    for (int f = 0; f < numFaces; ++f) {
      if (mesh.getFaceMtlIndex(f) != g) continue;
      const int* c = work.corners + 3 * static_cast<size_t>(f);
      char* line = out.Room();
      out.Commit(FormatFaceLine(line, c[0], c[1], c[2]));
    }
    work.ReleaseSubObject();
  }
}

}  // namespace exp_mot

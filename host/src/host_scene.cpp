// The scene model presented through the host interface: one host object per
// node, mesh, material and map, built once when the HostScene is made.
#include "host/host_scene.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace host {
namespace {

// ---- Validation ------------------------------------------------------------

std::string Idx(const char* array, size_t i) { return std::string(array) + "[" + std::to_string(i) + "]"; }

// "index 9 out of range (8 vertices)"
std::string OutOfRange(const char* what, long long index, size_t count, const char* plural) {
  return std::string(what) + " index " + std::to_string(index) + " out of range (" + std::to_string(count) +
         " " + plural + ")";
}

const char* KindName(NodeData::Kind kind) {
  switch (kind) {
    case NodeData::Kind::Mesh: return "mesh";
    case NodeData::Kind::Camera: return "camera";
    case NodeData::Kind::Light: return "light";
    case NodeData::Kind::Helper: return "helper";
  }
  return "unknown";
}

// Checks one mesh and returns the first problem, prefixed with its place `at`, or an empty string.
// HostTriObject copies the corner indices without looking at them again, so whatever passes here
// is what the plug-ins index with.
std::string ValidateMesh(const MeshData& mesh, const std::string& at) {
  const size_t limit = INT_MAX;  // the host interface counts in int
  if (mesh.verts.size() > limit) return at + ".verts: too many vertices";
  if (mesh.faces.size() > limit) return at + ".faces: too many faces";
  if (mesh.tverts.size() > limit) return at + ".tverts: too many texture vertices";
  if (mesh.cverts.size() > limit) return at + ".cverts: too many colour vertices";
  for (size_t f = 0; f < mesh.faces.size(); ++f)
    for (int k = 0; k < 3; ++k)
      if (mesh.faces[f].v[k] >= mesh.verts.size())
        return at + "." + Idx("faces", f) + "." + Idx("v", k) + ": " +
               OutOfRange("vertex", mesh.faces[f].v[k], mesh.verts.size(), "vertices");

  struct Channel {
    const char* verts;
    const char* faces;
    const char* noun;
    const std::vector<Point3>& points;
    const std::vector<std::array<uint32_t, 3>>& corners;
  };
  const Channel channels[] = {
      {"tverts", "tvFaces", "texture vertex", mesh.tverts, mesh.tvFaces},
      {"cverts", "cvFaces", "colour vertex", mesh.cverts, mesh.cvFaces},
  };
  for (const Channel& c : channels) {
    // A mesh without the channel leaves both arrays empty. Points alone are not enough: 4 tverts
    // with no tvFaces on a mesh of 12 faces fail the next test, 0 against 12.
    if (c.points.empty() && c.corners.empty()) continue;
    if (c.corners.size() != mesh.faces.size())
      return at + "." + c.faces + ": " + std::to_string(c.corners.size()) + " faces for " +
             std::to_string(mesh.faces.size()) + " mesh faces (one per mesh face needed)";
    // Corners are unsigned, so one comparison covers the whole range: 8 points allow 0 to 7.
    for (size_t f = 0; f < c.corners.size(); ++f)
      for (int k = 0; k < 3; ++k)
        if (c.corners[f][k] >= c.points.size())
          return at + "." + Idx(c.faces, f) + "[" + std::to_string(k) + "]: " +
                 OutOfRange(c.noun, c.corners[f][k], c.points.size(), c.verts);
  }
  return {};
}

// Proves that the nodes form a forest: each is listed exactly once, as a root or as a child, and
// is reached from a root. HostNode has room for one parent and EnumTree keeps no record of visited
// nodes, so both rely on this. The listings must be checked first, because the walk below uses the
// indices unchecked.
std::string ValidateNodeTree(const SceneData& scene) {
  const size_t n = scene.nodes.size();
  if (n > INT_MAX) return "nodes: too many nodes";
  // Where each node is listed: roots[i] or nodes[p].children[j]. A node may be
  // listed once, so every node has at most one parent.
  std::vector<std::string> listedAt(n);
  // -1 stands for a root as well as for a node nobody lists; listedAt tells the two apart.
  std::vector<long long> parent(n, -1);
  // Records one listing and returns its problem, if any; `from` is the parent, or -1 for a root.
  // The range test comes first because the later tests use the index.
  auto list = [&](long long index, const std::string& at, long long from) -> std::string {
    if (index < 0 || static_cast<size_t>(index) >= n) return at + ": " + OutOfRange("node", index, n, "nodes");
    auto i = static_cast<size_t>(index);
    // Tested before the repeat below, so a root that also names itself as a child is reported as
    // circular, not as listed twice.
    if (from >= 0 && static_cast<size_t>(from) == i) return at + ": circular reference (node " + std::to_string(i) + " is its own child)";
    if (!listedAt[i].empty()) return at + ": node " + std::to_string(i) + " is already listed at " + listedAt[i];
    listedAt[i] = at;
    parent[i] = from;
    return {};
  };
  for (size_t r = 0; r < scene.roots.size(); ++r)
    if (auto e = list(scene.roots[r], Idx("roots", r), -1); !e.empty()) return e;
  for (size_t p = 0; p < n; ++p) {
    const auto& children = scene.nodes[p].children;
    for (size_t c = 0; c < children.size(); ++c)
      if (auto e = list(children[c], Idx("nodes", p) + "." + Idx("children", c), static_cast<long long>(p));
          !e.empty())
        return e;
  }
  // With one parent per node, a node that is not reached from the roots either
  // hangs below a cycle or is listed nowhere.
  std::vector<char> reached(n, 0);
  // No visited check is needed: with one listing per node, nothing is pushed twice. A cycle cannot
  // be entered from a root either, since its nodes already have their one parent inside it.
  std::vector<size_t> stack;
  for (int r : scene.roots) stack.push_back(static_cast<size_t>(r));
  while (!stack.empty()) {
    size_t i = stack.back();
    stack.pop_back();
    reached[i] = 1;
    for (int c : scene.nodes[i].children) stack.push_back(static_cast<size_t>(c));
  }
  for (size_t i = 0; i < n; ++i) {
    if (reached[i]) continue;
    if (listedAt[i].empty())
      return Idx("nodes", i) + ": not in the node tree (neither a root nor a child of any node)";
    // Walk up to the cycle and name a node on it.
    size_t slow = i;
    // More steps than there are nodes must end on the cycle, if there is one. With node 0 a root,
    // 1 and 2 each other's child and 3 below 2, n is 4; from node 1 five steps go 2, 1, 2, 1, 2,
    // and node 2 is named.
    for (size_t steps = 0; steps <= n && parent[slow] >= 0; ++steps) slow = static_cast<size_t>(parent[slow]);
    // The climb ended at a node without a parent. It cannot be a root, or node i would have been
    // reached, so it is an unlisted node with children; it is named as the cause instead of the
    // node below it.
    if (listedAt[slow].empty())
      return Idx("nodes", slow) + ": not in the node tree (neither a root nor a child of any node)";
    return listedAt[slow] + ": circular reference (node " + std::to_string(slow) + " is its own ancestor)";
  }
  return {};
}

// The plug-ins walk a material's tree recursively, once per node that uses it,
// writing a line per material they meet. Sub-materials may be shared, so a
// tree can be far larger than the scene's list of materials (each level that
// names one material twice doubles it) and far deeper than any real one.
constexpr uint64_t kMaterialWalkMax = 100000;  // materials met in one tree's walk
constexpr uint32_t kMaterialDepthMax = 1000;   // levels of one tree

// Measures each material once, after all its sub-materials, and refuses cycles and oversized
// trees. The path is an explicit stack, so a long chain cannot exhaust the call stack.
// Sub-material indices must already be in range, which Validate sees to; materials that no node
// uses are checked as well.
std::string ValidateMaterialGraph(const SceneData& scene) {
  const size_t n = scene.materials.size();
  // Per material, once done: the materials its walk meets (saturating just
  // above the limit) and its tree's levels.
  std::vector<uint64_t> walk(n, 0);
  std::vector<uint32_t> depth(n, 0);
  // Depth-first with colours: 1 = on the current path, 2 = done.
  std::vector<char> state(n, 0);
  struct Frame {
    size_t material;
    // The slot to look at when the walk comes back to this material.
    size_t next;
  };
  for (size_t start = 0; start < n; ++start) {
    // Nothing is on a path between two starts, so a set state means done here.
    if (state[start]) continue;
    std::vector<Frame> path{{start, 0}};
    state[start] = 1;
    while (!path.empty()) {
      Frame& top = path.back();
      const auto& subs = scene.materials[top.material].subMaterials;
      if (top.next == subs.size()) {
        // Every sub-material is done by now: the graph below has no cycle.
        uint64_t met = 1;
        // A leaf has a walk of 1 and 1 level; a material with one leaf and one empty slot has a
        // walk of 2 and 2 levels.
        uint32_t levels = 1;
        for (int sub : subs) {
          if (sub < 0) continue;
          // The cap at 100001 keeps repeated doubling from overflowing. In a chain where each
          // material names the next one twice, 16 levels meet 65535 materials and pass; 17 would
          // meet 131071, are cut to 100001 and are refused.
          met = std::min(met + walk[static_cast<size_t>(sub)], kMaterialWalkMax + 1);
          levels = std::max(levels, depth[static_cast<size_t>(sub)] + 1);
        }
        if (met > kMaterialWalkMax)
          return Idx("materials", top.material) + ": material tree too large (its walk meets more than " +
                 std::to_string(kMaterialWalkMax) + " materials; shared sub-materials count each time)";
        // A chain of 1000 materials passes and one of 1001 is refused. The walk limit alone would
        // let it through, as such a chain meets only 1001 materials.
        if (levels > kMaterialDepthMax)
          return Idx("materials", top.material) + ": material tree too deep (more than " +
                 std::to_string(kMaterialDepthMax) + " levels)";
        walk[top.material] = met;
        depth[top.material] = levels;
        state[top.material] = 2;
        path.pop_back();
        continue;
      }
      // The slot is advanced before anything is pushed: push_back may move the frames, after which
      // `top` must not be used.
      size_t slot = top.next++;
      int sub = subs[slot];
      if (sub < 0) continue;
      auto s = static_cast<size_t>(sub);
      // A material still on the current path has been reached from below itself, which is a cycle.
      // One that is done is merely shared, and its stored figures are used without a second walk.
      if (state[s] == 1)
        return Idx("materials", top.material) + "." + Idx("subMaterials", slot) +
               ": circular reference (material " + std::to_string(s) + " contains itself)";
      if (state[s] == 0) {
        state[s] = 1;
        path.push_back({s, 0});
      }
    }
  }
  return {};
}

}  // namespace

// Returns the first problem with its place in the scene, or an empty string when host objects can
// be built on the scene. The order matters: sub-material slots are range-checked before the graph
// walk that indexes with them. The HostScene constructor and the objects' lookups use indices
// unchecked on the strength of this.
std::string Validate(const SceneData& scene) {
  if (scene.materials.size() > INT_MAX) return "materials: too many materials";
  if (scene.maps.size() > INT_MAX) return "maps: too many maps";
  if (scene.meshes.size() > INT_MAX) return "meshes: too many meshes";
  for (size_t i = 0; i < scene.meshes.size(); ++i)
    if (auto e = ValidateMesh(scene.meshes[i], Idx("meshes", i)); !e.empty()) return e;

  for (size_t i = 0; i < scene.materials.size(); ++i) {
    const MaterialData& m = scene.materials[i];
    for (size_t s = 0; s < m.subMaterials.size(); ++s) {
      int sub = m.subMaterials[s];
      // -1 is an empty slot; lower values are refused instead of being taken as empty.
      if (sub < -1 || (sub >= 0 && static_cast<size_t>(sub) >= scene.materials.size()))
        return Idx("materials", i) + "." + Idx("subMaterials", s) + ": " +
               OutOfRange("material", sub, scene.materials.size(), "materials");
    }
    for (size_t s = 0; s < m.subTexmaps.size(); ++s) {
      int map = m.subTexmaps[s];
      if (map < -1 || (map >= 0 && static_cast<size_t>(map) >= scene.maps.size()))
        return Idx("materials", i) + "." + Idx("subTexmaps", s) + ": " +
               OutOfRange("map", map, scene.maps.size(), "maps");
    }
  }
  if (auto e = ValidateMaterialGraph(scene); !e.empty()) return e;

  for (size_t i = 0; i < scene.nodes.size(); ++i) {
    const NodeData& node = scene.nodes[i];
    const std::string at = Idx("nodes", i);
    if (node.kind == NodeData::Kind::Mesh) {
      // A missing mesh gets its own message, as "index -1 out of range" would not tell the reader
      // that a mesh node must have one.
      if (node.mesh == -1) return at + ".mesh: a mesh node needs a mesh";
      if (node.mesh < 0 || static_cast<size_t>(node.mesh) >= scene.meshes.size())
        return at + ".mesh: " + OutOfRange("mesh", node.mesh, scene.meshes.size(), "meshes");
    } else if (node.mesh != -1) {
      return at + ".mesh: a " + std::string(KindName(node.kind)) + " node has no mesh";
    }
    if (node.material < -1 || (node.material >= 0 && static_cast<size_t>(node.material) >= scene.materials.size()))
      return at + ".material: " + OutOfRange("material", node.material, scene.materials.size(), "materials");
  }
  return ValidateNodeTree(scene);
}

// ---- The application interface ---------------------------------------------

HostApp::HostApp() = default;
HostApp::~HostApp() = default;

// Records the event, reports it, then runs the worker on the calling thread, so this returns only
// when the worker has. The Start event therefore comes before any progress the worker reports.
void HostApp::ProgressStart(const MCHAR* title, BOOL dispBar, LPTHREAD_START_ROUTINE fn, LPVOID arg) {
  ProgressEvent e;
  e.kind = ProgressEvent::Kind::Start;
  e.showPercent = dispBar != 0;
  // A null title becomes an empty string, since a std::wstring cannot be built from a null
  // pointer.
  e.title = title ? title : L"";
  progress.push_back(e);
  if (onProgress) onProgress(e);
  // The host runs the worker while the display is up; the work itself is done
  // by the caller once the worker returns.
  if (fn) fn(arg);
}

void HostApp::ProgressUpdate(int pct, BOOL showPct, const MCHAR* title) {
  ProgressEvent e;
  e.kind = ProgressEvent::Kind::Update;
  e.percent = pct;
  e.showPercent = showPct != 0;
  e.title = title ? title : L"";
  progress.push_back(e);
  if (onProgress) onProgress(e);
}

void HostApp::ProgressEnd() {
  ProgressEvent e;
  e.kind = ProgressEvent::Kind::End;
  progress.push_back(e);
  if (onProgress) onProgress(e);
}

// The query receives the number of calls with this one included. When a query is set it decides
// alone, and what SetCancel stored has no effect; without one, the stored flag is the answer.
BOOL HostApp::GetCancel() {
  ++cancelQueries;
  if (cancelQuery) return cancelQuery(cancelQueries) ? TRUE : FALSE;
  return cancelled_;
}

// Any nonzero value is stored as TRUE, so GetCancel gives back TRUE or FALSE and not the caller's
// number.
void HostApp::SetCancel(BOOL sw) { cancelled_ = sw ? TRUE : FALSE; }
TimeValue HostApp::GetTime() { return time_; }
const MSTR& HostApp::GetCurFileName() { return fileName_; }
const MSTR& HostApp::GetCurFilePath() { return filePath_; }
void HostApp::setTime(TimeValue t) { time_ = t; }
void HostApp::setFileNames(const std::wstring& fileName, const std::wstring& filePath) {
  fileName_ = fileName;
  filePath_ = filePath;
}

// ---- Host objects -------------------------------------------------------------

namespace {

// Class identifiers of the objects behind non-mesh nodes (our own values; the
// plug-ins only ask whether they convert to a triangle object).
const Class_ID kCameraClassID(0x4D4F0001, 0);
const Class_ID kLightClassID(0x4D4F0002, 0);
const Class_ID kHelperClassID(0x4D4F0003, 0);

// Presents one MeshData as the host's triangle object. Points are shared with the scene data and
// faces are copied, so the MeshData must outlive this object and its vectors must not be resized.
// mesh_ also points into this object's own vectors, so a member-wise copy would refer to the
// arrays of its source.
class HostTriObject : public TriObject {
 public:
  explicit HostTriObject(const MeshData& data) {
    faces_.resize(data.faces.size());
    for (size_t i = 0; i < data.faces.size(); ++i) {
      const FaceData& src = data.faces[i];
      Face& f = faces_[i];
      f.v[0] = src.v[0], f.v[1] = src.v[1], f.v[2] = src.v[2];
      f.smGroup = src.smGroup;
      f.setMatID(src.matId);
    }
    auto corners = [](const std::vector<std::array<uint32_t, 3>>& in) {
      std::vector<TVFace> out(in.size());
      for (size_t i = 0; i < in.size(); ++i)
        for (int k = 0; k < 3; ++k) out[i].t[k] = in[i][k];
      return out;
    };
    // Both arrays must be complete before their addresses go into mesh_ below; resizing them later
    // would leave those pointers dangling.
    tvFaces_ = corners(data.tvFaces);
    cvFaces_ = corners(data.cvFaces);
    // Vertex arrays are the scene data's own; faces are held here in the host's
    // layout.
    mesh_.numVerts = static_cast<int>(data.verts.size());
    // The casts to int lose nothing, because ValidateMesh refuses arrays longer than INT_MAX.
    mesh_.numFaces = static_cast<int>(data.faces.size());
    mesh_.numTVerts = static_cast<int>(data.tverts.size());
    mesh_.numCVerts = static_cast<int>(data.cverts.size());
    // The cast drops const because the mesh fields are plain pointers. A plug-in that wrote
    // through one would change the scene data itself. An empty array is given as null.
    mesh_.verts = data.verts.empty() ? nullptr : const_cast<Point3*>(data.verts.data());
    mesh_.faces = faces_.empty() ? nullptr : faces_.data();
    mesh_.tVerts = data.tverts.empty() ? nullptr : const_cast<Point3*>(data.tverts.data());
    mesh_.tvFace = tvFaces_.empty() ? nullptr : tvFaces_.data();
    mesh_.vertCol = data.cverts.empty() ? nullptr : const_cast<Point3*>(data.cverts.data());
    mesh_.vcFace = cvFaces_.empty() ? nullptr : cvFaces_.data();
  }
  void GetClassName(MSTR& s) override { s = L"Editable Mesh"; }
  int CanConvertToType(Class_ID cid) override { return cid == triObjectClassID ? 1 : 0; }
  // A conversion hands out this very object, not a new one, so it stays owned by the HostScene.
  Object* ConvertToType(TimeValue, Class_ID cid) override { return cid == triObjectClassID ? this : nullptr; }
  Mesh& GetMesh() override { return mesh_; }

 private:
  std::vector<Face> faces_;
  std::vector<TVFace> tvFaces_, cvFaces_;
  Mesh mesh_;
};

// Stands behind camera, light and helper nodes. It refuses every conversion, which is how a
// plug-in asking for triangles learns that there are none. One object per kind serves all nodes of
// that kind, so it can hold nothing that belongs to a single node.
class HostOtherObject : public Object {
 public:
  HostOtherObject(Class_ID id, const wchar_t* className) : id_(id), className_(className) {}
  Class_ID ClassID() override { return id_; }
  void GetClassName(MSTR& s) override { s = className_; }
  int CanConvertToType(Class_ID) override { return 0; }
  Object* ConvertToType(TimeValue, Class_ID) override { return nullptr; }

 private:
  Class_ID id_;
  // Kept as a bare pointer, so it needs text that outlives the object; Impl passes string
  // literals.
  const wchar_t* className_;
};

// Holds a single number, the blend amount, as parameter 0.
class HostParamBlock : public IParamBlock2 {
 public:
  explicit HostParamBlock(float value) : value_(value) {}
  BOOL GetValue(int id, TimeValue, float& v, Interval&, int) override {
    // Another id returns FALSE and leaves `v` as it was. The value is the same at every time, and
    // the interval is not filled in.
    if (id != 0) return FALSE;
    v = value_;
    return TRUE;
  }

 private:
  float value_;
};

// Declared ahead because materials find each other and their maps through this table, while the
// table itself is defined after the classes it holds.
struct Objects;

// What every material and map shares: name, class, sub-maps, requirements.
template <class Base>
class HostMtlBase : public Base {
 public:
  HostMtlBase(Objects& objects, Class_ID id, std::wstring className, std::wstring name, uint32_t requirements,
              const std::vector<int>* subTexmaps)
      : objects_(objects),
        id_(id),
        className_(std::move(className)),
        name_(std::move(name)),
        requirements_(requirements),
        subTexmaps_(subTexmaps) {}
  Class_ID ClassID() override { return id_; }
  void GetClassName(MSTR& s) override { s = className_; }
  MSTR GetName() override { return MSTR(name_); }
  ULONG Requirements(int) override { return requirements_; }
  int NumSubTexmaps() override { return subTexmaps_ ? static_cast<int>(subTexmaps_->size()) : 0; }
  Texmap* GetSubTexmap(int i) override;

 protected:
  // Looked up at call time, not at construction, so a material may name one that is built after
  // it.
  Objects& objects_;

 private:
  Class_ID id_;
  std::wstring className_, name_;
  uint32_t requirements_;
  // Points into the scene's MaterialData; null for the map classes, which then report no sub-maps.
  const std::vector<int>* subTexmaps_;
};

// Adds sub-materials and the blend parameter to the shared base. It is used directly for every
// material that is not a standard one, and as the base of HostStdMat.
template <class Base>
class HostMaterial : public HostMtlBase<Base> {
 public:
  HostMaterial(Objects& objects, const MaterialData& data)
      : HostMtlBase<Base>(objects, Class_ID(data.classA, data.classB), data.className, data.name,
                          data.requirements, &data.subTexmaps),
        data_(data) {
    // Either sign is enough: the kind in the scene data or the blend class identifier. Other
    // materials have no block, and GetParamBlock returns null for them.
    if (data.kind == MaterialData::Kind::Blend || Class_ID(data.classA, data.classB) == BLEND_MATERIAL_CLASS_ID)
      blend_ = std::make_unique<HostParamBlock>(data.blendAmount);
  }
  int NumSubMtls() override { return static_cast<int>(data_.subMaterials.size()); }
  Mtl* GetSubMtl(int i) override;
  IParamBlock2* GetParamBlock(int i) override { return i == 0 ? blend_.get() : nullptr; }

 protected:
  // A reference into the scene data, so the vector of materials must not be resized while this
  // object lives.
  const MaterialData& data_;

 private:
  std::unique_ptr<HostParamBlock> blend_;
};

class HostStdMat : public HostMaterial<StdMat> {
 public:
  using HostMaterial<StdMat>::HostMaterial;
  // StdMat fixes the identifier; this object exists only for (2, 0).
  Class_ID ClassID() override { return STANDARD_MATERIAL_CLASS_ID; }
  // The getters ignore the time they are asked for: the scene holds one value per property, so
  // each frame gives the same answer.
  Color GetAmbient(TimeValue) override { return data_.ambient; }
  Color GetDiffuse(TimeValue) override { return data_.diffuse; }
  Color GetSpecular(TimeValue) override { return data_.specular; }
  float GetShininess(TimeValue) override { return data_.shininess; }
  float GetShinStr(TimeValue) override { return data_.shinStrength; }
  float GetOpacFalloff(TimeValue) override { return data_.opacityFalloff; }
  int GetTransparencyType() override { return data_.transparencyType; }
  bool GetSelfIllumColorOn(int, BOOL) override { return data_.selfIllumColorOn; }
  Color GetSelfIllumColor(TimeValue) override { return data_.selfIllumColor; }
  BOOL MapEnabled(int i) override {
    // A slot past the end of mapEnabled counts as off, even if subTexmaps has a map there. With 2
    // entries, slot 2 is off.
    return i >= 0 && static_cast<size_t>(i) < data_.mapEnabled.size() && data_.mapEnabled[static_cast<size_t>(i)];
  }
};

class HostBitmapTex : public HostMtlBase<BitmapTex> {
 public:
  HostBitmapTex(Objects& objects, const MapData& data)
      : HostMtlBase<BitmapTex>(objects, BITMAP_TEXTURE_CLASS_ID, data.className, data.name, 0, nullptr),
        file_(data.file) {}
  Class_ID ClassID() override { return BITMAP_TEXTURE_CLASS_ID; }
  const MCHAR* GetMapName() override { return file_.c_str(); }

 private:
  // An own copy, so the pointer that GetMapName returns stays valid as long as this object does.
  std::wstring file_;
};

class HostTexmap : public HostMtlBase<Texmap> {
 public:
  HostTexmap(Objects& objects, const MapData& data)
      : HostMtlBase<Texmap>(objects, Class_ID(data.classA, data.classB), data.className, data.name, 0, nullptr) {}
};

// Both tables keep the scene's own order: entry i is made from the scene's item i. The lookups use
// scene indices directly, so no item may be skipped or reordered when they are filled.
struct Objects {
  std::vector<std::unique_ptr<Mtl>> materials;
  std::vector<std::unique_ptr<Texmap>> maps;
};

// Defined after Objects because it needs the complete type. An index outside the list and an empty
// slot both give null; the map index itself is not tested again, as Validate has bounded it.
template <class Base>
Texmap* HostMtlBase<Base>::GetSubTexmap(int i) {
  if (!subTexmaps_ || i < 0 || static_cast<size_t>(i) >= subTexmaps_->size()) return nullptr;
  int map = (*subTexmaps_)[static_cast<size_t>(i)];
  return map < 0 ? nullptr : objects_.maps[static_cast<size_t>(map)].get();
}

template <class Base>
Mtl* HostMaterial<Base>::GetSubMtl(int i) {
  if (i < 0 || static_cast<size_t>(i) >= data_.subMaterials.size()) return nullptr;
  int sub = data_.subMaterials[static_cast<size_t>(i)];
  // The base class depends on a template parameter, so objects_ is found only through this->.
  return sub < 0 ? nullptr : this->objects_.materials[static_cast<size_t>(sub)].get();
}

// Presents one node. The object and material are borrowed from Impl, and the object may be shared
// with other nodes. Both transform queries return the same matrix whatever the time.
class HostNode : public INode {
 public:
  HostNode(const NodeData& data, Object* object, Mtl* material)
      : data_(data), object_(object), material_(material), tm_(data.transform) {}
  ObjectState EvalWorldState(TimeValue, BOOL) override { return ObjectState{object_}; }
  int IsNodeHidden(BOOL) override { return data_.hidden ? 1 : 0; }
  const MCHAR* GetName() override { return data_.name.c_str(); }
  Matrix3 GetObjTMAfterWSM(TimeValue, Interval*) override { return tm_; }
  Matrix3 GetNodeTM(TimeValue, Interval*) override { return tm_; }
  Mtl* GetMtl() override { return material_; }
  DWORD GetWireColor() override { return data_.wireColor; }
  int NumberOfChildren() override { return static_cast<int>(children.size()); }
  INode* GetChildNode(int i) override {
    return i >= 0 && static_cast<size_t>(i) < children.size() ? children[static_cast<size_t>(i)] : nullptr;
  }
  INode* GetParentNode() override { return parent; }

  // Filled in by the HostScene constructor once all nodes exist. These pointers do not own the
  // nodes, and a root keeps a null parent.
  std::vector<INode*> children;
  INode* parent = nullptr;

 private:
  const NodeData& data_;
  Object* object_;
  Mtl* material_;
  Matrix3 tm_;
};

class HostIScene : public IScene {
 public:
  explicit HostIScene(std::vector<INode*> roots) : roots_(std::move(roots)) {}
  // Returns 1 when the callback stopped the walk, and 0 when it ran to the end or there was no
  // callback.
  int EnumTree(ITreeEnumProc* proc) override {
    if (!proc) return 0;
    // Depth-first, parents before children, children in order; an explicit
    // stack so deep trees cannot exhaust the call stack.
    std::vector<INode*> stack(roots_.rbegin(), roots_.rend());
    while (!stack.empty()) {
      INode* node = stack.back();
      stack.pop_back();
      // Any answer but TREE_CONTINUE ends the whole walk, not just the branch below this node.
      if (proc->callback(node) != TREE_CONTINUE) return 1;
      // Children are pushed last to first, so the first is on top. With roots A and B, and C and D
      // below A, the order is A, C, D, B. They are read after the callback has returned.
      for (int i = node->NumberOfChildren() - 1; i >= 0; --i) stack.push_back(node->GetChildNode(i));
    }
    return 0;
  }

 private:
  std::vector<INode*> roots_;
};

}  // namespace

// Owns everything the plug-ins are shown. Members are destroyed in reverse order, so `data`,
// declared first, outlives the objects that refer into it; keep it first.
struct HostScene::Impl {
  SceneData data;
  HostApp app;
  Objects objects;
  std::vector<std::unique_ptr<HostTriObject>> meshes;
  HostOtherObject camera{kCameraClassID, L"Camera"};
  HostOtherObject light{kLightClassID, L"Light"};
  HostOtherObject helper{kHelperClassID, L"Helper"};
  std::vector<std::unique_ptr<HostNode>> nodes;
  std::unique_ptr<HostIScene> scene;
  ExpInterface exp;
};

// Builds the host objects in the order they need each other: maps, materials and meshes, then the
// nodes that point to them, then the links between nodes. Validate runs before anything is built,
// because the code below indexes without checks; an invalid scene throws std::invalid_argument.
HostScene::HostScene(SceneData data) : impl_(std::make_unique<Impl>()) {
  if (std::string problem = Validate(data); !problem.empty())
    throw std::invalid_argument("HostScene: invalid scene: " + problem);
  Impl& s = *impl_;
  // Must come before any host object is made: they keep references and pointers into this copy,
  // not into the argument.
  s.data = std::move(data);
  const SceneData& d = s.data;  // every host object refers into this copy
  s.app.setTime(d.time);
  s.app.setFileNames(d.fileName, d.filePath);

  for (const MapData& m : d.maps) {
    // The class identifier decides, so a map with another identifier does not appear as a bitmap
    // and its file name is not offered.
    if (Class_ID(m.classA, m.classB) == BITMAP_TEXTURE_CLASS_ID)
      s.objects.maps.push_back(std::make_unique<HostBitmapTex>(s.objects, m));
    else
      s.objects.maps.push_back(std::make_unique<HostTexmap>(s.objects, m));
  }
  for (const MaterialData& m : d.materials) {
    if (Class_ID(m.classA, m.classB) == STANDARD_MATERIAL_CLASS_ID)
      s.objects.materials.push_back(std::make_unique<HostStdMat>(s.objects, m));
    else
      s.objects.materials.push_back(std::make_unique<HostMaterial<Mtl>>(s.objects, m));
  }
  for (const MeshData& m : d.meshes) s.meshes.push_back(std::make_unique<HostTriObject>(m));

  for (const NodeData& n : d.nodes) {
    Object* object = nullptr;
    switch (n.kind) {
      // Nodes that name the same mesh share one object, so its faces are converted once.
      case NodeData::Kind::Mesh: object = s.meshes[static_cast<size_t>(n.mesh)].get(); break;
      case NodeData::Kind::Camera: object = &s.camera; break;
      case NodeData::Kind::Light: object = &s.light; break;
      case NodeData::Kind::Helper: object = &s.helper; break;
    }
    Mtl* material = n.material < 0 ? nullptr : s.objects.materials[static_cast<size_t>(n.material)].get();
    s.nodes.push_back(std::make_unique<HostNode>(n, object, material));
  }
  // Linking needs its own pass, since a child may come later in the list than its parent. Each
  // child is met once here, as Validate allows one listing per node.
  for (size_t p = 0; p < d.nodes.size(); ++p)
    for (int c : d.nodes[p].children) {
      HostNode* child = s.nodes[static_cast<size_t>(c)].get();
      s.nodes[p]->children.push_back(child);
      child->parent = s.nodes[p].get();
    }
  std::vector<INode*> roots;
  for (int r : d.roots) roots.push_back(s.nodes[static_cast<size_t>(r)].get());
  s.scene = std::make_unique<HostIScene>(std::move(roots));
  // Set last, when the interface leads to a complete tree.
  s.exp.theScene = s.scene.get();
}

// Defined here, where Impl is complete, as the unique_ptr needs for deleting it.
HostScene::~HostScene() = default;

// The pointer belongs to this HostScene and is valid only as long as it lives.
ExpInterface* HostScene::expInterface() { return &impl_->exp; }
HostApp& HostScene::app() { return impl_->app; }
const SceneData& HostScene::data() const { return impl_->data; }
// `i` is the node's index in the scene data; outside the range the result is null.
INode* HostScene::node(int i) {
  return i >= 0 && static_cast<size_t>(i) < impl_->nodes.size() ? impl_->nodes[static_cast<size_t>(i)].get() : nullptr;
}

}  // namespace host

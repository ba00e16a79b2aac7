// ImportScene: a scene in any interchange format the Assimp library reads,
// turned into the host's scene model the way the host application presents an
// imported scene (node tree, one triangle mesh per node, materials, maps).
#include <sys/stat.h>

#include <assimp/DefaultIOSystem.h>
#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "host/host_scene.h"
#include "host/text.h"
#include "import_internal.h"
#include "platform/hooks.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using import::CollectNodeMeshes;
using import::MaterialMapper;
using import::NodeMeshes;
using import::TextureResolver;
using import::Transform;
using import::Multiply;

// Assimp catches what its readers and steps throw and keeps it as its error:
// one that ran out of memory is thrown on, as the program's own out of
// memory, not a file the importer cannot read.
void ThrowIfOutOfMemory(const Assimp::Importer& importer) {
  if (const std::exception_ptr& e = importer.GetException()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
    }
  }
  if (const char* text = importer.GetErrorString(); text && std::strcmp(text, std::bad_alloc().what()) == 0)
    throw std::bad_alloc();
}

Transform FromAssimp(const aiMatrix4x4& a) {
  Transform t;
  const float* p = &a.a1;  // a1..a4, b1..b4, c1..c4, d1..d4: row-major
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) t.m[i][j] = p[i * 4 + j];
  return t;
}

// The first bytes of a file, where formats state their unit and axes.

// Hidden where the format says so: FBX "Show" off, or a "Visibility" of 0.
bool IsHidden(const aiNode& node) {
  const aiMetadata* meta = node.mMetaData;
  if (!meta) return false;
  bool flag = true;
  if (meta->Get("Show", flag) && !flag) return true;
  for (const char* key : {"Visibility", "visibility"}) {
    if (meta->Get(key, flag) && !flag) return true;
    float f = 1;
    if (meta->Get(key, f) && f == 0) return true;
    double d = 1;
    if (meta->Get(key, d) && d == 0) return true;
  }
  return false;
}

uint32_t WireColour(const aiScene& scene, const NodeMeshes& parts) {
  aiColor4D c(0.6f, 0.6f, 0.6f, 1);
  if (!parts.materials.empty()) scene.mMaterials[parts.materials[0]]->Get(AI_MATKEY_COLOR_DIFFUSE, c);
  auto byte = [](float v) {
    return static_cast<uint32_t>(std::lround(std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) * 255.0f : 0.0f));
  };
  return byte(c.r) | (byte(c.g) << 8) | (byte(c.b) << 16);  // 0x00BBGGRR, as the host reports colours
}

bool IsGltf(const fs::path& file) {
  std::string e = Lower(file.extension().string());
  return e == ".gltf" || e == ".glb";
}

// The glTF importer appends a material of its own, unnamed, for primitives
// that name none.
int ImporterDefaultMaterial(const aiScene& scene, const fs::path& file) {
  if (!IsGltf(file) || scene.mNumMaterials == 0) return -1;
  const unsigned last = scene.mNumMaterials - 1;
  aiString name;
  if (scene.mMaterials[last]->Get(AI_MATKEY_NAME, name) == AI_SUCCESS && name.length) return -1;
  return static_cast<int>(last);
}

std::string Quoted(const std::wstring& name) { return "'" + platform::ToUtf8(name) + "'"; }

class SceneBuilder {
 public:
  // `cameras` and `lights`: the names of the scene's cameras and lights, taken
  // before they were removed from the scene.
  SceneBuilder(const aiScene& scene, const fs::path& file, const LoadOptions& options, const Transform& frame,
               std::set<std::string> cameras, std::set<std::string> lights)
      : scene_(scene),
        frame_(frame),
        file_(file),
        options_(options),
        textures_(scene, file, options),
        materials_(scene, out_, textures_, ImporterDefaultMaterial(scene, file)),
        cameras_(std::move(cameras)),
        lights_(std::move(lights)) {}

  std::string Build() {
    std::error_code ec;
    fs::path absolute = fs::absolute(file_, ec);
    out_.fileName = platform::FromUtf8(file_.filename().string());
    out_.filePath = platform::FromUtf8((ec ? file_ : absolute.lexically_normal()).string());

    const aiNode* root = scene_.mRootNode;
    if (!root) return {};
    const Transform& up = frame_;

    struct Pending {
      const aiNode* node;
      int parent;
      Transform parentWorld;
    };
    std::vector<Pending> stack;
    auto pushChildren = [&](const aiNode& node, int parent, const Transform& world) {
      if (node.mNumChildren && !node.mChildren) return;
      for (unsigned i = node.mNumChildren; i-- > 0;)
        if (node.mChildren[i]) stack.push_back({node.mChildren[i], parent, world});
    };
    // The importer's own root stands for the scene, not for a node of it,
    // unless it carries something; a glTF file's single root is a real node.
    const bool gltf = IsGltf(file_);
    const std::string rootName = root->mName.C_Str();
    const bool rootIsScene = root->mNumMeshes == 0 && !cameras_.count(rootName) && !lights_.count(rootName) &&
                             (!gltf || rootName == "ROOT");
    if (rootIsScene)
      pushChildren(*root, -1, Multiply(up, FromAssimp(root->mTransformation)));
    else
      stack.push_back({root, -1, up});

    while (!stack.empty()) {
      Pending p = stack.back();
      stack.pop_back();
      int index = 0;
      Transform world = Multiply(p.parentWorld, FromAssimp(p.node->mTransformation));
      if (std::string e = AddNode(*p.node, p.parent, world, index); !e.empty()) return e;
      pushChildren(*p.node, index, world);
    }
    return {};
  }

  SceneData Take() { return std::move(out_); }
  const std::vector<std::string>& ImagesConverted() const { return textures_.converted(); }
  import::OutputFault TextureFault() const { return textures_.fault(); }

 private:
  std::string AddNode(const aiNode& src, int parent, const Transform& world, int& index) {
    if (out_.nodes.size() >= static_cast<size_t>(INT_MAX)) return "too many nodes";
    index = static_cast<int>(out_.nodes.size());
    NodeData node;
    const std::string name = src.mName.C_Str();
    node.name = name.empty() ? L"Node" + std::to_wstring(index) : import::NameFromUtf8(name);
    const std::string at = "node " + Quoted(node.name);
    node.hidden = IsHidden(src);
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 3; ++k) {
        // Host rows are the columns of the source's column-vector matrix.
        double v = world.m[k][r];
        if (!std::isfinite(v) || std::fabs(v) > 3.0e38) return at + ": transform is not a finite number";
        node.transform[r][k] = static_cast<float>(v);
      }

    std::string error;
    auto parts = CollectNodeMeshes(scene_, src.mMeshes, src.mMeshes ? src.mNumMeshes : 0, error);
    if (!parts) return at + ": " + error;
    node.wireColor = WireColour(scene_, *parts);
    if (!parts->meshes.empty()) {
      node.kind = NodeData::Kind::Mesh;
      node.material = materials_.ForNode(parts->materials, node.name, error);
      if (node.material == -2) return at + ": " + error;
      const bool colourMap = materials_.HasColourMap(node.material);
      auto key = std::make_pair(parts->meshes, colourMap);
      if (auto it = meshes_.find(key); it != meshes_.end()) {
        node.mesh = it->second;
      } else {
        MeshData mesh;
        if (std::string e = import::BuildNodeMesh(scene_, *parts, colourMap, options_.smoothAngleDegrees, mesh);
            !e.empty())
          return at + " " + e;
        out_.meshes.push_back(std::move(mesh));
        node.mesh = static_cast<int>(out_.meshes.size() - 1);
        meshes_[key] = node.mesh;
      }
    } else if (cameras_.count(name)) {
      node.kind = NodeData::Kind::Camera;
    } else if (lights_.count(name)) {
      node.kind = NodeData::Kind::Light;
    } else {
      node.kind = NodeData::Kind::Helper;
    }

    out_.nodes.push_back(std::move(node));
    if (parent < 0)
      out_.roots.push_back(index);
    else
      out_.nodes[static_cast<size_t>(parent)].children.push_back(index);
    return {};
  }

  const aiScene& scene_;
  Transform frame_;
  fs::path file_;
  LoadOptions options_;
  SceneData out_;
  TextureResolver textures_;
  MaterialMapper materials_;
  std::set<std::string> cameras_, lights_;
  std::map<std::pair<std::vector<unsigned>, bool>, int> meshes_;
};

// Whether Assimp's check of a scene failed in a part no exporter uses:
// animations, bones, cameras or lights.
bool InUnusedComponent(const std::string& error) {
  static const char* const kParts[] = {"aiAnimation", "aiNodeAnim", "aiMeshAnim", "aiMeshMorphAnim", "aiBone",
                                       "aiMesh::mBones", "aiMesh::mNumBones", "aiCamera", "aiLight"};
  const std::string prefix = "Validation failed: ";
  if (error.rfind(prefix, 0) != 0) return false;
  for (const char* part : kParts)
    if (error.compare(prefix.size(), std::strlen(part), part) == 0) return true;
  return false;
}

constexpr size_t kDirectXCheckedBytes = size_t{64} << 20;

// "" when the file can be opened for reading, else why not; then `head`
// holds its first `limit` bytes and `size` its size.
std::string ReadHead(const fs::path& file, size_t limit, std::string& head, uint64_t& size) {
  std::error_code ec;
  fs::file_status status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return "cannot open: " + (ec ? ec.message() : std::string(std::strerror(ENOENT)));
  if (fs::is_directory(status)) return "cannot open: is a folder, not a scene file";
  if (!fs::is_regular_file(status)) return "cannot open: not a regular file";
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::string("cannot open: ") + std::strerror(errno);
  struct stat st {};
  size = fstat(fileno(f), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  head.resize(size > 0 && size < limit ? static_cast<size_t>(size) + 1 : limit);  // + 1: a file that grew
  head.resize(std::fread(head.data(), 1, head.size(), f));
  std::fclose(f);
  return {};
}

// The file system as Assimp sees it, noting every file it opens: besides the
// scene, a format may read files of its own (an OBJ's material library, a
// glTF's buffers), which the outputs then depend on.
class RecordingIOSystem : public Assimp::DefaultIOSystem {
 public:
  Assimp::IOStream* Open(const char* file, const char* mode = "rb") override {
    Assimp::IOStream* stream = DefaultIOSystem::Open(file, mode);
    if (stream && file) opened_.emplace_back(file);
    if (!stream && file && (errno == ENOENT || errno == ENOTDIR)) absent_.emplace_back(file);
    return stream;
  }
  bool Exists(const char* file) const override {
    const bool there = DefaultIOSystem::Exists(file);
    if (!there && file) absent_.emplace_back(file);
    return there;
  }
  // The files opened besides `scene`, in order, once each.
  std::vector<std::string> OpenedBesides(const std::string& scene) const {
    std::error_code ec;
    const fs::path self = fs::weakly_canonical(scene, ec);
    std::vector<std::string> files;
    for (const std::string& f : opened_) {
      const fs::path p = fs::path(f).lexically_normal();
      if (fs::weakly_canonical(p, ec) == self) continue;
      if (std::find(files.begin(), files.end(), p.string()) == files.end()) files.push_back(p.string());
    }
    return files;
  }
  // The files looked for that were not there, in order, once each.
  std::vector<std::string> Absent() const {
    std::vector<std::string> files;
    for (const std::string& f : absent_) {
      const std::string p = fs::path(f).lexically_normal().string();
      if (std::find(files.begin(), files.end(), p) == files.end()) files.push_back(p);
    }
    return files;
  }

 private:
  std::vector<std::string> opened_;
  mutable std::vector<std::string> absent_;
};

}  // namespace

LoadResult ImportScene(const std::string& path, const LoadOptions& options) {
  LoadResult result;
  auto fail = [&](const std::string& what) {
    result.error = path + ": " + what;
    return result;
  };
  if (!std::isfinite(options.smoothAngleDegrees) || options.smoothAngleDegrees < 0 ||
      options.smoothAngleDegrees > 180) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(options.smoothAngleDegrees));
    return fail(std::string("smooth angle: must be from 0 to 180 degrees, not ") + buf);
  }
  if (!std::isfinite(options.scale) || options.scale <= 0 || !std::isfinite(options.unitMetres) ||
      options.unitMetres < 0 || options.upAxis < -3 || options.upAxis > 3)
    return fail("scale, unit or up axis out of range");
  const std::string extension = Lower(fs::path(path).extension().string());
  std::string head;
  uint64_t size = 0;
  if (std::string e = ReadHead(path, 64 * 1024, head, size); !e.empty()) return fail(e);
  // A DirectX file may declare a mesh anywhere: its counts are checked in all
  // of it up to 64 MiB (the importer reads the whole file into memory too).
  if (import::IsDirectX(head) && size > head.size())
    if (std::string e = ReadHead(path, kDirectXCheckedBytes, head, size); !e.empty()) return fail(e);
  if (std::string e = import::DeclaredCountsProblem(extension, head, size); !e.empty()) return fail(e);
  if (import::IsCompressedDirectX(head))
    if (auto inflated = import::InflateDirectX(path, kDirectXCheckedBytes))
      if (std::string e = import::DeclaredCountsProblem(extension, inflated->head, inflated->size); !e.empty())
        return fail(e + " (in its inflated data)");
  if (head.size() > 64 * 1024) {  // what the rest reads of it: its start
    head.resize(64 * 1024);
    head.shrink_to_fit();
  }

  try {
    Assimp::Importer importer;
    auto* files = new RecordingIOSystem;  // the importer owns and deletes it
    importer.SetIOHandler(files);
    // Pivots as separate helper nodes would make nodes the host never had.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
    const aiScene* scene = importer.ReadFile(path, aiProcess_Triangulate | aiProcess_ValidateDataStructure);
    // A fault in what no exporter uses (an animation key past the animation's
    // end, say) need not refuse the whole file: it is read again unchecked,
    // those parts are removed, and what is left is checked. The check runs
    // first otherwise, before Assimp's own passes touch the scene.
    std::string refused;
    if (!scene) {
      ThrowIfOutOfMemory(importer);
      refused = importer.GetErrorString();
      if (!InUnusedComponent(refused)) return fail("Assimp: " + refused);
      importer.SetPropertyInteger(AI_CONFIG_PP_RVC_FLAGS, aiComponent_ANIMATIONS | aiComponent_BONEWEIGHTS |
                                                              aiComponent_LIGHTS | aiComponent_CAMERAS);
      scene = importer.ReadFile(path, 0);
      if (!scene) ThrowIfOutOfMemory(importer);
      if (!scene) return fail(std::string("Assimp: ") + importer.GetErrorString());
    }
    // Camera and light nodes keep their kind: their names are taken before
    // the cameras and lights go.
    std::set<std::string> cameras, lights;
    for (unsigned i = 0; scene->mCameras && i < scene->mNumCameras; ++i)
      if (scene->mCameras[i]) cameras.insert(scene->mCameras[i]->mName.C_Str());
    for (unsigned i = 0; scene->mLights && i < scene->mNumLights; ++i)
      if (scene->mLights[i]) lights.insert(scene->mLights[i]->mName.C_Str());
    size_t bones = 0;
    for (unsigned i = 0; scene->mMeshes && i < scene->mNumMeshes; ++i)
      if (scene->mMeshes[i]) bones += scene->mMeshes[i]->mNumBones;
    const std::pair<size_t, const char*> dropped[] = {{scene->mNumAnimations, "animation"},
                                                      {bones, "bone"},
                                                      {cameras.size(), "camera"},
                                                      {lights.size(), "light"}};
    std::string what;
    for (const auto& [count, name] : dropped)
      if (count) what += (what.empty() ? "" : ", ") + std::to_string(count) + " " + name + (count == 1 ? "" : "s");
    if (!what.empty())
      result.notes.push_back(path + ": left out (no exporter uses them): " + what +
                             "; camera and light nodes stay in the node tree");
    if (!refused.empty()) {
      result.notes.push_back(path + ": read without them, as Assimp refused them: " + refused);
      importer.ApplyPostProcessing(aiProcess_RemoveComponent);
      scene = importer.ApplyPostProcessing(aiProcess_ValidateDataStructure | aiProcess_Triangulate);
      if (!scene) ThrowIfOutOfMemory(importer);
      if (!scene) return fail(std::string("Assimp: ") + importer.GetErrorString());
    }

    const import::SceneFrame frame =
        import::ReadSceneFrame(*scene, path, extension, head);
    result.unit = frame.unit;
    result.upAxis = import::AxisName(frame.fileUp) + " (" + frame.upSource + ")";
    if (options.upAxis) result.notes.push_back(path + ": up axis taken as " + import::AxisName(options.upAxis) +
                                               " (--up-axis) instead of " + result.upAxis);
    SceneBuilder builder(*scene, path, options, import::FrameTransform(frame, options), std::move(cameras),
                         std::move(lights));
    if (std::string e = builder.Build(); !e.empty()) {
      result.outputFault = builder.TextureFault();
      return fail(e);
    }
    SceneData data = builder.Take();
    result.filesRead = files->OpenedBesides(path);
    result.absentFiles = files->Absent();
    for (const std::string& f : builder.ImagesConverted())
      if (std::find(result.filesRead.begin(), result.filesRead.end(), f) == result.filesRead.end())
        result.filesRead.push_back(f);
    if (std::string e = Validate(data); !e.empty()) return fail("imported scene is not consistent: " + e);
    // Meshes of points or lines are left out of the scene; say so.
    for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
      const aiMesh* mesh = scene->mMeshes[i];
      if (!mesh || mesh->mNumFaces == 0 || (mesh->mPrimitiveTypes & aiPrimitiveType_TRIANGLE)) continue;
      std::string name = mesh->mName.length ? "\"" + std::string(mesh->mName.C_Str()) + "\"" : "without a name";
      result.warnings.push_back(path + ": mesh " + std::to_string(i) + " (" + name +
                                ") has no triangles (points or lines only); nothing of it is exported");
    }
    result.scene = std::move(data);
    return result;
  } catch (const std::bad_alloc&) {
    result.outOfMemory = true;
    return fail("out of memory loading the scene");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace host

// Assimp as Debian builds it checks its own invariants and aborts the program
// when one fails, which some malformed files provoke (a PLY face list that
// promises more indices than it holds trips the triangulation's check). Its
// check routine is an exported function that Assimp calls through its symbol,
// so this definition takes its place for the whole program: a failed check
// becomes an exception, which ReadFile reports as its error (or ImportScene
// catches), and the file is refused instead of ending the program.
namespace Assimp {
void aiAssertViolation(const char* expression, const char* file, int line) {
  throw std::runtime_error(std::string("internal check failed: ") + (expression ? expression : "?") + " (" +
                           (file ? file : "?") + ":" + std::to_string(line) + ")");
}
}  // namespace Assimp

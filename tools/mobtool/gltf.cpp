// glTF 2.0 binary (.glb) from a read file.
//
// Mapping: .mot and .mob: one node and mesh per sub-object / record (named
// after its node), one primitive, one material. MSK: one node and mesh per
// max object, one primitive and material per sub-object. Positions and
// normals go from the exporters' Z-up axes to glTF's Y-up ones by
// (x, y, z) -> (x, z, -y), a rotation that keeps handedness and winding.
// Texture coordinates become glTF's top-left-origin (u, 1 - v) of the text.
#include <array>
#include <cmath>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "mobtool.h"

namespace mobtool {

namespace fs = std::filesystem;
using formats::Format;
using formats::Mesh;
using formats::Model;
using formats::Vec3;

namespace {

constexpr int kFloat = 5126, kUInt = 5125;
constexpr int kArrayBuffer = 34962, kElementArrayBuffer = 34963;

Vec3 YUp(const Vec3& v) { return Vec3{v.x, v.z, -v.y}; }

// A writer of one JSON array whose closing bracket the caller appends.
JsonWriter ListWriter(std::string& text) {
  JsonWriter w(text);
  w.BeginArray();
  return w;
}

// The binary chunk is laid out first and written last: each buffer view
// records how to make its bytes, and Write streams them to the sink in small
// pieces, so no buffer of the whole file is ever built.
class GlbBuilder {
 public:
  // Makes `count` floats starting at float `first` of a view into `out`.
  using FloatFill = std::function<void(size_t first, size_t count, float* out)>;

  // A view of bytes that stay alive and unchanged until Write (4-byte aligned);
  // returns its index.
  int View(const void* data, size_t size, int target) {
    Piece piece;
    piece.bytes = static_cast<const char*>(data);
    piece.size = size;
    return Add(std::move(piece), target);
  }

  // A view of bytes the builder keeps (texture images).
  int OwnedView(std::string bytes, int target) {
    owned_.push_back(std::make_unique<std::string>(std::move(bytes)));
    return View(owned_.back()->data(), owned_.back()->size(), target);
  }

  int Accessor(int view, int type_code, size_t count, const char* type, const std::string& min_max = {}) {
    accessors_.Raw(fmt::format(R"({{"bufferView":{},"componentType":{},"count":{},"type":"{}"{}}})", view, type_code, count, type, min_max));
    return accessorCount_++;
  }

  // `count` elements of `components` floats each, made by `fill` when written.
  int Floats(size_t count, int components, const char* type, bool bounds, FloatFill fill) {
    const size_t floats = count * static_cast<size_t>(components);
    std::string mm;
    if (bounds) {
      std::vector<float> lo(static_cast<size_t>(components), INFINITY), hi(static_cast<size_t>(components), -INFINITY);
      std::vector<float> chunk;
      for (size_t first = 0; first < floats;) {
        const size_t n = std::min(floats - first, kChunkFloats / static_cast<size_t>(components) * static_cast<size_t>(components));
        chunk.resize(n);
        fill(first, n, chunk.data());
        for (size_t i = 0; i < n; ++i) {
          size_t c = (first + i) % static_cast<size_t>(components);
          lo[c] = std::fmin(lo[c], chunk[i]);
          hi[c] = std::fmax(hi[c], chunk[i]);
        }
        first += n;
      }
      mm = fmt::format(R"(,"min":[{}],"max":[{}])", fmt::join(lo, ","), fmt::join(hi, ","));
    }
    Piece piece;
    piece.size = floats * sizeof(float);
    piece.fill = std::move(fill);
    int view = Add(std::move(piece), kArrayBuffer);
    return Accessor(view, kFloat, count, type, mm);
  }

  int Indices(const std::vector<uint32_t>& idx) {
    int view = View(idx.data(), idx.size() * 4, kElementArrayBuffer);
    return Accessor(view, kUInt, idx.size(), "SCALAR");
  }

  // Writes the whole file through `sink`; its size, or nothing when the sink
  // failed.
  std::optional<uint64_t> Write(const std::string& head, const ByteSink& sink) {
    std::string json = head;
    if (viewCount_) {
      json += fmt::format(R"(,"bufferViews":{},"accessors":{},"buffers":[{{"byteLength":{}}}])", viewsText_ + "]",
                          accessorsText_ + "]", Padded(binSize_));
    }
    json += "}";
    while (json.size() % 4) json += ' ';
    const uint64_t bin = Padded(binSize_);
    const bool has_bin = bin != 0;
    const uint64_t total = 12 + 8 + json.size() + (has_bin ? 8 + bin : 0);
    std::string glb;
    Put(glb, 0x46546C67u);  // "glTF"
    Put(glb, 2);
    Put(glb, static_cast<uint32_t>(total));
    Put(glb, static_cast<uint32_t>(json.size()));
    Put(glb, 0x4E4F534Au);  // "JSON"
    glb += json;
    if (has_bin) {
      Put(glb, static_cast<uint32_t>(bin));
      Put(glb, 0x004E4942u);  // "BIN\0"
    }
    if (!sink(glb)) return std::nullopt;
    std::vector<float> chunk;
    uint64_t at = 0;
    for (const Piece& p : pieces_) {
      if (p.offset > at && !sink(std::string_view("\0\0\0", static_cast<size_t>(p.offset - at)))) return std::nullopt;
      if (!p.fill) {
        if (p.size && !sink(std::string_view(p.bytes, p.size))) return std::nullopt;
      } else {
        const size_t floats = p.size / sizeof(float);
        for (size_t first = 0; first < floats;) {
          const size_t n = std::min(floats - first, kChunkFloats);
          chunk.resize(n);
          p.fill(first, n, chunk.data());
          if (!sink(std::string_view(reinterpret_cast<const char*>(chunk.data()), n * sizeof(float)))) return std::nullopt;
          first += n;
        }
      }
      at = p.offset + p.size;
    }
    if (bin > at && !sink(std::string_view("\0\0\0", static_cast<size_t>(bin - at)))) return std::nullopt;
    return total;
  }

 private:
  // Floats made at a time: a multiple of 2 and 3, so a chunk holds whole elements.
  static constexpr size_t kChunkFloats = 6 * 8192;

  struct Piece {
    uint64_t offset = 0;
    size_t size = 0;
    const char* bytes = nullptr;  // or made by fill
    FloatFill fill;
  };

  int Add(Piece piece, int target) {
    piece.offset = Padded(binSize_);
    binSize_ = piece.offset + piece.size;
    views_.Raw(target ? fmt::format(R"({{"buffer":0,"byteOffset":{},"byteLength":{},"target":{}}})", piece.offset,
                                    piece.size, target)
                      : fmt::format(R"({{"buffer":0,"byteOffset":{},"byteLength":{}}})", piece.offset, piece.size));
    pieces_.push_back(std::move(piece));
    return viewCount_++;
  }

  static uint64_t Padded(uint64_t n) { return (n + 3) / 4 * 4; }
  static void Put(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
  }

  std::vector<Piece> pieces_;
  std::vector<std::unique_ptr<std::string>> owned_;
  uint64_t binSize_ = 0;
  std::string viewsText_;
  std::string accessorsText_;
  JsonWriter views_ = ListWriter(viewsText_);
  JsonWriter accessors_ = ListWriter(accessorsText_);
  int viewCount_ = 0, accessorCount_ = 0;
};

// Normal vectors of MSK normal groups: each group blends the faces it lists,
// so its vector is the normalised sum of their (area-weighted) face normals.
std::vector<Vec3> MskNormals(const Model& m) {
  std::vector<std::vector<std::array<uint32_t, 3>>> tris(m.maxObjects.size());
  for (const Mesh& s : m.meshes) {
    if (s.maxObject < 0 || static_cast<size_t>(s.maxObject) >= tris.size()) continue;
    for (size_t i = 0; i + 2 < s.indices.size(); i += 3) {
      std::array<uint32_t, 3> t{};
      for (int k = 0; k < 3; ++k) t[static_cast<size_t>(k)] = s.indices[i + static_cast<size_t>(k)] < s.vertexRef.size() ? s.vertexRef[s.indices[i + static_cast<size_t>(k)]] : 0;
      tris[static_cast<size_t>(s.maxObject)].push_back(t);
    }
  }
  auto at = [&](uint32_t g) { return g < m.vertices.size() ? m.vertices[g] : Vec3{}; };
  std::vector<Vec3> out;
  out.reserve(m.normals.size());
  for (const auto& group : m.normals) {
    double x = 0, y = 0, z = 0;
    const auto& list = tris[group.maxObject < tris.size() ? group.maxObject : 0];
    for (uint32_t f : group.faces) {
      if (f >= list.size()) continue;
      Vec3 a = at(list[f][0]), b = at(list[f][1]), c = at(list[f][2]);
      double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z, vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
      x += uy * vz - uz * vy;
      y += uz * vx - ux * vz;
      z += ux * vy - uy * vx;
    }
    double len = std::sqrt(x * x + y * y + z * z);
    out.push_back(len > 0 ? Vec3{static_cast<float>(x / len), static_cast<float>(y / len), static_cast<float>(z / len)} : Vec3{0, 0, 1});
  }
  return out;
}

std::optional<std::string> ReadSmallFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  formats::FileBytes b = formats::ReadFileBytes(p.string());
  if (!b.error.empty()) return std::nullopt;
  return std::string(b.data.begin(), b.data.end());
}

}  // namespace

GltfResult WriteGlb(const Loaded& file, const GltfOptions& options, const ByteSink& sink) {
  const Model& m = file.model;
  GltfResult result;
  GlbBuilder glb;

  // Texture lookup: a .mot names texture files in its material comments.
  std::vector<fs::path> dirs;
  fs::path input_dir = fs::path(file.path).parent_path();
  if (input_dir.empty()) input_dir = ".";
  dirs.push_back(input_dir);
  dirs.push_back(input_dir / "textures");
  for (const std::string& d : options.textureDirs) dirs.emplace_back(d);
  std::map<std::string, int> texture_index;  // by name; -1 when not found
  std::string images, textures;
  JsonWriter images_json = ListWriter(images), textures_json = ListWriter(textures);
  auto texture_for = [&](const std::string& name) -> int {
    if (name.empty()) return -1;
    auto found = texture_index.find(name);
    if (found != texture_index.end()) return found->second;
    // Files the .mot's material comments name: as given (relative ones from
    // the input's folder), then by file name in each folder.
    std::vector<fs::path> named;
    for (const auto& [material, path] : m.textureFiles)
      if (material == name) {
        std::string p = path;
        for (char& c : p)
          if (c == '\\') c = '/';
        named.emplace_back(p);
      }
    std::vector<fs::path> candidates;
    for (const fs::path& p : named) candidates.push_back(p.is_absolute() ? p : input_dir / p);
    std::string base = name;
    for (char& c : base)
      if (c == '\\') c = '/';
    const fs::path leaf = fs::path(base).filename();
    for (const fs::path& d : dirs) {
      for (const fs::path& p : named) candidates.push_back(d / p.filename());
      candidates.push_back(d / base);
      candidates.push_back(d / (base + ".tga"));
      candidates.push_back(d / leaf);
      candidates.push_back(d / (leaf.string() + ".tga"));
    }
    int index = -1;
    MissingTexture missing{name, "", "not found beside the input, in its textures/ folder or the --textures folders"};
    for (const fs::path& c : candidates) {
      std::optional<std::string> bytes = ReadSmallFile(c);
      if (!bytes) continue;
      missing.file = c.string();
      // PNG and JPEG go in as they are (once they read); every other format
      // as PNG.
      std::string error;
      std::optional<Image> img = image::Decode(*bytes, error);
      if (!img) {
        missing.reason = error;
        break;
      }
      const bool jpeg = bytes->compare(0, 3, "\xff\xd8\xff") == 0;
      const bool png = bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
      int view = glb.OwnedView(jpeg || png ? std::move(*bytes) : EncodePng(*img), 0);
      images_json.BeginObject().Key("name").Str(name).Key("mimeType").Str(jpeg ? "image/jpeg" : "image/png")
          .Key("bufferView").Int(view).EndObject();
      textures_json.BeginObject().Key("sampler").Int(0).Key("source").Int(static_cast<int64_t>(result.textures)).EndObject();
      index = static_cast<int>(result.textures++);
      break;
    }
    if (index < 0 && !candidates.empty()) {
      if (result.warnings.size() < 100)
        result.warnings.push_back(missing.file.empty()
                                      ? fmt::format("texture {}: {}; left out", name, missing.reason)
                                      : fmt::format("texture {}: {}: {}; left out", name, missing.file, missing.reason));
      result.missing.push_back(std::move(missing));
    }
    texture_index[name] = index;
    return index;
  };

  std::string materials, meshes, nodes;
  JsonWriter mat_json = ListWriter(materials), mesh_json = ListWriter(meshes), node_json = ListWriter(nodes);
  int material_count = 0;
  auto material_for = [&](const Mesh& s) {
    // MSK colours are packed unscaled and truncated: a component is 0 or at
    // least 1. An all-zero diffuse (what every colour below 1 packs to) says
    // nothing, so it is drawn white.
    float r = 1, g = 1, b = 1;
    if (m.format == Format::Msk && s.diffuse != 0) {
      r = (s.diffuse & 0xFF) ? 1.0f : 0.0f;
      g = (s.diffuse >> 8 & 0xFF) ? 1.0f : 0.0f;
      b = (s.diffuse >> 16 & 0xFF) ? 1.0f : 0.0f;
    }
    int tex = s.hasUv ? texture_for(s.texture) : -1;
    mat_json.BeginObject();
    mat_json.Key("name").Str(s.texture.empty() ? s.name : s.texture);
    mat_json.Key("pbrMetallicRoughness").BeginObject();
    mat_json.Key("baseColorFactor").BeginArray().Float(r).Float(g).Float(b).Float(1).EndArray();
    mat_json.Key("metallicFactor").Float(0).Key("roughnessFactor").Float(1);
    if (tex >= 0) mat_json.Key("baseColorTexture").BeginObject().Key("index").Int(tex).EndObject();
    mat_json.EndObject();
    mat_json.Key("extras").BeginObject();
    mat_json.Key("falloff").Float(s.falloff).Key("blend").Float(s.blend).Key("flags").UInt(s.materialFlags);
    mat_json.Key("texture").Str(s.texture);
    if (m.format == Format::Msk)
      mat_json.Key("bump_texture").Str(s.bumpTexture).Key("emissive").UInt(s.emissive).Key("ambient").UInt(s.ambient)
          .Key("diffuse").UInt(s.diffuse).Key("specular").UInt(s.specular).Key("power").Float(s.power);
    mat_json.EndObject();
    mat_json.EndObject();
    return material_count++;
  };

  std::vector<Vec3> normals = m.format == Format::Msk ? MskNormals(m) : std::vector<Vec3>{};
  auto primitive = [&](JsonWriter& j, const Mesh& s) {
    const size_t n = s.positions.size();
    int a_pos = glb.Floats(n, 3, "VEC3", true, [&s](size_t first, size_t count, float* out) {
      for (size_t i = 0; i < count; i += 3) {
        Vec3 q = YUp(s.positions[(first + i) / 3]);
        out[i] = q.x, out[i + 1] = q.y, out[i + 2] = q.z;
      }
    });
    j.BeginObject().Key("attributes").BeginObject().Key("POSITION").Int(a_pos);
    if (s.hasNormals && s.normalRef.size() == n) {
      j.Key("NORMAL").Int(glb.Floats(n, 3, "VEC3", false, [&s, &normals](size_t first, size_t count, float* out) {
        for (size_t i = 0; i < count; i += 3) {
          const uint32_t r = s.normalRef[(first + i) / 3];
          Vec3 q = YUp(r < normals.size() ? normals[r] : Vec3{0, 0, 1});
          out[i] = q.x, out[i + 1] = q.y, out[i + 2] = q.z;
        }
      }));
    }
    if (s.hasUv && s.uv.size() == n) {
      const bool flip = m.format == Format::Msk;
      j.Key("TEXCOORD_0").Int(glb.Floats(n, 2, "VEC2", false, [&s, flip](size_t first, size_t count, float* out) {
        for (size_t i = 0; i < count; i += 2) {
          const auto& t = s.uv[(first + i) / 2];
          out[i] = t.u, out[i + 1] = flip ? 1.0f - t.v : t.v;
        }
      }));
    }
    if (s.hasColour && s.colour.size() == n) {
      j.Key("COLOR_0").Int(glb.Floats(n, 3, "VEC3", false, [&s](size_t first, size_t count, float* out) {
        for (size_t i = 0; i < count; i += 3) {
          const uint32_t c = s.colour[(first + i) / 3];
          out[i] = static_cast<float>(c >> 16 & 0xFF) / 255.0f;
          out[i + 1] = static_cast<float>(c >> 8 & 0xFF) / 255.0f;
          out[i + 2] = static_cast<float>(c & 0xFF) / 255.0f;
        }
      }));
    }
    j.EndObject();
    j.Key("indices").Int(glb.Indices(s.indices));
    j.Key("material").Int(material_for(s));
    j.Key("mode").Int(4);
    j.EndObject();
  };
  auto drawable = [](const Mesh& s) { return !s.positions.empty() && !s.indices.empty(); };

  int node_count = 0;
  int mesh_count = 0;
  if (m.format == Format::Msk) {
    for (size_t o = 0; o < m.maxObjects.size(); ++o) {
      bool any = false;
      for (const Mesh& s : m.meshes) any |= s.maxObject == static_cast<int>(o) && drawable(s);
      node_json.BeginObject().Key("name").Str(m.maxObjects[o].name);
      if (any) {
        mesh_json.BeginObject().Key("name").Str(m.maxObjects[o].name).Key("primitives").BeginArray();
        for (const Mesh& s : m.meshes)
          if (s.maxObject == static_cast<int>(o) && drawable(s)) primitive(mesh_json, s);
        mesh_json.EndArray().EndObject();
        node_json.Key("mesh").Int(mesh_count++);
      }
      node_json.EndObject();
      ++node_count;
    }
  } else {
    for (const Mesh& s : m.meshes) {
      node_json.BeginObject().Key("name").Str(s.name);
      if (drawable(s)) {
        mesh_json.BeginObject().Key("name").Str(s.name).Key("primitives").BeginArray();
        primitive(mesh_json, s);
        mesh_json.EndArray().EndObject();
        node_json.Key("mesh").Int(mesh_count++);
      }
      node_json.EndObject();
      ++node_count;
    }
  }
  result.meshes = static_cast<size_t>(mesh_count);

  std::string head = R"({"asset":{"version":"2.0","generator":"mobtool"},"scene":0,"scenes":[{"name":)";
  std::string scene_name;
  JsonWriter(scene_name).Str(fs::path(file.path).filename().string());
  head += scene_name;
  if (node_count) {  // glTF allows no empty arrays
    head += ",\"nodes\":[";
    for (int i = 0; i < node_count; ++i) head += (i ? "," : "") + std::to_string(i);
    head += "]";
  }
  head += "}]";
  if (node_count) head += ",\"nodes\":" + nodes + "]";
  if (mesh_count) head += ",\"meshes\":" + meshes + "]";
  if (material_count) head += ",\"materials\":" + materials + "]";
  if (result.textures) {
    head += ",\"textures\":" + textures + "],\"images\":" + images + "]";
    head += R"(,"samplers":[{"magFilter":9729,"minFilter":9987,"wrapS":10497,"wrapT":10497}])";
  }
  std::optional<uint64_t> size = glb.Write(head, sink);
  result.written = size.has_value();
  result.bytes = size.value_or(0);
  return result;
}

GltfResult BuildGlb(const Loaded& file, const GltfOptions& options) {
  std::string glb;
  GltfResult result = WriteGlb(file, options, [&glb](std::string_view bytes) {
    glb += bytes;
    return true;
  });
  result.glb = std::move(glb);
  return result;
}

}  // namespace mobtool

// The native JSON scene file: reading (with a JSON path in every error) and
// writing. The format is described in docs/scene-format.md.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/host_scene.h"
#include "host/scene_loader.h"
#include "platform/hooks.h"
#include "platform/output_file.h"
#include "scene_json_internal.h"

namespace host {
namespace scene_json {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- Errors -----------------------------------------------------------------------

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::binary: return "binary data";
    case json::value_t::discarded: return "nothing";
    // The remaining types are the signed, unsigned and floating-point numbers, which a user need
    // not tell apart.
    default: return "a number";
  }
}

[[noreturn]] void WrongType(const Path& at, const json& v, const char* expected) {
  Fail(at, std::string("expected ") + expected + ", found " + TypeName(v));
}

// Keeps messages printable whatever bytes the file held.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out;
}

// ---- Typed readers -----------------------------------------------------------------

const json& Object(const json& v, const Path& at) {
  if (!v.is_object()) WrongType(at, v, "an object");
  return v;
}

const json& Array(const json& v, const Path& at) {
  if (!v.is_array()) WrongType(at, v, "an array");
  return v;
}

// Refuses members the format does not know, so that a misspelt key is not
// silently ignored.
void OnlyKeys(const json& obj, const Path& at, std::initializer_list<const char*> keys) {
  // Compares each member with the whole list; the first unknown one ends the read. A key added to
  // the format must be added to its reader's list as well, or files using it are refused.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (const char* k : keys) known = known || it.key() == k;
    if (!known) Fail(at, "unknown key \"" + Printable(it.key()) + "\"");
  }
}

// Reads a whole number within lo and hi, both included. A float is accepted when it has no
// fraction, so 3.0 reads as 3 and 2.5 is refused. Callers narrow the result with a cast, so their
// bounds must fit the type they cast to.
long long Integer(const json& v, const Path& at, long long lo, long long hi) {
  long long value = 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<unsigned long long>();
      // Such a value cannot be held in a long long, and no upper bound can reach it, so it is
      // refused before the cast.
      if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        Fail(at, "integer " + std::to_string(u) + " out of range (" + std::to_string(lo) + " to " +
                     std::to_string(hi) + ")");
      value = static_cast<long long>(u);
    } else {
      value = v.get<long long>();
    }
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // The limit lies just under 2^63 (about 9.223e18), which keeps the cast below defined.
    // Infinity passes the fraction test but fails this one, and NaN fails the first.
    if (d != std::floor(d) || !(std::fabs(d) < 9.2e18)) Fail(at, "expected an integer, found " + json(d).dump());
    value = static_cast<long long>(d);
  } else {
    WrongType(at, v, "an integer");
  }
  if (value < lo || value > hi)
    Fail(at, "integer " + std::to_string(value) + " out of range (" + std::to_string(lo) + " to " +
                 std::to_string(hi) + ")");
  return value;
}

// An integer, or a string of hexadecimal digits with a "0x" or "#" prefix.
uint32_t Word(const json& v, const Path& at) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The length of the prefix, or 0 when there is none. from_chars does not take a "0x" itself,
    // so the prefix has to be stepped over.
    size_t skip = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0 ? 2 : s.rfind('#', 0) == 0 ? 1 : 0;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data() + skip, s.data() + s.size(), value, 16);
    // A string without a prefix is refused, so "100" cannot be mistaken for a decimal number. The
    // digits must run to the end of the string and fit 32 bits: "#FF8040" gives 0xFF8040, while
    // "0x", "0x12G" and "0x1FFFFFFFF" fail.
    if (skip == 0 || ec != std::errc() || end != s.data() + s.size() || s.size() == skip)
      Fail(at, "expected a 32-bit number or a hexadecimal string such as \"0x00FF8040\", found \"" + Printable(s) +
                   "\"");
    return value;
  }
  return static_cast<uint32_t>(Integer(v, at, 0, 0xFFFFFFFFll));
}

float Float(const json& v, const Path& at) {
  if (!v.is_number()) WrongType(at, v, "a number");
  double d = v.get<double>();
  // Values up to half a unit beyond the largest float still round to it (the
  // shortest text of that float reads back a little above it).
  const double largest = std::numeric_limits<float>::max();
  // The largest float is 2^128 - 2^104 and its neighbours lie 2^104 apart, so half a step is
  // 2^103.
  const double limit = largest + std::ldexp(1.0, 103);
  if (!std::isfinite(d) || std::fabs(d) >= limit) Fail(at, "number " + json(d).dump() + " does not fit a 32-bit float");
  // Clamped here because the cast is not defined for a double beyond the float range. The text
  // 3.4028235e38 takes this path and gives the largest float with its sign kept.
  if (std::fabs(d) > largest) return static_cast<float>(std::copysign(largest, d));
  return static_cast<float>(d);
}

bool Bool(const json& v, const Path& at) {
  if (!v.is_boolean()) WrongType(at, v, "true or false");
  return v.get<bool>();
}

std::wstring Text(const json& v, const Path& at) {
  if (!v.is_string()) WrongType(at, v, "a string");
  return platform::FromUtf8(v.get_ref<const std::string&>());
}

// A fixed-length array of numbers: [x, y, z] (or [u, v] with w = 0 when
// `optionalLast`).
Point3 Vector3(const json& v, const Path& at, bool optionalLast = false) {
  // With optionalLast, two or three numbers are accepted; otherwise exactly three. The size is
  // settled first, so the loop below stays within the point's three components.
  if (!v.is_array() || v.size() > 3 || v.size() < (optionalLast ? 2u : 3u))
    Fail(at, optionalLast ? "expected [u, v] or [u, v, w]" : "expected three numbers [x, y, z]");
  Point3 p;
  for (size_t i = 0; i < v.size(); ++i) p[static_cast<int>(i)] = Float(v[i], at[i]);
  return p;
}

Color Rgb(const json& v, const Path& at) {
  if (!v.is_array() || v.size() != 3) Fail(at, "expected three numbers [r, g, b]");
  return Color(Float(v[0], at[0]), Float(v[1], at[1]), Float(v[2], at[2]));
}

std::array<uint32_t, 3> Triple(const json& v, const Path& at) {
  if (!v.is_array() || v.size() != 3) Fail(at, "expected three indices [a, b, c]");
  std::array<uint32_t, 3> t{};
  // Takes the full 32-bit range; the indices are not compared with any vertex count here.
  for (size_t i = 0; i < 3; ++i) t[i] = static_cast<uint32_t>(Integer(v[i], at[i], 0, 0xFFFFFFFFll));
  return t;
}

// An index into one of the scene's arrays; null (or -1) is "none". The range is
// checked by Validate once every array is known.
int Ref(const json& v, const Path& at) {
  // Null and -1 both become -1, the form the scene model uses for an empty slot; -2 is refused.
  if (v.is_null()) return -1;
  return static_cast<int>(Integer(v, at, -1, std::numeric_limits<int>::max()));
}

// Calls f with each element of the array under `key` and that element's path, so errors name the
// exact element. A missing key does nothing and leaves the caller's list empty; a key that holds
// null is an error, since null is not an array.
template <class F>
void Each(const json& obj, const Path& at, const char* key, F&& f) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  Path p = at[key];
  const json& arr = Array(*it, p);
  for (size_t i = 0; i < arr.size(); ++i) f(arr[i], p[i]);
}

// Returns null for a missing key, which lets readers keep the field's default. A key present with
// the value null is returned like any other, and the typed readers then refuse it unless they
// allow null. The pointer is good only as long as the document lives.
const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Looks a string up in a table of names, case-sensitively. The list of allowed names grows while
// the search fails, so the error can quote the whole table without a second loop. The end needs no
// return value because Fail does not return.
template <class Kind, size_t N>
Kind KindOf(const json& v, const Path& at, const std::pair<const char*, Kind> (&names)[N]) {
  if (!v.is_string()) WrongType(at, v, "a string");
  const std::string& s = v.get_ref<const std::string&>();
  std::string allowed;
  for (const auto& [name, kind] : names) {
    if (s == name) return kind;
    allowed += allowed.empty() ? std::string("\"") + name + "\"" : std::string(", \"") + name + "\"";
  }
  Fail(at, "unknown kind \"" + Printable(s) + "\" (expected " + allowed + ")");
}

// ---- Scene parts ------------------------------------------------------------------------

MeshData ReadMesh(const json& v, const Path& at) {
  // A missing array leaves its list empty, so a mesh may lack texture or colour data. The lists
  // are read independently; whether their lengths and indices agree is for Validate to find.
  Object(v, at);
  OnlyKeys(v, at, {"verts", "faces", "tverts", "tvFaces", "cverts", "cvFaces"});
  MeshData m;
  Each(v, at, "verts", [&](const json& e, const Path& p) { m.verts.push_back(Vector3(e, p)); });
  Each(v, at, "faces", [&](const json& e, const Path& p) {
    Object(e, p);
    OnlyKeys(e, p, {"v", "smGroup", "matId"});
    FaceData f;
    const json* corners = Member(e, "v");
    if (!corners) Fail(p, "missing key \"v\" (the three vertex indices)");
    auto t = Triple(*corners, p["v"]);
    f.v[0] = t[0], f.v[1] = t[1], f.v[2] = t[2];
    // Smoothing groups go through Word, so a file may write them as a number or as a hexadecimal
    // mask. When absent, this and the material ID keep FaceData's defaults.
    if (const json* s = Member(e, "smGroup")) f.smGroup = Word(*s, p["smGroup"]);
    if (const json* id = Member(e, "matId")) f.matId = static_cast<uint16_t>(Integer(*id, p["matId"], 0, 0xFFFF));
    m.faces.push_back(f);
  });
  Each(v, at, "tverts", [&](const json& e, const Path& p) { m.tverts.push_back(Vector3(e, p, true)); });
  Each(v, at, "tvFaces", [&](const json& e, const Path& p) { m.tvFaces.push_back(Triple(e, p)); });
  // Vertex colours are three numbers like any colour but are stored as points, the element type of
  // cverts.
  Each(v, at, "cverts", [&](const json& e, const Path& p) {
    Color c = Rgb(e, p);
    m.cverts.emplace_back(c.r, c.g, c.b);
  });
  Each(v, at, "cvFaces", [&](const json& e, const Path& p) { m.cvFaces.push_back(Triple(e, p)); });
  return m;
}

// A relative texture path names a file beside the scene file (the result is
// relative too when the scene file's path is). Absolute POSIX
// paths and Windows paths (drive letter or leading "\") are kept as written;
// the platform layer opens the latter through its drive map.
std::wstring ResolveTexture(const std::wstring& file, const fs::path& sceneDir) {
  // An empty name means no file. Joined with the folder it would turn into the folder's own path.
  if (file.empty()) return file;
  // A colon in second place marks a drive letter, so "C:a.tga" is kept as written just like
  // "C:\a.tga".
  bool drive = file.size() >= 2 && file[1] == L':';
  if (file[0] == L'/' || file[0] == L'\\' || drive) return file;
  std::string relative = platform::ToUtf8(file);
  for (char& c : relative)
    if (c == '\\') c = '/';
  // Normalised as text, without touching the disk: "..\tex\a.tga" beside a scene in "scenes/town"
  // gives "scenes/tex/a.tga".
  return platform::FromUtf8((sceneDir / relative).lexically_normal().string());
}

// The optional "classId" [a, b] and "className" of a map or material.
void ReadClass(const json& v, const Path& at, uint32_t& classA, uint32_t& classB, std::wstring& className) {
  // The two keys are independent, and an absent one leaves the caller's value alone. Callers
  // therefore set their defaults before the call.
  if (const json* id = Member(v, "classId")) {
    Path p = at["classId"];
    if (!id->is_array() || id->size() != 2) Fail(p, "expected two numbers [a, b]");
    classA = Word((*id)[0], p[0]);
    classB = Word((*id)[1], p[1]);
  }
  if (const json* c = Member(v, "className")) className = Text(*c, at["className"]);
}

MapData ReadMap(const json& v, const Path& at, const fs::path& sceneDir) {
  Object(v, at);
  OnlyKeys(v, at, {"kind", "name", "file", "classId", "className"});
  static const std::pair<const char*, MapData::Kind> kKinds[] = {{"bitmap", MapData::Kind::Bitmap},
                                                                 {"other", MapData::Kind::Other}};
  MapData m;
  if (const json* k = Member(v, "kind")) m.kind = KindOf(*k, at["kind"], kKinds);
  if (const json* n = Member(v, "name")) m.name = Text(*n, at["name"]);
  if (const json* f = Member(v, "file")) m.file = ResolveTexture(Text(*f, at["file"]), sceneDir);
  // Tested on the final kind, after the file's "kind" had its chance to replace the default. Both
  // keys are required here since an "other" map has no class that could be assumed.
  if (m.kind == MapData::Kind::Other) {
    if (!Member(v, "classId")) Fail(at, "missing key \"classId\" (a map of kind \"other\" needs its class)");
    if (!Member(v, "className")) Fail(at, "missing key \"className\" (a map of kind \"other\" needs its class)");
  }
  ReadClass(v, at, m.classA, m.classB, m.className);
  return m;
}

MaterialData ReadMaterial(const json& v, const Path& at) {
  Object(v, at);
  OnlyKeys(v, at,
           {"kind", "name", "classId", "className", "requirements", "ambient", "diffuse", "specular",
            "selfIllumColor", "selfIllumColorOn", "shininess", "shinStrength", "opacityFalloff", "transparencyType",
            "mapEnabled", "blendAmount", "subMaterials", "subTexmaps"});
  static const std::pair<const char*, MaterialData::Kind> kKinds[] = {{"standard", MaterialData::Kind::Standard},
                                                                      {"blend", MaterialData::Kind::Blend},
                                                                      {"multi", MaterialData::Kind::Multi},
                                                                      {"other", MaterialData::Kind::Other}};
  MaterialData m;
  if (const json* k = Member(v, "kind")) m.kind = KindOf(*k, at["kind"], kKinds);
  // The kind supplies a default class, and ReadClass then overrides what the file states. A
  // "blend" material with only a className keeps 0x250 as its first class number. Doing this after
  // ReadClass would wipe out the file's values.
  switch (m.kind) {
    case MaterialData::Kind::Standard: m.classA = 2, m.className = L"Standard"; break;
    case MaterialData::Kind::Blend: m.classA = 0x250, m.className = L"Blend"; break;
    case MaterialData::Kind::Multi: m.classA = 0x200, m.className = L"Multi/Sub-Object"; break;
    case MaterialData::Kind::Other:
      if (!Member(v, "classId")) Fail(at, "missing key \"classId\" (a material of kind \"other\" needs its class)");
      if (!Member(v, "className"))
        Fail(at, "missing key \"className\" (a material of kind \"other\" needs its class)");
      break;
  }
  m.classB = 0;
  ReadClass(v, at, m.classA, m.classB, m.className);
  // The "requirements" key is accepted above but not read here; ReadScene handles it, because its
  // default depends on the maps.
  if (const json* n = Member(v, "name")) m.name = Text(*n, at["name"]);
  if (const json* c = Member(v, "ambient")) m.ambient = Rgb(*c, at["ambient"]);
  if (const json* c = Member(v, "diffuse")) m.diffuse = Rgb(*c, at["diffuse"]);
  if (const json* c = Member(v, "specular")) m.specular = Rgb(*c, at["specular"]);
  if (const json* c = Member(v, "selfIllumColor")) m.selfIllumColor = Rgb(*c, at["selfIllumColor"]);
  if (const json* b = Member(v, "selfIllumColorOn")) m.selfIllumColorOn = Bool(*b, at["selfIllumColorOn"]);
  if (const json* f = Member(v, "shininess")) m.shininess = Float(*f, at["shininess"]);
  if (const json* f = Member(v, "shinStrength")) m.shinStrength = Float(*f, at["shinStrength"]);
  if (const json* f = Member(v, "opacityFalloff")) m.opacityFalloff = Float(*f, at["opacityFalloff"]);
  if (const json* t = Member(v, "transparencyType"))
    m.transparencyType = static_cast<int>(Integer(*t, at["transparencyType"], INT_MIN, INT_MAX));
  if (const json* f = Member(v, "blendAmount")) m.blendAmount = Float(*f, at["blendAmount"]);
  // Ref lets a slot be null, and the empty slot keeps its place in the list, so later slots do not
  // move up.
  Each(v, at, "subMaterials", [&](const json& e, const Path& p) { m.subMaterials.push_back(Ref(e, p)); });
  Each(v, at, "subTexmaps", [&](const json& e, const Path& p) { m.subTexmaps.push_back(Ref(e, p)); });
  // A given list is taken as it stands, even an empty one. Without the key, subTexmaps [3, null]
  // gives [true, false], which is why the slots must be read first.
  if (Member(v, "mapEnabled")) {
    Each(v, at, "mapEnabled", [&](const json& e, const Path& p) { m.mapEnabled.push_back(Bool(e, p)); });
  } else {
    for (int map : m.subTexmaps) m.mapEnabled.push_back(map >= 0);  // a filled slot is switched on
  }
  return m;
}

void ReadNode(const json& v, const Path& at, NodeData& n) {
  Object(v, at);
  OnlyKeys(v, at, {"name", "kind", "hidden", "wireColor", "transform", "mesh", "material", "children"});
  static const std::pair<const char*, NodeData::Kind> kKinds[] = {{"mesh", NodeData::Kind::Mesh},
                                                                  {"camera", NodeData::Kind::Camera},
                                                                  {"light", NodeData::Kind::Light},
                                                                  {"helper", NodeData::Kind::Helper}};
  const json* mesh = Member(v, "mesh");
  // Without a "kind", a mesh entry that is not null makes a mesh node and anything else a helper.
  // An explicit "kind" on the next line wins over this guess.
  n.kind = mesh && !mesh->is_null() ? NodeData::Kind::Mesh : NodeData::Kind::Helper;
  if (const json* k = Member(v, "kind")) n.kind = KindOf(*k, at["kind"], kKinds);
  if (const json* s = Member(v, "name")) n.name = Text(*s, at["name"]);
  if (const json* h = Member(v, "hidden")) n.hidden = Bool(*h, at["hidden"]);
  if (const json* w = Member(v, "wireColor")) n.wireColor = Word(*w, at["wireColor"]);
  if (const json* t = Member(v, "transform")) {
    Path p = at["transform"];
    if (!t->is_array() || t->size() != 4) Fail(p, "expected four rows of three numbers");
    // Three axis rows, then the translation row, the layout the world-space box in scene_info.cpp
    // relies on.
    for (size_t r = 0; r < 4; ++r) n.transform[r] = Vector3((*t)[r], p[r]);
  }
  if (mesh) n.mesh = Ref(*mesh, at["mesh"]);
  if (const json* m = Member(v, "material")) n.material = Ref(*m, at["material"]);
  Each(v, at, "children", [&](const json& e, const Path& p) {
    // Unlike Ref, this refuses null: a child entry must be a number. Its range is that of int
    // only, so the value may still name no node.
    n.children.push_back(static_cast<int>(Integer(e, p, INT_MIN, INT_MAX)));
  });
}

// Requirement flags of a material the file gives none for: texture
// coordinates (0x10) when a slot holds a bitmap, and a colour map (0x10000)
// when the first bitmap is a TGA file.
uint32_t DeriveRequirements(const MaterialData& m, const std::vector<MapData>& maps) {
  // The first slot that holds a bitmap decides, and later ones are not looked at. Slots [null, 2]
  // with map 2 on "wood.TGA" give 0x10 | 0x10000 = 0x10010; with "wood.png" they give 0x10.
  for (int slot : m.subTexmaps) {
    // The scene has not been validated at this point, so a slot may still point past the end of
    // the maps. It is skipped here and left for Validate.
    if (slot < 0 || static_cast<size_t>(slot) >= maps.size()) continue;
    const MapData& map = maps[static_cast<size_t>(slot)];
    // Compares the class and not the kind, so an "other" map that states the bitmap class counts
    // as well.
    if (Class_ID(map.classA, map.classB) != BITMAP_TEXTURE_CLASS_ID) continue;
    uint32_t flags = 0x10;
    const std::wstring& f = map.file;
    if (f.size() >= 4) {
      std::wstring ext = f.substr(f.size() - 4);
      for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
      if (ext == L".tga") flags |= 0x10000;
    }
    return flags;
  }
  return 0;
}

// Builds the whole scene from a parsed document, throwing on the first thing that does not fit.
// Maps come before materials' derived requirements, and nodes before derived roots, because the
// later step reads the earlier list. Cross-references between the arrays are not checked here;
// LoadDom calls Validate on the result.
SceneData ReadScene(const json& doc, const fs::path& file) {
  const Path root;
  Object(doc, root);
  OnlyKeys(doc, root, {"format", "version", "fileName", "filePath", "time", "roots", "nodes", "meshes", "materials", "maps"});
  if (const json* f = Member(doc, "format")) {
    if (!f->is_string() || f->get_ref<const std::string&>() != "morvath-scene")
      Fail(root["format"], "expected \"morvath-scene\"");
  }
  // The value is discarded: the call is there for its range check, which lets version 1 through
  // and nothing else. A file without the key is accepted.
  if (const json* v = Member(doc, "version")) Integer(*v, root["version"], 1, 1);

  SceneData s;
  // The defaults come from the absolute path, unlike the texture folder below. A fileName or
  // filePath in the file replaces them.
  fs::path absolute = fs::absolute(file).lexically_normal();
  s.fileName = platform::FromUtf8(absolute.filename().string());
  s.filePath = platform::FromUtf8(absolute.string());
  if (const json* n = Member(doc, "fileName")) s.fileName = Text(*n, root["fileName"]);
  if (const json* p = Member(doc, "filePath")) s.filePath = Text(*p, root["filePath"]);
  if (const json* t = Member(doc, "time")) s.time = static_cast<TimeValue>(Integer(*t, root["time"], INT32_MIN, INT32_MAX));

  // Joined with the scene's path as given, so that the same command in another
  // checkout hands the plug-ins the same texture paths.
  const fs::path sceneDir = fs::path(file).lexically_normal().parent_path();
  Each(doc, root, "maps", [&](const json& e, const Path& p) { s.maps.push_back(ReadMap(e, p, sceneDir)); });
  // Runs parallel to s.materials and records whether the file stated requirements. A stated 0 must
  // stay 0, so the value itself cannot serve as the mark.
  std::vector<bool> given;
  Each(doc, root, "materials", [&](const json& e, const Path& p) {
    s.materials.push_back(ReadMaterial(e, p));
    const json* r = Member(e, "requirements");
    if (r) s.materials.back().requirements = Word(*r, p["requirements"]);
    given.push_back(r != nullptr);
  });
  for (size_t i = 0; i < s.materials.size(); ++i)
    if (!given[i]) s.materials[i].requirements = DeriveRequirements(s.materials[i], s.maps);
  Each(doc, root, "meshes", [&](const json& e, const Path& p) { s.meshes.push_back(ReadMesh(e, p)); });
  Each(doc, root, "nodes", [&](const json& e, const Path& p) {
    // The node is filled in place. The reference stays good because ReadNode does not add to
    // s.nodes.
    s.nodes.emplace_back();
    ReadNode(e, p, s.nodes.back());
  });
  // An explicit list is taken as given, even when it is empty; the roots are worked out only when
  // the key is missing.
  if (Member(doc, "roots")) {
    Each(doc, root, "roots", [&](const json& e, const Path& p) {
      s.roots.push_back(static_cast<int>(Integer(e, p, INT_MIN, INT_MAX)));
    });
  } else {  // every node that is no node's child, in file order
    // With nodes 0, 1, 2 where node 1 lists child 0, only entry 0 is marked and the roots become 1
    // and 2. Child indices that fit no node are passed over here, since validation comes later.
    // Nodes that form a closed ring are all children, so none of them becomes a root.
    std::vector<char> isChild(s.nodes.size(), 0);
    for (const NodeData& n : s.nodes)
      for (int c : n.children)
        if (c >= 0 && static_cast<size_t>(c) < s.nodes.size()) isChild[static_cast<size_t>(c)] = 1;
    for (size_t i = 0; i < s.nodes.size(); ++i)
      if (!isChild[i]) s.roots.push_back(static_cast<int>(i));
  }
  return s;
}

// Refuses nesting deeper than kMaxDepth before the parser builds anything (a
// linear scan; the parser's own callback hook costs far more on large files).
// Malformed text is left to the parser to describe.
void CheckDepth(const std::string& text) {
  int depth = 0;
  // Brackets inside strings are text and must not count, so the scan keeps track of quotes.
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character too; otherwise the quote in \" would seem to end the string
      // and the brackets after it would be counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Exactly kMaxDepth open brackets are allowed; the next one throws.
      if (++depth > kMaxDepth) throw TooDeep{};
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

// ---- Writing ------------------------------------------------------------------------------

// The shortest text that reads back as exactly this float.
std::string FloatText(float f) {
  // Both forms written here fit: the shortest text of a double needs about two dozen characters.
  // to_chars adds no terminating null, hence the string is built from r.ptr.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  // The reader goes through double; keep the float's exact double value when
  // the short form would round differently on that way.
  if (static_cast<float>(std::strtod(s.c_str(), nullptr)) != f) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(f));
    s.assign(buf, r.ptr);
  }
  return s;
}

// Lets the library do the quoting and escaping. dump throws json::type_error on bytes that are not
// UTF-8, and SaveJsonScene turns that into its message.
std::string Str(const std::wstring& s) { return json(platform::ToUtf8(s)).dump(); }

std::string Vec(const Point3& p) { return "[" + FloatText(p.x) + ", " + FloatText(p.y) + ", " + FloatText(p.z) + "]"; }
std::string Vec(const Color& c) { return "[" + FloatText(c.r) + ", " + FloatText(c.g) + ", " + FloatText(c.b) + "]"; }
std::string Tri(const std::array<uint32_t, 3>& t) {
  return "[" + std::to_string(t[0]) + ", " + std::to_string(t[1]) + ", " + std::to_string(t[2]) + "]";
}
// Writes any negative index as null, which Ref reads back as -1.
std::string RefText(int i) { return i < 0 ? "null" : std::to_string(i); }

// Writes one item per line behind `indent`, with the closing bracket two columns further left:
// items at four spaces, bracket at two. The indent must therefore be at least two characters long.
// An empty list is written as "[]" on the same line.
template <class T, class F>
void List(std::ostream& out, const char* indent, const std::vector<T>& items, F&& item) {
  out << "[";
  for (size_t i = 0; i < items.size(); ++i) out << (i ? ",\n" : "\n") << indent << item(items[i]);
  out << (items.empty() ? "]" : std::string("\n") + std::string(indent).substr(2) + "]");
}

// The one-line form of List, for short lists. The callback has to return a std::string, since a
// plain literal could not be added to the separator; that is why the bool callback below wraps its
// text.
template <class T, class F>
std::string Inline(const std::vector<T>& items, F&& item) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + item(items[i]);
  return s + "]";
}

std::string Hex(uint32_t v) {
  // The text takes 12 characters and the terminating null one more. Word reads this form back
  // through its "0x" prefix.
  char buf[16];
  std::snprintf(buf, sizeof buf, "\"0x%08X\"", v);
  return buf;
}

// Writes the members the reader knows, and states values the reader would otherwise derive: roots,
// kinds, classes, requirements and mapEnabled. A loaded file then gives back the stored values and
// not fresh guesses. The scene must be valid and finite first, which SaveJsonScene checks. A new
// field needs a line here, one in the reader and an entry in its OnlyKeys list.
void WriteScene(std::ostream& out, const SceneData& s) {
  // Both tables are indexed by the enum's numeric value, so their order must follow the order of
  // the enumerators.
  static const char* const kNodeKinds[] = {"mesh", "camera", "light", "helper"};
  static const char* const kMaterialKinds[] = {"standard", "blend", "multi", "other"};
  out << "{\n  \"format\": \"morvath-scene\",\n  \"version\": 1,\n";
  out << "  \"fileName\": " << Str(s.fileName) << ",\n  \"filePath\": " << Str(s.filePath) << ",\n";
  out << "  \"time\": " << s.time << ",\n";
  out << "  \"roots\": " << Inline(s.roots, [](int i) { return std::to_string(i); }) << ",\n";
  out << "  \"nodes\": ";
  List(out, "    ", s.nodes, [](const NodeData& n) {
    std::string o = "{\"name\": " + Str(n.name) + ", \"kind\": \"" + kNodeKinds[static_cast<int>(n.kind)] +
                    "\", \"hidden\": " + (n.hidden ? "true" : "false") + ", \"wireColor\": " + Hex(n.wireColor) +
                    ",\n     \"transform\": [" + Vec(n.transform[0]) + ", " + Vec(n.transform[1]) + ", " +
                    Vec(n.transform[2]) + ", " + Vec(n.transform[3]) + "]";
    // Left out when there is no mesh; the reader then keeps the node's default, and the kind has
    // been written explicitly above.
    if (n.mesh >= 0) o += ", \"mesh\": " + std::to_string(n.mesh);
    o += ", \"material\": " + RefText(n.material);
    o += ", \"children\": " + Inline(n.children, [](int i) { return std::to_string(i); }) + "}";
    return o;
  });
  out << ",\n  \"meshes\": ";
  List(out, "    ", s.meshes, [](const MeshData& m) {
    // Each mesh is built as a string of its own and then copied into the output, so the largest
    // mesh is briefly held twice.
    std::ostringstream o;
    o << "{\n      \"verts\": ";
    List(o, "        ", m.verts, [](const Point3& p) { return Vec(p); });
    o << ",\n      \"faces\": ";
    List(o, "        ", m.faces, [](const FaceData& f) {
      return "{\"v\": [" + std::to_string(f.v[0]) + ", " + std::to_string(f.v[1]) + ", " + std::to_string(f.v[2]) +
             "], \"smGroup\": " + std::to_string(f.smGroup) + ", \"matId\": " + std::to_string(f.matId) + "}";
    });
    o << ",\n      \"tverts\": ";
    List(o, "        ", m.tverts, [](const Point3& p) { return Vec(p); });
    o << ",\n      \"tvFaces\": ";
    List(o, "        ", m.tvFaces, Tri);
    o << ",\n      \"cverts\": ";
    List(o, "        ", m.cverts, [](const Point3& p) { return Vec(p); });
    o << ",\n      \"cvFaces\": ";
    List(o, "        ", m.cvFaces, Tri);
    o << "\n    }";
    return o.str();
  });
  out << ",\n  \"materials\": ";
  List(out, "    ", s.materials, [](const MaterialData& m) {
    // The class is written for known kinds too, so a standard material with an unusual class keeps
    // it when read back.
    std::string o = "{\"kind\": \"" + std::string(kMaterialKinds[static_cast<int>(m.kind)]) + "\", \"name\": " +
                    Str(m.name) + ", \"classId\": [" + Hex(m.classA) + ", " + Hex(m.classB) +
                    "], \"className\": " + Str(m.className) + ", \"requirements\": " + Hex(m.requirements);
    o += ",\n     \"ambient\": " + Vec(m.ambient) + ", \"diffuse\": " + Vec(m.diffuse) +
         ", \"specular\": " + Vec(m.specular) + ", \"selfIllumColor\": " + Vec(m.selfIllumColor) +
         ", \"selfIllumColorOn\": " + (m.selfIllumColorOn ? "true" : "false");
    o += ",\n     \"shininess\": " + FloatText(m.shininess) + ", \"shinStrength\": " + FloatText(m.shinStrength) +
         ", \"opacityFalloff\": " + FloatText(m.opacityFalloff) +
         ", \"transparencyType\": " + std::to_string(m.transparencyType) +
         ", \"blendAmount\": " + FloatText(m.blendAmount);
    o += ",\n     \"mapEnabled\": " + Inline(m.mapEnabled, [](bool b) { return std::string(b ? "true" : "false"); });
    o += ", \"subMaterials\": " + Inline(m.subMaterials, RefText) + ", \"subTexmaps\": " + Inline(m.subTexmaps, RefText) +
         "}";
    return o;
  });
  out << ",\n  \"maps\": ";
  List(out, "    ", s.maps, [](const MapData& m) {
    return "{\"kind\": \"" + std::string(m.kind == MapData::Kind::Bitmap ? "bitmap" : "other") +
           "\", \"name\": " + Str(m.name) + ", \"file\": " + Str(m.file) + ", \"classId\": [" + Hex(m.classA) +
           ", " + Hex(m.classB) + "], \"className\": " + Str(m.className) + "}";
  });
  out << "\n}\n";
}

namespace {

// Accepts everything and builds nothing; parse_error keeps the first error,
// exactly as json::parse would throw it.
struct NullSax : nlohmann::json_sax<json> {
  // Holds the exception's text, since the exception object itself is gone once parsing has
  // stopped.
  std::string error;
  bool parseError = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // The library also reports errors of other types through this call; a number too large for a
    // double, such as 1e999, arrives as out_of_range. ParseErrorMessage words the two cases
    // differently.
    parseError = dynamic_cast<const json::parse_error*>(&ex) != nullptr;
    // Returning false ends the parse, so a later error cannot overwrite this one.
    return false;
  }
};

// "<file>: line 3, column 8: malformed JSON: syntax error ..." from the
// library's "[json.exception.parse_error.101] parse error at line 3, column 8: ..."
std::string ParseErrorMessage(const std::string& path, const std::string& what, bool parseError) {
  if (!parseError) {
    // Drops the library's bracketed tag with the exception's name and number, and keeps the whole
    // text when there is none.
    auto close = what.find("] ");
    return path + ": malformed JSON: " + Printable(close == std::string::npos ? what : what.substr(close + 2));
  }
  const std::string marker = "parse error at ";
  auto at = what.find(marker);
  std::string place, detail = what;
  if (at != std::string::npos) {
    auto colon = what.find(": ", at);
    place = what.substr(at + marker.size(), colon - at - marker.size());
    detail = colon == std::string::npos ? "" : what.substr(colon + 2);
  }
  return path + ": " + (place.empty() ? "" : place + ": ") + "malformed JSON: " + Printable(detail);
}

}  // namespace

// Returns the message for malformed text, or "" when the text is well-formed JSON. It says nothing
// about whether the content makes a scene, so on "" the caller still has to report its own
// problem.
std::string SyntaxError(const std::string& path, const std::string& text) {
  try {
    CheckDepth(text);
  } catch (const TooDeep&) {
    return path + ": malformed JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels";
  }
  NullSax sax;
  if (json::sax_parse(text, &sax)) return {};
  return ParseErrorMessage(path, sax.error, sax.parseError);
}

// Reads the scene by way of a complete JSON document, which costs memory but gives exact error
// positions. Problems in the file end up in result.error; running out of memory is not caught here
// and passes to LoadJsonScene. The scene is stored only after Validate has accepted it.
LoadResult LoadDom(const std::string& path, std::string text) {
  LoadResult result;
  json doc;
  try {
    // Must come before the parse, which would otherwise build the nested values this check is
    // there to prevent.
    CheckDepth(text);
    doc = json::parse(text);
    // Frees the text, as a plain clear would keep the buffer. The document and the scene then need
    // not share memory with it.
    std::string().swap(text);
  } catch (const json::parse_error& e) {
    // parse_error derives from json::exception, so its handler has to stand first.
    result.error = ParseErrorMessage(path, e.what(), true);
    return result;
  } catch (const json::exception& e) {
    result.error = ParseErrorMessage(path, e.what(), false);
    return result;
  } catch (const TooDeep&) {
    result.error = path + ": malformed JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return result;
  }

  try {
    SceneData scene = ReadScene(doc, path);
    if (std::string problem = Validate(scene); !problem.empty()) {
      result.error = path + ": " + problem;
      return result;
    }
    result.scene = std::move(scene);
  } catch (const SceneError& e) {
    result.error = path + ": " + e.where + ": " + e.what;
  }
  return result;
}

}  // namespace scene_json

namespace {

// Scene files are read whole, with the scene model beside them (about a third
// of the file's size); larger ones are refused before they are read.
constexpr uintmax_t kMaxSceneFileBytes = uintmax_t{4} << 30;
// Up to this size a refused file is read again by the document reader, which
// takes about twelve times the file's size, for the exact error; larger files
// get its syntax check (which builds nothing) and the fast reader's message.
constexpr uintmax_t kMaxDocumentBytes = uintmax_t{256} << 20;

// Whether the document reader can have what it takes for a file of `size`
// bytes: running out of memory inside it would end the program (its values'
// destructors allocate), so it is asked for the memory first.
bool RoomForDocument(uintmax_t size) {
  // Asks for somewhat more than the reader's estimated need, 4 GiB for a 256 MiB file, and gives
  // it straight back. It is a probe and reserves nothing for later.
  void* room = std::malloc(static_cast<size_t>(size) * 16);
  std::free(room);
  return room != nullptr;
}

}  // namespace

// Tries the fast reader first and turns to slower passes only after a refusal. A file small enough
// is read again by LoadDom, whose result is final, even when it accepts what the fast reader
// refused. For a larger one the syntax check speaks first, and the fast reader's own message is
// used when the syntax is sound.
LoadResult LoadJsonScene(const std::string& path) {
  LoadResult result;
  try {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) {
      result.error = path + ": cannot read the scene file: " + ec.message();
      return result;
    }
    if (size > kMaxSceneFileBytes) {
      // The shift by 20 turns bytes into MiB, so the limit of 4 << 30 bytes is shown as 4096.
      result.error = path + ": the scene file is larger than " + std::to_string(kMaxSceneFileBytes >> 20) + " MiB";
      return result;
    }
    std::ifstream in(path, std::ios::binary);
    // The buffer carries kPadding zero bytes beyond the file's size, while ReadFast is told the
    // size without them.
    std::string text(static_cast<size_t>(size) + scene_json::kPadding, '\0');
    // A file that has shrunk since its size was taken gives a short read, which counts as a
    // failure. Bytes added in the meantime are not read.
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(size))) {
      result.error = path + ": cannot read the scene file: " + std::strerror(errno);
      return result;
    }
    std::string problem;
    try {
      // The passes after a refusal parse this same buffer, so ReadFast has to leave the file's
      // bytes in it as they were.
      SceneData scene = scene_json::ReadFast(text.data(), static_cast<size_t>(size), path);
      if (std::string invalid = Validate(scene); !invalid.empty()) {
        result.error = path + ": " + invalid;
        // The text was understood and only the scene is invalid, so a second reading would add
        // nothing.
        return result;
      }
      result.scene = std::move(scene);
      return result;
    } catch (const scene_json::SceneError& e) {
      // Kept for the last resort at the end; the function goes on to the slower passes.
      problem = e.where + ": " + e.what;
    } catch (const scene_json::Unreadable& u) {
      problem = u.what;
    }
    // Cuts the padding off, so the passes below see exactly the file's bytes.
    text.resize(static_cast<size_t>(size));
    if (size <= kMaxDocumentBytes && RoomForDocument(size)) return scene_json::LoadDom(path, std::move(text));
    if (std::string syntax = scene_json::SyntaxError(path, text); !syntax.empty()) {
      result.error = syntax;
      return result;
    }
    result.error = path + ": " + problem;
  } catch (const std::bad_alloc&) {
    // Starts from a fresh result, so nothing half-filled is left beside the flag.
    // LoadValidatedScene tests outOfMemory first when it picks the exit status.
    result = LoadResult();
    result.outOfMemory = true;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // Rounded up to whole MiB, so a file of 3,000,000 bytes is shown as 3 MiB and a single byte as
    // 1. The size is left out if it can no longer be read.
    result.error = path + ": out of memory loading the scene" +
                   (ec ? std::string() : " (" + std::to_string((size + (1u << 20) - 1) >> 20) + " MiB file)");
  }
  return result;
}

namespace {

using nlohmann::json;
using scene_json::Printable;
using scene_json::WriteScene;

// JSON has no NaN or infinity; a scene holding one (an interchange file can) is
// refused instead of writing a file that cannot be loaded again.
std::string FindNonFinite(const SceneData& s) {
  // Returns the path of the first bad value, such as "meshes[2].verts[7]" or
  // "nodes[4].transform[3]", or "" when there is none. Nodes are searched first, then meshes, then
  // materials. A float field added to the scene file must be added here as well, because FloatText
  // would write "nan" or "inf" without complaint.
  auto bad = [](float f) { return !std::isfinite(f); };
  auto badVec = [&](const Point3& p) { return bad(p.x) || bad(p.y) || bad(p.z); };
  auto badColor = [&](const Color& c) { return bad(c.r) || bad(c.g) || bad(c.b); };
  auto at = [](const std::string& base, size_t i, const char* field) {
    return base + "[" + std::to_string(i) + "]" + field;
  };
  for (size_t i = 0; i < s.nodes.size(); ++i)
    for (int r = 0; r < 4; ++r)
      if (badVec(s.nodes[i].transform[r])) return at("nodes", i, ".transform[") + std::to_string(r) + "]";
  for (size_t i = 0; i < s.meshes.size(); ++i) {
    const MeshData& m = s.meshes[i];
    // Built once per mesh and then used as the base for its three lists.
    const std::string base = at("meshes", i, "");
    for (size_t v = 0; v < m.verts.size(); ++v)
      if (badVec(m.verts[v])) return at(base + ".verts", v, "");
    for (size_t v = 0; v < m.tverts.size(); ++v)
      if (badVec(m.tverts[v])) return at(base + ".tverts", v, "");
    for (size_t v = 0; v < m.cverts.size(); ++v)
      if (badVec(m.cverts[v])) return at(base + ".cverts", v, "");
  }
  for (size_t i = 0; i < s.materials.size(); ++i) {
    const MaterialData& m = s.materials[i];
    // The table tests the fields up front and the loop reports the first bad one, in the order
    // listed here.
    const std::pair<const char*, bool> fields[] = {
        {".ambient", badColor(m.ambient)},       {".diffuse", badColor(m.diffuse)},
        {".specular", badColor(m.specular)},     {".selfIllumColor", badColor(m.selfIllumColor)},
        {".shininess", bad(m.shininess)},        {".shinStrength", bad(m.shinStrength)},
        {".opacityFalloff", bad(m.opacityFalloff)}, {".blendAmount", bad(m.blendAmount)},
    };
    for (const auto& [field, isBad] : fields)
      if (isBad) return at("materials", i, field);
  }
  return {};
}

}  // namespace

// Returns "" on success and otherwise a message that begins with the path. Both checks run before
// the output is opened, so a scene that cannot be written leaves the target alone.
std::string SaveJsonScene(const SceneData& scene, const std::string& path) {
  if (std::string problem = Validate(scene); !problem.empty()) return path + ": the scene is not valid: " + problem;
  if (std::string where = FindNonFinite(scene); !where.empty())
    return path + ": " + where + ": NaN or infinity cannot be written in a JSON scene file";
  // A complete new file replaces the old one, or nothing changes.
  platform::OutputFile out;
  // The writer's error is expected to begin with the path and ": ", which are cut off so the path
  // is not printed twice. The min keeps substr within a shorter text, which then adds nothing.
  auto failed = [&] { return path + ": cannot write: " + out.error().substr(std::min(out.error().size(), path.size() + 2)); };
  if (!out.Open(path)) return failed();
  // The whole text is built in memory before a byte is written, so a name that cannot be encoded
  // is found while there is still nothing to undo.
  std::ostringstream text;
  try {
    WriteScene(text, scene);
  } catch (const json::type_error&) {
    // Names and paths from the command line or an interchange file may hold
    // bytes that are not UTF-8, which JSON text cannot carry.
    return path + ": the scene holds a name or path that is not valid UTF-8, which a JSON scene file cannot hold";
  }
  const std::string bytes = std::move(text).str();
  // Commit runs only when the write has succeeded; a failure in either is reported the same way.
  if (!out.Write(bytes.data(), bytes.size()) || !out.Commit()) return failed();
  return {};
}

}  // namespace host

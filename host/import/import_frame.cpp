// The axes and the unit of an imported scene: what the file states or its
// format defines, and the transform that stands the scene upright in the
// host's frame (Z up) at the unit the user asked for.
#include <assimp/scene.h>
#include <unzip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "import_internal.h"

namespace host::import {
namespace {

Transform Rotation(std::initializer_list<double> rows3x3) {
  Transform t;
  auto it = rows3x3.begin();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t.m[i][j] = *it++;
  return t;
}

Transform Inverse3(const Transform& r) {  // of a rotation: its transpose
  Transform t;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t.m[i][j] = r.m[j][i];
  return t;
}

template <class T>
bool MetaNumber(const aiMetadata* meta, const char* key, double& value) {
  T v{};
  if (!meta || !meta->Get(key, v)) return false;
  value = static_cast<double>(v);
  return true;
}
bool MetaValue(const aiMetadata* meta, const char* key, double& value) {
  return MetaNumber<double>(meta, key, value) || MetaNumber<float>(meta, key, value) ||
         MetaNumber<int32_t>(meta, key, value);
}

std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The value of attribute `name` in the start tag `tag` ("" when absent).
std::string Attribute(std::string_view tag, std::string_view name) {
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    if (at == 0 || !std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
    size_t p = at + name.size();
    while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
    if (p >= tag.size() || tag[p] != '=') continue;
    ++p;
    while (p < tag.size() && std::isspace(static_cast<unsigned char>(tag[p]))) ++p;
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) continue;
    size_t end = tag.find(tag[p], p + 1);
    if (end == std::string_view::npos) return {};
    return std::string(tag.substr(p + 1, end - p - 1));
  }
  return {};
}

// A COLLADA file's <asset> header: its <unit> and <up_axis>.
struct ColladaAsset {
  std::optional<double> meter;
  std::string unitName;
  int up = 2;  // Y_UP, the format's default
  bool statesUp = false;
};
ColladaAsset ReadColladaAsset(std::string_view head) {
  ColladaAsset a;
  size_t begin = head.find("<asset");
  if (begin == std::string_view::npos) return a;
  size_t end = head.find("</asset>", begin);
  std::string_view asset = head.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  if (size_t u = asset.find("<unit"); u != std::string_view::npos) {
    size_t close = asset.find('>', u);
    std::string_view tag = asset.substr(u, close == std::string_view::npos ? std::string_view::npos : close - u);
    std::string meter = Attribute(tag, "meter");
    char* stop = nullptr;
    double m = std::strtod(meter.c_str(), &stop);
    if (!meter.empty() && *stop == '\0' && std::isfinite(m) && m > 0) a.meter = m;
    a.unitName = Attribute(tag, "name");
  }
  if (size_t u = asset.find("<up_axis>"); u != std::string_view::npos) {
    std::string_view value = asset.substr(u + 9, 8);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    if (value.substr(0, 4) == "X_UP") a.up = 1, a.statesUp = true;
    if (value.substr(0, 4) == "Y_UP") a.up = 2, a.statesUp = true;
    if (value.substr(0, 4) == "Z_UP") a.up = 3, a.statesUp = true;
  }
  return a;
}

// The unit that the "unit" attribute of the element `element` (such as
// "<amf") states, by the format's names for units; millimetre, the
// format's default (`format` names it), when the element or the attribute
// is absent; nothing for a value the format does not name.
using UnitNames = std::initializer_list<std::pair<const char*, double>>;
std::optional<std::pair<double, std::string>> StatedUnit(std::string_view head, std::string_view element,
                                                         UnitNames names, const char* format) {
  const size_t at = head.find(element);
  const std::string unit =
      at == std::string_view::npos ? std::string() : Attribute(head.substr(at, head.find('>', at) - at), "unit");
  if (unit.empty()) return std::pair{0.001, std::string("millimetre (") + format + "'s default)"};
  for (const auto& [name, metres] : names)
    if (unit == name) return std::pair{metres, UnitName(metres) + " (stated by the file: unit=\"" + unit + "\")"};
  return std::nullopt;
}

std::optional<std::pair<double, std::string>> AmfUnit(std::string_view head) {
  return StatedUnit(head, "<amf", {{"millimeter", 0.001}, {"inch", 0.0254}, {"feet", 0.3048}, {"meter", 1}, {"micron", 1e-6}},
                    "AMF");
}

// 3MF states it in its model part.
std::optional<std::pair<double, std::string>> ThreeMfUnit(std::string_view model) {
  return StatedUnit(model, "<model",
                    {{"micron", 1e-6}, {"millimeter", 0.001}, {"centimeter", 0.01}, {"inch", 0.0254}, {"foot", 0.3048},
                     {"meter", 1}},
                    "3MF");
}

// The first `limit` bytes of the part `name` of a zip package (part names
// are matched without regard to case); "" when there is no such part or it
// cannot be read.
std::string ZipPartHead(unzFile zip, const std::string& name, size_t limit) {
  if (unzLocateFile(zip, name.c_str(), 2) != UNZ_OK || unzOpenCurrentFile(zip) != UNZ_OK) return {};
  std::string bytes(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const int n = unzReadCurrentFile(zip, bytes.data() + got, static_cast<unsigned>(limit - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  unzCloseCurrentFile(zip);
  bytes.resize(got);
  return bytes;
}

// An OpenGEX file's Metric structures: `Metric (key = "distance") {float {F}}`
// and `Metric (key = "up") {string {"z"}}`, "" when the file has none.
std::string OgexMetric(std::string_view head, std::string_view key) {
  const std::string want = "\"" + std::string(key) + "\"";
  for (size_t at = head.find("Metric"); at != std::string_view::npos; at = head.find("Metric", at + 6)) {
    const size_t open = head.find('{', at);
    const size_t k = head.find(want, at);
    if (open == std::string_view::npos || k == std::string_view::npos || k > open) continue;
    const size_t inner = head.find('{', open + 1), end = head.find('}', open + 1);
    if (inner == std::string_view::npos || end == std::string_view::npos || inner > end) continue;
    std::string value(head.substr(inner + 1, end - inner - 1));
    value.erase(0, value.find_first_not_of(" \t\r\n\""));
    value.erase(value.find_last_not_of(" \t\r\n\"") + 1);
    return value;
  }
  return {};
}

// How the importer hands over the formats that define or state something.
struct FormatFacts {
  int up;               // in the importer's coordinates
  const char* upSource;
  double metres;        // of a unit, 0 when the format defines none
  const char* unitSource;
};
const std::map<std::string, FormatFacts>& Facts() {
  static const std::map<std::string, FormatFacts> kFacts = {
      {".gltf", {2, "glTF defines Y up", 1, "glTF defines metres"}},
      {".glb", {2, "glTF defines Y up", 1, "glTF defines metres"}},
      {".obj", {2, "OBJ files are written Y up", 0, nullptr}},
      {".3ds", {2, "3DS files are Z up; the importer turns them Y up", 0, nullptr}},
      {".ase", {2, "ASE files are Z up; the importer turns them Y up", 0, nullptr}},
      {".ask", {2, "ASE files are Z up; the importer turns them Y up", 0, nullptr}},
      {".b3d", {2, "Blitz3D defines Y up", 0, nullptr}},
      {".x", {2, "DirectX files are Y up", 0, nullptr}},
      {".ms3d", {2, "MilkShape 3D is Y up", 0, nullptr}},
      {".md2", {2, "the importer hands Quake II models over Y up", 0, nullptr}},
      {".iqm", {2, "the importer hands IQM models over Y up", 0, nullptr}},
      {".lwo", {2, "LightWave is Y up", 0, nullptr}},
      {".lws", {2, "LightWave is Y up", 0, nullptr}},
      {".lxo", {2, "LightWave is Y up", 0, nullptr}},
      {".sib", {2, "Silo is Y up", 0, nullptr}},
      {".x3d", {2, "X3D defines Y up", 1, "X3D defines metres"}},
      {".x3db", {2, "X3D defines Y up", 1, "X3D defines metres"}},
      {".blend", {3, "Blender is Z up", 0, nullptr}},
      {".smd", {3, "Source models are Z up", 0, nullptr}},
      {".3mf", {3, "3MF defines Z up", 0, nullptr}},
      {".amf", {3, "AMF is Z up", 0, nullptr}},
  };
  return kFacts;
}

// The importer turns a COLLADA file's stated up axis to Y up, and a 3DS or
// ASE file's Z up to Y up: (x, y, z) becomes (x, z, -y) for Z up, (-y, x, z)
// for X up.
Transform ImporterTurn(int fileUp) {
  if (fileUp == 3) return Rotation({1, 0, 0, 0, 0, 1, 0, -1, 0});
  if (fileUp == 1) return Rotation({0, -1, 0, 1, 0, 0, 0, 0, 1});
  return Transform();
}

}  // namespace

std::string UnitName(double metres) {
  static const std::pair<double, const char*> kNames[] = {
      {1, "metre"}, {0.01, "centimetre"}, {0.001, "millimetre"}, {0.0254, "inch"}, {0.3048, "foot"}, {1000, "kilometre"}};
  for (const auto& [m, name] : kNames)
    if (std::fabs(metres - m) <= m * 1e-9) return name;
  return Number(metres) + " m";
}

std::string ThreeMfModelHead(const std::string& path, size_t limit) {
  std::unique_ptr<void, int (*)(unzFile)> zip(unzOpen64(path.c_str()), unzClose);
  if (!zip) return {};
  // The package's relationships name its model part; most packages keep it
  // where the format's own tools put it.
  std::string part = "3D/3dmodel.model";
  const std::string rels = ZipPartHead(zip.get(), "_rels/.rels", 64 * 1024);
  for (size_t at = rels.find("<Relationship "); at != std::string::npos; at = rels.find("<Relationship ", at + 1)) {
    const std::string_view tag = std::string_view(rels).substr(at, rels.find('>', at) - at);
    const std::string type = Attribute(tag, "Type"), target = Attribute(tag, "Target");
    if (type.size() >= 8 && type.compare(type.size() - 8, 8, "/3dmodel") == 0 && !target.empty()) {
      part = target[0] == '/' ? target.substr(1) : target;
      break;
    }
  }
  return ZipPartHead(zip.get(), part, limit);
}

Transform Multiply(const Transform& a, const Transform& b) {
  Transform r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a.m[i][k] * b.m[k][j];
      r.m[i][j] = s;
    }
  return r;
}

std::string AxisName(int up) {
  const char names[] = {'X', 'Y', 'Z'};
  if (up == 0 || std::abs(up) > 3) return "?";
  return std::string(up < 0 ? "-" : "+") + names[std::abs(up) - 1];
}

Transform UpRotation(int up) {
  switch (up) {
    case 1:  // X up
      return Rotation({0, 0, -1, 0, 1, 0, 1, 0, 0});
    case -1:
      return Rotation({0, 0, 1, 0, 1, 0, -1, 0, 0});
    case 2:  // Y up: (x, y, z) -> (x, -z, y)
      return Rotation({1, 0, 0, 0, 0, -1, 0, 1, 0});
    case -2:
      return Rotation({1, 0, 0, 0, 0, 1, 0, -1, 0});
    case -3:
      return Rotation({1, 0, 0, 0, -1, 0, 0, 0, -1});
    default:  // Z up: the host's own frame
      return Transform();
  }
}

SceneFrame ReadSceneFrame(const aiScene& scene, const std::string& path, const std::string& extension,
                          std::string_view head) {
  SceneFrame f;
  f.upSource = "as stored: the format defines no up axis";
  auto facts = Facts().find(extension);
  if (facts != Facts().end()) {
    f.up = facts->second.up;
    f.upSource = facts->second.upSource;
    f.metresPerUnit = facts->second.metres;
    if (facts->second.unitSource) f.unit = std::string("metre (") + facts->second.unitSource + ")";
  }
  f.fileUp = f.up;
  if (extension == ".3ds" || extension == ".ase" || extension == ".ask") {
    f.fileUp = 3;
    f.toFile = Inverse3(ImporterTurn(3));
  } else if (extension == ".dae") {
    const ColladaAsset a = ReadColladaAsset(head);
    f.up = 2;
    f.fileUp = a.up;
    f.upSource = a.statesUp ? "stated by the file: up_axis; the importer turns it Y up" : "COLLADA's default";
    f.toFile = Inverse3(ImporterTurn(a.up));
    // The importer applies the stated unit: its coordinates are metres.
    f.metresPerUnit = 1;
    const double m = a.meter.value_or(1);
    f.unit = UnitName(m) + (a.meter ? " (stated by the file: unit" + (a.unitName.empty() ? "" : " " + a.unitName) +
                                          " meter=" + Number(m) + "; the importer brings it to metres)"
                                    : " (COLLADA's default)");
  } else if (extension == ".zae") {
    f.up = f.fileUp = 2;
    f.upSource = "the importer turns the stated up axis Y up";
    f.metresPerUnit = 1;
    f.unit = "metre (the importer brings the stated unit to metres)";
  } else if (extension == ".3mf") {
    if (auto unit = ThreeMfUnit(ThreeMfModelHead(path, 64 * 1024))) {
      f.metresPerUnit = unit->first;
      f.unit = unit->second;
    }
  } else if (extension == ".blend") {
    // The importer takes the coordinates as stored, in Blender units.
    if (auto unit = BlendUnit(path)) {
      f.metresPerUnit = unit->first;
      f.unit = unit->second;
    }
  } else if (extension == ".amf") {
    if (auto unit = AmfUnit(head)) {
      f.metresPerUnit = unit->first;
      f.unit = unit->second;
    }
  } else if (extension == ".ogex") {
    // The importer reads neither metric: the file's coordinates as stored.
    const std::string up = OgexMetric(head, "up"), distance = OgexMetric(head, "distance");
    f.up = f.fileUp = up == "y" ? 2 : 3;
    f.upSource = up.empty() ? "OpenGEX's default" : "stated by the file: Metric up";
    char* stop = nullptr;
    const double m = distance.empty() ? 1 : std::strtod(distance.c_str(), &stop);
    if (distance.empty() || (*stop == '\0' && std::isfinite(m) && m > 0)) {
      f.metresPerUnit = m;
      f.unit = UnitName(m) + (distance.empty() ? " (OpenGEX's default)" : " (stated by the file: Metric distance " + distance + ")");
    }
  } else if (extension == ".fbx") {
    double axis = 1, sign = 1;
    const bool states = MetaValue(scene.mMetaData, "UpAxis", axis);
    MetaValue(scene.mMetaData, "UpAxisSign", sign);
    const int a = axis == 0 ? 1 : axis == 2 ? 3 : 2;
    f.up = f.fileUp = sign < 0 ? -a : a;
    f.upSource = states ? "stated by the file: UpAxis, UpAxisSign" : "FBX's default";
    double cm = 0;
    if (MetaValue(scene.mMetaData, "UnitScaleFactor", cm) && std::isfinite(cm) && cm > 0) {
      f.metresPerUnit = cm / 100;
      f.unit = UnitName(f.metresPerUnit) + " (stated by the file: UnitScaleFactor " + Number(cm) + ")";
    }
  }
  return f;
}

Transform FrameTransform(const SceneFrame& frame, const LoadOptions& options) {
  Transform t = options.upAxis ? Multiply(UpRotation(options.upAxis), frame.toFile) : UpRotation(frame.up);
  double s = options.scale;
  if (options.unitMetres > 0 && frame.metresPerUnit > 0) s *= frame.metresPerUnit / options.unitMetres;
  if (s != 1) {
    Transform scale;
    for (int i = 0; i < 3; ++i) scale.m[i][i] = s;
    t = Multiply(scale, t);
  }
  return t;
}

}  // namespace host::import

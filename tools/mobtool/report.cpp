// info, check and dump: what a file holds, what is wrong with it, all of it.
#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "mobtool.h"

namespace mobtool {

using formats::Bounds;
using formats::Finding;
using formats::Format;
using formats::Mesh;
using formats::Model;

namespace {

// The switch has no default, so the empty string after it is reached only by a value outside the
// three cases. InfoText puts this wording in its first line; the JSON reports take
// formats::FormatName instead.
const char* Describe(Format f) {
  switch (f) {
    case Format::Mot: return "object text";
    case Format::Mob: return "binary object";
    case Format::Msk: return "MSK";
  }
  return "";
}

// Distinct material records: the values that decide how a mesh is drawn.
size_t CountMaterials(const Model& m) {
  // The types stand in the same order as the arguments of the emplace call below, so a new field
  // must go into both at the same place. Two meshes count as one material only if all ten values
  // are equal; mesh names and material ids play no part. Three meshes of which two agree in
  // everything give 2, and a model without meshes gives 0.
  std::set<std::tuple<std::string, std::string, uint32_t, float, float, uint32_t, uint32_t, uint32_t, uint32_t, float>> seen;
  for (const Mesh& mesh : m.meshes)
    seen.emplace(mesh.texture, mesh.bumpTexture, mesh.materialFlags, mesh.falloff, mesh.blend, mesh.emissive, mesh.ambient,
                 mesh.diffuse, mesh.specular, mesh.power);
  return seen.size();
}

// Texture names a viewer would load: mot/mob only for meshes with texture
// coordinates (the .mob keeps the name only then); msk base and bump names.
std::vector<std::string> TextureNames(const Model& m) {
  // The set drops repeats and sorts, so the result does not depend on the order of the meshes:
  // textures b, a, b come out as a, b.
  std::set<std::string> names;
  for (const Mesh& mesh : m.meshes) {
    if (m.format == Format::Msk) {
      // For MSK hasUv is not asked, so a name counts even on a mesh without texture coordinates.
      // Empty names are skipped in both branches, and the callers can print each entry as it is.
      if (!mesh.texture.empty()) names.insert(mesh.texture);
      if (!mesh.bumpTexture.empty()) names.insert(mesh.bumpTexture);
    } else if (mesh.hasUv && !mesh.texture.empty()) {
      names.insert(mesh.texture);
    }
  }
  return {names.begin(), names.end()};
}

std::string BoundsText(const Bounds& b) {
  if (b.empty) return "-";
  // The g format keeps six significant digits, so 1234.5678 prints as 1234.57. BoundsJson hands
  // the floats themselves to the writer and is the one to use where the digits matter.
  return fmt::format("({:g}, {:g}, {:g}) .. ({:g}, {:g}, {:g})", b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z);
}

// Writes exactly one value, an object or null, and no key. The caller must have written the key
// just before; thanks to the null, that key gets its value even when the bounds are empty.
void BoundsJson(JsonWriter& j, const Bounds& b) {
  if (b.empty) {
    j.Null();
    return;
  }
  j.BeginObject();
  j.Key("min").BeginArray().Float(b.min.x).Float(b.min.y).Float(b.min.z).EndArray();
  j.Key("max").BeginArray().Float(b.max.x).Float(b.max.y).Float(b.max.z).EndArray();
  j.EndObject();
}

const char* YesNo(bool b) { return b ? "yes" : "no"; }

// Whatever is not Error is reported as a warning, so a further severity level would show up as
// "warning" until it gets its own case here.
std::string Severity(const Finding& f) {
  return formats::FindingSeverity(f.code) == formats::Severity::Error ? "error" : "warning";
}

}  // namespace

// Appends to `out` without clearing it, so text already gathered there stays in front.
void InfoText(const Loaded& file, std::string& out) {
  const Model& m = file.model;
  // The iterator only refers to the string, so the same `o` can be passed to each format_to call
  // and the returned iterator ignored.
  auto o = std::back_inserter(out);
  fmt::format_to(o, "{}: {} file, {} bytes\n", file.path, Describe(m.format), m.fileSize);
  if (m.format == Format::Mob) fmt::format_to(o, "version 0x{:08X}, object count {}, offset table {} entries\n", m.version, m.declaredObjects, m.offsetTable.size());
  if (m.format == Format::Mot) fmt::format_to(o, "header count {}, sub-object lines {}\n", m.declaredObjects, m.subobjectLines);
  if (m.format == Format::Msk) {
    fmt::format_to(o, "{} max objects, sub-object count {}\n", m.maxObjects.size(), m.declaredObjects);
    // The widths are repeated in the row format below and must be changed in both, or the columns
    // no longer line up. A width pads but does not cut: a name of more than 24 characters is
    // printed whole and pushes the rest of its row to the right.
    fmt::format_to(o, "{:>4}  {:<24} {:>8} {:>8} {:>10}  {}\n", "max", "name", "vertices", "normals", "triangles", "bounds");
    for (size_t i = 0; i < m.maxObjects.size(); ++i) {
      const auto& mo = m.maxObjects[i];
      fmt::format_to(o, "{:>4}  {:<24} {:>8} {:>8} {:>10}  {}\n", i, mo.name, mo.vertexCount, mo.normalCount, mo.triangles, BoundsText(mo.bounds));
    }
  }
  // The singular form; the total line adds the "s" itself.
  const char* unit = m.format == Format::Mob ? "record" : "sub-object";
  // As above, this header shares its widths with the rows in the loop that follows.
  fmt::format_to(o, "{:>4}  {:<24} {:>8} {:>10}  {:<3} {:<3} {:<3}  {:<16} {}\n", "#", "name", "vertices", "triangles", "uv", "rgb", "nrm",
                 "texture", "bounds");
  for (size_t i = 0; i < m.meshes.size(); ++i) {
    const Mesh& s = m.meshes[i];
    fmt::format_to(o, "{:>4}  {:<24} {:>8} {:>10}  {:<3} {:<3} {:<3}  {:<16} {}\n", i, s.name, s.vertexCount, s.faceCount, YesNo(s.hasUv),
                   YesNo(s.hasColour), YesNo(s.hasNormals), s.texture.empty() ? "-" : s.texture, BoundsText(s.bounds));
  }
  std::vector<std::string> textures = TextureNames(m);
  std::string list;
  // The separator goes before every name but the first: a and b give "a, b". With no textures the
  // list stays empty, which the total line shows as "none".
  for (const std::string& t : textures) list += (list.empty() ? "" : ", ") + t;
  fmt::format_to(o, "total: {} {}s, {} vertices, {} triangles, {} materials, textures: {}\n", m.meshes.size(), unit,
                 m.TotalVertices(), m.TotalTriangles(), CountMaterials(m), list.empty() ? "none" : list);
  fmt::format_to(o, "bounds: {}\n", BoundsText(m.TotalBounds()));
  // Left out when both counts are zero, so a file without findings ends with its bounds.
  if (m.errors || m.warnings)
    fmt::format_to(o, "findings: {} errors, {} warnings (mobtool check {})\n", m.errors, m.warnings, file.path);
}

// The fields that open both the info and the dump of a file.
static void FileFieldsJson(const Loaded& file, JsonWriter& j) {
  // Adds its keys to an object the caller has already opened, and leaves that object open for
  // more.
  const Model& m = file.model;
  j.Key("file").Str(file.path);
  j.Key("format").Str(formats::FormatName(m.format));
  j.Key("size").UInt(m.fileSize);
  // The count the file itself declares. InfoJson writes the number of meshes separately, under
  // "total", so the two can be compared.
  j.Key("declared_objects").Int(m.declaredObjects);
}

// A key that applies to one format only is left out for the others, not written as null: "version"
// appears for Mob alone, "material_id" for Mot alone. Readers should look at "format" before they
// expect such keys.
void InfoJson(const Loaded& file, JsonWriter& j) {
  const Model& m = file.model;
  j.BeginObject();
  FileFieldsJson(file, j);
  if (m.format == Format::Mob) {
    j.Key("version").UInt(m.version);
    j.Key("offset_table_entries").UInt(m.offsetTable.size());
  }
  if (m.format == Format::Mot) j.Key("subobject_lines").UInt(m.subobjectLines);
  j.Key("objects").BeginArray();
  for (const Mesh& s : m.meshes) {
    j.BeginObject();
    j.Key("name").Str(s.name);
    if (m.format == Format::Msk) j.Key("max_object").Int(s.maxObject);
    if (m.format == Format::Mot) j.Key("material_id").Int(s.materialId);
    j.Key("vertices").UInt(s.vertexCount);
    j.Key("triangles").UInt(s.faceCount);
    j.Key("uv").Bool(s.hasUv);
    j.Key("colours").Bool(s.hasColour);
    j.Key("normals").Bool(s.hasNormals);
    j.Key("texture").Str(s.texture);
    if (m.format == Format::Msk) j.Key("bump_texture").Str(s.bumpTexture);
    j.Key("bounds");
    BoundsJson(j, s.bounds);
    j.EndObject();
  }
  j.EndArray();
  if (m.format == Format::Msk) {
    j.Key("max_objects").BeginArray();
    for (const auto& mo : m.maxObjects) {
      j.BeginObject();
      j.Key("name").Str(mo.name);
      j.Key("vertices").UInt(mo.vertexCount);
      j.Key("normals").UInt(mo.normalCount);
      j.Key("triangles").UInt(mo.triangles);
      j.Key("bounds");
      BoundsJson(j, mo.bounds);
      j.EndObject();
    }
    j.EndArray();
  }
  // These totals come from the same helpers and model methods as the last lines of InfoText, so
  // the text and JSON forms of a report agree.
  j.Key("total").BeginObject();
  j.Key("objects").UInt(m.meshes.size());
  j.Key("vertices").UInt(m.TotalVertices());
  j.Key("triangles").UInt(m.TotalTriangles());
  j.Key("materials").UInt(CountMaterials(m));
  j.Key("textures").BeginArray();
  for (const std::string& t : TextureNames(m)) j.Str(t);
  j.EndArray();
  j.Key("bounds");
  BoundsJson(j, m.TotalBounds());
  j.EndObject();
  j.Key("errors").UInt(m.errors);
  j.Key("warnings").UInt(m.warnings);
  j.EndObject();
}

void CheckText(const Loaded& file, std::string& out) {
  const Model& m = file.model;
  auto o = std::back_inserter(out);
  for (const Finding& f : m.findings) {
    if (f.line)
      fmt::format_to(o, "{}:{}: {} {} (offset {}): {}\n", file.path, f.line, Severity(f), formats::FindingCodeName(f.code), f.offset, f.message);
    else
      fmt::format_to(o, "{}: offset {}: {} {}: {}\n", file.path, f.offset, Severity(f), formats::FindingCodeName(f.code), f.message);
  }
  // Tells the reader that the list above is cut short; otherwise it would pass for complete.
  if (m.findingsDropped) fmt::format_to(o, "{}: {} more findings not listed\n", file.path, m.findingsDropped);
  // Warnings alone already prevent the "OK" line here, while CheckJson sets "ok" by the errors
  // only. A file with 0 errors and 2 warnings gets "0 errors, 2 warnings" in the text and "ok":
  // true in the JSON.
  if (m.errors == 0 && m.warnings == 0)
    fmt::format_to(o, "{}: OK ({} {}s, {} vertices, {} triangles)\n", file.path, m.meshes.size(),
                   m.format == Format::Mob ? "record" : "sub-object", m.TotalVertices(), m.TotalTriangles());
  else
    fmt::format_to(o, "{}: {} errors, {} warnings\n", file.path, m.errors, m.warnings);
}

void CheckJson(const Loaded& file, JsonWriter& j) {
  const Model& m = file.model;
  j.BeginObject();
  j.Key("file").Str(file.path);
  j.Key("format").Str(formats::FormatName(m.format));
  j.Key("ok").Bool(m.errors == 0);
  j.Key("errors").UInt(m.errors);
  j.Key("warnings").UInt(m.warnings);
  // Findings counted but missing from the array below; 0 when the list is complete.
  j.Key("unlisted").UInt(m.findingsDropped);
  j.Key("findings").BeginArray();
  for (const Finding& f : m.findings) {
    j.BeginObject();
    j.Key("code").Str(formats::FindingCodeName(f.code));
    j.Key("severity").Str(Severity(f));
    j.Key("offset").UInt(f.offset);
    // The key is written in both cases, so each finding has the same set of keys and a missing
    // line reads as null instead of 0.
    if (f.line) j.Key("line").UInt(f.line);
    else j.Key("line").Null();
    j.Key("message").Str(f.message);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

// Writes whole arrays where InfoJson gives counts, and opens with the same fields through
// FileFieldsJson. Each key below must be followed by exactly one value before the next key.
void DumpJson(const Loaded& file, JsonWriter& j) {
  const Model& m = file.model;
  j.BeginObject();
  FileFieldsJson(file, j);
  if (m.format == Format::Mob) {
    j.Key("version").UInt(m.version);
    j.Key("offset_table").BeginArray();
    for (uint32_t e : m.offsetTable) j.UInt(e);
    j.EndArray();
  }
  if (m.format == Format::Mot) {
    j.Key("subobject_lines").UInt(m.subobjectLines);
    j.Key("texture_files").BeginArray();
    for (const auto& [name, path] : m.textureFiles) j.BeginObject().Key("material").Str(name).Key("file").Str(path).EndObject();
    j.EndArray();
  }
  if (m.format == Format::Msk) {
    j.Key("max_objects").BeginArray();
    for (const auto& mo : m.maxObjects) {
      j.BeginObject();
      j.Key("name").Str(mo.name);
      j.Key("vertex_count").UInt(mo.vertexCount);
      j.Key("first_vertex").UInt(mo.firstVertex);
      j.Key("normal_count").UInt(mo.normalCount);
      j.Key("first_normal").UInt(mo.firstNormal);
      j.Key("normal_face_count").UInt(mo.normalFaceCount);
      j.EndObject();
    }
    j.EndArray();
    // For MSK the positions and normals are written here once for the whole model; the objects
    // further down add "vertex_refs" and "normal_refs".
    j.Key("vertices").BeginArray();
    for (const auto& v : m.vertices) j.BeginArray().Float(v.x).Float(v.y).Float(v.z).EndArray();
    j.EndArray();
    j.Key("normals").BeginArray();
    for (const auto& n : m.normals) {
      j.BeginObject().Key("max_object").UInt(n.maxObject).Key("faces").BeginArray();
      for (uint32_t f : n.faces) j.UInt(f);
      j.EndArray().EndObject();
    }
    j.EndArray();
    // The bounds declared in the file, not the ones computed from the meshes that InfoJson
    // reports. Null stands for a file that declares none.
    j.Key("bounds");
    if (m.hasDeclaredBounds) BoundsJson(j, m.declaredBounds);
    else j.Null();
    j.Key("leak_report").BeginArray();
    for (const std::string& e : m.leakReport) j.Str(e);
    j.EndArray();
  }
  j.Key("objects").BeginArray();
  for (const Mesh& s : m.meshes) {
    j.BeginObject();
    j.Key("name").Str(s.name);
    // Key and value are chosen by the same test and must change together: a Mob object is located
    // by its offset, one of the text formats by its line.
    j.Key(m.format == Format::Mob ? "offset" : "line").UInt(m.format == Format::Mob ? s.offset : s.line);
    if (m.format == Format::Mot) j.Key("material_id").Int(s.materialId);
    if (m.format == Format::Mob) j.Key("flags").UInt(s.recordFlags);
    if (m.format == Format::Msk) j.Key("max_object").Int(s.maxObject);
    j.Key("falloff").Float(s.falloff);
    j.Key("blend").Float(s.blend);
    j.Key("material_flags").UInt(s.materialFlags);
    j.Key("texture").Str(s.texture);
    if (m.format == Format::Msk) {
      j.Key("bump_texture").Str(s.bumpTexture);
      j.Key("emissive").UInt(s.emissive);
      j.Key("ambient").UInt(s.ambient);
      j.Key("diffuse").UInt(s.diffuse);
      j.Key("specular").UInt(s.specular);
      j.Key("power").Float(s.power);
    }
    // The suffix keeps these flags apart from the "uv" and "colours" arrays written later into the
    // same object. InfoJson has no such arrays and uses the short names for the flags.
    j.Key("uv_present").Bool(s.hasUv);
    j.Key("colours_present").Bool(s.hasColour);
    j.Key("normals_present").Bool(s.hasNormals);
    j.Key("vertex_count").UInt(s.vertexCount);
    j.Key("face_count").UInt(s.faceCount);
    j.Key("positions").BeginArray();
    for (const auto& p : s.positions) j.BeginArray().Float(p.x).Float(p.y).Float(p.z).EndArray();
    j.EndArray();
    j.Key("uv").BeginArray();
    for (const auto& t : s.uv) j.BeginArray().Float(t.u).Float(t.v).EndArray();
    j.EndArray();
    j.Key("colours").BeginArray();
    // At least six hexadecimal digits, padded with zeros: 0xFF00 becomes "00FF00".
    for (uint32_t c : s.colour) j.Str(fmt::format("{:06X}", c));
    j.EndArray();
    if (m.format == Format::Msk) {
      j.Key("vertex_refs").BeginArray();
      for (uint32_t r : s.vertexRef) j.UInt(r);
      j.EndArray();
      j.Key("normal_refs").BeginArray();
      for (uint32_t r : s.normalRef) j.UInt(r);
      j.EndArray();
    }
    j.Key("triangles").BeginArray();
    // Takes the indices in threes and stops before an incomplete group: with 7 indices i runs
    // through 0 and 3, and 6 fails since 8 < 7 is false. Adding 2 on the left, rather than
    // subtracting it from the unsigned size, keeps an empty list from wrapping round.
    for (size_t i = 0; i + 2 < s.indices.size(); i += 3) j.BeginArray().UInt(s.indices[i]).UInt(s.indices[i + 1]).UInt(s.indices[i + 2]).EndArray();
    j.EndArray();
    j.EndObject();
  }
  j.EndArray();
  j.Key("errors").UInt(m.errors);
  j.Key("warnings").UInt(m.warnings);
  j.EndObject();
}

}  // namespace mobtool

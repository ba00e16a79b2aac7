// The fast reader of the native JSON scene file (scene_json_internal.h):
// simdjson On-Demand, straight into the scene model.
//
// simdjson indexes every structural character of the text it parses (four
// bytes each, about one and a half times the size of a scene file), so the
// text is not handed to it whole: a light scan of our own walks the framing
// of the top-level object and of each mesh, and cuts every large array at
// element boundaries into batches of about a megabyte, each parsed as an array
// of its own. The working memory beyond the text and the scene is then a few
// megabytes whatever the file's size.
//
// Every value is read with the rules of the document reader (scene_json.cpp);
// where the text is malformed or a value is wrong, this reader stops and the
// loader lets the document reader describe the fault.
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "host/host_scene.h"
#include "platform/hooks.h"
#include "scene_json_internal.h"

namespace host::scene_json {
namespace {

namespace od = simdjson::ondemand;
namespace fs = std::filesystem;

// A threshold, not a cap: Batches cuts at the first comma between elements once this many bytes
// have gone by, so an element of three megabytes still makes a batch of at least that size.
constexpr size_t kBatchBytes = size_t{1} << 20;
// ParseBatch leaves kPadding bytes after the text it copies and tells simdjson so. With less than
// simdjson's own padding, its wide reads would run past the buffer.
static_assert(kPadding >= simdjson::SIMDJSON_PADDING, "the batches' buffer ends in simdjson's padding");

// Throws Unreadable, which leaves the verdict on the text to LoadDom. Fail, by contrast, throws a
// SceneError that already carries a path and a message.
[[noreturn]] void Malformed(const char* what) { throw Unreadable{what}; }

// simdjson's get() returns an error code, so here and in the readers below a true condition means
// that the read failed.
const char* TypeName(od::value& v) {
  od::json_type t;
  if (v.type().get(t)) return "something unreadable";
  switch (t) {
    case od::json_type::array: return "an array";
    case od::json_type::object: return "an object";
    case od::json_type::number: return "a number";
    case od::json_type::string: return "a string";
    case od::json_type::boolean: return "a boolean";
    case od::json_type::null: return "null";
  }
  return "something unreadable";
}

[[noreturn]] void WrongType(const Path& at, od::value& v, const char* expected) {
  Fail(at, std::string("expected ") + expected + ", found " + TypeName(v));
}

// ---- Typed readers (the rules of the document reader) ------------------------------

long long Integer(od::value& v, const Path& at, long long lo, long long hi) {
  // get_number keeps apart integers that fit 64 signed bits, larger unsigned ones and numbers
  // written with a point or an exponent; each needs its own check before it can become a long
  // long.
  od::number n;
  // Two different failures meet here. A value of another type is a plain fault with a path; a
  // number that simdjson cannot hold, such as an integer of thirty digits, becomes Unreadable.
  if (v.get_number().get(n)) {
    od::json_type t;
    if (!v.type().get(t) && t != od::json_type::number) WrongType(at, v, "an integer");
    Malformed("a number beyond the fast reader's range");
  }
  long long value = 0;
  switch (n.get_number_type()) {
    // simdjson reports the unsigned type just for integers above the largest signed 64-bit value,
    // and hi is a long long, so no caller's range could hold one.
    case od::number_type::signed_integer: value = n.get_int64(); break;
    case od::number_type::unsigned_integer: Fail(at, "integer out of range");
    case od::number_type::floating_point_number: {
      const double d = n.get_double();
      // Whole numbers in floating form pass: 1e3 gives 1000 and 2.0 gives 2, while 2.5 is refused.
      // The bound lies a little under 2^63 (about 9.223e18), which keeps the cast below defined.
      if (d != std::floor(d) || !(std::fabs(d) < 9.2e18)) Fail(at, "expected an integer");
      value = static_cast<long long>(d);
      break;
    }
  }
  if (value < lo || value > hi)
    Fail(at, "integer " + std::to_string(value) + " out of range (" + std::to_string(lo) + " to " +
                 std::to_string(hi) + ")");
  return value;
}

// Takes a number from 0 to 0xFFFFFFFF or a string of hexadecimal digits after "0x", "0X" or "#".
// Thus "0x00FF8040" and 16744512 give the same word, and "#FF" gives 255.
uint32_t Word(od::value& v, const Path& at) {
  std::string_view s;
  if (!v.get_string().get(s)) {
    size_t skip = s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0 ? 2 : s.rfind('#', 0) == 0 ? 1 : 0;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data() + skip, s.data() + s.size(), value, 16);
    // Each test stops a different string: no prefix ("FF"), no digits or more than 32 bits
    // ("0x1FFFFFFFF"), left-over characters ("0x12G"), and a prefix standing alone ("0x").
    if (skip == 0 || ec != std::errc() || end != s.data() + s.size() || s.size() == skip)
      Fail(at, "expected a 32-bit number or a hexadecimal string such as \"0x00FF8040\", found \"" +
                   Printable(std::string(s)) + "\"");
    return value;
  }
  return static_cast<uint32_t>(Integer(v, at, 0, 0xFFFFFFFFll));
}

float Float(od::value& v, const Path& at) {
  double d = 0;
  if (v.get_double().get(d)) {
    od::json_type t;
    if (!v.type().get(t) && t != od::json_type::number) WrongType(at, v, "a number");
    Malformed("a number beyond the fast reader's range");
  }
  const double largest = std::numeric_limits<float>::max();
  // The largest float is 2^128 - 2^104, so adding 2^103 gives the midpoint between it and 2^128.
  // From that midpoint on, rounding to nearest would give infinity, hence the refusal with >=.
  const double limit = largest + std::ldexp(1.0, 103);
  if (!std::isfinite(d) || std::fabs(d) >= limit) Fail(at, "number does not fit a 32-bit float");
  // Between the largest float and the midpoint a value rounds down to the largest float:
  // 3.4028235e38 is such a case. It is done by hand because C++ leaves the conversion of a double
  // outside float's range undefined.
  if (std::fabs(d) > largest) return static_cast<float>(std::copysign(largest, d));
  return static_cast<float>(d);
}

bool Bool(od::value& v, const Path& at) {
  bool b = false;
  if (v.get_bool().get(b)) WrongType(at, v, "true or false");
  return b;
}

// The view points into the parser's string buffer, which the next batch reuses. Callers must copy
// or compare the text before then; Text copies it at once.
std::string_view String(od::value& v, const Path& at) {
  std::string_view s;
  if (v.get_string().get(s)) WrongType(at, v, "a string");
  return s;
}

std::wstring Text(od::value& v, const Path& at) { return platform::FromUtf8(std::string(String(v, at))); }

od::array Array(od::value& v, const Path& at) {
  od::array a;
  if (v.get_array().get(a)) WrongType(at, v, "an array");
  return a;
}

od::object Object(od::value& v, const Path& at) {
  od::object o;
  if (v.get_object().get(o)) WrongType(at, v, "an object");
  return o;
}

// Calls f(value, path) for each element.
template <class F>
void Elements(od::value& v, const Path& at, F&& f) {
  size_t i = 0;
  for (auto element : Array(v, at)) {
    od::value e;
    if (std::move(element).get(e)) Malformed("malformed array");
    // The path is a temporary that points back at `at`, so f may use it during the call but must
    // not keep it.
    f(e, at[i++]);
  }
}

// Calls f(key, value) for each member; refuses a key given twice. `keys` are
// the known keys; any other is refused.
template <size_t N, class F>
void Members(od::value& v, const Path& at, const char* const (&keys)[N], F&& f) {
  // `seen` has one bit for each known key, and a shift by 32 or more would be undefined.
  static_assert(N <= 32);
  uint32_t seen = 0;
  for (auto member : Object(v, at)) {
    od::field field;
    std::string_view key;
    if (std::move(member).get(field) || field.unescaped_key().get(key)) Malformed("malformed object");
    size_t k = 0;
    while (k < N && key != keys[k]) ++k;
    if (k == N) Fail(at, "unknown key \"" + Printable(std::string(key)) + "\"");
    if (seen & (1u << k)) Malformed("a key given twice");
    seen |= 1u << k;
    // f receives the key's position in `keys`. The case labels in each caller therefore depend on
    // the order of its kKeys table: a key inserted in the middle shifts every label after it.
    f(k, field.value());
  }
}

// A fixed-length array of numbers: [x, y, z] (or [u, v] with w = 0).
Point3 Vector3(od::value& v, const Path& at, bool optionalLast = false) {
  Point3 p;
  int n = 0;
  od::array a;
  if (v.get_array().get(a)) Fail(at, optionalLast ? "expected [u, v] or [u, v, w]" : "expected three numbers [x, y, z]");
  for (auto element : a) {
    od::value e;
    if (std::move(element).get(e)) Malformed("malformed array");
    // Tested before the write, since p has three slots: a fourth element is refused instead of
    // being stored past the end.
    if (n == 3) Fail(at, optionalLast ? "expected [u, v] or [u, v, w]" : "expected three numbers [x, y, z]");
    p[n] = Float(e, at[n]);
    ++n;
  }
  // A texture vertex may stop after two numbers, so [0.5, 1] passes with optionalLast and fails
  // without it.
  if (n < (optionalLast ? 2 : 3)) Fail(at, optionalLast ? "expected [u, v] or [u, v, w]" : "expected three numbers [x, y, z]");
  return p;
}

Color Rgb(od::value& v, const Path& at) {
  Point3 p;
  int n = 0;
  od::array a;
  if (v.get_array().get(a)) Fail(at, "expected three numbers [r, g, b]");
  for (auto element : a) {
    od::value e;
    if (std::move(element).get(e)) Malformed("malformed array");
    if (n == 3) Fail(at, "expected three numbers [r, g, b]");
    p[n] = Float(e, at[n]);
    ++n;
  }
  if (n != 3) Fail(at, "expected three numbers [r, g, b]");
  // The components are passed on as read, with no clamp to the range 0 to 1.
  return Color(p.x, p.y, p.z);
}

std::array<uint32_t, 3> Triple(od::value& v, const Path& at) {
  std::array<uint32_t, 3> t{};
  size_t n = 0;
  od::array a;
  if (v.get_array().get(a)) Fail(at, "expected three indices [a, b, c]");
  for (auto element : a) {
    od::value e;
    if (std::move(element).get(e)) Malformed("malformed array");
    if (n == 3) Fail(at, "expected three indices [a, b, c]");
    // An index is held to 32 bits here but not compared with the number of vertices, which may
    // still be unknown because a mesh can list its faces before its vertices.
    t[n] = static_cast<uint32_t>(Integer(e, at[n], 0, 0xFFFFFFFFll));
    ++n;
  }
  if (n != 3) Fail(at, "expected three indices [a, b, c]");
  return t;
}

bool IsNull(od::value& v) {
  bool null = false;
  // An error counts as "not null". The value is then still there for the typed read that follows,
  // which reports what is wrong with it.
  return !v.is_null().get(null) && null;
}

int Ref(od::value& v, const Path& at) {
  // null and -1 both mean "no reference". Other values are indices from 0 up; they are not checked
  // against the list they point into, since that list may come later in the file.
  if (IsNull(v)) return -1;
  return static_cast<int>(Integer(v, at, -1, std::numeric_limits<int>::max()));
}

template <class Kind, size_t N>
Kind KindOf(od::value& v, const Path& at, const std::pair<const char*, Kind> (&names)[N]) {
  const std::string_view s = String(v, at);
  // The match is exact and minds case: "mesh" is a kind of node, "Mesh" is refused.
  for (const auto& [name, kind] : names)
    if (s == name) return kind;
  Fail(at, "unknown kind \"" + Printable(std::string(s)) + "\"");
}

void ClassId(od::value& v, const Path& at, uint32_t& a, uint32_t& b) {
  uint32_t words[2] = {0, 0};
  size_t n = 0;
  od::array arr;
  if (v.get_array().get(arr)) Fail(at, "expected two numbers [a, b]");
  for (auto element : arr) {
    od::value e;
    if (std::move(element).get(e)) Malformed("malformed array");
    if (n == 2) Fail(at, "expected two numbers [a, b]");
    // Each half may be written either way that Word accepts, so ["0x250", 0] gives a = 592 and b =
    // 0.
    words[n] = Word(e, at[n]);
    ++n;
  }
  if (n != 2) Fail(at, "expected two numbers [a, b]");
  a = words[0], b = words[1];
}

// ---- Scene parts ----------------------------------------------------------------------

FaceData Face(od::value& v, const Path& at) {
  static const char* const kKeys[] = {"v", "smGroup", "matId"};
  FaceData f;
  bool corners = false;
  Members(v, at, kKeys, [&](size_t k, od::value& e) {
    switch (k) {
      case 0: {
        auto t = Triple(e, at["v"]);
        f.v[0] = t[0], f.v[1] = t[1], f.v[2] = t[2];
        corners = true;
        break;
      }
      case 1: f.smGroup = Word(e, at["smGroup"]); break;
      // The range makes the cast to 16 bits lossless; without it 65536 would quietly become
      // material 0.
      case 2: f.matId = static_cast<uint16_t>(Integer(e, at["matId"], 0, 0xFFFF)); break;
    }
  });
  // The corners are the one part a face cannot do without. A missing smGroup or matId leaves the
  // value that FaceData starts with.
  if (!corners) Fail(at, "missing key \"v\" (the three vertex indices)");
  return f;
}

MapData Map(od::value& v, const Path& at, const fs::path& sceneDir) {
  static const char* const kKeys[] = {"kind", "name", "file", "classId", "className"};
  static const std::pair<const char*, MapData::Kind> kKinds[] = {{"bitmap", MapData::Kind::Bitmap},
                                                                 {"other", MapData::Kind::Other}};
  MapData m;
  bool classId = false, className = false;
  // Class and name start from MapData's own defaults, so a map that gives neither keeps them when
  // they are written back at the end.
  uint32_t a = m.classA, b = m.classB;
  std::wstring name = m.className;
  Members(v, at, kKeys, [&](size_t k, od::value& e) {
    switch (k) {
      case 0: m.kind = KindOf(e, at["kind"], kKinds); break;
      case 1: m.name = Text(e, at["name"]); break;
      case 2: m.file = ResolveTexture(Text(e, at["file"]), sceneDir); break;
      case 3: ClassId(e, at["classId"], a, b), classId = true; break;
      case 4: name = Text(e, at["className"]), className = true; break;
    }
  });
  // Checked after the whole object has been read, because "kind" may come after the class keys or
  // before them.
  if (m.kind == MapData::Kind::Other && (!classId || !className)) Fail(at, "missing class of a map of kind \"other\"");
  m.classA = a, m.classB = b, m.className = name;
  return m;
}

// requirementsGiven tells the caller whether the file set the flags itself. Deriving them has to
// wait until the maps are known, so it is not done here.
MaterialData Material(od::value& v, const Path& at, bool& requirementsGiven) {
  static const char* const kKeys[] = {"kind",          "name",           "classId",        "className",
                                      "requirements",  "ambient",        "diffuse",        "specular",
                                      "selfIllumColor", "selfIllumColorOn", "shininess",   "shinStrength",
                                      "opacityFalloff", "transparencyType", "mapEnabled",  "blendAmount",
                                      "subMaterials",  "subTexmaps"};
  static const std::pair<const char*, MaterialData::Kind> kKinds[] = {{"standard", MaterialData::Kind::Standard},
                                                                      {"blend", MaterialData::Kind::Blend},
                                                                      {"multi", MaterialData::Kind::Multi},
                                                                      {"other", MaterialData::Kind::Other}};
  MaterialData m;
  // The keys may come in any order, so class and name are held in locals, with flags for what was
  // given, and combined once the kind is settled.
  bool classId = false, className = false, mapEnabled = false;
  uint32_t a = 0, b = 0;
  std::wstring name;
  requirementsGiven = false;
  Members(v, at, kKeys, [&](size_t k, od::value& e) {
    switch (k) {
      case 0: m.kind = KindOf(e, at["kind"], kKinds); break;
      case 1: m.name = Text(e, at["name"]); break;
      case 2: ClassId(e, at["classId"], a, b), classId = true; break;
      case 3: name = Text(e, at["className"]), className = true; break;
      case 4: m.requirements = Word(e, at["requirements"]), requirementsGiven = true; break;
      case 5: m.ambient = Rgb(e, at["ambient"]); break;
      case 6: m.diffuse = Rgb(e, at["diffuse"]); break;
      case 7: m.specular = Rgb(e, at["specular"]); break;
      case 8: m.selfIllumColor = Rgb(e, at["selfIllumColor"]); break;
      case 9: m.selfIllumColorOn = Bool(e, at["selfIllumColorOn"]); break;
      case 10: m.shininess = Float(e, at["shininess"]); break;
      case 11: m.shinStrength = Float(e, at["shinStrength"]); break;
      case 12: m.opacityFalloff = Float(e, at["opacityFalloff"]); break;
      case 13: m.transparencyType = static_cast<int>(Integer(e, at["transparencyType"], INT_MIN, INT_MAX)); break;
      case 14:
        // Mentioning the key is enough to count as given: an explicit empty list is kept as it is
        // and not filled in from subTexmaps below.
        mapEnabled = true;
        Elements(e, at["mapEnabled"], [&](od::value& x, const Path& p) { m.mapEnabled.push_back(Bool(x, p)); });
        break;
      case 15: m.blendAmount = Float(e, at["blendAmount"]); break;
      case 16:
        Elements(e, at["subMaterials"], [&](od::value& x, const Path& p) { m.subMaterials.push_back(Ref(x, p)); });
        break;
      case 17:
        Elements(e, at["subTexmaps"], [&](od::value& x, const Path& p) { m.subTexmaps.push_back(Ref(x, p)); });
        break;
    }
  });
  // The kind supplies a default class and name, and what the file gives then replaces them. A
  // "blend" without classId gets 0x250 and 0; with "classId": [1, 2] it gets 1 and 2 and still the
  // name "Blend".
  switch (m.kind) {
    case MaterialData::Kind::Standard: m.classA = 2, m.className = L"Standard"; break;
    case MaterialData::Kind::Blend: m.classA = 0x250, m.className = L"Blend"; break;
    case MaterialData::Kind::Multi: m.classA = 0x200, m.className = L"Multi/Sub-Object"; break;
    case MaterialData::Kind::Other:
      if (!classId || !className) Fail(at, "missing class of a material of kind \"other\"");
      break;
  }
  // Without a classId the second half is zero for the built-in kinds; "other" always has its own
  // pair by this point.
  m.classB = 0;
  if (classId) m.classA = a, m.classB = b;
  if (className) m.className = name;
  // With no list given, each slot's switch follows from its reference: subTexmaps of [3, null, 0]
  // yields true, false, true. Map 0 is a real map, hence >= 0.
  if (!mapEnabled)
    for (int map : m.subTexmaps) m.mapEnabled.push_back(map >= 0);  // a filled slot is switched on
  return m;
}

void Node(od::value& v, const Path& at, NodeData& n) {
  static const char* const kKeys[] = {"name", "kind", "hidden", "wireColor", "transform", "mesh", "material", "children"};
  static const std::pair<const char*, NodeData::Kind> kKinds[] = {{"mesh", NodeData::Kind::Mesh},
                                                                  {"camera", NodeData::Kind::Camera},
                                                                  {"light", NodeData::Kind::Light},
                                                                  {"helper", NodeData::Kind::Helper}};
  bool kind = false, mesh = false;
  Members(v, at, kKeys, [&](size_t k, od::value& e) {
    switch (k) {
      case 0: n.name = Text(e, at["name"]); break;
      case 1: n.kind = KindOf(e, at["kind"], kKinds), kind = true; break;
      case 2: n.hidden = Bool(e, at["hidden"]); break;
      case 3: n.wireColor = Word(e, at["wireColor"]); break;
      case 4: {
        const Path p = at["transform"];
        size_t r = 0;
        od::array rows;
        if (e.get_array().get(rows)) Fail(p, "expected four rows of three numbers");
        for (auto row : rows) {
          od::value x;
          if (std::move(row).get(x)) Malformed("malformed array");
          // As in Vector3, the test comes before the write: transform takes rows 0 to 3, and a
          // fifth row must not reach it.
          if (r == 4) Fail(p, "expected four rows of three numbers");
          n.transform[r] = Vector3(x, p[r]);
          ++r;
        }
        if (r != 4) Fail(p, "expected four rows of three numbers");
        break;
      }
      case 5:
        // A null mesh is treated like an absent one, which matters to the kind chosen at the end
        // of this function.
        mesh = !IsNull(e);
        n.mesh = mesh ? static_cast<int>(Integer(e, at["mesh"], -1, std::numeric_limits<int>::max())) : -1;
        break;
      case 6: n.material = Ref(e, at["material"]); break;
      case 7:
        Elements(e, at["children"], [&](od::value& x, const Path& p) {
          // Child indices are taken unchecked, since the nodes they name may not have been read
          // yet. Read skips those outside the list when it works out the roots.
          n.children.push_back(static_cast<int>(Integer(x, p, INT_MIN, INT_MAX)));
        });
        break;
    }
  });
  // A node without "kind" is judged by its mesh: with "mesh": 0 it becomes a Mesh, with null or no
  // mesh key a Helper. This waits until all members are read, as the two keys may come in either
  // order.
  if (!kind) n.kind = mesh ? NodeData::Kind::Mesh : NodeData::Kind::Helper;
}

// ---- The framing of the text --------------------------------------------------------------

// Walks the text outside the batches: whitespace, punctuation, keys, and the
// extent of values.
class Framing {
 public:
  // Holds pointers into the caller's text, not a copy, and no cursor: each method takes a position
  // and returns a new one. The end excludes the padding bytes after the text.
  Framing(const char* text, size_t size) : begin_(text), end_(text + size) {}

  // These four are the whitespace characters of JSON. std::isspace would let others through, such
  // as a form feed.
  static bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  const char* Skip(const char* p) const {
    while (p < end_ && Space(*p)) ++p;
    return p;
  }
  // Skips whitespace before c but not after it, so callers that need the next token call Skip on
  // the result.
  const char* Expect(const char* p, char c) const {
    p = Skip(p);
    if (p == end_ || *p != c) Malformed("unexpected character");
    return p + 1;
  }
  // Looks at exactly p, without skipping whitespace, and answers false at the end of the text;
  // callers skip first.
  bool At(const char* p, char c) const { return p < end_ && *p == c; }
  const char* begin() const { return begin_; }
  const char* end() const { return end_; }

  // The end of the string starting at p (just past its closing quote).
  const char* StringEnd(const char* p) const {
    // Steps past the opening quote, so that memchr does not find that one as the end.
    ++p;
    for (;;) {
      const void* q = std::memchr(p, '"', static_cast<size_t>(end_ - p));
      if (!q) Malformed("unterminated string");
      const char* quote = static_cast<const char*>(q);
      // A quote closes the string when an even number of backslashes stands before it. In "a\\"
      // there are two, an escaped backslash, so the string ends; in "a\"b" there is one, so the
      // quote belongs to the text and the search goes on.
      size_t backslashes = 0;
      for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
      if (backslashes % 2 == 0) return quote + 1;
      p = quote + 1;
    }
  }

  // The end of the value starting at p: containers to their closing bracket,
  // strings past their quote, other values to the next delimiter.
  const char* ValueEnd(const char* p) const {
    if (p == end_) Malformed("a value is missing");
    if (*p == '"') return StringEnd(p);
    // A scalar is measured, not checked: `tru` passes here and fails when it is parsed. A
    // delimiter at p itself gives an empty range, which Single reports as a missing value.
    if (*p != '[' && *p != '{') {
      while (p < end_ && !Space(*p) && *p != ',' && *p != ']' && *p != '}') ++p;
      return p;
    }
    int depth = 0;
    for (; p < end_; ++p) {
      const char c = *p;
      if (c == '"') {
        // Strings are jumped over whole, so brackets inside them do not count. The -1 leaves p on
        // the closing quote, because the loop steps forward once more.
        p = StringEnd(p) - 1;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // Both kinds of bracket share one counter, so "[}" balances here; telling the kinds apart
        // is left to the parse of the value.
        if (--depth == 0) return p + 1;
      }
    }
    Malformed("unbalanced brackets");
  }

 private:
  const char* begin_;
  const char* end_;
};

class Reader {
 public:
  Reader(const char* text, size_t size, const fs::path& file) : frame_(text, size), file_(file) {}

  SceneData Read() {
    SceneData s;
    // Name and path are first taken from the file on disk; "fileName" and "filePath" in the scene
    // replace them if given.
    const fs::path absolute = fs::absolute(file_).lexically_normal();
    s.fileName = platform::FromUtf8(absolute.filename().string());
    s.filePath = platform::FromUtf8(absolute.string());
    // Joined with the scene's path as given, so that the same command in another
    // checkout hands the plug-ins the same texture paths.
    const fs::path sceneDir = fs::path(file_).lexically_normal().parent_path();
    // The empty path at the top of every error path, printed as "top level". Paths link to their
    // parents by address, so it has to live as long as the reading does.
    const Path root;
    static const char* const kKeys[] = {"format", "version", "fileName", "filePath", "time",
                                        "roots",  "nodes",   "meshes",   "materials", "maps"};
    // Runs parallel to s.materials: given[i] says whether the file set the requirements of
    // material i.
    std::vector<bool> given;
    bool roots = false;
    uint32_t seen = 0;
    const char* p = frame_.Skip(frame_.Expect(frame_.begin(), '{'));
    // An empty object is accepted and gives a scene that holds just its name and path.
    if (frame_.At(p, '}')) {
      ++p;
    } else {
      for (;;) {
        p = frame_.Skip(p);
        // This also catches a trailing comma: after the ',' in {"time": 0,} comes '}', which is no
        // key.
        if (!frame_.At(p, '"')) Malformed("expected a key");
        const char* keyEnd = frame_.StringEnd(p);
        const std::string key = Key(p, keyEnd);
        p = frame_.Skip(frame_.Expect(keyEnd, ':'));
        size_t k = 0;
        while (k < std::size(kKeys) && key != kKeys[k]) ++k;
        if (k == std::size(kKeys)) Fail(root, "unknown key \"" + Printable(key) + "\"");
        if (seen & (1u << k)) Malformed("a key given twice");
        seen |= 1u << k;
        const Path at = root[kKeys[k]];
        switch (k) {
          case 0:
            p = Single(p, [&](od::value& v) {
              std::string_view f;
              if (v.get_string().get(f) || f != "morvath-scene") Fail(at, "expected \"morvath-scene\"");
            });
            break;
          // Lower and upper bound are both 1, so the call is purely a check of the version and its
          // result is dropped.
          case 1: p = Single(p, [&](od::value& v) { Integer(v, at, 1, 1); }); break;
          case 2: p = Single(p, [&](od::value& v) { s.fileName = Text(v, at); }); break;
          case 3: p = Single(p, [&](od::value& v) { s.filePath = Text(v, at); }); break;
          case 4:
            p = Single(p, [&](od::value& v) { s.time = static_cast<TimeValue>(Integer(v, at, INT32_MIN, INT32_MAX)); });
            break;
          case 5:
            // Set by the key, not by its contents: "roots": [] means a scene without roots, and
            // none are worked out below.
            roots = true;
            p = Batches(p, at, [&](od::value& v, const Path& e) {
              s.roots.push_back(static_cast<int>(Integer(v, e, INT_MIN, INT_MAX)));
            });
            break;
          case 6:
            p = Batches(p, at, [&](od::value& v, const Path& e) {
              // The node is added first and filled in place, which spares a copy. If reading it
              // throws, the whole scene is dropped, so no half-filled node gets out.
              s.nodes.emplace_back();
              Node(v, e, s.nodes.back());
            });
            break;
          case 7: p = Meshes(p, at, s.meshes); break;
          case 8:
            p = Batches(p, at, [&](od::value& v, const Path& e) {
              bool requirements = false;
              s.materials.push_back(Material(v, e, requirements));
              given.push_back(requirements);
            });
            break;
          case 9:
            p = Batches(p, at, [&](od::value& v, const Path& e) { s.maps.push_back(Map(v, e, sceneDir)); });
            break;
        }
        p = frame_.Skip(p);
        if (frame_.At(p, ',')) {
          ++p;
          continue;
        }
        p = frame_.Expect(p, '}');
        break;
      }
    }
    if (frame_.Skip(p) != frame_.end()) Malformed("text after the scene");

    // Done after the whole text is read, because DeriveRequirements looks at the maps, and those
    // may come after the materials.
    for (size_t i = 0; i < s.materials.size(); ++i)
      if (!given[i]) s.materials[i].requirements = DeriveRequirements(s.materials[i], s.maps);
    // With nodes 0 to 3 and children [1, 2] on node 0, the roots become 0 and 3. The range test on
    // c keeps child indices outside the list from being used on isChild.
    if (!roots) {  // every node that is no node's child, in file order
      std::vector<char> isChild(s.nodes.size(), 0);
      for (const NodeData& n : s.nodes)
        for (int c : n.children)
          if (c >= 0 && static_cast<size_t>(c) < s.nodes.size()) isChild[static_cast<size_t>(c)] = 1;
      for (size_t i = 0; i < s.nodes.size(); ++i)
        if (!isChild[i]) s.roots.push_back(static_cast<int>(i));
    }
    return s;
  }

 private:
  // A key, unescaped and checked by the parser when it holds an escape or
  // bytes beyond ASCII.
  std::string Key(const char* begin, const char* end) {
    bool plain = true;
    // The range includes both quotes, hence the +1 and -1. Control characters count as not plain
    // too, so they go to the parser as well.
    for (const char* q = begin + 1; q < end - 1; ++q)
      plain = plain && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 && static_cast<unsigned char>(*q) < 0x80;
    if (plain) return std::string(begin + 1, end - 1);
    std::string key;
    Single(begin, [&](od::value& v) {
      std::string_view s;
      if (v.get_string().get(s)) Malformed("malformed key");
      key = s;
    });
    return key;
  }

  // A single value starting at p; returns its end.
  template <class F>
  const char* Single(const char* p, F&& f) {
    // The value is wrapped as an array of one: 30 becomes [30]. That way a scalar reaches f as an
    // od::value and the same typed readers serve single values and batch elements.
    const char* end = frame_.ValueEnd(p);
    ParseBatch(p, end, [&](od::array& a) {
      size_t count = 0;
      for (auto element : a) {
        od::value v;
        if (std::move(element).get(v) || count++) Malformed("malformed value");
        f(v);
      }
      if (count != 1) Malformed("a value is missing");
    });
    return end;
  }

  // The array starting at p, its elements handed to f(value, path) batch by
  // batch; returns the end of the array.
  template <class F>
  const char* Batches(const char* p, const Path& at, F&& f) {
    if (!frame_.At(p, '[')) {
      // Single does not return from here: either f throws with the type that was found, or the
      // value is missing or malformed and that throws.
      Single(p, [&](od::value& v) { WrongType(at, v, "an array"); });
      Malformed("expected an array");
    }
    ++p;
    const char* end = frame_.end();
    // `batch` is where the pending batch starts, `first` the index of its first element, and
    // `count` the number of commas passed between elements, which is also the index of the current
    // element.
    const char* batch = p;
    size_t first = 0, count = 0;
    int depth = 0;
    auto flush = [&](const char* stop) {
      const char* b = frame_.Skip(batch);
      if (b >= stop) {
        // Nothing but whitespace is fine for an empty array, where both counters are 0. count >
        // first means a comma with nothing before it; first > 0 means that the array ended
        // straight after the comma of an earlier cut.
        if (count > first || first > 0) Malformed("an element is missing");
        return;
      }
      ParseBatch(b, stop, [&](od::array& a) {
        // Numbering goes on from the earlier batches, so an error names the element's place in the
        // whole array and not in its batch.
        size_t i = first;
        for (auto element : a) {
          od::value v;
          if (std::move(element).get(v)) Malformed("malformed array");
          f(v, at[i++]);
        }
      });
    };
    for (; p < end; ++p) {
      const char c = *p;
      if (c == '"') {
        p = frame_.StringEnd(p) - 1;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == '}') {
        --depth;
      } else if (c == ']') {
        // The scan starts inside the array at depth 0, so the first ']' met at that depth closes
        // the array itself, and the last batch is flushed.
        if (depth-- == 0) {
          flush(p);
          return p + 1;
        }
      } else if (c == ',' && depth == 0) {
        ++count;
        // Cuts happen at commas of depth 0, so no element is split. The comma itself goes into
        // neither batch: the old one stops before it and the new one starts after it.
        if (static_cast<size_t>(p - batch) >= kBatchBytes) {
          flush(p);
          batch = p + 1;
          // If the cut falls at the 50000th comma, elements 0 to 49999 are done and the next batch
          // starts at index 50000.
          first = count;
        }
      }
    }
    Malformed("unterminated array");
  }

  // Parses the text [begin, end) as the elements of an array and hands the
  // array to f.
  template <class F>
  void ParseBatch(const char* begin, const char* end, F&& f) {
    const size_t n = static_cast<size_t>(end - begin);
    // The buffer grows to the largest batch and is then reused. The text has to be copied, since
    // it needs brackets of its own around it: `1,2` becomes `[1,2]`, with n = 3 and 5 bytes to
    // parse.
    scratch_.resize(std::max(scratch_.size(), n + 2 + kPadding));
    scratch_[0] = '[';
    std::memcpy(scratch_.data() + 1, begin, n);
    scratch_[n + 1] = ']';
    od::document doc;
    // The document and every value taken from it refer to parser_ and scratch_, so f must not
    // start another batch while it runs. The bytes after n + 2 may be left over from a longer
    // batch; they serve as padding and are not parsed.
    if (const auto error = parser_.iterate(scratch_.data(), n + 2, scratch_.size()).get(doc)) {
      // Running out of memory says nothing about the text, so it is kept apart from Unreadable.
      if (error == simdjson::MEMALLOC) throw std::bad_alloc();
      Malformed("malformed text");
    }
    od::array a;
    if (doc.get_array().get(a)) Malformed("malformed text");
    // Every element and everything inside it is read to its end by f, so
    // that malformed text anywhere in the batch is met.
    f(a);
  }

  // The meshes array: each mesh's framing walked here, its arrays in batches.
  const char* Meshes(const char* p, const Path& at, std::vector<MeshData>& meshes) {
    if (!frame_.At(p, '[')) {
      Single(p, [&](od::value& v) { WrongType(at, v, "an array"); });
      Malformed("expected an array");
    }
    p = frame_.Skip(p + 1);
    if (frame_.At(p, ']')) return p + 1;
    for (size_t i = 0;; ++i) {
      const Path m = at[i];
      // The reference passed to Mesh holds until the next emplace_back, which comes after Mesh has
      // returned.
      meshes.emplace_back();
      p = Mesh(frame_.Skip(p), m, meshes.back());
      p = frame_.Skip(p);
      if (frame_.At(p, ',')) {
        // After a trailing comma Mesh is called on the ']', finds no '{', and Single there reports
        // a missing value.
        p = frame_.Skip(p + 1);
        continue;
      }
      return frame_.Expect(p, ']');
    }
  }

  const char* Mesh(const char* p, const Path& at, MeshData& m) {
    static const char* const kKeys[] = {"verts", "faces", "tverts", "tvFaces", "cverts", "cvFaces"};
    if (!frame_.At(p, '{')) {
      Single(p, [&](od::value& v) { WrongType(at, v, "an object"); });
      Malformed("expected an object");
    }
    p = frame_.Skip(p + 1);
    // A mesh without arrays is accepted and stays empty.
    if (frame_.At(p, '}')) return p + 1;
    uint32_t seen = 0;
    for (;;) {
      p = frame_.Skip(p);
      if (!frame_.At(p, '"')) Malformed("expected a key");
      const char* keyEnd = frame_.StringEnd(p);
      const std::string key = Key(p, keyEnd);
      p = frame_.Skip(frame_.Expect(keyEnd, ':'));
      size_t k = 0;
      while (k < std::size(kKeys) && key != kKeys[k]) ++k;
      if (k == std::size(kKeys)) Fail(at, "unknown key \"" + Printable(key) + "\"");
      if (seen & (1u << k)) Malformed("a key given twice");
      seen |= 1u << k;
      // The error path grows from here, as in meshes[2].faces[70].v.
      const Path a = at[kKeys[k]];
      switch (k) {
        case 0: p = Batches(p, a, [&](od::value& v, const Path& e) { m.verts.push_back(Vector3(v, e)); }); break;
        case 1: p = Batches(p, a, [&](od::value& v, const Path& e) { m.faces.push_back(Face(v, e)); }); break;
        // The last argument admits texture vertices of two numbers, [u, v].
        case 2: p = Batches(p, a, [&](od::value& v, const Path& e) { m.tverts.push_back(Vector3(v, e, true)); }); break;
        case 3: p = Batches(p, a, [&](od::value& v, const Path& e) { m.tvFaces.push_back(Triple(v, e)); }); break;
        case 4:
          p = Batches(p, a, [&](od::value& v, const Path& e) {
            Color c = Rgb(v, e);
            m.cverts.emplace_back(c.r, c.g, c.b);
          });
          break;
        case 5: p = Batches(p, a, [&](od::value& v, const Path& e) { m.cvFaces.push_back(Triple(v, e)); }); break;
      }
      p = frame_.Skip(p);
      if (frame_.At(p, ',')) {
        ++p;
        continue;
      }
      return frame_.Expect(p, '}');
    }
  }

  Framing frame_;
  fs::path file_;
  // One parser serves all batches, so its buffers are kept between them. Each new parse overwrites
  // what earlier string views pointed to.
  od::parser parser_;
  std::vector<char> scratch_;
};

}  // namespace

// Gives back a complete scene or throws. Besides SceneError and Unreadable, std::bad_alloc can
// also come out of a batch.
SceneData ReadFast(const char* text, size_t size, const fs::path& file) {
  // A byte order mark is whitespace to the document reader.
  if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3, size -= 3;
  // The reader keeps pointers into the text, which must therefore stay in place until Read
  // returns.
  Reader r(text, size, file);
  return r.Read();
}

}  // namespace host::scene_json

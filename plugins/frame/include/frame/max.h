// The host application interface as the plug-ins see it.
//
// An SDK-shaped interface of our own: class and operation names follow the host
// application the plug-ins were written for, but everything here is written from
// what the plug-in logic calls. The host program (host/) implements the abstract
// classes; the plug-ins only call them. Header-only, so both sides compile the
// same definitions.
//
// Contracts
// - Every pointer the host hands out stays valid for the whole DoExport call and
//   is owned by the host; the plug-ins never delete host objects.
// - Strings returned as `const MCHAR*` are host-owned and valid while their owner
//   lives; never null (an absent name is "").
// - A material whose ClassID() is STANDARD_MATERIAL_CLASS_ID is a StdMat; a map
//   whose ClassID() is BITMAP_TEXTURE_CLASS_ID is a BitmapTex. The host guarantees
//   this, so the plug-ins may downcast after the identifier test, as they would
//   with the real host.
// - Mesh arrays: every face index (vertex, texture vertex, colour vertex) lies
//   inside its array; the host refuses scenes where it would not. When a mesh has
//   texture vertices it has one texture face per face; likewise colour faces.
// - Wide text is wchar_t. Formatting with "%s" follows the host platform's wide
//   convention: in the formatting helpers below "%s" takes wide text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <exception>
#include <new>
#include <string>

#include "platform/hooks.h"
#include "platform/windows.h"

typedef wchar_t MCHAR;
typedef int TimeValue;
typedef uint32_t ULONG;
typedef uint32_t SClass_ID;
typedef unsigned short MtlID;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);
typedef intptr_t INT_PTR;

// ---------------------------------------------------------------------------
// Support

// The host's heap: objects the host deletes are allocated here.
class MaxHeapOperators {
 public:
  static void* operator new(size_t size) {
    void* p = platform::HostHeapAlloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return platform::HostHeapAlloc(size);
  }
  static void operator delete(void* p) noexcept { platform::HostHeapFree(p); }
  static void operator delete(void* p, const std::nothrow_t&) noexcept { platform::HostHeapFree(p); }
};

// The host's assertion routine: reports through the platform's assertion facility.
inline void assert1(int line, const char* file, const MCHAR* function = nullptr,
                    const MCHAR* expression = nullptr) {
  (void)function;
  std::wstring wfile = platform::FromUtf8(file ? file : "");
  platform::ReportAssertion(expression ? expression : L"", wfile.c_str(), static_cast<unsigned>(line));
}

namespace maxfmt {
// Rewrites a format of the host platform's wide convention ("%s" and "%c" take
// wide arguments) into the C library's ("%ls", "%lc").
inline std::wstring WidenFormat(const wchar_t* format) {
  std::wstring out;
  for (const wchar_t* p = format; *p; ++p) {
    out += *p;
    if (*p != L'%') continue;
    ++p;
    if (*p == L'%') {
      out += *p;
      continue;
    }
    // flags, width, precision, length
    while (*p && std::wcschr(L"-+ #0123456789.*hlLqjzt", *p)) {
      out += *p;
      ++p;
    }
    if (!*p) break;
    if (*p == L's' || *p == L'c') {
      if (out.back() != L'l' && out.back() != L'h') out += L'l';
      if (out.back() == L'h') out.back() = L'l';
    }
    out += *p;
  }
  return out;
}

// vswprintf with the host's convention into a buffer of `count` characters;
// output that does not fit is cut (always terminated). Returns the length written.
inline int vformat(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
  if (!buffer || count == 0) return 0;
  std::wstring fmt = WidenFormat(format);
  int n = std::vswprintf(buffer, count, fmt.c_str(), args);
  if (n < 0) {  // glibc reports overflow as -1 and leaves the buffer unspecified
    buffer[count - 1] = 0;
    return static_cast<int>(std::wcslen(buffer));
  }
  return n;
}
}  // namespace maxfmt

// The host's wide string.
class WStr : public MaxHeapOperators {
 public:
  WStr() = default;
  WStr(const wchar_t* s) : s_(s ? s : L"") {}
  WStr(const std::wstring& s) : s_(s) {}
  const wchar_t* data() const { return s_.c_str(); }
  operator const wchar_t*() const { return s_.c_str(); }
  int Length() const { return static_cast<int>(s_.size()); }
  bool isNull() const { return s_.empty(); }
  WStr& operator=(const wchar_t* s) {
    s_ = s ? s : L"";
    return *this;
  }
  bool operator==(const WStr& o) const { return s_ == o.s_; }
  const std::wstring& str() const { return s_; }
  // Narrow text in UTF-8 (the narrow code page of this platform).
  std::string ToUTF8() const { return platform::ToUtf8(s_); }
  // Formats with the host's convention ("%s" takes wide text); any length.
  int printf(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vprintf(format, args);
    va_end(args);
    return n;
  }
  int vprintf(const wchar_t* format, va_list args) {
    std::wstring fmt = maxfmt::WidenFormat(format);
    for (size_t size = 256;; size *= 2) {
      std::wstring buf(size, L'\0');
      va_list copy;
      va_copy(copy, args);
      int n = std::vswprintf(buf.data(), size, fmt.c_str(), copy);
      va_end(copy);
      if (n >= 0 && static_cast<size_t>(n) < size) {
        buf.resize(static_cast<size_t>(n));
        s_ = std::move(buf);
        return n;
      }
      if (size > (size_t{1} << 24)) {  // an absurd message: keep what fits
        buf[size - 1] = 0;
        s_ = buf.c_str();
        return static_cast<int>(s_.size());
      }
    }
  }

 private:
  std::wstring s_;
};
typedef WStr MSTR;
typedef WStr TSTR;

namespace MaxSDK {
namespace Util {
class TabOutOfRangeException : public std::exception {
 public:
  explicit TabOutOfRangeException(const char* what) : what_(what) {}
  const char* what() const noexcept override { return what_; }

 private:
  const char* what_;
};
}  // namespace Util
}  // namespace MaxSDK

// Whether Tab reports failed index checks through assert1 before raising; each
// plug-in library sets it at build time (host debugging checks).
#ifndef MAX_TAB_ASSERTS
#define MAX_TAB_ASSERTS 0
#endif

// The host's table: a count and storage behind one pointer.
template <class T>
class Tab : public MaxHeapOperators {
 public:
  struct TabHdr {
    int count;
    int capacity;
    T data[1];
  };
  Tab() = default;
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;
  ~Tab() { ZeroCount(), Shrink(); }
  int Count() const { return th ? th->count : 0; }
  void ZeroCount() {
    if (th) th->count = 0;
  }
  void Shrink() {
    if (th && th->count == 0) {
      platform::HostHeapFree(th);
      th = nullptr;
    }
  }
  int Append(int n, const T* items) {
    int count = Count();
    if (!th || th->capacity < count + n) {
      int capacity = (count + n) * 2;
      auto* grown = static_cast<TabHdr*>(platform::HostHeapAlloc(sizeof(TabHdr) + sizeof(T) * capacity));
      if (!grown) return -1;
      grown->count = count;
      grown->capacity = capacity;
      for (int i = 0; i < count; ++i) grown->data[i] = th->data[i];
      if (th) platform::HostHeapFree(th);
      th = grown;
    }
    for (int i = 0; i < n; ++i) th->data[count + i] = items[i];
    th->count = count + n;
    return count;
  }
  T& operator[](int i) const {
#if MAX_TAB_ASSERTS
    if (!th) assert1(__LINE__, "maxsdk/include/tab.h", nullptr, L"th");
    if (!(i >= 0)) assert1(__LINE__, "maxsdk/include/tab.h", nullptr, L"i >= 0");
    if (!(th && i < th->count)) assert1(__LINE__, "maxsdk/include/tab.h", nullptr, L"th && i < th->count");
#endif
    if (!th || i < 0 || i >= th->count)
      throw MaxSDK::Util::TabOutOfRangeException("Invalid index passed into a Max SDK Tab::operator[]");
    return th->data[i];
  }

 private:
  TabHdr* th = nullptr;
};

// ---------------------------------------------------------------------------
// Geometry

class Point3 {
 public:
  float x = 0, y = 0, z = 0;
  Point3() = default;
  Point3(float X, float Y, float Z) : x(X), y(Y), z(Z) {}
  float& operator[](int i) { return (&x)[i]; }
  const float& operator[](int i) const { return (&x)[i]; }
  Point3 operator+(const Point3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Point3 operator-(const Point3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Point3 operator*(float f) const { return {x * f, y * f, z * f}; }
  bool operator==(const Point3& o) const { return x == o.x && y == o.y && z == o.z; }
};
typedef Point3 UVVert;
typedef Point3 VertColor;

// Four rows of three floats: three axis rows and a translation row.
class Matrix3 {
 public:
  Matrix3() { IdentityMatrix(); }
  explicit Matrix3(const Point3 rows[4]) {
    for (int i = 0; i < 4; ++i) m[i] = rows[i];
  }
  void IdentityMatrix() {
    m[0] = {1, 0, 0};
    m[1] = {0, 1, 0};
    m[2] = {0, 0, 1};
    m[3] = {0, 0, 0};
  }
  Point3 GetRow(int i) const { return m[i]; }
  void SetRow(int i, const Point3& p) { m[i] = p; }
  Point3 GetTrans() const { return m[3]; }

 private:
  Point3 m[4];
};

// A point transformed as a row vector: x * row0 + y * row1 + z * row2 + row3,
// each product and sum in single precision, in this order.
inline Point3 operator*(const Point3& p, const Matrix3& a) {
  Point3 r0 = a.GetRow(0), r1 = a.GetRow(1), r2 = a.GetRow(2), r3 = a.GetRow(3);
  return Point3(p.x * r0.x + p.y * r1.x + p.z * r2.x + r3.x,
                p.x * r0.y + p.y * r1.y + p.z * r2.y + r3.y,
                p.x * r0.z + p.y * r1.z + p.z * r2.z + r3.z);
}

class Color {
 public:
  float r = 0, g = 0, b = 0;
  Color() = default;
  Color(float R, float G, float B) : r(R), g(G), b(B) {}
};

class Interval {
 public:
  Interval() = default;
  Interval(TimeValue s, TimeValue e) : start(s), end(e) {}
  TimeValue Start() const { return start; }
  TimeValue End() const { return end; }

 private:
  TimeValue start = 0, end = 0;
};
#define TIME_NegInfinity ((TimeValue)0x80000000)
#define TIME_PosInfinity ((TimeValue)0x7fffffff)
#define FOREVER Interval(TIME_NegInfinity, TIME_PosInfinity)

// A triangle: three vertex indices, a smoothing-group mask, and flags whose high
// 16 bits hold the material index.
class Face {
 public:
  DWORD v[3] = {0, 0, 0};
  DWORD smGroup = 0;
  DWORD flags = 0;
  MtlID getMatID() const { return static_cast<MtlID>(flags >> 16); }
  void setMatID(MtlID id) { flags = (flags & 0xFFFFu) | (static_cast<DWORD>(id) << 16); }
  DWORD getSmGroup() const { return smGroup; }
  DWORD getVert(int i) const { return v[i]; }
};

// Texture or colour face: three indices into the texture or colour vertices.
class TVFace {
 public:
  DWORD t[3] = {0, 0, 0};
  DWORD getTVert(int i) const { return t[i]; }
};

// A triangle mesh. The arrays are owned by whoever filled them (the host).
class Mesh : public MaxHeapOperators {
 public:
  int numVerts = 0;
  int numFaces = 0;
  int numTVerts = 0;
  int numCVerts = 0;
  Point3* verts = nullptr;
  Face* faces = nullptr;
  UVVert* tVerts = nullptr;
  TVFace* tvFace = nullptr;   // numFaces entries when numTVerts > 0
  VertColor* vertCol = nullptr;
  TVFace* vcFace = nullptr;   // numFaces entries when numCVerts > 0

  int getNumVerts() const { return numVerts; }
  int getNumFaces() const { return numFaces; }
  int getNumTVerts() const { return numTVerts; }
  int getNumVertCol() const { return numCVerts; }
  Point3& getVert(int i) { return verts[i]; }
  UVVert& getTVert(int i) { return tVerts[i]; }
  MtlID getFaceMtlIndex(int i) const { return faces[i].getMatID(); }
};

// ---------------------------------------------------------------------------
// Class identifiers

class Class_ID {
 public:
  Class_ID() = default;
  Class_ID(ULONG a, ULONG b) : a_(a), b_(b) {}
  ULONG PartA() const { return a_; }
  ULONG PartB() const { return b_; }
  bool operator==(const Class_ID& o) const { return a_ == o.a_ && b_ == o.b_; }
  bool operator!=(const Class_ID& o) const { return !(*this == o); }

 private:
  ULONG a_ = 0xFFFFFFFFu, b_ = 0xFFFFFFFFu;
};

#define SCENE_EXPORT_CLASS_ID 0xA20
#define STANDARD_MATERIAL_CLASS_ID Class_ID(2, 0)
#define BLEND_MATERIAL_CLASS_ID Class_ID(0x250, 0)
#define MULTI_MATERIAL_CLASS_ID Class_ID(0x200, 0)
#define BITMAP_TEXTURE_CLASS_ID Class_ID(0x240, 0)
// The triangle-object class that meshes convert to.
#define TRIOBJ_CLASS_ID 0x0009
const Class_ID triObjectClassID(TRIOBJ_CLASS_ID, 0);

class Interface_ID {
 public:
  Interface_ID() = default;
  Interface_ID(ULONG a, ULONG b) : a_(a), b_(b) {}
  bool operator==(const Interface_ID& o) const { return a_ == o.a_ && b_ == o.b_; }

 private:
  ULONG a_ = 0, b_ = 0;
};

// A function-publishing interface (only listed, never called, by the plug-ins).
class FPInterface : public MaxHeapOperators {
 public:
  virtual ~FPInterface() = default;
  virtual Interface_ID GetID() { return Interface_ID(); }
  virtual const MCHAR* GetName() { return L""; }
};

// ---------------------------------------------------------------------------
// Scene objects

class Animatable : public MaxHeapOperators {
 public:
  virtual ~Animatable() = default;
  virtual Class_ID ClassID() = 0;
  virtual void GetClassName(MSTR& s) = 0;
};

class Object : public Animatable {
 public:
  // Non-zero when the object can become an object of class `cid`.
  virtual int CanConvertToType(Class_ID cid) = 0;
  // The object as class `cid` at time t, or null. The result is host-owned.
  virtual Object* ConvertToType(TimeValue t, Class_ID cid) = 0;
};

class TriObject : public Object {
 public:
  virtual Mesh& GetMesh() = 0;
  Class_ID ClassID() override { return triObjectClassID; }
};

struct ObjectState {
  Object* obj = nullptr;
};

// A parameter block: parameter i as a float at time t.
class IParamBlock2 {
 public:
  virtual ~IParamBlock2() = default;
  virtual BOOL GetValue(int id, TimeValue t, float& v, Interval& ivalid, int tabIndex = 0) = 0;
};

class Texmap;

class MtlBase : public Animatable {
 public:
  virtual MSTR GetName() = 0;
  // Requirement flags of sub-material `subMtlNum`.
  virtual ULONG Requirements(int subMtlNum) = 0;
  virtual int NumSubTexmaps() = 0;
  virtual Texmap* GetSubTexmap(int i) = 0;  // null for an empty slot or i out of range
  // Parameter block i, or null.
  virtual IParamBlock2* GetParamBlock(int i) {
    (void)i;
    return nullptr;
  }
};

class Texmap : public MtlBase {};

class BitmapTex : public Texmap {
 public:
  Class_ID ClassID() override { return BITMAP_TEXTURE_CLASS_ID; }
  // The bitmap file's path as the material names it (may be "").
  virtual const MCHAR* GetMapName() = 0;
};

class Mtl : public MtlBase {
 public:
  virtual int NumSubMtls() = 0;
  virtual Mtl* GetSubMtl(int i) = 0;  // null for an empty slot or i out of range
};

// Transparency types of StdMat::GetTransparencyType.
#define TRANSP_SUBTRACTIVE 0
#define TRANSP_ADDITIVE 1
#define TRANSP_FILTER 2

class StdMat : public Mtl {
 public:
  Class_ID ClassID() override { return STANDARD_MATERIAL_CLASS_ID; }
  virtual Color GetAmbient(TimeValue t) = 0;
  virtual Color GetDiffuse(TimeValue t) = 0;
  virtual Color GetSpecular(TimeValue t) = 0;
  virtual float GetShininess(TimeValue t) = 0;
  virtual float GetShinStr(TimeValue t) = 0;
  virtual float GetOpacFalloff(TimeValue t) = 0;
  virtual int GetTransparencyType() = 0;
  virtual bool GetSelfIllumColorOn(int mtlNum = 0, BOOL backFace = FALSE) = 0;
  virtual Color GetSelfIllumColor(TimeValue t) = 0;
  // Whether map slot i is enabled.
  virtual BOOL MapEnabled(int i) = 0;
};

class INode : public MaxHeapOperators {
 public:
  virtual ~INode() = default;
  virtual ObjectState EvalWorldState(TimeValue time, BOOL evalHidden = TRUE) = 0;
  virtual int IsNodeHidden(BOOL forRenderer = FALSE) = 0;
  virtual const MCHAR* GetName() = 0;
  // World transform of the object at time t (valid may be null).
  virtual Matrix3 GetObjTMAfterWSM(TimeValue time, Interval* valid = nullptr) = 0;
  virtual Matrix3 GetNodeTM(TimeValue time, Interval* valid = nullptr) = 0;
  virtual Mtl* GetMtl() = 0;  // null when the node has no material
  virtual DWORD GetWireColor() = 0;
  virtual int NumberOfChildren() = 0;
  virtual INode* GetChildNode(int i) = 0;
  virtual INode* GetParentNode() = 0;
};

// Scene enumeration callback: return 0 to continue.
class ITreeEnumProc : public MaxHeapOperators {
 public:
  virtual ~ITreeEnumProc() = default;
  virtual int callback(INode* node) = 0;
};
#define TREE_CONTINUE 0

class IScene {
 public:
  virtual ~IScene() = default;
  // Calls proc->callback once per node, parents before children, before returning.
  virtual int EnumTree(ITreeEnumProc* proc) = 0;
};

class ExpInterface {
 public:
  IScene* theScene = nullptr;
};

// The host application's interface.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual void ProgressStart(const MCHAR* title, BOOL dispBar, LPTHREAD_START_ROUTINE fn, LPVOID arg) = 0;
  virtual void ProgressUpdate(int pct, BOOL showPct = TRUE, const MCHAR* title = nullptr) = 0;
  virtual void ProgressEnd() = 0;
  virtual BOOL GetCancel() = 0;
  virtual void SetCancel(BOOL sw) = 0;
  virtual TimeValue GetTime() = 0;
  virtual const MSTR& GetCurFileName() = 0;
  virtual const MSTR& GetCurFilePath() = 0;
  virtual HWND GetMAXHWnd() { return GetActiveWindow(); }
};

// ---------------------------------------------------------------------------
// Plug-in classes

class SceneExport : public MaxHeapOperators {
 public:
  virtual ~SceneExport() = default;
  virtual int ExtCount() = 0;
  virtual const MCHAR* Ext(int n) = 0;
  virtual const MCHAR* LongDesc() = 0;
  virtual const MCHAR* ShortDesc() = 0;
  virtual const MCHAR* AuthorName() = 0;
  virtual const MCHAR* CopyrightMessage() = 0;
  virtual const MCHAR* OtherMessage1() = 0;
  virtual const MCHAR* OtherMessage2() = 0;
  virtual unsigned int Version() = 0;
  virtual void ShowAbout(HWND hWnd) = 0;
  virtual int DoExport(const MCHAR* name, ExpInterface* ei, Interface* i, BOOL suppressPrompts = FALSE,
                       DWORD options = 0) = 0;
  virtual BOOL SupportsOptions(int ext, DWORD options) {
    (void)ext, (void)options;
    return FALSE;
  }
};

class ClassDesc : public MaxHeapOperators {
 public:
  virtual ~ClassDesc() { interfaces.ZeroCount(), interfaces.Shrink(); }
  virtual int IsPublic() = 0;
  virtual void* Create(BOOL loading = FALSE) = 0;
  virtual int BeginCreate(Interface* i) {
    (void)i;
    return 0;
  }
  virtual int EndCreate(Interface* i) {
    (void)i;
    return 0;
  }
  virtual BOOL OkToCreate(Interface* i) {
    (void)i;
    return TRUE;
  }
  virtual const MCHAR* ClassName() = 0;
  virtual SClass_ID SuperClassID() = 0;
  virtual Class_ID ClassID() = 0;
  virtual const MCHAR* Category() = 0;
  virtual const MCHAR* GetRsrcString(INT_PTR id) {
    (void)id;
    return L"";
  }
  // Function-publishing interfaces; both plug-ins leave the list empty.
  virtual int NumInterfaces() { return interfaces.Count(); }
  virtual FPInterface* GetInterfaceAt(int i) { return interfaces[i]; }
  virtual FPInterface* GetInterface(const MCHAR* name) {
    for (int i = 0; i < interfaces.Count(); ++i)
      if (name && std::wcscmp(interfaces[i]->GetName(), name) == 0) return interfaces[i];
    return nullptr;
  }
  virtual FPInterface* GetInterface(Interface_ID id) {
    for (int i = 0; i < interfaces.Count(); ++i)
      if (interfaces[i]->GetID() == id) return interfaces[i];
    return nullptr;
  }
  virtual void AddInterface(FPInterface* fpi) { interfaces.Append(1, &fpi); }
  virtual void ClearInterfaces() { interfaces.ZeroCount(), interfaces.Shrink(); }
  virtual int NumParamBlockDescs() { return 0; }
  virtual BOOL HasClassParams() { return FALSE; }

 protected:
  Tab<FPInterface*> interfaces;
};

// The binary form of a load result (scene_wire.h).
#include "scene_wire.h"

#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace host::wire {
namespace {

// Turns a LoadResult into one byte message and back. Walk writes a 16-byte header and then the
// fields through ResultFields and SceneFields; Decode runs the same two templates with a Reader,
// so the order of calls inside them is the format in both directions. Encoding walks the result
// twice, first with a Writer that only counts, because the header states the total size before the
// body is written. While decoding, the first bad length, flag or kind throws Malformed, which
// Decode turns into its error text.
constexpr char kMagic[4] = {'M', 'S', 'C', 'W'};
constexpr uint32_t kVersion = 3;

// These types travel as raw memory, so their size in memory is part of the format.
static_assert(sizeof(Point3) == 12 && std::is_trivially_copyable_v<Point3>);
static_assert(sizeof(Color) == 12 && std::is_trivially_copyable_v<Color>);
static_assert(sizeof(wchar_t) == 4);

struct Malformed {
  std::string what;
};

// Counts bytes, or streams them through a 64 KiB buffer.
class Writer {
 public:
  explicit Writer(const std::function<bool(const void*, size_t)>* write) : write_(write) {
    if (write_) buffer_.reserve(kChunk);
  }

  void Bytes(const void* data, size_t size) {
    // Counted before the early return, so a Writer without a callback still measures the message.
    size_ += size;
    if (!write_ || failed_ || size == 0) return;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      // The buffer is flushed as soon as it is full, so there is room here on every pass. With an
      // empty buffer, 100,000 bytes go out as one piece of 65,536 and leave 34,464 waiting for a
      // later Flush.
      size_t n = std::min(size, kChunk - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + n);
      p += n;
      size -= n;
      if (buffer_.size() == kChunk) Flush();
    }
  }
  bool Flush() {
    if (write_ && !failed_ && !buffer_.empty()) failed_ = !(*write_)(buffer_.data(), buffer_.size());
    // Cleared after a failed write too: the loop in Bytes needs the room to finish, and the
    // callback is not called again once failed_ is set.
    buffer_.clear();
    return !failed_;
  }
  uint64_t size() const { return size_; }

  void U32(const uint32_t& v) { Bytes(&v, sizeof v); }
  void I32(const int& v) { Bytes(&v, sizeof v); }
  void Flag(const bool& v) {
    const uint8_t b = v ? 1 : 0;
    Bytes(&b, 1);
  }
  void F32(const float& v) { Bytes(&v, sizeof v); }
  template <class E>
  void Kind(const E& kind, uint32_t) {
    U32(static_cast<uint32_t>(kind));
  }
  void Text(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    Bytes(s.data(), s.size());
  }
  void Wide(const std::wstring& s) {
    U32(static_cast<uint32_t>(s.size()));
    Bytes(s.data(), s.size() * sizeof(wchar_t));
  }
  template <class T>
  void Pods(const std::vector<T>& v) {
    U32(static_cast<uint32_t>(v.size()));
    Bytes(v.data(), v.size() * sizeof(T));
  }
  // Field by field: the padding after matId is no part of the form.
  void Faces(const std::vector<FaceData>& v) {
    U32(static_cast<uint32_t>(v.size()));
    for (const FaceData& f : v) {
      Bytes(f.v, sizeof f.v);
      Bytes(&f.smGroup, sizeof f.smGroup);
      Bytes(&f.matId, sizeof f.matId);
    }
  }
  void Bools(const std::vector<bool>& v) {
    U32(static_cast<uint32_t>(v.size()));
    // A vector<bool> has no array of bools to copy from, so each element becomes one byte.
    for (bool b : v) Flag(b);
  }
  template <class T, class F>
  void Items(const std::vector<T>& v, size_t, F&& each) {
    U32(static_cast<uint32_t>(v.size()));
    for (const T& item : v) each(item);
  }

 private:
  static constexpr size_t kChunk = size_t{64} << 10;
  const std::function<bool(const void*, size_t)>* write_;
  std::vector<char> buffer_;
  uint64_t size_ = 0;
  bool failed_ = false;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  void Bytes(void* out, size_t size) {
    if (size == 0) return;  // `out` may be the null data of an empty vector
    // Compares with the bytes left instead of forming p_ + size, which could point past the end of
    // the data.
    if (static_cast<size_t>(end_ - p_) < size) throw Malformed{"cut short"};
    std::memcpy(out, p_, size);
    p_ += size;
  }
  bool AtEnd() const { return p_ == end_; }

  void U32(uint32_t& v) { Bytes(&v, sizeof v); }
  void I32(int& v) { Bytes(&v, sizeof v); }
  void Flag(bool& v) {
    uint8_t b = 0;
    Bytes(&b, 1);
    if (b > 1) throw Malformed{"a flag is neither 0 nor 1"};
    v = b == 1;
  }
  void F32(float& v) { Bytes(&v, sizeof v); }
  template <class E>
  void Kind(E& kind, uint32_t count) {
    uint32_t v = 0;
    U32(v);
    // Checked before the cast; `count` itself is out of range, so a count of 4 admits 0 to 3.
    if (v >= count) throw Malformed{"a kind out of range"};
    kind = static_cast<E>(v);
  }
  // A count of elements of `size` bytes each (at least one byte each, so
  // that a count can never ask for more than the message holds).
  size_t Count(size_t size) {
    uint32_t n = 0;
    U32(n);
    // Dividing avoids a product that might overflow: with 100 bytes left and 12-byte elements, a
    // count of 8 passes and 9 throws before the caller resizes anything.
    if (n > static_cast<size_t>(end_ - p_) / std::max<size_t>(size, 1)) throw Malformed{"a count beyond the message"};
    return n;
  }
  void Text(std::string& s) {
    s.resize(Count(1));
    Bytes(s.data(), s.size());
  }
  void Wide(std::wstring& s) {
    s.resize(Count(sizeof(wchar_t)));
    Bytes(s.data(), s.size() * sizeof(wchar_t));
  }
  template <class T>
  void Pods(std::vector<T>& v) {
    v.resize(Count(sizeof(T)));
    Bytes(v.data(), v.size() * sizeof(T));
  }
  void Faces(std::vector<FaceData>& v) {
    // The sum of the three fields as Writer::Faces sends them; sizeof(FaceData) would include the
    // padding and could refuse a valid array near the end of the message.
    v.resize(Count(sizeof(FaceData::v) + sizeof(FaceData::smGroup) + sizeof(FaceData::matId)));
    for (FaceData& f : v) {
      Bytes(f.v, sizeof f.v);
      Bytes(&f.smGroup, sizeof f.smGroup);
      Bytes(&f.matId, sizeof f.matId);
    }
  }
  void Bools(std::vector<bool>& v) {
    v.resize(Count(1));
    for (size_t i = 0; i < v.size(); ++i) {
      bool b = false;
      Flag(b);
      v[i] = b;
    }
  }
  template <class T, class F>
  void Items(std::vector<T>& v, size_t minBytes, F&& each) {
    v.resize(Count(minBytes));
    for (T& item : v) each(item);
  }

 private:
  const char* p_;
  const char* end_;
};

// One description of the layout serves both directions; `S` is SceneData or
// const SceneData.
template <class Ar, class S>
void SceneFields(Ar& ar, S& s) {
  ar.Wide(s.fileName);
  ar.Wide(s.filePath);
  ar.I32(s.time);
  // The third argument of Items is a lower bound on an element's encoded bytes, used by the Reader
  // alone. If it exceeded the size of a real element, valid messages could be refused.
  ar.Items(s.nodes, 4 * 4, [&](auto& n) {
    ar.Wide(n.name);
    // The number must cover each kind in use: the Writer ignores it, so a kind beyond it would be
    // sent and then refused by the Reader.
    ar.Kind(n.kind, 4);
    ar.Flag(n.hidden);
    ar.U32(n.wireColor);
    for (auto& row : n.transform) ar.Bytes(&row, sizeof row);
    ar.I32(n.mesh);
    ar.I32(n.material);
    ar.Pods(n.children);
  });
  ar.Pods(s.roots);
  // A mesh with six empty lists is just six 4-byte counts, so 24 is the exact minimum.
  ar.Items(s.meshes, 6 * 4, [&](auto& m) {
    ar.Pods(m.verts);
    ar.Faces(m.faces);
    ar.Pods(m.tverts);
    ar.Pods(m.tvFaces);
    ar.Pods(m.cverts);
    ar.Pods(m.cvFaces);
  });
  ar.Items(s.materials, 4 * 4, [&](auto& m) {
    ar.Kind(m.kind, 4);
    ar.Wide(m.name);
    ar.Wide(m.className);
    ar.U32(m.classA);
    ar.U32(m.classB);
    ar.U32(m.requirements);
    for (auto* c : {&m.ambient, &m.diffuse, &m.specular, &m.selfIllumColor}) ar.Bytes(c, sizeof *c);
    ar.F32(m.shininess);
    ar.F32(m.shinStrength);
    ar.F32(m.opacityFalloff);
    ar.I32(m.transparencyType);
    ar.Flag(m.selfIllumColorOn);
    ar.Bools(m.mapEnabled);
    ar.F32(m.blendAmount);
    ar.Pods(m.subMaterials);
    ar.Pods(m.subTexmaps);
  });
  ar.Items(s.maps, 4 * 4, [&](auto& m) {
    ar.Kind(m.kind, 2);
    ar.Wide(m.name);
    ar.Wide(m.file);
    ar.U32(m.classA);
    ar.U32(m.classB);
    ar.Wide(m.className);
  });
}

template <class Ar, class R>
void ResultFields(Ar& ar, R& r, bool& ok) {
  // Comes first because it tells the Reader whether a scene follows the result fields.
  ar.Flag(ok);
  ar.Text(r.error);
  ar.Kind(r.outputFault, 3);
  ar.Items(r.notes, 4, [&](auto& note) { ar.Text(note); });
  ar.Items(r.warnings, 4, [&](auto& warning) { ar.Text(warning); });
  ar.Items(r.filesRead, 4, [&](auto& file) { ar.Text(file); });
  ar.Items(r.absentFiles, 4, [&](auto& file) { ar.Text(file); });
  ar.Text(r.unit);
  ar.Text(r.upAxis);
}

void Walk(Writer& w, const LoadResult& r, uint64_t total) {
  w.Bytes(kMagic, sizeof kMagic);
  w.U32(kVersion);
  // Completes the header at 4 + 4 + 8 = 16 bytes; SizeFromHeader reads the version at offset 4 and
  // the total at offset 8.
  w.Bytes(&total, sizeof total);
  bool ok = r.scene.has_value();
  ResultFields(w, r, ok);
  if (ok) SceneFields(w, *r.scene);
}

}  // namespace

uint64_t EncodedSize(const LoadResult& result) {
  Writer counter(nullptr);
  // The total takes eight bytes whatever its value, so 0 does not alter the count.
  Walk(counter, result, 0);
  return counter.size();
}

bool Encode(const LoadResult& result, const std::function<bool(const void*, size_t)>& write) {
  Writer w(&write);
  Walk(w, result, EncodedSize(result));
  // Sends the last, partly filled piece and also reports a failure from any earlier one.
  return w.Flush();
}

std::optional<uint64_t> SizeFromHeader(std::string_view header) {
  // The length test must come first, as the comparison and the copies below read from the header's
  // bytes.
  if (header.size() < kHeaderBytes || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  uint32_t version = 0;
  uint64_t total = 0;
  std::memcpy(&version, header.data() + 4, sizeof version);
  std::memcpy(&total, header.data() + 8, sizeof total);
  if (version != kVersion || total < kHeaderBytes) return std::nullopt;
  return total;
}

std::optional<LoadResult> Decode(std::string_view message, std::string& error) {
  auto total = SizeFromHeader(message);
  // An exact match also guarantees at least kHeaderBytes bytes, so the substr below stays within
  // the message.
  if (!total || *total != message.size()) {
    error = "not a scene message of the expected size";
    return std::nullopt;
  }
  try {
    Reader r(message.substr(kHeaderBytes));
    LoadResult result;
    bool ok = false;
    ResultFields(r, result, ok);
    if (ok) {
      result.scene.emplace();
      SceneFields(r, *result.scene);
    }
    // The header's total can match while the fields end early, for example when the success flag
    // is 0 but scene bytes follow.
    if (!r.AtEnd()) throw Malformed{"bytes left over after the scene"};
    return result;
  } catch (const Malformed& m) {
    // The partly filled result is dropped. Other exceptions, such as std::bad_alloc from a resize,
    // pass on to the caller.
    error = m.what;
    return std::nullopt;
  }
}

}  // namespace host::wire

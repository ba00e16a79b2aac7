// The binary object file (.mob): version word, object count, offset table,
// records. Little-endian, no padding; every read is bounded by the file.
#include <algorithm>
#include <bit>
#include <cstring>

#include "format_facts/mob.h"
#include "format_facts/triangle.h"
#include "internal.h"

namespace formats {
namespace {

using detail::Sink;

constexpr uint32_t kVersion = format_facts::kMobVersion;
constexpr uint32_t kFlagUv = format_facts::kMobFlagTexCoords, kFlagColour = format_facts::kMobFlagColours;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters: bytes AB 00 01 AA give 0xAA0100AB. Going through unsigned char keeps a byte of 0x80 or
// more from being sign-extended into the higher bits.
uint32_t U32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}
// Takes the bits over unchanged, so NaN and infinity arrive as stored and the callers have to test
// for them; bytes 00 00 80 3F give 1.0.
float F32(const char* p) { return std::bit_cast<float>(U32(p)); }

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// The bytes [begin, end) one record takes up. `record` is its index in the offset table, kept
// because Run sorts the ranges by position and its messages still have to name the record.
struct Range {
  uint64_t begin, end;
  size_t record;
};

// Bytes of the input in bounded pieces; a failed read stops the reading.
class Input {
 public:
  explicit Input(RandomAccessInput& in) : in_(in), size_(in.size()) {}
  uint64_t size() const { return size_; }
  // Record returns the file's size both for a record cut short and for a failed read; Run tells
  // the two apart by this flag.
  bool failed() const { return failed_; }

  // Does not compare the range with size(); the caller has to do that first. A failure is
  // permanent: later calls return false without asking the input again.
  bool Read(uint64_t at, size_t n, char* out) {
    if (failed_ || !in_.ReadAt(at, out, n)) failed_ = true;
    return !failed_;
  }
  bool U32At(uint64_t at, uint32_t& v) {
    char b[4];
    if (!Read(at, 4, b)) return false;
    v = U32(b);
    return true;
  }

  // Calls each(element bytes, index) for `count` elements of `width` bytes
  // from `at`, reading a bounded piece at a time.
  template <class Each>
  bool Elements(uint64_t at, uint64_t count, size_t width, Each each) {
    // For 12-byte elements a piece is 87381 elements, 1048572 bytes, so no element is ever split
    // between two pieces. The pointer given to `each` leads into buffer_, which the next piece
    // overwrites: a callback must copy what it needs and must not call Elements itself.
    constexpr size_t kPiece = 1 << 20;
    const size_t per = std::max<size_t>(1, kPiece / width);
    buffer_.resize(per * width);
    for (uint64_t i = 0; i < count;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(per, count - i));
      if (!Read(at + i * width, n * width, buffer_.data())) return false;
      for (size_t k = 0; k < n; ++k) each(buffer_.data() + k * width, i + k);
      i += n;
    }
    return true;
  }

 private:
  RandomAccessInput& in_;
  uint64_t size_;
  bool failed_ = false;
  std::vector<char> buffer_;
};

// Run checks the version word and the count, loads the offset table, and has Record read each
// object whose offset lies in the data area. Record appends a mesh to the model only when the
// whole record could be read, but it returns an end position in other cases too, so that Run can
// afterwards compare all the ranges for overlaps, gaps and bytes left over. Damage in one record
// therefore does not stop the others from being read; a failed read of the input stops everything.
class MobReader {
 public:
  MobReader(RandomAccessInput& input, Model& model, const ReadOptions& options)
      : in_(input), model_(model), sink_(model, options), keep_(options.keepArrays) {}

  void Run() {
    const uint64_t size = in_.size();
    if (size < 4) {
      Add(Code::Truncated, 0, "the file (" + std::to_string(size) + " bytes) is shorter than the version word");
      return;
    }
    if (!in_.U32At(0, model_.version)) return;
    if (model_.version != kVersion) {
      Add(Code::BadVersion, 0, "version word " + Hex(model_.version) + ", expected 0xAA0100AB");
      return;
    }
    if (size < 8) {
      Add(Code::Truncated, 4, "the file ends before the object count");
      return;
    }
    uint32_t count32 = 0;
    if (!in_.U32At(4, count32)) return;
    uint64_t count = count32;
    model_.declaredObjects = static_cast<int64_t>(count);
    // Dividing the bytes that exist, instead of trusting the count, bounds the table's allocation
    // by the file's size. A 20-byte file has room for (20 - 8) / 4 = 3 entries, so a count of 10
    // is reported and lowered to 3, while declaredObjects keeps the 10.
    if (count > (size - 8) / 4) {
      Add(Code::Truncated, 4, "object count " + std::to_string(count) + " needs an offset table of " +
                                  std::to_string(count * 4) + " bytes; the file has " + std::to_string(size - 8) + " after the count");
      count = (size - 8) / 4;
    }
    std::vector<uint32_t> table(count);
    if (!in_.Elements(8, count, 4, [&](const char* b, uint64_t k) { table[k] = U32(b); })) return;

    // The table holds one entry per sub-object line of the text, which may be
    // more than the records written; it ends where the first record begins.
    uint64_t table_end = 8 + 4 * count;
    // Only a first offset past the counted entries and within the file can move the table's end.
    // With 2 objects and a first offset of 24, the counted entries end at 16 and two unused ones
    // follow. Otherwise the table ends right after the counted entries.
    if (count > 0 && table[0] >= table_end && table[0] <= size) {
      table_end = table[0];
      if ((table_end - 8) % 4 != 0)
        Add(Code::OffsetOutOfRange, 8, "the first record's offset " + std::to_string(table_end) + " does not end a table of 4-byte entries");
    } else if (count == 0) {
      // No record: the rest of the file can only be unused (zero) table entries.
      table_end = 8 + (size - 8) / 4 * 4;
      if (table_end != size) Add(Code::TrailingData, table_end, std::to_string(size - table_end) + " bytes after the offset table");
    }
    model_.offsetTable.assign(table.begin(), table.end());
    const uint64_t unused_at = 8 + 4 * count;
    const uint64_t unused = table_end > unused_at ? (table_end - unused_at) / 4 : 0;
    // These entries join offsetTable as well, whatever they hold, so the model shows the table as
    // it stands in the file.
    if (!in_.Elements(unused_at, unused, 4, [&](const char* b, uint64_t k) {
          const uint32_t v = U32(b);
          const uint64_t at = unused_at + 4 * k;
          if (v != 0)
            Add(Code::UnusedTableEntry, at, "offset-table entry " + std::to_string((at - 8) / 4) + " past the object count " +
                                                std::to_string(count) + " holds " + std::to_string(v) + " instead of 0");
          model_.offsetTable.push_back(v);
        }))
      return;

    std::vector<Range> ranges;
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t off = table[k];
      uint64_t entry = 8 + 4 * k;
      // Since table_end may come from the first entry, a later entry pointing before the first
      // record is rejected here too. Record relies on off < size: its subtractions are unsigned.
      if (off < table_end || off >= size) {
        Add(Code::OffsetOutOfRange, entry, "offset-table entry " + std::to_string(k) + " holds " + std::to_string(off) +
                                               (off >= size ? ", beyond the file's " + std::to_string(size) + " bytes"
                                                            : ", inside the header and offset table (which end at " + std::to_string(table_end) + ")"));
        continue;
      }
      uint64_t end = Record(k, off);
      if (in_.failed()) return;
      ranges.push_back(Range{off, end, static_cast<size_t>(k)});
    }

    // Records may lie in the file in another order than their table entries, and the sweep below
    // works only on ascending starts.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    uint64_t reach = table_end;
    size_t reach_record = SIZE_MAX;
    // `reach` is the furthest end seen so far, not the previous record's end. For ranges 20-100,
    // 60-80 and 90-120 the second leaves it at 100, so the third is still found to overlap the
    // first. Two entries with the same offset show up as an overlap as well.
    for (const Range& r : ranges) {
      if (r.begin < reach && reach_record != SIZE_MAX) {
        Add(Code::Overlap, r.begin, "record " + std::to_string(r.record) + " at " + std::to_string(r.begin) + " overlaps record " +
                                        std::to_string(reach_record) + ", which ends at " + std::to_string(reach));
      } else if (r.begin > reach) {
        Add(Code::Gap, reach, std::to_string(r.begin - reach) + " bytes before record " + std::to_string(r.record) + " belong to no record");
      }
      if (r.end > reach) {
        reach = r.end;
        reach_record = r.record;
      }
    }
    // With a count of 0 the bytes left over were already reported when table_end was set.
    if (reach < size && count > 0)
      Add(Code::TrailingData, reach, std::to_string(size - reach) + " bytes after the last record");
  }

 private:
  void Add(Code code, uint64_t offset, std::string message) {
    sink_.Add(code, offset, 0, std::move(message));
  }

  // Reads record k at off; returns where it ends (at most the file's end).
  uint64_t Record(uint64_t k, uint64_t off) {
    const uint64_t size = in_.size();
    const std::string who = "record " + std::to_string(k);
    Mesh mesh;
    mesh.offset = off;
    uint64_t p = off;
    // Captures p by reference, so the finding points at the field reached when it is called.
    // Returning the file's size makes the record claim everything up to the end, and no
    // trailing-data finding follows for the same bytes.
    auto cut = [&](const char* field) {
      Add(Code::Truncated, p, who + " is cut short in its " + std::string(field));
      return size;
    };
    // 24 bytes are the part each record has: name, flags and falloff. Only the flags tell how long
    // the rest of the head is.
    if (size - p < 24) return cut("header");
    // The longest head: name, flags, falloff, blend, material flags, texture
    // name, counts.
    char head[16 + 4 + 4 + 4 + 4 + 16 + 8];
    // A short record near the file's end may have fewer than 56 bytes left, so the read is
    // clipped. From here p (file offset, for findings) and h (place in `head`) must advance
    // together.
    const size_t head_size = static_cast<size_t>(std::min<uint64_t>(sizeof head, size - p));
    if (!in_.Read(p, head_size, head)) return size;
    const char* h = head;
    // A name that fills all 16 bytes has no terminator; strnlen keeps the copy inside the field,
    // and the name is still used after the finding below.
    mesh.name.assign(h, strnlen(h, 16));
    if (h[15] != 0) Add(Code::NameNotTerminated, p, who + "'s name field has no zero byte at its end");
    p += 16;
    h += 16;
    uint32_t flags = U32(h);
    mesh.recordFlags = flags;
    // Unknown bits are only reported; the layout is taken from the two known ones.
    if (flags & ~(kFlagUv | kFlagColour)) Add(Code::BadFlags, p, who + "'s flags " + Hex(flags) + " hold bits other than 2 and 4");
    mesh.hasUv = flags & kFlagUv;
    mesh.hasColour = flags & kFlagColour;
    p += 4;
    h += 4;
    mesh.falloff = F32(h);
    p += 4;
    h += 4;
    // Must be tested before h moves on, because bytes of `head` past head_size were never filled.
    // With both flags it is 4 + 4 + 16 + 8 = 32, which with the first 24 gives the full 56.
    uint64_t rest = 4 + (mesh.hasColour ? 4 : 0) + (mesh.hasUv ? 16 : 0) + 8;
    if (size - p < rest) return cut("material fields and counts");
    if (mesh.hasColour) {
      mesh.blend = F32(h);
      p += 4;
      h += 4;
    }
    mesh.materialFlags = U32(h);
    p += 4;
    h += 4;
    if (mesh.hasUv) {
      mesh.texture.assign(h, strnlen(h, 16));
      if (h[15] != 0) Add(Code::NameNotTerminated, p, who + "'s texture name field has no zero byte at its end");
      p += 16;
      h += 16;
    }
    const uint64_t counts_at = p;
    // The counts are signed: FF FF FF FF is -1, not 4294967295. For a negative count the arrays'
    // size is unknown, so the record ends after its counts and adds no mesh.
    int32_t nv = static_cast<int32_t>(U32(h));
    int32_t nt = static_cast<int32_t>(U32(h + 4));
    p += 8;
    if (nv < 0 || nt < 0) {
      Add(Code::NegativeCount, counts_at, who + " has vertex count " + std::to_string(nv) + " and face count " + std::to_string(nt));
      return p;
    }
    mesh.vertexCount = static_cast<uint64_t>(nv);
    mesh.faceCount = static_cast<uint64_t>(nt);
    const uint64_t per_vertex = 12 + (mesh.hasUv ? 8 : 0) + (mesh.hasColour ? 3 : 0);
    // Cannot overflow: at most 23 bytes a vertex and 12 a face, with both counts below 2^31, stay
    // far below 2^64. The test that follows also comes before any array is sized, so a false count
    // cannot cause a huge allocation.
    const uint64_t need = per_vertex * mesh.vertexCount + 12 * mesh.faceCount;
    if (size - p < need) {
      Add(Code::Truncated, counts_at, who + "'s " + std::to_string(nv) + " vertices and " + std::to_string(nt) + " faces need " +
                                          std::to_string(need) + " bytes; " + std::to_string(size - p) + " are left");
      return size;
    }
    // The arrays follow one another, and an absent one takes no room. For 10 vertices with texture
    // coordinates and colours, uv is pos + 120, rgb is pos + 200 and tri is pos + 230.
    const uint64_t pos = p;
    const uint64_t uv = pos + 12 * mesh.vertexCount;
    const uint64_t rgb = uv + (mesh.hasUv ? 8 * mesh.vertexCount : 0);
    const uint64_t tri = rgb + (mesh.hasColour ? 3 * mesh.vertexCount : 0);
    uint64_t bad_values = 0, first_bad = 0;
    if (keep_) mesh.positions.resize(mesh.vertexCount);
    // Positions in hundredths for the degenerate-triangle test, also when the
    // arrays are not kept.
    const bool test = mesh.vertexCount <= detail::kDegenerateTestVertices;
    // Left empty above the limit; `test` must then guard each access. At the limit of 4194304
    // vertices it takes 96 MiB.
    std::vector<double> grid(test ? static_cast<size_t>(mesh.vertexCount) * 3 : 0);
    if (!in_.Elements(pos, mesh.vertexCount, 12, [&](const char* b, uint64_t i) {
          Vec3 v{F32(b), F32(b + 4), F32(b + 8)};
          if (!detail::Finite(v) && bad_values++ == 0) first_bad = pos + 12 * i;
          mesh.bounds.Add(v);
          if (test) detail::Hundredths(v, &grid[static_cast<size_t>(i) * 3]);
          if (keep_) mesh.positions[i] = v;
        }))
      return size;
    if (mesh.hasUv) {
      if (keep_) mesh.uv.resize(mesh.vertexCount);
      // Read even when the arrays are not kept, since the values still have to be tested for NaN
      // and infinity.
      if (!in_.Elements(uv, mesh.vertexCount, 8, [&](const char* b, uint64_t i) {
            Vec2 t{F32(b), F32(b + 4)};
            if ((!std::isfinite(t.u) || !std::isfinite(t.v)) && bad_values++ == 0) first_bad = uv + 8 * i;
            if (keep_) mesh.uv[i] = t;
          }))
        return size;
    }
    if (bad_values)
      Add(Code::NonFinite, first_bad, who + " holds " + std::to_string(bad_values) + " vertices with NaN or infinite values");
    // Any byte is a valid colour, so there is nothing to check and the array is skipped unless it
    // is kept.
    if (mesh.hasColour && keep_) {
      mesh.colour.resize(mesh.vertexCount);
      if (!in_.Elements(rgb, mesh.vertexCount, 3, [&](const char* b, uint64_t i) {
            const auto* c = reinterpret_cast<const unsigned char*>(b);
            // Packs the three bytes with the first one highest: 255, 128, 0 becomes 0xFF8000.
            mesh.colour[i] = static_cast<uint32_t>(c[0]) << 16 | static_cast<uint32_t>(c[1]) << 8 | c[2];
          }))
        return size;
    }
    uint64_t bad_index = 0, first_index = 0, degenerate = 0, first_degenerate = 0;
    int64_t example = 0;
    // `corner` and `inside` live outside the callback because a piece holds 262144 indices, which
    // is not a multiple of 3: a triangle can begin in one piece and end in the next.
    uint32_t corner[3] = {0, 0, 0};
    bool inside = true;
    if (keep_) mesh.indices.resize(3 * mesh.faceCount);
    if (!in_.Elements(tri, 3 * mesh.faceCount, 4, [&](const char* b, uint64_t i) {
          int32_t idx = static_cast<int32_t>(U32(b));
          const bool bad = idx < 0 || static_cast<uint64_t>(idx) >= mesh.vertexCount;
          if (bad && bad_index++ == 0) {
            first_index = tri + 4 * i;
            example = idx;
          }
          // An index out of range is stored as read (-1 becomes 0xFFFFFFFF), so `indices` keeps
          // three entries for each face.
          if (keep_) mesh.indices[i] = static_cast<uint32_t>(idx);
          const uint64_t k = i % 3;
          // Starts afresh at each first corner and stays false once a corner is bad. The order of
          // the conditions below matters: `inside` and `test` must hold before the corners may
          // index `grid`.
          inside = (k == 0 || inside) && !bad;
          corner[k] = static_cast<uint32_t>(idx);
          if (k == 2 && inside && test &&
              format_facts::IsDegenerateTriangle(&grid[size_t{corner[0]} * 3], &grid[size_t{corner[1]} * 3],
                                                &grid[size_t{corner[2]} * 3]) &&
              degenerate++ == 0)
            first_degenerate = tri + 4 * (i - 2);
        }))
      return size;
    if (bad_index)
      Add(Code::IndexOutOfRange, first_index, who + " has " + std::to_string(bad_index) + " face indices outside its " +
                                                  std::to_string(nv) + " vertices (the first is " + std::to_string(example) + ")");
    if (degenerate)
      Add(Code::DegenerateTriangles, first_degenerate,
          detail::DegenerateMessage(degenerate, mesh.faceCount, who + "'s") + " (the first is at this offset)");
    model_.meshes.push_back(std::move(mesh));
    // p still stands at the start of the positions, as the arrays were read through their own
    // offsets.
    return p + need;
  }

  Input in_;
  Model& model_;
  Sink sink_;
  bool keep_;
};

// Bytes in memory as an input.
class MemoryInput final : public RandomAccessInput {
 public:
  explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  // Relies on the caller for offset + n <= size(); MobReader compares with the file's size before
  // it reads.
  bool ReadAt(uint64_t offset, char* out, size_t n) override {
    std::memcpy(out, bytes_.data() + offset, n);
    return true;
  }

 private:
  std::string_view bytes_;
};

}  // namespace

Model ReadMob(RandomAccessInput& input, const ReadOptions& options) {
  Model model;
  model.format = Format::Mob;
  model.fileSize = input.size();
  MobReader(input, model, options).Run();
  return model;
}

Model ReadMob(std::string_view bytes, const ReadOptions& options) {
  MemoryInput input(bytes);
  // The model is returned by value and `input` is used only during the call, so a local is enough;
  // the bytes must stay valid until then.
  return ReadMob(input, options);
}

}  // namespace formats

// A table of hand-damaged files: each must raise its finding code at the line
// (text) or byte offset (binary) of the damage, with or without keeping the
// arrays. The undamaged fixtures read clean.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "formats/formats.h"

namespace {

using formats::Code;
using formats::Format;
using Lines = std::vector<std::string>;

// One row of the damage table. A row names the finding that must be among those raised and where
// it lies; the tests let further findings pass, because one edit often upsets more than one check.
struct Case {
  const char* name;
  Format format;
  // Builds the damaged bytes afresh at each call, so no test can change what another one reads.
  std::function<std::string()> make;
  Code code;
  // Also 0 in the rows that expect NoHeader, whose finding belongs to no particular line. The
  // binary rows are never compared by line.
  uint64_t line;    // text formats: 1-based line; 0 for the binary file
  // Compared only in the binary rows; the text rows leave it 0.
  uint64_t offset;  // binary file: byte offset
};

std::string MotWith(const std::function<void(Lines&)>& edit) {
  Lines l = fixtures::MotLines();
  edit(l);
  return fixtures::Join(l);
}
std::string MskWith(const std::function<void(Lines&)>& edit) {
  Lines l = fixtures::MskLines();
  edit(l);
  return fixtures::Join(l);
}
// The edit gets the 149 bytes of the one-record file, whose record starts at 12. Overwriting keeps
// all later offsets valid; resizing or appending changes only the end.
std::string MobWith(const std::function<void(std::string&)>& edit) {
  std::string b = fixtures::Mob();
  edit(b);
  return b;
}
// Overwrites four bytes in little-endian order and never grows the string, so at + 4 must not
// exceed its size. The offset need not be a multiple of four: Put32(b, 145, 3) writes 03 00 00 00
// over bytes 145 to 148, the last index of the file.
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xFF);
}

// Builds the whole table. Names must be unique, since they become test names. A bad index is
// expected at its own offset, but a bad float at the start of its vertex or pair: mob_nan changes
// byte 84, the y of the second vertex, which starts at 68 + 12 = 80, and mob_infinite_uv changes
// byte 116 of the pair at 104 + 8 = 112. In mob_degenerate, zeroing bytes 92 to 103 puts the third
// corner on the first, and the finding is expected where the faces start, at 137.
std::vector<Case> Cases() {
  return {
      // Object text (lines of fixtures::MotLines, 1-based).
      {"mot_face_index", Format::Mot, [] { return MotWith([](Lines& l) { l[8] = "  0   1   3"; }); }, Code::IndexOutOfRange, 9, 0},
      {"mot_nan", Format::Mot, [] { return MotWith([](Lines& l) { l[5] = "\t nan 0.00 0.00\t1.0000 0.2500\t8C7B66"; }); }, Code::NonFinite, 6, 0},
      {"mot_bounds", Format::Mot, [] { return MotWith([](Lines& l) { l[7] = ";MinMax: 0.00 0.00 0.00\t1.00 1.00 1.00"; }); }, Code::BoundsMismatch, 8, 0},
      {"mot_more_faces_than_lines", Format::Mot, [] { return MotWith([](Lines& l) { l[2] = "SObj: MID 0, Verts 3, Faces 2"; }); }, Code::Truncated, 3, 0},
      {"mot_fewer_vertices_counted", Format::Mot, [] { return MotWith([](Lines& l) { l[2] = "SObj: MID 0, Verts 2, Faces 1"; }); }, Code::CountMismatch, 9, 0},
      {"mot_more_vertices_counted", Format::Mot, [] { return MotWith([](Lines& l) { l[2] = "SObj: MID 0, Verts 4, Faces 1"; l.push_back("NodeName: B"); }); }, Code::CountMismatch, 10, 0},
      {"mot_bad_sobj", Format::Mot, [] { return MotWith([](Lines& l) { l[2] = "SObj: MID 0, Verts x"; }); }, Code::BadLine, 3, 0},
      {"mot_lowercase_sobj", Format::Mot, [] { return MotWith([](Lines& l) { l[2] = "sobj: MID 0, Verts 3, Faces 1"; }); }, Code::BadLine, 3, 0},
      {"mot_negative", Format::Mot, [] { return MotWith([](Lines& l) { l[2] = "SObj: MID 0, Verts -1, Faces 1"; }); }, Code::NegativeCount, 3, 0},
      {"mot_too_large", Format::Mot, [] { return MotWith([](Lines& l) { l[2] = "SObj: MID 0, Verts 200000000, Faces 1"; }); }, Code::CountTooLarge, 3, 0},
      {"mot_no_header", Format::Mot, [] { return MotWith([](Lines& l) { l[0] = "; Objects: 1"; }); }, Code::NoHeader, 0, 0},
      {"mot_unknown_line", Format::Mot, [] { return MotWith([](Lines& l) { l.push_back("Rotate 90"); }); }, Code::UnknownLine, 10, 0},
      {"mot_missing_material", Format::Mot, [] { return MotWith([](Lines& l) { l[3] = "SObj: MID 1, Verts 0, Faces 0"; }); }, Code::MissingMaterial, 4, 0},
      {"mot_bad_material", Format::Mot, [] { return MotWith([](Lines& l) { l[3] = "Material x 1 0.5 11 moss"; }); }, Code::BadLine, 4, 0},
      {"mot_short_vertex", Format::Mot, [] { return MotWith([](Lines& l) { l[5] = "\t 1.00 0.00 0.00\t1.0000"; }); }, Code::ValuesMissing, 6, 0},
      {"mot_short_face", Format::Mot, [] { return MotWith([](Lines& l) { l[8] = "  0   1"; }); }, Code::ValuesMissing, 9, 0},
      {"mot_long_line", Format::Mot, [] { return MotWith([](Lines& l) { l.insert(l.begin() + 1, ";" + std::string(299, 'x')); }); }, Code::LineTooLong, 2, 0},
      {"mot_header_count", Format::Mot, [] { return MotWith([](Lines& l) { l[0] = "# Objects: 2"; }); }, Code::HeaderCountMismatch, 1, 0},
      {"mot_before_header", Format::Mot, [] { return MotWith([](Lines& l) { l.insert(l.begin(), "SObj: MID 0, Verts 0, Faces 0"); l[1] = "# Objects: 2"; }); }, Code::SubObjectBeforeHeader, 1, 0},
      {"mot_long_name", Format::Mot, [] { return MotWith([](Lines& l) { l[1] = "NodeName: " + std::string(64, 'n'); }); }, Code::NameTooLong, 2, 0},
      // Corners on one line: on an axis, and on a slant through decimals no
      // float holds exactly.
      {"mot_degenerate", Format::Mot, [] { return MotWith([](Lines& l) { l[6] = "\t    0.50     0.00     0.00\t0.0000 1.0000\t9E8D77"; }); }, Code::DegenerateTriangles, 3, 0},
      {"mot_degenerate_decimals", Format::Mot, [] {
         // The third corner is three times the second and the first is the origin, so the three
         // are in line as decimals but need not be once rounded to float; an exact test for zero
         // area could miss them. The finding is expected at the sub-object's own line, 3, not at
         // the face. The bounds line is left as it was and no longer fits these corners.
         return MotWith([](Lines& l) {
           l[5] = "\t    0.10     0.20     0.30\t1.0000 0.2500\t8C7B66";
           l[6] = "\t    0.30     0.60     0.90\t0.0000 1.0000\t9E8D77";
         });
       }, Code::DegenerateTriangles, 3, 0},

      // Binary object file (offsets of fixtures::Mob).
      {"mob_version", Format::Mob, [] { return MobWith([](std::string& b) { b[3] = 'x'; }); }, Code::BadVersion, 0, 0},
      {"mob_cut_arrays", Format::Mob, [] { return MobWith([](std::string& b) { b.resize(140); }); }, Code::Truncated, 0, 60},
      {"mob_cut_header", Format::Mob, [] { return MobWith([](std::string& b) { b.resize(40); }); }, Code::Truncated, 0, 36},
      {"mob_cut_count", Format::Mob, [] { return MobWith([](std::string& b) { b.resize(6); }); }, Code::Truncated, 0, 4},
      {"mob_face_index", Format::Mob, [] { return MobWith([](std::string& b) { Put32(b, 145, 3); }); }, Code::IndexOutOfRange, 0, 145},
      {"mob_negative_index", Format::Mob, [] { return MobWith([](std::string& b) { Put32(b, 141, 0xFFFFFFFF); }); }, Code::IndexOutOfRange, 0, 141},
      {"mob_nan", Format::Mob, [] { return MobWith([](std::string& b) { Put32(b, 84, 0x7FC00000); }); }, Code::NonFinite, 0, 80},
      {"mob_infinite_uv", Format::Mob, [] { return MobWith([](std::string& b) { Put32(b, 116, 0x7F800000); }); }, Code::NonFinite, 0, 112},
      {"mob_offset_beyond", Format::Mob, [] { return MobWith([](std::string& b) { Put32(b, 8, 200); }); }, Code::OffsetOutOfRange, 0, 8},
      {"mob_offset_in_header", Format::Mob, [] { return MobWith([](std::string& b) { Put32(b, 8, 4); }); }, Code::OffsetOutOfRange, 0, 8},
      {"mob_flags", Format::Mob, [] { return MobWith([](std::string& b) { Put32(b, 28, 7); }); }, Code::BadFlags, 0, 28},
      {"mob_name", Format::Mob, [] { return MobWith([](std::string& b) { b.replace(12, 16, std::string(16, 'N')); }); }, Code::NameNotTerminated, 0, 12},
      {"mob_texture_name", Format::Mob, [] { return MobWith([](std::string& b) { b.replace(44, 16, std::string(16, 'T')); }); }, Code::NameNotTerminated, 0, 44},
      {"mob_negative_count", Format::Mob, [] { return MobWith([](std::string& b) { Put32(b, 60, 0xFFFFFFFF); }); }, Code::NegativeCount, 0, 60},
      {"mob_degenerate", Format::Mob, [] { return MobWith([](std::string& b) { Put32(b, 92, 0), Put32(b, 96, 0), Put32(b, 100, 0); }); }, Code::DegenerateTriangles, 0, 137},
      {"mob_trailing", Format::Mob, [] { return MobWith([](std::string& b) { b += "junk"; }); }, Code::TrailingData, 0, 149},
      {"mob_overlap", Format::Mob, [] {
         // With two table entries the header takes 4 + 4 + 2 * 4 = 16 bytes, so the single record
         // starts at 16. Both entries point to it, which makes the second record overlap the first
         // from its first byte.
         fixtures::Bytes f;
         f.U32(0xAA0100AB).U32(2).U32(16).U32(16).Raw(fixtures::MobRecord());
         return f.b;
       }, Code::Overlap, 0, 16},
      {"mob_gap", Format::Mob, [] {
         // The first record covers 137 bytes from 16 and ends at 153. Nineteen zero bytes follow,
         // and the second record starts at 153 + 19 = 172, as its table entry says. The finding is
         // expected at the first byte of the gap.
         fixtures::Bytes f;
         f.U32(0xAA0100AB).U32(2).U32(16).U32(172).Raw(fixtures::MobRecord()).Raw(std::string(19, '\0')).Raw(fixtures::MobRecord());
         return f.b;
       }, Code::Gap, 0, 153},
      {"mob_unused_entry", Format::Mob, [] {
         // The count is 1, so the table ends at byte 12, yet the record it points to starts at 16.
         // The word between them, holding 7, belongs to no counted entry and is expected to be
         // reported at its own offset.
         fixtures::Bytes f;
         f.U32(0xAA0100AB).U32(1).U32(16).U32(7).Raw(fixtures::MobRecord());
         return f.b;
       }, Code::UnusedTableEntry, 0, 12},

      // MSK (lines of fixtures::MskLines, 1-based).
      {"msk_vertex_ref", Format::Msk, [] { return MskWith([](Lines& l) { l[16] = "\t3\t0\t0.0000\t0.0000\tFF8000; (global vertex index, u, v)"; }); }, Code::IndexOutOfRange, 17, 0},
      {"msk_normal_ref", Format::Msk, [] { return MskWith([](Lines& l) { l[17] = "\t1\t1\t1.0000\t0.2500\tFF8000; (global vertex index, u, v)"; }); }, Code::NormalOutOfRange, 18, 0},
      {"msk_normal_face", Format::Msk, [] { return MskWith([](Lines& l) { l[10] = "\t0\t1\t1"; }); }, Code::NormalOutOfRange, 11, 0},
      {"msk_face_index", Format::Msk, [] { return MskWith([](Lines& l) { l[19] = "  0   1   3 ; (local vertex indices: 1, 2, 3)"; }); }, Code::IndexOutOfRange, 20, 0},
      {"msk_nan", Format::Msk, [] { return MskWith([](Lines& l) { l[6] = "\t     nan   0.0000   0.0000"; }); }, Code::NonFinite, 7, 0},
      {"msk_bounds", Format::Msk, [] { return MskWith([](Lines& l) { l[20] = ";MinMax:     0.00     0.00     0.00\t    1.00     1.00     1.00"; }); }, Code::BoundsMismatch, 21, 0},
      {"msk_object_count", Format::Msk, [] { return MskWith([](Lines& l) { l[11] = "# Objects: 2"; }); }, Code::CountMismatch, 12, 0},
      {"msk_vertex_count", Format::Msk, [] { return MskWith([](Lines& l) { l[4] = "MaxObjVCount: 4"; }); }, Code::CountMismatch, 9, 0},
      {"msk_sobj_vertices", Format::Msk, [] { return MskWith([](Lines& l) { l[14] = "SObj: Verts 4, Faces 1"; }); }, Code::CountMismatch, 21, 0},
      {"msk_normal_face_count", Format::Msk, [] { return MskWith([](Lines& l) { l[9] = "MaxObjNFCount: 2"; }); }, Code::CountMismatch, 11, 0},
      {"msk_no_version", Format::Msk, [] { return MskWith([](Lines& l) { l[2] = ";MSKVersion4"; }); }, Code::NoHeader, 0, 0},
      {"msk_cut", Format::Msk, [] { return MskWith([](Lines& l) { l.resize(18); }); }, Code::Truncated, 19, 0},
      {"msk_unknown_before_version", Format::Msk, [] { return MskWith([](Lines& l) { l.insert(l.begin() + 2, "hello"); }); }, Code::UnknownLine, 3, 0},
      {"msk_leak", Format::Msk, [] { return MskWith([](Lines& l) { l.push_back("Unfreed Memory size 12 at 1A2B from MemAlloc in mskmesh at line 40"); }); }, Code::MemoryLeakReported, 22, 0},
      {"msk_degenerate", Format::Msk, [] { return MskWith([](Lines& l) { l[7] = "\t  0.5000   0.0000   0.0000"; }); }, Code::DegenerateTriangles, 15, 0},
      {"msk_trailing", Format::Msk, [] { return MskWith([](Lines& l) { l.push_back("MSKVersion4"); }); }, Code::TrailingData, 22, 0},
      {"msk_bad_material", Format::Msk, [] { return MskWith([](Lines& l) { l[15] = "Material 0.0000 0.5000 40000000 0 10101"; }); }, Code::BadLine, 16, 0},
      {"msk_max_index", Format::Msk, [] { return MskWith([](Lines& l) { l[13] = "MaxObjIndex: 1"; }); }, Code::IndexOutOfRange, 14, 0},
      {"msk_name_mismatch", Format::Msk, [] {
         // Adds a second sub-object that refers to the same max object, index 0, under another
         // node name. The object count is raised to 2 so that the count itself stays right.
         return MskWith([](Lines& l) {
           l[11] = "# Objects: 2";
           // Copies the eight lines from the node name to the face, l[12] to l[19]. A separate
           // copy is needed because a vector may not insert a range of its own elements.
           Lines block(l.begin() + 12, l.begin() + 20);
           block[0] = "NodeName: \"Other\"";
           l.insert(l.begin() + 20, block.begin(), block.end());
         });
       }, Code::NameMismatch, 21, 0},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing test would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs its tests once for each row of Cases(). The plain TESTs further down share the name but not
// this class; the parameterised suite is registered as Table/Damaged, so the two do not clash.
class Damaged : public ::testing::TestWithParam<Case> {};

// Reads the row's bytes once with arrays and once without, and searches all findings for one that
// matches in both code and place. The right code at a wrong place does not count.
TEST_P(Damaged, RaisesItsFindingAtItsPlace) {
  const Case& c = GetParam();
  const std::string bytes = c.make();
  for (bool keep : {true, false}) {
    formats::ReadOptions options;
    options.keepArrays = keep;
    formats::Model m = formats::Read(c.format, bytes, options);
    bool found = false;
    // Gathers each finding as code@place, so that a failure shows what was raised instead.
    std::string seen;
    for (const auto& f : m.findings) {
      seen += std::string(" ") + formats::FindingCodeName(f.code) + "@" + std::to_string(c.format == Format::Mob ? f.offset : f.line);
      if (f.code == c.code && (c.format == Format::Mob ? f.offset == c.offset : f.line == c.line)) found = true;
    }
    EXPECT_TRUE(found) << "expected " << formats::FindingCodeName(c.code) << "@" << (c.format == Format::Mob ? c.offset : c.line)
                       << (keep ? "" : " (arrays dropped)") << "; found:" << seen;
    // A row whose code is only a warning makes no demand on the error count; an error must also be
    // counted, not just listed.
    if (formats::FindingSeverity(c.code) == formats::Severity::Error) {
      EXPECT_GT(m.errors, 0u);
    }
  }
}

// What two readings must agree on: everything but the arrays.
std::string Differences(const formats::Model& a, const formats::Model& b) {
  // Stays empty while the two readings agree, and each failed check appends its label. Callers
  // compare the result with "", so a failure lists every difference at once.
  std::string d;
  auto check = [&](bool same, const std::string& what) {
    if (!same) d += " " + what;
  };
  check(a.fileSize == b.fileSize, "file_size");
  check(a.declaredObjects == b.declaredObjects && a.header == b.header, "declared_objects");
  check(a.errors == b.errors && a.warnings == b.warnings && a.findingsDropped == b.findingsDropped, "finding counts");
  check(a.findings.size() == b.findings.size(), "number of findings");
  // Stops at the shorter list, as the size check above records a difference in length without
  // ending the function.
  for (size_t i = 0; i < std::min(a.findings.size(), b.findings.size()); ++i) {
    const auto &x = a.findings[i], &y = b.findings[i];
    check(x.code == y.code && x.offset == y.offset && x.line == y.line && x.message == y.message,
          "finding " + std::to_string(i) + " (" + x.message + " | " + y.message + ")");
  }
  check(a.meshes.size() == b.meshes.size(), "number of meshes");
  for (size_t i = 0; i < std::min(a.meshes.size(), b.meshes.size()); ++i) {
    const auto &x = a.meshes[i], &y = b.meshes[i];
    // Of the bounds only the empty flag, min.x and max.z are compared, and exactly. A NaN equals
    // nothing, itself included, so the rows with a nan coordinate agree only if no NaN ends up in
    // either of these two values.
    check(x.name == y.name && x.node == y.node && x.offset == y.offset && x.line == y.line && x.vertexCount == y.vertexCount &&
              x.faceCount == y.faceCount && x.texture == y.texture && x.materialFlags == y.materialFlags &&
              x.maxObject == y.maxObject && x.hasUv == y.hasUv && x.hasColour == y.hasColour &&
              x.bounds.empty == y.bounds.empty && x.bounds.min.x == y.bounds.min.x && x.bounds.max.z == y.bounds.max.z,
          "mesh " + std::to_string(i));
  }
  check(a.maxObjects.size() == b.maxObjects.size(), "number of max objects");
  for (size_t i = 0; i < std::min(a.maxObjects.size(), b.maxObjects.size()); ++i)
    check(a.maxObjects[i].name == b.maxObjects[i].name && a.maxObjects[i].triangles == b.maxObjects[i].triangles &&
              a.maxObjects[i].normalCount == b.maxObjects[i].normalCount,
          "max object " + std::to_string(i));
  check(a.nodes == b.nodes && a.subobjectLines == b.subobjectLines && a.textureFiles == b.textureFiles &&
            a.leakReport == b.leakReport && a.offsetTable == b.offsetTable,
        "file fields");
  return d;
}

// A .mob served at most `piece` bytes per read, as a file read in bounded pieces is.
class Pieces final : public formats::RandomAccessInput {
 public:
  // Holds only a view, so the string must outlive this object. The piece size must be above zero,
  // or the copy loop in ReadAt would not advance.
  Pieces(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  uint64_t size() const override { return bytes_.size(); }
  // One call fills all n bytes, in copies of at most piece_ bytes: 10 bytes with a piece of 7 are
  // copied as 7 and then 3. The check on the range makes it a test failure for the reader to ask
  // for bytes past the end.
  bool ReadAt(uint64_t offset, char* out, size_t n) override {
    EXPECT_LE(offset + n, bytes_.size());
    for (size_t done = 0; done < n; done += piece_) std::memcpy(out + done, bytes_.data() + offset + done, std::min(piece_, n - done));
    return true;
  }

 private:
  std::string_view bytes_;
  size_t piece_;
};

// Binary files need random access because their table points to records by offset, so they go
// through Pieces; text goes through Feed in file order and is complete only after Finish. The
// piece size must not be zero.
formats::Model Streamed(Format format, const std::string& bytes, size_t piece, const formats::ReadOptions& options) {
  if (format == Format::Mob) {
    Pieces input(bytes, piece);
    return formats::ReadMob(input, options);
  }
  formats::TextReader reader(format, options, bytes.size());
  // substr shortens the last piece to what is left, so the pieces join up to exactly the whole
  // text.
  for (size_t at = 0; at < bytes.size(); at += piece) reader.Feed(std::string_view(bytes).substr(at, piece));
  return reader.Finish();
}

// Fed in pieces of any size (a CR and its LF apart, a long line cut short),
// a file reads as it reads whole, with or without its arrays.
TEST_P(Damaged, ReadsTheSameWhenItsBytesComeInPieces) {
  // Takes the reading of the whole file as the reference and compares every piece size with it,
  // using the same options on both sides.
  const Case& c = GetParam();
  const std::string bytes = c.make();
  for (bool keep : {true, false}) {
    formats::ReadOptions options;
    options.keepArrays = keep;
    const formats::Model whole = formats::Read(c.format, bytes, options);
    // A piece of 1 parts every CR from its LF. 254 and 256 lie on either side of the 255
    // characters at which a long line is split, which matters for the 300-character line of
    // mot_long_line. One more than the file size feeds it all at once.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{254}, size_t{256}, bytes.size() + 1})
      EXPECT_EQ(Differences(whole, Streamed(c.format, bytes, piece, options)), "") << "pieces of " << piece << (keep ? "" : ", no arrays");
  }
}

// Counting only follows the same structure: the same sub-objects and max
// objects with the same counts, and of the findings only those about
// structure, in the same order.
class CountsOnly : public ::testing::TestWithParam<Case> {};

// Compares a counting pass with a full reading of the same bytes. Sub-objects must agree one by
// one, and the findings must be a subsequence of the full ones.
TEST_P(CountsOnly, FollowTheSameStructure) {
  const Case& c = GetParam();
  const std::string bytes = c.make();
  const formats::Model full = formats::Read(c.format, bytes);
  formats::ReadOptions counts;
  counts.countsOnly = true;
  // The first round tells the reader the file size and feeds 5 bytes at a time; the second leaves
  // the size unknown and feeds everything in one piece.
  for (const auto& [size, piece] : {std::pair{std::optional<uint64_t>(bytes.size()), size_t{5}},
                                    std::pair{std::optional<uint64_t>(), bytes.size()}}) {
    formats::TextReader reader(c.format, counts, size);
    for (size_t at = 0; at < bytes.size(); at += piece) reader.Feed(std::string_view(bytes).substr(at, piece));
    const formats::Model m = reader.Finish();
    // This must be an ASSERT, since the loop below uses the same index in both lists.
    ASSERT_EQ(m.meshes.size(), full.meshes.size());
    for (size_t i = 0; i < m.meshes.size(); ++i) {
      EXPECT_EQ(m.meshes[i].name, full.meshes[i].name);
      EXPECT_EQ(m.meshes[i].node, full.meshes[i].node);
      EXPECT_EQ(m.meshes[i].maxObject, full.meshes[i].maxObject);
      EXPECT_EQ(m.meshes[i].vertexCount, full.meshes[i].vertexCount);
      EXPECT_EQ(m.meshes[i].faceCount, full.meshes[i].faceCount);
      // Nothing may be gathered from the vertex lines: no positions are stored and the bounds stay
      // untouched.
      EXPECT_TRUE(m.meshes[i].positions.empty() && m.meshes[i].bounds.empty);
    }
    EXPECT_EQ(m.nodes, full.nodes);
    // Walks the full findings only forwards. Each counting finding skips ahead to its match and
    // then uses it up, so a swapped order or a finding raised twice fails. If there is no match,
    // next runs to the end and the check after the loop fails.
    size_t next = 0;
    for (const auto& f : m.findings) {
      while (next < full.findings.size() && !(full.findings[next].code == f.code && full.findings[next].offset == f.offset &&
                                              full.findings[next].message == f.message))
        ++next;
      EXPECT_LT(next, full.findings.size()) << formats::FindingCodeName(f.code) << " at line " << f.line << " is no finding of the full reading";
      ++next;
    }
    // True for rows whose damage shows only when the numbers of the data lines are read, which
    // counting does not do. Most bad indices are of this kind, but msk_max_index sits on a
    // MaxObjIndex line, which counting does read. The name is wrapped in a string_view so that its
    // text is compared and not its pointer.
    const bool about_values = c.code == Code::NonFinite || c.code == Code::NormalOutOfRange || c.code == Code::BoundsMismatch ||
                              c.code == Code::DegenerateTriangles ||
                              ((c.code == Code::IndexOutOfRange || c.code == Code::ValuesMissing) && c.format == Format::Mot) ||
                              (c.code == Code::IndexOutOfRange && std::string_view(c.name) != "msk_max_index");
    // Here size tests whether a size was given, not whether it is above zero. Without a size
    // CountTooLarge is not demanded, as in the second round of mot_too_large; if it is raised all
    // the same, the walk above still has to find it in the full reading.
    if (!about_values && (size || c.code != Code::CountTooLarge)) {
      bool found = false;
      for (const auto& f : m.findings) found = found || (f.code == c.code && f.line == c.line);
      EXPECT_TRUE(found) << "structure finding " << formats::FindingCodeName(c.code) << " kept";
    }
  }
}

// The last argument turns the row's name into the test's name, which may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Damaged, ::testing::ValuesIn(Cases()), [](const auto& info) { return std::string(info.param.name); });

// Leaves out the binary rows, because CountsOnly feeds a TextReader, while binary files are read
// through ReadMob.
std::vector<Case> TextCases() {
  std::vector<Case> text;
  for (const Case& c : Cases())
    if (c.format != Format::Mob) text.push_back(c);
  return text;
}
INSTANTIATE_TEST_SUITE_P(Table, CountsOnly, ::testing::ValuesIn(TextCases()), [](const auto& info) { return std::string(info.param.name); });

// The table rests on this: if an untouched fixture raised a finding, a row could pass without its
// damage having been noticed.
TEST(Damaged, FixturesReadClean) {
  for (const auto& [format, bytes] : {std::pair{Format::Mot, fixtures::Join(fixtures::MotLines())}, std::pair{Format::Mob, fixtures::Mob()},
                                      std::pair{Format::Msk, fixtures::Join(fixtures::MskLines())}}) {
    formats::Model m = formats::Read(format, bytes);
    EXPECT_EQ(m.errors + m.warnings, 0u) << formats::FormatName(format);
  }
}

// Every prefix of each fixture reads without a crash, and a cut .mob or a cut
// MSK (before its bounds line, which may lose digits unnoticed) is reported.
TEST(Damaged, EveryPrefixIsReadSafely) {
  for (const auto& [format, bytes] : {std::pair{Format::Mot, fixtures::Join(fixtures::MotLines())}, std::pair{Format::Mob, fixtures::Mob()},
                                      std::pair{Format::Msk, fixtures::Join(fixtures::MskLines())}}) {
    // The length runs from 0 to one byte short of the whole, since the complete file reads clean
    // and would fail the check below.
    for (size_t n = 0; n < bytes.size(); ++n) {
      // A view of the first n bytes is not followed by a terminating zero but by the rest of the
      // fixture, so a reader that runs past its input would find plausible data there.
      formats::Model m = formats::Read(format, std::string_view(bytes.data(), n));
      // A binary file has to report every cut. The MSK fixture has to do so up to the byte before
      // its bounds line starts; n equal to that position is already exempt. Object text is only
      // read and no error is demanded, as a cut through its final CR LF leaves every value in
      // place.
      const bool must_fail = format == Format::Mob || (format == Format::Msk && n < bytes.rfind(";MinMax:"));
      if (must_fail) {
        EXPECT_GT(m.errors, 0u) << formats::FormatName(format) << " cut at " << n;
      }
    }
  }
}

}  // namespace

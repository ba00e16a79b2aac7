// The binary object file: layouts against bytes worked out by hand, every
// truncated length of a small text, and generated texts of every vertex form
// against the plain fgets-and-sscanf reference.
#include <cstring>
#include <string>
#include <vector>

#include "converter_support.h"
#include "generate_mot.h"
#include "reference_reader.h"

namespace {

using namespace mot2mob;

using Bytes = std::vector<uint8_t>;
using convtest::Convert;
using convtest::TextFile;

// The leading blank and semicolon part the remark from the texture name, so a material line with
// nothing before the remark has an empty name.
const std::string kRemark = " ; (falloff[0=full],map1flag,map2blend[0=none],flags,name)\r\n";

// Two sub-objects of one node: the first with texture coordinates, colours,
// 3 vertices and 1 face (a 137-byte record), the second plain, so that it
// starts at an odd offset.
const std::string kBoulder =
    "# Objects: 2\r\n"
    ";Material(Standard) Name(0)(Boulder) MN(moss.tga) Falloff(0.50) Req(   1A) Trans(1)\r\n"
    "NodeName: Boulder_Large_01x\r\n"
    ";TotalObj Verts 4, Faces 1, NTV 3, NCV 3\r\n"
    "SObj: MID 0, Verts 3, Faces 1\r\n"
    ";Material Name(0)(moss.tga) Falloff(0.50) Trans=1 Map1=1 Map2=1\r\n"
    "Material 0.5000 1 0.2500 11 moss.tga" + kRemark +
    "\t    1.00    -2.00     0.50\t0.2500 0.7500\tFF8000\r\n"
    "\t    0.00     4.00    -0.25\t1.0000 0.0000\t00FF00\r\n"
    "\t  256.00     0.75     2.00\t0.5000 1.0000\t0A0B0C\r\n"
    ";MinMax:     0.00    -2.00    -0.25\t  256.00     4.00     2.00\r\n"
    "  0   1   2\r\n"
    "SObj: MID 1, Verts 1, Faces 0\r\n"
    ";Material Name(0)() Falloff(0.00) Trans=2 Map1=0 Map2=0\r\n"
    "Material 0.0000 0 0.0000 2 " + kRemark +
    "\t   -1.50     3.00  1000.25\r\n"
    ";MinMax:    -1.50     3.00  1000.25\t   -1.50     3.00  1000.25\r\n";

// Numbers are little-endian, and the sample values are exact in binary, so no rounding enters the
// comparison. The node name is cut to 15 characters and a zero, and both records carry it. The
// material line's flags are hexadecimal: 11 becomes 0x11. The second texture coordinate v is
// stored as 1 - v, so 0.75 becomes 0.25. Record 0 is a head of 56 bytes, then 36 for positions, 24
// for texture coordinates, 9 for colours and 12 for the face: 137 in all, which puts record 1 at
// 16 + 137 = 153.
const Bytes kBoulderMob = {
    0xAB, 0x00, 0x01, 0xAA,  // version
    0x02, 0x00, 0x00, 0x00,  // object count
    0x10, 0x00, 0x00, 0x00,  // record 0 at 16
    0x99, 0x00, 0x00, 0x00,  // record 1 at 153
    // record 0: "Boulder_Large_0" and its terminating zero
    0x42, 0x6F, 0x75, 0x6C, 0x64, 0x65, 0x72, 0x5F, 0x4C, 0x61, 0x72, 0x67, 0x65, 0x5F, 0x30, 0x00,
    0x06, 0x00, 0x00, 0x00,  // flags: texture coordinates and colours
    0x00, 0x00, 0x00, 0x3F,  // falloff 0.5
    0x00, 0x00, 0x80, 0x3E,  // blend 0.25
    0x11, 0x00, 0x00, 0x00,  // material flags 0x11
    // texture name "moss.tga"
    0x6D, 0x6F, 0x73, 0x73, 0x2E, 0x74, 0x67, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x00,  // NV
    0x01, 0x00, 0x00, 0x00,  // NT
    0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F,  // 1, -2, 0.5
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0x80, 0xBE,  // 0, 4, -0.25
    0x00, 0x00, 0x80, 0x43, 0x00, 0x00, 0x40, 0x3F, 0x00, 0x00, 0x00, 0x40,  // 256, 0.75, 2
    0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x80, 0x3E,  // u 0.25, 1 - 0.75
    0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0x3F,  // u 1, 1 - 0
    0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00,  // u 0.5, 1 - 1
    0xFF, 0x80, 0x00, 0x00, 0xFF, 0x00, 0x0A, 0x0B, 0x0C,  // colours
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // face 0 1 2
    // record 1, at 153
    0x42, 0x6F, 0x75, 0x6C, 0x64, 0x65, 0x72, 0x5F, 0x4C, 0x61, 0x72, 0x67, 0x65, 0x5F, 0x30, 0x00,
    0x00, 0x00, 0x00, 0x00,  // flags: none
    0x00, 0x00, 0x00, 0x00,  // falloff 0
    0x02, 0x00, 0x00, 0x00,  // material flags 2
    0x01, 0x00, 0x00, 0x00,  // NV
    0x00, 0x00, 0x00, 0x00,  // NT
    0x00, 0x00, 0xC0, 0xBF, 0x00, 0x00, 0x40, 0x40, 0x00, 0x10, 0x7A, 0x44,  // -1.5, 3, 1000.25
};

TEST(ConverterMobFile, RecordOf137BytesThenOneAtAnOddOffset) {
  // Checks the hand-written table itself first: 8 bytes of version and count, two 4-byte entries,
  // and the two records.
  ASSERT_EQ(kBoulderMob.size(), 16u + 137u + 48u);
  MobFileResult r;
  EXPECT_EQ(Convert(kBoulder, &r), kBoulderMob);
  EXPECT_EQ(r.parse.status, MOT_PARSE_OK);
  EXPECT_EQ(r.write, MOB_WRITE_OK);
  EXPECT_EQ(r.records, 2u);
}

TEST(ConverterMobFile, SmallLayouts) {
  struct Case {
    const char* what;
    std::string text;
    Bytes mob;
  };
  // The count field gives the records written, while the table has an entry for each sub-object
  // line, so the two can differ: a sub-object line before the header leaves count 0 and one zero
  // entry. The last case has no vertex lines, so its texture flag can only come from the material
  // line. Its record is 36 + 16 = 52 bytes long, and the file 12 + 52 = 64.
  const std::vector<Case> cases = {
      {"an empty text", "", {0xAB, 0x00, 0x01, 0xAA, 0x00, 0x00, 0x00, 0x00}},
      {"a header and no sub-objects", "# Objects: 0\r\n", {0xAB, 0x00, 0x01, 0xAA, 0x00, 0x00, 0x00, 0x00}},
      {"a sub-object line before the header: counted, not parsed, its entry stays 0",
       "SObj: MID 0, Verts 0, Faces 0\r\nMaterial 0 0 0 0 a\r\n# Objects: 0\r\n",
       {0xAB, 0x00, 0x01, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"colours without texture coordinates: the blend follows the falloff",
       "# Objects: 1\r\nNodeName: Pebble\r\nSObj: MID 3, Verts 1, Faces 1\r\n"
       "Material 0.0000 0 0.5000 30 ;" + kRemark + "\t    0.50     0.50     0.50\tFF8000\r\n  0   0   0\r\n",
       {0xAB, 0x00, 0x01, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,
        0x50, 0x65, 0x62, 0x62, 0x6C, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x04, 0x00, 0x00, 0x00,  // flags: colours
        0x00, 0x00, 0x00, 0x00,  // falloff
        0x00, 0x00, 0x00, 0x3F,  // blend 0.5
        0x30, 0x00, 0x00, 0x00,  // material flags
        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x3F,
        0xFF, 0x80, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"texture coordinates, no vertices: the texture name follows the material flags",
       "# Objects: 1\r\nSObj: MID 0, Verts 0, Faces 0\r\nMaterial 0.2500 1 0.0000 1 bark.tga" + kRemark,
       {0xAB, 0x00, 0x01, 0xAA, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x00, 0x00,  // flags: texture coordinates
        0x00, 0x00, 0x80, 0x3E,  // falloff 0.25
        0x01, 0x00, 0x00, 0x00,  // material flags
        0x62, 0x61, 0x72, 0x6B, 0x2E, 0x74, 0x67, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    MobFileResult r;
    EXPECT_EQ(Convert(c.text, &r), c.mob) << c.what;
    EXPECT_EQ(r.parse.status, MOT_PARSE_OK) << c.what;
    EXPECT_EQ(r.write, MOB_WRITE_OK) << c.what;
  }
}

// Puts the number together byte by byte, so it works at odd offsets such as 153. The top byte is
// cast before its shift because a value of 0x80 or more, like the 0xAA of the version, would not
// fit a signed int. The caller makes sure that four bytes exist at the offset.
uint32_t U32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Checks the structure of a binary object file: the table, each record's size
// from its flags and counts, and that the records fill the file exactly.
void ExpectWellFormed(const Bytes& b, const std::string& what) {
  // A failed ASSERT leaves only this function, and the calling test goes on. Each size check
  // stands before the reads that depend on it.
  ASSERT_GE(b.size(), 8u) << what;
  ASSERT_EQ(U32(b, 0), kMobVersion) << what;
  const uint32_t count = U32(b, 4);
  // With no records there is no first offset to show where the table ends, so all that follows the
  // count must be whole zero entries.
  if (count == 0) {
    ASSERT_EQ(b.size() % 4, 0u) << what;
    for (size_t at = 8; at < b.size(); at += 4) ASSERT_EQ(U32(b, at), 0u) << what;
    return;
  }
  ASSERT_GE(b.size(), 12u) << what;
  // The first record follows the table directly, so its offset also gives the table's length: 16
  // means (16 - 8) / 4 = 2 entries. With at least one record it cannot be below 12.
  const uint32_t first = U32(b, 8);
  ASSERT_TRUE(first >= 12 && first % 4 == 0 && first <= b.size()) << what;
  const uint32_t entries = (first - 8) / 4;
  ASSERT_LE(count, entries) << what;
  size_t at = first;
  for (uint32_t k = 0; k < entries; ++k) {
    const uint32_t entry = U32(b, 8 + 4 * k);
    // Entries past the count belong to sub-object lines that gave no record, and they must stay
    // zero.
    if (k >= count) {
      ASSERT_EQ(entry, 0u) << what << " entry " << k;
      continue;
    }
    // The running offset is the end of the previous record, so equality rules out gaps and
    // overlaps.
    ASSERT_EQ(entry, at) << what << " record " << k;
    // The shortest head is 36 bytes: 16 of node name, then flags, falloff, material flags, NV and
    // NT at 4 each.
    ASSERT_LE(at + 36, b.size()) << what;
    // The last byte of the node name field must be zero, however long the name in the text was.
    ASSERT_EQ(b[at + 15], 0) << what;
    const uint32_t flags = U32(b, at + 16);
    ASSERT_EQ(flags & ~6u, 0u) << what;
    // Flag 4 adds the 4-byte blend and flag 2 the 16-byte texture name. With both, the head is 36
    // + 4 + 16 = 56 bytes.
    size_t head = 36 + ((flags & 4) ? 4 : 0) + ((flags & 2) ? 16 : 0);
    ASSERT_LE(at + head, b.size()) << what;
    // NV and NT are the last 8 bytes of the head, so they are found from its end, whichever
    // optional fields come before. They are widened to 64 bits so that the products below cannot
    // wrap.
    const uint64_t nv = U32(b, at + head - 8), nt = U32(b, at + head - 4);
    // A vertex takes 12 bytes, plus 8 with texture coordinates and 3 with colours; a face takes
    // 12.
    at += head + nv * 12 + ((flags & 2) ? nv * 8 : 0) + ((flags & 4) ? nv * 3 : 0) + nt * 12;
    ASSERT_LE(at, b.size()) << what;
  }
  ASSERT_EQ(at, b.size()) << what;
}

// Gives the bytes that the independent reference reader makes of the same text, for comparison
// with those of Convert.
Bytes ReferenceConvert(const std::string& text) {
  TextFile in(text);
  TextFile out("");
  EXPECT_TRUE(reference::Convert(in.f, out.f));
  return convtest::ReadAll(out.f);
}

TEST(ConverterMobFile, EveryTruncatedLengthGivesAValidFile) {
  // Runs from the empty text to the whole one, both included, so cuts fall inside keywords and
  // numbers and between CR and LF. A cut text must still parse without an error and give a
  // complete file, whose bytes must then equal the reference's.
  for (size_t len = 0; len <= kBoulder.size(); ++len) {
    const std::string text = kBoulder.substr(0, len);
    const std::string what = "first " + std::to_string(len) + " bytes";
    MobFileResult r;
    Bytes mob = Convert(text, &r);
    ASSERT_EQ(r.parse.status, MOT_PARSE_OK) << what << ": " << r.parse.message;
    ASSERT_EQ(r.write, MOB_WRITE_OK) << what;
    ExpectWellFormed(mob, what);
    ASSERT_EQ(mob, ReferenceConvert(text)) << what;
  }
}

TEST(ConverterMobFile, ResultCarriesTheHeaderLinesCount) {
  // The smallest sub-object, without vertices or faces.
  const std::string sub = "SObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 a\n";
  const struct {
    const char* what;
    std::string text;
    int64_t declared;
    uint32_t records;
  } cases[] = {
      {"no header line", sub, kMotNoHeader, 0},
      {"empty file", "", kMotNoHeader, 0},
      {"a header declaring what follows", "; x\r\n  # Objects: 2\r\n" + sub + sub, 2, 2},
      {"a cut file", "# Objects: 40\n" + sub, 40, 1},
      {"only the first header line counts", "# Objects: 3\n" + sub + "# Objects: 9\n", 3, 1},
      {"a header in another case is the header, its count unread", "# OBJECTS: 1\n" + sub,
       kMotHeaderCountUnread, 1},
      {"a header without a number", "# Objects:\n", kMotHeaderCountUnread, 0},
      {"a negative count is a count", "# Objects: -4\n", -4, 0},
  };
  // The declared count is only reported and does not steer the conversion: the cut file declares
  // 40 and gives 1 record. Without a header line, sub-objects are not parsed, so the records stay
  // 0. The two named constants tell a missing header from one whose number could not be read.
  for (const auto& c : cases) {
    MobFileResult r;
    Convert(c.text, &r);
    EXPECT_EQ(r.parse.status, MOT_PARSE_OK) << c.what;
    EXPECT_EQ(r.declaredObjects, c.declared) << c.what;
    EXPECT_EQ(r.records, c.records) << c.what;
  }
}

TEST(ConverterMobFile, ManyRecordsEachFindTheirTableEntry) {
  // More records than the writer patches in one run of table entries.
  const uint32_t n = 40000;
  std::string text = "# Objects: 40000\n";
  for (uint32_t k = 0; k < n; ++k) text += "SObj: MID 0, Verts 0, Faces 0\nMaterial 0 0 0 0 a\n";
  MobFileResult r;
  Bytes mob = Convert(text, &r);
  ASSERT_EQ(r.write, MOB_WRITE_OK);
  // 8 bytes of version and count, 4 per entry and 36 per record make 1,600,008. This has to hold
  // before the entries are read, as U32 does no range check of its own.
  ASSERT_EQ(mob.size(), 8 + 4 * n + 36 * n);
  EXPECT_EQ(U32(mob, 4), n);
  // Every record is 36 bytes: entry k is 8 + 4n + 36k.
  for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(U32(mob, 8 + 4 * k), 8 + 4 * n + 36 * k) << "entry " << k;
}

TEST(ConverterMobFile, BundledExampleConverts) {
  // examples/rock.mot: two sub-objects of node Rock01, the first with texture
  // coordinates and colours (4 vertices, 2 faces: 56 + 48 + 32 + 12 + 24 =
  // 172 bytes), the second with colours only (40 + 48 + 12 + 24 = 124 bytes).
  std::FILE* f = std::fopen(MOT_EXAMPLES_DIR "/rock.mot", "rb");
  ASSERT_NE(f, nullptr);
  const Bytes text_bytes = convtest::ReadAll(f);
  std::fclose(f);
  MobFileResult r;
  const Bytes mob = Convert(std::string(text_bytes.begin(), text_bytes.end()), &r);
  ASSERT_EQ(r.parse.status, MOT_PARSE_OK);
  // The ASSERT also guards the fixed offsets used below, since a failure inside ExpectWellFormed
  // would not stop this test.
  ASSERT_EQ(mob.size(), 16u + 172u + 124u);
  ExpectWellFormed(mob, "rock.mot");
  EXPECT_EQ(U32(mob, 8), 16u);
  EXPECT_EQ(U32(mob, 12), 16u + 172u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mob[16])), "Rock01");
  // In a record with both flags, the flags are at 16, the falloff at 20, the blend at 24, the
  // material flags at 28 and the texture name at 32.
  EXPECT_EQ(U32(mob, 16 + 16), 6u);           // texture coordinates and colours
  EXPECT_EQ(U32(mob, 16 + 24), 0x3F000000u);  // blend 0.5
  EXPECT_EQ(U32(mob, 16 + 28), 0x11u);        // material flags
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&mob[16 + 32])), "rock_diffuse");
  // The second record starts at 16 + 172 = 188. Its colours bring the blend field with them, so
  // its material flags are at 28 too; without the blend they would be at 24.
  EXPECT_EQ(U32(mob, 188 + 16), 4u);          // colours only
  EXPECT_EQ(U32(mob, 188 + 28), 0x10u);
}

TEST(ConverterMobFile, GeneratedTextsOfEveryFormMatchTheReference) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    TextFile text("");
    generate::Options options;
    options.targetBytes = 150000;
    options.seed = seed;
    options.maxVertices = 40;
    // Seed 2 gives the text LF line ends, the other two CR LF.
    options.crlf = seed != 2;
    const uint64_t subobjects = generate::GenerateObjectText(text.f, options);
    std::rewind(text.f);
    const Bytes bytes = convtest::ReadAll(text.f);
    const std::string s(bytes.begin(), bytes.end());
    MobFileResult r;
    Bytes mob = Convert(s, &r);
    ASSERT_EQ(r.parse.status, MOT_PARSE_OK) << r.parse.message;
    // The generator returns how many sub-objects it wrote, a count that does not depend on either
    // reader.
    EXPECT_EQ(r.records, subobjects);
    ExpectWellFormed(mob, "seed " + std::to_string(seed));
    EXPECT_TRUE(mob == ReferenceConvert(s)) << "seed " << seed;
  }
}

}  // namespace

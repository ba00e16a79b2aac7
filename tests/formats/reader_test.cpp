// What the readers take from small valid files, worked out from the layouts.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "formats/formats.h"

namespace {

using formats::Model;

void ExpectClean(const Model& m) {
  EXPECT_EQ(m.errors, 0u);
  EXPECT_EQ(m.warnings, 0u);
  for (const auto& f : m.findings) ADD_FAILURE() << formats::FindingCodeName(f.code) << " line " << f.line << ": " << f.message;
}

TEST(FormatReaders, ObjectTextValuesAsTheConverterTakesThem) {
  for (const char* end : {"\r\n", "\n"}) {
    Model m = formats::ReadMot(fixtures::Join(fixtures::MotLines(), end));
    ExpectClean(m);
    ASSERT_EQ(m.meshes.size(), 1u);
    const auto& s = m.meshes[0];
    EXPECT_EQ(s.name, "Rock");
    EXPECT_EQ(s.texture, "moss");
    EXPECT_EQ(s.line, 3u);
    EXPECT_EQ(s.materialFlags, 0x11u);
    EXPECT_FLOAT_EQ(s.falloff, 0.25f);
    EXPECT_FLOAT_EQ(s.blend, 0.5f);
    EXPECT_TRUE(s.hasUv && s.hasColour && !s.hasNormals);
    ASSERT_EQ(s.positions.size(), 3u);
    EXPECT_FLOAT_EQ(s.positions[2].y, 1.0f);
    EXPECT_FLOAT_EQ(s.positions[2].z, 2.0f);
    // v is stored as 1 - v, as in the binary file.
    EXPECT_FLOAT_EQ(s.uv[1].u, 1.0f);
    EXPECT_FLOAT_EQ(s.uv[1].v, 0.75f);
    EXPECT_EQ(s.colour[0], 0x7A6A58u);
    EXPECT_EQ(s.indices, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_FLOAT_EQ(s.bounds.max.z, 2.0f);
  }
}

TEST(FormatReaders, ObjectTextCarriesNamesAndMaterialsAndSplitsLongLines) {
  // Two sub-objects after one node name both carry it; the second material
  // line has no name and keeps the first one's; a node name is one word.
  std::string text =
      "# Objects: 2\n"
      "NodeName: Big Rock\n"
      "SObj: MID 0, Verts 1, Faces 0\n"
      "Material 0.0000 0 0.0000 0 stone\n"
      "\t1.5 2.5 3.5\n"
      "SObj: MID 1, Verts 1, Faces 0\n"
      "Material 0.0000 0 0.2500 0\n"
      "\t1 2 3\tFF8000\n";
  Model m = formats::ReadMot(text);
  ASSERT_EQ(m.meshes.size(), 2u);
  EXPECT_EQ(m.meshes[0].name, "Big");
  EXPECT_EQ(m.meshes[1].name, "Big");
  EXPECT_EQ(m.meshes[1].texture, "stone");
  EXPECT_EQ(m.meshes[1].colour[0], 0xFF8000u);
  EXPECT_FALSE(m.meshes[0].hasColour);
  // The material line without a name is reported, nothing else.
  ASSERT_EQ(m.findings.size(), 1u);
  EXPECT_EQ(m.findings[0].code, formats::Code::ValuesMissing);
  EXPECT_EQ(m.findings[0].line, 7u);

  // A line of exactly 255 characters is followed by an empty data line: as a
  // vertex line the empty piece supplies no values.
  std::string vertex = "\t1 2 3";
  vertex += std::string(255 - vertex.size(), ' ');
  Model cut = formats::ReadMot("# Objects: 1\nNodeName: A\nSObj: MID 0, Verts 2, Faces 0\nMaterial 0 0 0 0 x\n" + vertex + "\n");
  ASSERT_EQ(cut.meshes.size(), 1u);
  EXPECT_EQ(cut.meshes[0].positions.size(), 2u);
  EXPECT_FLOAT_EQ(cut.meshes[0].positions[1].x, 0.0f);
}

TEST(FormatReaders, BinaryObjectValues) {
  Model m = formats::ReadMob(fixtures::Mob());
  ExpectClean(m);
  EXPECT_EQ(m.version, 0xAA0100ABu);
  EXPECT_EQ(m.offsetTable, (std::vector<uint32_t>{12}));
  ASSERT_EQ(m.meshes.size(), 1u);
  const auto& s = m.meshes[0];
  EXPECT_EQ(s.name, "Rock");
  EXPECT_EQ(s.texture, "moss");
  EXPECT_EQ(s.recordFlags, 6u);
  EXPECT_FLOAT_EQ(s.blend, 0.5f);
  EXPECT_EQ(s.materialFlags, 0x11u);
  EXPECT_FLOAT_EQ(s.uv[1].v, 0.75f);
  EXPECT_EQ(s.colour[2], 0x9E8D77u);
  EXPECT_EQ(s.indices, (std::vector<uint32_t>{0, 1, 2}));
  // A record without texture coordinates or colours has neither field.
  fixtures::Bytes plain;
  plain.U32(0xAA0100AB).U32(1).U32(12).Name("P").U32(0).F32(0).U32(0).U32(1).U32(0).F32(1).F32(2).F32(3);
  Model p = formats::ReadMob(plain.b);
  ExpectClean(p);
  ASSERT_EQ(p.meshes.size(), 1u);
  EXPECT_FLOAT_EQ(p.meshes[0].positions[0].z, 3.0f);
  EXPECT_TRUE(p.meshes[0].texture.empty());
}

TEST(FormatReaders, MskValues) {
  Model m = formats::ReadMsk(fixtures::Join(fixtures::MskLines()));
  ExpectClean(m);
  ASSERT_EQ(m.maxObjects.size(), 1u);
  EXPECT_EQ(m.maxObjects[0].name, "Tri");
  EXPECT_EQ(m.maxObjects[0].normalCount, 1u);
  EXPECT_EQ(m.maxObjects[0].triangles, 1u);
  ASSERT_EQ(m.normals.size(), 1u);
  EXPECT_EQ(m.normals[0].faces, (std::vector<uint32_t>{0}));
  ASSERT_EQ(m.meshes.size(), 1u);
  const auto& s = m.meshes[0];
  EXPECT_EQ(s.texture, "moss");
  EXPECT_EQ(s.bumpTexture, "");
  EXPECT_EQ(s.materialFlags, 0x40000000u);
  EXPECT_EQ(s.ambient, 0x10101u);
  EXPECT_FLOAT_EQ(s.power, 25.0f);
  EXPECT_TRUE(s.hasUv && s.hasColour && s.hasNormals);
  EXPECT_EQ(s.vertexRef, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(s.normalRef, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_FLOAT_EQ(s.positions[2].z, 2.0f);
  EXPECT_FLOAT_EQ(s.uv[1].v, 0.25f);  // as written
  EXPECT_EQ(s.colour[0], 0xFF8000u);
  EXPECT_TRUE(m.hasDeclaredBounds);
  EXPECT_FLOAT_EQ(m.declaredBounds.max.z, 2.0f);

  // The leak report follows the bounds line; its entries share one line.
  std::string leaky = fixtures::Join(fixtures::MskLines()) +
                      "Unfreed Memory size 12 at 1A2B from MemAlloc in mskmesh at line 40"
                      "Unfreed Memory size 8 at 1A40 from MemAlloc in tgaread at line 9";
  Model l = formats::ReadMsk(leaky);
  EXPECT_EQ(l.errors, 0u);
  ASSERT_EQ(l.leakReport.size(), 2u);
  EXPECT_EQ(l.leakReport[1], "Unfreed Memory size 8 at 1A40 from MemAlloc in tgaread at line 9");
}

// Block values may be read on several threads, from the whole file or from
// each piece of it as it comes: the model and the findings, in file order,
// are the same as with one thread and the whole file.
TEST(FormatReaders, ObjectTextReadsTheSameOnSeveralThreads) {
  std::string text = "# Objects: 300\r\n";
  for (int s = 0; s < 300; ++s) {
    text += "NodeName: N" + std::to_string(s) + "\r\nSObj: MID 0, Verts 3, Faces 2\r\nMaterial 0 1 0.5 0 t\r\n";
    for (int v = 0; v < 3; ++v)
      text += "\t" + std::to_string(s) + "." + std::to_string(v) + " 1 2\t0.5 0.25\t" + (s % 7 == 3 && v == 1 ? "" : "FF8000") + "\r\n";
    text += s % 11 == 5 ? "0 1 7\r\n" : "0 1 2\r\n";
    text += s % 13 == 4 ? ";MinMax: 0 0 0\t0 0 0\r\n" : "";
    text += "2 1 0\r\n";
  }
  for (bool keep : {true, false}) {
    formats::ReadOptions one, many;
    one.threads = 1;
    many.threads = 4;
    one.keepArrays = many.keepArrays = keep;
    const Model a = formats::ReadMot(text, one);
    ASSERT_GT(a.findings.size(), 40u);
    ASSERT_EQ(a.meshes.size(), 300u);
    for (size_t piece : {size_t{0}, text.size(), size_t{4096}, size_t{333}}) {
      SCOPED_TRACE(piece ? "fed in pieces of " + std::to_string(piece) : std::string("whole"));
      formats::TextReader streamed(formats::Format::Mot, many, text.size());
      for (size_t at = 0; piece && at < text.size(); at += piece) streamed.Feed(std::string_view(text).substr(at, piece));
      const Model b = piece ? streamed.Finish() : formats::ReadMot(text, many);
      EXPECT_EQ(a.errors, b.errors);
      ASSERT_EQ(a.findings.size(), b.findings.size());
      for (size_t i = 0; i < a.findings.size(); ++i) {
        EXPECT_EQ(a.findings[i].code, b.findings[i].code) << i;
        EXPECT_EQ(a.findings[i].line, b.findings[i].line) << i;
        EXPECT_EQ(a.findings[i].message, b.findings[i].message) << i;
        if (i) {
          EXPECT_LE(a.findings[i - 1].offset, a.findings[i].offset) << "findings in file order";
        }
      }
      ASSERT_EQ(b.meshes.size(), 300u);
      for (size_t m = 0; m < 300; ++m) {
        EXPECT_EQ(a.meshes[m].name, b.meshes[m].name);
        EXPECT_EQ(a.meshes[m].indices, b.meshes[m].indices);
        EXPECT_EQ(a.meshes[m].colour, b.meshes[m].colour);
        EXPECT_EQ(a.meshes[m].bounds.max.x, b.meshes[m].bounds.max.x);
        ASSERT_EQ(a.meshes[m].positions.size(), keep ? 3u : 0u);
        ASSERT_EQ(b.meshes[m].positions.size(), keep ? 3u : 0u);
      }
    }
  }
}

// Streamed without arrays, an MSK file's max-object vertices beyond the share
// kept in memory go to a temporary file and are read back from it for the
// sub-objects that refer to them: the bounds are those of the vertices
// referred to, wherever they lie.
TEST(FormatReaders, MskVerticesBeyondMemoryAreFoundAgain) {
  const int n = 1200000;  // more than the 16 pages of 65536 vertices kept in memory
  const int refs[] = {5, 700000, n - 1};
  std::string text = "MSKVersion4\r\nNumMaxObjects: 1\r\nMaxObjVCount: " + std::to_string(n) + "\r\n";
  text.reserve(static_cast<size_t>(n) * 9 + 4096);
  for (int i = 0; i < n; ++i)
    text += i == refs[0] ? "\t-3 4 5\r\n" : i == refs[1] ? "\t7 -8 9\r\n" : i == refs[2] ? "\t1 2 -6\r\n" : "\t0 0 0\r\n";
  text += "MaxObjNCount: 0\r\nMaxObjNFCount: 0\r\n# Objects: 1\r\nNodeName: \"Far\"\r\nMaxObjIndex: 0\r\nSObj: Verts 3, Faces 1\r\n"
          "Material 0.0000 0.0000 0 0 0 0 0 0.0000 \"\" \"\" ; (remark)\r\n";
  for (int r : refs) text += "\t" + std::to_string(r) + "\t0.0000\t0.0000; (global vertex index, u, v)\r\n";
  text += "  0   1   2 ; (local vertex indices: 1, 2, 3)\r\n;MinMax: -3.00 -8.00 -6.00\t7.00 4.00 9.00\r\n";
  // The scratch file from the default maker, from the caller's, and none at
  // all (every vertex then stays in memory).
  int made = 0;
  const std::vector<std::pair<const char*, std::function<std::FILE*()>>> makers = {
      {"std::tmpfile", {}},
      {"the caller's", [&made] { return ++made, std::tmpfile(); }},
      {"none", [] { return static_cast<std::FILE*>(nullptr); }},
  };
  for (const auto& [name, maker] : makers) {
    SCOPED_TRACE(name);
    formats::ReadOptions streamed;
    streamed.keepArrays = false;
    streamed.scratchFile = maker;
    formats::TextReader reader(formats::Format::Msk, streamed, text.size());
    for (size_t at = 0; at < text.size(); at += 1 << 20) reader.Feed(std::string_view(text).substr(at, 1 << 20));
    const Model m = reader.Finish();
    EXPECT_EQ(m.errors + m.warnings, 0u);
    ASSERT_EQ(m.meshes.size(), 1u);
    const formats::Bounds& b = m.meshes[0].bounds;
    EXPECT_EQ(b.min.x, -3.0f);
    EXPECT_EQ(b.min.y, -8.0f);
    EXPECT_EQ(b.min.z, -6.0f);
    EXPECT_EQ(b.max.x, 7.0f);
    EXPECT_EQ(b.max.y, 4.0f);
    EXPECT_EQ(b.max.z, 9.0f);
    EXPECT_TRUE(m.vertices.empty());
  }
  EXPECT_EQ(made, 1) << "the caller's maker makes the one scratch file";
}

TEST(FormatReaders, CountsBeyondTheFileAreRefusedWithoutAllocating) {
  // Huge counts over a tiny file: refused or cut short, never reserved.
  fixtures::Bytes mob;
  mob.U32(0xAA0100AB).U32(0xFFFFFFFF);
  EXPECT_GT(formats::ReadMob(mob.b).errors, 0u);
  EXPECT_GT(formats::ReadMsk("MSKVersion4\nNumMaxObjects: 2000000000\n").errors, 0u);
  auto msk = fixtures::MskLines();
  msk[4] = "MaxObjVCount: 2000000000";
  EXPECT_GT(formats::ReadMsk(fixtures::Join(msk)).errors, 0u);
  Model m = formats::ReadMot("# Objects: 1\nSObj: MID 0, Verts 2000000, Faces 0\nMaterial 0 0 0 0 x\n");
  ASSERT_EQ(m.meshes.size(), 1u);
  EXPECT_EQ(m.meshes[0].positions.size(), 0u);
  EXPECT_GT(m.errors, 0u);
}

}  // namespace

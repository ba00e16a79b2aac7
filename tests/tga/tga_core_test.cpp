// The TGA reader's shared core, driven through a recording test form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/max.h"
#include "platform/hooks.h"
#include "tga/tga.h"
#include "tga_file.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

using tgatest::MakeTga;
using tgatest::TgaLayout;
using Bytes = std::vector<unsigned char>;

// Records what the core asks of its form. The allocator hands out blocks filled
// with 0xAA so that zero-filling is visible; it refuses a zero-byte request (as
// the tracked allocator does) and any request above `refuseAbove`.
struct Recorder {
  std::vector<std::wstring> messages;
  std::vector<int32_t> requests;
  // 1 << 20 is 1048576 bytes, far more than the small images here need, yet low enough that the
  // case asking for 2147319810 bytes is refused without that much memory being reserved.
  int32_t refuseAbove = 1 << 20;
  // A null stream makes RecFallback report that nothing was found. Otherwise the test opens the
  // stream beforehand and hands it to the core through RecFallback.
  FILE* fallbackFile = nullptr;
  std::wstring fallbackPath;
  std::vector<std::wstring> fallbackAsked;
};

// The size is recorded before it is judged, so a refused request still shows up in `requests`.
// Blocks come from malloc, which is why the tests release the texels with std::free.
void* RecAlloc(int32_t bytes, void* ctx) {
  auto* r = static_cast<Recorder*>(ctx);
  r->requests.push_back(bytes);
  if (bytes <= 0 || bytes > r->refuseAbove) return nullptr;
  void* p = std::malloc(static_cast<size_t>(bytes));
  std::memset(p, 0xAA, static_cast<size_t>(bytes));
  return p;
}
// Stores a copy of the text, so the record stays valid even if the core reuses its message buffer
// after the call.
void RecShow(const wchar_t* text, void* ctx) { static_cast<Recorder*>(ctx)->messages.emplace_back(text); }
// `found` is written only when there is a stream to return. The path put there is the one the core
// quotes after "used" in its warning.
FILE* RecFallback(const wchar_t* name, wchar_t* found, void* ctx) {
  auto* r = static_cast<Recorder*>(ctx);
  r->fallbackAsked.emplace_back(name);
  if (r->fallbackFile) std::wcsncpy(found, r->fallbackPath.c_str(), 255);
  return r->fallbackFile;
}

// The usual form: no fallback, no warning, and a buffer size of 0, which leaves messages uncut.
// The form keeps a pointer to `r`, so the recorder must outlive each read made with it.
tga::TgaForm FormFor(Recorder& r, size_t bufferSize = 0) {
  tga::TgaForm f{};
  f.allocTexels = RecAlloc;
  f.show = RecShow;
  f.fallback = nullptr;
  f.warnOnFallback = false;
  f.openFailedFormat = L"Cannot open %s";
  f.messageBufferSize = bufferSize;
  f.ctx = &r;
  return f;
}

// The starting values are neither a cleared result nor a plausible image, so a reader that leaves
// an output untouched fails the checks instead of passing by luck.
struct Result {
  int width = -7, height = -7;
  unsigned char* texels = reinterpret_cast<unsigned char*>(1);
  // Reads width x height x 3 bytes through `texels`, so call it only after a read that set all
  // three outputs. The starting pointer value 1 is not null and must not be dereferenced.
  Bytes data() const {
    return texels ? Bytes(texels, texels + static_cast<size_t>(width) * height * 3) : Bytes();
  }
};

class TgaCore : public ::testing::Test {
 protected:

  // Returns the wide path the reader expects. Loops pass the same file name again and again, so
  // each call has to replace the previous content.
  std::wstring Put(const std::string& file, const Bytes& bytes) {
    auto p = dir / file;
    test_support::WriteFile(p, bytes);
    return platform::FromUtf8(p.string());
  }
  // The caller owns the returned texels and frees them with std::free when the read succeeds.
  Result Read(const tga::TgaForm& form, const std::wstring& name) {
    Result r;
    tga::ReadTgaWith(form, name.c_str(), &r.width, &r.height, &r.texels);
    return r;
  }
  void ExpectCleared(Result& r) {
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.height, 0);
    EXPECT_EQ(r.texels, nullptr);
  }
  test_support::TempDir tmp{"tga-core"};
  // Initialised from `tmp`, so it must stay declared after it: members are built in declaration
  // order.
  const std::filesystem::path dir = tmp.path();
};

// The high digit tells the texel and the low digit the channel, so swapped rows, texels or
// channels each give a different byte sequence.
const Bytes kTexels2x2 = {0x01, 0x02, 0x03, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33};

// Images the reader accepts: whatever precedes the texels, exactly the texel
// bytes come back, in file order.
TEST_F(TgaCore, AcceptedLayoutsDeliverTheStoredTexels) {
  struct Case {
    const char* what;
    TgaLayout layout;
    Bytes tail;
  };
  TgaLayout base;
  base.width = 2, base.height = 2;
  // Edits a copy of `base`, so no case inherits the changes of another.
  auto with = [&](auto edit) {
    TgaLayout s = base;
    edit(s);
    return s;
  };
  // The ID and map bytes are 0xE1 and 0xC3, values absent from the texels, so skipping too few
  // bytes shows up in the result. Entry sizes round up to whole bytes: 15 bits take (15 + 7) / 8 =
  // 2 bytes, so three entries take 6. With map type 0 no map bytes are written, and a reader that
  // skipped 9 anyway would lose the first three texels.
  const Case cases[] = {
      {"plain", base, {}},
      {"5-byte image ID", with([](TgaLayout& s) { s.idLength = 5; }), {}},
      {"colour map 3 x 24 bits (9 bytes)",
       with([](TgaLayout& s) { s.colourMapType = 1, s.colourMapLength = 3, s.colourMapEntryBits = 24; }), {}},
      {"colour map 3 x 16 bits (6 bytes)",
       with([](TgaLayout& s) { s.colourMapType = 1, s.colourMapLength = 3, s.colourMapEntryBits = 16; }), {}},
      {"colour map 3 x 15 bits (6 bytes)",
       with([](TgaLayout& s) { s.colourMapType = 1, s.colourMapLength = 3, s.colourMapEntryBits = 15; }), {}},
      {"colour map 3 x 32 bits (12 bytes) and an ID",
       with([](TgaLayout& s) { s.idLength = 2, s.colourMapType = 1, s.colourMapLength = 3, s.colourMapEntryBits = 32; }),
       {}},
      {"colour-map fields ignored when the type is 0",
       with([](TgaLayout& s) { s.colourMapLength = 3, s.colourMapEntryBits = 24; }), {}},
      {"top-left origin: rows as stored", with([](TgaLayout& s) { s.descriptor = 0x20; }), {}},
      {"TGA 2.0 footer", base, tgatest::Footer()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    Bytes body = kTexels2x2;
    body.insert(body.end(), c.tail.begin(), c.tail.end());
    Result r = Read(FormFor(rec), Put("ok.tga", MakeTga(c.layout, body)));
    EXPECT_TRUE(rec.messages.empty());
    // One request of 2 x 2 x 3 = 12 bytes: neither the ID, the map nor the footer may add to it.
    EXPECT_EQ(rec.requests, std::vector<int32_t>{12});
    EXPECT_EQ(r.width, 2);
    EXPECT_EQ(r.height, 2);
    EXPECT_EQ(r.data(), kTexels2x2);
    std::free(r.texels);
  }
}

// 3 x 1 and 1 x 3 need the same 9 bytes, so only the separate width and height checks can notice
// the two being exchanged.
TEST_F(TgaCore, NonRectangularImageKeepsWidthAndHeightApart) {
  TgaLayout s;
  s.width = 3, s.height = 1;
  Bytes body = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  Recorder rec;
  Result r = Read(FormFor(rec), Put("3x1.tga", MakeTga(s, body)));
  EXPECT_EQ(r.width, 3);
  EXPECT_EQ(r.height, 1);
  EXPECT_EQ(r.data(), body);
  std::free(r.texels);
}

// Every refusal: one message, nothing allocated unless the size check was
// reached, all outputs cleared.
TEST_F(TgaCore, RefusedImagesShowOneMessageAndClearTheOutputs) {
  struct Case {
    const char* what;
    TgaLayout layout;
    const wchar_t* format;  // "%s" is the file name
    std::vector<int32_t> requests;
  };
  // The colour-map type stays 0 even for image type 1, so these files differ only in the header
  // fields passed here.
  auto layout = [](uint8_t type, uint8_t depth, uint16_t w, uint16_t h) {
    TgaLayout s;
    s.imageType = type, s.pixelDepth = depth, s.width = w, s.height = h;
    return s;
  };
  // The image type is judged before the depth: the 8-bit colour-mapped and grey cases expect the
  // type message, not the one about 24bpp. A zero side gives 0 x 5 x 3 = 0 bytes, which is still
  // requested and then refused by RecAlloc. A count that does not fit is reported as -1.
  const Case cases[] = {
      {"run-length true colour", layout(10, 24, 2, 2), L"Only support TRUECOLOR, failed TGA %s\n", {}},
      {"colour-mapped", layout(1, 8, 2, 2), L"Only support TRUECOLOR, failed TGA %s\n", {}},
      {"grey-scale", layout(3, 8, 2, 2), L"Only support TRUECOLOR, failed TGA %s\n", {}},
      {"no image data", layout(0, 24, 2, 2), L"Only support TRUECOLOR, failed TGA %s\n", {}},
      {"32 bpp", layout(2, 32, 2, 2), L"Only support 24bpp, not 32bpp, failed TGA %s\n", {}},
      {"16 bpp", layout(2, 16, 2, 2), L"Only support 24bpp, not 16bpp, failed TGA %s\n", {}},
      {"width 0", layout(2, 24, 0, 5), L"No memory 0 for texture %s", {0}},
      {"height 0", layout(2, 24, 5, 0), L"No memory 0 for texture %s", {0}},
      // 65535 x 10922 x 3 = 2147319810 fits a signed 32-bit count: asked for, refused here.
      {"largest count that fits", layout(2, 24, 65535, 10922), L"No memory 2147319810 for texture %s", {2147319810}},
      // 65535 x 10923 x 3 = 2147516415 does not fit: refused before any request.
      {"first count that does not fit", layout(2, 24, 65535, 10923), L"No memory -1 for texture %s", {}},
      {"65535 x 65535", layout(2, 24, 65535, 65535), L"No memory -1 for texture %s", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    // Every case carries the same 12 body bytes, even where the header promises about 2 GB,
    // because the refusal has to come before the texels matter.
    std::wstring name = Put("bad.tga", MakeTga(c.layout, kTexels2x2));
    Result r = Read(FormFor(rec), name);
    WStr expected;
    expected.printf(c.format, name.c_str());
    EXPECT_EQ(rec.messages, std::vector<std::wstring>{expected.str()});
    EXPECT_EQ(rec.requests, c.requests);
    ExpectCleared(r);
  }
}

TEST_F(TgaCore, FileShorterThanTheHeaderFailsTheImageTypeCheck) {
  TgaLayout s;
  s.width = 1, s.height = 1;
  Bytes full = MakeTga(s, {1, 2, 3});
  // From 3 bytes on, the file does hold the valid image type 2, yet the type message is still
  // expected: a partial header must not be used for the fields that did arrive.
  for (size_t len = 0; len < 18; ++len) {
    SCOPED_TRACE(len);
    Recorder rec;
    std::wstring name = Put("short.tga", Bytes(full.begin(), full.begin() + static_cast<long>(len)));
    Result r = Read(FormFor(rec), name);
    EXPECT_EQ(rec.messages, std::vector<std::wstring>{L"Only support TRUECOLOR, failed TGA " + name + L"\n"});
    EXPECT_TRUE(rec.requests.empty());
    ExpectCleared(r);
  }
}

// Cut anywhere after the header (inside the ID, the colour map or the texels),
// the image is still delivered at its full size, the missing bytes zero.
TEST_F(TgaCore, FileShorterThanItsHeaderPromisesIsZeroFilled) {
  TgaLayout s;
  s.width = 2, s.height = 2, s.idLength = 2, s.colourMapType = 1, s.colourMapLength = 1, s.colourMapEntryBits = 24;
  Bytes full = MakeTga(s, kTexels2x2);
  // 18 header bytes, 2 of ID and one 3-byte map entry put the first texel at offset 23, and the
  // whole file is 35 bytes long.
  const size_t texelStart = 18 + 2 + 3;
  // The upper bound is included, so the last round reads the uncut file.
  for (size_t len = 18; len <= full.size(); ++len) {
    SCOPED_TRACE(len);
    Recorder rec;
    Result r = Read(FormFor(rec), Put("cut.tga", Bytes(full.begin(), full.begin() + static_cast<long>(len))));
    Bytes expected(12, 0);
    // At len = 25 only offsets 23 and 24 are texels, giving 01 02 and ten zeros. Up to len = 23
    // the loop does not run and all 12 bytes are zero.
    for (size_t i = texelStart; i < len; ++i) expected[i - texelStart] = full[i];
    EXPECT_TRUE(rec.messages.empty());
    // Fatal checks, because data() below uses both sizes to decide how much memory to read.
    ASSERT_EQ(r.width, 2);
    ASSERT_EQ(r.height, 2);
    EXPECT_EQ(r.data(), expected);
    std::free(r.texels);
  }
}

TEST_F(TgaCore, MissingFileUsesTheFormsMessageAndFallback) {
  const std::wstring missing = platform::FromUtf8((dir / "missing.tga").string());
  {
    SCOPED_TRACE("no fallback");
    Recorder rec;
    Result r = Read(FormFor(rec), missing);
    EXPECT_EQ(rec.messages, std::vector<std::wstring>{L"Cannot open " + missing});
    ExpectCleared(r);
  }
  {
    SCOPED_TRACE("fallback finds nothing");
    Recorder rec;
    tga::TgaForm f = FormFor(rec);
    f.fallback = RecFallback;
    // Warning is switched on although nothing will be found, to show that the warning depends on a
    // found file and the open failure is reported instead.
    f.warnOnFallback = true;
    Result r = Read(f, missing);
    EXPECT_EQ(rec.fallbackAsked, std::vector<std::wstring>{missing});
    EXPECT_EQ(rec.messages, std::vector<std::wstring>{L"Cannot open " + missing});
    ExpectCleared(r);
  }
  TgaLayout s;
  s.width = 2, s.height = 2;
  const std::wstring other = Put("other.tga", MakeTga(s, kTexels2x2));
  for (bool warn : {true, false}) {
    SCOPED_TRACE(warn ? "fallback found, warning" : "fallback found, quiet");
    Recorder rec;
    rec.fallbackPath = other;
    // Opened afresh in each round, since a read uses the stream up.
    rec.fallbackFile = std::fopen(platform::ToUtf8(other).c_str(), "rb");
    ASSERT_NE(rec.fallbackFile, nullptr);
    tga::TgaForm f = FormFor(rec);
    f.fallback = RecFallback;
    f.warnOnFallback = warn;
    Result r = Read(f, missing);
    std::vector<std::wstring> expected;
    if (warn) expected.push_back(L"Warning, TGA file " + missing + L" not found, used " + other);
    EXPECT_EQ(rec.messages, expected);
    EXPECT_EQ(r.data(), kTexels2x2);
    std::free(r.texels);
  }
}

// A fixed message buffer cuts the message to its size less the terminator; the
// unbounded form keeps it whole.
TEST_F(TgaCore, LongNamesAreCutToTheMessageBuffer) {
  const std::wstring name = L"/nonexistent/" + std::wstring(400, L'n') + L".tga";
  const std::wstring whole = L"Cannot open " + name;
  // The whole message is 12 + 417 = 429 characters, so every non-zero size cuts it. Size 256 keeps
  // 255 characters, 13 keeps just "Cannot open " without any of the name, and 1 leaves an empty
  // message that must still be shown.
  for (size_t size : {size_t{0}, size_t{256}, size_t{13}, size_t{1}}) {
    SCOPED_TRACE(size);
    Recorder rec;
    Read(FormFor(rec, size), name);
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0], size == 0 ? whole : whole.substr(0, size - 1));
  }
}

TEST_F(TgaCore, DirectoryOrNullOutputsAreHandled) {
  Recorder rec;
  // On Linux a directory can be opened for reading but yields no bytes, so it ends like an empty
  // file, with the type message rather than "Cannot open".
  const std::wstring asDir = platform::FromUtf8(dir.string());
  Result r = Read(FormFor(rec), asDir);
  EXPECT_EQ(rec.messages, std::vector<std::wstring>{L"Only support TRUECOLOR, failed TGA " + asDir + L"\n"});
  ExpectCleared(r);

  TgaLayout s;
  s.width = 2, s.height = 2;
  std::wstring ok = Put("ok.tga", MakeTga(s, kTexels2x2));
  int w = 5;
  unsigned char* t = reinterpret_cast<unsigned char*>(1);
  Recorder quiet;
  // With the height output null, the valid file is not loaded: the two remaining outputs are
  // cleared from their non-zero starting values and no memory is requested, so there is nothing to
  // free.
  tga::ReadTgaWith(FormFor(quiet), ok.c_str(), &w, nullptr, &t);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(quiet.requests.empty());
}

}  // namespace

/*
 * Decodes an image in memory to four bytes per texel with stb_image, after checks that stop bad
 * input early. Decode rejects input too long for an int, then TGA data that ends early, then
 * dimensions over the limit, and only then has the pixels decoded. Size reads the header alone,
 * without the TGA and texel checks, so Decode may still refuse an image that Size measured.
 */
#include "image/decode.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <stb/stb_image.h>

namespace image {

namespace {

// Goes through unsigned char so that bytes above 0x7F stay positive. The index is not checked;
// callers keep it within the data.
auto U8(std::string_view b, size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); }

bool StartsWith(std::string_view b, std::string_view magic) { return b.substr(0, magic.size()) == magic; }

// A TGA has no signature: a file that is none of the formats that have one and
// whose header names a TGA image type is taken as one.
bool LooksLikeTga(std::string_view b) {
  // 18 bytes is the full TGA header; TgaCutShort and the descriptor test in Decode rely on this
  // check.
  if (b.size() < 18) return false;
  for (std::string_view magic : {std::string_view("\x89PNG", 4), std::string_view("\xff\xd8", 2), std::string_view("BM"),
                                 std::string_view("GIF8"), std::string_view("8BPS"), std::string_view("#?"),
                                 std::string_view("\x53\x80\xf6\x34", 4)})
    if (StartsWith(b, magic)) return false;
  if (b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return false;
  const unsigned type = U8(b, 2);
  // Types 1 to 3 are plain, 9 to 11 their run-length forms; byte 1 tells whether there is a colour
  // map.
  return U8(b, 1) <= 1 && (type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11);
}

// What stb_image lets pass in a TGA: pixel data cut short (it fills the rest
// with black). "" when the data is whole.
std::string TgaCutShort(std::string_view b) {
  const unsigned id = U8(b, 0), mapped = U8(b, 1), type = U8(b, 2);
  // Entry count times bytes per entry, with bits rounded up: 256 entries of 24 bits take 768
  // bytes.
  const size_t map = mapped ? static_cast<size_t>(U8(b, 5) | U8(b, 6) << 8) * ((U8(b, 7) + 7) / 8) : 0;
  const size_t pixels = static_cast<size_t>(U8(b, 12) | U8(b, 13) << 8) * static_cast<size_t>(U8(b, 14) | U8(b, 15) << 8);
  const size_t bpp = (U8(b, 16) + 7) / 8;
  size_t p = 18 + id + map, done = 0;
  // Must come before the division by bpp below.
  if (bpp == 0) return "TGA with 0 bits per pixel";
  if (type < 9) {
    // Without the test on p, the unsigned subtraction would wrap when the header promises more
    // than the file holds. Bytes after the last pixel do no harm, as min caps the count.
    done = p <= b.size() ? std::min(pixels, (b.size() - p) / bpp) : 0;
  } else {
    while (done < pixels && p < b.size()) {
      // The high bit marks a repeated pixel, the low seven bits hold the count less one. At 3
      // bytes per pixel, 0x83 gives 4 pixels from 3 bytes and 0x03 gives 4 from 12.
      const unsigned head = U8(b, p++);
      const size_t run = std::min<size_t>((head & 0x7F) + 1, pixels - done);
      const size_t bytes = head & 0x80 ? bpp : run * bpp;
      // A packet that is not whole adds none of its pixels to the count.
      if (p + bytes > b.size()) break;
      p += bytes;
      done += run;
    }
  }
  if (done < pixels)
    return "TGA pixel data cut short (" + std::to_string(done) + " of " + std::to_string(pixels) + " pixels)";
  return {};
}

struct StbiFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

}  // namespace

std::optional<std::pair<int, int>> Size(std::string_view b, std::string& error) {
  int width = 0, height = 0, channels = 0;
  // stb_image takes the length as an int.
  if (b.size() > static_cast<size_t>(INT32_MAX)) {
    error = "image larger than 2 GiB";
    return std::nullopt;
  }
  if (!stbi_info_from_memory(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), &width,
                             &height, &channels)) {
    error = std::string("cannot read image: ") + stbi_failure_reason();
    return std::nullopt;
  }
  return std::pair{width, height};
}

std::optional<Image> Decode(std::string_view b, std::string& error) {
  if (b.size() > static_cast<size_t>(INT32_MAX)) {
    error = "image larger than 2 GiB";
    return std::nullopt;
  }
  const bool tga = LooksLikeTga(b);
  if (tga) {
    if (std::string e = TgaCutShort(b); !e.empty()) {
      error = e;
      return std::nullopt;
    }
  }
  int width = 0, height = 0, channels = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(b.data());
  // The header is read first so that an oversized image is refused before memory for its pixels is
  // allocated.
  if (!stbi_info_from_memory(bytes, static_cast<int>(b.size()), &width, &height, &channels)) {
    error = std::string("cannot read image: ") + stbi_failure_reason();
    return std::nullopt;
  }
  // Multiplied in 64 bits, as the product can overflow an int. 16384 x 16384 is exactly the limit
  // and passes.
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxTexels) {
    error = "image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is too large";
    return std::nullopt;
  }
  // The final 4 asks for RGBA whatever the file holds; channels receives the file's own count and
  // must not be used to size the buffer.
  std::unique_ptr<unsigned char, StbiFree> pixels(
      stbi_load_from_memory(bytes, static_cast<int>(b.size()), &width, &height, &channels, 4));
  if (!pixels) {
    error = std::string("cannot read image: ") + stbi_failure_reason();
    return std::nullopt;
  }
  Image img;
  img.width = width;
  img.height = height;
  img.rgba.assign(pixels.get(), pixels.get() + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  // Descriptor bit 4: columns stored right to left, which stb_image ignores.
  if (tga && (U8(b, 17) & 0x10)) {
    const size_t row = static_cast<size_t>(width) * 4;
    for (size_t y = 0; y < static_cast<size_t>(height); ++y)
      for (size_t x = 0; x < static_cast<size_t>(width) / 2; ++x)
        for (size_t k = 0; k < 4; ++k) std::swap(img.rgba[y * row + x * 4 + k], img.rgba[y * row + (width - 1 - x) * 4 + k]);
  }
  return img;
}

}  // namespace image

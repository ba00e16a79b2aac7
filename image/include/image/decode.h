// Texture images decoded to RGBA texels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace image {

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;  // top row first
};

// Largest image decoded, in texels.
inline constexpr uint64_t kMaxTexels = uint64_t{1} << 28;

// Any image stb_image reads (JPEG, PNG, BMP, GIF, PSD, HDR, PIC, PNM, TGA of
// every type: colour-mapped, true-colour, grey, plain or run-length); a TGA
// whose pixel data is cut short is refused (stb_image would fill it with
// black), one whose columns are stored right to left is turned (stb_image
// ignores that bit). Nothing and the reason on failure: "cannot read image:
// <stb_image's reason>", "TGA pixel data cut short (N of M pixels)", or a size
// beyond kMaxTexels.
std::optional<Image> Decode(std::string_view bytes, std::string& error);

// The width and height of an image, from its header; nothing and the reason
// when no reader takes it.
std::optional<std::pair<int, int>> Size(std::string_view bytes, std::string& error);

}  // namespace image

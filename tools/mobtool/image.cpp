// TGA in, PNG out: viewers of glTF files show PNG and JPEG only.
#include <cstring>

#include <stb/stb_image_write.h>

#include "mobtool.h"

namespace mobtool {

std::optional<Image> DecodeTga(std::string_view b, std::string& error) {
  auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  if (b.size() < 18) {
    error = "shorter than a TGA header";
    return std::nullopt;
  }
  const unsigned id_length = u8(0), colour_map = u8(1), type = u8(2);
  const unsigned map_length = u8(5) | u8(6) << 8, map_entry_bits = u8(7);
  const int width = static_cast<int>(u8(12) | u8(13) << 8), height = static_cast<int>(u8(14) | u8(15) << 8);
  const unsigned bits = u8(16), descriptor = u8(17);
  const bool rle = type == 10 || type == 11;
  const bool grey = type == 3 || type == 11;
  if (!(type == 2 || type == 3 || type == 10 || type == 11) || colour_map > 1) {
    error = "TGA image type " + std::to_string(type) + " is not true-colour or grey";
    return std::nullopt;
  }
  if ((grey && bits != 8) || (!grey && bits != 24 && bits != 32)) {
    error = "TGA with " + std::to_string(bits) + " bits per pixel is not supported";
    return std::nullopt;
  }
  if (width == 0 || height == 0) {
    error = "TGA of size 0";
    return std::nullopt;
  }
  const size_t bpp = bits / 8;
  size_t p = 18 + id_length + (colour_map ? map_length * ((map_entry_bits + 7) / 8) : 0);
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  Image img;
  img.width = width;
  img.height = height;
  img.rgba.resize(pixels * 4);
  auto put = [&](size_t i, size_t at) {
    unsigned char* d = &img.rgba[i * 4];
    if (grey) {
      d[0] = d[1] = d[2] = static_cast<unsigned char>(b[at]);
      d[3] = 255;
    } else {
      d[0] = static_cast<unsigned char>(b[at + 2]);
      d[1] = static_cast<unsigned char>(b[at + 1]);
      d[2] = static_cast<unsigned char>(b[at]);
      d[3] = bpp == 4 ? static_cast<unsigned char>(b[at + 3]) : 255;
    }
  };
  size_t i = 0;
  while (i < pixels) {
    if (!rle) {
      if (p + bpp > b.size()) break;
      put(i++, p);
      p += bpp;
      continue;
    }
    if (p >= b.size()) break;
    unsigned head = u8(p++);
    size_t run = (head & 0x7F) + 1;
    if (run > pixels - i) run = pixels - i;
    if (head & 0x80) {
      if (p + bpp > b.size()) break;
      for (size_t k = 0; k < run; ++k) put(i++, p);
      p += bpp;
    } else {
      if (p + run * bpp > b.size()) break;
      for (size_t k = 0; k < run; ++k, p += bpp) put(i++, p);
    }
  }
  if (i < pixels) {
    error = "TGA pixel data cut short (" + std::to_string(i) + " of " + std::to_string(pixels) + " pixels)";
    return std::nullopt;
  }
  // Rows are stored bottom first unless descriptor bit 5 says top first; bit 4
  // mirrors the columns.
  const size_t row = static_cast<size_t>(width) * 4;
  if (!(descriptor & 0x20)) {
    std::vector<unsigned char> tmp(row);
    for (int y = 0; y < height / 2; ++y) {
      unsigned char* a = &img.rgba[static_cast<size_t>(y) * row];
      unsigned char* c = &img.rgba[static_cast<size_t>(height - 1 - y) * row];
      std::memcpy(tmp.data(), a, row);
      std::memcpy(a, c, row);
      std::memcpy(c, tmp.data(), row);
    }
  }
  if (descriptor & 0x10) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width / 2; ++x)
        for (int k = 0; k < 4; ++k)
          std::swap(img.rgba[static_cast<size_t>(y) * row + static_cast<size_t>(x) * 4 + static_cast<size_t>(k)],
                    img.rgba[static_cast<size_t>(y) * row + static_cast<size_t>(width - 1 - x) * 4 + static_cast<size_t>(k)]);
  }
  return img;
}

std::string EncodePng(const Image& image) {
  std::string out;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
      },
      &out, image.width, image.height, 4, image.rgba.data(), image.width * 4);
  return out;
}

}  // namespace mobtool

// Images out as PNG: viewers of glTF files show PNG and JPEG only.
#include <stb/stb_image_write.h>

#include "mobtool.h"

namespace mobtool {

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

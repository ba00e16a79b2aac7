// Builds TGA files byte by byte for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tgatest {

struct TgaLayout {
  uint8_t idLength = 0;
  uint8_t colourMapType = 0;
  uint8_t imageType = 2;
  uint16_t colourMapLength = 0;
  uint8_t colourMapEntryBits = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t pixelDepth = 24;
  uint8_t descriptor = 0;
};

// The 18-byte header, then `idLength` bytes of 0xE1, the colour map (when its
// type is non-zero) as colourMapLength x ceil(bits / 8) bytes of 0xC3, then `body`.
inline std::vector<unsigned char> MakeTga(const TgaLayout& s, const std::vector<unsigned char>& body) {
  std::vector<unsigned char> out = {
      s.idLength, s.colourMapType, s.imageType, 0, 0,
      static_cast<unsigned char>(s.colourMapLength & 0xFF), static_cast<unsigned char>(s.colourMapLength >> 8),
      s.colourMapEntryBits, 0, 0, 0, 0,
      static_cast<unsigned char>(s.width & 0xFF), static_cast<unsigned char>(s.width >> 8),
      static_cast<unsigned char>(s.height & 0xFF), static_cast<unsigned char>(s.height >> 8),
      s.pixelDepth, s.descriptor};
  out.insert(out.end(), s.idLength, 0xE1);
  if (s.colourMapType != 0)
    out.insert(out.end(), static_cast<size_t>(s.colourMapLength) * ((s.colourMapEntryBits + 7) / 8), 0xC3);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The TGA 2.0 footer: two zero offsets, "TRUEVISION-XFILE", ".", a zero byte.
inline std::vector<unsigned char> Footer() {
  std::vector<unsigned char> f(8, 0);
  const std::string sig = "TRUEVISION-XFILE.";
  f.insert(f.end(), sig.begin(), sig.end());
  f.push_back(0);
  return f;
}

}  // namespace tgatest

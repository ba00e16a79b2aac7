// The TGA reader's shared core: every step both plug-ins have in common. Each
// library's ReadTga form (exp_mot/mot_tga.cpp, exp_msk/msk_tga.cpp) supplies
// its differences through a TgaForm.
//
// Accepted: uncompressed true-colour images (type 2) of 24 bits per pixel. The
// texels are delivered exactly as stored (blue, green, red; rows in file order,
// the origin bits are not consulted).
//
// Malformed files are handled without reading past what the file holds:
// - a file shorter than the 18-byte header fails the image-type check;
// - a file shorter than its header promises is read as far as it goes and the
//   missing texels are zero;
// - a width x height x 3 that does not fit a signed 32-bit count is refused with
//   the "No memory" message before anything is allocated; its count then shows
//   as -1 (the true count cannot be written in the message's 32-bit field).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/max.h"
#include "platform/windows.h"
#include "tga/tga.h"

namespace tga {
namespace {

constexpr size_t kHeaderSize = 18;

// Header fields as stored (little-endian, unsigned).
struct TgaHeader {
  unsigned idLength = 0;
  unsigned colourMapType = 0;
  unsigned imageType = 0;
  unsigned colourMapLength = 0;
  unsigned colourMapEntryBits = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned pixelDepth = 0;
};

TgaHeader ParseHeader(const unsigned char* h) {
  auto u16 = [h](size_t at) { return static_cast<unsigned>(h[at] | (h[at + 1] << 8)); };
  TgaHeader t;
  t.idLength = h[0];
  t.colourMapType = h[1];
  t.imageType = h[2];
  t.colourMapLength = u16(5);
  t.colourMapEntryBits = h[7];
  t.width = u16(12);
  t.height = u16(14);
  t.pixelDepth = h[16];
  return t;
}

// Formats with the host convention ("%s" takes wide text) and shows the result
// through the form. A form with a fixed message buffer gets the message cut to
// what that buffer holds, never more.
void Show(const TgaForm& form, const wchar_t* format, ...) {
  if (!form.show) return;
  WStr text;
  va_list args;
  va_start(args, format);
  text.vprintf(format, args);
  va_end(args);
  std::wstring message = text.str();
  if (form.messageBufferSize != 0 && message.size() >= form.messageBufferSize)
    message.resize(form.messageBufferSize - 1);
  form.show(message.c_str(), form.ctx);
}

// Moves `count` bytes forward; a skip past the end just leaves nothing to read.
void Skip(FILE* file, long long count) {
  if (count > 0) std::fseek(file, static_cast<long>(count), SEEK_CUR);
}

}  // namespace

void ReadTgaWith(const TgaForm& form, const wchar_t* name, int* width, int* height, unsigned char** texels) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (texels) *texels = nullptr;
  if (!width || !height || !texels) return;  // nowhere to deliver an image
  if (!name) name = L"";

  FILE* file = _wfopen(name, L"rb");
  if (!file && form.fallback) {
    wchar_t found[256] = {0};
    file = form.fallback(name, found, form.ctx);
    if (file) {
      found[255] = 0;
      if (form.warnOnFallback) Show(form, L"Warning, TGA file %s not found, used %s", name, found);
    }
  }
  if (!file) {
    Show(form, form.openFailedFormat ? form.openFailedFormat : L"Failed to open %s", name);
    return;
  }

  unsigned char raw[kHeaderSize];
  TgaHeader header;
  bool haveHeader = std::fread(raw, 1, kHeaderSize, file) == kHeaderSize;
  if (haveHeader) header = ParseHeader(raw);
  if (!haveHeader || header.imageType != 2) {
    Show(form, L"Only support TRUECOLOR, failed TGA %s\n", name);
    std::fclose(file);
    return;
  }

  Skip(file, header.idLength);
  if (header.colourMapType != 0) {
    unsigned bytesPerEntry = (header.colourMapEntryBits + 7) / 8;
    Skip(file, static_cast<long long>(header.colourMapLength) * bytesPerEntry);
  }

  if (header.pixelDepth != 24) {
    Show(form, L"Only support 24bpp, not %dbpp, failed TGA %s\n", static_cast<int>(header.pixelDepth), name);
    std::fclose(file);
    return;
  }

  // Both factors are at most 65535, so the product is exact in 64 bits.
  const int64_t wanted = static_cast<int64_t>(header.width) * header.height * 3;
  if (wanted > INT32_MAX) {
    Show(form, L"No memory %d for texture %s", -1, name);
    std::fclose(file);
    return;
  }
  const int32_t bytes = static_cast<int32_t>(wanted);
  auto* buffer = form.allocTexels ? static_cast<unsigned char*>(form.allocTexels(bytes, form.ctx)) : nullptr;
  if (!buffer) {
    Show(form, L"No memory %d for texture %s", static_cast<int>(bytes), name);
    std::fclose(file);
    return;
  }

  size_t got = std::fread(buffer, 1, static_cast<size_t>(bytes), file);
  if (got < static_cast<size_t>(bytes)) std::memset(buffer + got, 0, static_cast<size_t>(bytes) - got);
  std::fclose(file);

  *texels = buffer;
  *width = static_cast<int>(header.width);
  *height = static_cast<int>(header.height);
}

}  // namespace tga

// Texture files of an imported scene: where the bitmaps are, embedded images
// written out, images converted to the TGA form the exporters read.
#include <assimp/scene.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "host/text.h"
#include "image/decode.h"
#include "import_internal.h"
#include "platform/hooks.h"
#include "platform/output_file.h"

namespace host::import {
namespace fs = std::filesystem;

namespace {

// Needs a drive letter, a colon and a separator: "C:/a.png" passes, while "C:a.png" does not and
// is later handled as a path relative to the scene.
bool IsWindowsAbsolute(const std::string& r) {
  return r.size() >= 3 && std::isalpha(static_cast<unsigned char>(r[0])) && r[1] == ':' && (r[2] == '\\' || r[2] == '/');
}
bool IsUnc(const std::string& r) { return r.size() >= 2 && r[0] == '\\' && r[1] == '\\'; }

// Splits at both kinds of slash and at a drive colon, so paths written on either platform work:
// "C:\maps\wood.png" and "C:wood.png" both give "wood.png". A trailing separator gives an empty
// string, which ResolveTextureFile has to skip.
std::string BaseName(const std::string& r) {
  size_t cut = r.find_last_of("/\\:");
  return cut == std::string::npos ? r : r.substr(cut + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    // Both digits must lie inside the string, so a "%2" at the end is copied unchanged. "%20"
    // gives 2 * 16 + 0 = 32, a space. Decoding is a single pass: "%2520" becomes "%20" and stays
    // so.
    if (s[i] == '%' && i + 2 < s.size() && (hi = HexDigit(s[i + 1])) >= 0 && (lo = HexDigit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsRegularFile(const fs::path& p) {
  // With an error code the check does not throw for a path it cannot query; such a path simply
  // counts as no file.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// 64-bit FNV-1a with its standard offset basis and prime. The result ends up in the names of
// converted files, so it must stay the same from run to run, or ConvertFile no longer finds its
// earlier output. The loop takes unsigned chars so that bytes above 0x7F are not sign-extended.
uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string Hex16(uint64_t v) {
  // Sixteen digits and the terminator; the zero padding keeps the length fixed.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// True when `data` (of `size` bytes) is a TGA the exporters read as it is.
bool IsExporterTgaData(const uint8_t* header, uint64_t size) {
  if (size < 18) return false;
  // Only uncompressed true colour (type 2) with 24 bits per pixel passes; run-length coded or
  // 32-bit files have to be converted.
  if (header[2] != 2 || header[16] != 24) return false;
  uint64_t w = Le16(header + 12), h = Le16(header + 14);
  if (w == 0 || h == 0) return false;
  // A colour map may be present even in a true colour file and has to be skipped. Entry bits round
  // up to whole bytes: 256 entries of 15 bits take 256 * ((15 + 7) / 8) = 512 bytes.
  uint64_t mapBytes = header[1] ? uint64_t{Le16(header + 5)} * ((header[7] + 7u) / 8u) : 0;
  // The pixels follow the header, the image ID and the colour map; more bytes after them are
  // allowed. A 2 x 2 image with neither ID nor map needs 18 + 12 = 30 bytes. Only the 18 header
  // bytes are read here, so IsExporterTga can pass a header alone with the size of the whole file.
  return size >= 18 + uint64_t{header[0]} + mapBytes + w * h * 3;
}

// Writes `file` whole or not at all (platform/output_file.h); on failure says
// in `fault` whether the file could not be created or not be written.
std::string WriteWhole(const fs::path& file, const uint8_t* head, size_t headSize, const uint8_t* body,
                       size_t bodySize, OutputFault* fault) {
  auto failed = [&](OutputFault kind, std::string why) {
    if (fault) *fault = kind;
    return why;
  };
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec)
    return failed(OutputFault::kCannotCreate, "cannot create folder " + file.parent_path().string() + ": " + ec.message());
  platform::OutputFile out;
  if (!out.Open(file.string())) return failed(OutputFault::kCannotCreate, "cannot write " + out.error());
  // A part of size zero is never passed to Write, so its pointer may be null, as when embedded
  // bytes are copied without a head. Commit comes last and is reached only when the writes before
  // it succeeded.
  if ((headSize && !out.Write(head, headSize)) || (bodySize && !out.Write(body, bodySize)) || !out.Commit())
    return failed(OutputFault::kWriteFailed, "cannot write " + out.error());
  return {};
}

// The extension of an embedded image, from what its bytes are; the format
// hint of the file (a MIME type's second half) only where the bytes say
// nothing and the hint names an image format.
std::string ImageExtension(const uint8_t* b, uint64_t size, const std::string& hint) {
  // The length is tested before the comparison, so data shorter than a signature is not read past
  // its end.
  auto starts = [&](const char* magic, size_t n) { return size >= n && std::memcmp(b, magic, n) == 0; };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (starts("\xff\xd8\xff", 3)) return "jpg";
  if (starts("BM", 2)) return "bmp";
  if (starts("GIF8", 4)) return "gif";
  if (starts("8BPS", 4)) return "psd";
  if (starts("#?RADIANCE", 10) || starts("#?RGBE", 6)) return "hdr";
  if (starts("DDS ", 4)) return "dds";
  if (starts("\xabKTX", 4)) return "ktx";
  // RIFF is a container that sound and video files use too, so the form type at byte 8 has to say
  // WEBP as well.
  if (size >= 12 && starts("RIFF", 4) && std::memcmp(b + 8, "WEBP", 4) == 0) return "webp";
  // The hint counts only when it equals a listed word after lowering: "PNG" gives "png", while a
  // pixel layout such as "rgba8888" gives "bin". No other text from the scene can become part of
  // the extension.
  const std::string h = Lower(hint);
  for (const char* known : {"tga", "png", "jpg", "jpeg", "bmp", "gif", "psd", "hdr", "pic", "ppm", "pgm", "dds", "ktx",
                            "ktx2", "webp", "basis", "tif", "tiff"})
    if (h == known) return h;
  return "bin";
}


std::string CheckSize(int w, int h) {
  if (w <= 0 || h <= 0) return "image has no pixels";
  if (w > kMaxTgaSide || h > kMaxTgaSide)
    return "image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is larger than a TGA file can hold (" +
           std::to_string(kMaxTgaSide) + " per side)";
  // The factors are widened before multiplying, because width * height * 3 can exceed 32 bits. The
  // count is for three bytes per pixel, the form that is written.
  if (uint64_t{static_cast<unsigned>(w)} * static_cast<unsigned>(h) * 3 > kMaxDecodedBytes)
    return "image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is too large to convert";
  return {};
}

std::wstring Wide(const std::string& s) { return platform::FromUtf8(s); }

// An image file's bytes, for decoding.
std::string ReadImageFile(const std::string& file, std::string& bytes) {
  std::error_code ec;
  const uint64_t size = fs::file_size(file, ec);
  if (ec) return "cannot read image: " + ec.message();
  if (size > static_cast<uint64_t>(INT32_MAX)) return "cannot read image: too large";
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::string("cannot read image: ") + std::strerror(errno);
  bytes.resize(static_cast<size_t>(size));
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // bytes was sized from the earlier size query, so a short read would leave zeros at its end; it
  // is refused instead of being decoded.
  if (got != bytes.size()) return "cannot read image: the file changed while it was read";
  return {};
}

// Decodes an image (image/decode.h) and writes it as the exporters' TGA;
// "" or the reason ("cannot read image: ..." when it does not decode).
std::string ConvertImage(std::string_view bytes, const fs::path& target, OutputFault* fault) {
  std::string e;
  // The dimensions are asked for first, so that an image too large to convert is turned down
  // before its pixels are decoded.
  auto size = image::Size(bytes, e);
  if (!size) return e;
  if (e = CheckSize(size->first, size->second); !e.empty()) return e;
  std::optional<image::Image> img = image::Decode(bytes, e);
  // The prefix is added only when the decoder's message lacks it, so it does not appear twice.
  if (!img) return e.rfind("cannot read image", 0) == 0 ? e : "cannot read image: " + e;
  const size_t n = static_cast<size_t>(img->width) * static_cast<size_t>(img->height);
  // Four bytes per pixel become three and alpha is dropped: pixel 5 is read from bytes 20 to 22
  // and stored at 15 to 17.
  std::vector<uint8_t> rgb(n * 3);
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < 3; ++k) rgb[i * 3 + k] = img->rgba[i * 4 + k];
  return WriteTga24(target, img->width, img->height, rgb.data(), fault);
}

}  // namespace

std::wstring NameFromUtf8(const std::string& name) {
  std::wstring text = platform::FromUtf8(name);
  // These values are low surrogates and no characters by themselves, so a name gets U+FFFD in
  // their place. Paths go through Wide instead, which leaves them as they are.
  for (wchar_t& c : text)
    if (c >= 0xDC80 && c <= 0xDCFF) c = 0xFFFD;
  return text;
}

// Collects candidate paths in order of preference and returns the first that is a regular file.
// When none is, the result is still a path, the fallback, so callers must not take it as proof
// that the file exists.
std::string ResolveTextureFile(const std::string& reference, const fs::path& sceneDir) {
  const std::string base = BaseName(reference);
  std::vector<std::string> candidates;
  std::string fallback;
  if (IsWindowsAbsolute(reference)) {
    if (auto mapped = platform::TranslatePath(reference)) candidates.push_back(*mapped);
    fallback = reference;
  } else if (IsUnc(reference)) {
    // A network path is not looked up itself; only its base name is tried beside the scene.
    fallback = reference;
  } else if (reference.size() > 2 && reference.compare(0, 2, "//") == 0 && reference[2] != '/') {
    // Blender's "relative to the .blend file's folder", then as a path.
    std::string relative = reference.substr(2);
    for (char& c : relative)
      if (c == '\\') c = '/';
    // With the scene in /work/a, "//../tex/wood.png" becomes /work/tex/wood.png.
    candidates.push_back((sceneDir / relative).lexically_normal().string());
    candidates.push_back(reference);
    fallback = candidates.front();
  } else if (!reference.empty() && reference[0] == '/') {
    candidates.push_back(reference);
    fallback = reference;
  } else {
    std::string relative = reference;
    for (char& c : relative)
      if (c == '\\') c = '/';
    // Backslashes are turned first, since they are ordinary name characters to a POSIX path:
    // "..\maps\wood.png" beside /work/a/room.fbx becomes /work/maps/wood.png.
    candidates.push_back((sceneDir / relative).lexically_normal().string());
    fallback = candidates.back();
  }
  // The last resort is the bare file name in the scene's own folder, which finds textures that
  // were moved along with the scene.
  if (!base.empty()) candidates.push_back((sceneDir / base).string());
  for (const std::string& c : candidates) {
    if (IsRegularFile(c)) return c;
    // The literal spelling is tried before the decoded one, so a file really named "a%20b.png" is
    // found first.
    if (c.find('%') != std::string::npos) {
      std::string decoded = PercentDecoded(c);
      if (IsRegularFile(decoded)) return decoded;
    }
  }
  return fallback;
}

std::string TextureStem(const std::string& reference) {
  std::string base = BaseName(reference);
  size_t dot = base.find_last_of('.');
  // Only the last extension goes: "wood.v2.png" gives "wood.v2". A name whose only dot comes
  // first, such as ".wood", is kept whole.
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

std::string SafeFileName(const std::string& name) {
  std::string out;
  // Works byte by byte, so in the C locale a two-byte UTF-8 character becomes two underscores. The
  // result is at most 80 bytes long.
  for (unsigned char c : name) {
    bool keep = std::isalnum(c) || c == '.' || c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
    if (out.size() == 80) break;
  }
  // A leading dot would hide the file or form "..", which comes out as "_.".
  if (!out.empty() && out[0] == '.') out[0] = '_';
  return out.empty() ? "texture" : out;
}

bool IsExporterTga(const fs::path& file) {
  std::error_code ec;
  uint64_t size = fs::file_size(file, ec);
  if (ec) return false;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  uint8_t header[18];
  bool read = std::fread(header, 1, sizeof header, f) == sizeof header;
  std::fclose(f);
  return read && IsExporterTgaData(header, size);
}

// rgbTopDown must hold width * height * 3 bytes with no padding between rows. A size refused by
// CheckSize returns its reason without touching fault, since no output was attempted.
std::string WriteTga24(const fs::path& file, int width, int height, const uint8_t* rgbTopDown, OutputFault* fault) {
  if (std::string e = CheckSize(width, height); !e.empty()) return e;
  uint8_t header[18] = {};
  header[2] = 2;  // uncompressed true colour
  // Sizes are stored low byte first: 300 is 0x012C, stored as 0x2C, 0x01.
  header[12] = static_cast<uint8_t>(width & 0xFF), header[13] = static_cast<uint8_t>(width >> 8);
  header[14] = static_cast<uint8_t>(height & 0xFF), header[15] = static_cast<uint8_t>(height >> 8);
  header[16] = 24;
  header[17] = 0;  // bottom-left origin: the first row stored is the bottom one
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  std::vector<uint8_t> texels(w * h * 3);
  for (size_t row = 0; row < h; ++row) {
    // Turns the rows upside down to suit the bottom-left origin: with three rows, stored row 0
    // comes from source row 2.
    const uint8_t* src = rgbTopDown + (h - 1 - row) * w * 3;
    uint8_t* dst = texels.data() + row * w * 3;
    for (size_t x = 0; x < w; ++x) {
      // TGA stores blue, green, red, so the outer two channels swap places.
      dst[x * 3 + 0] = src[x * 3 + 2];
      dst[x * 3 + 1] = src[x * 3 + 1];
      dst[x * 3 + 2] = src[x * 3 + 0];
    }
  }
  return WriteWhole(file, header, sizeof header, texels.data(), texels.size(), fault);
}

namespace {
// Textures are resolved from the scene's absolute folder, so that the maps name
// the same files wherever the scene is loaded from.
fs::path AbsoluteFile(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  return ec ? file : absolute.lexically_normal();
}
}  // namespace

// sceneDir_ is computed from sceneFile_, so the class must declare sceneFile_ before it;
// declaration order, not the order of this list, decides which is initialised first.
TextureResolver::TextureResolver(const aiScene& scene, const fs::path& sceneFile, const LoadOptions& options)
    : scene_(scene), sceneFile_(AbsoluteFile(sceneFile)), sceneDir_(sceneFile_.parent_path()), options_(options) {}

// Successful results are remembered under the exact reference string, so a texture used by many
// materials is converted or written once. Failures are not remembered: asking again repeats the
// attempt and reports the error again. fault_ is reset first and so describes this call alone.
std::optional<TextureRef> TextureResolver::Resolve(const std::string& reference, std::string& error) {
  error.clear();
  fault_ = OutputFault::kNone;
  if (auto it = done_.find(reference); it != done_.end()) return it->second;
  if (reference.empty()) {
    error = "empty texture path";
    return std::nullopt;
  }
  std::optional<TextureRef> result;
  if (reference[0] == '*') {
    const std::string digits = reference.substr(1);
    // At most nine digits keeps std::stol within range; "*" alone, "*x" or a longer number gives
    // -1 and is reported as a missing embedded texture.
    bool numeric = !digits.empty() && digits.size() <= 9 &&
                   digits.find_first_not_of("0123456789") == std::string::npos;
    long index = numeric ? std::stol(digits) : -1;
    if (index < 0 || static_cast<unsigned long>(index) >= scene_.mNumTextures) {
      error = "refers to embedded texture " + digits + ", but the file embeds " + std::to_string(scene_.mNumTextures);
      return std::nullopt;
    }
    result = ResolveEmbedded(reference, static_cast<int>(index), error);
  } else if (auto [texture, index] = scene_.GetEmbeddedTextureAndIndex(reference.c_str()); texture) {
    // The reference is an ordinary path, but the scene embeds a texture under that name; the
    // embedded image wins over a file on disk.
    result = ResolveEmbedded(reference, index, error);
  } else {
    std::string file = ResolveTextureFile(reference, sceneDir_);
    // A file that does not exist is not an error here: its fallback path goes into the result
    // unconverted.
    if (options_.tgaTextures && IsRegularFile(file) && !IsExporterTga(file)) {
      // Recorded before converting, so the list also holds files whose conversion fails or whose
      // earlier output is reused.
      converted_.push_back(file);
      auto converted = ConvertFile(file, error);
      if (!converted) return std::nullopt;
      file = *converted;
    }
    // The name comes from the reference, so the hash in a converted file's name does not show up
    // in it.
    result = TextureRef{NameFromUtf8(TextureStem(reference)), Wide(file)};
  }
  if (result) done_[reference] = *result;
  return result;
}

std::optional<TextureRef> TextureResolver::ResolveEmbedded(const std::string& reference, int index,
                                                           std::string& error) {
  const aiTexture& texture = *scene_.mTextures[index];
  // Assimp marks an image still in its file format by a height of 0; mWidth is then its size in
  // bytes, not pixels.
  const bool compressed = texture.mHeight == 0;
  const std::string what = "embedded texture " + std::to_string(index) + ": ";
  std::string ownName = texture.mFilename.length ? BaseName(texture.mFilename.C_Str()) : std::string();
  std::string stem =
      ownName.empty() ? sceneFile_.stem().string() + "_texture" + std::to_string(index) : TextureStem(ownName);
  const auto* bytes = reinterpret_cast<const uint8_t*>(texture.pcData);
  const uint64_t size = compressed ? texture.mWidth : 0;
  std::string extension = "tga";
  if (compressed) {
    // The hint is a fixed array, so its length is bounded in case no terminator is found.
    std::string hint(texture.achFormatHint, strnlen(texture.achFormatHint, sizeof texture.achFormatHint));
    extension = ImageExtension(bytes, size, hint);
  }
  TextureRef ref{NameFromUtf8(stem), Wide(reference)};

  // The file's name is the program's: the output's name and the texture's
  // index, never a name from the scene.
  fs::path target;
  if (options_.tgaTextures) {
    if (options_.tgaCacheDir.empty()) {
      error = "no folder for converted TGA textures was given";
      return std::nullopt;
    }
    // The hash covers the scene's full path and the index, so two scenes both called room.fbx in
    // different folders do not overwrite each other's textures.
    target = fs::path(options_.tgaCacheDir) /
             (SafeFileName(sceneFile_.stem().string()) + "_texture" + std::to_string(index) + "_" +
              Hex16(Fnv1a(sceneFile_.string() + "*" + std::to_string(index))) + ".tga");
  } else if (!options_.embeddedTextureDir.empty()) {
    // With owner "out", texture 0 holding PNG data is written as "out.texture0.png".
    const std::string owner = options_.embeddedTextureOwner.empty() ? "" : options_.embeddedTextureOwner + ".";
    target = fs::path(options_.embeddedTextureDir) / (owner + "texture" + std::to_string(index) + "." + extension);
  } else {
    return ref;  // nowhere to write it: the map keeps the reference
  }
  std::error_code same;
  // Compares the files themselves, so another spelling of the path or a link to the scene is
  // caught too. A target that does not exist yet yields false, and its error code is ignored.
  if (fs::equivalent(target, sceneFile_, same)) {
    error = what + "would be written over the scene file " + sceneFile_.string();
    return std::nullopt;
  }

  std::string e;
  if (compressed) {
    // The bytes are copied unchanged when no TGA is asked for or when they already are one the
    // exporters read.
    if (!options_.tgaTextures || IsExporterTgaData(bytes, size)) {
      e = WriteWhole(target, nullptr, 0, bytes, static_cast<size_t>(size), &fault_);
    } else {
      if (size > static_cast<uint64_t>(INT32_MAX)) {
        error = what + "cannot read image: too large";
        return std::nullopt;
      }
      e = ConvertImage(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)), target,
                       &fault_);
      if (e.rfind("cannot read image", 0) == 0) {
        error = what + e;
        return std::nullopt;
      }
    }
  } else if (texture.mWidth > static_cast<unsigned>(kMaxTgaSide) || texture.mHeight > static_cast<unsigned>(kMaxTgaSide)) {
    // The sides were compared as unsigned numbers, before any cast to int, so a huge value cannot
    // turn negative and be reported as an image without pixels.
    e = "image of " + std::to_string(texture.mWidth) + " x " + std::to_string(texture.mHeight) +
        " pixels is larger than a TGA file can hold (" + std::to_string(kMaxTgaSide) + " per side)";
  } else if (e = CheckSize(static_cast<int>(texture.mWidth), static_cast<int>(texture.mHeight)); e.empty()) {
    const int width = static_cast<int>(texture.mWidth), height = static_cast<int>(texture.mHeight);
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t> rgb(n * 3);
    for (size_t i = 0; i < n; ++i) {
      // Channels are copied by name because Assimp's texel keeps blue first in memory, while
      // WriteTga24 expects red first.
      rgb[i * 3 + 0] = texture.pcData[i].r;
      rgb[i * 3 + 1] = texture.pcData[i].g;
      rgb[i * 3 + 2] = texture.pcData[i].b;
    }
    e = WriteTga24(target, width, height, rgb.data(), &fault_);
  }
  if (!e.empty()) {
    error = what + e;
    return std::nullopt;
  }
  // Until the write has succeeded, ref.file holds the reference itself; from here it names the
  // written file.
  ref.file = Wide(target.string());
  return ref;
}

std::optional<std::string> TextureResolver::ConvertFile(const std::string& file, std::string& error) {
  if (options_.tgaCacheDir.empty()) {
    error = "no folder for converted TGA textures was given";
    return std::nullopt;
  }
  std::error_code ec;
  // The hash is taken from the absolute, normalised path, so different spellings of one source
  // share one converted file, and equal names in different folders do not.
  fs::path source = fs::absolute(file, ec);
  if (ec) source = file;
  fs::path target = fs::path(options_.tgaCacheDir) /
                    (SafeFileName(TextureStem(file)) + "_" + Hex16(Fnv1a(source.lexically_normal().string())) + ".tga");
  std::error_code e1, e2;
  auto sourceTime = fs::last_write_time(source, e1);
  auto targetTime = fs::last_write_time(target, e2);
  // An earlier conversion is reused when it is no older than its source and is still a complete
  // TGA; equal times count as current. A missing target sets e2 and leads to a new conversion.
  if (!e1 && !e2 && targetTime >= sourceTime && IsExporterTga(target)) return target.string();

  std::string bytes;
  // A source that cannot be read leaves fault_ at kNone; only a failure to create or write the
  // output sets it.
  if (std::string e = ReadImageFile(file, bytes); !e.empty()) {
    error = file + ": " + e;
    return std::nullopt;
  }
  if (std::string e = ConvertImage(bytes, target, &fault_); !e.empty()) {
    error = file + ": " + e;
    return std::nullopt;
  }
  return target.string();
}

}  // namespace host::import

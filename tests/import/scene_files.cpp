/*
 * Builds small scene and image files in memory, as strings, from byte-level pieces. TexturedGlb
 * lays out its binary data first, because the JSON written after it quotes those offsets and
 * sizes. Png wraps pixels in a stored zlib stream and frames each part through Chunk, which adds
 * length and checksum. GltfBuffer gathers data through Floats and Indices, both ending in Add,
 * which keeps bytes, views and accessors in step; Json then renders what has been added so far.
 */
#include "scene_files.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace import_test {
namespace fs = std::filesystem;

namespace {

// Little-endian whatever the host's byte order, as glb headers require.
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
}

}  // namespace

std::string TexturedGlb(const std::string& imageName, const std::string& mimeType, const std::string& image) {
  std::string bin;
  for (float f : {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f, 0.f}) bin.append(reinterpret_cast<const char*>(&f), 4);
  for (float f : {0.f, 0.f, 1.f, 0.f, 0.f, 1.f}) bin.append(reinterpret_cast<const char*>(&f), 4);
  // 36 bytes of positions and 24 of texture coordinates put the image at 60. The JSON below has
  // those two lengths written in, so changing the vertices means changing them too.
  const size_t imageAt = bin.size();
  bin += image;
  while (bin.size() % 4) bin += '\0';
  // Both strings go in unescaped, so they must already be valid inside JSON quotes. The image's
  // view gives its unpadded size, while the buffer's byteLength includes the padding: a 5-byte
  // image makes 68 bytes in all.
  std::string json =
      "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"name\":\"Tri\",\"mesh\":0}],"
      "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"TEXCOORD_0\":1},\"material\":0}]}],"
      "\"materials\":[{\"name\":\"Paint\",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}],"
      "\"textures\":[{\"source\":0}],\"images\":[{\"name\":\"" + imageName + "\",\"mimeType\":\"" + mimeType +
      "\",\"bufferView\":2}],\"buffers\":[{\"byteLength\":" + std::to_string(bin.size()) + "}],"
      "\"bufferViews\":[{\"buffer\":0,\"byteOffset\":0,\"byteLength\":36},{\"buffer\":0,\"byteOffset\":36,\"byteLength\":24},"
      "{\"buffer\":0,\"byteOffset\":" + std::to_string(imageAt) + ",\"byteLength\":" + std::to_string(image.size()) + "}],"
      "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[1,1,0]},"
      "{\"bufferView\":1,\"componentType\":5126,\"count\":3,\"type\":\"VEC2\"}]}";
  while (json.size() % 4) json += ' ';
  std::string glb = "glTF";
  Put32(glb, 2);
  // The total counts the 12-byte file header and an 8-byte header per chunk, so both chunks must
  // be padded before this point.
  Put32(glb, static_cast<uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
  Put32(glb, static_cast<uint32_t>(json.size()));
  glb += "JSON" + json;
  Put32(glb, static_cast<uint32_t>(bin.size()));
  // The explicit length keeps the NUL that ends the chunk type; a plain literal would stop after
  // three characters.
  glb += std::string("BIN\0", 4) + bin;
  return glb;
}

std::string Base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The casts to uint8_t stop bytes from 0x80 up being sign-extended over their neighbours. A
    // lone "M" (0x4D) gives n = 0x4D0000, digits 19 and 16, hence "TQ==".
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

namespace {

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Chunk(const std::string& type, const std::string& data) {
  // The checksum covers type and data but not the length.
  return Be32(static_cast<uint32_t>(data.size())) + type + data + Be32(Crc32(type + data));
}

std::string Le(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace

std::string Png(int width, int height, const std::vector<uint8_t>& rgb) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    // rgb must hold at least width * height * 3 bytes.
    raw.append(reinterpret_cast<const char*>(rgb.data()) + static_cast<size_t>(y) * width * 3,
               static_cast<size_t>(width) * 3);
  }
  // zlib stream of one stored block (raw is small in every test).
  std::string z = "\x78\x01";
  z += '\x01';
  // The length and its complement have 16 bits each, so raw may be at most 65535 bytes. A 2 x 2
  // image has 14: 0E 00 F1 FF.
  z += Le(static_cast<uint32_t>(raw.size()), 2) + Le(static_cast<uint32_t>(~raw.size()) & 0xFFFF, 2) + raw;
  uint32_t a = 1, b = 0;
  // Adler-32: b must add the already updated a. One black pixel is four zero bytes, giving a = 1,
  // b = 4.
  for (unsigned char c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  z += Be32((b << 16) | a);
  std::string ihdr = Be32(static_cast<uint32_t>(width)) + Be32(static_cast<uint32_t>(height)) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", ihdr) + Chunk("IDAT", z) + Chunk("IEND", "");
}

int GltfBuffer::Add(const std::string& bytes, int componentType, size_t count, const char* type) {
  while (data_.size() % 4) data_ += '\0';
  // The offset is taken after padding and before the append: after three 16-bit indices (6 bytes)
  // the next view starts at 8.
  views_.push_back("{\"buffer\": 0, \"byteOffset\": " + std::to_string(data_.size()) +
                   ", \"byteLength\": " + std::to_string(bytes.size()) + "}");
  data_ += bytes;
  accessors_.push_back("{\"bufferView\": " + std::to_string(views_.size() - 1) +
                       ", \"componentType\": " + std::to_string(componentType) + ", \"count\": " + std::to_string(count) +
                       ", \"type\": \"" + type + "\"}");
  return static_cast<int>(accessors_.size() - 1);
}

int GltfBuffer::Floats(const std::vector<float>& values, const char* type) {
  size_t width = std::strcmp(type, "VEC2") == 0 ? 2 : std::strcmp(type, "VEC3") == 0 ? 3 : 4;
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  // The count is in vectors, not floats: six floats as "VEC3" count 2.
  int index = Add(bytes, 5126, values.size() / width, type);
  if (width == 3) {  // POSITION accessors must state their bounds
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (size_t i = 0; i < values.size(); ++i) {
      lo[i % 3] = std::min(lo[i % 3], values[i]);
      hi[i % 3] = std::max(hi[i % 3], values[i]);
    }
    std::ostringstream s;
    s << ", \"min\": [" << lo[0] << ", " << lo[1] << ", " << lo[2] << "], \"max\": [" << hi[0] << ", " << hi[1] << ", "
      << hi[2] << "]}";
    std::string& a = accessors_.back();
    // Drops the closing brace that Add wrote, so the bounds land inside the object; s brings its
    // own.
    a.pop_back();
    a += s.str();
  }
  return index;
}

int GltfBuffer::Indices(const std::vector<uint16_t>& values) {
  std::string bytes(values.size() * 2, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return Add(bytes, 5123, values.size(), "SCALAR");
}

// Gives bare members without outer braces, for the caller to place inside a JSON object.
std::string GltfBuffer::Json() const {
  std::string s = "\"buffers\": [{\"byteLength\": " + std::to_string(data_.size()) +
                  ", \"uri\": \"data:application/octet-stream;base64," + Base64(data_) + "\"}], \"bufferViews\": [";
  for (size_t i = 0; i < views_.size(); ++i) s += (i ? ", " : "") + views_[i];
  s += "], \"accessors\": [";
  for (size_t i = 0; i < accessors_.size(); ++i) s += (i ? ", " : "") + accessors_[i];
  return s + "]";
}

}  // namespace import_test

// Small scene files that the importer tests write for themselves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace import_test {

// The shared test helpers, under the names the importer tests use.
using test_support::ReadFile;
using test_support::TempDir;

std::string Base64(const std::string& bytes);

// A glb of one textured triangle whose image (named `imageName`, of type
// `mimeType`) is stored in the binary chunk.
std::string TexturedGlb(const std::string& imageName, const std::string& mimeType, const std::string& image);

// A PNG file of 8-bit RGB pixels, rows top first (stored, uncompressed deflate).
std::string Png(int width, int height, const std::vector<uint8_t>& rgb);

// The binary buffer of a glTF file and its accessors; Json() gives the
// "buffers", "bufferViews" and "accessors" members, the buffer as a data URI.
class GltfBuffer {
 public:
  // Returns the accessor index.
  int Floats(const std::vector<float>& values, const char* type);  // "VEC2", "VEC3", "VEC4"
  int Indices(const std::vector<uint16_t>& values);
  std::string Json() const;

 private:
  int Add(const std::string& bytes, int componentType, size_t count, const char* type);
  std::string data_;
  std::vector<std::string> views_, accessors_;
};

}  // namespace import_test

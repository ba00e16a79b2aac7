// Content hashes for the export cache: SHA-256 (OpenSSL's libcrypto, which
// uses the processor's SHA instructions where it has them), written as 64
// lowercase hexadecimal digits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace host::cache {

class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  Hasher& add(const void* data, size_t size);
  Hasher& add(std::string_view bytes) { return add(bytes.data(), bytes.size()); }
  // A field of a key: its length first, so that ("ab", "c") and ("a", "bc")
  // hash differently.
  Hasher& field(std::string_view bytes);
  // The digest of everything added; the hasher starts again afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string HashBytes(std::string_view bytes);

// The hash of a file's bytes and its size; nothing when it cannot be read,
// with the reason in `error`.
struct FileHash {
  std::string hash;
  uint64_t size = 0;
};
std::optional<FileHash> HashFile(const std::string& path, std::string* error = nullptr);

// A buffer for reading files in large blocks, one per thread, kept between
// calls (a fresh one would be faulted in page by page each time).
char* ReadBuffer();
inline constexpr size_t kReadBufferSize = 1u << 20;

// 64 lowercase hexadecimal digits: a name the stores accept.
bool IsDigest(std::string_view name);

}  // namespace host::cache

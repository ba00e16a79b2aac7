/*
 * Turns bytes from memory or from a file into SHA-256 digests written as lowercase hexadecimal.
 * Whatever goes in passes through add() into one OpenSSL context owned by the Hasher; hex() closes
 * that digest and starts the context again, so one object can make several digests in turn.
 * HashFile feeds it block by block from the thread's ReadBuffer, so a caller must not keep data of
 * its own there across that call.
 */
#include "cache/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace host::cache {

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Hasher::~Hasher() = default;

Hasher& Hasher::add(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
  return *this;
}

Hasher& Hasher::field(std::string_view bytes) {
  const uint64_t n = bytes.size();
  unsigned char length[8];
  // Lowest byte first whatever the processor's byte order, so a key hashes alike everywhere: a
  // length of 258 gives 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(n >> (8 * i));
  add(length, sizeof length);
  return add(bytes);
}

std::string Hasher::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &size);
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (unsigned int i = 0; i < size; ++i) {
    // The high half comes first: the byte 0xa7 becomes "a7".
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

char* ReadBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  return buffer.get();
}

std::string HashBytes(std::string_view bytes) { return Hasher().add(bytes).hex(); }

std::optional<FileHash> HashFile(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  Hasher h;
  FileHash out;
  // Large reads: the cost is the hash, not the copies out of the page cache.
  char* buffer = ReadBuffer();
  for (;;) {
    ssize_t n = read(fd, buffer, kReadBufferSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = path + ": " + std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    h.add(buffer, static_cast<size_t>(n));
    // Counted from the bytes hashed, not asked of the file system, so size and hash describe the
    // same bytes.
    out.size += static_cast<uint64_t>(n);
  }
  close(fd);
  out.hash = h.hex();
  return out;
}

bool IsDigest(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace host::cache

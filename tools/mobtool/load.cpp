// Loading a file with the format readers. dump, gltf and view need every
// value, so they read the file whole; info and check stream it through the
// readers a block at a time (.mot, .MSK) or read it at the offsets its table
// names (.mob), so that a file of any size needs bounded memory. An input that
// is not a regular file (a pipe, a device) is first copied into a temporary
// file, so that its size is known and its findings are those of the same
// bytes in a file; where no temporary file can be made it is read whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <exception>
#include <memory>
#include <vector>

#include "mobtool.h"
#include "platform/scratch_file.h"

namespace mobtool {
namespace {

constexpr size_t kBlock = 8 << 20;  // bytes read at a time: enough for a .mot's blocks to be read on several threads

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// read(2) until `n` bytes or the end; the count read, or -1 (errno set).
ssize_t ReadFully(int fd, char* out, size_t n, off_t offset = -1) {
  size_t used = 0;
  while (used < n) {
    ssize_t r = offset < 0 ? ::read(fd, out + used, n - used) : ::pread(fd, out + used, n - used, offset + static_cast<off_t>(used));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    used += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(used);
}

// A file read at the offsets the .mob reader asks for.
class FileInput final : public formats::RandomAccessInput {
 public:
  FileInput(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  bool ReadAt(uint64_t offset, char* out, size_t n) override {
    const ssize_t got = ReadFully(fd_, out, n, static_cast<off_t>(offset));
    if (got == static_cast<ssize_t>(n)) return true;
    error_ = got < 0 ? std::strerror(errno) : "the file became shorter while it was read";
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  uint64_t size_;
  std::string error_;
};

// Copies what `in` gives, up to its end, into a temporary file. False with
// `error` set when `in` cannot be read; true with `out` invalid when no
// temporary file could be made or written (a full disk): `head` then holds
// what was read so far, and the rest is for the caller to read.
bool Spool(int in, const std::string& path, Descriptor& out, uint64_t& size, std::vector<char>& head, std::string& error) {
  std::string why;  // no temporary file: the input is read whole instead
  out = Descriptor(platform::OpenScratchDescriptor(&why));
  if (out.get() < 0) return true;
  std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kBlock);
  size = 0;
  for (;;) {
    const ssize_t n = ReadFully(in, block.get(), kBlock);
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    for (ssize_t put = 0; put < n;) {
      const ssize_t w = ::write(out.get(), block.get() + put, static_cast<size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        head.resize(static_cast<size_t>(size) + static_cast<size_t>(n));
        if (ReadFully(out.get(), head.data(), static_cast<size_t>(size), 0) != static_cast<ssize_t>(size)) {
          error = "cannot read " + path + ": its copy in a temporary file cannot be read back: " + std::strerror(errno);
          return false;
        }
        std::memcpy(head.data() + size, block.get(), static_cast<size_t>(n));
        out = Descriptor();
        return true;
      }
      put += w;
    }
    size += static_cast<uint64_t>(n);
  }
}

// What `fd` gives up to its end, in memory after what `bytes` holds.
bool ReadToEnd(int fd, const std::string& path, std::vector<char>& bytes, std::string& error) {
  size_t used = bytes.size();
  for (;;) {
    if (used == bytes.size()) bytes.resize(std::max(kBlock, bytes.size() * 2));
    const ssize_t n = ReadFully(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    used += static_cast<size_t>(n);
    if (used < bytes.size()) break;
  }
  bytes.resize(used);
  return true;
}

}  // namespace

std::optional<Loaded> Load(const std::string& path, formats::Format format, bool keepArrays, std::string& error) {
  formats::ReadOptions options;
  options.keepArrays = keepArrays;
  // Large .MSK files keep most of their vertices in a scratch file, where
  // TMPDIR says.
  options.scratchFile = [] {
    std::string why;
    return platform::OpenScratchFile(&why);
  };
  Loaded out;
  out.path = path;

  Descriptor input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (input.get() < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  uint64_t size = 0;
  if (::fstat(input.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size = static_cast<uint64_t>(st.st_size);
  } else {
    Descriptor copy;
    std::vector<char> bytes;
    if (!Spool(input.get(), path, copy, size, bytes, error)) return std::nullopt;
    if (copy.get() < 0) {
      if (!ReadToEnd(input.get(), path, bytes, error)) return std::nullopt;
      out.model = formats::Read(format, std::string_view(bytes.data(), bytes.size()), options);
      return out;
    }
    input = std::move(copy);
  }

  try {
    if (keepArrays) {
      // Uninitialised, not mapped: a file cut short by another program while
      // mapped would end this one by a signal.
      std::unique_ptr<char[]> bytes = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
      const ssize_t n = ReadFully(input.get(), bytes.get(), static_cast<size_t>(size), 0);
      if (n < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
      }
      out.model = formats::Read(format, std::string_view(bytes.get(), static_cast<size_t>(n)), options);
      return out;
    }
    if (format == formats::Format::Mob) {
      FileInput file(input.get(), size);
      out.model = formats::ReadMob(file, options);
      if (!file.error().empty()) {
        error = "cannot read " + path + ": " + file.error();
        return std::nullopt;
      }
      return out;
    }
    formats::TextReader reader(format, options, size);
    std::unique_ptr<char[]> block = std::make_unique_for_overwrite<char[]>(kBlock);
    for (uint64_t at = 0;;) {
      const ssize_t n = ReadFully(input.get(), block.get(), kBlock, static_cast<off_t>(at));
      if (n < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
      }
      if (n == 0) break;
      reader.Feed(std::string_view(block.get(), static_cast<size_t>(n)));
      at += static_cast<uint64_t>(n);
    }
    out.model = reader.Finish();
    return out;
  } catch (const std::bad_alloc&) {
    throw;  // the program's out of memory (status 6), not a file that cannot be read
  } catch (const std::exception& e) {
    error = "cannot read " + path + ": " + e.what();
    return std::nullopt;
  }
}

}  // namespace mobtool

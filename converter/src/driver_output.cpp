// mot2mob's output through a platform output file (see driver_io.h).
#include <cerrno>
#include <cstring>

#include "driver_io.h"
#include "platform/scratch_file.h"

namespace mot2mob {

// Settles which stream file() hands out: the platform output's own stream, or a scratch file when
// the target is written in place. Starting with Discard lets an object be opened again, and a
// false return leaves file_ null.
bool DriverOutput::Open(const NativePath& path, std::string* reason) {
  Discard();
  if (!out_.Open(path)) {
    *reason = out_.reason();
    return false;
  }
  if (out_.mode() == platform::OutputMode::kDirect) {
    scratch_ = platform::OpenScratchFile(reason);
    if (scratch_ == nullptr) {
      *reason = "no scratch file for the records can be made: " + *reason;
      out_.Discard();
      return false;
    }
    file_ = scratch_;
    return true;
  }
  file_ = out_.stream();
  if (file_ == nullptr) {
    *reason = out_.reason();
    out_.Discard();
    return false;
  }
  return true;
}

// An error of 0 becomes EIO, so the message never reads as success.
std::string DriverOutput::WriteFailure(int error) {
#ifdef _WIN32
  // The C runtime's errno for a full disk is no disk-full reason; the output
  // keeps the system's.
  if (file_ != scratch_ && !out_.CheckWrites()) return out_.reason();
#endif
  return std::strerror(error != 0 ? error : EIO);
}

bool DriverOutput::Commit(std::string* reason) {
  if (scratch_ != nullptr) {
    // The whole scratch file, from its start, into the target.
    bool ok = std::fflush(scratch_) == 0 && std::fseek(scratch_, 0, SEEK_SET) == 0;
    // Saved at once, because the fclose below may overwrite errno.
    int error = ok ? 0 : errno;
    static char buffer[1 << 16];
    while (ok) {
      const std::size_t n = std::fread(buffer, 1, sizeof buffer, scratch_);
      // A short read is still written; only a read of 0 ends the loop. A scratch file of 100000
      // bytes goes out as 65536, then 34464, then 0.
      if (n == 0) {
        if (std::ferror(scratch_)) {
          ok = false;
          error = errno;
        }
        break;
      }
      if (!out_.Write(buffer, n)) {
        *reason = out_.reason();
        Discard();
        return false;
      }
    }
    std::fclose(scratch_);
    scratch_ = nullptr;
    file_ = nullptr;
    if (!ok) {
      *reason = std::strerror(error != 0 ? error : EIO);
      out_.Discard();
      return false;
    }
  }
  file_ = nullptr;
  if (!out_.Commit()) {
    *reason = out_.reason();
    return false;
  }
  return true;
}

// Clearing the pointers prevents a second fclose when Commit's failure path is followed by the
// destructor.
void DriverOutput::Discard() {
  if (scratch_ != nullptr) std::fclose(scratch_);
  scratch_ = nullptr;
  file_ = nullptr;
  out_.Discard();
}

}  // namespace mot2mob

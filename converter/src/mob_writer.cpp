// Binary object writer: the file header, the offset table and one record per
// sub-object, little-endian field by field.
//
// Offset-table entries are patched per record, but not with a seek pair each:
// records are written in table order, so the entries still to be patched form
// one contiguous run that is written with a single seek pair when it fills up
// and at the end. The bytes are those of patching each entry in turn.
//
// Behind a conversion on many threads the writes to the file go through a
// thread of their own (Behind): the records are gathered in one of two
// buffers while the other is written, so the thread that writes the records
// spends its time on the records, not in the system's write calls. Every seek
// waits until the buffers are written.
#include "converter/mot2mob.h"
#include "mapped_text.h"
#include "mob_output.h"

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr std::size_t kNameField = 16;
constexpr uint64_t kOffsetMax = 0xFFFFFFFFu;
constexpr std::size_t kPendingEntries = 16384;

// Run state of one output file.
struct MobOutput {
  std::FILE* file = nullptr;
  uint64_t table_entries = 0;   // N
  uint32_t records = 0;         // k, records written so far
  uint64_t end = 0;             // current end of the output
  MobWriteStatus status = MOB_WRITE_OK;
  int io_errno = 0;
  uint32_t first_pending = 0;   // table index of pending[0]
  std::size_t pending_count = 0;
  unsigned char pending[kPendingEntries * 4];
};

MobOutput g_out;

// Writes whole buffers to the file on a thread of its own, one at a time.
class Behind {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

  explicit Behind(std::FILE* file) : file_(file), fill_(new unsigned char[kBufferBytes]),
                                     spare_(new unsigned char[kBufferBytes]), thread_([this] { Work(); }) {}
  ~Behind() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Behind(const Behind&) = delete;
  Behind& operator=(const Behind&) = delete;

  // Takes the bytes; false once a write has failed (*error: its errno).
  bool Put(const void* data, std::size_t bytes, int* error) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
      const std::size_t n = bytes < kBufferBytes - filled_ ? bytes : kBufferBytes - filled_;
      std::memcpy(fill_.get() + filled_, p, n);
      filled_ += n;
      p += n;
      bytes -= n;
      if (filled_ == kBufferBytes && !Hand(error)) return false;
    }
    return true;
  }

  // Writes everything taken so far; false when a write failed.
  bool Drain(int* error) {
    if (filled_ > 0 && !Hand(error)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return writing_ == 0; });
    *error = error_;
    return error_ == 0;
  }

 private:
  // Hands the full buffer to the thread once it has written the last.
  bool Hand(int* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return writing_ == 0; });
    if (error_ != 0) {
      *error = error_;
      return false;
    }
    std::swap(fill_, spare_);
    writing_ = filled_;
    filled_ = 0;
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || writing_ != 0; });
      if (writing_ == 0) return;
      const std::size_t n = writing_;
      lock.unlock();
      errno = 0;
      const bool ok = std::fwrite(spare_.get(), 1, n, file_) == n;
      const int e = ok ? 0 : (errno != 0 ? errno : EIO);
      lock.lock();
      if (!ok) error_ = e;
      writing_ = 0;
      cv_.notify_all();
    }
  }

  std::FILE* file_;
  std::unique_ptr<unsigned char[]> fill_, spare_;  // spare_ is the thread's while writing_
  std::size_t filled_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t writing_ = 0;  // bytes of spare_ the thread is to write
  int error_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

std::unique_ptr<Behind> g_behind;

inline void PutU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline void PutF32(unsigned char* p, float f) { PutU32(p, std::bit_cast<uint32_t>(f)); }

void Fail(MobWriteStatus status) {
  if (g_out.status == MOB_WRITE_OK) {
    g_out.status = status;
    g_out.io_errno = status == MOB_WRITE_IO_ERROR ? (errno != 0 ? errno : EIO) : 0;
  }
}

void FailWith(int error) {
  errno = error;
  Fail(MOB_WRITE_IO_ERROR);
}

void WriteBytes(const void* data, std::size_t bytes) {
  if (g_out.status != MOB_WRITE_OK || bytes == 0) return;
  if (g_behind != nullptr) {
    int error = 0;
    if (!g_behind->Put(data, bytes, &error)) {
      FailWith(error);
      return;
    }
  } else if (std::fwrite(data, 1, bytes, g_out.file) != bytes) {
    Fail(MOB_WRITE_IO_ERROR);
    return;
  }
  g_out.end += bytes;
}

// Before a seek: everything taken is in the file.
bool DrainBehind() {
  int error = 0;
  if (g_behind == nullptr || g_behind->Drain(&error)) return true;
  FailWith(error);
  return false;
}

// Writes an array of 32-bit values (floats or ints) little-endian.
template <typename T>
void WriteArray32(const T* values, std::size_t count) {
  static_assert(sizeof(T) == 4);
  if constexpr (std::endian::native == std::endian::little) {
    WriteBytes(values, count * 4);
  } else {
    unsigned char buffer[4096];
    std::size_t done = 0;
    while (done < count) {
      std::size_t n = count - done < sizeof buffer / 4 ? count - done : sizeof buffer / 4;
      for (std::size_t i = 0; i < n; ++i) PutU32(buffer + 4 * i, std::bit_cast<uint32_t>(values[done + i]));
      WriteBytes(buffer, n * 4);
      done += n;
    }
  }
}

// 16 zero bytes overlaid with at most the first 15 bytes of the text.
void PutNameField(unsigned char* p, const char* text) {
  std::memset(p, 0, kNameField);
  std::size_t n = 0;
  while (n < kNameField - 1 && text[n] != '\0') ++n;
  std::memcpy(p, text, n);
}

// Offsets reach 4 GiB: beyond what fseek's long holds on Windows.
int Seek64(std::FILE* file, uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
#else
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

bool SeekTo(uint64_t offset) {
  if (!DrainBehind()) return false;
  if (Seek64(g_out.file, offset) != 0) {
    Fail(MOB_WRITE_IO_ERROR);
    return false;
  }
  return true;
}

void FlushPending() {
  if (g_out.pending_count == 0 || g_out.status != MOB_WRITE_OK) return;
  std::size_t bytes = g_out.pending_count * 4;
  if (!SeekTo(8 + 4 * static_cast<uint64_t>(g_out.first_pending))) return;
  if (std::fwrite(g_out.pending, 1, bytes, g_out.file) != bytes) {
    Fail(MOB_WRITE_IO_ERROR);
    return;
  }
  if (!SeekTo(g_out.end)) return;
  g_out.first_pending += static_cast<uint32_t>(g_out.pending_count);
  g_out.pending_count = 0;
}

}  // namespace

void WriteMobObject(const char* name, const ParsedObject* object) {
  if (g_out.status != MOB_WRITE_OK) return;
  // Both counts bound records to the number of sub-object lines counted; a file
  // that changed between the passes must not overwrite records with entries.
  if (g_out.records >= g_out.table_entries) {
    Fail(MOB_WRITE_MISMATCH);
    return;
  }
  const uint64_t p = g_out.end;
  if (p > kOffsetMax) {
    Fail(MOB_WRITE_TOO_LARGE);
    return;
  }
  PutU32(g_out.pending + 4 * g_out.pending_count, static_cast<uint32_t>(p));
  ++g_out.pending_count;
  ++g_out.records;
  if (g_out.pending_count == kPendingEntries) FlushPending();

  const bool with_uv = object->texcoords != nullptr;
  const bool with_colour = object->colours != nullptr;
  unsigned char head[16 + 4 + 4 + 4 + 4 + 16 + 4 + 4];
  unsigned char* h = head;
  PutNameField(h, name);
  h += kNameField;
  PutU32(h, (with_uv ? 2u : 0u) | (with_colour ? 4u : 0u));
  h += 4;
  PutF32(h, object->falloff);
  h += 4;
  if (with_colour) {
    PutF32(h, object->blend);
    h += 4;
  }
  PutU32(h, object->material_flags);
  h += 4;
  if (with_uv) {
    PutNameField(h, object->texture_name);
    h += kNameField;
  }
  PutU32(h, static_cast<uint32_t>(object->vertex_count));
  h += 4;
  PutU32(h, static_cast<uint32_t>(object->face_count));
  h += 4;
  WriteBytes(head, static_cast<std::size_t>(h - head));

  const std::size_t nv = static_cast<std::size_t>(object->vertex_count);
  const std::size_t nt = static_cast<std::size_t>(object->face_count);
  WriteArray32(object->positions, nv * 3);
  if (with_uv) WriteArray32(object->texcoords, nv * 2);
  if (with_colour) WriteBytes(object->colours, nv * 3);
  WriteArray32(object->faces, nt * 3);
}

namespace mobout {

void Begin(std::FILE* output, bool behind) {
  g_behind.reset();
  if (behind) g_behind = std::make_unique<Behind>(output);
  g_out.file = output;
  g_out.table_entries = 0;
  g_out.records = 0;
  g_out.end = 0;
  g_out.status = MOB_WRITE_OK;
  g_out.io_errno = 0;
  g_out.first_pending = 0;
  g_out.pending_count = 0;
  unsigned char word[4];
  PutU32(word, kMobVersion);
  WriteBytes(word, 4);
}

bool WriteTable(uint64_t n) {
  // The first record must start at an offset a table entry can hold.
  if (n > (kOffsetMax - 8) / 4) {
    Fail(MOB_WRITE_TOO_LARGE);
    return false;
  }
  g_out.table_entries = n;
  unsigned char word[4];
  PutU32(word, static_cast<uint32_t>(n));
  WriteBytes(word, 4);
  static const unsigned char zeros[4096] = {};
  for (uint64_t left = n * 4; left > 0 && g_out.status == MOB_WRITE_OK;) {
    std::size_t chunk = left < sizeof zeros ? static_cast<std::size_t>(left) : sizeof zeros;
    WriteBytes(zeros, chunk);
    left -= chunk;
  }
  return g_out.status == MOB_WRITE_OK;
}

bool Ok() { return g_out.status == MOB_WRITE_OK; }

void Finish(bool complete, MobFileResult* result) {
  DrainBehind();
  g_behind.reset();
  if (complete) {
    FlushPending();
    if (g_out.status == MOB_WRITE_OK && SeekTo(4)) {
      unsigned char word[4];
      PutU32(word, g_out.records);
      if (std::fwrite(word, 1, 4, g_out.file) != 4) Fail(MOB_WRITE_IO_ERROR);
    }
    if (g_out.status == MOB_WRITE_OK && std::fflush(g_out.file) != 0) Fail(MOB_WRITE_IO_ERROR);
  }
  result->write = g_out.status;
  result->io_errno = g_out.io_errno;
  result->records = g_out.records;
  g_out.file = nullptr;
}

}  // namespace mobout

MobFileResult WriteMobFileStreaming(std::FILE* input, std::FILE* output) {
  MobFileResult result{};
  result.declared_objects = kMotNoHeader;
  result.parse.declared_objects = kMotNoHeader;
  mobout::Begin(output, false);

  bool read_error = false;
  errno = 0;
  const uint64_t n = CountSubObjects(input, &read_error);
  result.table_entries = n;
  if (read_error) {
    result.parse.status = MOT_PARSE_READ_ERROR;
    std::snprintf(result.parse.message, sizeof result.parse.message, "cannot read the file: %s",
                  std::strerror(errno != 0 ? errno : EIO));
    mobout::Finish(false, &result);
    result.records = 0;
    return result;
  }
  if (mobout::WriteTable(n)) {
    std::rewind(input);
    result.parse = ParseObjectText(input, WriteMobObject);
    mobout::Finish(true, &result);
  } else {
    mobout::Finish(false, &result);
  }
  result.declared_objects = result.parse.declared_objects;
  return result;
}

MobFileResult WriteMobFile(std::FILE* input, std::FILE* output, const MobConvertOptions* options) {
  MappedText text;
  if (!MapText(input, &text)) return WriteMobFileStreaming(input, output);
  MobFileResult result = ConvertMappedText(text, output, options);
  UnmapText(&text);
  return result;
}

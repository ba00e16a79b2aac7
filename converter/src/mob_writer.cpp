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
#include <deque>
#include <memory>
#include <vector>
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

// Writes runs of bytes to the file on a thread of its own, in order. Small
// writes are gathered in a buffer of its own; records encoded elsewhere are
// written from where they lie, kept alive by their owner until written. At
// most kQueuedMax bytes wait at a time.
class Behind {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
  static constexpr std::size_t kQueuedMax = std::size_t{16} << 20;

  explicit Behind(std::FILE* file) : file_(file), thread_([this] { Work(); }) {}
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

  // Takes a copy of the bytes; false once a write has failed (*error: its errno).
  bool Put(const void* data, std::size_t bytes, int* error) {
    if (fill_ == nullptr) {
      fill_ = std::make_shared<std::vector<unsigned char>>();
      fill_->reserve(kBufferBytes);
    }
    const auto* p = static_cast<const unsigned char*>(data);
    fill_->insert(fill_->end(), p, p + bytes);
    return fill_->size() < kBufferBytes || HandFill(error);
  }

  // Takes bytes that `owner` keeps alive.
  bool Give(std::shared_ptr<const void> owner, const unsigned char* data, std::size_t bytes, int* error) {
    if (fill_ != nullptr && !fill_->empty() && !HandFill(error)) return false;
    return Queue({std::move(owner), data, bytes}, error);
  }

  // Writes everything taken so far; false when a write failed.
  bool Drain(int* error) {
    if (fill_ != nullptr && !fill_->empty() && !HandFill(error)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return queued_ == 0; });
    *error = error_;
    return error_ == 0;
  }

 private:
  struct Item {
    std::shared_ptr<const void> owner;
    const unsigned char* data;
    std::size_t bytes;
  };

  bool HandFill(int* error) {
    std::shared_ptr<std::vector<unsigned char>> fill = std::move(fill_);
    const unsigned char* data = fill->data();
    const std::size_t bytes = fill->size();
    return Queue({std::move(fill), data, bytes}, error);
  }

  bool Queue(Item item, int* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return queued_ < kQueuedMax || error_ != 0; });
    if (error_ != 0) {
      *error = error_;
      return false;
    }
    // A record that follows the last one in the same buffer joins its write.
    if (!items_.empty() && items_.back().owner == item.owner && items_.back().data + items_.back().bytes == item.data) {
      items_.back().bytes += item.bytes;
    } else {
      items_.push_back(std::move(item));
    }
    queued_ += item.bytes;
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !items_.empty(); });
      if (items_.empty()) return;
      Item item = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      errno = 0;
      const bool ok = error_seen_ || std::fwrite(item.data, 1, item.bytes, file_) == item.bytes;
      const int e = ok ? 0 : (errno != 0 ? errno : EIO);
      item.owner.reset();
      lock.lock();
      if (!ok) {
        error_ = e;
        error_seen_ = true;
      }
      queued_ -= item.bytes;
      cv_.notify_all();
    }
  }

  std::FILE* file_;
  std::shared_ptr<std::vector<unsigned char>> fill_;  // the calling thread's
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::size_t queued_ = 0;  // bytes taken and not yet written
  int error_ = 0;
  bool error_seen_ = false;  // the thread's: once a write failed, nothing more is written
  bool stopping_ = false;
  std::thread thread_;
};

std::unique_ptr<Behind> g_behind;

// Encoded records taken but not yet handed to Behind: consecutive records of
// one buffer go as one run.
struct Run {
  std::shared_ptr<const void> owner;
  const unsigned char* data = nullptr;
  std::size_t bytes = 0;
};
Run g_run;

bool HandRun();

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
    if (!HandRun()) return;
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

bool HandRun() {
  if (g_run.bytes == 0) return true;
  int error = 0;
  const bool ok = g_behind->Give(std::move(g_run.owner), g_run.data, g_run.bytes, &error);
  g_run = Run{};
  if (!ok) FailWith(error);
  return ok;
}

// Before a seek: everything taken is in the file.
bool DrainBehind() {
  if (g_behind == nullptr) return true;
  if (!HandRun()) return false;
  int error = 0;
  if (g_behind->Drain(&error)) return true;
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

namespace {

// The table entry of the next record; false when no record may follow.
bool BeginRecord() {
  if (g_out.status != MOB_WRITE_OK) return false;
  // Both counts bound records to the number of sub-object lines counted; a file
  // that changed between the passes must not overwrite records with entries.
  if (g_out.records >= g_out.table_entries) {
    Fail(MOB_WRITE_MISMATCH);
    return false;
  }
  const uint64_t p = g_out.end;
  if (p > kOffsetMax) {
    Fail(MOB_WRITE_TOO_LARGE);
    return false;
  }
  PutU32(g_out.pending + 4 * g_out.pending_count, static_cast<uint32_t>(p));
  ++g_out.pending_count;
  ++g_out.records;
  if (g_out.pending_count == kPendingEntries) FlushPending();
  return g_out.status == MOB_WRITE_OK;
}

constexpr std::size_t kHeadMax = 16 + 4 + 4 + 4 + 4 + 16 + 4 + 4;

// The record's fields before its arrays; returns their length.
std::size_t PutRecordHead(unsigned char* head, const char* name, const ParsedObject* object) {
  const bool with_uv = object->texcoords != nullptr;
  const bool with_colour = object->colours != nullptr;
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
  return static_cast<std::size_t>(h - head);
}

template <typename T>
unsigned char* PutArray32(unsigned char* out, const T* values, std::size_t count) {
  static_assert(sizeof(T) == 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(out, values, count * 4);
  } else {
    for (std::size_t i = 0; i < count; ++i) PutU32(out + 4 * i, std::bit_cast<uint32_t>(values[i]));
  }
  return out + count * 4;
}

}  // namespace

void WriteMobObject(const char* name, const ParsedObject* object) {
  if (!BeginRecord()) return;
  unsigned char head[kHeadMax];
  WriteBytes(head, PutRecordHead(head, name, object));
  const std::size_t nv = static_cast<std::size_t>(object->vertex_count);
  const std::size_t nt = static_cast<std::size_t>(object->face_count);
  WriteArray32(object->positions, nv * 3);
  if (object->texcoords != nullptr) WriteArray32(object->texcoords, nv * 2);
  if (object->colours != nullptr) WriteBytes(object->colours, nv * 3);
  WriteArray32(object->faces, nt * 3);
}

namespace mobout {

std::size_t RecordBytes(const ParsedObject* object) {
  const std::size_t nv = static_cast<std::size_t>(object->vertex_count);
  const std::size_t nt = static_cast<std::size_t>(object->face_count);
  std::size_t bytes = 36 + 12 * nv + 12 * nt;
  if (object->texcoords != nullptr) bytes += 16 + 8 * nv;
  if (object->colours != nullptr) bytes += 4 + 3 * nv;
  return bytes;
}

void EncodeRecord(const ParsedObject* object, unsigned char* out) {
  const std::size_t nv = static_cast<std::size_t>(object->vertex_count);
  const std::size_t nt = static_cast<std::size_t>(object->face_count);
  unsigned char* p = out + PutRecordHead(out, "", object);
  p = PutArray32(p, object->positions, nv * 3);
  if (object->texcoords != nullptr) p = PutArray32(p, object->texcoords, nv * 2);
  if (object->colours != nullptr) {
    std::memcpy(p, object->colours, nv * 3);
    p += nv * 3;
  }
  PutArray32(p, object->faces, nt * 3);
}

void WriteEncodedRecord(const char* name, unsigned char* record, std::size_t bytes,
                        const std::shared_ptr<const void>& owner) {
  if (!BeginRecord()) return;
  PutNameField(record, name);
  if (g_behind != nullptr) {
    if (g_run.bytes != 0 && (g_run.owner != owner || g_run.data + g_run.bytes != record) && !HandRun()) return;
    if (g_run.bytes == 0) {
      g_run.owner = owner;
      g_run.data = record;
    }
    g_run.bytes += bytes;
    g_out.end += bytes;
  } else {
    WriteBytes(record, bytes);
  }
}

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

// Binary object writer: the file header, the offset table and one record per
// sub-object, little-endian field by field.
//
// Offset-table entries are patched per record, but not with a seek pair each:
// records are written in table order, so the entries still to be patched form
// one contiguous run that is written with a single seek pair when it fills up
// and at the end. The bytes are those of patching each entry in turn.
//
// Behind a conversion on many threads the writes to the file go through a
// thread of their own (MobWriter::Behind): the records are gathered in one of two
// buffers while the other is written, so the thread that writes the records
// spends its time on the records, not in the system's write calls. Every seek
// waits until the buffers are written.
#include "mob_writer.h"

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>
#include <mutex>
#include <thread>

namespace mot2mob {

namespace {

constexpr std::size_t kNameField = format_facts::kMobNameField;
constexpr uint64_t kOffsetMax = 0xFFFFFFFFu;

inline void PutU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline void PutF32(unsigned char* p, float f) { PutU32(p, std::bit_cast<uint32_t>(f)); }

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

constexpr std::size_t kHeadMax = 16 + 4 + 4 + 4 + 4 + 16 + 4 + 4;

// The record's fields before its arrays; returns their length.
std::size_t PutRecordHead(unsigned char* head, const char* name, const ParsedObject* object) {
  const bool withUv = object->texcoords != nullptr;
  const bool withColour = object->colours != nullptr;
  unsigned char* h = head;
  PutNameField(h, name);
  h += kNameField;
  PutU32(h, (withUv ? 2u : 0u) | (withColour ? 4u : 0u));
  h += 4;
  PutF32(h, object->falloff);
  h += 4;
  if (withColour) {
    PutF32(h, object->blend);
    h += 4;
  }
  PutU32(h, object->materialFlags);
  h += 4;
  if (withUv) {
    PutNameField(h, object->textureName);
    h += kNameField;
  }
  PutU32(h, static_cast<uint32_t>(object->vertexCount));
  h += 4;
  PutU32(h, static_cast<uint32_t>(object->faceCount));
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

// Writes runs of bytes to the file on a thread of its own, in order. Small
// writes are gathered in a buffer of its own; records encoded elsewhere are
// written from where they lie, kept alive by their owner until written. At
// most kQueuedMax bytes wait at a time.
class MobWriter::Behind {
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
      const bool ok = errorSeen_ || std::fwrite(item.data, 1, item.bytes, file_) == item.bytes;
      const int e = ok ? 0 : (errno != 0 ? errno : EIO);
      item.owner.reset();
      lock.lock();
      if (!ok) {
        error_ = e;
        errorSeen_ = true;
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
  bool errorSeen_ = false;  // the thread's: once a write failed, nothing more is written
  bool stopping_ = false;
  std::thread thread_;
};

std::size_t MobRecordBytes(const ParsedObject* object) {
  const std::size_t nv = static_cast<std::size_t>(object->vertexCount);
  const std::size_t nt = static_cast<std::size_t>(object->faceCount);
  std::size_t bytes = 36 + 12 * nv + 12 * nt;
  if (object->texcoords != nullptr) bytes += 16 + 8 * nv;
  if (object->colours != nullptr) bytes += 4 + 3 * nv;
  return bytes;
}

void EncodeMobRecord(const ParsedObject* object, unsigned char* out) {
  const std::size_t nv = static_cast<std::size_t>(object->vertexCount);
  const std::size_t nt = static_cast<std::size_t>(object->faceCount);
  unsigned char* p = out + PutRecordHead(out, "", object);
  p = PutArray32(p, object->positions, nv * 3);
  if (object->texcoords != nullptr) p = PutArray32(p, object->texcoords, nv * 2);
  if (object->colours != nullptr) {
    std::memcpy(p, object->colours, nv * 3);
    p += nv * 3;
  }
  PutArray32(p, object->faces, nt * 3);
}

MobWriter::MobWriter(std::FILE* output, bool behind)
    : file_(output), pending_(new unsigned char[kPendingEntries * 4]) {
  if (behind) {
    behind_ = std::make_unique<Behind>(output);
  } else {
    block_.reset(new unsigned char[kBlockBytes]);
  }
  unsigned char word[4];
  PutU32(word, kMobVersion);
  WriteBytes(word, 4);
}

MobWriter::~MobWriter() {
  // The writing thread ends before the run it may still hold goes.
  behind_.reset();
}

void MobWriter::Fail(MobWriteStatus status) {
  if (status_ == MOB_WRITE_OK) {
    status_ = status;
    ioErrno_ = status == MOB_WRITE_IO_ERROR ? (errno != 0 ? errno : EIO) : 0;
  }
}

void MobWriter::FailWith(int error) {
  errno = error;
  Fail(MOB_WRITE_IO_ERROR);
}

void MobWriter::WriteBytes(const void* data, std::size_t bytes) {
  if (status_ != MOB_WRITE_OK || bytes == 0) return;
  if (behind_ != nullptr) {
    if (!HandRun()) return;
    int error = 0;
    if (!behind_->Put(data, bytes, &error)) {
      FailWith(error);
      return;
    }
  } else if (blockUsed_ + bytes <= kBlockBytes) {
    std::memcpy(block_.get() + blockUsed_, data, bytes);
    blockUsed_ += bytes;
    if (blockUsed_ == kBlockBytes && !WriteBlock()) return;
  } else {
    // What does not fit goes straight to the file, after what is gathered.
    if (!WriteBlock()) return;
    if (bytes >= kBlockBytes) {
      if (std::fwrite(data, 1, bytes, file_) != bytes) {
        Fail(MOB_WRITE_IO_ERROR);
        return;
      }
    } else {
      std::memcpy(block_.get(), data, bytes);
      blockUsed_ = bytes;
    }
  }
  end_ += bytes;
}

bool MobWriter::WriteBlock() {
  const std::size_t bytes = blockUsed_;
  blockUsed_ = 0;
  if (status_ != MOB_WRITE_OK) return false;
  if (bytes != 0 && std::fwrite(block_.get(), 1, bytes, file_) != bytes) {
    Fail(MOB_WRITE_IO_ERROR);
    return false;
  }
  return true;
}

bool MobWriter::HandRun() {
  if (run_.bytes == 0) return true;
  int error = 0;
  const bool ok = behind_->Give(std::move(run_.owner), run_.data, run_.bytes, &error);
  run_ = Run{};
  if (!ok) FailWith(error);
  return ok;
}

// Before a seek: everything taken is in the file.
bool MobWriter::DrainBehind() {
  if (behind_ == nullptr) return WriteBlock();
  if (!HandRun()) return false;
  int error = 0;
  if (behind_->Drain(&error)) return true;
  FailWith(error);
  return false;
}

// Writes an array of 32-bit values (floats or ints) little-endian.
template <typename T>
void MobWriter::WriteArray32(const T* values, std::size_t count) {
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

bool MobWriter::SeekTo(uint64_t offset) {
  if (!DrainBehind()) return false;
  if (Seek64(file_, offset) != 0) {
    Fail(MOB_WRITE_IO_ERROR);
    return false;
  }
  return true;
}

void MobWriter::FlushPending() {
  if (pendingCount_ == 0 || status_ != MOB_WRITE_OK) return;
  std::size_t bytes = pendingCount_ * 4;
  if (!SeekTo(8 + 4 * static_cast<uint64_t>(firstPending_))) return;
  if (std::fwrite(pending_.get(), 1, bytes, file_) != bytes) {
    Fail(MOB_WRITE_IO_ERROR);
    return;
  }
  if (!SeekTo(end_)) return;
  firstPending_ += static_cast<uint32_t>(pendingCount_);
  pendingCount_ = 0;
}

// The table entry of the next record; false when no record may follow.
bool MobWriter::BeginRecord() {
  if (status_ != MOB_WRITE_OK) return false;
  // Both counts bound records to the number of sub-object lines counted; a file
  // that changed between the passes must not overwrite records with entries.
  if (records_ >= tableEntries_) {
    Fail(MOB_WRITE_MISMATCH);
    return false;
  }
  const uint64_t p = end_;
  if (p > kOffsetMax) {
    Fail(MOB_WRITE_TOO_LARGE);
    return false;
  }
  PutU32(pending_.get() + 4 * pendingCount_, static_cast<uint32_t>(p));
  ++pendingCount_;
  ++records_;
  if (pendingCount_ == kPendingEntries) FlushPending();
  return status_ == MOB_WRITE_OK;
}

void MobWriter::WriteObject(const char* name, const ParsedObject* object) {
  if (!BeginRecord()) return;
  unsigned char head[kHeadMax];
  WriteBytes(head, PutRecordHead(head, name, object));
  const std::size_t nv = static_cast<std::size_t>(object->vertexCount);
  const std::size_t nt = static_cast<std::size_t>(object->faceCount);
  WriteArray32(object->positions, nv * 3);
  if (object->texcoords != nullptr) WriteArray32(object->texcoords, nv * 2);
  if (object->colours != nullptr) WriteBytes(object->colours, nv * 3);
  WriteArray32(object->faces, nt * 3);
}

void MobWriter::WriteEncodedRecord(const char* name, unsigned char* record, std::size_t bytes,
                                   const std::shared_ptr<const void>& owner) {
  if (!BeginRecord()) return;
  PutNameField(record, name);
  if (behind_ != nullptr) {
    if (run_.bytes != 0 && (run_.owner != owner || run_.data + run_.bytes != record) && !HandRun()) return;
    if (run_.bytes == 0) {
      run_.owner = owner;
      run_.data = record;
    }
    run_.bytes += bytes;
    end_ += bytes;
  } else {
    WriteBytes(record, bytes);
  }
}

bool MobWriter::WriteTable(uint64_t n) {
  // The first record must start at an offset a table entry can hold.
  if (n > (kOffsetMax - 8) / 4) {
    Fail(MOB_WRITE_TOO_LARGE);
    return false;
  }
  tableEntries_ = n;
  unsigned char word[4];
  PutU32(word, static_cast<uint32_t>(n));
  WriteBytes(word, 4);
  static const unsigned char zeros[4096] = {};
  for (uint64_t left = n * 4; left > 0 && status_ == MOB_WRITE_OK;) {
    std::size_t chunk = left < sizeof zeros ? static_cast<std::size_t>(left) : sizeof zeros;
    WriteBytes(zeros, chunk);
    left -= chunk;
  }
  return status_ == MOB_WRITE_OK;
}

void MobWriter::Finish(bool complete, MobFileResult* result) {
  DrainBehind();
  behind_.reset();
  if (complete) {
    FlushPending();
    if (status_ == MOB_WRITE_OK && SeekTo(4)) {
      unsigned char word[4];
      PutU32(word, records_);
      if (std::fwrite(word, 1, 4, file_) != 4) Fail(MOB_WRITE_IO_ERROR);
    }
    if (status_ == MOB_WRITE_OK && std::fflush(file_) != 0) Fail(MOB_WRITE_IO_ERROR);
  }
  result->write = status_;
  result->ioErrno = ioErrno_;
  result->records = records_;
}

}  // namespace mot2mob

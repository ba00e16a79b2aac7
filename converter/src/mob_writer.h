// The binary object writer: one output file, from the version word through
// the offset table and the records to the patched object count. A value that
// each conversion owns and drives: the stream conversion through the reader's
// consumer (WriteMobObject), the conversion of a text in memory directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "converter/mot2mob.h"

namespace mot2mob {

// A record's length and bytes, encoded away from the writer (any thread may
// encode): the bytes MobWriter::WriteObject writes, with an empty name.
std::size_t MobRecordBytes(const ParsedObject* object);
void EncodeMobRecord(const ParsedObject* object, unsigned char* out);

class MobWriter {
 public:
  // Starts the output (empty, binary, seekable) with the version word. With
  // `behind`, the writes to the file are made by a thread of their own.
  MobWriter(std::FILE* output, bool behind);
  ~MobWriter();
  MobWriter(const MobWriter&) = delete;
  MobWriter& operator=(const MobWriter&) = delete;

  // Writes the object count N and N zero table entries; false when that
  // failed or the table would reach beyond what an offset can address.
  bool WriteTable(uint64_t n);

  // The output has not failed.
  bool Ok() const { return status_ == MOB_WRITE_OK; }

  // Appends one record and fills its offset-table entry. Does nothing once
  // the output has failed.
  void WriteObject(const char* name, const ParsedObject* object);

  // Names an encoded record and writes it as WriteObject would; `owner`
  // keeps the bytes alive until they are written.
  void WriteEncodedRecord(const char* name, unsigned char* record, std::size_t bytes,
                          const std::shared_ptr<const void>& owner);

  // Ends the output: when `complete`, writes the table entries still pending,
  // patches the object count and flushes. Fills result's write, ioErrno and
  // records. Nothing is written after it.
  void Finish(bool complete, MobFileResult* result);

 private:
  class Behind;
  struct Run {
    std::shared_ptr<const void> owner;
    const unsigned char* data = nullptr;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kPendingEntries = 16384;
  // Without a writing thread, bytes reach the file in blocks of this size.
  static constexpr std::size_t kBlockBytes = std::size_t{256} << 10;

  bool BeginRecord();
  void Fail(MobWriteStatus status);
  void FailWith(int error);
  void WriteBytes(const void* data, std::size_t bytes);
  template <typename T>
  void WriteArray32(const T* values, std::size_t count);
  bool HandRun();
  bool WriteBlock();
  bool DrainBehind();
  bool SeekTo(uint64_t offset);
  void FlushPending();

  std::FILE* file_;
  uint64_t tableEntries_ = 0;  // N
  uint32_t records_ = 0;        // k, records written so far
  uint64_t end_ = 0;            // current end of the output
  MobWriteStatus status_ = MOB_WRITE_OK;
  int ioErrno_ = 0;
  uint32_t firstPending_ = 0;  // table index of pending_[0]
  std::size_t pendingCount_ = 0;
  std::unique_ptr<unsigned char[]> pending_;  // kPendingEntries entries
  std::unique_ptr<Behind> behind_;
  std::unique_ptr<unsigned char[]> block_;  // without behind_: bytes not yet written
  std::size_t blockUsed_ = 0;
  // Encoded records taken but not yet handed to behind_: consecutive records
  // of one buffer go as one run.
  Run run_;
};

}  // namespace mot2mob

// The conversion of a text in memory on a pool of threads, with the result of
// reading it in order.
//
// Four roles, all reading the text by the rules of the stream parser:
// - counters (the pool, first): the sub-object lines of the whole text, which
//   size the offset table that precedes the records;
// - the dispatcher (calling thread): from one sub-object line it reads the
//   head (counts, material line), obtains the blocks, and takes the first
//   sub-object line after the material line as the next sub-object. That
//   guess is right unless a sub-object line lies inside the vertex or face
//   lines, which the writer never does. Runs of such sub-objects go to the
//   pool as batches;
// - parsers (the pool): the vertex and face lines of each sub-object of a
//   batch, and where they end;
// - the committer (calling thread): in the order of the text, it checks each
//   guess against where the previous sub-object really ended, reads the lines
//   in between (node names, line numbers), and writes the record. A wrong
//   guess drops every batch from there on and the dispatcher starts again
//   where the text really goes on; the first fault in text order ends the
//   conversion, as it ends the stream parser.
// Blocks are obtained and released, and records written, by the calling
// thread alone, in text order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "converter/mot2mob.h"
#include "mapped_text.h"
#include "mob_writer.h"
#include "parallel_convert.h"
#include "reader_internal.h"

namespace mot2mob {

namespace {

using motread::Head;

inline bool IsScanfSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Finds, in increasing order, the pieces of the text that are data lines
// beginning with "sobj:" in any case and whose ':' lies in [from, limit): the
// rule of CountSubObjects on a text in memory. Such a piece holds a ':' four
// characters after its first non-blank one, so the scan jumps from ':' to ':'
// and looks back from each to the start of its line and piece.
class SubObjectLineScanner {
 public:
  SubObjectLineScanner(const char* text, std::size_t from, std::size_t limit)
      : text_(text), pos_(from), limit_(limit), lineStart_(from) {
    // The line that holds `from` may have begun before it.
    while (lineStart_ > 0 && text_[lineStart_ - 1] != '\n') --lineStart_;
  }

  // Lets the scan go on up to a later limit.
  void Extend(std::size_t limit) { limit_ = limit; }

  bool Next(std::size_t* piece) {
    while (pos_ < limit_) {
      const char* from = text_ + pos_;
      const auto* colon = static_cast<const char*>(std::memchr(from, ':', limit_ - pos_));
      const char* stop = colon != nullptr ? colon : text_ + limit_;
      for (const char* q = stop; q > from;) {
        if (*--q == '\n') {
          lineStart_ = static_cast<std::size_t>(q + 1 - text_);
          break;
        }
      }
      if (colon == nullptr) {
        pos_ = limit_;
        return false;
      }
      const std::size_t at = static_cast<std::size_t>(colon - text_);
      pos_ = at + 1;
      const std::size_t into_piece = (at - lineStart_) % MOT_LINE_MAX;
      if (into_piece < 4) continue;
      const char* start = colon - into_piece;
      const char* keyword = colon - 4;
      const char* q = start;
      while (q < keyword && IsScanfSpace(static_cast<unsigned char>(*q))) ++q;
      if (q == keyword && KeywordMatch(keyword, 5, MOT_KEY_SUBOBJECT)) {
        *piece = at - into_piece;
        return true;
      }
    }
    return false;
  }

 private:
  const char* text_;
  std::size_t pos_;
  std::size_t limit_;
  std::size_t lineStart_;  // start of the physical line that holds text_[pos_]
};

// One sub-object as the dispatcher guessed it. Line numbers are counted from
// its sub-object line's (0); the committer adds where that line really is.
struct Job {
  enum class Kind { kBody, kEnd, kFault };
  std::size_t start = 0;  // offset of its sub-object line's piece
  Kind kind = Kind::kBody;
  motread::SubObjectHead head;
  motread::MaterialState material;  // after its material line
  motread::SubObjectBlocks blocks;
  MotParseResult fault{};           // kFault: what the head or the blocks met
  bool refused = false;             // kFault from a refused block: the report to write
  motread::RefusalReport refusal;
  std::size_t bodyStart = 0;       // after the material line
  long bodyLine = 0;
  // Set by the parser.
  bool parsed = false;
  bool more = true;                 // the text goes on after the face lines
  std::size_t end = 0;              // after the last face line
  long endLine = 0;
  MotParseResult bodyFault{};
  bool encoded = false;             // its record lies in the batch's encoded bytes
  std::size_t encodedAt = 0;
  std::size_t encodedBytes = 0;
};

struct Batch {
  std::deque<Job> jobs;
  // The records of the parsed jobs, encoded by the parser (with threads),
  // kept alive until the writer has written them.
  std::shared_ptr<std::vector<unsigned char>> encoded;
  std::atomic<bool> cancelled{false};
  bool done = false;  // guarded by the pool's mutex
};

// A record's length from its head, as MobRecordBytes gives it.
std::size_t RecordBytesOf(const motread::SubObjectHead& head) {
  const std::size_t nv = static_cast<std::size_t>(head.vertexCount);
  const std::size_t nt = static_cast<std::size_t>(head.faceCount);
  return 36 + 12 * nv + 12 * nt + (head.withUv ? 16 + 8 * nv : 0) + (head.withColour ? 4 + 3 * nv : 0);
}

// Parses the bodies of a batch's jobs in order, and with `encode` encodes
// their records. A fault or an early end stops it: a later job either follows
// a wrong guess or comes after the end.
void ParseBatch(Batch* batch, const char* text, std::size_t size, bool nulFree, bool encode, MotLineSource* source) {
  if (encode) {
    std::size_t bytes = 0;
    for (const Job& job : batch->jobs) {
      if (job.kind == Job::Kind::kBody) bytes += RecordBytesOf(job.head);
    }
    batch->encoded = std::make_shared<std::vector<unsigned char>>(bytes);
  }
  std::size_t at = 0;
  for (Job& job : batch->jobs) {
    if (batch->cancelled.load(std::memory_order_relaxed) || job.kind != Job::Kind::kBody) break;
    InitMemoryLineSource(source, text, size, job.bodyStart, job.bodyLine, nulFree);
    job.more = motread::ReadSubObjectBody(source, job.head, &job.blocks, &job.bodyFault);
    job.end = source->begin;
    job.endLine = source->lineNumber;
    if (encode && job.bodyFault.status == MOT_PARSE_OK) {
      motread::FillRecord(job.head, job.material, "", &job.blocks);
      job.encodedBytes = MobRecordBytes(job.blocks.record);
      job.encodedAt = at;
      EncodeMobRecord(job.blocks.record, batch->encoded->data() + at);
      at += job.encodedBytes;
      job.encoded = true;
    }
    job.parsed = true;
    if (!job.more) break;
  }
}

// The threads and their queue: counting tasks first, then batches.
class Pool {
 public:
  Pool(unsigned threads, const char* text, std::size_t size) : text_(text), size_(size) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Count(std::size_t from, std::size_t limit, uint64_t* count, bool* nul, std::vector<std::size_t>* pieces,
             const MappedText* mapping) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counts_.push_back({from, limit, count, nul, pieces, mapping});
      ++countsLeft_;
    }
    work_.notify_one();
  }
  void WaitCounted() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return countsLeft_ == 0; });
  }
  // The text holds no NUL byte; set once counted.
  void SetNulFree(bool nulFree) { nulFree_ = nulFree; }

  void Parse(Batch* batch) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(batch);
    }
    work_.notify_one();
  }
  void WaitParsed(Batch* batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [batch] { return batch->done; });
  }

 private:
  struct CountTask {
    std::size_t from, limit;
    uint64_t* count;
    bool* nul;
    std::vector<std::size_t>* pieces;
    const MappedText* mapping;
  };

  void Work() {
    std::unique_ptr<MotLineSource> source(new MotLineSource);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || !counts_.empty() || !batches_.empty(); });
      if (!counts_.empty()) {
        CountTask task = counts_.front();
        counts_.pop_front();
        lock.unlock();
        *task.count = CountRange(text_, task.from, task.limit, task.nul, task.pieces, task.mapping);
        lock.lock();
        --countsLeft_;
        done_.notify_all();
      } else if (!batches_.empty()) {
        Batch* batch = batches_.front();
        batches_.pop_front();
        lock.unlock();
        ParseBatch(batch, text_, size_, nulFree_, true, source.get());
        lock.lock();
        batch->done = true;
        done_.notify_all();
      } else {
        return;  // stopping, nothing left
      }
    }
  }

 public:
  // Sub-object lines whose ':' lies in [from, limit), and whether a NUL byte
  // lies there, giving back the pages of a mapping behind the count. The
  // lines' pieces go to *pieces while they are at most kPiecesKept (then it
  // is cleared and marked with kTooMany).
  static constexpr std::size_t kPiecesKept = std::size_t{1} << 16;
  static constexpr std::size_t kTooMany = static_cast<std::size_t>(-1);
  // The pages are given back every kStep bytes, a little behind the count:
  // the scan looks back to the start of a line, and a page given back and
  // read again would stay.
  static uint64_t CountRange(const char* text, std::size_t from, std::size_t limit, bool* nul,
                             std::vector<std::size_t>* pieces, const MappedText* mapping) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    constexpr std::size_t kBehind = std::size_t{64} << 10;
    std::size_t released = from;
    uint64_t count = 0;
    bool too_many = false;
    SubObjectLineScanner scanner(text, from, std::min(limit, from + kStep));
    for (std::size_t step = from; step < limit; step += kStep) {
      const std::size_t step_end = std::min(limit, step + kStep);
      scanner.Extend(step_end);
      std::size_t piece;
      while (scanner.Next(&piece)) {
        ++count;
        if (too_many) continue;
        if (pieces->size() < kPiecesKept) {
          pieces->push_back(piece);
        } else {
          pieces->assign(1, kTooMany);
          too_many = true;
        }
      }
      if (!*nul) *nul = std::memchr(text + step, '\0', step_end - step) != nullptr;
      if (mapping != nullptr && step_end >= released + kBehind) {
        ReleaseTextRange(*mapping, released, step_end - kBehind);
        released = step_end - kBehind;
      }
    }
    if (mapping != nullptr) ReleaseTextRange(*mapping, released, limit);
    return count;
  }

 private:
  const char* text_;
  std::size_t size_;
  bool nulFree_ = false;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<CountTask> counts_;
  std::deque<Batch*> batches_;
  int countsLeft_ = 0;
  bool stopping_ = false;
};

class Conversion {
 public:
  Conversion(const char* text, std::size_t size, const MappedText* mapping, const MobConvertOptions* options)
      : text_(text), size_(size), mapping_(mapping) {
    batchBytes_ = options != nullptr && options->batchBytes != 0 ? options->batchBytes : kMotBatchBytes;
    threads_ = MotConversionThreads(size, options);
  }

  MobFileResult Run(std::FILE* output) {
    MobFileResult result{};
    result.declaredObjects = kMotNoHeader;
    result.parse.declaredObjects = kMotNoHeader;
    MobWriter writer(output, threads_ > 1);
    writer_ = &writer;

    std::unique_ptr<Pool> pool;
    if (threads_ > 1) pool = std::make_unique<Pool>(threads_, text_, size_);
    StartCount(pool.get());

    result.tableEntries = Counted(pool.get());
    if (!writer.WriteTable(result.tableEntries)) {
      writer.Finish(false, &result);
      return result;
    }
    if (pool != nullptr) pool->SetNulFree(nulFree_);

    // Everything before the first header line is ignored.
    source_.reset(new MotLineSource);
    InitMemoryLineSource(source_.get(), text_, size_, 0, 1, nulFree_);
    MotDataLine line;
    bool header = false;
    while (!header && ReadDataLine(source_.get(), &line)) header = KeywordMatch(line.text, line.length, MOT_KEY_HEADER);
    const int64_t declared = header ? motread::ReadHeaderCount(line) : kMotNoHeader;
    result.parse.declaredObjects = declared;
    result.declaredObjects = declared;
    if (header) {
      truePos_ = source_->begin;
      trueLine_ = source_->lineNumber;
      dispatchFrom_ = truePos_;
      // The sub-object lines the count kept, when it kept them all: no
      // second scan of the text.
      bool kept = true;
      for (const auto& list : pieces_) kept = kept && !(list.size() == 1 && list[0] == Pool::kTooMany);
      if (kept) {
        for (const auto& list : pieces_) {
          for (std::size_t piece : list) {
            if (piece >= truePos_) seen_.push_back(piece);
          }
        }
        scanner_ = std::make_unique<SubObjectLineScanner>(text_, size_, size_);
      } else {
        scanner_ = std::make_unique<SubObjectLineScanner>(text_, truePos_, size_);
      }
      pieces_.clear();
      dispatching_ = true;
      Convert(pool.get(), &result.parse);
      result.parse.declaredObjects = declared;
    }
    writer.Finish(true, &result);
    return result;
  }

 private:
  enum class Commit { kGoOn, kWrongGuess, kStop };

  void StartCount(Pool* pool) {
    const unsigned parts = pool != nullptr ? threads_ : 1;
    counts_.assign(parts, 0);
    nuls_.reset(new bool[parts]());
    pieces_.assign(parts, {});
    for (unsigned i = 0; i < parts; ++i) {
      const std::size_t from = size_ / parts * i;
      const std::size_t limit = i + 1 == parts ? size_ : size_ / parts * (i + 1);
      if (pool != nullptr) {
        pool->Count(from, limit, &counts_[i], &nuls_[i], &pieces_[i], mapping_);
      } else {
        counts_[i] = Pool::CountRange(text_, from, limit, &nuls_[i], &pieces_[i], mapping_);
      }
    }
  }

  uint64_t Counted(Pool* pool) {
    if (pool != nullptr) pool->WaitCounted();
    uint64_t n = 0;
    nulFree_ = true;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      n += counts_[i];
      if (nuls_[i]) nulFree_ = false;
    }
    return n;
  }

  void Convert(Pool* pool, MotParseResult* result) {
    // Runs in flight: enough to keep every thread busy while the oldest is
    // committed.
    const std::size_t window = pool != nullptr ? 2 * static_cast<std::size_t>(threads_) + 2 : 1;
    std::deque<std::unique_ptr<Batch>> flight;
    for (;;) {
      while (dispatching_ && flight.size() < window) {
        std::unique_ptr<Batch> batch = Dispatch();
        if (batch == nullptr) break;
        if (pool != nullptr) {
          pool->Parse(batch.get());
        } else {
          ParseBatch(batch.get(), text_, size_, nulFree_, false, source_.get());
          batch->done = true;
        }
        flight.push_back(std::move(batch));
      }
      if (flight.empty()) return;
      if (pool != nullptr) pool->WaitParsed(flight.front().get());
      const Commit outcome = CommitBatch(flight.front().get(), result);
      if (outcome == Commit::kGoOn) {
        flight.pop_front();
        continue;
      }
      for (auto& batch : flight) batch->cancelled.store(true, std::memory_order_relaxed);
      if (outcome == Commit::kWrongGuess) {
        // Guess again from where the text really goes on, with every
        // sub-object line from there on.
        seenNext_ = 0;
        dispatchFrom_ = truePos_;
        material_ = committedMaterial_;
        dispatching_ = true;
      }
      // The blocks go back on this thread, once no parser holds them.
      for (auto& batch : flight) {
        if (pool != nullptr) pool->WaitParsed(batch.get());
      }
      flight.clear();
      if (outcome == Commit::kStop) return;
    }
  }

  // The next sub-object line at or beyond dispatchFrom_.
  bool NextCandidate(std::size_t* piece) {
    for (;;) {
      if (seenNext_ == seen_.size()) {
        if (!scanner_->Next(piece)) return false;
        seen_.push_back(*piece);
      }
      *piece = seen_[seenNext_++];
      if (*piece >= dispatchFrom_) return true;
    }
  }

  // Sub-object lines before the real position are no longer needed.
  void ForgetSeen() {
    while (!seen_.empty() && seen_.front() < truePos_) {
      seen_.pop_front();
      if (seenNext_ > 0) --seenNext_;
    }
  }

  // The next run of guessed sub-objects; null when there is none. Stops
  // dispatching after a sub-object whose head ends the text or is at fault.
  std::unique_ptr<Batch> Dispatch() {
    auto batch = std::make_unique<Batch>();
    std::size_t first = 0;
    std::size_t piece;
    while (dispatching_) {
      if (!NextCandidate(&piece)) {
        dispatching_ = false;
        break;
      }
      if (batch->jobs.empty()) {
        first = piece;
      } else if (piece - first >= batchBytes_) {
        --seenNext_;  // the next run's first
        break;
      }
      Job& job = batch->jobs.emplace_back();
      job.start = piece;
      MotLineSource* source = source_.get();
      InitMemoryLineSource(source, text_, size_, piece, 0, nulFree_);
      MotDataLine line;
      ReadDataLine(source, &line);  // the sub-object line: a data line by the scanner's rule
      switch (motread::ReadSubObjectHead(source, line, &material_, &job.head, &job.fault)) {
        case Head::kReady:
          if (!motread::ObtainBlocks(job.head, &job.blocks, &job.fault, &job.refusal)) {
            job.kind = Job::Kind::kFault;
            job.refused = true;
          }
          break;
        case Head::kEnd: job.kind = Job::Kind::kEnd; break;
        case Head::kFault: job.kind = Job::Kind::kFault; break;
      }
      job.material = material_;
      if (job.kind != Job::Kind::kBody) {
        dispatching_ = false;
        break;
      }
      job.bodyStart = source->begin;
      job.bodyLine = source->lineNumber;
      dispatchFrom_ = job.bodyStart;
    }
    if (batch->jobs.empty()) return nullptr;
    return batch;
  }

  // Reads the lines from the real position to the sub-object line at `to`:
  // node names, and the physical line number there.
  long ReadGap(std::size_t to) {
    MotLineSource* source = source_.get();
    InitMemoryLineSource(source, text_, size_, truePos_, trueLine_, nulFree_);
    MotDataLine line;
    while (source->begin < to && ReadDataLine(source, &line)) {
      if (line.text >= text_ + to) return line.lineNumber;
      if (KeywordMatch(line.text, line.length, MOT_KEY_NODE_NAME)) motread::ReadNodeName(line, nodeName_);
    }
    return source->lineNumber;
  }

  static void Place(MotParseResult* result, const MotParseResult& fault, long line) {
    const int64_t declared = result->declaredObjects;
    *result = fault;
    result->lineNumber = fault.lineNumber + line;
    result->declaredObjects = declared;
  }

  Commit CommitBatch(Batch* batch, MotParseResult* result) {
    for (std::size_t i = 0; i < batch->jobs.size(); ++i) {
      Job& job = batch->jobs[i];
      if (job.start < truePos_) {
        // Inside the lines of the sub-object before: no sub-object.
        return Commit::kWrongGuess;
      }
      const long line = ReadGap(job.start);
      switch (job.kind) {
        case Job::Kind::kEnd: return Commit::kStop;
        case Job::Kind::kFault:
          if (job.refused) job.refusal.Write();
          Place(result, job.fault, line);
          return Commit::kStop;
        case Job::Kind::kBody: break;
      }
      if (!job.parsed) return Commit::kStop;  // cannot be: the batch was parsed up to here
      if (job.bodyFault.status != MOT_PARSE_OK) {
        Place(result, job.bodyFault, line);
        return Commit::kStop;
      }
      if (job.encoded) {
        writer_->WriteEncodedRecord(nodeName_, batch->encoded->data() + job.encodedAt, job.encodedBytes,
                                    batch->encoded);
      } else {
        motread::FillRecord(job.head, job.material, nodeName_, &job.blocks);
        writer_->WriteObject(nodeName_, job.blocks.record);
      }
      job.blocks.Release();
      committedMaterial_ = job.material;
      truePos_ = job.end;
      ForgetSeen();
      trueLine_ = line + job.endLine;
      if (mapping_ != nullptr && truePos_ >= released_ + kReleaseStep) {
        ReleaseTextRange(*mapping_, released_, truePos_ - kReleaseStep / 2);
        released_ = truePos_ - kReleaseStep / 2;
      }
      if (!job.more) return Commit::kStop;
    }
    return Commit::kGoOn;
  }

  static constexpr std::size_t kReleaseStep = std::size_t{2} << 20;

  const char* text_;
  std::size_t size_;
  const MappedText* mapping_;
  unsigned threads_ = 1;
  MobWriter* writer_ = nullptr;  // Run's
  std::size_t batchBytes_ = kMotBatchBytes;
  std::vector<uint64_t> counts_;
  std::unique_ptr<bool[]> nuls_;
  std::vector<std::vector<std::size_t>> pieces_;
  bool nulFree_ = false;
  std::unique_ptr<MotLineSource> source_;  // the calling thread's

  // Dispatcher.
  std::unique_ptr<SubObjectLineScanner> scanner_;
  // Sub-object lines the scanner found from the real position on; guesses
  // take them from seenNext_.
  std::deque<std::size_t> seen_;
  std::size_t seenNext_ = 0;
  std::size_t dispatchFrom_ = 0;    // guesses start at or beyond this
  motread::MaterialState material_;  // as the guesses left it
  bool dispatching_ = false;

  // Committer.
  std::size_t truePos_ = 0;  // where the text really goes on
  long trueLine_ = 1;
  char nodeName_[MOT_NAME_MAX + 1] = "";
  motread::MaterialState committedMaterial_;
  std::size_t released_ = 0;
};

}  // namespace

unsigned MotConversionThreads(uint64_t size, const MobConvertOptions* options) {
  unsigned threads = options != nullptr && options->threads != 0 ? options->threads : MotDefaultThreads();
  threads = std::min(threads, kMotThreadsMax);
  const std::size_t batchBytes =
      options != nullptr && options->batchBytes != 0 ? options->batchBytes : kMotBatchBytes;
  // No more threads than batches the text can give.
  const uint64_t batches = size / batchBytes + 1;
  return batches < threads ? static_cast<unsigned>(batches) : threads;
}

unsigned MotDefaultThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : std::min(cores, kMotThreadsMax);
}

bool ParseMotThreads(const char* text, unsigned* threads) {
  if (text == nullptr || *text == '\0') return false;
  unsigned value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > kMotThreadsMax) return false;
  }
  if (value == 0) return false;
  *threads = value;
  return true;
}

MobFileResult ConvertObjectText(const char* text, std::size_t size, std::FILE* output,
                                const MobConvertOptions* options) {
  static const char kEmpty[1] = {0};
  return Conversion(size == 0 ? kEmpty : text, size, nullptr, options).Run(output);
}

MobFileResult ConvertMappedText(const MappedText& text, std::FILE* output, const MobConvertOptions* options) {
  static const char kEmpty[1] = {0};
  return Conversion(text.size == 0 ? kEmpty : text.data, text.size, &text, options).Run(output);
}

}  // namespace mot2mob

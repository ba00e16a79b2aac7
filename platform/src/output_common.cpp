// What both backends of output_file.h share: the tag, the settings, moving an
// output, and committing several outputs at once.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "output_backend.h"

namespace platform {

namespace {

std::atomic<int> flushMethod{static_cast<int>(FlushMethod::kParallel)};
std::atomic<bool> methodSet{false};
// Settles once: SetUnsafeIo stores 0 or 1, or the first UnsafeIo call replaces -1 with what the
// environment says, and later changes to the environment are not seen.
std::atomic<int> unsafeIo{-1};  // -1: not decided yet (the environment decides)

// Works byte by byte, so a non-ASCII character can become several underscores: "my tool" gives
// "my_tool". An empty tag falls back to "output", which keeps the tag part of a temporary name
// from being empty.
std::string Sanitised(const std::string& tag) {
  std::string t;
  // The cast matters: std::isalnum is undefined for a negative char, which bytes above 0x7F can
  // be.
  for (char c : tag) t += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
  if (t.empty()) t = "output";
  if (t.size() > 32) t.resize(32);
  return t;
}

}  // namespace

// Hands out the stored string itself, which is how SetOutputTag changes it by assignment.
std::string& Committer::Tag() {
  static std::string* tag = nullptr;
  if (!tag) tag = new std::string(Sanitised(ProgramName()));  // never destroyed: usable from static destructors
  return *tag;
}

void SetOutputTag(const std::string& tag) { Committer::Tag() = Sanitised(tag); }
std::string OutputTag() { return Committer::Tag(); }

void SetFlushMethod(FlushMethod method) {
  flushMethod = static_cast<int>(method);
  methodSet = true;
}
// A method given to SetFlushMethod wins over the environment, and the environment wins over the
// built-in default. The variable is read once, at the first call.
FlushMethod CurrentFlushMethod() {
  // Benchmarks compare the methods through the environment.
  static const int fromEnvironment = [] {
    const char* env = std::getenv("MORVATH_FLUSH_METHOD");
    const std::string name = env ? env : "";
    if (name == "each") return static_cast<int>(FlushMethod::kEachFile);
    if (name == "parallel") return static_cast<int>(FlushMethod::kParallel);
    if (name == "start-wait") return static_cast<int>(FlushMethod::kStartThenWait);
    if (name == "syncfs") return static_cast<int>(FlushMethod::kFileSystem);
    // Unset or unknown names give -1, which leaves the choice to flushMethod.
    return -1;
  }();
  if (fromEnvironment >= 0 && !methodSet) return static_cast<FlushMethod>(fromEnvironment);
  return static_cast<FlushMethod>(flushMethod.load());
}

void SetUnsafeIo(bool on) { unsafeIo = on ? 1 : 0; }
bool UnsafeIo() {
  int v = unsafeIo.load();
  if (v < 0) {
    const char* env = std::getenv("MORVATH_UNSAFE_IO");
    v = env && std::strcmp(env, "1") == 0 ? 1 : 0;
    unsafeIo = v;
  }
  return v == 1;
}

OutputFile::OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }

// Discards what this object held, then takes over the other's handle, stream and pending entry.
// Exchanging these for empty values leaves the source nothing to close or remove when it is
// destroyed.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    mode_ = other.mode_;
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, nullptr);
    wideTarget_ = std::move(other.wideTarget_);
    wideTemp_ = std::move(other.wideTemp_);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
    stream_ = std::exchange(other.stream_, nullptr);
    pending_ = std::exchange(other.pending_, nullptr);
    error_ = std::move(other.error_);
    reason_ = std::move(other.reason_);
    errorCode_ = std::exchange(other.errorCode_, 0);
  }
  return *this;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Reset(const std::string& path, OutputMode mode) {
  // Has to come first, while the members still describe the old output.
  Discard();
  path_ = path;
  target_.clear();
  temp_.clear();
  error_.clear();
  reason_.clear();
  errorCode_ = 0;
  mode_ = mode;
}

// Threads claim indexes from one shared counter, so each output is handled exactly once, whichever
// thread gets it. The calling thread works too: 3 outputs start 2 extra threads, 40 start 15.
void Committer::InParallel(const std::vector<OutputFile*>& outputs, void (*each)(OutputFile*)) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < outputs.size();) each(outputs[i]);
  };
  std::vector<std::thread> pool;
  try {
    for (size_t t = 1; t < std::min<size_t>(outputs.size(), 16); ++t) pool.emplace_back(work);
  } catch (const std::exception&) {
    // Fewer threads: the rest is done by this one.
  }
  work();
  // The workers use `next` and `outputs` by reference, so they must end before this returns.
  for (std::thread& t : pool) t.join();
}

// Only the first failure is kept; later ones, often its consequences, do not overwrite it. An
// empty `what` means the system's words for the code. The result is false so that a caller can
// return it directly.
bool OutputFile::Fail(int code, const std::string& what) {
  if (errorCode_ == 0 && error_.empty()) {
    errorCode_ = code;
    reason_ = what.empty() ? Committer::Reason(code) : what;
    error_ = path_ + ": " + reason_;
  }
  return false;
}

bool OutputFile::Commit() { return CommitTogether({this}) == 0; }

size_t CommitTogether(const std::vector<OutputFile*>& outputs, bool stopAtFirstFailure) {
  return Committer::Together(outputs, stopAtFirstFailure);
}

// Runs in three passes: finish every output, sync the replaced ones together, then rename them and
// flush their folders. The order keeps a target's name from pointing at data that has not reached
// the disk.
size_t Committer::Together(const std::vector<OutputFile*>& outputs, bool stopAtFirstFailure) {
  size_t failed = 0;
  bool stopped = false;
  std::vector<OutputFile*> replaced;
  std::vector<bool> ok(outputs.size(), true);
  auto fail = [&](size_t i) {
    ok[i] = false;
    outputs[i]->Discard();
    ++failed;
    if (stopAtFirstFailure) stopped = true;
  };
  // Finished and flushed: direct outputs are done after this.
  for (size_t i = 0; i < outputs.size(); ++i) {
    OutputFile* o = outputs[i];
    if (stopped) {
      o->Fail(kCancelled, "not written: an output before it failed");
      fail(i);
      continue;
    }
    if (!o->isOpen()) {
      // An output whose Open failed keeps that reason; one never opened gets the bad-handle code.
      if (o->errorCode_ == 0) o->Fail(Committer::kBadHandle, "");
      fail(i);
    } else if (!o->Finish()) {
      fail(i);
    } else if (o->mode_ == OutputMode::kDirect) {
      o->Close();
      // Closing can itself record an error, so it is checked before the output counts as done.
      if (!o->error_.empty()) fail(i);
    } else {
      replaced.push_back(o);
    }
  }
  // On the disk together, unless scratch builds skip it.
  if (!replaced.empty() && !UnsafeIo()) SyncAll(replaced, CurrentFlushMethod());
  // Renamed in order; each folder flushed once after all its renames.
  std::vector<std::string> folders;
  for (size_t i = 0; i < outputs.size(); ++i) {
    OutputFile* o = outputs[i];
    if (!ok[i] || o->mode_ == OutputMode::kDirect) continue;
    if (stopped) o->Fail(kCancelled, "not written: an output before it failed");
    // An error set here comes from SyncAll, and such a file must not replace its target.
    if (!o->error_.empty() || !o->Install()) {
      fail(i);
      continue;
    }
    std::string folder = FolderOf(o->target_);
    bool seen = false;
    // Outputs to a/x, a/y and b/z leave two folders to flush, a and b.
    for (const std::string& f : folders) seen = seen || f == folder;
    if (!seen) folders.push_back(std::move(folder));
  }
  // A folder flush reports nothing back, so it cannot change the count of failures.
  if (!UnsafeIo())
    for (const std::string& f : folders) FlushFolder(f);
  return failed;
}

}  // namespace platform

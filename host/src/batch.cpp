#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "exit_status.h"
#include "plugin_folder.h"
#include "host/scene_loader.h"
#include "host/text.h"
#include "interruption.h"
#include "exporter_choice.h"
#include "output_target.h"
#include "output_commit.h"
#include "platform/hooks.h"
#include "platform/output_file.h"

namespace host {
namespace {

// ---- The result on the wire (worker to runner) --------------------------------
//
// Fields in a fixed order: numbers as 8 bytes (host order: the same program on
// both ends), text and lists as an 8-byte count and their items. A JSON text
// would be simpler, but parsing it in the runner cost more than a small export.

class WireOut {
 public:
  void num(uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void text(const std::string& t) {
    num(t.size());
    bytes_ += t;
  }
  void texts(const std::vector<std::string>& list) {
    num(list.size());
    for (const std::string& t : list) text(t);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

class WireIn {
 public:
  explicit WireIn(std::string_view bytes) : rest_(bytes) {}
  uint64_t num() {
    uint64_t v = 0;
    if (rest_.size() < sizeof v) throw std::runtime_error("cut short");
    std::memcpy(&v, rest_.data(), sizeof v);
    rest_.remove_prefix(sizeof v);
    return v;
  }
  // A count of items, each at least `minBytes` long, that the rest can hold.
  size_t count(size_t minBytes) {
    const uint64_t n = num();
    if (n > rest_.size() / std::max<size_t>(minBytes, 1)) throw std::runtime_error("a count beyond the data");
    return static_cast<size_t>(n);
  }
  std::string text() {
    const size_t n = count(1);
    std::string t(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return t;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> list(count(8));
    for (std::string& t : list) t = text();
    return list;
  }
  bool atEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

void ToWire(const ExportResult& r, WireOut& w) {
  w.num(static_cast<uint64_t>(static_cast<int64_t>(r.status)));
  w.text(r.scene);
  w.text(r.output);
  w.text(r.plugin);
  w.text(r.exporterDescription);
  w.num(r.ran);
  w.num(static_cast<uint64_t>(static_cast<int64_t>(r.doExportResult)));
  w.num(r.cancelled);
  w.num(r.messages.size());
  for (const Message& m : r.messages) {
    w.num(static_cast<uint64_t>(m.kind));
    w.text(m.caption);
    w.text(m.text);
    w.text(m.answer);
  }
  w.num(r.written.recognised);
  w.num(r.written.objects.size());
  for (const ObjectStats& o : r.written.objects) {
    w.text(o.name);
    w.num(o.subObjects);
    w.num(o.vertices);
    w.num(o.triangles);
  }
  w.num(r.written.subObjects);
  w.num(r.written.vertices);
  w.num(r.written.triangles);
  w.num(r.materials);
  w.texts(r.filesRead);
  w.texts(r.filesWritten);
  w.texts(r.preparedTemps);
  w.texts(r.preparedTargets);
  w.texts(r.dependencies);
  w.num(r.bytesWritten);
  for (double d : {r.loadSeconds, r.exportSeconds, r.totalSeconds}) {
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    w.num(bits);
  }
  w.num(r.peakMemoryBytes);
  w.text(r.cache);
  w.texts(r.absentFiles);
  w.num(r.foldersListed.size());
  for (const ExportResult::FolderListed& l : r.foldersListed) {
    w.text(l.folder);
    w.text(l.mask);
    w.text(l.listing);
  }
}

ExportResult FromWire(WireIn& w) {
  auto seconds = [&] {
    const uint64_t bits = w.num();
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  };
  ExportResult r;
  r.status = static_cast<int>(static_cast<int64_t>(w.num()));
  r.scene = w.text();
  r.output = w.text();
  r.plugin = w.text();
  r.exporterDescription = w.text();
  r.ran = w.num() != 0;
  r.doExportResult = static_cast<int>(static_cast<int64_t>(w.num()));
  r.cancelled = w.num() != 0;
  r.messages.resize(w.count(32));
  for (Message& m : r.messages) {
    const uint64_t kind = w.num();
    if (kind > static_cast<uint64_t>(MessageKind::Info)) throw std::runtime_error("message kind out of range");
    m.kind = static_cast<MessageKind>(kind);
    m.caption = w.text();
    m.text = w.text();
    m.answer = w.text();
  }
  r.written.recognised = w.num() != 0;
  r.written.objects.resize(w.count(32));
  for (ObjectStats& o : r.written.objects) {
    o.name = w.text();
    o.subObjects = w.num();
    o.vertices = w.num();
    o.triangles = w.num();
  }
  r.written.subObjects = w.num();
  r.written.vertices = w.num();
  r.written.triangles = w.num();
  r.materials = w.num();
  r.filesRead = w.texts();
  r.filesWritten = w.texts();
  r.preparedTemps = w.texts();
  r.preparedTargets = w.texts();
  if (r.preparedTemps.size() != r.preparedTargets.size()) throw std::runtime_error("temporary files without targets");
  r.dependencies = w.texts();
  r.bytesWritten = w.num();
  r.loadSeconds = seconds();
  r.exportSeconds = seconds();
  r.totalSeconds = seconds();
  r.peakMemoryBytes = w.num();
  r.cache = w.text();
  r.absentFiles = w.texts();
  r.foldersListed.resize(w.count(24));
  for (ExportResult::FolderListed& l : r.foldersListed) {
    l.folder = w.text();
    l.mask = w.text();
    l.listing = w.text();
  }
  return r;
}

// A worker that died leaves a pipe without reader: an error, not the end.
class IgnorePipeScope {
 public:
  IgnorePipeScope() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous_);
  }
  ~IgnorePipeScope() { sigaction(SIGPIPE, &previous_, nullptr); }
  IgnorePipeScope(const IgnorePipeScope&) = delete;
  IgnorePipeScope& operator=(const IgnorePipeScope&) = delete;

 private:
  struct sigaction previous_ {};
};

// ---- Workers ---------------------------------------------------------------------

// What one job may print before the rest is dropped.
constexpr size_t kMaxPrinted = 16u << 20;

struct Worker {
  pid_t pid = -1;
  int jobFd = -1;     // write end: job numbers to the worker
  int resultFd = -1;  // read end: framed results from the worker; -1 once at its end
  std::string buffer;
  std::optional<size_t> job;  // the job it runs
};

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What the job printed, from the memory file it printed into.
std::string Printed(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < kMaxPrinted;)
    text.append(buffer, static_cast<size_t>(n));
  if (text.size() >= kMaxPrinted) text += "\nWarning: more output of this export was left out\n";
  return text;
}

// A worker: runs the jobs whose numbers it reads, one at a time, and answers
// each with a frame (8-byte length, then its result and what it printed);
// ends when the runner closes the job pipe.
[[noreturn]] void WorkerMain(const std::vector<ExportRequest>& requests, const PluginSet& plugins,
                             Verbosity verbosity, const RunnerInterruptScope& interrupts, ExportCache* cache,
                             pid_t runner, int jobFd, int resultFd) {
  // Ctrl-C reaches the worker from the runner only, once per Ctrl-C, and the
  // worker answers it as a run of its own does: while a scene loads or is
  // imported, and between scenes, it ends by it; during an export the first
  // cancels and the second ends it; after the export, the job's result is
  // sent first.
  setpgid(0, 0);
  interrupts.RestoreInChild();
  HandleWorkerInterrupts();
  // A worker does not outlive its runner; SIGTERM removes its temporary files.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != runner) _exit(0);  // it ended before the line above
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) dup2(null, STDIN_FILENO), dup2(null, STDOUT_FILENO), dup2(null, STDERR_FILENO);
  const Console console(verbosity, stdout, stderr);
  for (;;) {
    uint32_t job = 0;
    if (!ReadAll(jobFd, &job, sizeof job)) {
      // The runner is gone without saying the end: the outputs handed to it
      // will never be committed.
      platform::RemoveHandedOverOutputs();
      break;
    }
    if (job >= requests.size()) break;  // the end: every output handed over is committed
    int out = memfd_create("scenehost-job", MFD_CLOEXEC);
    if (out >= 0) dup2(out, STDOUT_FILENO), dup2(out, STDERR_FILENO);
    WireOut frame;
    frame.num(0);  // the length, filled in below
    try {
      ExportResult result = cache ? cache->run(requests[job], console.observer(), &plugins)
                                  : RunExportJob(requests[job], console.observer(), &plugins);
      std::fflush(nullptr);
      ToWire(result, frame);
      frame.text(out >= 0 ? Printed(out) : std::string());
    } catch (const std::bad_alloc&) {
      platform::RemovePendingOutputs();
      _exit(kExitOutOfMemory);
    }
    if (out >= 0) {
      if (null >= 0) dup2(null, STDOUT_FILENO), dup2(null, STDERR_FILENO);
      close(out);
    }
    std::string& bytes = frame.bytes();
    const uint64_t size = bytes.size() - sizeof size;
    std::memcpy(bytes.data(), &size, sizeof size);
    if (!WriteAll(resultFd, bytes.data(), bytes.size())) {
      platform::RemoveHandedOverOutputs();  // no runner to commit them
      break;
    }
    if (WorkerInterrupted()) break;
    BeginWorkerJob();  // between jobs, Ctrl-C ends the worker
  }
  std::fflush(nullptr);
  _exit(0);
}

// The second Ctrl-C: the workers are ended with SIGTERM (a second SIGINT
// could merge with the first before a worker saw it), which removes their
// temporary files; the program ends when they have (those that take longer
// than two seconds are killed), with status 130 and nothing more said.
[[noreturn]] void EndNow(const std::deque<Worker>& workers) {
  for (const Worker& w : workers) kill(w.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const Worker& w : workers) {
    while (waitpid(w.pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(w.pid, SIGKILL);
        waitpid(w.pid, nullptr, 0);
        break;
      }
      usleep(5000);
    }
  }
  platform::RemovePendingOutputs();  // finished outputs not committed yet
  std::fflush(nullptr);
  _exit(kExitInterrupted);
}

}  // namespace

std::optional<std::string> SameOutputFile(const std::vector<ExportRequest>& requests) {
  std::vector<PlannedOutput> planned;
  for (const ExportRequest& r : requests) {
    if (!NameChosenByExporter(r.output)) {
      planned.push_back({r.scene, r.output});
      continue;
    }
    std::string fileName = std::filesystem::path(r.scene).filename().string();
    if (Lower(std::filesystem::path(r.scene).extension().string()) == ".json") {
      LoadResult loaded = LoadJsonScene(r.scene);
      if (!loaded.scene) continue;
      fileName = platform::ToUtf8(loaded.scene->fileName);
    }
    planned.push_back({r.scene, ExporterOutputName(r.output, fileName)});
  }
  return host::SameOutputFile(planned);
}

int DefaultJobs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::vector<ExportResult> RunBatch(const std::vector<ExportRequest>& requests, int jobs, Verbosity verbosity,
                                   const BatchObserver& observer, ExportCache* cache) {
  std::vector<std::optional<ExportResult>> results(requests.size());
  std::vector<std::string> printed(requests.size());
  std::deque<Worker> workers;
  size_t next = 0, reported = 0;
  int forwarded = 0;
  RunnerInterruptScope interrupts;
  IgnorePipeScope pipes;
  std::fflush(nullptr);

  const Console console(verbosity);
  // A result the runner made itself: its message is printed as the worker's would be.
  auto lost = [&](size_t index, std::string why, int status, MessageKind kind = MessageKind::Error) {
    ExportResult r;
    r.scene = requests[index].scene;
    r.output = requests[index].output;
    r.status = status;
    r.cancelled = status == kExitInterrupted;
    r.messages.push_back({kind, "", std::move(why), ""});
    return r;
  };
  std::vector<Message> firstNotes;
  auto finish = [&](size_t index, ExportResult r, std::string text) {
    if (index == 0 && !firstNotes.empty()) r.messages.insert(r.messages.begin(), firstNotes.begin(), firstNotes.end());
    results[index] = std::move(r);
    printed[index] += std::move(text);
    while (reported < results.size() && results[reported]) {
      if (observer) observer(reported, *results[reported], printed[reported]);
      ++reported;
    }
  };
  auto finishLost = [&](size_t index, std::string why, int status, MessageKind kind = MessageKind::Error) {
    ExportResult r = lost(index, std::move(why), status, kind);
    std::string text = console.hostMessageLine(r.messages.back());
    finish(index, std::move(r), std::move(text));
  };

  // Exports whose outputs wait for their commit. Their temporary files are
  // taken over as they arrive (so an ending signal removes them) and
  // committed together in rounds: every file flushed to disk at once, then
  // renamed, then each folder flushed once. A round starts when it is full,
  // when its oldest export has waited kRoundWait, or when nothing else runs.
  struct Uncommitted {
    size_t index;
    ExportResult result;
    std::string text;
    std::vector<std::unique_ptr<platform::OutputFile>> files;
  };
  constexpr size_t kRoundFiles = 256;
  constexpr auto kRoundWait = std::chrono::milliseconds(20);
  std::vector<Uncommitted> uncommitted;
  size_t uncommittedFiles = 0;
  std::chrono::steady_clock::time_point oldest;
  auto commitRound = [&] {
    std::vector<platform::OutputFile*> files;
    for (Uncommitted& u : uncommitted)
      for (auto& f : u.files) files.push_back(f.get());
    platform::CommitTogether(files);
    for (Uncommitted& u : uncommitted) {
      ExportResult& r = u.result;
      for (auto& f : u.files) {
        if (f->error().empty()) continue;
        r.filesWritten.erase(std::remove(r.filesWritten.begin(), r.filesWritten.end(), f->target()), r.filesWritten.end());
        if (r.status == kExitOk || r.status == kExitExportedWithErrors) {
          r.messages.push_back({MessageKind::Error, "", CommitFailureText(r.plugin, r.output, f->error()), ""});
          u.text += console.hostMessageLine(r.messages.back());
          r.status = kExitWriteFailed;
        }
      }
      if (r.status == kExitWriteFailed) r.bytesWritten = 0;
      r.preparedTemps.clear();
      r.preparedTargets.clear();
      finish(u.index, std::move(r), std::move(u.text));
    }
    uncommitted.clear();
    uncommittedFiles = 0;
  };
  auto awaitCommit = [&](size_t index, ExportResult r, std::string text) {
    if (r.preparedTemps.empty()) return finish(index, std::move(r), std::move(text));
    if (uncommitted.empty()) oldest = std::chrono::steady_clock::now();
    Uncommitted u{index, std::move(r), std::move(text), {}};
    for (size_t i = 0; i < u.result.preparedTemps.size(); ++i) {
      u.files.push_back(std::make_unique<platform::OutputFile>());
      u.files.back()->Adopt(u.result.preparedTemps[i], u.result.preparedTargets[i]);  // a failure is its error()
    }
    uncommittedFiles += u.files.size();
    uncommitted.push_back(std::move(u));
  };

  // The plug-ins, once for all workers; what loading them says goes with the
  // first scene's output.
  std::string loadMessages;
  std::vector<Message> loadNotes;
  const MessageObserver collect = [&](const Message& m) { loadMessages += console.hostMessageLine(m); };
  std::optional<PluginSet> plugins =
      requests.empty() ? std::nullopt : LoadPlugins(requests.front().pluginsDir, Notes(collect, &loadNotes));
  if (plugins && cache) cache->prepare(*plugins, collect);
  if (!plugins) {
    for (size_t i = 0; i < requests.size(); ++i) {
      ExportResult r = lost(i, "", kExitPluginProblem);
      r.messages = loadNotes;
      finish(i, std::move(r), i == 0 ? loadMessages : "");
    }
    next = requests.size();
  }
  if (!loadNotes.empty() || !loadMessages.empty()) {
    // They go with the first scene, as a run of its own would have them.
    printed.front() = loadMessages;
    firstNotes = std::move(loadNotes);
  }

  const size_t wanted = std::min(requests.size(), static_cast<size_t>(std::max(jobs, 1)));
  auto startWorker = [&]() -> bool {
    int jobPipe[2], resultPipe[2];
    if (pipe2(jobPipe, O_CLOEXEC) != 0) return false;
    if (pipe2(resultPipe, O_CLOEXEC) != 0) {
      close(jobPipe[0]), close(jobPipe[1]);
      return false;
    }
    const pid_t runner = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      for (const Worker& w : workers) {
        if (w.jobFd >= 0) close(w.jobFd);
        if (w.resultFd >= 0) close(w.resultFd);
      }
      close(jobPipe[1]), close(resultPipe[0]);
      WorkerMain(requests, *plugins, verbosity, interrupts, cache, runner, jobPipe[0], resultPipe[1]);
    }
    close(jobPipe[0]), close(resultPipe[1]);
    if (pid < 0) {
      close(jobPipe[1]), close(resultPipe[0]);
      return false;
    }
    setpgid(pid, pid);
    Worker w;
    w.pid = pid;
    w.jobFd = jobPipe[1];
    w.resultFd = resultPipe[0];
    workers.push_back(std::move(w));
    return true;
  };
  // A worker that died: its job fails with the reason.
  auto reap = [&](Worker& w) {
    int wstatus = 0;
    while (waitpid(w.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (w.jobFd >= 0) close(w.jobFd);
    if (w.resultFd >= 0) close(w.resultFd);
    w.jobFd = w.resultFd = -1;
    if (!w.job) return;
    const size_t index = *w.job;
    w.job.reset();
    const std::string& scene = requests[index].scene;
    if (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGINT && interrupts.count() > 0) {
      // Ctrl-C while the scene loaded: it ends a run of its own so too.
      finishLost(index, scene + ": not exported: the run was interrupted", kExitInterrupted, MessageKind::Warning);
    } else if (WIFSIGNALED(wstatus)) {
      const int sig = WTERMSIG(wstatus);
      finishLost(index,
                 scene + ": the worker exporting it ended with signal " + std::to_string(sig) + " (" + strsignal(sig) +
                     ")",
                 sig == SIGINT ? kExitInterrupted : kExitExportFailed);
    } else {
      const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      finishLost(index,
                 scene + (code == kExitOutOfMemory ? ": out of memory: the worker exporting it ran out"
                                                   : ": the worker exporting it ended with status " + std::to_string(code)),
                 code == kExitInterrupted || code == kExitOutOfMemory ? code : kExitExportFailed);
    }
  };

  while (reported < requests.size()) {
    // Jobs never started after a Ctrl-C.
    if (interrupts.count() > 0) {
      while (next < requests.size())
        finishLost(next, requests[next].scene + ": not exported: the run was interrupted", kExitInterrupted,
                   MessageKind::Warning),
            ++next;
    }
    // Enough workers for the jobs left, and a job for every idle one.
    size_t busy = 0;
    for (const Worker& w : workers) busy += w.job.has_value();
    while (interrupts.count() == 0 && next < requests.size() && workers.size() < wanted &&
           workers.size() - busy < requests.size() - next) {
      if (!startWorker()) break;
    }
    if (workers.empty() && next < requests.size()) {
      finishLost(next, requests[next].scene + ": cannot start a worker process: " + std::strerror(errno),
                 kExitOutOfMemory);
      ++next;
      continue;
    }
    for (Worker& w : workers) {
      if (w.job || interrupts.count() > 0 || next >= requests.size()) continue;
      const uint32_t job = static_cast<uint32_t>(next);
      if (WriteAll(w.jobFd, &job, sizeof job)) w.job = next++;
    }
    if (reported >= requests.size()) break;
    // The first Ctrl-C goes on to the workers; the second ends the run.
    if (interrupts.count() >= 2) EndNow(workers);
    if (forwarded == 0 && interrupts.count() == 1) {
      for (const Worker& w : workers) kill(w.pid, SIGINT);
      forwarded = 1;
    }

    // A round of commits while the workers export the next scenes.
    int wait = -1;
    if (!uncommitted.empty()) {
      busy = 0;
      for (const Worker& w : workers) busy += w.job.has_value();
      const auto age = std::chrono::steady_clock::now() - oldest;
      if (uncommittedFiles >= kRoundFiles || busy == 0 || age >= kRoundWait) {
        commitRound();
        continue;
      }
      wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kRoundWait - age).count()) + 1;
    }

    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    for (Worker& w : workers) fds.push_back({w.resultFd, POLLIN, 0}), owners.push_back(&w);
    if (interrupts.Poll(fds.data(), fds.size(), wait) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Nothing more can be heard from the workers: end them.
      for (Worker& w : workers) {
        kill(w.pid, SIGKILL);
        reap(w);
      }
      workers.clear();
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Worker& w = *owners[i];
      char buffer[65536];
      ssize_t n = read(w.resultFd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        reap(w);  // ended (between jobs after a Ctrl-C, or in the middle of one)
        continue;
      }
      w.buffer.append(buffer, static_cast<size_t>(n));
      uint64_t size = 0;
      while (w.buffer.size() >= sizeof size) {
        std::memcpy(&size, w.buffer.data(), sizeof size);
        if (w.buffer.size() - sizeof size < size) break;
        const std::string bytes = w.buffer.substr(sizeof size, size);
        w.buffer.erase(0, sizeof size + size);
        if (!w.job) continue;
        const size_t index = *w.job;
        w.job.reset();
        try {
          WireIn in(bytes);
          ExportResult r = FromWire(in);
          std::string text = in.text();
          if (!in.atEnd()) throw std::runtime_error("bytes after the end");
          awaitCommit(index, std::move(r), std::move(text));
        } catch (const std::exception& e) {
          finishLost(index, requests[index].scene + ": the worker's result cannot be read: " + e.what(),
                     kExitExportFailed);
        }
      }
    }
    // Workers that have ended make room.
    for (auto it = workers.begin(); it != workers.end();) it = it->resultFd < 0 ? workers.erase(it) : it + 1;
  }
  // No more jobs: the workers end when they read the end.
  for (Worker& w : workers) {
    const uint32_t end = UINT32_MAX;
    WriteAll(w.jobFd, &end, sizeof end);
    close(w.jobFd);
    w.jobFd = -1;
  }
  for (Worker& w : workers) reap(w);
  std::vector<ExportResult> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace host

#include "batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <optional>

#include <nlohmann/json.hpp>

#include "exit_status.h"

namespace host {
namespace {

using json = nlohmann::json;

// ---- The result on the wire (worker to runner) --------------------------------

json ToWire(const ExportResult& r) {
  json messages = json::array();
  for (const Message& m : r.messages)
    messages.push_back({static_cast<int>(m.kind), m.caption, m.text, m.answer});
  json objects = json::array();
  for (const ObjectStats& o : r.written.objects) objects.push_back({o.name, o.subObjects, o.vertices, o.triangles});
  return {{"status", r.status},
          {"scene", r.scene},
          {"output", r.output},
          {"plugin", r.plugin},
          {"exporter", r.exporterDescription},
          {"ran", r.ran},
          {"doExport", r.doExportResult},
          {"cancelled", r.cancelled},
          {"messages", std::move(messages)},
          {"recognised", r.written.recognised},
          {"objects", std::move(objects)},
          {"subObjects", r.written.subObjects},
          {"vertices", r.written.vertices},
          {"triangles", r.written.triangles},
          {"materials", r.materials},
          {"filesRead", r.filesRead},
          {"filesWritten", r.filesWritten},
          {"dependencies", r.dependencies},
          {"bytesWritten", r.bytesWritten},
          {"seconds", {r.loadSeconds, r.exportSeconds, r.totalSeconds}},
          {"peakMemory", r.peakMemoryBytes}};
}

ExportResult FromWire(const json& j) {
  ExportResult r;
  j.at("status").get_to(r.status);
  j.at("scene").get_to(r.scene);
  j.at("output").get_to(r.output);
  j.at("plugin").get_to(r.plugin);
  j.at("exporter").get_to(r.exporterDescription);
  j.at("ran").get_to(r.ran);
  j.at("doExport").get_to(r.doExportResult);
  j.at("cancelled").get_to(r.cancelled);
  for (const json& m : j.at("messages")) {
    const int kind = m.at(0).get<int>();
    if (kind < 0 || kind > static_cast<int>(MessageKind::Info)) throw std::runtime_error("message kind out of range");
    r.messages.push_back({static_cast<MessageKind>(kind), m.at(1), m.at(2), m.at(3)});
  }
  j.at("recognised").get_to(r.written.recognised);
  for (const json& o : j.at("objects")) r.written.objects.push_back({o.at(0), o.at(1), o.at(2), o.at(3)});
  j.at("subObjects").get_to(r.written.subObjects);
  j.at("vertices").get_to(r.written.vertices);
  j.at("triangles").get_to(r.written.triangles);
  j.at("materials").get_to(r.materials);
  j.at("filesRead").get_to(r.filesRead);
  j.at("filesWritten").get_to(r.filesWritten);
  j.at("dependencies").get_to(r.dependencies);
  j.at("bytesWritten").get_to(r.bytesWritten);
  const json& s = j.at("seconds");
  s.at(0).get_to(r.loadSeconds);
  s.at(1).get_to(r.exportSeconds);
  s.at(2).get_to(r.totalSeconds);
  j.at("peakMemory").get_to(r.peakMemoryBytes);
  return r;
}

// ---- Ctrl-C in the runner ---------------------------------------------------------

volatile sig_atomic_t runnerInterrupts = 0;
void OnRunnerInterrupt(int) { runnerInterrupts = runnerInterrupts + 1; }

class RunnerInterruptScope {
 public:
  RunnerInterruptScope() {
    runnerInterrupts = 0;
    struct sigaction sa {};
    sa.sa_handler = OnRunnerInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // poll is to wake up
    sigaction(SIGINT, &sa, &previous_);
  }
  ~RunnerInterruptScope() { sigaction(SIGINT, &previous_, nullptr); }
  RunnerInterruptScope(const RunnerInterruptScope&) = delete;
  RunnerInterruptScope& operator=(const RunnerInterruptScope&) = delete;

 private:
  struct sigaction previous_ {};
};

// ---- Workers ---------------------------------------------------------------------

// What a worker may print before the rest is dropped.
constexpr size_t kMaxPrinted = 16u << 20;

struct Worker {
  size_t index = 0;
  pid_t pid = -1;
  int resultFd = -1, printedFd = -1;  // read ends; -1 once at their end
  int exitFd = -1;                    // a pidfd, readable once the worker has ended; -1 without one
  std::string wire, printed;
  bool printedCut = false;
};

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void WorkerMain(const ExportRequest& request, const PluginSet& plugins, Verbosity verbosity,
                             int resultFd, int printedFd) {
  // Ctrl-C reaches the worker from the runner only, once per Ctrl-C.
  setpgid(0, 0);
  // A worker does not outlive its runner; SIGTERM removes its temporary files.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  int null = open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, STDIN_FILENO);
  dup2(printedFd, STDOUT_FILENO);
  dup2(printedFd, STDERR_FILENO);
  const Console console(verbosity, stdout, stderr);
  int code = 0;
  try {
    ExportResult result = RunExportJob(request, console.observer(), &plugins);
    std::fflush(nullptr);
    code = WriteAll(resultFd, ToWire(result).dump(-1, ' ', false, json::error_handler_t::replace)) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    std::fputs("Error: out of memory\n", stderr);
    code = kExitOutOfMemory;
  }
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace

int DefaultJobs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::vector<ExportResult> RunBatch(const std::vector<ExportRequest>& requests, int jobs, Verbosity verbosity,
                                   const BatchObserver& observer) {
  std::vector<std::optional<ExportResult>> results(requests.size());
  std::vector<std::string> printed(requests.size());
  std::deque<Worker> running;
  size_t next = 0, reported = 0;
  int forwarded = 0;
  RunnerInterruptScope interrupts;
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

  // The plug-ins, once for all workers; what loading them says goes with the
  // first scene's output.
  std::string loadMessages;
  std::vector<Message> loadNotes;
  const MessageObserver collect = [&](const Message& m) { loadMessages += console.hostMessageLine(m); };
  std::optional<PluginSet> plugins =
      requests.empty() ? std::nullopt : LoadPlugins(requests.front().pluginsDir, Notes(collect, &loadNotes));
  if (!plugins) {
    for (size_t i = 0; i < requests.size(); ++i) {
      ExportResult r = lost(i, "", kExitPluginProblem);
      r.messages = loadNotes;
      finish(i, std::move(r), i == 0 ? loadMessages : "");
    }
  } else if (!loadNotes.empty()) {
    // They go with the first scene, as a run of its own would have them.
    printed.front() = loadMessages;
    firstNotes = std::move(loadNotes);
  }

  while (reported < requests.size()) {
    // Start jobs while there is room and no Ctrl-C came.
    while (runnerInterrupts == 0 && next < requests.size() && running.size() < static_cast<size_t>(std::max(jobs, 1))) {
      int resultPipe[2], printedPipe[2];
      bool piped = pipe2(resultPipe, O_CLOEXEC) == 0;
      if (piped && pipe2(printedPipe, O_CLOEXEC) != 0) {
        close(resultPipe[0]), close(resultPipe[1]);
        piped = false;
      }
      if (!piped) {
        if (running.empty()) {
          ExportResult r = lost(next, requests[next].scene + ": cannot start a worker process: " + std::strerror(errno),
                                kExitOutOfMemory);
          std::string text = console.hostMessageLine(r.messages.back());
          finish(next, std::move(r), std::move(text));
          ++next;
        }
        break;
      }
      pid_t pid = fork();
      if (pid == 0) {
        for (const Worker& w : running) {
          if (w.resultFd >= 0) close(w.resultFd);
          if (w.printedFd >= 0) close(w.printedFd);
          if (w.exitFd >= 0) close(w.exitFd);
        }
        close(resultPipe[0]), close(printedPipe[0]);
        WorkerMain(requests[next], *plugins, verbosity, resultPipe[1], printedPipe[1]);
      }
      close(resultPipe[1]), close(printedPipe[1]);
      if (pid < 0) {
        close(resultPipe[0]), close(printedPipe[0]);
        if (running.empty()) {
          // Nothing runs that could free a process slot: this job cannot be run.
          ExportResult r = lost(next, requests[next].scene + ": cannot start a worker process: " + std::strerror(errno),
                                kExitOutOfMemory);
          std::string text = console.hostMessageLine(r.messages.back());
          finish(next, std::move(r), std::move(text));
          ++next;
        }
        break;
      }
      setpgid(pid, pid);
      Worker w;
      w.index = next++;
      w.pid = pid;
      w.resultFd = resultPipe[0];
      w.printedFd = printedPipe[0];
      // Waiting for a worker blocks until its memory is torn down: with a
      // pidfd the runner reads the others meanwhile.
      w.exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      running.push_back(std::move(w));
    }
    // Jobs that never started after a Ctrl-C.
    if (runnerInterrupts > 0) {
      while (next < requests.size()) {
        ExportResult r = lost(next, requests[next].scene + ": not exported: the run was interrupted", kExitInterrupted,
                              MessageKind::Warning);
        std::string text = console.hostMessageLine(r.messages.back());
        finish(next++, std::move(r), std::move(text));
      }
    }
    if (running.empty()) continue;
    // Pass each Ctrl-C on to the running workers once.
    while (forwarded < runnerInterrupts) {
      for (const Worker& w : running) kill(w.pid, SIGINT);
      ++forwarded;
    }

    std::vector<pollfd> fds;
    enum class What { Result, Printed, Exit };
    std::vector<std::pair<Worker*, What>> owners;
    for (Worker& w : running) {
      if (w.resultFd >= 0) fds.push_back({w.resultFd, POLLIN, 0}), owners.emplace_back(&w, What::Result);
      if (w.printedFd >= 0) fds.push_back({w.printedFd, POLLIN, 0}), owners.emplace_back(&w, What::Printed);
      if (w.exitFd >= 0 && w.resultFd < 0 && w.printedFd < 0)
        fds.push_back({w.exitFd, POLLIN, 0}), owners.emplace_back(&w, What::Exit);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Nothing more can be heard from the workers: end them.
      const std::string why = std::strerror(errno);
      for (Worker& w : running) {
        kill(w.pid, SIGKILL);
        while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (w.resultFd >= 0) close(w.resultFd);
        if (w.printedFd >= 0) close(w.printedFd);
        if (w.exitFd >= 0) close(w.exitFd);
        ExportResult r = lost(w.index, requests[w.index].scene + ": lost its worker: " + why, kExitExportFailed);
        std::string text = std::move(w.printed) + console.hostMessageLine(r.messages.back());
        finish(w.index, std::move(r), std::move(text));
      }
      running.clear();
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto [w, what] = owners[i];
      if (what == What::Exit) {
        close(w->exitFd);
        w->exitFd = -1;
        continue;
      }
      const bool isResult = what == What::Result;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        close(fds[i].fd);
        (isResult ? w->resultFd : w->printedFd) = -1;
        continue;
      }
      if (isResult) {
        w->wire.append(buffer, static_cast<size_t>(n));
      } else if (w->printed.size() < kMaxPrinted) {
        w->printed.append(buffer, static_cast<size_t>(n));
      } else {
        w->printedCut = true;
      }
    }
    // Workers whose pipes are both at their end are done once they have ended.
    for (auto it = running.begin(); it != running.end();) {
      if (it->resultFd >= 0 || it->printedFd >= 0 || it->exitFd >= 0) {
        ++it;
        continue;
      }
      int wstatus = 0;
      while (waitpid(it->pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
      const ExportRequest& request = requests[it->index];
      const size_t index = it->index;
      std::optional<ExportResult> r;
      bool resultRead = false;
      if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) {
        try {
          r = FromWire(json::parse(it->wire));
          resultRead = true;
        } catch (const std::exception& e) {
          r = lost(index, request.scene + ": the worker's result cannot be read: " + e.what(), kExitExportFailed);
        }
      } else if (WIFSIGNALED(wstatus)) {
        const int sig = WTERMSIG(wstatus);
        r = lost(index,
                 request.scene + ": the worker exporting it ended with signal " + std::to_string(sig) + " (" +
                     strsignal(sig) + ")",
                 sig == SIGINT ? kExitInterrupted : kExitExportFailed);
      } else {
        const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        r = lost(index, request.scene + ": the worker exporting it ended with status " + std::to_string(code),
                 code == kExitInterrupted || code == kExitOutOfMemory ? code : kExitExportFailed);
      }
      std::string text = std::move(it->printed);
      if (it->printedCut) text += "Warning: " + request.scene + ": more output of its worker was left out\n";
      if (!resultRead) text += console.hostMessageLine(r->messages.back());
      it = running.erase(it);
      finish(index, std::move(*r), std::move(text));
    }
  }
  std::vector<ExportResult> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace host

// Ctrl-C during an export: the first one asks the export to cancel (the
// exporter sees it through its cancel query), a second one removes the
// outputs still pending and ends the program with status 130.
#pragma once

#include <poll.h>
#include <signal.h>

#include <functional>
#include <string>

namespace host {

// While it lives, SIGINT is handled as above; the count of Ctrl-Cs starts at
// zero with each scope.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction previous_ {};
};

// Ctrl-C in a batch's runner, which hands the exports to worker processes:
// while it lives, each Ctrl-C is counted and said on standard error, and the
// program goes on (the runner stops starting scenes, passes it on to the
// workers, and ends at the second). SIGINT stays blocked except while the
// runner waits (Poll), so that no Ctrl-C comes between a look at the count and
// the wait that follows it.
class RunnerInterruptScope {
 public:
  RunnerInterruptScope();
  ~RunnerInterruptScope();
  RunnerInterruptScope(const RunnerInterruptScope&) = delete;
  RunnerInterruptScope& operator=(const RunnerInterruptScope&) = delete;

  // The Ctrl-Cs since the scope began.
  int count() const;
  // poll(2), with SIGINT let through while it waits: -1 with EINTR after a Ctrl-C.
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) const;
  // In a process forked while the scope lives (a worker): SIGINT's handler
  // and mask as they were before the scope, so that the process answers
  // Ctrl-C as a run of its own does.
  void RestoreInChild() const;

 private:
  struct sigaction previous_ {};
  sigset_t previousMask_ {};
};

// Ctrl-C while a scene is loaded or imported: while it lives, Ctrl-C says on
// standard error that the loading of `scene` was cancelled and is then handled
// as it was before the scope (which removes what the run leaves and ends it by
// SIGINT); an importer in a process of its own gets the same Ctrl-C and ends
// with it.
class LoadInterruptScope {
 public:
  explicit LoadInterruptScope(const std::string& scene);
  ~LoadInterruptScope();
  LoadInterruptScope(const LoadInterruptScope&) = delete;
  LoadInterruptScope& operator=(const LoadInterruptScope&) = delete;

 private:
  std::string message_;
  struct sigaction previous_ {};
};

// Ctrl-C in a batch's worker, outside an export: before the job's export
// began (while its scene loads or is imported) it ends the worker as it ends
// a run of its own; once the export began, the job goes on to its end and
// its result is sent (its output may already be committed), and the worker
// ends after that (WorkerInterrupted).
void HandleWorkerInterrupts();
// The worker is between jobs, or a new job's export has not begun.
void BeginWorkerJob();
// Whether Ctrl-C came after the job's export began.
bool WorkerInterrupted();

// Whether Ctrl-C came since the last scope began.
bool Interrupted();

// The host's cancel query: answers "cancelled" once Ctrl-C came, and sets
// `cancelled` when it has answered so.
std::function<bool(int)> CancelQuery(bool& cancelled);

}  // namespace host

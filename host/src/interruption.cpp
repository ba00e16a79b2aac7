#include "interruption.h"

#include <unistd.h>

#include "platform/output_file.h"

namespace host {
namespace {

volatile sig_atomic_t interrupts = 0;

void OnInterrupt(int) {
  interrupts = interrupts + 1;
  if (interrupts >= 2) {
    platform::RemovePendingOutputs();
    const char m[] = "\nscenehost: interrupted\n";
    ssize_t ignored = write(STDERR_FILENO, m, sizeof m - 1);
    (void)ignored;
    _exit(130);
  }
  const char m[] = "\nscenehost: cancelling the export (Ctrl-C again to quit)\n";
  ssize_t ignored = write(STDERR_FILENO, m, sizeof m - 1);
  (void)ignored;
}

// The message of the LoadInterruptScope that lives, set before its handler.
const char* volatile loadMessage = nullptr;
volatile size_t loadMessageSize = 0;

struct sigaction loadPrevious {};

// Says what was cancelled, then hands the signal to the handling the scope
// replaced (the outputs' and temporary folders' clean-up, which ends the
// program by the signal): it is blocked here and comes once this returns.
void OnLoadInterrupt(int sig) {
  ssize_t ignored = write(STDERR_FILENO, loadMessage, loadMessageSize);
  (void)ignored;
  platform::RemovePendingOutputs();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(sig, loadPrevious.sa_handler == SIG_IGN ? &fallback : &loadPrevious, nullptr);
  raise(sig);
}

volatile sig_atomic_t runnerInterrupts = 0;

void OnRunnerInterrupt(int) {
  runnerInterrupts = runnerInterrupts + 1;
  const char first[] = "\nscenehost: no further scene is started; cancelling the running exports (Ctrl-C again to quit)\n";
  const char second[] = "\nscenehost: interrupted\n";
  ssize_t ignored = runnerInterrupts == 1 ? write(STDERR_FILENO, first, sizeof first - 1)
                                          : write(STDERR_FILENO, second, sizeof second - 1);
  (void)ignored;
}

volatile sig_atomic_t exportBegan = 0, workerInterrupted = 0;

void OnWorkerInterrupt(int sig) {
  if (exportBegan) {
    workerInterrupted = 1;
    return;
  }
  platform::RemovePendingOutputs();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void HandleWorkerInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = OnWorkerInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

void BeginWorkerJob() {
  exportBegan = 0;
  workerInterrupted = 0;
}

bool WorkerInterrupted() { return workerInterrupted != 0; }

RunnerInterruptScope::RunnerInterruptScope() {
  runnerInterrupts = 0;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &previousMask_);
  struct sigaction sa {};
  sa.sa_handler = OnRunnerInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // the wait is to end
  sigaction(SIGINT, &sa, &previous_);
}

RunnerInterruptScope::~RunnerInterruptScope() { RestoreInChild(); }

int RunnerInterruptScope::count() const { return runnerInterrupts; }

int RunnerInterruptScope::Poll(pollfd* fds, nfds_t count, int timeoutMs) const {
  sigset_t open = previousMask_;
  sigdelset(&open, SIGINT);
  timespec timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
  return ppoll(fds, count, timeoutMs < 0 ? nullptr : &timeout, &open);
}

void RunnerInterruptScope::RestoreInChild() const {
  sigaction(SIGINT, &previous_, nullptr);
  sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
}

InterruptScope::InterruptScope() {
  interrupts = 0;
  exportBegan = 1;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &previous_);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

LoadInterruptScope::LoadInterruptScope(const std::string& scene)
    : message_("\nscenehost: interrupted while loading " + scene +
               "; the scene was not loaded and nothing was written\n") {
  loadMessage = message_.c_str();
  loadMessageSize = message_.size();
  struct sigaction sa {};
  sa.sa_handler = OnLoadInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Ctrl-C waits while the handler is swapped: arriving between the swap and
  // the handler's record of what it replaced, it would end the program by the
  // default action and skip the clean-up of outputs and temporary folders.
  sigset_t block, mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &mask);
  sigaction(SIGINT, &sa, &previous_);
  loadPrevious = previous_;
  // A program started with Ctrl-C ignored (nohup, a background job) keeps ignoring it.
  if (previous_.sa_handler == SIG_IGN) sigaction(SIGINT, &previous_, nullptr);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

LoadInterruptScope::~LoadInterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

bool Interrupted() { return interrupts > 0; }

std::function<bool(int)> CancelQuery(bool& cancelled) {
  // The export counts as cancelled once the cancel query has answered so.
  return [&cancelled](int) {
    if (interrupts > 0) cancelled = true;
    return interrupts > 0;
  };
}

}  // namespace host

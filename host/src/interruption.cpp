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

}  // namespace

InterruptScope::InterruptScope() {
  interrupts = 0;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &previous_);
}

InterruptScope::~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

bool Interrupted() { return interrupts > 0; }

std::function<bool(int)> CancelQuery(bool& cancelled) {
  // The export counts as cancelled once the cancel query has answered so.
  return [&cancelled](int) {
    if (interrupts > 0) cancelled = true;
    return interrupts > 0;
  };
}

}  // namespace host

// Ctrl-C during an export: the first one asks the export to cancel (the
// exporter sees it through its cancel query), a second one removes the
// outputs still pending and ends the program with status 130.
#pragma once

#include <signal.h>

#include <functional>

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

// Whether Ctrl-C came since the last scope began.
bool Interrupted();

// The host's cancel query: answers "cancelled" once Ctrl-C came, and sets
// `cancelled` when it has answered so.
std::function<bool(int)> CancelQuery(bool& cancelled);

}  // namespace host

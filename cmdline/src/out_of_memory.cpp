/*
 * Installs a terminate handler that looks at the exception in flight: std::bad_alloc becomes a
 * message and an exit status, and everything else goes on to the handler installed before, or to
 * abort.
 */
#include "cmdline/out_of_memory.h"

#include <cstdlib>
#include <exception>
#include <new>

#include "cmdline/exit_status.h"

#ifdef _WIN32
#include <io.h>
#define MORVATH_WRITE _write
#else
#include <unistd.h>
#define MORVATH_WRITE write
#endif

namespace cmdline {
namespace {

void (*cleanupHook)() = nullptr;
std::terminate_handler previous = nullptr;

[[noreturn]] void OnTerminate() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
      if (cleanupHook) cleanupHook();
      const char m[] = "Error: out of memory\n";
      [[maybe_unused]] auto ignored = MORVATH_WRITE(2, m, sizeof m - 1);
      // Ends at once, without atexit handlers or static destructors, which might allocate again.
      _exit(kExitOutOfMemory);
    } catch (...) {
    }
  }
  if (previous) previous();
  std::abort();
}

}  // namespace

void EndOutOfMemoryWithStatus(void (*cleanup)()) {
  cleanupHook = cleanup;
  std::terminate_handler old = std::set_terminate(OnTerminate);
  // A repeated call gets OnTerminate back; storing that would make the handler call itself without
  // end.
  if (old != OnTerminate) previous = old;
}

}  // namespace cmdline

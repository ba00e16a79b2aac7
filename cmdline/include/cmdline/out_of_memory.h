// Out of memory is an exit status, never an abort.
#pragma once

namespace cmdline {

// From now on, a std::bad_alloc that nothing catches (one let out of main, or
// one thrown where no exception may pass, such as a destructor that runs while
// another exception unwinds the stack) ends the program with
// "Error: out of memory" on standard error and status kExitOutOfMemory where
// it would otherwise abort. `cleanup` (may be null) runs first; like a signal
// handler it must not allocate (removing pending temporary files). Other
// exceptions end the program as before.
void EndOutOfMemoryWithStatus(void (*cleanup)());

}  // namespace cmdline

// Whether this build runs under AddressSanitizer, whose shadow memory
// reserves terabytes of address space: no address-space limit fits under it.
#pragma once

#include "platform/sanitizer.h"

namespace test_support {

#ifdef MORVATH_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace test_support

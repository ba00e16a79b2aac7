// Whether this build runs under AddressSanitizer, whose shadow memory
// reserves terabytes of address space: no address-space limit fits under it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define MORVATH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVATH_ASAN 1
#endif
#endif

namespace test_support {

#ifdef MORVATH_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace test_support

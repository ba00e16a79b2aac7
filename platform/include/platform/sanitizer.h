// MORVATH_ASAN is defined when the build runs under AddressSanitizer (GCC's
// and clang's ways of saying so), whose shadow memory reserves terabytes of
// address space: no address-space limit fits under it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define MORVATH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVATH_ASAN 1
#endif
#endif

// How much slower the daemon runs under a sanitizer than as shipped. A
// time bound that a test asserts is multiplied by it: several times slower
// is the sanitizers' own cost, and CI may run four such tests at once on two
// cores.

#pragma once

namespace test_support {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr double sanitizer_slowdown = 5;
#else
inline constexpr double sanitizer_slowdown = 1;
#endif

} // namespace test_support

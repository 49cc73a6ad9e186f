#pragma once

// Whether this program is built with ThreadSanitizer. It reports a race the
// first time the racing accesses happen, while the Release build sees a race
// only by its effect on the output, now and then; there every step is also
// many times slower. So tests that repeat work to catch a race by its effect
// repeat it much less under it.
#if defined(__SANITIZE_THREAD__)
#define KSF_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KSF_TEST_THREAD_SANITIZER 1
#endif
#endif

namespace vela::test {

#ifdef KSF_TEST_THREAD_SANITIZER
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

} // namespace vela::test

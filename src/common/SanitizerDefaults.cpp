// Linked into every program and library of the sanitizer and fuzz builds
// only (see the top-level CMakeLists.txt); the release build never sees it.
//
// The sanitizer runtimes of GCC 12 and clang 14 intercept __tls_get_addr to
// learn where each thread's dynamic TLS blocks lie, and take a block whose
// start happens to sit 16 bytes into a page for one with the header that
// glibc before 2.25 put in front of it. They then read the two words before
// the block as its bounds, and LeakSanitizer's exit-time scan of those bogus
// bounds crashes ("Tracer caught signal 11"): a run that found no leak fails
// at random, depending only on where malloc placed the block. Both stand-in
// libraries keep their last-error text in thread_local storage, so every
// program here has such blocks. Without the interception the blocks are still
// found: glibc allocates them with the intercepted malloc and reaches them
// from each thread's static TLS, which LeakSanitizer scans.
//
// ThreadSanitizer uses the same misread bounds to reset its shadow memory
// over what it takes for a new block, so it gets the same setting.
//
// ASAN_OPTIONS and TSAN_OPTIONS given in the environment still override this.
extern "C" const char *__asan_default_options()
{
    return "intercept_tls_get_addr=0";
}

extern "C" const char *__tsan_default_options()
{
    return "intercept_tls_get_addr=0";
}

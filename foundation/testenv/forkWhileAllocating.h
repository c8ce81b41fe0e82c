// Whether a child forked while other threads allocate can allocate itself.
// The C library's allocator takes its locks around a fork, so it can; the
// AddressSanitizer runtimes of g++ 12 and clang 14 take none, so a child
// forked while another thread was inside the sanitizer's allocator waits for
// that thread's lock for good, whatever the code under test does (seen in
// gdb: the child in __sanitizer::Mutex::Lock under the allocator's refill).
// Tests of forks from a threaded host run wherever the allocator allows it:
// the default build and ThreadSanitizer, whose runtime locks around forks.

#ifndef LQ_FOUNDATION_TESTENV_FORK_WHILE_ALLOCATING_H
#define LQ_FOUNDATION_TESTENV_FORK_WHILE_ALLOCATING_H

#if defined(__SANITIZE_ADDRESS__)
#define LQ_TEST_FORK_WHILE_ALLOCATING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LQ_TEST_FORK_WHILE_ALLOCATING 0
#endif
#endif
#if !defined(LQ_TEST_FORK_WHILE_ALLOCATING)
#define LQ_TEST_FORK_WHILE_ALLOCATING 1
#endif

// Skips the calling test where a forked child cannot allocate.
#define LQ_SKIP_UNLESS_FORK_WHILE_ALLOCATING() \
    do { \
        if (!LQ_TEST_FORK_WHILE_ALLOCATING) { \
            GTEST_SKIP() << "this AddressSanitizer runtime's allocator is not fork-safe"; \
        } \
    } while (false)

#endif // LQ_FOUNDATION_TESTENV_FORK_WHILE_ALLOCATING_H

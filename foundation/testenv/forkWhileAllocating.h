// Whether a child forked while other threads allocate can allocate itself.
// The C library's allocator takes its locks around a fork, so it can. The
// sanitizers' allocators do not take all of theirs: a child forked while
// another thread was inside one waits for that thread's lock for good,
// whatever the code under test does. Seen in gdb: under AddressSanitizer
// (g++ 12, clang 14) the child in __sanitizer::Mutex::Lock under the
// allocator's refill; under ThreadSanitizer (g++ 12) the child in
// SizeClassAllocator64::ReturnToAllocator's mutex or DenseSlabAlloc::Drain's
// spin lock, freeing a list of sinks, in about one run in ten when seven
// copies of the test ran at once. Tests of forks from a threaded host run
// where the allocator allows it: the default build and the matrix legs.

#ifndef LQ_FOUNDATION_TESTENV_FORK_WHILE_ALLOCATING_H
#define LQ_FOUNDATION_TESTENV_FORK_WHILE_ALLOCATING_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LQ_TEST_FORK_WHILE_ALLOCATING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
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
            GTEST_SKIP() << "this sanitizer runtime's allocator is not fork-safe"; \
        } \
    } while (false)

#endif // LQ_FOUNDATION_TESTENV_FORK_WHILE_ALLOCATING_H

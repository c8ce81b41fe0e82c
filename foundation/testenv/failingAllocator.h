// A global operator new that fails on demand: armed, it counts allocations
// and throws std::bad_alloc at the k-th (the nothrow forms return null). The
// replacements are in failingAllocator.cpp, which a test adds to its own
// sources: a program replaces operator new once. Built with the library's
// own sources (HOOKS), the test has the library's allocations served by it
// too.

#ifndef LQ_FOUNDATION_TESTENV_FAILING_ALLOCATOR_H
#define LQ_FOUNDATION_TESTENV_FAILING_ALLOCATOR_H

// Counts allocations from now and fails the k-th (1: the next one).
void ArmAllocationFailure(long k);

// Stops counting and failing.
void DisarmAllocationFailure();

// The allocations counted since the last ArmAllocationFailure.
long AllocationsSinceArmed();

// Has the next allocation of the unaligned forms run `run` once, then go on.
void RunBeforeNextAllocation(void (*run)());

// Whether RunBeforeNextAllocation's function is still to run.
bool IsRunBeforeNextAllocationPending();

#endif // LQ_FOUNDATION_TESTENV_FAILING_ALLOCATOR_H

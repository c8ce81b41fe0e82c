// The replaced global operator new and delete of failingAllocator.h.

#include "foundation/testenv/failingAllocator.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// While armed, counts allocations and fails the failAt-th.
std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
std::atomic<long> failAt{0};

// Run once by the next unaligned allocation, which then goes on, when set.
std::atomic<void (*)()> beforeNextAllocation{nullptr};

// Allocates size bytes aligned on alignment (at least malloc's).
void* Allocate(std::size_t size, std::size_t alignment)
{
    // relaxed: the test arms and disarms on the thread that allocates.
    if (armed.load(std::memory_order_relaxed) &&
        allocations.fetch_add(1, std::memory_order_relaxed) + 1 ==
            failAt.load(std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
    void* p = nullptr;
    if (alignment > alignof(std::max_align_t)) {
        if (posix_memalign(&p, alignment, size ? size : 1) != 0) {
            p = nullptr;
        }
    } else {
        p = std::malloc(size ? size : 1);
    }
    if (p) {
        return p;
    }
    throw std::bad_alloc();
}

void* Allocate(std::size_t size)
{
    // relaxed: set by the thread that allocates next.
    if (beforeNextAllocation.load(std::memory_order_relaxed) != nullptr) {
        if (void (*const run)() = beforeNextAllocation.exchange(nullptr)) {
            run();
        }
    }
    return Allocate(size, 0);
}

} // namespace

void ArmAllocationFailure(long k)
{
    allocations = 0;
    failAt = k;
    armed = true;
}

void DisarmAllocationFailure()
{
    armed = false;
}

long AllocationsSinceArmed()
{
    return allocations.load();
}

void RunBeforeNextAllocation(void (*run)())
{
    beforeNextAllocation = run;
}

bool IsRunBeforeNextAllocationPending()
{
    return beforeNextAllocation.load() != nullptr;
}

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// The aligned forms too: the registry's slabs and the delivery records are
// aligned on cache lines.
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size, static_cast<std::size_t>(alignment));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size, static_cast<std::size_t>(alignment));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
// Not inlined: where the compiler sees a new expression's pointer reach
// free() it warns of a mismatch that this replacement makes right.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

// Reference handles for the benchmarks: LqToken's inline copy and release
// run on the registry's records, with variations that the library does not
// have. Each replica holds an LqToken and runs the library's own inline
// copy and release on it (through its copy constructor and destructor), so
// the protocol cannot drift from the library's; a variant only adds a
// prefetch ahead of them, or replaces the release by one read-modify-write.
// testLqTokenHandle checks that every variant leaves a record and a word as
// the token's own operations do.

#ifndef LQ_FOUNDATION_TESTENV_REPLICA_TOKEN_H
#define LQ_FOUNDATION_TESTENV_REPLICA_TOKEN_H

#include "foundation/testenv/tokenTestAccess.h"
#include "foundation/token.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace lqbench {

#if defined(__x86_64__)
constexpr bool kHasPrefetchw = true;

// Asks for the cache line of address in a state that allows a write, so that
// the load that comes first and the read-modify-write after it do not take
// the line twice (shared, then exclusive). The compiler's
// __builtin_prefetch(p, 1) emits a read prefetch on x86-64 without -mprfchw.
inline void PrefetchForWrite(const void* address)
{
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
}
#else
constexpr bool kHasPrefetchw = false;
inline void PrefetchForWrite(const void*)
{
}
#endif

enum class Variant {
    Library,         // the library's protocol: LqToken's own copy and release
    PrefetchRelease, // prefetchw ahead of the release
    PrefetchBoth,    // prefetchw ahead of the copy and the release
    SingleRmw,       // release as one fetch_sub and a test of its result
};

// A counted handle whose copy and release are LqToken's, but for the
// variant's addition. The single read-modify-write release cannot hand a last
// reference to the registry (its slow path expects the caller to still hold
// one), so that variant aborts if it ever drops one; in the benchmark the
// source keeps a reference throughout.
template <Variant V>
class ReplicaToken {
    using Access = LqToken_TestAccess;

public:
    explicit ReplicaToken(LqToken token) noexcept : _token(std::move(token)) {}

    ReplicaToken(const ReplicaToken& rhs) noexcept : _token(_BeforeCopy(rhs._token)) {}

    ReplicaToken& operator=(const ReplicaToken&) = delete;

    ~ReplicaToken()
    {
        if (V == Variant::PrefetchRelease || V == Variant::PrefetchBoth) {
            _Prefetch(_token);
        }
        if (V == Variant::SingleRmw) {
            _ReleaseWithOneRmw();
        }
        // _token's destructor runs the library's release (nothing is left
        // to release after _ReleaseWithOneRmw).
    }

    LqToken& Token() noexcept { return _token; }

private:
    static const LqToken& _BeforeCopy(const LqToken& source) noexcept
    {
        if (V == Variant::PrefetchBoth) {
            _Prefetch(source);
        }
        return source;
    }

    static void _Prefetch(const LqToken& token) noexcept
    {
        if (Access::TagBits(token) != 0) {
            PrefetchForWrite(&Access::CountOf(Access::GetRep(token)));
        }
    }

    void _ReleaseWithOneRmw() noexcept
    {
        if (Access::TagBits(_token) == 0) {
            return;
        }
        Access::Rep* const rep = Access::GetRep(_token);
        // relaxed: as in LqToken's release.
        if (Access::CountedFlagOf(rep).load(std::memory_order_relaxed)) {
            // release: as the library's fast-path decrement.
            if (Access::CountOf(rep).fetch_sub(1, std::memory_order_release) == 1) {
                std::fputs("benchLqFoundation: the single read-modify-write release "
                           "dropped a last reference\n",
                           stderr);
                std::abort();
            }
        }
        Access::Detach(_token);
    }

    LqToken _token;
};

static_assert(sizeof(ReplicaToken<Variant::Library>) == sizeof(LqToken),
              "a replica is a token's word");

} // namespace lqbench

#endif // LQ_FOUNDATION_TESTENV_REPLICA_TOKEN_H

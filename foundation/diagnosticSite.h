/// @file
/// The state of one call site of a limited post (LQ_WARN_FIRST_N,
/// LQ_WARN_EVERY_N, LQ_WARN_EVERY_N_SEC and the LQ_ERROR forms of
/// diagnostic.h), which those macros keep in a function-local static of
/// their expansion. Users post through the macros; this header is theirs.
///
/// A site is constant-initialised (no guard, no lock on first use) and
/// trivially destructible. Each post takes its turn with one atomic
/// read-modify-write of the site's count, which decides exactly whether the
/// post is delivered or suppressed, whatever the number of threads: a
/// FIRST_N site delivers its posts 0 to n-1, an EVERY_N site its posts 0, n,
/// 2n..., an EVERY_N_SEC site the first post and then the first post at
/// least a period after the last one delivered, on a monotonic clock. A
/// suppressed post formats nothing and reaches no sink (a suppressed error
/// still takes its serial and is on record for the thread's marks). The
/// next report of the site carries the number of posts suppressed since the
/// last one (LqDiagnostic::GetSuppressedCount), and what a site still owes
/// can be posted as a summary (LqDiagnosticMgr::PostSuppressedCounts, and at
/// exit with LqDiagnosticMgr::SetPostSuppressedCountsAtExit).
///
/// Thread-safe: any number of threads may post through one site at once.

#ifndef LQ_FOUNDATION_DIAGNOSTIC_SITE_H
#define LQ_FOUNDATION_DIAGNOSTIC_SITE_H

#include "foundation/api.h"
#include "foundation/callContext.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <type_traits>

// clang refuses a site that would not be constant-initialised; g++ has no
// such check, and the compile checks build the macros with both.
#if defined(__clang__)
#define LQ_SITE_CONSTANT_INIT_ [[clang::require_constant_initialization]]
#else
#define LQ_SITE_CONSTANT_INIT_
#endif

// One limited call site. Its members are the library's: the macros use the
// constructor, the Take functions and Register; the rest is reached only
// through the library.
struct alignas(64) Lq_DiagnosticSite {
    // What the site posts.
    enum class Kind : unsigned char { Warning, Error };
    // How the site limits its posts.
    enum class Form : unsigned char { FirstN, EveryN, EveryNSeconds };

    // A post's turn: its index among the site's posts (FirstN and EveryN),
    // and whether it is delivered.
    struct Turn {
        std::uint64_t index;
        bool delivered;
    };

    // The deadline of an EveryNSeconds site before its first post.
    static constexpr std::int64_t NoDeadline = std::numeric_limits<std::int64_t>::min();

    // limit is n for FirstN and EveryN, the period in nanoseconds for
    // EveryNSeconds; format is the posts' format literal, which a summary
    // shows.
    constexpr Lq_DiagnosticSite(const LqCallContext& context, Kind kind, Form form,
                                std::uint64_t limit, const char* format) noexcept
        : _limit(limit), _kind(kind), _form(form), _context(context), _format(format)
    {
    }

    Lq_DiagnosticSite(const Lq_DiagnosticSite&) = delete;
    Lq_DiagnosticSite& operator=(const Lq_DiagnosticSite&) = delete;

    // Whether n is a limit of FIRST_N: an integer (not a bool), at least 0.
    template <class T>
    static constexpr bool IsFirstN(T n) noexcept
    {
        return std::is_integral<T>::value && !std::is_same<T, bool>::value && !(n < T(0));
    }

    // Whether n is a limit of EVERY_N: an integer (not a bool), at least 1.
    template <class T>
    static constexpr bool IsEveryN(T n) noexcept
    {
        return IsFirstN(n) && n != T(0);
    }

    // n, checked by IsFirstN or IsEveryN, as the site keeps it.
    template <class T>
    static constexpr std::uint64_t Count(T n) noexcept
    {
        return static_cast<std::uint64_t>(n);
    }

    // Whether seconds is a period of EVERY_N_SEC: a number above 0 and at
    // most 10^9 (about 31 years).
    template <class T>
    static constexpr bool IsPeriod(T seconds) noexcept
    {
        return std::is_arithmetic<T>::value && seconds > 0 && seconds <= T(1000000000);
    }

    // The period of seconds in nanoseconds, at least 1.
    template <class T>
    static constexpr std::uint64_t PeriodNanoseconds(T seconds) noexcept
    {
        const double nanoseconds = static_cast<double>(seconds) * 1e9;
        return nanoseconds < 1 ? 1 : static_cast<std::uint64_t>(nanoseconds);
    }

    // A FIRST_N post's turn: delivered while fewer than N posts came before.
    template <std::uint64_t N>
    Turn TakeFirstN() noexcept
    {
        // relaxed: the count's read-modify-write gives each post its own
        // index, which alone decides; no data is published through it.
        const std::uint64_t index = _count.fetch_add(1, std::memory_order_relaxed);
        return Turn{index, index < N};
    }

    // An EVERY_N post's turn: delivered when a multiple of N posts came
    // before.
    template <std::uint64_t N>
    Turn TakeEveryN() noexcept
    {
        static_assert(N > 0, "an EVERY_N site delivers every N-th post, N at least 1");
        // relaxed: as in TakeFirstN.
        const std::uint64_t index = _count.fetch_add(1, std::memory_order_relaxed);
        return Turn{index, index % N == 0};
    }

    // An EVERY_N_SEC post's turn: delivered when the period since the last
    // report delivered is over and no other post took that turn first. Reads
    // the library's clock.
    LQ_API Turn TakeTimed() noexcept;

    // Whether a post must register the site before it takes its turn: true
    // until the first Register has returned. Registering first means that a
    // site with any turn taken is on the registry's list, so that a child
    // forked meanwhile finds it there and starts owing nothing, and its own
    // posts are summarised, whichever thread of the parent posted first.
    bool NeedsRegistration() const noexcept
    {
        // acquire: pairs with the release in Register, so a post that finds
        // the site registered takes its turn after the registration.
        return !_registered.load(std::memory_order_acquire);
    }

    // Registers the site before its first post: handlerSet says whether the
    // poster's code registered the exit handler that calls Leave. A site
    // with no handler stays unregistered (its module could be unloaded
    // while the registry holds it), so nothing posts what it owes. Threads
    // that make their first posts at once may each register; the site is
    // linked once, and a second Leave at exit finds nothing left to do.
    LQ_API void Register(bool handlerSet) noexcept;

    // The exit handler's call, at exit or when the module that holds the
    // site is unloaded: posts what the site owes if the host asked for it
    // (LqDiagnosticMgr::SetPostSuppressedCountsAtExit), and unregisters it.
    LQ_API void Leave() noexcept;

private:
    friend struct Lq_DiagnosticSiteAccess;

    // The site's first cache line: the words that posts write. The hot
    // one: for FirstN and EveryN the posts counted so far, for
    // EveryNSeconds the posts suppressed and not yet carried by a report.
    std::atomic<std::uint64_t> _count{0};
    // FirstN and EveryN: the posts with a lower index are accounted for by
    // a report (delivered or a summary).
    std::atomic<std::uint64_t> _claimed{0};
    // Counts that a report took but could not deliver (an allocation
    // failed): the next report carries them.
    std::atomic<std::uint64_t> _returned{0};
    // What only delivered posts read.
    const std::uint64_t _limit;
    const Kind _kind;
    const Form _form;
    // Set once the first Register has decided whether the site is listed.
    std::atomic<bool> _registered{false};
    // The registry's, under its lock: whether the site is registered or has
    // left, which registration this is (so that a count given back after a
    // summary finds its own site and no later one at the same address), and
    // the list of registered sites.
    unsigned char _state = 0;
    std::uint64_t _registration = 0;
    Lq_DiagnosticSite* _previous = nullptr;
    Lq_DiagnosticSite* _next = nullptr;

    // The second line, which posts only read but for a deadline a period:
    // EveryNSeconds's suppressed posts read the deadline there without
    // taking the count's line from the threads that write it.
    alignas(64) std::atomic<std::int64_t> _deadline{NoDeadline};
    const LqCallContext _context;
    const char* const _format;
};

static_assert(sizeof(Lq_DiagnosticSite) == 128, "a site is two cache lines");

// Posts the report of a delivered turn of site (index is the turn's) with
// the formatted message and the count of the posts suppressed since the
// site's last report.
LQ_API void Lq_PostLimitedHelper(Lq_DiagnosticSite& site, std::uint64_t index, const char* format,
                                 ...) LQ_PRINTF_ATTRIBUTE(3, 4);

// A suppressed error: takes the next error serial and puts the error on
// record for the calling thread's active marks, as a posted error does.
LQ_API void Lq_SuppressedErrorHelper() noexcept;

#endif // LQ_FOUNDATION_DIAGNOSTIC_SITE_H

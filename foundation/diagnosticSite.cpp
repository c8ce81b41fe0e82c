#include "foundation/diagnosticSite.h"

#include "foundation/diagnosticMgr.h"
#include "foundation/internal/diagnosticPost.h"
#include "foundation/internal/errnoKeeper.h"
#include "foundation/internal/forkSafeMutex.h"
#include "foundation/neverDestroyed.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <time.h>
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

// The registered sites, and the lock that guards the list and each site's
// registry members. Its critical sections link, unlink and read sites and
// copy a site's texts; they never wait, so a fork takes the lock and the
// child finds the list whole.
struct SiteRegistry {
    Lq_ForkSafeMutex mutex;
    Lq_DiagnosticSite* first = nullptr;
    std::uint64_t registrations = 0; // the last registration's number
};

SiteRegistry& Registry()
{
    static LqNeverDestroyed<SiteRegistry> registry;
    return *registry;
}

// Whether a site's exit handler posts what it owes.
std::atomic<bool> postAtExit{false};

// A site's registry state.
constexpr unsigned char Unregistered = 0;
constexpr unsigned char Linked = 1;
constexpr unsigned char Left = 2;

// The clock of EVERY_N_SEC: CLOCK_MONOTONIC where there is one (steady_clock
// elsewhere), in nanoseconds. A post first asks the coarse clock, the time
// of the last timer tick, which the vDSO reads without the time counter:
// while it is sure that the deadline is more than a tick or two away, the
// post is suppressed with no fine reading. It shares CLOCK_MONOTONIC's base
// and lags it by less than a tick, so a post that it calls early is early;
// only the last ticks of a period read the fine clock, which decides.

#if defined(__linux__)
std::int64_t Nanoseconds(std::int64_t seconds, std::int64_t nanoseconds) noexcept
{
    return seconds * 1000000000 + nanoseconds;
}

// Two ticks of the coarse clock, or -1 where it has none.
std::int64_t CoarseMargin() noexcept
{
    timespec resolution{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0) {
        return -1;
    }
    return 2 * Nanoseconds(resolution.tv_sec, resolution.tv_nsec);
}

// Before it is set (a post during the library's own initialisation), 0:
// the coarse test is then only less often sure.
const std::int64_t coarseMargin = CoarseMargin();
#endif

#if defined(LQ_FOUNDATION_TEST_HOOKS)
// A clock that a test drives; null for the real one.
std::atomic<std::int64_t (*)()> testClock{nullptr};
#endif

std::int64_t FineNow() noexcept
{
#if defined(LQ_FOUNDATION_TEST_HOOKS)
    // relaxed: the test sets the hook before any post reads it.
    if (std::int64_t(*const clock)() = testClock.load(std::memory_order_relaxed)) {
        return clock();
    }
#endif
#if defined(__linux__)
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Nanoseconds(now.tv_sec, now.tv_nsec);
#else
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
#endif
}

// Whether the clock is certainly before deadline; false when it cannot tell.
bool SurelyBefore(std::int64_t deadline) noexcept
{
#if defined(LQ_FOUNDATION_TEST_HOOKS)
    // relaxed: as in FineNow.
    if (std::int64_t(*const clock)() = testClock.load(std::memory_order_relaxed)) {
        return clock() < deadline;
    }
#endif
#if defined(__linux__)
    if (coarseMargin >= 0) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        return Nanoseconds(now.tv_sec, now.tv_nsec) + coarseMargin < deadline;
    }
#endif
    return FineNow() < deadline;
}

} // namespace

// What the library does with a site's counts and registry members.
struct Lq_DiagnosticSiteAccess {
    using Site = Lq_DiagnosticSite;

    // Multiples of n in [0, to): the EVERY_N posts delivered below to.
    static std::uint64_t EveryNBelow(std::uint64_t to, std::uint64_t n) noexcept
    {
        return to / n + (to % n != 0 ? 1 : 0);
    }

    // How many posts with an index in [from, to) the site suppressed: those
    // that its form did not deliver.
    static std::uint64_t SuppressedBetween(const Site& site, std::uint64_t from,
                                           std::uint64_t to) noexcept
    {
        const std::uint64_t n = site._limit;
        std::uint64_t delivered;
        if (site._form == Site::Form::FirstN) {
            delivered = (to < n ? to : n) - (from < n ? from : n);
        } else {
            delivered = EveryNBelow(to, n) - EveryNBelow(from, n);
        }
        return to - from - delivered;
    }

    // The posts the site counted so far (FirstN and EveryN).
    static std::uint64_t Posts(const Site& site) noexcept
    {
        // relaxed: a count; the claim below divides the posts exactly
        // whatever value this finds.
        return site._count.load(std::memory_order_relaxed);
    }

    // Takes the count that a report of the site carries: for FirstN and
    // EveryN the suppressed posts below index `to` not yet counted (the claim
    // mark moves up to `to`; a report that finds it there already takes
    // none of them), for EveryNSeconds every suppressed post not yet
    // counted; and what reports gave back. Each suppressed post is taken by
    // exactly one report.
    static std::uint64_t Claim(Site& site, std::uint64_t to) noexcept
    {
        std::uint64_t count = 0;
        if (site._form == Site::Form::EveryNSeconds) {
            // relaxed: the exchange's atomicity alone divides the count
            // between reports; no data is published through it.
            count = site._count.exchange(0, std::memory_order_relaxed);
        } else {
            // relaxed, the load and the exchange: as above, for the mark.
            std::uint64_t from = site._claimed.load(std::memory_order_relaxed);
            while (from < to &&
                   !site._claimed.compare_exchange_weak(from, to, std::memory_order_relaxed,
                                                        std::memory_order_relaxed)) {
            }
            count = from < to ? SuppressedBetween(site, from, to) : 0;
        }
        // relaxed: as above.
        return count + site._returned.exchange(0, std::memory_order_relaxed);
    }

    // Every count the site owes.
    static std::uint64_t ClaimAll(Site& site) noexcept
    {
        return Claim(site, site._form == Site::Form::EveryNSeconds ? 0 : Posts(site));
    }

    // Whether the site owes a count (a first look; Claim decides).
    static bool Owes(const Site& site) noexcept
    {
        // relaxed, every load: a first look.
        if (site._returned.load(std::memory_order_relaxed) != 0) {
            return true;
        }
        if (site._form == Site::Form::EveryNSeconds) {
            return site._count.load(std::memory_order_relaxed) != 0;
        }
        const std::uint64_t from = site._claimed.load(std::memory_order_relaxed);
        const std::uint64_t to = Posts(site);
        return from < to && SuppressedBetween(site, from, to) != 0;
    }

    // Gives back a count that a report took and could not deliver.
    static void GiveBack(Site& site, std::uint64_t count) noexcept
    {
        if (count != 0) {
            // relaxed: as in Claim.
            site._returned.fetch_add(count, std::memory_order_relaxed);
        }
    }

    static LqDiagnostic::Kind KindOf(const Site& site) noexcept
    {
        return site._kind == Site::Kind::Error ? LqDiagnostic::Kind::Error
                                               : LqDiagnostic::Kind::Warning;
    }

    // Delivers a summary of count posts of a site with this context and
    // format.
    static void PostSummary(LqDiagnostic::Kind kind, const LqCallContext& context,
                            const char* format, std::uint64_t count, int posterErrno)
    {
        Lq_DeliverPost(kind, LqDiagnostic::NoErrorSerial, context, nullptr,
                       format ? std::string_view(format) : std::string_view(), posterErrno, count,
                       /*summary=*/true);
    }

    // Delivers the report of a delivered turn with the count it carries.
    static void PostDelivered(Site& site, std::uint64_t index, std::string_view message,
                              int posterErrno)
    {
        const std::uint64_t count = Claim(site, index + 1);
        const LqDiagnostic::Kind kind = KindOf(site);
        const std::uint64_t serial =
            kind == LqDiagnostic::Kind::Error ? Lq_RecordError() : LqDiagnostic::NoErrorSerial;
        try {
            Lq_DeliverPost(kind, serial, site._context, nullptr, message, posterErrno, count);
        } catch (const std::bad_alloc&) {
            // No sink saw the report: its count goes to the site's next one.
            GiveBack(site, count);
            throw;
        }
    }

    // Under the registry's lock.
    static void Link(SiteRegistry& registry, Site& site) noexcept
    {
        site._previous = nullptr;
        site._next = registry.first;
        if (registry.first) {
            registry.first->_previous = &site;
        }
        registry.first = &site;
        site._registration = ++registry.registrations;
        site._state = Linked;
    }

    static void Unlink(SiteRegistry& registry, Site& site) noexcept
    {
        (site._previous ? site._previous->_next : registry.first) = site._next;
        if (site._next) {
            site._next->_previous = site._previous;
        }
        site._previous = nullptr;
        site._next = nullptr;
    }

    // What a summary of a registered site needs once the lock is let go:
    // the site's module may be unloaded by then, so its texts are copied.
    struct Owed {
        Site* site = nullptr;
        std::uint64_t registration = 0;
        std::uint64_t count = 0;
        LqDiagnostic::Kind kind = LqDiagnostic::Kind::Warning;
        std::uint64_t line = 0;
        bool hidden = false;
        std::string texts; // file, function, signature, format, each with its NUL
        bool has[4] = {};  // which of them the site has (not null)

        Owed(Site& site_) : site(&site_), registration(site_._registration), kind(KindOf(site_))
        {
            const char* const parts[] = {site_._context.file, site_._context.function,
                                         site_._context.prettyFunction, site_._format};
            std::size_t size = 0;
            for (const char* part : parts) {
                size += (part ? std::strlen(part) : 0) + 1;
            }
            texts.reserve(size);
            for (std::size_t i = 0; i < 4; ++i) {
                has[i] = parts[i] != nullptr;
                if (parts[i]) {
                    texts.append(parts[i]);
                }
                texts.push_back('\0');
            }
            line = site_._context.line;
            hidden = site_._context.hidden;
        }

        const char* Part(std::size_t index) const noexcept
        {
            const char* text = texts.c_str();
            for (std::size_t i = 0; i < index; ++i) {
                text += std::strlen(text) + 1;
            }
            return has[index] ? text : nullptr;
        }
    };

    // Collects every registered site's count, with copies of its texts.
    // Sets *ranOut when memory ran out on the way: the sites after that one
    // keep what they owe.
    static std::vector<Owed> CollectOwed(bool* ranOut)
    {
        std::vector<Owed> owed;
        SiteRegistry& registry = Registry();
        const std::lock_guard<Lq_ForkSafeMutex> lock(registry.mutex);
        try {
            for (Site* site = registry.first; site; site = site->_next) {
                if (!Owes(*site)) {
                    continue;
                }
                // Everything that can throw comes before the claim.
                owed.emplace_back(*site);
                owed.back().count = ClaimAll(*site);
                if (owed.back().count == 0) {
                    owed.pop_back();
                }
            }
        } catch (const std::bad_alloc&) {
            *ranOut = true;
        }
        return owed;
    }

    // Gives the counts of owed[from...] back to their sites, those that are
    // still registered.
    static void GiveBack(std::vector<Owed>& owed, std::size_t from) noexcept
    {
        SiteRegistry& registry = Registry();
        const std::lock_guard<Lq_ForkSafeMutex> lock(registry.mutex);
        for (std::size_t i = from; i < owed.size(); ++i) {
            for (Site* site = registry.first; site; site = site->_next) {
                if (site == owed[i].site && site->_registration == owed[i].registration) {
                    GiveBack(*site, owed[i].count);
                    break;
                }
            }
        }
    }

#if !defined(_WIN32)
    // In a forked child, what the sites owe is the parent's to report: the
    // child starts owing nothing. Its one thread runs this, so no lock.
    static void ForgetOwedInChild() noexcept
    {
        for (Site* site = Registry().first; site; site = site->_next) {
            // relaxed, all: the child has one thread.
            if (site->_form == Site::Form::EveryNSeconds) {
                site->_count.store(0, std::memory_order_relaxed);
            } else {
                site->_claimed.store(Posts(*site), std::memory_order_relaxed);
            }
            site->_returned.store(0, std::memory_order_relaxed);
        }
    }
#endif
};

namespace {

// The registry, its lock and the fork handler are made when the library is
// loaded: a function-local static that one thread is making when another
// forks would stay half made in the child.
[[maybe_unused]] const bool sitesMadeAtLoad = [] {
    Registry();
#if !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, Lq_DiagnosticSiteAccess::ForgetOwedInChild);
#endif
    return true;
}();

} // namespace

Lq_DiagnosticSite::Turn Lq_DiagnosticSite::TakeTimed() noexcept
{
    // relaxed: the deadline is compared with the clock and replaced by the
    // exchange below, whose atomicity alone makes one post the period's;
    // no data is published through it.
    std::int64_t deadline = _deadline.load(std::memory_order_relaxed);
    if (deadline == NoDeadline || !SurelyBefore(deadline)) {
        const std::int64_t now = FineNow();
        if (deadline == NoDeadline || now >= deadline) {
            // relaxed, both: as the load above.
            if (_deadline.compare_exchange_strong(deadline, now + static_cast<std::int64_t>(_limit),
                                                  std::memory_order_relaxed,
                                                  std::memory_order_relaxed)) {
                return Turn{0, true};
            }
        }
    }
    // relaxed: a count; no data is published through it.
    _count.fetch_add(1, std::memory_order_relaxed);
    return Turn{0, false};
}

void Lq_DiagnosticSite::Register(bool handlerSet) noexcept
{
    SiteRegistry& registry = Registry();
    const std::lock_guard<Lq_ForkSafeMutex> lock(registry.mutex);
    // A site whose handler could not be registered stays out: nothing would
    // take it off the list before its module is unloaded. One whose handler
    // ran already (at exit, on another thread) has left.
    if (handlerSet && _state == Unregistered) {
        Lq_DiagnosticSiteAccess::Link(registry, *this);
    }
    // release: see NeedsRegistration.
    _registered.store(true, std::memory_order_release);
}

void Lq_DiagnosticSite::Leave() noexcept
{
    {
        SiteRegistry& registry = Registry();
        const std::lock_guard<Lq_ForkSafeMutex> lock(registry.mutex);
        if (_state == Linked) {
            Lq_DiagnosticSiteAccess::Unlink(registry, *this);
        }
        _state = Left;
    }
    // relaxed: a setting that the host makes before exit; nothing is
    // published through it.
    if (!postAtExit.load(std::memory_order_relaxed)) {
        return;
    }
    const Lq_ErrnoKeeper posterErrno;
    const std::uint64_t count = Lq_DiagnosticSiteAccess::ClaimAll(*this);
    if (count == 0) {
        return;
    }
    try {
        Lq_DiagnosticSiteAccess::PostSummary(Lq_DiagnosticSiteAccess::KindOf(*this), _context,
                                             _format, count, posterErrno.Get());
    } catch (const std::bad_alloc&) {
        // The site is going away: nothing could carry the count later.
    }
}

void Lq_PostDelivered(Lq_DiagnosticSite& site, std::uint64_t index, std::string_view message,
                      int posterErrno)
{
    Lq_DiagnosticSiteAccess::PostDelivered(site, index, message, posterErrno);
}

void Lq_SuppressedErrorHelper() noexcept
{
    Lq_RecordError();
}

std::size_t LqDiagnosticMgr::PostSuppressedCounts()
{
    const Lq_ErrnoKeeper posterErrno;
    bool ranOut = false;
    std::vector<Lq_DiagnosticSiteAccess::Owed> owed = Lq_DiagnosticSiteAccess::CollectOwed(&ranOut);
    std::size_t posted = 0;
    for (; posted < owed.size(); ++posted) {
        const Lq_DiagnosticSiteAccess::Owed& o = owed[posted];
        const LqCallContext context{o.Part(0), o.Part(1), o.line, o.Part(2), o.hidden};
        try {
            Lq_DiagnosticSiteAccess::PostSummary(o.kind, context, o.Part(3), o.count,
                                                 posterErrno.Get());
        } catch (const std::bad_alloc&) {
            Lq_DiagnosticSiteAccess::GiveBack(owed, posted);
            throw;
        }
    }
    if (ranOut) {
        throw std::bad_alloc();
    }
    return posted;
}

void LqDiagnosticMgr::SetPostSuppressedCountsAtExit(bool post) noexcept
{
    // relaxed: see Leave.
    postAtExit.store(post, std::memory_order_relaxed);
}

#if defined(LQ_FOUNDATION_TEST_HOOKS)
void Lq_SetDiagnosticSiteClockForTest(std::int64_t (*clock)()) noexcept
{
    // relaxed: see FineNow.
    testClock.store(clock, std::memory_order_relaxed);
}
#endif

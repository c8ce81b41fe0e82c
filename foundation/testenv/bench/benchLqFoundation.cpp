// Benchmarks of the foundation library's hot paths beside what a C++ user
// would pick instead: copying and releasing tokens, comparing them, reaching
// their text, interning, and reaching LqStaticData after publication; and
// posting a report through the sinks (the Diagnostics section).
//
// The peers:
//   shared_ptr<const std::string>       a counted handle on a shared text
//   boost::flyweight<std::string>       refcounted (its default) and no_tracking
//   a mutex-guarded unordered_set       one std::mutex, find first, insert on a
//     of std::string                    miss; hands out const std::string*
//   a raw const std::string*            the floor of an uncounted copy
//
// Every registry (the token's, both flyweight factories, the set) holds the
// same 5,000 texts before anything is measured: a small hash container scans
// a few buckets and would flatter the one that holds least.
//
// Rows run in the paired, interleaved blocks of benchHarness.h; each group
// prints its rows, the ratio of its control row to its twin (the harness's
// resolution), and its ratios as row/token per round, median and range.
//
//   benchLqFoundation [--rounds=N] [--block-ms=X] [--blocks=N]
//                     [--filter=TEXT] [--json=FILE]
//
// --filter keeps the groups whose family or title contains TEXT; --json
// writes every measurement for benchReport.py (the chart and the tables of
// docs/performance.md).
//
// Sources of every operation are objects the compiler cannot see through:
// they are reached through the record pointer that the harness passes in,
// and benchmark::DoNotOptimize's memory clobber after each operation makes
// the compiler reload them in every iteration, as it would a handle it knows
// nothing about.

#include "foundation/captureSink.h"
#include "foundation/diagnostic.h"
#include "foundation/diagnosticMgr.h"
#include "foundation/diagnosticSink.h"
#include "foundation/internal/textHash.h"
#include "foundation/internal/tokenRegistry.h"
#include "foundation/output.h"
#include "foundation/staticData.h"
#include "foundation/testenv/bench/benchHarness.h"
#include "foundation/testenv/craftedTexts.h"
#include "foundation/testenv/replicaToken.h"
#include "foundation/testenv/tokenTestAccess.h"
#include "foundation/token.h"

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>
#include <boost/flyweight.hpp>
#include <boost/flyweight/no_tracking.hpp>
#include <oneapi/tbb/concurrent_hash_map.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using lqbench::BenchGroup;
using lqbench::BenchRatio;
using lqbench::BenchRow;
using Access = LqToken_TestAccess;

using FlyweightCounted = boost::flyweight<std::string>;
using FlyweightUntracked = boost::flyweight<std::string, boost::flyweights::no_tracking>;
using SharedText = std::shared_ptr<const std::string>;
using RawText = const std::string*;

constexpr int kPrefilledTexts = 5000;
constexpr int kRecordsPerRow = 4;
constexpr int kThreadCounts[] = {1, 2, 4, 8};

// ---------------------------------------------------------------------------
// Peers

// The set a careful user writes to intern texts: one mutex, a lookup first
// and an insertion only on a miss. Texts stay until the set goes.
class LockedTextSet {
public:
    const std::string* Intern(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = _texts.find(text);
        if (found == _texts.end()) {
            found = _texts.insert(text).first;
        }
        return &*found;
    }

    bool Contains(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _texts.count(text) != 0;
    }

    // For the miss rows: interns a text the set does not hold, then removes
    // it by its position (no second lookup), so that the next interning of
    // it misses again; the removal is the cheapest the set allows, as the
    // token's and the flyweight's releases destroy their records too.
    const std::string* InternThenErase(const std::string& text)
    {
        std::unordered_set<std::string>::iterator found;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            found = _texts.find(text);
            if (found == _texts.end()) {
                found = _texts.insert(text).first;
            }
        }
        const std::string* interned = &*found;
        benchmark::DoNotOptimize(interned);
        std::lock_guard<std::mutex> lock(_mutex);
        _texts.erase(found);
        return interned;
    }

private:
    std::mutex _mutex;
    std::unordered_set<std::string> _texts;
};

// The pools a strong C++ engineer writes today to intern texts. The Abseil
// pools hold the texts in the flat table itself (std::string elements, short
// texts without an allocation of their own) and hand out a pointer to the
// element: it stays valid until the table grows, which no row here makes it
// do while a handle is held, so these pools do less than the token and are
// the fastest of their kind. A miss interns a text and then releases it,
// which erases it. Look-ups are heterogeneous (absl's string hash and
// equality take absl::string_view, which Debian's Abseil defines as a type
// of its own): a hit makes no std::string.
using AbslTextSet = absl::flat_hash_set<std::string>;

absl::string_view AbslView(std::string_view text)
{
    return {text.data(), text.size()};
}

// One absl::flat_hash_set under one absl::Mutex: a lookup first, an
// insertion only on a miss.
class AbslPool {
public:
    const std::string* Intern(std::string_view text)
    {
        absl::MutexLock lock(&_mutex);
        return InternLocked(_texts, text);
    }

    const std::string* InternThenRelease(std::string_view text)
    {
        const std::string* interned = Intern(text);
        benchmark::DoNotOptimize(interned);
        absl::MutexLock lock(&_mutex);
        _texts.erase(AbslView(text));
        return interned;
    }

    bool Contains(std::string_view text)
    {
        absl::MutexLock lock(&_mutex);
        return _texts.contains(AbslView(text));
    }

    static const std::string* InternLocked(AbslTextSet& texts, std::string_view text)
    {
        auto found = texts.find(AbslView(text));
        if (found == texts.end()) {
            found = texts.emplace(text).first;
        }
        return &*found;
    }

private:
    absl::Mutex _mutex;
    AbslTextSet _texts;
};

// The same in 64 shards picked by the top bits of the text's hash, each
// shard's mutex and table on cache lines of their own.
class ShardedAbslPool {
public:
    const std::string* Intern(std::string_view text)
    {
        Shard& shard = _ShardOf(text);
        absl::MutexLock lock(&shard.mutex);
        return AbslPool::InternLocked(shard.texts, text);
    }

    const std::string* InternThenRelease(std::string_view text)
    {
        Shard& shard = _ShardOf(text);
        const std::string* interned;
        {
            absl::MutexLock lock(&shard.mutex);
            interned = AbslPool::InternLocked(shard.texts, text);
        }
        benchmark::DoNotOptimize(interned);
        absl::MutexLock lock(&shard.mutex);
        shard.texts.erase(AbslView(text));
        return interned;
    }

private:
    struct alignas(64) Shard {
        absl::Mutex mutex;
        AbslTextSet texts;
    };

    Shard& _ShardOf(std::string_view text)
    {
        return _shards[absl::Hash<absl::string_view>()(AbslView(text)) >>
                       (std::numeric_limits<std::size_t>::digits - 6)];
    }

    std::array<Shard, 64> _shards;
};

// oneTBB's concurrent_hash_map: a reader-writer lock per bucket and per
// element. The handle is a const_accessor, which holds the element's read
// lock until it is released; a miss inserts under an accessor and erases
// through it.
class TbbPool {
public:
    using Map = tbb::concurrent_hash_map<std::string, char>;

    void Intern(const std::string& text, Map::const_accessor* handle)
    {
        _texts.insert(*handle, text);
    }

    void InternThenRelease(const std::string& text)
    {
        Map::accessor handle;
        _texts.insert(handle, text);
        benchmark::DoNotOptimize(&handle->first);
        _texts.erase(handle);
    }

private:
    Map _texts;
};

// ---------------------------------------------------------------------------
// Reference handles: LqToken's own copy and release with variations
// (replicaToken.h).

using lqbench::kHasPrefetchw;
using lqbench::ReplicaToken;
using lqbench::Variant;

// ---------------------------------------------------------------------------
// Records: objects that rows work on, each on cache lines of its own, kept
// until the end of main (before static destruction, so that flyweights go
// before their factories).

struct Kept {
    virtual ~Kept() = default;
};

template <class T>
struct alignas(64) Slot : Kept {
    template <class... Args>
    explicit Slot(Args&&... args) : value(std::forward<Args>(args)...)
    {
    }
    T value;
};

std::vector<std::unique_ptr<Kept>> theKept;

template <class T, class... Args>
T* Keep(Args&&... args)
{
    auto slot = std::make_unique<Slot<T>>(std::forward<Args>(args)...);
    T* const value = &slot->value;
    theKept.push_back(std::move(slot));
    return value;
}

template <class T>
const T& As(void* record)
{
    return *static_cast<const T*>(record);
}

template <class T>
struct Pair {
    T lhs;
    T rhs;
};

// Texts for the interning rows: one for all threads, or one per thread.
struct HitTexts {
    std::vector<std::string> texts; // indexed by thread, modulo the size
};

// Texts that no registry holds, one stream per thread, cycled through; each
// is interned and released before the thread moves on, so every interning
// misses.
struct MissStreams {
    struct alignas(64) Stream {
        std::vector<std::string> texts;
        std::size_t next = 0;
    };
    std::vector<Stream> streams; // indexed by thread
};

std::string PrefilledText(int i)
{
    return "benchLqFoundation.text." + std::to_string(i);
}

// The registries, filled alike.
struct Registries {
    std::vector<LqToken> tokens;
    std::vector<FlyweightCounted> flyweights;
    std::vector<FlyweightUntracked> untracked;
    // Each on cache lines of its own, so that the control and its twin have
    // the same layout (the mutex and the table's first fields on one line).
    alignas(64) LockedTextSet set;
    alignas(64) LockedTextSet twinSet; // the control's twin in the interning groups
    // The peers of the peer groups, the first with a twin for their control.
    AbslPool absl;
    AbslPool twinAbsl;
    ShardedAbslPool shardedAbsl;
    TbbPool tbb;

    Registries()
    {
        for (int i = 0; i < kPrefilledTexts; ++i) {
            const std::string text = PrefilledText(i);
            tokens.emplace_back(text);
            flyweights.emplace_back(text);
            untracked.emplace_back(text);
            set.Intern(text);
            twinSet.Intern(text);
            absl.Intern(text);
            twinAbsl.Intern(text);
            shardedAbsl.Intern(text);
            TbbPool::Map::const_accessor handle;
            tbb.Intern(text, &handle);
        }
    }
};

Registries* theRegistries = nullptr;

// ---------------------------------------------------------------------------
// Row bodies

template <class Handle>
void CopyRelease(void* record, std::size_t iterations, int)
{
    const Handle& source = As<Handle>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        Handle copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

template <class Handle>
void CompareEqual(void* record, std::size_t iterations, int)
{
    const Pair<Handle>& pair = As<Pair<Handle>>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        bool equal = pair.lhs == pair.rhs;
        benchmark::DoNotOptimize(equal);
    }
}

const char* TextOf(const LqToken& token)
{
    return token.GetText();
}
const char* TextOf(const FlyweightCounted& text)
{
    return text.get().c_str();
}
const char* TextOf(const SharedText& text)
{
    return text->c_str();
}
const char* TextOf(const RawText& text)
{
    return text->c_str();
}

std::size_t LengthOf(const LqToken& token)
{
    return token.GetString().size();
}
std::size_t LengthOf(const FlyweightCounted& text)
{
    return text.get().size();
}
std::size_t LengthOf(const SharedText& text)
{
    return text->size();
}
std::size_t LengthOf(const RawText& text)
{
    return text->size();
}

template <class Handle>
void AccessText(void* record, std::size_t iterations, int)
{
    const Handle& handle = As<Handle>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        const char* text = TextOf(handle);
        benchmark::DoNotOptimize(text);
    }
}

template <class Handle>
void AccessLength(void* record, std::size_t iterations, int)
{
    const Handle& handle = As<Handle>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        std::size_t length = LengthOf(handle);
        benchmark::DoNotOptimize(length);
    }
}

// The length as it had to be taken before GetString().
void StrlenOfText(void* record, std::size_t iterations, int)
{
    const LqToken& token = As<LqToken>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        std::size_t length = std::strlen(token.GetText());
        benchmark::DoNotOptimize(length);
    }
}

void TokenIntern(void* record, std::size_t iterations, int thread)
{
    const HitTexts& hit = As<HitTexts>(record);
    const std::string& text = hit.texts[static_cast<std::size_t>(thread) % hit.texts.size()];
    for (std::size_t i = 0; i < iterations; ++i) {
        LqToken token(text);
        benchmark::DoNotOptimize(token);
    }
}

// Interning as immortal: the registry's lookup without the count's
// increment and the release's decrement (texts of their own, since
// interning a text as immortal makes its record immortal for good).
void TokenInternImmortal(void* record, std::size_t iterations, int thread)
{
    const HitTexts& hit = As<HitTexts>(record);
    const std::string& text = hit.texts[static_cast<std::size_t>(thread) % hit.texts.size()];
    for (std::size_t i = 0; i < iterations; ++i) {
        LqToken token(text, LqToken::Immortal);
        benchmark::DoNotOptimize(token);
    }
}

template <class Flyweight>
void FlyweightIntern(void* record, std::size_t iterations, int thread)
{
    const HitTexts& hit = As<HitTexts>(record);
    const std::string& text = hit.texts[static_cast<std::size_t>(thread) % hit.texts.size()];
    for (std::size_t i = 0; i < iterations; ++i) {
        Flyweight flyweight(text);
        benchmark::DoNotOptimize(flyweight);
    }
}

// A record of the set rows: the set and the texts, so that the set row and
// its twin are one function on different sets.
template <class Texts>
struct OnSet {
    LockedTextSet* set;
    Texts* texts;
};

template <class Texts>
std::vector<void*> OnSetRecords(LockedTextSet* set, const std::vector<void*>& texts)
{
    std::vector<void*> records;
    for (void* record : texts) {
        records.push_back(Keep<OnSet<Texts>>(OnSet<Texts>{set, static_cast<Texts*>(record)}));
    }
    return records;
}

void SetIntern(void* record, std::size_t iterations, int thread)
{
    const OnSet<HitTexts>& on = As<OnSet<HitTexts>>(record);
    const std::string& text =
        on.texts->texts[static_cast<std::size_t>(thread) % on.texts->texts.size()];
    LockedTextSet& set = *on.set;
    for (std::size_t i = 0; i < iterations; ++i) {
        const std::string* interned = set.Intern(text);
        benchmark::DoNotOptimize(interned);
    }
}

const std::string& NextMiss(void* record, int thread)
{
    MissStreams::Stream& stream =
        static_cast<MissStreams*>(record)->streams[static_cast<std::size_t>(thread)];
    const std::string& text = stream.texts[stream.next];
    stream.next = (stream.next + 1) % stream.texts.size();
    return text;
}

void TokenMiss(void* record, std::size_t iterations, int thread)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        LqToken token(NextMiss(record, thread));
        benchmark::DoNotOptimize(token);
    }
}

void FlyweightMiss(void* record, std::size_t iterations, int thread)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        FlyweightCounted flyweight(NextMiss(record, thread));
        benchmark::DoNotOptimize(flyweight);
    }
}

void SetMiss(void* record, std::size_t iterations, int thread)
{
    const OnSet<MissStreams>& on = As<OnSet<MissStreams>>(record);
    LockedTextSet& set = *on.set;
    for (std::size_t i = 0; i < iterations; ++i) {
        const std::string* interned = set.InternThenErase(NextMiss(on.texts, thread));
        benchmark::DoNotOptimize(interned);
    }
}

// The peer rows: the pool and the texts of one record, as the set's.
template <class Pool, class Texts>
struct OnPool {
    Pool* pool;
    Texts* texts;
};

template <class Pool, class Texts>
std::vector<void*> OnPoolRecords(Pool* pool, const std::vector<void*>& texts)
{
    std::vector<void*> records;
    for (void* record : texts) {
        records.push_back(
            Keep<OnPool<Pool, Texts>>(OnPool<Pool, Texts>{pool, static_cast<Texts*>(record)}));
    }
    return records;
}

// Interning with the handle kept for the iteration, then released: the
// Abseil pools hand out a pointer (nothing to release on a hit), oneTBB an
// accessor that holds the element's read lock until it goes.
template <class Pool>
void Intern(Pool& pool, const std::string& text)
{
    const std::string* interned = pool.Intern(text);
    benchmark::DoNotOptimize(interned);
}

void Intern(TbbPool& pool, const std::string& text)
{
    TbbPool::Map::const_accessor handle;
    pool.Intern(text, &handle);
    benchmark::DoNotOptimize(&handle->first);
}

template <class Pool>
void PoolHit(void* record, std::size_t iterations, int thread)
{
    const auto& on = As<OnPool<Pool, HitTexts>>(record);
    const std::string& text =
        on.texts->texts[static_cast<std::size_t>(thread) % on.texts->texts.size()];
    for (std::size_t i = 0; i < iterations; ++i) {
        Intern(*on.pool, text);
    }
}

// Hits on a stream of texts per thread (the token's row is TokenMiss on
// texts that the registry holds).
template <class Pool>
void PoolStream(void* record, std::size_t iterations, int thread)
{
    const auto& on = As<OnPool<Pool, MissStreams>>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        Intern(*on.pool, NextMiss(on.texts, thread));
    }
}

template <class Pool>
void PoolMiss(void* record, std::size_t iterations, int thread)
{
    const auto& on = As<OnPool<Pool, MissStreams>>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        on.pool->InternThenRelease(NextMiss(on.texts, thread));
    }
}

// A process-wide object whose constructor is not constant, so that a
// function-local static of it keeps its guard.
struct BenchInstance {
    BenchInstance() : values(8, 1) {}
    std::vector<int> values;
};

LqStaticData<BenchInstance> theStaticData;

BenchInstance& GetFunctionLocalStatic()
{
    static BenchInstance instance;
    return instance;
}

void StaticDataGet(void*, std::size_t iterations, int)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        BenchInstance* instance = theStaticData.Get();
        benchmark::DoNotOptimize(instance);
    }
}

void FunctionLocalStatic(void*, std::size_t iterations, int)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        BenchInstance* instance = &GetFunctionLocalStatic();
        benchmark::DoNotOptimize(instance);
    }
}

// A published instance read with a plain acquire load.
void AtomicLoad(void* record, std::size_t iterations, int)
{
    const auto& published = As<std::atomic<BenchInstance*>>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        BenchInstance* instance = published.load(std::memory_order_acquire);
        benchmark::DoNotOptimize(instance);
    }
}

// A copy that takes a record's count to the immortal threshold, which calls
// into the library once; the record is made counted again for the next
// iteration (a few stores, the same in the row below). The record is left as
// it was found.
template <std::uint32_t CountBefore>
void CopyNearThreshold(void* record, std::size_t iterations, int)
{
    const LqToken& source = As<LqToken>(record);
    Access::Rep* const rep = Access::GetRep(source);
    for (std::size_t i = 0; i < iterations; ++i) {
        Access::SetCount(rep, CountBefore);
        Access::SetCounted(rep, true);
        LqToken copy(source);
        benchmark::DoNotOptimize(copy);
        Access::Detach(copy);
    }
    Access::SetCount(rep, 1);
    Access::SetCounted(rep, true);
}

// ---------------------------------------------------------------------------
// Groups

template <class T, class Make>
std::vector<void*> Records(Make make)
{
    std::vector<void*> records;
    for (int r = 0; r < kRecordsPerRow; ++r) {
        records.push_back(Keep<T>(make(r)));
    }
    return records;
}

std::string CopyText(int r)
{
    return "benchLqFoundation.copy." + std::to_string(r);
}

// Sources of the copy, access and equality rows: kRecordsPerRow of each.
struct Sources {
    std::vector<void*> counted = Records<LqToken>([](int r) { return LqToken(CopyText(r)); });
    std::vector<void*> immortal = Records<LqToken>([](int r) {
        return LqToken("benchLqFoundation.immortal." + std::to_string(r), LqToken::Immortal);
    });
    std::vector<void*> shared =
        Records<SharedText>([](int r) { return std::make_shared<const std::string>(CopyText(r)); });
    std::vector<void*> sharedTwin =
        Records<SharedText>([](int r) { return std::make_shared<const std::string>(CopyText(r)); });
    std::vector<void*> flyweight =
        Records<FlyweightCounted>([](int r) { return FlyweightCounted(CopyText(r)); });
    std::vector<void*> untracked =
        Records<FlyweightUntracked>([](int r) { return FlyweightUntracked(CopyText(r)); });
    std::vector<void*> raw = Records<RawText>([](int r) { return Keep<std::string>(CopyText(r)); });
    std::vector<void*> rawTwin =
        Records<RawText>([](int r) { return Keep<std::string>(CopyText(r)); });
    // On the counted rows' records, each holding a reference of its own.
    std::vector<void*> replica = Replicas<Variant::Library>();
    std::vector<void*> prefetchRelease = Replicas<Variant::PrefetchRelease>();
    std::vector<void*> prefetchBoth = Replicas<Variant::PrefetchBoth>();
    std::vector<void*> singleRmw = Replicas<Variant::SingleRmw>();

    template <Variant V>
    static std::vector<void*> Replicas()
    {
        return Records<ReplicaToken<V>>(
            [](int r) { return ReplicaToken<V>(LqToken(CopyText(r))); });
    }
};

const char* const kCounted = "counted token";
const char* const kImmortal = "immortal token";
const char* const kShared = "shared_ptr<const string>";
const char* const kSharedTwin = "shared_ptr<const string> (twin)";
const char* const kFlyweight = "flyweight refcounted";
const char* const kUntracked = "flyweight no_tracking";
const char* const kRaw = "raw pointer";
const char* const kRawTwin = "raw pointer (twin)";
const char* const kReplica = "replica of the token";
const char* const kPrefetchRelease = "replica, prefetchw in release";
const char* const kPrefetchBoth = "replica, prefetchw in both";
const char* const kSingleRmw = "replica, one-RMW release";
const char* const kToken = "token";
const char* const kTokenImmortal = "token, interned as immortal";
const char* const kSet = "mutex + unordered_set";
const char* const kSetTwin = "mutex + unordered_set (twin)";

BenchGroup CopyGroup(const Sources& s, int threads)
{
    BenchGroup group;
    group.family = "copy";
    group.title = "copy + release, " + std::to_string(threads) +
                  (threads == 1 ? " thread" : " threads on one record or control block");
    group.threads = threads;
    group.rows = {
        {kCounted, CopyRelease<LqToken>, s.counted},
        {kImmortal, CopyRelease<LqToken>, s.immortal},
        {kShared, CopyRelease<SharedText>, s.shared},
        {kSharedTwin, CopyRelease<SharedText>, s.sharedTwin},
        {kFlyweight, CopyRelease<FlyweightCounted>, s.flyweight},
        {kUntracked, CopyRelease<FlyweightUntracked>, s.untracked},
        {kRaw, CopyRelease<RawText>, s.raw},
        {kReplica, CopyRelease<ReplicaToken<Variant::Library>>, s.replica},
        {kSingleRmw, CopyRelease<ReplicaToken<Variant::SingleRmw>>, s.singleRmw},
    };
    if (kHasPrefetchw) {
        group.rows.push_back({kPrefetchRelease, CopyRelease<ReplicaToken<Variant::PrefetchRelease>>,
                              s.prefetchRelease});
        group.rows.push_back(
            {kPrefetchBoth, CopyRelease<ReplicaToken<Variant::PrefetchBoth>>, s.prefetchBoth});
    }
    group.control = kShared;
    group.twin = kSharedTwin;
    const bool contended = threads >= 4;
    group.ratios = {
        {kShared, kCounted,
         threads == 1 ? 1 / 0.6
         : contended  ? 1 / 0.7
                      : 0,
         threads == 1 ? "token <= 0.6x" : "token <= 0.7x"},
        {kFlyweight, kCounted, contended ? 1.0 : 0, "token <= 1.0x"},
        {kRaw, kImmortal, threads == 1 ? 1 / 3.0 : 0, "immortal <= 3x"},
        {kUntracked, kImmortal, 0, ""},
        {kReplica, kCounted, 0, ""},
        {kSingleRmw, kReplica, 0, ""},
    };
    if (kHasPrefetchw) {
        group.ratios.push_back({kPrefetchRelease, kReplica, 0, ""});
        group.ratios.push_back({kPrefetchBoth, kReplica, 0, ""});
    }
    return group;
}

// Interning rows on texts every registry holds: `perThread` gives each
// thread a text of its own, else all threads intern the same text.
BenchGroup HitGroup(int threads, bool perThread)
{
    auto texts = [&](int first) {
        std::vector<void*> records;
        for (int r = 0; r < kRecordsPerRow; ++r) {
            HitTexts* hit = Keep<HitTexts>();
            for (int t = 0; t < (perThread ? threads : 1); ++t) {
                hit->texts.push_back(PrefilledText(first + 10 * r + t));
            }
            records.push_back(hit);
        }
        return records;
    };
    const std::vector<void*> records = texts(100);
    BenchGroup group;
    group.family = perThread ? "hit.each" : "hit.one";
    group.title = "interning hit + release, " + std::to_string(threads) +
                  (threads == 1 ? " thread"
                   : perThread  ? " threads, a text each"
                                : " threads, one text for all");
    group.threads = threads;
    group.rows = {
        {kToken, TokenIntern, records},
        {kTokenImmortal, TokenInternImmortal, texts(1000)},
        {kSet, SetIntern, OnSetRecords<HitTexts>(&theRegistries->set, records)},
        {kSetTwin, SetIntern, OnSetRecords<HitTexts>(&theRegistries->twinSet, records)},
        {kFlyweight, FlyweightIntern<FlyweightCounted>, records},
        {kUntracked, FlyweightIntern<FlyweightUntracked>, records},
    };
    group.control = kSet;
    group.twin = kSetTwin;
    double setTarget = 0;
    std::string setTargetText;
    if (!perThread && threads != 2) {
        setTarget = 1.0;
        setTargetText = "token <= 1.0x";
    } else if (perThread && threads == 8) {
        setTarget = 4.0;
        setTargetText = "set >= 4x token";
    }
    group.ratios = {
        {kSet, kToken, setTarget, setTargetText},
        {kFlyweight, kToken, 0, ""},
        {kUntracked, kToken, 0, ""},
        {kTokenImmortal, kToken, 0, ""},
        {kSet, kTokenImmortal, 0, ""},
    };
    return group;
}

// Interning rows on texts no registry holds, a stream of them per thread;
// each is released before the next, so every interning inserts and every
// release removes. flyweight no_tracking never removes a text, so it has
// no such row.
BenchGroup MissGroup(int threads)
{
    std::vector<void*> records;
    for (int r = 0; r < kRecordsPerRow; ++r) {
        MissStreams* miss = Keep<MissStreams>();
        miss->streams.resize(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            for (int i = 0; i < 64; ++i) {
                miss->streams[static_cast<std::size_t>(t)].texts.push_back(
                    "benchLqFoundation.miss." + std::to_string(r) + "." + std::to_string(t) + "." +
                    std::to_string(i));
            }
        }
        records.push_back(miss);
    }
    BenchGroup group;
    group.family = "miss.each";
    group.title = "interning miss + release, " + std::to_string(threads) +
                  (threads == 1 ? " thread" : " threads, texts of their own");
    group.threads = threads;
    group.rows = {
        {kToken, TokenMiss, records},
        {kSet, SetMiss, OnSetRecords<MissStreams>(&theRegistries->set, records)},
        {kSetTwin, SetMiss, OnSetRecords<MissStreams>(&theRegistries->twinSet, records)},
        {kFlyweight, FlyweightMiss, records},
    };
    group.control = kSet;
    group.twin = kSetTwin;
    group.ratios = {
        {kFlyweight, kToken, 1.0, "token <= 1.0x"},
        {kSet, kToken, 0, ""},
    };
    return group;
}

// The peer groups: the token beside the Abseil pools and oneTBB's map, on
// the interning cases that tell them apart.
enum class PeerCase {
    HitOne,    // all threads on one text
    HitEach,   // a text per thread
    HitStream, // each thread cycling over a share of the held texts
    MissShort, // new texts of 4 to 24 bytes, each released
    MissLong,  // new texts of 256 bytes, each released
};

const char* const kAbsl = "absl flat_hash_set + Mutex";
const char* const kAbslTwin = "absl flat_hash_set + Mutex (twin)";
const char* const kShardedAbsl = "absl, 64 shards";
const char* const kTbb = "tbb concurrent_hash_map";

// A new text of `size` bytes (at least 4), distinct for each (r, t, i)
// with r < 4, t < 8, i < 64: two characters name them, letters fill the rest
// (no other text of the benchmark starts with characters below 'P').
std::string MissText(std::size_t size, int r, int t, int i)
{
    const int id = (r * 8 + t) * 64 + i;
    std::string text{static_cast<char>('0' + id / 64), static_cast<char>('0' + id % 64)};
    for (std::size_t k = 0; text.size() < size; ++k) {
        text += static_cast<char>('a' + k % 26);
    }
    return text;
}

BenchGroup PeerGroup(PeerCase kind, int threads)
{
    const bool miss = kind == PeerCase::MissShort || kind == PeerCase::MissLong;
    std::vector<void*> records;
    for (int r = 0; r < kRecordsPerRow; ++r) {
        if (kind == PeerCase::HitOne || kind == PeerCase::HitEach) {
            HitTexts* hit = Keep<HitTexts>();
            for (int t = 0; t < (kind == PeerCase::HitEach ? threads : 1); ++t) {
                hit->texts.push_back(PrefilledText(200 + 10 * r + t));
            }
            records.push_back(hit);
            continue;
        }
        MissStreams* streams = Keep<MissStreams>();
        streams->streams.resize(static_cast<std::size_t>(threads));
        const int share = kPrefilledTexts / threads;
        for (int t = 0; t < threads; ++t) {
            auto& texts = streams->streams[static_cast<std::size_t>(t)].texts;
            for (int i = 0; i < (miss ? 64 : share); ++i) {
                if (kind == PeerCase::HitStream) {
                    // Each record walks the thread's share from its own start.
                    texts.push_back(PrefilledText(t * share + (i + 97 * r) % share));
                } else {
                    const std::size_t size =
                        kind == PeerCase::MissLong ? 256 : 4 + static_cast<std::size_t>(i % 21);
                    texts.push_back(MissText(size, r, t, i));
                }
            }
        }
        records.push_back(streams);
    }

    BenchGroup group;
    group.threads = threads;
    const std::string on = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    switch (kind) {
    case PeerCase::HitOne:
        group.family = "peers.hit.one";
        group.title = "peers: interning hit + release, " + on + (threads == 1 ? "" : ", one text");
        break;
    case PeerCase::HitEach:
        group.family = "peers.hit.each";
        group.title = "peers: interning hit + release, " + on + ", a text each";
        break;
    case PeerCase::HitStream:
        group.family = "peers.hit.stream";
        group.title = "peers: interning hit + release, " + on + ", " +
                      std::to_string(kPrefilledTexts / threads) + " texts each";
        break;
    case PeerCase::MissShort:
        group.family = "peers.miss.short";
        group.title = "peers: interning miss + release, " + on + ", 4-24 bytes";
        break;
    case PeerCase::MissLong:
        group.family = "peers.miss.long";
        group.title = "peers: interning miss + release, " + on + ", 256 bytes";
        break;
    }
    Registries& reg = *theRegistries;
    if (kind == PeerCase::HitOne || kind == PeerCase::HitEach) {
        group.rows = {
            {kToken, TokenIntern, records},
            {kAbsl, PoolHit<AbslPool>, OnPoolRecords<AbslPool, HitTexts>(&reg.absl, records)},
            {kAbslTwin, PoolHit<AbslPool>,
             OnPoolRecords<AbslPool, HitTexts>(&reg.twinAbsl, records)},
            {kShardedAbsl, PoolHit<ShardedAbslPool>,
             OnPoolRecords<ShardedAbslPool, HitTexts>(&reg.shardedAbsl, records)},
            {kTbb, PoolHit<TbbPool>, OnPoolRecords<TbbPool, HitTexts>(&reg.tbb, records)},
        };
    } else if (kind == PeerCase::HitStream) {
        group.rows = {
            {kToken, TokenMiss, records},
            {kAbsl, PoolStream<AbslPool>, OnPoolRecords<AbslPool, MissStreams>(&reg.absl, records)},
            {kAbslTwin, PoolStream<AbslPool>,
             OnPoolRecords<AbslPool, MissStreams>(&reg.twinAbsl, records)},
            {kShardedAbsl, PoolStream<ShardedAbslPool>,
             OnPoolRecords<ShardedAbslPool, MissStreams>(&reg.shardedAbsl, records)},
            {kTbb, PoolStream<TbbPool>, OnPoolRecords<TbbPool, MissStreams>(&reg.tbb, records)},
        };
    } else {
        group.rows = {
            {kToken, TokenMiss, records},
            {kAbsl, PoolMiss<AbslPool>, OnPoolRecords<AbslPool, MissStreams>(&reg.absl, records)},
            {kAbslTwin, PoolMiss<AbslPool>,
             OnPoolRecords<AbslPool, MissStreams>(&reg.twinAbsl, records)},
            {kShardedAbsl, PoolMiss<ShardedAbslPool>,
             OnPoolRecords<ShardedAbslPool, MissStreams>(&reg.shardedAbsl, records)},
            {kTbb, PoolMiss<TbbPool>, OnPoolRecords<TbbPool, MissStreams>(&reg.tbb, records)},
        };
    }
    group.control = kAbsl;
    group.twin = kAbslTwin;
    group.ratios = {
        {kAbsl, kToken, 1.0, "token <= 1.0x"},
        {kShardedAbsl, kToken, 1.0, "token <= 1.0x"},
        {kTbb, kToken, 1.0, "token <= 1.0x"},
    };
    return group;
}

// ---------------------------------------------------------------------------
// The defence against chosen texts: what a shard that has switched to the
// keyed hash costs. One shard of the registry is switched for good by texts
// of one fast hash (craftedTexts.h), more than a chain may hold; a hit there
// computes SipHash-1-3 besides the fast hash. Run after the other groups, so
// that none of them meets the switched shard.

struct DefenceShards {
    std::size_t keyed = 0;
    std::vector<LqToken> crafted; // kept: they fill the switched shard's chain
};

DefenceShards& SwitchOneShard()
{
    static DefenceShards shards;
    if (shards.crafted.empty()) {
        const std::vector<std::string> texts =
            crafted::Solved(Lq_TokenRegistry::MaxFastChain + 1, 0x5eed5eed5eed5eedull);
        shards.keyed = Lq_TokenRegistry::ShardIndex(Lq_HashText(texts.front()));
        for (const std::string& text : texts) {
            shards.crafted.emplace_back(text);
        }
    }
    return shards;
}

// A text of `size` bytes (at least 8) in shard `shard` or, when `shard` is
// NumShards, in any shard but `avoid`; distinct for each (tag, n).
std::string DefenceText(std::size_t size, char tag, int n, std::size_t shard, std::size_t avoid)
{
    for (unsigned long k = 0;; ++k) {
        std::string text =
            std::string("D") + tag + std::to_string(n) + "." + std::to_string(k) + ":";
        while (text.size() < size) {
            text += static_cast<char>('a' + text.size() % 26);
        }
        text.resize(size);
        const std::size_t in = Lq_TokenRegistry::ShardIndex(Lq_HashText(text));
        if (shard < Lq_TokenRegistry::NumShards ? in == shard : in != avoid) {
            return text;
        }
    }
}

// The hash alone, over the record's text.
void FastHashOf(void* record, std::size_t iterations, int)
{
    const std::string& text = As<HitTexts>(record).texts.front();
    for (std::size_t i = 0; i < iterations; ++i) {
        std::size_t hash = Lq_HashText(text);
        benchmark::DoNotOptimize(hash);
    }
}

void KeyedHashOf(void* record, std::size_t iterations, int)
{
    const std::string& text = As<HitTexts>(record).texts.front();
    const Lq_HashKey& key = Lq_GetProcessHashKey();
    for (std::size_t i = 0; i < iterations; ++i) {
        std::size_t hash = Lq_KeyedHashText(text, key);
        benchmark::DoNotOptimize(hash);
    }
}

const char* const kFastShard = "token, shard on the fast hash";
const char* const kFastShardTwin = "token, shard on the fast hash (twin)";
const char* const kKeyedShard = "token, shard switched to SipHash-1-3";
const char* const kFastHash = "fast hash alone";
const char* const kKeyedHash = "SipHash-1-3 alone";

BenchGroup DefenceGroup(std::size_t size, std::vector<LqToken>* held)
{
    const DefenceShards& shards = SwitchOneShard();
    const std::size_t any = Lq_TokenRegistry::NumShards;
    auto texts = [&](char tag, std::size_t shard) {
        std::vector<void*> records;
        for (int r = 0; r < kRecordsPerRow; ++r) {
            HitTexts* hit = Keep<HitTexts>();
            hit->texts.push_back(DefenceText(size, tag, r, shard, shards.keyed));
            held->emplace_back(hit->texts.back());
            records.push_back(hit);
        }
        return records;
    };
    const std::vector<void*> fast = texts('f', any);
    BenchGroup group;
    group.family = "defence";
    group.title = "defence: interning hit + release, 1 thread, " + std::to_string(size) + " bytes";
    group.threads = 1;
    group.rows = {
        {kFastShard, TokenIntern, fast},
        {kFastShardTwin, TokenIntern, texts('t', any)},
        {kKeyedShard, TokenIntern, texts('k', shards.keyed)},
        {kFastHash, FastHashOf, fast},
        {kKeyedHash, KeyedHashOf, fast},
    };
    group.control = kFastShard;
    group.twin = kFastShardTwin;
    group.ratios = {
        {kKeyedShard, kFastShard, 0, ""},
        {kKeyedHash, kFastHash, 0, ""},
    };
    return group;
}

// Interning miss + release on one thread, as the miss group's row, before
// and after the registry held a peak of texts; the locked set's misses, which
// no peak touches, are the control.
BenchGroup PeakGroup(const char* when)
{
    std::vector<void*> records;
    for (int r = 0; r < kRecordsPerRow; ++r) {
        MissStreams* miss = Keep<MissStreams>();
        miss->streams.resize(1);
        for (int i = 0; i < 64; ++i) {
            miss->streams[0].texts.push_back(std::string("benchLqFoundation.peak.") + when + "." +
                                             std::to_string(r) + "." + std::to_string(i));
        }
        records.push_back(miss);
    }
    BenchGroup group;
    group.family = std::string("peak.") + when;
    group.title =
        std::string("interning miss + release, 1 thread, ") + when + " a peak of 2^20 texts";
    group.rows = {
        {kToken, TokenMiss, records},
        {kSet, SetMiss, OnSetRecords<MissStreams>(&theRegistries->set, records)},
        {kSetTwin, SetMiss, OnSetRecords<MissStreams>(&theRegistries->twinSet, records)},
    };
    group.control = kSet;
    group.twin = kSetTwin;
    group.ratios = {{kSet, kToken, 0, ""}};
    return group;
}

// The bytes that malloc has handed out and not had back; 0 where the C
// library does not say.
std::size_t HeapInUse()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

// Holds 2^20 texts at once, then releases them: the registry's size and the
// heap in use before, at the peak and after, as a JSON object's text.
std::string MakePeak()
{
    constexpr std::size_t kPeakTexts = std::size_t{1} << 20;
    std::vector<std::string> texts;
    texts.reserve(kPeakTexts);
    for (std::size_t i = 0; i < kPeakTexts; ++i) {
        texts.push_back("benchLqFoundation.peak.held." + std::to_string(i));
    }
    const std::size_t registryBefore = LqToken::GetRegistrySize();
    const std::size_t heapBefore = HeapInUse();
    std::size_t registryAtPeak = 0;
    std::size_t heapAtPeak = 0;
    {
        std::vector<LqToken> held;
        held.reserve(kPeakTexts);
        for (const std::string& text : texts) {
            held.emplace_back(text);
        }
        registryAtPeak = LqToken::GetRegistrySize();
        heapAtPeak = HeapInUse();
    }
    const std::size_t registryAfter = LqToken::GetRegistrySize();
    const std::size_t heapAfter = HeapInUse();
    std::printf("\nPeak of %zu texts: registry %zu records before, %zu at the peak, %zu after; "
                "heap in use %.1f MB before, %.1f MB at the peak, %.1f MB after its release\n",
                kPeakTexts, registryBefore, registryAtPeak, registryAfter,
                static_cast<double>(heapBefore) / 1e6, static_cast<double>(heapAtPeak) / 1e6,
                static_cast<double>(heapAfter) / 1e6);
    char json[512];
    std::snprintf(json, sizeof json,
                  "{\"texts\": %zu, \"registryBefore\": %zu, \"registryAtPeak\": %zu, "
                  "\"registryAfter\": %zu, \"heapBefore\": %zu, \"heapAtPeak\": %zu, "
                  "\"heapAfter\": %zu}",
                  kPeakTexts, registryBefore, registryAtPeak, registryAfter, heapBefore, heapAtPeak,
                  heapAfter);
    return json;
}

// The token's time after the peak over its time before, round by round
// medians, raw and against the control's change.
void PrintPeakRatio(const lqbench::BenchGroupResult& before, const lqbench::BenchGroupResult& after)
{
    const double tokenBefore = lqbench::Spread(before.rowNs[0]).median;
    const double tokenAfter = lqbench::Spread(after.rowNs[0]).median;
    const double setBefore = lqbench::Spread(before.rowNs[1]).median;
    const double setAfter = lqbench::Spread(after.rowNs[1]).median;
    const double ratio = tokenAfter / tokenBefore;
    std::printf("  %-4s interning miss + release after the peak / before: %.3f (%.1f ns / %.1f "
                "ns), <= 1.50; the locked set's: %.3f\n",
                ratio <= 1.5 ? "met" : "NOT", ratio, tokenAfter, tokenBefore, setAfter / setBefore);
}

BenchGroup EqualityGroup()
{
    constexpr char kText[] = "benchLqFoundation.eq";
    static_assert(sizeof(kText) - 1 == 20, "20 characters: beyond std::string's own buffer");
    auto pairs = [&](auto make) {
        using T = decltype(make());
        return Records<Pair<T>>([&](int) { return Pair<T>{make(), make()}; });
    };
    SharedText shared = std::make_shared<const std::string>(kText); // copied into every pair
    const std::string* const target = Keep<std::string>(kText);
    const std::string* const twinTarget = Keep<std::string>(kText);
    BenchGroup group;
    group.family = "equality";
    group.title = "equality of two handles on one text, 1 thread";
    group.rows = {
        {kToken, CompareEqual<LqToken>, pairs([&] { return LqToken(kText); })},
        {kFlyweight, CompareEqual<FlyweightCounted>,
         pairs([&] { return FlyweightCounted(std::string(kText)); })},
        {kUntracked, CompareEqual<FlyweightUntracked>,
         pairs([&] { return FlyweightUntracked(std::string(kText)); })},
        {kShared, CompareEqual<SharedText>, pairs([&] { return shared; })},
        {kRaw, CompareEqual<RawText>, pairs([&] { return target; })},
        {kRawTwin, CompareEqual<RawText>, pairs([&] { return twinTarget; })},
        {"std::string, 20 characters", CompareEqual<std::string>,
         pairs([&] { return std::string(kText); })},
    };
    group.control = kRaw;
    group.twin = kRawTwin;
    group.ratios = {
        {kRaw, kToken, 0.5, "token <= 2x"},
        {"std::string, 20 characters", kToken, 4.0, "token <= 0.25x"},
        {kFlyweight, kToken, 0, ""},
        {kShared, kToken, 0, ""},
    };
    return group;
}

BenchGroup TextGroup(const Sources& s)
{
    BenchGroup group;
    group.family = "text";
    group.title = "access to the text as a C string, 1 thread";
    group.rows = {
        {"token GetText()", AccessText<LqToken>, s.counted},
        {"flyweight get().c_str()", AccessText<FlyweightCounted>, s.flyweight},
        {"shared_ptr ->c_str()", AccessText<SharedText>, s.shared},
        {"pointer ->c_str()", AccessText<RawText>, s.raw},
        {"pointer ->c_str() (twin)", AccessText<RawText>, s.rawTwin},
    };
    group.control = "pointer ->c_str()";
    group.twin = "pointer ->c_str() (twin)";
    group.ratios = {
        {"pointer ->c_str()", "token GetText()", 0, ""},
        {"flyweight get().c_str()", "token GetText()", 0, ""},
        {"shared_ptr ->c_str()", "token GetText()", 0, ""},
    };
    return group;
}

BenchGroup LengthGroup(const Sources& s)
{
    BenchGroup group;
    group.family = "length";
    group.title = "length of the text, 1 thread (texts of 23 characters)";
    group.rows = {
        {"token GetString().size()", AccessLength<LqToken>, s.counted},
        {"strlen(token GetText())", StrlenOfText, s.counted},
        {"flyweight get().size()", AccessLength<FlyweightCounted>, s.flyweight},
        {"shared_ptr ->size()", AccessLength<SharedText>, s.shared},
        {"pointer ->size()", AccessLength<RawText>, s.raw},
        {"pointer ->size() (twin)", AccessLength<RawText>, s.rawTwin},
    };
    group.control = "pointer ->size()";
    group.twin = "pointer ->size() (twin)";
    group.ratios = {
        {"strlen(token GetText())", "token GetString().size()", 0, ""},
        {"pointer ->size()", "token GetString().size()", 0, ""},
        {"flyweight get().size()", "token GetString().size()", 0, ""},
        {"shared_ptr ->size()", "token GetString().size()", 0, ""},
    };
    return group;
}

BenchGroup StaticDataGroup()
{
    auto published = [] {
        return Records<std::atomic<BenchInstance*>>([](int) { return new BenchInstance; });
    };
    BenchGroup group;
    group.family = "staticData";
    group.title = "LqStaticData access after publication, 1 thread";
    group.rows = {
        {"LqStaticData Get()", StaticDataGet, {nullptr}},
        {"function-local static", FunctionLocalStatic, {nullptr}},
        {"atomic acquire load", AtomicLoad, published()},
        {"atomic acquire load (twin)", AtomicLoad, published()},
    };
    group.control = "atomic acquire load";
    group.twin = "atomic acquire load (twin)";
    group.ratios = {
        {"function-local static", "LqStaticData Get()", 1 / 1.5, "holder <= 1.5x"},
        {"atomic acquire load", "LqStaticData Get()", 0, ""},
    };
    return group;
}

BenchGroup ThresholdGroup()
{
    auto tokens = [](const char* name) {
        return Records<LqToken>([&](int r) {
            return LqToken(std::string("benchLqFoundation.threshold.") + name + "." +
                           std::to_string(r));
        });
    };
    BenchGroup group;
    group.family = "threshold";
    group.title = "a copy that makes its record immortal, 1 thread";
    group.rows = {
        {"copy at the threshold", CopyNearThreshold<Access::ImmortalThreshold>, tokens("at")},
        {"copy below it", CopyNearThreshold<Access::ImmortalThreshold - 2>, tokens("below")},
        {"copy below it (twin)", CopyNearThreshold<Access::ImmortalThreshold - 2>, tokens("twin")},
    };
    group.control = "copy below it";
    group.twin = "copy below it (twin)";
    group.ratios = {{"copy below it", "copy at the threshold", 0, ""}};
    return group;
}

// Stops the program if a row would not measure what it says: the hit texts
// must be in every registry, the miss texts in none.
void CheckTexts(const std::vector<BenchGroup>& groups)
{
    auto fail = [](const std::string& what) {
        std::fprintf(stderr, "benchLqFoundation: %s\n", what.c_str());
        std::exit(1);
    };
    for (const BenchGroup& group : groups) {
        const bool peers = group.family.rfind("peers.", 0) == 0;
        const std::string family = peers ? group.family.substr(6) : group.family;
        // The peers' pools hold what the token's registry holds.
        auto held = [&](const std::string& text) {
            return !LqToken::Find(text).IsEmpty() &&
                   (peers ? theRegistries->absl.Contains(text) : theRegistries->set.Contains(text));
        };
        auto heldByNone = [&](const std::string& text) {
            return LqToken::Find(text).IsEmpty() && !(peers ? theRegistries->absl.Contains(text)
                                                            : theRegistries->set.Contains(text));
        };
        for (void* record : group.rows.front().records) {
            if (family == "hit.stream") {
                for (const auto& stream : As<MissStreams>(record).streams) {
                    for (const std::string& text : stream.texts) {
                        if (!held(text)) {
                            fail("a hit text is not interned: " + text);
                        }
                    }
                }
            } else if (family.rfind("hit.", 0) == 0) {
                for (const std::string& text : As<HitTexts>(record).texts) {
                    if (!held(text)) {
                        fail("a hit text is not interned: " + text);
                    }
                }
            } else if (family.rfind("miss.", 0) == 0) {
                for (const auto& stream : As<MissStreams>(record).streams) {
                    for (const std::string& text : stream.texts) {
                        if (!heldByNone(text)) {
                            fail("a miss text is interned: " + text);
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Diagnostics: a post through the sinks against a replica of the post before
// sinks existed, the registry's own cost with a sink that does nothing, and
// posts from many threads at once into one capture sink.
//
// Each group sets the sinks up for its rows (see DiagnosticGroup) and the
// rows post LQ_WARN's call, the check program's element warning, with texts
// of their record.

// A post's arguments: the check program's element warning.
struct PostArgs {
    LqCallContext context;
    std::size_t index;
    std::string expected;
    std::string got;
};

std::vector<void*> PostRecords()
{
    return Records<PostArgs>([](int r) {
        return PostArgs{{"imaging/vx/testenv/testVxInstancerDeprecatedPrimvars.cpp",
                         "TestDeprecatedPrimvarNames", 59u + static_cast<unsigned>(r),
                         "bool {anonymous}::TestDeprecatedPrimvarNames()", false},
                        static_cast<std::size_t>(r),
                        "rotate",
                        "scale." + std::to_string(r)};
    });
}

constexpr char kPostFormat[] = "names[%zu]: expected %s, got %s";

// The post before sinks, replayed: the message formatted as diagnostic.cpp
// formats it, then the report line built and escaped by the rules of then
// (C1 controls, separators, bidirectional overrides and isolates) and written
// to standard error under the stream's lock, as diagnosticMgr.cpp did.
namespace beforeSinks {

std::string FormatMessage(const char* format, ...) LQ_PRINTF_ATTRIBUTE(1, 2);

std::string FormatMessage(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    char buffer[512];
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    bool formatted = length >= 0;
    std::string message;
    if (formatted && static_cast<std::size_t>(length) < sizeof buffer) {
        message.assign(buffer, static_cast<std::size_t>(length));
    } else if (formatted) {
        message.resize(static_cast<std::size_t>(length));
        formatted = std::vsnprintf(&message[0], message.size() + 1, format, again) == length;
    }
    va_end(again);
    if (!formatted) {
        message = format;
        message += " (message could not be formatted)";
    }
    return message;
}

void AppendDecimal(std::string& out, std::uint64_t value)
{
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        out += digits[--count];
    }
}

std::size_t DecodeUtf8(const unsigned char* text, std::size_t available, char32_t* codePoint)
{
    const unsigned char lead = text[0];
    std::size_t length;
    char32_t value;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    if (available < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0u) != 0x80u) {
            return 0;
        }
        value = (value << 6) | (text[i] & 0x3fu);
    }
    static const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) {
        return 0;
    }
    *codePoint = value;
    return length;
}

bool IsInvisibleControl(char32_t c)
{
    return (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

void AppendEscaped(std::string& out, const char* text, std::size_t size)
{
    static const char hex[] = "0123456789abcdef";
    const auto appendByte = [&out](unsigned char c) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    };
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = p + size;
    out.reserve(out.size() + size);
    while (p < end) {
        const unsigned char* run = p;
        while (run < end && *run >= 0x20 && *run < 0x7f && *run != '\\') {
            ++run;
        }
        if (run != p) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
            p = run;
            continue;
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                appendByte(c);
            }
            ++p;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = DecodeUtf8(p, static_cast<std::size_t>(end - p), &codePoint);
        if (length == 0) {
            appendByte(c);
            ++p;
        } else if (IsInvisibleControl(codePoint)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += hex[(codePoint >> shift) & 0xf];
            }
            p += length;
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
        }
    }
}

void AppendEscaped(std::string& out, const char* text)
{
    if (text) {
        AppendEscaped(out, text, std::strlen(text));
    }
}

void WriteLine(const std::string& line)
{
    int cancelState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    flockfile(stderr);
    std::fflush(stderr);
    const int fd = fileno(stderr);
    if (fd >= 0) {
        LqWriteAll(fd, line.data(), line.size());
    }
    funlockfile(stderr);
    pthread_setcancelstate(cancelState, nullptr);
}

void WriteReport(const LqCallContext& context, const char* kind, const std::string& message)
{
    if (context.hidden) {
        return;
    }
    std::string line;
    AppendEscaped(line, context.file);
    line += ':';
    AppendDecimal(line, context.line);
    line += ": ";
    line += kind;
    line += ": ";
    AppendEscaped(line, message.data(), message.size());
    const char* const function =
        context.function && *context.function ? context.function : context.prettyFunction;
    if (function && *function) {
        line += " (in ";
        AppendEscaped(line, function);
        line += ')';
    }
    line += '\n';
    WriteLine(line);
}

} // namespace beforeSinks

void PostWarning(void* record, std::size_t iterations, int)
{
    const PostArgs& args = As<PostArgs>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        Lq_PostWarningHelper(args.context, kPostFormat, args.index, args.expected.c_str(),
                             args.got.c_str());
        benchmark::ClobberMemory();
    }
}

void PostBeforeSinks(void* record, std::size_t iterations, int)
{
    const PostArgs& args = As<PostArgs>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        const std::string message = beforeSinks::FormatMessage(
            kPostFormat, args.index, args.expected.c_str(), args.got.c_str());
        beforeSinks::WriteReport(args.context, "warning", message);
        benchmark::ClobberMemory();
    }
}

// The floor of any post: the message formatted, as the helper does.
void FormatAlone(void* record, std::size_t iterations, int)
{
    const PostArgs& args = As<PostArgs>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        std::string message = beforeSinks::FormatMessage(kPostFormat, args.index,
                                                         args.expected.c_str(), args.got.c_str());
        benchmark::DoNotOptimize(message);
        benchmark::ClobberMemory();
    }
}

// A sink that does nothing.
class NoOpSink final : public LqDiagnosticSink {
public:
    void Receive(const LqDiagnostic& report) noexcept override
    {
        benchmark::DoNotOptimize(&report);
    }
};

// The capture sink of the capture groups, emptied whenever it holds this many
// reports, by the thread that finds it so, so that memory stays bounded.
constexpr std::size_t kCaptureLimit = 1 << 14;
LqCaptureSink* theCapture = nullptr;

void PostToCapture(void* record, std::size_t iterations, int thread)
{
    PostWarning(record, iterations, thread);
    if (theCapture->GetCount() > kCaptureLimit) {
        theCapture->Clear();
    }
}

// What a test without a capture sink would write: the formatted message kept
// in a vector of strings under one mutex.
struct alignas(64) LockedMessages {
    std::mutex mutex;
    std::vector<std::string> messages;
};

struct MessagesRecord {
    const PostArgs* args;
    LockedMessages* messages;
};

void KeepUnderMutex(void* record, std::size_t iterations, int)
{
    const MessagesRecord& r = As<MessagesRecord>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        std::string message = beforeSinks::FormatMessage(
            kPostFormat, r.args->index, r.args->expected.c_str(), r.args->got.c_str());
        std::lock_guard<std::mutex> lock(r.messages->mutex);
        r.messages->messages.push_back(std::move(message));
        benchmark::ClobberMemory();
    }
    std::lock_guard<std::mutex> lock(r.messages->mutex);
    if (r.messages->messages.size() > kCaptureLimit) {
        r.messages->messages.clear();
    }
}

std::vector<void*> MessagesRecords(const std::vector<void*>& posts)
{
    std::vector<void*> records;
    for (void* post : posts) {
        records.push_back(
            Keep<MessagesRecord>(MessagesRecord{&As<PostArgs>(post), Keep<LockedMessages>()}));
    }
    return records;
}

// A group of the diagnostics rows, and what its rows need around them: set
// up before its rounds, undone after.
struct DiagnosticGroup {
    BenchGroup group;
    std::function<void()> setUp;
    std::function<void()> tearDown;
};

const char* const kPost = "post";
const char* const kBefore = "post before sinks (replica)";
const char* const kBeforeTwin = "post before sinks (replica, twin)";
const char* const kFormat = "format alone";
const char* const kFormatTwin = "format alone (twin)";
const char* const kByHand = "mutex + vector<string>";
const char* const kByHandTwin = "mutex + vector<string> (twin)";

std::vector<DiagnosticGroup> DiagnosticGroups()
{
    LqDiagnosticMgr& mgr = LqDiagnosticMgr::GetInstance();
    static NoOpSink noOp;
    static LqCaptureSink capture;
    static int savedStderr = -1;
    theCapture = &capture;
    const std::vector<void*> posts = PostRecords();
    const std::vector<void*> twinPosts = PostRecords();

    std::vector<DiagnosticGroup> groups;
    {
        DiagnosticGroup g;
        g.group.family = "post.stderr";
        g.group.title = "post with the standard error sink alone, to /dev/null, 1 thread";
        g.group.rows = {
            {kPost, PostWarning, posts},
            {kBefore, PostBeforeSinks, posts},
            {kBeforeTwin, PostBeforeSinks, twinPosts},
        };
        g.group.control = kBefore;
        g.group.twin = kBeforeTwin;
        g.group.ratios = {{kBefore, kPost, 1 / 1.05, "post <= 1.05x before sinks"}};
        g.setUp = [] {
            std::fflush(stderr);
            savedStderr = dup(STDERR_FILENO);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDERR_FILENO);
            close(devNull);
        };
        g.tearDown = [] {
            dup2(savedStderr, STDERR_FILENO);
            close(savedStderr);
        };
        groups.push_back(std::move(g));
    }
    for (int threads : {1, 8}) {
        DiagnosticGroup g;
        g.group.family = "post.noOp";
        g.group.title = "post with one no-op sink, standard error removed, " +
                        std::to_string(threads) + (threads == 1 ? " thread" : " threads");
        g.group.threads = threads;
        g.group.rows = {
            {kPost, PostWarning, posts},
            {kFormat, FormatAlone, posts},
            {kFormatTwin, FormatAlone, twinPosts},
        };
        g.group.control = kFormat;
        g.group.twin = kFormatTwin;
        g.group.ratios = {{kFormat, kPost, 0, ""}};
        g.setUp = [&mgr] {
            mgr.AddSink(&noOp);
            mgr.RemoveSink(&mgr.GetStderrSink());
        };
        g.tearDown = [&mgr] {
            mgr.AddSink(&mgr.GetStderrSink());
            mgr.RemoveSink(&noOp);
        };
        groups.push_back(std::move(g));
    }
    {
        DiagnosticGroup g;
        g.group.family = "post.noSink";
        g.group.title = "post with no sink at all, 8 threads";
        g.group.threads = 8;
        g.group.rows = {
            {kPost, PostWarning, posts},
            {kFormat, FormatAlone, posts},
            {kFormatTwin, FormatAlone, twinPosts},
        };
        g.group.control = kFormat;
        g.group.twin = kFormatTwin;
        g.group.ratios = {{kFormat, kPost, 0, ""}};
        g.setUp = [&mgr] { mgr.RemoveSink(&mgr.GetStderrSink()); };
        g.tearDown = [&mgr] { mgr.AddSink(&mgr.GetStderrSink()); };
        groups.push_back(std::move(g));
    }
    for (int threads : {1, 8}) {
        DiagnosticGroup g;
        g.group.family = "post.capture";
        g.group.title = "post to one capture sink, standard error removed, " +
                        std::to_string(threads) +
                        (threads == 1 ? " thread" : " threads on the same sink");
        g.group.threads = threads;
        g.group.rows = {
            {kPost, PostToCapture, posts},
            {kByHand, KeepUnderMutex, MessagesRecords(posts)},
            {kByHandTwin, KeepUnderMutex, MessagesRecords(twinPosts)},
        };
        g.group.control = kByHand;
        g.group.twin = kByHandTwin;
        g.group.ratios = {{kByHand, kPost, 0, ""}};
        g.setUp = [&mgr] {
            mgr.AddSink(&capture);
            mgr.RemoveSink(&mgr.GetStderrSink());
        };
        g.tearDown = [&mgr] {
            mgr.AddSink(&mgr.GetStderrSink());
            mgr.RemoveSink(&capture);
            capture.Clear();
        };
        groups.push_back(std::move(g));
    }
    return groups;
}

// ---------------------------------------------------------------------------
// The run

struct Options {
    lqbench::BenchOptions bench;
    std::string filter;
    std::string json;
};

bool ParseOptions(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name, std::string* out) {
            const std::string prefix = std::string(name) + "=";
            if (arg.compare(0, prefix.size(), prefix) != 0) {
                return false;
            }
            *out = arg.substr(prefix.size());
            return true;
        };
        std::string text;
        if (value("--rounds", &text)) {
            options->bench.rounds = std::atoi(text.c_str());
        } else if (value("--block-ms", &text)) {
            options->bench.blockSeconds = std::atof(text.c_str()) / 1000;
        } else if (value("--blocks", &text)) {
            options->bench.blocksPerRecord = std::atoi(text.c_str());
        } else if (value("--filter", &options->filter) || value("--json", &options->json)) {
        } else {
            std::fprintf(stderr, "benchLqFoundation: unknown argument %s\n", arg.c_str());
            return false;
        }
    }
    if (options->bench.rounds < 1 || options->bench.blockSeconds <= 0 ||
        options->bench.blocksPerRecord < 1) {
        std::fprintf(stderr, "benchLqFoundation: rounds, block-ms and blocks must be positive\n");
        return false;
    }
    return true;
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    if (!(in >> one >> five >> fifteen)) {
        return "[]";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "[%.2f, %.2f, %.2f]", one, five, fifteen);
    return text;
}

#if defined(__clang__)
constexpr char kCompiler[] = "clang++ " __clang_version__;
#elif defined(__GNUC__)
constexpr char kCompiler[] = "g++ " __VERSION__;
#else
constexpr char kCompiler[] = "unknown";
#endif

// Prints every ratio that has a target, after all groups.
void PrintTargets(const std::vector<lqbench::BenchGroupResult>& results)
{
    std::printf("\nTargets (ratio row/token per round; met when the median reaches the "
                "minimum)\n");
    for (const lqbench::BenchGroupResult& result : results) {
        const BenchGroup& group = *result.group;
        for (std::size_t i = 0; i < group.ratios.size(); ++i) {
            const BenchRatio& ratio = group.ratios[i];
            if (ratio.atLeast <= 0) {
                continue;
            }
            const lqbench::BenchSpread s = lqbench::Spread(result.ratios[i]);
            std::printf("  %-4s %-62s %6.3f  %.3f-%.3f  >= %.2f (%s), resolution +-%.3f\n",
                        s.median >= ratio.atLeast ? "met" : "NOT",
                        (group.title + ": " + ratio.numerator + " / " + ratio.denominator).c_str(),
                        s.median, s.min, s.max, ratio.atLeast, ratio.target.c_str(),
                        lqbench::Resolution(result));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // libstdc++'s shared_ptr counts without atomics in a process that has
    // never started a thread (__libc_single_threaded); token users have
    // threads, and so does every row here, even those on one thread.
    std::thread([] {}).join();
    // Debian builds Abseil without NDEBUG, which leaves absl::Mutex's
    // deadlock detection on (a global graph updated on every lock); an
    // optimised build of Abseil has it off, and so do the peers here.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    const std::string loadBefore = LoadAverage();
    std::vector<lqbench::BenchGroupResult> results;
    {
        Registries registries;
        theRegistries = &registries;
        const Sources sources;

        std::vector<BenchGroup> groups;
        for (int threads : kThreadCounts) {
            groups.push_back(CopyGroup(sources, threads));
        }
        for (int threads : kThreadCounts) {
            groups.push_back(HitGroup(threads, /*perThread=*/false));
        }
        for (int threads : kThreadCounts) {
            if (threads > 1) {
                groups.push_back(HitGroup(threads, /*perThread=*/true));
            }
        }
        for (int threads : kThreadCounts) {
            groups.push_back(MissGroup(threads));
        }
        groups.push_back(PeerGroup(PeerCase::HitOne, 1));
        groups.push_back(PeerGroup(PeerCase::HitOne, 4));
        groups.push_back(PeerGroup(PeerCase::HitOne, 8));
        groups.push_back(PeerGroup(PeerCase::HitStream, 8));
        groups.push_back(PeerGroup(PeerCase::HitEach, 8));
        groups.push_back(PeerGroup(PeerCase::MissShort, 1));
        groups.push_back(PeerGroup(PeerCase::MissLong, 1));
        groups.push_back(EqualityGroup());
        groups.push_back(TextGroup(sources));
        groups.push_back(LengthGroup(sources));
        groups.push_back(StaticDataGroup());
        groups.push_back(ThresholdGroup());
        CheckTexts(groups);

        std::printf("benchLqFoundation: %d rounds per group, blocks of %.2f ms, %d blocks "
                    "per record and row in a round, %d records per row; %s; load average "
                    "%s; %u hardware threads\n",
                    options.bench.rounds, options.bench.blockSeconds * 1e3,
                    options.bench.blocksPerRecord, kRecordsPerRow, kCompiler, loadBefore.c_str(),
                    std::thread::hardware_concurrency());
        const auto selected = [&options](const BenchGroup& group) {
            return options.filter.empty() ||
                   group.family.find(options.filter) != std::string::npos ||
                   group.title.find(options.filter) != std::string::npos;
        };
        for (const BenchGroup& group : groups) {
            if (!selected(group)) {
                continue;
            }
            results.push_back(lqbench::RunGroup(group, options.bench));
            lqbench::PrintGroup(stdout, results.back());
        }
        // The diagnostics groups, each run with the sinks that it sets up.
        const std::vector<DiagnosticGroup> diagnosticGroups = DiagnosticGroups();
        for (const DiagnosticGroup& diagnostic : diagnosticGroups) {
            if (!selected(diagnostic.group)) {
                continue;
            }
            diagnostic.setUp();
            results.push_back(lqbench::RunGroup(diagnostic.group, options.bench));
            diagnostic.tearDown();
            lqbench::PrintGroup(stdout, results.back());
        }
        // After the others, since one shard stays switched to the keyed hash.
        std::vector<LqToken> defenceTexts;
        std::vector<BenchGroup> defenceGroups; // results refer to them
        for (const std::size_t size :
             {std::size_t{8}, std::size_t{16}, std::size_t{64}, std::size_t{256}}) {
            defenceGroups.push_back(DefenceGroup(size, &defenceTexts));
        }
        for (const BenchGroup& defence : defenceGroups) {
            if (selected(defence)) {
                results.push_back(lqbench::RunGroup(defence, options.bench));
                lqbench::PrintGroup(stdout, results.back());
            }
        }
        // Last, since the peak changes the registry for what would follow.
        const bool peakWanted = options.filter.empty() ||
                                std::string("peak").find(options.filter) != std::string::npos ||
                                options.filter.find("peak") != std::string::npos;
        const BenchGroup peakBefore = PeakGroup("before");
        const BenchGroup peakAfter = PeakGroup("after");
        std::string peak = "null";
        if (peakWanted) {
            results.push_back(lqbench::RunGroup(peakBefore, options.bench));
            lqbench::PrintGroup(stdout, results.back());
            peak = MakePeak();
            results.push_back(lqbench::RunGroup(peakAfter, options.bench));
            lqbench::PrintGroup(stdout, results.back());
        }
        PrintTargets(results);
        if (peakWanted) {
            PrintPeakRatio(results[results.size() - 2], results.back());
        }

        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string loadAfter = LoadAverage();
        std::printf("\n%.1f s; load average %s before, %s after\n", seconds, loadBefore.c_str(),
                    loadAfter.c_str());
        if (!options.json.empty()) {
            const std::time_t now = std::time(nullptr);
            char date[32];
            std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
            const std::string machine =
                std::string("{\"compiler\": \"") + kCompiler + "\", \"date\": \"" + date +
                "\", \"hardwareThreads\": " + std::to_string(std::thread::hardware_concurrency()) +
                ", \"loadBefore\": " + loadBefore + ", \"loadAfter\": " + loadAfter +
                ", \"seconds\": " + std::to_string(seconds) + ", \"peak\": " + peak + "}";
            if (!lqbench::WriteJson(options.json, machine, options.bench, results)) {
                std::fprintf(stderr, "benchLqFoundation: cannot write %s\n", options.json.c_str());
                return 1;
            }
        }
        // The results refer to the groups: keep only what outlives them.
        // Records go in the reverse of their creation, so the replicas
        // release their references while the tokens made before them still
        // hold theirs.
        results.clear();
        while (!theKept.empty()) {
            theKept.pop_back();
        }
        theRegistries = nullptr;
    }
    return 0;
}

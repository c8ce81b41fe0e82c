// The interning peers' pools: the set a careful user writes, and those a
// strong C++ engineer writes today on Abseil and oneTBB. The prefilled
// registries (benchFamilies.h) hold one or two of each; the interning, peer
// and peak families' rows work on them.

#ifndef LQ_FOUNDATION_TESTENV_BENCH_BENCH_POOLS_H
#define LQ_FOUNDATION_TESTENV_BENCH_BENCH_POOLS_H

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>
#include <oneapi/tbb/concurrent_hash_map.h>

#include <array>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace lqbench {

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

inline absl::string_view AbslView(std::string_view text)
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

} // namespace lqbench

#endif // LQ_FOUNDATION_TESTENV_BENCH_BENCH_POOLS_H

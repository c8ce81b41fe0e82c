// The token registry: interns texts into representation records and destroys
// counted records whose last reference is gone.
//
// Records live in shards chosen by the text's hash, each guarded by its own
// mutex and on its own cache line. Interning and the slow path of release
// both run under the shard's lock, so a record cannot be revived and
// destroyed at once. The inline copy and release work on the count without
// the lock (see token.h).
//
// A shard is a chained hash table whose nodes are the records themselves:
// each record keeps its text's hash and the next record of its bucket, so a
// text is hashed once per interning and a new text costs one allocation
// beyond its own string buffer.
//
// A counted record at count 0 has no handle left: every counted handle holds
// one reference until its release subtracts it, and a release that is about
// to enter the slow path still holds its own. Such a record is left behind
// when two releases race on a count of 2. No handle will ever reach the slow
// path for it again, so under the shard's lock it is garbage: interning
// revives it if its text comes back, and a sweep destroys it otherwise.

#include "foundation/token.h"

#include "foundation/neverDestroyed.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

#if defined(__linux__)
// The shards' lock: a futex-based mutex whose uncontended lock and unlock are
// one atomic instruction each and inline, for critical sections of a few
// dozen instructions. State 0: free; 1: held;
// 2: held, and a thread may be asleep waiting for it.
class ShardLock {
public:
    void lock() noexcept
    {
        std::uint32_t state = 0;
        // acquire: pairs with the release in unlock(), so the previous
        // holder's writes to the shard come before this holder's reads.
        if (_state.compare_exchange_strong(state, 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
            return;
        }
        _LockContended();
    }

    void unlock() noexcept
    {
        // release: publishes this holder's writes to the next holder.
        if (_state.exchange(0, std::memory_order_release) == 2) {
            syscall(SYS_futex, &_state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
    }

private:
    // Marks the lock as waited for, so that the holder's unlock wakes a
    // sleeper, and sleeps until it is free. No spinning: under contention
    // the thread that holds the lock keeps the shard's lines in its cache
    // while the others sleep, which gets through more work than all of
    // them fighting for the lines.
    void _LockContended() noexcept
    {
        // acquire: as in lock(), when the exchange finds the lock free.
        while (_state.exchange(2, std::memory_order_acquire) != 0) {
            syscall(SYS_futex, &_state, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        }
    }

    std::atomic<std::uint32_t> _state{0};
};
#else
using ShardLock = std::mutex;
#endif

// The text's hash: eight bytes at a time, one multiplication each, then a
// final mix so that both the high bits (the shard) and the low bits (the
// bucket) depend on every byte. Not meant to resist chosen collisions.
//
// The last bytes are read with whole loads into a register (the last eight,
// overlapping, or two overlapping four-byte loads, or three single bytes),
// never copied through memory byte by byte: a wide load of bytes just
// stored one at a time stalls until the stores have landed. Where
// std::size_t has 32 bits the hash is the low half, which the last mix makes
// depend on every byte too.
std::size_t HashText(std::string_view text) noexcept
{
    constexpr std::uint64_t multiplier = 0x9e3779b97f4a7c15ull;
    const char* const data = text.data();
    const std::size_t size = text.size();
    auto load8 = [](const char* p) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        return word;
    };
    auto load4 = [](const char* p) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        return std::uint64_t{word};
    };
    auto step = [](std::uint64_t h, std::uint64_t word) {
        return (((h << 23) | (h >> 41)) ^ word) * multiplier;
    };

    std::uint64_t h = size * multiplier;
    std::size_t offset = 0;
    for (; offset + 8 <= size; offset += 8) {
        h = step(h, load8(data + offset));
    }
    if (offset < size) {
        std::uint64_t tail;
        if (size >= 8) {
            tail = load8(data + size - 8);
        } else if (size >= 4) {
            tail = load4(data) | load4(data + size - 4) << 32;
        } else {
            const auto byte = [data](std::size_t i) {
                return std::uint64_t{static_cast<unsigned char>(data[i])};
            };
            tail = byte(0) | byte(size / 2) << 8 | byte(size - 1) << 16;
        }
        h = step(h, tail);
    }
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

// Whether a record's text equals text, whose length it has already been
// found to have. Texts of up to 16 bytes, most of those interned, are
// compared with two overlapping eight-byte loads instead of a call.
bool SameBytes(const char* a, const char* b, std::size_t size) noexcept
{
    if (size > 16) {
        return std::memcmp(a, b, size) == 0;
    }
    auto load = [](const char* p, std::size_t n) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, n);
        return word;
    };
    if (size >= 8) {
        return load(a, 8) == load(b, 8) && load(a + size - 8, 8) == load(b + size - 8, 8);
    }
    if (size >= 4) {
        return load(a, 4) == load(b, 4) && load(a + size - 4, 4) == load(b + size - 4, 4);
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

class Lq_TokenRegistry {
public:
    using Rep = LqToken::_Rep;

    // The process-wide registry. It is never destroyed, so tokens released by
    // exit handlers in any order still find it.
    static Lq_TokenRegistry& GetInstance()
    {
        static LqNeverDestroyed<Lq_TokenRegistry> registry;
        return *registry;
    }

    // Returns the word of a handle on text's record, creating the record if
    // there is none.
    std::uintptr_t Intern(std::string_view text, bool immortal)
    {
        if (text.empty()) {
            return 0;
        }
        const std::size_t hash = HashText(text);
        _Shard& shard = _GetShard(hash);
        std::lock_guard<ShardLock> lock(shard.mutex);

        // Memory orders under the lock are relaxed: the shard mutex orders
        // them with every other interning and slow-path release; the inline
        // readers tolerate a stale flag (see token.h).
        if (Rep** const link = shard.FindLink(text, hash)) {
            Rep* const rep = *link;
            const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep);
            if (immortal) {
                // Handles made earlier keep their tag bits; their copies and
                // releases see the cleared flag and leave the count alone.
                rep->_isCounted.store(0, std::memory_order_relaxed);
                return address;
            }
            if (!rep->_isCounted.load(std::memory_order_relaxed)) {
                return address;
            }
            // Also revives a record left at count 0 by racing releases.
            if (rep->_refCount.fetch_add(1, std::memory_order_relaxed) >=
                LqToken::_ImmortalThreshold) {
                LqToken::_MakeImmortal(rep);
                return address;
            }
            return address | LqToken::_CountedTag;
        }

        shard.CountOperation();
        Rep* const rep = new Rep(std::string(text), hash, immortal ? 0 : 1, !immortal);
        shard.Insert(rep);
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep);
        assert((address & LqToken::_TagMask) == 0);
        return immortal ? address : address | LqToken::_CountedTag;
    }

    // Returns the word of a handle on text's record, or 0 if there is none.
    std::uintptr_t Find(std::string_view text)
    {
        if (text.empty()) {
            return 0;
        }
        const std::size_t hash = HashText(text);
        _Shard& shard = _GetShard(hash);
        std::lock_guard<ShardLock> lock(shard.mutex);
        Rep** const link = shard.FindLink(text, hash);
        if (!link) {
            return 0;
        }
        Rep* const rep = *link;
        // relaxed: as in Intern(), under the lock.
        if (!rep->_isCounted.load(std::memory_order_relaxed)) {
            return reinterpret_cast<std::uintptr_t>(rep);
        }
        if (_IsGarbage(rep)) {
            shard.Unlink(link);
            shard.CountOperation();
            delete rep;
            return 0;
        }
        // Not at count 0, and no other thread can destroy it while the lock
        // is held: taking a reference is safe.
        rep->_refCount.fetch_add(1, std::memory_order_relaxed);
        return reinterpret_cast<std::uintptr_t>(rep) | LqToken::_CountedTag;
    }

    // Drops one reference of rep and destroys it if that was the last.
    void PossiblyDestroy(Rep* rep)
    {
        _Shard& shard = _GetShard(rep->_hash);
        std::unique_lock<ShardLock> lock(shard.mutex);

        // relaxed: the flag is cleared only under this lock or by a copy that
        // saturated the count. It may have been cleared since the caller's
        // inline test; an immortal record keeps its count as it is and is
        // never destroyed.
        if (!rep->_isCounted.load(std::memory_order_relaxed)) {
            return;
        }
        // acq_rel: acquire pairs with the release decrements of other handles,
        // so their last uses of the record come before its destruction;
        // release serves the next decrement that may destroy it.
        if (rep->_refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        // The count is 0 and no handle is left: new references come only from
        // interning, which waits for this lock, or from copies of live handles.
        shard.Unlink(shard.FindLink(rep));
        shard.CountOperation();
        lock.unlock();
        delete rep;
    }

    std::size_t Size()
    {
        std::size_t size = 0;
        for (_Shard& shard : _shards) {
            std::lock_guard<ShardLock> lock(shard.mutex);
            size += shard.size;
        }
        return size;
    }

private:
    static constexpr std::size_t _NumShards = 64;
    static constexpr int _ShardBits = 6;
    static_assert(std::size_t{1} << _ShardBits == _NumShards, "shards by the hash's top bits");

    // The fewest insertions and destructions between two sweeps of a shard.
    static constexpr std::size_t _MinSweepInterval = 8;

    // A counted record that no handle refers to. Called under the shard's
    // lock on a counted record.
    static bool _IsGarbage(const Rep* rep)
    {
        // acquire: pairs with the release decrements of the fast path, so the
        // last uses of the record by the handles that left it come before its
        // destruction.
        return rep->_refCount.load(std::memory_order_acquire) == 0;
    }

    // One shard: a chained hash table of records, used under its mutex only.
    // A cache line of its own, so that threads on neighbouring shards do not
    // contend for one line.
    struct alignas(64) _Shard {
        ShardLock mutex;
        Rep** buckets = nullptr; // a power of two of them, or none yet
        std::size_t bucketMask = 0;
        std::size_t size = 0;
        // Insertions and destructions left before the next sweep: as many as
        // the shard held records after its last sweep, so that a sweep's
        // visits are paid for by as many operations, and garbage goes as
        // long as the shard is in use, whether or not it grows.
        std::size_t operationsUntilSweep = _MinSweepInterval;

        // The link that holds text's record, or null if there is none.
        Rep** FindLink(std::string_view text, std::size_t hash)
        {
            if (!buckets) {
                return nullptr;
            }
            for (Rep** link = &buckets[hash & bucketMask]; *link; link = &(*link)->_next) {
                const Rep* const rep = *link;
                if (rep->_hash == hash && rep->_text.size() == text.size() &&
                    SameBytes(rep->_text.data(), text.data(), text.size())) {
                    return link;
                }
            }
            return nullptr;
        }

        // The link that holds rep, which is in this shard.
        Rep** FindLink(const Rep* rep)
        {
            Rep** link = &buckets[rep->_hash & bucketMask];
            while (*link != rep) {
                link = &(*link)->_next;
            }
            return link;
        }

        void Insert(Rep* rep)
        {
            if (size >= bucketMask) { // load factor 1, and room for the first
                Rehash();
            }
            Rep*& head = buckets[rep->_hash & bucketMask];
            rep->_next = head;
            head = rep;
            ++size;
        }

        void Unlink(Rep** link)
        {
            *link = (*link)->_next;
            --size;
        }

        // Doubles the buckets (16 to begin with); records keep their hashes.
        void Rehash()
        {
            const std::size_t count = buckets ? 2 * (bucketMask + 1) : 16;
            Rep** const grown = new Rep*[count]();
            for (std::size_t i = 0; buckets && i <= bucketMask; ++i) {
                for (Rep* rep = buckets[i]; rep;) {
                    Rep* const next = rep->_next;
                    Rep*& head = grown[rep->_hash & (count - 1)];
                    rep->_next = head;
                    head = rep;
                    rep = next;
                }
            }
            delete[] buckets;
            buckets = grown;
            bucketMask = count - 1;
        }

        // Counts an insertion or destruction; sweeps when it is the sweep's
        // turn.
        void CountOperation()
        {
            if (--operationsUntilSweep == 0) {
                Sweep();
            }
        }

        // Destroys the shard's garbage.
        void Sweep()
        {
            for (std::size_t i = 0; buckets && i <= bucketMask; ++i) {
                for (Rep** link = &buckets[i]; *link;) {
                    Rep* const rep = *link;
                    // relaxed: the flag is cleared only under this lock or by
                    // a copy of a live handle, whose record is not at count 0.
                    if (rep->_isCounted.load(std::memory_order_relaxed) && _IsGarbage(rep)) {
                        Unlink(link);
                        delete rep;
                    } else {
                        link = &rep->_next;
                    }
                }
            }
            operationsUntilSweep = std::max(_MinSweepInterval, size);
        }
    };

    _Shard& _GetShard(std::size_t hash)
    {
        return _shards[hash >> (std::numeric_limits<std::size_t>::digits - _ShardBits)];
    }

    std::array<_Shard, _NumShards> _shards;
};

LqToken::LqToken(std::string_view text)
    : _word(Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/false))
{
}

LqToken::LqToken(const char* text)
    : _word(text ? Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/false) : 0)
{
}

LqToken::LqToken(std::string_view text, ImmortalTag)
    : _word(Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/true))
{
}

LqToken::LqToken(const char* text, ImmortalTag)
    : _word(text ? Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/true) : 0)
{
}

LqToken LqToken::Find(std::string_view text)
{
    return LqToken(Lq_TokenRegistry::GetInstance().Find(text));
}

std::size_t LqToken::GetRegistrySize()
{
    return Lq_TokenRegistry::GetInstance().Size();
}

const std::string& LqToken::_GetEmptyString() noexcept
{
    // Never destroyed, so tokens released by late exit handlers still find it.
    static const LqNeverDestroyed<std::string> empty;
    return *empty;
}

void LqToken::_PossiblyDestroyRep() const
{
    Lq_TokenRegistry::GetInstance().PossiblyDestroy(_GetRep());
}

void LqToken::_MakeImmortal(_Rep* rep) noexcept
{
    // relaxed: the flag only ever goes from set to clear, and a handle that
    // still reads it set only counts on a record that is no longer destroyed
    // (its count is far from 0). No lock: the slow path and the sweep test the
    // flag under the shard's lock, and either outcome keeps the record.
    rep->_isCounted.store(0, std::memory_order_relaxed);
}

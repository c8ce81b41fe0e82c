// The token registry: interns texts into representation records and destroys
// counted records whose last reference is gone.
//
// Records live in shards chosen by the text's hash, each guarded by its own
// mutex. Interning and the slow path of release both run under the shard's
// lock, so a record cannot be revived and destroyed at once. The inline copy
// and release work on the count without the lock (see token.h).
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
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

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
        const std::size_t hash = std::hash<std::string_view>()(text);
        _Shard& shard = _GetShard(hash);
        std::lock_guard<std::mutex> lock(shard.mutex);

        // Memory orders under the lock are relaxed: the shard mutex orders
        // them with every other interning and slow-path release; the inline
        // readers tolerate a stale flag (see token.h).
        const auto found = shard.records.find(text);
        if (found != shard.records.end()) {
            Rep* const rep = found->second;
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
                rep->_isCounted.store(0, std::memory_order_relaxed);
                return address;
            }
            return address | LqToken::_CountedTag;
        }

        _CountOperation(shard);
        auto rep = std::make_unique<Rep>(std::string(text), hash,
                                         immortal ? 0 : 1, !immortal);
        shard.records.emplace(std::string_view(rep->_text), rep.get());
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep.release());
        assert((address & LqToken::_TagMask) == 0);
        return immortal ? address : address | LqToken::_CountedTag;
    }

    // Returns the word of a handle on text's record, or 0 if there is none.
    std::uintptr_t Find(std::string_view text)
    {
        if (text.empty()) {
            return 0;
        }
        const std::size_t hash = std::hash<std::string_view>()(text);
        _Shard& shard = _GetShard(hash);
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.records.find(text);
        if (found == shard.records.end()) {
            return 0;
        }
        Rep* const rep = found->second;
        // relaxed: as in Intern(), under the lock.
        if (!rep->_isCounted.load(std::memory_order_relaxed)) {
            return reinterpret_cast<std::uintptr_t>(rep);
        }
        if (_IsGarbage(rep)) {
            _Destroy(shard, found);
            return 0;
        }
        // Not at count 0, and no other thread can destroy it while the lock
        // is held: taking a reference is safe.
        rep->_refCount.fetch_add(1, std::memory_order_relaxed);
        return reinterpret_cast<std::uintptr_t>(rep) | LqToken::_CountedTag;
    }

    std::size_t Size()
    {
        std::size_t size = 0;
        for (_Shard& shard : _shards) {
            std::lock_guard<std::mutex> lock(shard.mutex);
            size += shard.records.size();
        }
        return size;
    }

    // Drops one reference of rep and destroys it if that was the last.
    void PossiblyDestroy(Rep* rep)
    {
        _Shard& shard = _GetShard(rep->_hash);
        std::unique_lock<std::mutex> lock(shard.mutex);

        // relaxed: the flag is cleared only under this lock. It may have been
        // cleared since the caller's inline test; an immortal record keeps its
        // count as it is and is never destroyed.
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
        shard.records.erase(std::string_view(rep->_text));
        _CountOperation(shard);
        lock.unlock();
        delete rep;
    }

private:
    static constexpr std::size_t _NumShards = 64;

    // The fewest insertions and destructions between two sweeps of a shard.
    static constexpr std::size_t _MinSweepInterval = 8;

    // Keys view the records' own texts, which never change.
    using _Map = std::unordered_map<std::string_view, Rep*>;

    struct _Shard {
        std::mutex mutex;
        _Map records;
        // Insertions and destructions left before the next sweep: as many as
        // the shard held records after its last sweep, so that a sweep's
        // visits are paid for by as many operations, and garbage goes as
        // long as the shard is in use, whether or not it grows.
        std::size_t operationsUntilSweep = _MinSweepInterval;
    };

    // A counted record that no handle refers to. Called under the shard's
    // lock on a counted record.
    static bool _IsGarbage(const Rep* rep)
    {
        // acquire: pairs with the release decrements of the fast path, so the
        // last uses of the record by the handles that left it come before its
        // destruction.
        return rep->_refCount.load(std::memory_order_acquire) == 0;
    }

    // Counts an insertion or destruction; sweeps when it is the sweep's turn.
    // Called under the shard's lock.
    static void _CountOperation(_Shard& shard)
    {
        if (--shard.operationsUntilSweep == 0) {
            _Sweep(shard);
        }
    }

    static void _Destroy(_Shard& shard, _Map::iterator found)
    {
        Rep* const rep = found->second;
        shard.records.erase(found);
        _CountOperation(shard);
        delete rep;
    }

    // Destroys the shard's garbage. Called under the shard's lock.
    static void _Sweep(_Shard& shard)
    {
        for (auto it = shard.records.begin(); it != shard.records.end();) {
            Rep* const rep = it->second;
            // relaxed: the flag is cleared only under this lock or by a copy
            // of a live handle, whose record is not at count 0.
            if (rep->_isCounted.load(std::memory_order_relaxed) && _IsGarbage(rep)) {
                it = shard.records.erase(it);
                delete rep;
            } else {
                ++it;
            }
        }
        shard.operationsUntilSweep = std::max(_MinSweepInterval, shard.records.size());
    }

    _Shard& _GetShard(std::size_t hash) { return _shards[hash % _NumShards]; }

    std::array<_Shard, _NumShards> _shards;
};

LqToken::LqToken(std::string_view text)
    : _word(Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/false))
{}

LqToken::LqToken(const char* text)
    : _word(text ? Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/false) : 0)
{}

LqToken::LqToken(std::string_view text, ImmortalTag)
    : _word(Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/true))
{}

LqToken::LqToken(const char* text, ImmortalTag)
    : _word(text ? Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/true) : 0)
{}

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

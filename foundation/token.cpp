// The token registry: interns texts into representation records and destroys
// counted records whose last reference is gone.
//
// Records live in shards chosen by the text's hash, each guarded by its own
// mutex. Interning and the slow path of release both run under the shard's
// lock, so a record cannot be revived and destroyed at once. The inline copy
// and release work on the count without the lock (see token.h).

#include "foundation/token.h"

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
        static Lq_TokenRegistry* const registry = new Lq_TokenRegistry;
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
            // Also revives a record left at count 0 by two releases that both
            // saw count 2 (see _PossiblyDestroyRep).
            rep->_refCount.fetch_add(1, std::memory_order_relaxed);
            return address | LqToken::_CountedTag;
        }

        auto rep = std::make_unique<Rep>(std::string(text), hash,
                                         immortal ? 0 : 1, !immortal);
        shard.records.emplace(std::string_view(rep->_text), rep.get());
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep.release());
        assert((address & LqToken::_TagMask) == 0);
        return immortal ? address : address | LqToken::_CountedTag;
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
        lock.unlock();
        delete rep;
    }

private:
    static constexpr std::size_t _NumShards = 64;

    struct _Shard {
        std::mutex mutex;
        // Keys view the records' own texts, which never change.
        std::unordered_map<std::string_view, Rep*> records;
    };

    _Shard& _GetShard(std::size_t hash) { return _shards[hash % _NumShards]; }

    std::array<_Shard, _NumShards> _shards;
};

LqToken::LqToken(const std::string& text)
    : _word(Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/false))
{}

LqToken::LqToken(const char* text)
    : _word(text ? Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/false) : 0)
{}

LqToken::LqToken(const std::string& text, ImmortalTag)
    : _word(Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/true))
{}

LqToken::LqToken(const char* text, ImmortalTag)
    : _word(text ? Lq_TokenRegistry::GetInstance().Intern(text, /*immortal=*/true) : 0)
{}

void LqToken::_PossiblyDestroyRep() const
{
    Lq_TokenRegistry::GetInstance().PossiblyDestroy(_GetRep());
}

// The token registry's locked paths: interning a new text, Find's and the
// slow release's locked work, slabs and indexes, sweeps and rebuilds, the
// size, and the fork handlers; and the unlocked look-up beyond its first
// try. The common paths are inline in tokenRegistry.h.

#include "foundation/internal/tokenRegistry.h"

#include <mutex>
#include <new>

#include <time.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

using Rep = Lq_TokenRegistry::Rep;

// The small steps of interning and release, inlined into their few callers:
// a miss runs a dozen of them, and their calls cost it as much as the work.
#if defined(__GNUC__) || defined(__clang__)
#define LQ_REGISTRY_INLINE __attribute__((always_inline)) inline
#else
#define LQ_REGISTRY_INLINE inline
#endif
using namespace lq_tokenRegistry;

#if defined(LQ_FOUNDATION_TEST_HOOKS)
Lq_TokenRegistryTestHooks lq_tokenRegistryTestHooks;

Lq_TokenRegistryCounters&
Lq_TokenRegistryCounters::operator+=(const Lq_TokenRegistryCounters& other)
{
    lookups += other.lookups;
    unlockedHits += other.unlockedHits;
    visited += other.visited;
    comparisons += other.comparisons;
    longestWalk = longestWalk > other.longestWalk ? longestWalk : other.longestWalk;
    keyedHashes += other.keyedHashes;
    operations += other.operations;
    sweeps += other.sweeps;
    sweptRecords += other.sweptRecords;
    destroyedAsGarbage += other.destroyedAsGarbage;
    grows += other.grows;
    shrinks += other.shrinks;
    switchesToKeyed += other.switchesToKeyed;
    slabsAllocated += other.slabsAllocated;
    slabsFreed += other.slabsFreed;
    gaveWay += other.gaveWay;
    return *this;
}

Lq_TokenRegistryCounters Lq_TokenRegistryAtomicCounters::Read() const noexcept
{
    // relaxed: read once the threads that counted are done.
    const auto r = [](const std::atomic<std::uint64_t>& c) {
        return c.load(std::memory_order_relaxed);
    };
    Lq_TokenRegistryCounters c;
    c.lookups = r(lookups);
    c.unlockedHits = r(unlockedHits);
    c.visited = r(visited);
    c.comparisons = r(comparisons);
    c.longestWalk = r(longestWalk);
    c.keyedHashes = r(keyedHashes);
    c.operations = r(operations);
    c.sweeps = r(sweeps);
    c.sweptRecords = r(sweptRecords);
    c.destroyedAsGarbage = r(destroyedAsGarbage);
    c.grows = r(grows);
    c.shrinks = r(shrinks);
    c.switchesToKeyed = r(switchesToKeyed);
    c.slabsAllocated = r(slabsAllocated);
    c.slabsFreed = r(slabsFreed);
    c.gaveWay = r(gaveWay);
    return c;
}

void Lq_TokenRegistryAtomicCounters::Reset() noexcept
{
    for (std::atomic<std::uint64_t>* c :
         {&lookups, &unlockedHits, &visited, &comparisons, &longestWalk, &keyedHashes, &operations,
          &sweeps, &sweptRecords, &destroyedAsGarbage, &grows, &shrinks, &switchesToKeyed,
          &slabsAllocated, &slabsFreed, &gaveWay}) {
        // relaxed: reset while no other thread counts.
        c->store(0, std::memory_order_relaxed);
    }
}

void Lq_TokenRegistry::_RaiseTo(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept
{
    // relaxed: as the counts.
    std::uint64_t seen = counter.load(std::memory_order_relaxed);
    while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}
#endif

namespace {

bool IsPrime(std::uint32_t n) noexcept
{
    if (n < 4) {
        return n >= 2;
    }
    if (n % 2 == 0) {
        return false;
    }
    for (std::uint32_t d = 3; d <= n / d; d += 2) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

// A control word with slot i's byte set.
std::uint64_t WithByte(std::uint64_t word, std::uint32_t i, std::uint8_t byte) noexcept
{
    return (word & ~(std::uint64_t{0xff} << (8 * i))) | std::uint64_t{byte} << (8 * i);
}

std::size_t RoundUp(std::size_t n, std::size_t to) noexcept
{
    return (n + to - 1) / to * to;
}

} // namespace

// ---------------------------------------------------------------------------
// What an insertion allocates before the lock, and what a writer retires
// after it

namespace {

// The longest text a std::string holds without the heap (its short-string
// buffer): a free slot's empty text takes such a text without allocating.
const std::size_t inlineCapacity = std::string().capacity();

} // namespace

struct Lq_TokenRegistry::_Prepared {
    std::string text; // the copy of a text too long for the record itself
    _Table* table = nullptr;
    _Slab* slab = nullptr;

    explicit _Prepared(std::string_view copied)
    {
        if (copied.size() > inlineCapacity) {
            // Constructed, not assigned: a string's assignment may allocate
            // more than it needs (twice its inline buffer, at least).
            text = std::string(copied.data(), copied.size());
        }
    }
    _Prepared(const _Prepared&) = delete;
    _Prepared& operator=(const _Prepared&) = delete;
    ~_Prepared()
    {
        if (table) {
            _FreeTable(&table->retired);
        }
        if (slab) {
            _FreeSlab(&slab->retired);
        }
    }
};

void Lq_TokenRegistry::_Unreachable::Retire() noexcept
{
    Lq_Readers& readers = Lq_Readers::GetInstance();
    while (blocks) {
        Lq_Retired* const next = blocks->next;
        readers.Retire(blocks);
        blocks = next;
    }
}

// ---------------------------------------------------------------------------
// Blocks: indexes and slabs, each one allocation of the global operator new
// (which the tests of allocation failure replace)

Lq_TokenRegistry::_Table* Lq_TokenRegistry::_NewTable(std::uint32_t groups, bool keyed,
                                                      bool mayThrow)
{
    // The header, then the groups, all on lines of their own, with room to
    // align them.
    static_assert(sizeof(_Table) % alignof(_Group) == 0, "the groups follow the header");
    const std::size_t bytes =
        alignof(_Table) + sizeof(_Table) + std::size_t{groups} * sizeof(_Group);
    void* const memory = mayThrow ? ::operator new(bytes) : ::operator new(bytes, std::nothrow);
    if (memory == nullptr) {
        return nullptr;
    }
    auto* const table = ::new (reinterpret_cast<void*>( // NOLINT(performance-no-int-to-ptr)
        RoundUp(reinterpret_cast<std::uintptr_t>(memory), alignof(_Table)))) _Table;
    table->retired.bytes = bytes;
    table->retired.free = _FreeTable;
    table->allocation = memory;
    table->groups = groups;
    // relaxed: not yet published.
    table->keyed.store(keyed, std::memory_order_relaxed);
    table->group = ::new (static_cast<void*>(table + 1)) _Group[groups];
    for (std::uint32_t g = 0; g < groups; ++g) {
        _InitGroup(table->group[g]);
    }
    return table;
}

void Lq_TokenRegistry::_InitGroup(_Group& group) noexcept
{
    // relaxed: before the table is published (or, for a static one, reused).
    group.control.store(kPadding, std::memory_order_relaxed);
    for (std::atomic<Rep*>& record : group.records) {
        record.store(nullptr, std::memory_order_relaxed);
    }
}

void Lq_TokenRegistry::_FreeTable(Lq_Retired* block) noexcept
{
    // The atomics are trivially destructible; the header is the block.
    _Table* const table = reinterpret_cast<_Table*>(block);
    void* const memory = table->allocation;
    table->~_Table();
    ::operator delete(memory);
}

Lq_TokenRegistry::_Slab* Lq_TokenRegistry::_NewSlab(std::uint32_t sizeClass)
{
    static_assert(_SlabCapacity(3) <= 128, "a slab's slots fit its mask");
    const std::size_t bytes = RecordsOffset + _SlabCapacity(sizeClass) * sizeof(Rep);
    void* const memory = ::operator new(bytes);
    auto* const slab = ::new (memory) _Slab;
    slab->retired.bytes = bytes;
    slab->retired.free = _FreeSlab;
    slab->capacity = _SlabCapacity(sizeClass);
    // Free slots: count Dead and counted, on which an unlocked look-up takes
    // no reference; each names the slab. Empty texts allocate nothing.
    Rep* const records = slab->Records();
    for (std::uint32_t i = 0; i < slab->capacity; ++i) {
        Rep* const rep = ::new (static_cast<void*>(records + i)) Rep(std::string(), 0, Dead, true);
        rep->_next = reinterpret_cast<Rep*>(slab);
    }
    return slab;
}

void Lq_TokenRegistry::_FreeSlab(Lq_Retired* block) noexcept
{
    _Slab* const slab = reinterpret_cast<_Slab*>(block);
    for (std::uint32_t i = 0; i < slab->capacity; ++i) {
        slab->Records()[i].~Rep();
    }
    slab->~_Slab();
    ::operator delete(static_cast<void*>(slab));
}

std::uint32_t Lq_TokenRegistry::_GroupsFor(std::size_t records, bool growing) noexcept
{
    // Growing: the records fill 7/12 of the slots, so 1.5 times as many
    // insertions as before the growth reach 7/8 again; shrinking: 1/2.
    const std::size_t slots = growing ? (records * 12 + 6) / 7 : records * 2;
    std::size_t groups = (slots + GroupSlots - 1) / GroupSlots;
    if (groups <= MinGroups) {
        return MinGroups;
    }
    while (!IsPrime(static_cast<std::uint32_t>(groups))) {
        ++groups;
    }
    return static_cast<std::uint32_t>(groups);
}

// ---------------------------------------------------------------------------
// The registry's static state

Lq_TokenRegistry::Lq_TokenRegistry() noexcept
{
    for (std::size_t s = 0; s < NumShards; ++s) {
        _Shard& shard = _shards[s];
        _StaticStorage& storage = _storage[s];
        _Table& table = storage.table;
        table.groups = MinGroups;
        table.isStatic = true;
        table.group = storage.group;
        for (_Group& group : storage.group) {
            _InitGroup(group);
        }
        static_assert(offsetof(_StaticStorage::StaticSlab, records) % alignof(Rep) == 0,
                      "the static records follow their header");
        assert(offsetof(_StaticStorage::StaticSlab, records) == RecordsOffset);
        _Slab& slab = storage.slab.header;
        slab.capacity = StaticRecords;
        slab.isStatic = true;
        Rep* const records = slab.Records();
        for (std::uint32_t i = 0; i < StaticRecords; ++i) {
            Rep* const rep =
                ::new (static_cast<void*>(records + i)) Rep(std::string(), 0, Dead, true);
            rep->_next = reinterpret_cast<Rep*>(&slab);
        }
        // relaxed: before any thread can use the registry.
        _TableOf(shard).store(&table, std::memory_order_relaxed);
        shard.slabs = &slab;
        _LinkWithRoom(shard, slab);
        shard.operationsUntilSweep = SweepEvery * table.Slots();
        shard.staticTableReusableAt = NoGrace;
    }
}

// ---------------------------------------------------------------------------
// The look-up without the lock, beyond its inline first try

Lq_TokenRegistry::_Visit Lq_TokenRegistry::_WalkUnlocked(_Shard& shard, std::string_view text,
                                                         std::size_t hash,
                                                         std::uintptr_t* word) noexcept
{
    const Lq_ReadSection section;
    // acquire: as in _QuickLook.
    const _Table* const table = _TableOf(shard).load(std::memory_order_acquire);
    std::size_t bucketHash = hash;
    // relaxed: see _Table::keyed.
    if (table->keyed.load(std::memory_order_relaxed)) {
        LQ_TOKEN_REGISTRY_COUNT(shard, keyedHashes, 1);
        bucketHash = _KeyedHash(text);
    }
    LQ_TOKEN_REGISTRY_COUNT(shard, lookups, 1);
    const std::uint32_t groups = table->groups;
    _Probe probe = _ProbeOf(bucketHash, groups);
    std::size_t visited = 0;
    _Visit visit = _Visit::Other;
    _WalkEnd end;
    for (std::uint32_t g = 0; g < groups && visit == _Visit::Other; ++g) {
        const _Group& group = table->group[probe.group];
        // acquire: as in _QuickLook.
        const std::uint64_t control = group.control.load(std::memory_order_acquire);
        for (std::uint64_t match = Matches(control, probe.tag); match && visit == _Visit::Other;
             match &= match - 1) {
            // relaxed: ordered by the control word's load.
            Rep* const rep = group.records[LowestSlot(match)].load(std::memory_order_relaxed);
            if (rep != nullptr) {
                ++visited;
                visit = _VisitRecord(rep, text, hash, word);
            }
        }
        if (end.After(g, control)) {
            break;
        }
        _Next(&probe, groups);
    }
    LQ_TOKEN_REGISTRY_COUNT(shard, visited, visited);
    LQ_TOKEN_REGISTRY_MAX(shard, longestWalk, visited);
    return visit;
}

std::uintptr_t Lq_TokenRegistry::_FindUnlocked(_Shard& shard, std::string_view text,
                                               std::size_t hash, bool contended,
                                               bool* absent) noexcept
{
    for (int attempt = contended ? 1 : 0; attempt <= UnlockedTries; ++attempt) {
        if (attempt > 0) {
            LQ_TOKEN_REGISTRY_COUNT(shard, gaveWay, 1);
            _GiveWay();
        }
        std::uintptr_t word = 0;
        switch (_WalkUnlocked(shard, text, hash, &word)) {
        case _Visit::Found:
            LQ_TOKEN_REGISTRY_COUNT(shard, comparisons, 1);
            LQ_TOKEN_REGISTRY_COUNT(shard, unlockedHits, 1);
            return word;
        case _Visit::Other:
            // An empty slot, or every group, ended the walk.
            *absent = true;
            return 0;
        case _Visit::Taken: {
            // Outside the section: the release may take the shard's lock.
            const LqToken reference(word, LqToken::_WordTag{});
            return 0;
        }
        case _Visit::Locked:
            return 0;
        case _Visit::Contended:
            continue;
        }
    }
    return 0;
}

std::uintptr_t Lq_TokenRegistry::_InternBeyond(_Shard& shard, std::string_view text,
                                               std::size_t hash, bool immortal, _Quick quick,
                                               std::uintptr_t word)
{
    if (quick == _Quick::Unsure || quick == _Quick::Contended) {
        bool absent = false;
        word = _FindUnlocked(shard, text, hash, quick == _Quick::Contended, &absent);
    }
    if (word == 0) {
        return _InternLocked(shard, text, hash, immortal);
    }
    if (!immortal || (word & LqToken::_TagMask) == 0) {
        return word;
    }
    // A counted record becomes immortal for good, as a copy at the
    // threshold makes it (see _MakeImmortal), and the reference just taken
    // is given back: nothing destroys the record any more, and its count
    // stays what its handles made it. Handles made earlier keep their tag
    // bits, and their copies and releases see the cleared flag.
    Rep* const rep =
        reinterpret_cast<Rep*>(word & ~LqToken::_TagMask); // NOLINT(performance-no-int-to-ptr)
    LqToken::_MakeImmortal(rep);
    // relaxed: the count of an immortal record publishes nothing.
    rep->_refCount.fetch_sub(1, std::memory_order_relaxed);
    return word & ~LqToken::_TagMask;
}

std::uintptr_t Lq_TokenRegistry::_FindBeyond(_Shard& shard, std::string_view text, std::size_t hash,
                                             _Quick quick) noexcept
{
    if (quick == _Quick::Absent) {
        return 0;
    }
    bool absent = false;
    if (const std::uintptr_t word =
            _FindUnlocked(shard, text, hash, quick == _Quick::Contended, &absent)) {
        return word;
    }
    return absent ? 0 : _FindLockedWord(shard, text, hash);
}

void Lq_TokenRegistry::_GiveBack(std::uintptr_t word) noexcept
{
    const LqToken reference(word, LqToken::_WordTag{});
}

void Lq_TokenRegistry::_GiveWay() noexcept
{
    // Other threads changed the record's count under this one's exchange
    // (see the head of tokenRegistry.h).
    const struct timespec pause = {0, GiveWayNs};
    nanosleep(&pause, nullptr);
}

// ---------------------------------------------------------------------------
// The index under the lock

std::size_t Lq_TokenRegistry::_BucketHash(const _Shard& shard, const Rep* rep, bool keyed) noexcept
{
    if (!keyed) {
        return rep->_hash;
    }
    LQ_TOKEN_REGISTRY_COUNT(shard, keyedHashes, 1);
    return _KeyedHash(rep->_text);
}

Lq_TokenRegistry::_Walk Lq_TokenRegistry::_FindLocked(_Shard& shard, const _Table& table,
                                                      std::string_view text, std::size_t hash,
                                                      std::size_t bucketHash) noexcept
{
    _Walk walk;
    std::size_t visited = 0;
    _Probe probe = _ProbeOf(bucketHash, table.groups);
    _WalkEnd end;
    std::uint64_t firstFree = 0;
    for (std::uint32_t g = 0; g < table.groups; ++g) {
        ++walk.groups;
        const _Group& group = table.group[probe.group];
        // relaxed, here and below: under the lock, which orders every writer.
        const std::uint64_t control = group.control.load(std::memory_order_relaxed);
        const std::uint64_t free = FreeSlots(control);
        if (g == 0) {
            firstFree = free;
            if (free != 0) {
                walk.insertAt = probe.group * GroupSlots + LowestSlot(free);
            }
        } else if (g == 1) {
            // The second group when it has more free slots than the first.
            if (CountSlots(free) > CountSlots(firstFree)) {
                walk.insertAt = probe.group * GroupSlots + LowestSlot(free);
            }
        } else if (walk.insertAt < 0 && free != 0) {
            walk.insertAt = probe.group * GroupSlots + LowestSlot(free);
        }
        for (std::uint64_t match = Matches(control, probe.tag); match; match &= match - 1) {
            const std::uint32_t i = LowestSlot(match);
            if (ByteOf(control, i) != probe.tag) {
                continue; // a byte of 1 above a match
            }
            const Rep* const rep = group.records[i].load(std::memory_order_relaxed);
            ++visited;
            if (rep->_hash != hash) {
                continue;
            }
            ++walk.sameHash;
            if (rep->_text.size() == text.size()) {
                LQ_TOKEN_REGISTRY_COUNT(shard, comparisons, 1);
                if (Lq_SameBytes(rep->_text.data(), text.data(), text.size())) {
                    walk.found = probe.group * GroupSlots + i;
                    break;
                }
            }
        }
        if (walk.found >= 0 || end.After(g, control)) {
            break;
        }
        _Next(&probe, table.groups);
    }
    LQ_TOKEN_REGISTRY_COUNT(shard, lookups, 1);
    LQ_TOKEN_REGISTRY_COUNT(shard, visited, visited);
    LQ_TOKEN_REGISTRY_MAX(shard, longestWalk, visited);
    return walk;
}

std::uint32_t Lq_TokenRegistry::_PlaceOf(const _Table& table, std::size_t bucketHash,
                                         std::uint32_t* probed) noexcept
{
    // relaxed, here and below: under the lock.
    const auto freeOf = [&table](std::uint32_t group) {
        return FreeSlots(table.group[group].control.load(std::memory_order_relaxed));
    };
    _Probe probe = _ProbeOf(bucketHash, table.groups);
    const std::uint32_t first = probe.group;
    const std::uint64_t free0 = freeOf(first);
    _Next(&probe, table.groups);
    const std::uint64_t free1 = freeOf(probe.group);
    *probed = 2;
    if (CountSlots(free1) > CountSlots(free0)) {
        return probe.group * GroupSlots + LowestSlot(free1);
    }
    if (free0 != 0) {
        return first * GroupSlots + LowestSlot(free0);
    }
    for (;;) {
        _Next(&probe, table.groups);
        ++*probed;
        const std::uint64_t free = freeOf(probe.group);
        if (free != 0) {
            return probe.group * GroupSlots + LowestSlot(free);
        }
    }
}

bool Lq_TokenRegistry::_NeedsRebuild(const _Table& table, const _Counts& counts,
                                     const _Walk& walk) noexcept
{
    if (walk.insertAt < 0) {
        return true;
    }
    // A deleted slot is reused as it is; an empty one adds to the used.
    const std::uint32_t slot = static_cast<std::uint32_t>(walk.insertAt);
    // relaxed: under the lock.
    const std::uint64_t control =
        table.group[slot / GroupSlots].control.load(std::memory_order_relaxed);
    return ByteOf(control, slot % GroupSlots) == kEmpty &&
           counts.full + counts.deleted + 1 > table.MaxUsed();
}

LQ_REGISTRY_INLINE std::uint32_t Lq_TokenRegistry::_SlotOf(_Shard& shard, const _Table& table,
                                                           const Rep* rep) noexcept
{
    // relaxed, here and below: under the lock.
    _Probe probe = _ProbeOf(_BucketHash(shard, rep, table.keyed.load(std::memory_order_relaxed)),
                            table.groups);
    for (;;) {
        const _Group& group = table.group[probe.group];
        const std::uint64_t control = group.control.load(std::memory_order_relaxed);
        for (std::uint64_t match = Matches(control, probe.tag); match; match &= match - 1) {
            const std::uint32_t i = LowestSlot(match);
            if (group.records[i].load(std::memory_order_relaxed) == rep) {
                return probe.group * GroupSlots + i;
            }
        }
        _Next(&probe, table.groups);
    }
}

LQ_REGISTRY_INLINE void Lq_TokenRegistry::_SetSlot(_Table& table, _Counts& counts,
                                                   std::uint32_t slot, std::uint8_t control,
                                                   Rep* rep) noexcept
{
    _Group& group = table.group[slot / GroupSlots];
    const std::uint32_t i = slot % GroupSlots;
    // relaxed: under the lock; the release below publishes it.
    const std::uint64_t old = group.control.load(std::memory_order_relaxed);
    if (ByteOf(old, i) == kDeleted) {
        --counts.deleted;
    }
    // relaxed: the control word's release below publishes it.
    group.records[i].store(rep, std::memory_order_relaxed);
    // release: an unlocked look-up that reads this byte reads the record
    // pointer and the record's fields written before it.
    group.control.store(WithByte(old, i, control), std::memory_order_release);
    ++counts.full;
}

LQ_REGISTRY_INLINE void Lq_TokenRegistry::_ClearSlot(_Table& table, _Counts& counts,
                                                     std::uint32_t slot) noexcept
{
    _Group& group = table.group[slot / GroupSlots];
    const std::uint32_t i = slot % GroupSlots;
    // relaxed: under the lock.
    const std::uint64_t old = group.control.load(std::memory_order_relaxed);
    // A group with an empty slot has never been full since the table was
    // built, so no walk passes it: the slot may be empty too. Otherwise a
    // walk may pass it on the way to a record beyond: deleted.
    const std::uint8_t byte = EmptySlots(old) != 0 ? kEmpty : kDeleted;
    counts.deleted += byte == kDeleted ? 1 : 0;
    --counts.full;
    // release: as in _SetSlot.
    group.control.store(WithByte(old, i, byte), std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Slots of the slabs

LQ_REGISTRY_INLINE void Lq_TokenRegistry::_LinkWithRoom(_Shard& shard, _Slab& slab) noexcept
{
    slab.withRoom = true;
    slab.prevWithRoom = nullptr;
    slab.nextWithRoom = shard.withRoom;
    if (shard.withRoom) {
        shard.withRoom->prevWithRoom = &slab;
    }
    shard.withRoom = &slab;
}

LQ_REGISTRY_INLINE void Lq_TokenRegistry::_UnlinkWithRoom(_Shard& shard, _Slab& slab) noexcept
{
    if (slab.prevWithRoom) {
        slab.prevWithRoom->nextWithRoom = slab.nextWithRoom;
    } else {
        shard.withRoom = slab.nextWithRoom;
    }
    if (slab.nextWithRoom) {
        slab.nextWithRoom->prevWithRoom = slab.prevWithRoom;
    }
    slab.withRoom = false;
    slab.nextWithRoom = nullptr;
    slab.prevWithRoom = nullptr;
}

LQ_REGISTRY_INLINE Rep* Lq_TokenRegistry::_TakeSlot(_Shard& shard, _Prepared& prepared) noexcept
{
    _Slab* slab = shard.withRoom;
    if (slab == nullptr) {
        // The prepared slab (the caller saw to it), first on the list of all.
        slab = prepared.slab;
        prepared.slab = nullptr;
        slab->next = shard.slabs;
        slab->prev = nullptr;
        shard.slabs->prev = slab;
        shard.slabs = slab;
        ++shard.heapSlabs;
        ++shard.emptyHeapSlabs;
        LQ_TOKEN_REGISTRY_COUNT(shard, slabsAllocated, 1);
        _LinkWithRoom(shard, *slab);
    }
    if (slab->usedCount == 0 && !slab->isStatic) {
        --shard.emptyHeapSlabs;
    }
    // A thread takes free slots from an eighth of the slab's first 64 of its
    // own, where it has one, so that threads interning in one shard at once
    // mostly write records on lines of their own.
    const auto freeIn = [slab](std::uint32_t w) {
        const std::uint32_t from = w * 64;
        const std::uint32_t slots = slab->capacity > from ? slab->capacity - from : 0;
        const std::uint64_t all = slots >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << slots) - 1;
        return ~slab->used.word[w] & all;
    };
    const std::uint64_t free0 = freeIn(0);
    const std::uint64_t mine = free0 & (std::uint64_t{0xff} << (8 * ((lq_readerSlot >> 6) & 7)));
    const std::uint32_t slot = mine != 0 ? static_cast<std::uint32_t>(__builtin_ctzll(mine))
                               : free0 != 0
                                   ? static_cast<std::uint32_t>(__builtin_ctzll(free0))
                                   : 64 + static_cast<std::uint32_t>(__builtin_ctzll(freeIn(1)));
    slab->Take(slot);
    if (slab->Full()) {
        _UnlinkWithRoom(shard, *slab);
    }
    return slab->Records() + slot;
}

LQ_REGISTRY_INLINE void Lq_TokenRegistry::_FreeSlot(_Shard& shard, _Slab& slab, std::uint32_t slot,
                                                    _Unreachable& out) noexcept
{
    slab.Give(slot);
    if (!slab.withRoom) {
        _LinkWithRoom(shard, slab);
    }
    if (slab.usedCount != 0 || slab.isStatic) {
        return;
    }
    // An empty heap slab: kept for the next insertions if it is the only
    // one and the shard is large enough to fill it soon, else given back.
    if (shard.emptyHeapSlabs == 0 && shard.size >= slab.capacity) {
        ++shard.emptyHeapSlabs;
        return;
    }
    _UnlinkWithRoom(shard, slab);
    if (slab.prev) {
        slab.prev->next = slab.next;
    } else {
        shard.slabs = slab.next;
    }
    if (slab.next) {
        slab.next->prev = slab.prev;
    }
    --shard.heapSlabs;
    LQ_TOKEN_REGISTRY_COUNT(shard, slabsFreed, 1);
    out.Add(&slab.retired);
}

LQ_REGISTRY_INLINE void Lq_TokenRegistry::_Destroy(_Shard& shard, Rep* rep, _Unreachable& out,
                                                   bool textAfter) noexcept
{
    _MarkDead(rep);
    // relaxed: under the lock.
    _Table& table = *_TableOf(shard).load(std::memory_order_relaxed);
    _ClearSlot(table, shard.counts, _SlotOf(shard, table, rep));
    --shard.size;
    // The slot keeps the count Dead and its counted flag: an unlocked
    // look-up that still reaches it takes no reference.
    if (rep->_text.size() <= inlineCapacity) {
        rep->_text.clear(); // held in the record: nothing to free
    } else if (textAfter) {
        out.text.swap(rep->_text);
    } else {
        std::string gone = std::move(rep->_text);
    }
    _Slab& slab = *_SlabOf(rep);
    _FreeSlot(shard, slab, static_cast<std::uint32_t>(rep - slab.Records()), out);
}

LQ_REGISTRY_INLINE void Lq_TokenRegistry::_CountOperation(_Shard& shard, _Unreachable& out) noexcept
{
    LQ_TOKEN_REGISTRY_COUNT(shard, operations, 1);
    if (--shard.operationsUntilSweep == 0) {
        _Sweep(shard, out);
    }
}

template <class F>
LQ_REGISTRY_INLINE void Lq_TokenRegistry::_ForEachRecord(_Shard& shard, F f) noexcept
{
    for (_Slab* slab = shard.slabs; slab != nullptr;) {
        // f may free the slab's last record, and the slab with it: the next
        // slab and the slab's slots are read first.
        _Slab* const next = slab->next;
        Rep* const records = slab->Records();
        const _SlotMask used = slab->used;
        used.ForEach([&](std::uint32_t slot) { f(*slab, slot, records + slot); });
        slab = next;
    }
}

void Lq_TokenRegistry::_Sweep(_Shard& shard, _Unreachable& out) noexcept
{
    LQ_TOKEN_REGISTRY_COUNT(shard, sweeps, 1);
    _ForEachRecord(shard, [&](_Slab&, std::uint32_t, Rep* rep) {
        LQ_TOKEN_REGISTRY_COUNT(shard, sweptRecords, 1);
        if (_IsGarbage(rep)) {
            LQ_TOKEN_REGISTRY_COUNT(shard, destroyedAsGarbage, 1);
            _Destroy(shard, rep, out, /*textAfter=*/false);
        }
    });
    // relaxed: under the lock.
    const _Table& table = *_TableOf(shard).load(std::memory_order_relaxed);
    // As many operations as the index has slots pay for the next sweep's
    // visits: the records, fewer than them.
    shard.operationsUntilSweep = SweepEvery * table.Slots();
    _AfterRemoval(shard, out);
}

bool Lq_TokenRegistry::_Rebuild(_Shard& shard, _Table* into, _Unreachable& out) noexcept
{
    // relaxed: under the lock.
    _Table* const old = _TableOf(shard).load(std::memory_order_relaxed);
    const bool keyed = into->keyed.load(std::memory_order_relaxed);
    if (into->isStatic) {
        for (std::uint32_t g = 0; g < into->groups; ++g) {
            _InitGroup(into->group[g]);
        }
    }
    // Every live record, slab by slab, into the new index; the garbage is
    // destroyed (its slots freed; the old index is dropped whole).
    std::uint32_t live = 0;
    bool crowded = false;
    _Counts built;
    _ForEachRecord(shard, [&](_Slab& slab, std::uint32_t slot, Rep* rep) {
        if (_IsGarbage(rep)) {
            LQ_TOKEN_REGISTRY_COUNT(shard, destroyedAsGarbage, 1);
            _MarkDead(rep);
            std::string gone = std::move(rep->_text);
            _FreeSlot(shard, slab, slot, out);
            return;
        }
        const std::size_t bucketHash = _BucketHash(shard, rep, keyed);
        std::uint32_t probed = 0;
        const std::uint32_t place = _PlaceOf(*into, bucketHash, &probed);
        _SetSlot(*into, built, place, _TagOf(bucketHash), rep);
        crowded = crowded || (!keyed && probed > MaxFastProbe);
        ++live;
    });
    shard.size = live;
    shard.counts = built;
    // release: pairs with the acquire of _WalkUnlocked, so the groups are
    // read as built; the old table waits for its readers (retired below).
    _TableOf(shard).store(into, std::memory_order_release);
    if (old->isStatic) {
        // A wait for readers that was already running may not cover the
        // replaced table; the next one does.
        shard.staticTableReusableAt = Lq_Readers::GetInstance().Graces() + 2;
        ++shard.staticLeaves;
    } else {
        out.Add(&old->retired);
    }
    if (into->isStatic) {
        shard.staticTableReusableAt = NoGrace;
    }
    if (keyed && !old->keyed.load(std::memory_order_relaxed)) {
        LQ_TOKEN_REGISTRY_COUNT(shard, switchesToKeyed, 1);
        // The static index places by the keyed hash from now on too.
        _StorageOf(shard).table.keyed.store(true, std::memory_order_relaxed);
    }
    shard.operationsUntilSweep = SweepEvery * into->Slots();
    shard.wantsShrink = false;
    if (crowded) {
        shard.wantsKeyed = true;
    }
    return crowded;
}

bool Lq_TokenRegistry::_StaticTableFree(const _Shard& shard) noexcept
{
    return shard.staticTableReusableAt != NoGrace &&
           Lq_Readers::GetInstance().Graces() >= shard.staticTableReusableAt;
}

LQ_REGISTRY_INLINE void Lq_TokenRegistry::_AfterRemoval(_Shard& shard, _Unreachable& out) noexcept
{
    if (shard.size == 0) {
        _ReturnToStatic(shard, out);
    }
    // relaxed: under the lock.
    const _Table& table = *_TableOf(shard).load(std::memory_order_relaxed);
    if (table.groups > MinGroups && shard.size < table.Slots() / 4) {
        shard.wantsShrink = true;
    }
}

void Lq_TokenRegistry::_ReturnToStatic(_Shard& shard, _Unreachable& out) noexcept
{
    _StaticStorage& storage = _StorageOf(shard);
    // relaxed: under the lock.
    _Table* const table = _TableOf(shard).load(std::memory_order_relaxed);
    if (!table->isStatic) {
        if (_StaticTableFree(shard)) {
            _Rebuild(shard, &storage.table, out);
        } else {
            shard.wantsStatic = true;
        }
    }
    // Every heap slab is empty: given back.
    _Slab& kept = storage.slab.header;
    for (_Slab* slab = shard.slabs; slab != nullptr;) {
        _Slab* const next = slab->next;
        if (slab != &kept) {
            LQ_TOKEN_REGISTRY_COUNT(shard, slabsFreed, 1);
            out.Add(&slab->retired);
        }
        slab = next;
    }
    kept.next = nullptr;
    kept.prev = nullptr;
    shard.slabs = &kept;
    shard.withRoom = nullptr;
    _LinkWithRoom(shard, kept);
    shard.heapSlabs = 0;
    shard.emptyHeapSlabs = 0;
}

void Lq_TokenRegistry::_Reshape(_Shard& shard) noexcept
{
    _Unreachable out;
    std::uint32_t leaves = 0;
    bool toStatic = false;
    {
        const _Locked lock(shard, out);
        toStatic = shard.wantsStatic;
        shard.wantsStatic = false;
        leaves = shard.staticLeaves;
    }
    if (toStatic) {
        // A wait for readers that starts now covers the static index, which
        // the shard left before; and what is retired goes with it.
        Lq_Readers::GetInstance().FreeRetired();
    }
    _Table* prepared = nullptr;
    bool switchNext = false; // the rebuild found a walk past the bound
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint32_t groups = 0;
        bool keyed = false;
        {
            const _Locked lock(shard, out);
            // relaxed: under the lock.
            _Table* const table = _TableOf(shard).load(std::memory_order_relaxed);
            if (toStatic && shard.staticLeaves == leaves && !table->isStatic) {
                shard.staticTableReusableAt = 0;
            }
            const bool wasKeyed = table->keyed.load(std::memory_order_relaxed);
            keyed = wasKeyed || shard.wantsKeyed;
            groups = shard.wantsShrink || toStatic ? _GroupsFor(shard.size, /*growing=*/false)
                                                   : table->groups;
            const bool needed =
                (keyed && !wasKeyed) || groups < table->groups ||
                (groups == MinGroups && !table->isStatic && _StaticTableFree(shard));
            if (!needed || shard.size + 1 > std::size_t{groups} * GroupSlots * 7 / 8) {
                shard.wantsKeyed = false;
                shard.wantsShrink = false;
                break;
            }
            _Table* into = nullptr;
            if (groups == MinGroups && !table->isStatic && _StaticTableFree(shard)) {
                into = &_StorageOf(shard).table;
                // relaxed: not published yet.
                into->keyed.store(keyed, std::memory_order_relaxed);
            } else if (prepared && prepared->groups == groups &&
                       prepared->keyed.load(std::memory_order_relaxed) == keyed) {
                into = prepared;
                prepared = nullptr;
            }
            if (into) {
                LQ_TOKEN_REGISTRY_COUNT(shard, shrinks, groups < table->groups ? 1 : 0);
                shard.wantsKeyed = false;
                switchNext = _Rebuild(shard, into, out);
                break;
            }
        }
        // The index is allocated without the lock, and without throwing:
        // the shard works as well without the change.
        if (prepared) {
            _FreeTable(&prepared->retired);
        }
        prepared = _NewTable(groups, keyed, /*mayThrow=*/false);
        if (prepared == nullptr) {
            break;
        }
    }
    if (prepared) {
        _FreeTable(&prepared->retired);
    }
    out.Retire();
    if (switchNext) {
        // A shrink that crowded one walk: switched now, as an insertion
        // would switch it (a rebuild by the keyed hash never asks again).
        _Reshape(shard);
    }
}

// ---------------------------------------------------------------------------
// The registry's locked operations

LQ_REGISTRY_INLINE Rep* Lq_TokenRegistry::_InsertQuick(_Shard& shard, std::string_view text,
                                                       std::size_t hash, bool immortal,
                                                       _Prepared& prepared) noexcept
{
    // relaxed, here and below: under the lock.
    _Table& table = *_TableOf(shard).load(std::memory_order_relaxed);
    if (table.keyed.load(std::memory_order_relaxed) || shard.withRoom == nullptr ||
        shard.operationsUntilSweep == 1) {
        return nullptr;
    }
    const std::uint32_t groups = table.groups;
    const std::uint64_t mixed = _Mixed(hash);
    const std::uint32_t first = _FirstGroup(mixed, groups);
    const std::uint32_t second = _SecondGroup(mixed, first, groups);
    const std::uint64_t control0 = table.group[first].control.load(std::memory_order_relaxed);
    const std::uint64_t control1 = table.group[second].control.load(std::memory_order_relaxed);
    if ((EmptySlots(control0) | EmptySlots(control1)) == 0) {
        return nullptr; // the walk goes on
    }
    // A record of the text's fast hash in either group, maybe the text's
    // own: the whole walk decides.
    const std::uint8_t tag = _TagOf(hash);
    const auto sameHash = [&](const _Group& group, std::uint64_t match) {
        for (; match != 0; match &= match - 1) {
            if (group.records[LowestSlot(match)].load(std::memory_order_relaxed)->_hash == hash) {
                return true;
            }
        }
        return false;
    };
    if (sameHash(table.group[first], Matches(control0, tag)) ||
        sameHash(table.group[second], Matches(control1, tag))) {
        return nullptr;
    }
    // The group with more free slots, the first on a tie.
    const std::uint64_t free0 = FreeSlots(control0);
    const std::uint64_t free1 = FreeSlots(control1);
    const bool toSecond = CountSlots(free1) > CountSlots(free0);
    const std::uint32_t i = LowestSlot(toSecond ? free1 : free0);
    if (ByteOf(toSecond ? control1 : control0, i) == kEmpty &&
        shard.counts.full + shard.counts.deleted + 1 > table.MaxUsed()) {
        return nullptr; // a rebuild first
    }
    const std::uint32_t slot = (toSecond ? second : first) * GroupSlots + i;
    Rep* const rep = _TakeSlot(shard, prepared);
    _FillRecord(rep, text, hash, immortal, prepared);
    _SetSlot(table, shard.counts, slot, tag, rep);
    ++shard.size;
    LQ_TOKEN_REGISTRY_COUNT(shard, lookups, 1);
    LQ_TOKEN_REGISTRY_COUNT(shard, operations, 1);
    --shard.operationsUntilSweep;
    return rep;
}

LQ_REGISTRY_INLINE void Lq_TokenRegistry::_FillRecord(Rep* rep, std::string_view text,
                                                      std::size_t hash, bool immortal,
                                                      _Prepared& prepared) noexcept
{
    if (text.size() > inlineCapacity) {
        rep->_text.swap(prepared.text);
    } else {
        // Into the free slot's empty text, which has room in the record: no
        // allocation.
        rep->_text.append(text.data(), text.size());
    }
    StoreHash(&rep->_hash, hash);
    // From Dead to the record's count. release: an unlocked look-up that
    // reaches the slot through an old pointer and takes a reference reads
    // the record's text (and a new immortal record's flag is released after
    // it too). The flag of a free slot is set.
    if (immortal) {
        rep->_refCount.store(0, std::memory_order_release);
        rep->_isCounted.store(0, std::memory_order_release);
    } else {
        rep->_refCount.store(1, std::memory_order_release);
    }
}

LQ_REGISTRY_INLINE std::uintptr_t Lq_TokenRegistry::_InternLocked(_Shard& shard,
                                                                  std::string_view text,
                                                                  std::size_t hash, bool immortal)
{
    _Prepared prepared(text); // may throw: nothing changed
    {
        std::lock_guard<Lq_ShardLock> lock(shard.lock);
        if (Rep* const rep = _InsertQuick(shard, text, hash, immortal, prepared)) {
            const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep);
            return immortal ? address : address | LqToken::_CountedTag;
        }
    }
    return _InternWalking(shard, text, hash, immortal, prepared);
}

std::uintptr_t Lq_TokenRegistry::_InternWalking(_Shard& shard, std::string_view text,
                                                std::size_t hash, bool immortal,
                                                _Prepared& prepared)
{
    std::uintptr_t word = 0;
    _Unreachable out;
    for (;;) {
        std::uint32_t wantGroups = 0;
        bool wantSlab = false;
        std::uint32_t slabClass = 0;
        bool keyed = false;
        {
            const _Locked lock(shard, out);
            // relaxed: under the lock.
            _Table* table = _TableOf(shard).load(std::memory_order_relaxed);
            keyed = table->keyed.load(std::memory_order_relaxed);
            const std::size_t bucketHash = keyed ? _KeyedHash(text) : hash;
            LQ_TOKEN_REGISTRY_COUNT(shard, keyedHashes, keyed ? 1 : 0);
            _Walk walk = _FindLocked(shard, *table, text, hash, bucketHash);
            if (walk.found >= 0) {
                const std::uint32_t slot = static_cast<std::uint32_t>(walk.found);
                Rep* const rep = table->group[slot / GroupSlots].records[slot % GroupSlots].load(
                    std::memory_order_relaxed);
                const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep);
                // Memory orders under the lock are relaxed: the shard's lock
                // orders them with every other interning and slow-path
                // release; the inline readers tolerate a stale flag (see
                // token.h).
                // What an earlier turn of the loop took out of reach (a
                // sweep's slabs) is retired after the loop either way.
                if (immortal) {
                    // Handles made earlier keep their tag bits; their copies
                    // and releases see the cleared flag and leave the count
                    // alone.
                    rep->_isCounted.store(0, std::memory_order_relaxed);
                    word = address;
                } else if (!rep->_isCounted.load(std::memory_order_relaxed)) {
                    word = address;
                } else {
                    word = _TakeReference(rep);
                }
                break;
            }

            // A new record: what it needs and the shard lacks is allocated
            // without the lock, which is then taken again.
            bool tableFull = _NeedsRebuild(*table, shard.counts, walk);
            if (tableFull && prepared.table == nullptr) {
                // Garbage may make the room: swept first, and growth decided
                // by the live records. An empty slot that the sweep leaves
                // on the walk takes the record without a rebuild.
                _Sweep(shard, out);
                table = _TableOf(shard).load(std::memory_order_relaxed);
                walk = _FindLocked(shard, *table, text, hash, bucketHash);
                tableFull = _NeedsRebuild(*table, shard.counts, walk);
            }
            if (tableFull) {
                wantGroups = _GroupsFor(shard.size + 1, /*growing=*/true);
            }
            wantSlab = shard.withRoom == nullptr;
            // Slabs of 1, 2, then 4 KB.
            slabClass = shard.heapSlabs >= 2 ? 3u : shard.heapSlabs + 1u;
            const bool haveTable =
                wantGroups == 0 || (prepared.table && prepared.table->groups >= wantGroups &&
                                    prepared.table->keyed.load(std::memory_order_relaxed) == keyed);
            if (haveTable && (!wantSlab || prepared.slab)) {
                if (wantGroups != 0) {
                    LQ_TOKEN_REGISTRY_COUNT(shard, grows, 1);
                    _Rebuild(shard, prepared.table, out);
                    prepared.table = nullptr;
                    table = _TableOf(shard).load(std::memory_order_relaxed);
                    walk = _FindLocked(shard, *table, text, hash, bucketHash);
                }
                Rep* const rep = _TakeSlot(shard, prepared);
                _FillRecord(rep, text, hash, immortal, prepared);
                _SetSlot(*table, shard.counts, static_cast<std::uint32_t>(walk.insertAt),
                         _TagOf(bucketHash), rep);
                ++shard.size;
                if (!keyed && (walk.sameHash >= MaxFastChain || walk.groups > MaxFastProbe)) {
                    shard.wantsKeyed = true;
                }
                _CountOperation(shard, out);
                const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(rep);
                assert((address & LqToken::_TagMask) == 0);
                word = immortal ? address : address | LqToken::_CountedTag;
                break;
            }
        }
        // May throw: the prepared parts go with `prepared`, nothing changed.
        if (wantGroups != 0 && (!prepared.table || prepared.table->groups < wantGroups ||
                                prepared.table->keyed.load(std::memory_order_relaxed) != keyed)) {
            if (prepared.table) {
                _FreeTable(&prepared.table->retired);
                prepared.table = nullptr;
            }
            prepared.table = _NewTable(wantGroups, keyed, /*mayThrow=*/true);
        }
        if (wantSlab && !prepared.slab) {
            prepared.slab = _NewSlab(slabClass);
        }
    }
    out.Retire();
    if (out.reshape) {
        _Reshape(shard);
    }
    return word;
}

std::uintptr_t Lq_TokenRegistry::_FindLockedWord(_Shard& shard, std::string_view text,
                                                 std::size_t hash) noexcept
{
    _Unreachable out;
    {
        const _Locked lock(shard, out);
        // relaxed: under the lock.
        const _Table& table = *_TableOf(shard).load(std::memory_order_relaxed);
        const bool keyed = table.keyed.load(std::memory_order_relaxed);
        LQ_TOKEN_REGISTRY_COUNT(shard, keyedHashes, keyed ? 1 : 0);
        const _Walk walk = _FindLocked(shard, table, text, hash, keyed ? _KeyedHash(text) : hash);
        if (walk.found < 0) {
            return 0;
        }
        const std::uint32_t slot = static_cast<std::uint32_t>(walk.found);
        Rep* const rep = table.group[slot / GroupSlots].records[slot % GroupSlots].load(
            std::memory_order_relaxed);
        // relaxed: as in _InternLocked.
        if (!rep->_isCounted.load(std::memory_order_relaxed)) {
            return reinterpret_cast<std::uintptr_t>(rep);
        }
        if (!_IsGarbage(rep)) {
            // Not at count 0, and no other thread can destroy it while the
            // lock is held: taking a reference is safe.
            return _TakeReference(rep);
        }
        LQ_TOKEN_REGISTRY_COUNT(shard, destroyedAsGarbage, 1);
        _Destroy(shard, rep, out, /*textAfter=*/true);
        _CountOperation(shard, out);
        _AfterRemoval(shard, out);
    }
    out.Retire();
    if (out.reshape) {
        _Reshape(shard);
    }
    return 0;
}

void Lq_TokenRegistry::PossiblyDestroy(Rep* rep) noexcept
{
    // The fast hash never changes, and the caller's reference keeps the
    // record: the shard is found without the lock.
    _Shard& shard = _GetShard(rep->_hash);
    _Unreachable out;
    {
        const _Locked lock(shard, out);
        // relaxed: the flag is cleared only under this lock or by a copy or
        // an unlocked interning that saturated or promoted the count. It may
        // have been cleared since the caller's inline test; an immortal
        // record keeps its count as it is and is never destroyed.
        if (!rep->_isCounted.load(std::memory_order_relaxed)) {
            return;
        }
        // acq_rel: acquire pairs with the release decrements of other
        // handles, so their last uses of the record come before its
        // destruction; release serves the next decrement that may destroy
        // it.
        if (rep->_refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        // The count is 0 and no handle is left; look-ups without the lock
        // take no reference from 0.
        _Destroy(shard, rep, out, /*textAfter=*/true);
        _CountOperation(shard, out);
        _AfterRemoval(shard, out);
    }
    out.Retire();
    if (out.reshape) {
        _Reshape(shard);
    }
}

std::size_t Lq_TokenRegistry::Size() noexcept
{
    std::size_t size = 0;
    for (_Shard& shard : _shards) {
        std::lock_guard<Lq_ShardLock> lock(shard.lock);
        size += shard.size;
    }
    return size;
}

LqTokenRegistryStatistics Lq_TokenRegistry::Statistics() noexcept
{
    LqTokenRegistryStatistics statistics;
    for (_Shard& shard : _shards) {
        std::lock_guard<Lq_ShardLock> lock(shard.lock);
        // relaxed: under the lock, which every writer of the table holds.
        const _Table& table = *_TableOf(shard).load(std::memory_order_relaxed);
        if (!table.isStatic) {
            statistics.indexBytes += table.retired.bytes;
        }
        for (_Slab* slab = shard.slabs; slab != nullptr; slab = slab->next) {
            if (!slab->isStatic) {
                statistics.slabBytes += slab->retired.bytes;
            }
            slab->used.ForEach([&](std::uint32_t slot) {
                const Rep& rep = slab->Records()[slot];
                ++statistics.records;
                // relaxed: a snapshot; only the flag's clearing (a record
                // made immortal by a copy) happens outside the lock.
                if (!rep._isCounted.load(std::memory_order_relaxed)) {
                    ++statistics.immortalRecords;
                } else if (_IsGarbage(&rep)) {
                    ++statistics.deadRecords;
                }
                // A text outside the record's own string is a heap block
                // of its capacity and the terminator.
                const char* const data = rep._text.data();
                const auto* const self = reinterpret_cast<const char*>(&rep._text);
                if (data < self || data >= self + sizeof(std::string)) {
                    statistics.textBytes += rep._text.capacity() + 1;
                }
            });
        }
    }
    statistics.recordBytes = statistics.records * sizeof(Rep);
    statistics.retiredBytes = Lq_Readers::GetInstance().RetiredBytes();
    return statistics;
}

void Lq_TokenRegistry::LockAll() noexcept
{
    for (_Shard& shard : _shards) {
        shard.lock.lock();
    }
}

void Lq_TokenRegistry::UnlockAll() noexcept
{
    for (auto shard = _shards.rbegin(); shard != _shards.rend(); ++shard) {
        shard->lock.unlock();
    }
}

void Lq_TokenRegistry::ResetInChild() noexcept
{
    for (_Shard& shard : _shards) {
        shard.lock.ResetInChild();
    }
    Lq_Readers::GetInstance().ResetInChild();
}

void Lq_TokenRegistry::PrepareStatics() noexcept
{
    GetInstance();
    Lq_Readers::GetInstance().Prepare();
    // Drawn now, outside every lock: getrandom may block early in boot.
    Lq_GetProcessHashKey();
    LqToken::_GetEmptyString();
}

namespace {

#if !defined(_WIN32)
void LockRegistryForFork() noexcept
{
    Lq_TokenRegistry::GetInstance().LockAll();
}

void UnlockRegistryInParent() noexcept
{
    Lq_TokenRegistry::GetInstance().UnlockAll();
}

void ResetRegistryInChild() noexcept
{
    Lq_TokenRegistry::GetInstance().ResetInChild();
}
#endif

// Runs when the library is loaded, before its users can start threads that
// intern: makes the registry, the process's hash key and the empty token's
// text, so that neither a fork nor a signal handler can find their one-time
// initialisation half done, and registers the fork handlers (which the C
// library unregisters if the library is unloaded).
struct LoadTimeSetup {
    LoadTimeSetup() noexcept
    {
        Lq_TokenRegistry::PrepareStatics();
#if !defined(_WIN32)
        pthread_atfork(LockRegistryForFork, UnlockRegistryInParent, ResetRegistryInChild);
#endif
    }
};

const LoadTimeSetup loadTimeSetup;

} // namespace

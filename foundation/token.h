/// @file
/// LqToken: a handle on an interned text.
///
/// Texts that are compared often (names of attributes, primvars, schema
/// fields) are interned once in the foundation library's token registry, and a
/// token is one machine word that refers to the text's representation record.
/// Two tokens are equal exactly when they refer to the same record, so a
/// comparison costs one word comparison.
///
/// Records are reference counted, unless they are immortal:
///
/// @code
///   LqToken a("leaf");              // record "leaf" created, count 1
///   LqToken b = a;                  // count 2
///   { LqToken c = b; }              // count 3, back to 2 as c is released
///   b = LqToken();                  // count 1
///   // a's release sees count 1 and hands over to the registry, which drops
///   // the reference and destroys the record (unless it was revived meanwhile)
///
///   LqToken d("leaf", LqToken::Immortal);
///   // an immortal record is never destroyed; d and its copies never touch it
/// @endcode
///
/// A text is any sequence of bytes, NUL included: LqToken(std::string_view)
/// interns all of it, and GetString() gives it back whole. GetText() is the
/// same bytes as a C string, which ends at the first NUL.
///
/// Handles are copied and released on any thread at once; the count changes
/// only by atomic read-modify-write operations. The registry is split into
/// shards (each holds the texts of one range of hashes). Interning a text it
/// holds, and Find, take no lock: they read the shard's index and take a
/// reference with one compare-and-swap on the count. Creating a record and
/// destroying one take the shard's lock.
///
/// Signal handlers: a copy of any token, the release of a handle whose record
/// is immortal (or of the empty token), comparison, GetText() and GetString()
/// take no lock and are async-signal-safe. Interning, Find, GetRegistrySize()
/// and the release of a counted handle are not: they may take a shard's
/// lock, and a handler that interrupts a thread holding that lock would wait
/// for it for good. So would fork() called from such a handler: the
/// registry's fork handler takes every shard's lock, as the C library's
/// takes its allocator's.
///
/// Two releases that race on a count of 2 may both take the fast path and leave
/// a record at count 0 with no handle on it. The registry reclaims such records
/// itself: a shard sweeps them out after a few times as many insertions and
/// destructions as its index has slots, and whenever it would grow, so that
/// the registry's size stays within a small factor of the live texts and
/// interning stays O(1) on average. A shard that holds far fewer texts than
/// its index has slots rebuilds it smaller, and one left empty keeps nothing
/// on the heap, so a peak of texts once released leaves neither memory nor
/// slowness behind.
///
/// Texts may come from outside: interning costs O(1) on average whatever
/// texts an attacker chooses, short of a secret that each process draws at
/// random when the library loads. A shard in which chosen texts have put more
/// records of one hash in a text's way than chance does places its texts by
/// a keyed hash (SipHash-1-3) from then on.
///
/// Interning gives the strong guarantee: when an allocation fails it throws
/// std::bad_alloc and the registry is as it was. Find, GetRegistrySize() and
/// every release never throw.
///
/// Fork: a child forked while other threads of the parent intern or release
/// finds the registry usable (every shard's lock is taken around the fork,
/// and the count of readers that take no lock is reset in the child), and
/// the tokens it inherited valid and equal to those it interns.
///
/// A count never wraps: a copy that takes the count to 2^31 makes the record
/// immortal (see _ImmortalThreshold). From then on the record is never
/// destroyed and copies and releases leave the count alone, so every handle on
/// it stays valid whatever the number of copies.

#ifndef LQ_FOUNDATION_TOKEN_H
#define LQ_FOUNDATION_TOKEN_H

#include "foundation/api.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

/// What the token registry holds and the heap it takes, as
/// LqToken::GetRegistryStatistics() reads it. Heap figures are the bytes the
/// registry asks of the allocator (its chunk overhead not included); what
/// the library holds in static storage (every shard's first slab and index)
/// is not counted.
struct LqTokenRegistryStatistics {
    /// Records held: live counted ones, immortal ones and dead ones.
    std::size_t records = 0;
    /// Of them, immortal records, which are never destroyed.
    std::size_t immortalRecords = 0;
    /// Of them, counted records that no handle holds any more (left by
    /// releases that raced), destroyed by their shard's next sweep or by a
    /// look-up of their text.
    std::size_t deadRecords = 0;
    /// The records themselves: records times the size of one.
    std::size_t recordBytes = 0;
    /// Heap of the slabs that hold the records, free slots included.
    std::size_t slabBytes = 0;
    /// Heap of the texts too long for a record's own string.
    std::size_t textBytes = 0;
    /// Heap of the shards' indexes (their bucket arrays).
    std::size_t indexBytes = 0;
    /// Heap the registry has given up and that waits for look-ups in
    /// progress before it is freed (a few kilobytes at most).
    std::size_t retiredBytes = 0;
};

/// A handle on an interned text; one word, compared by identity.
class LqToken {
public:
    /// Selects the constructors that intern a text as immortal.
    struct ImmortalTag {
        explicit ImmortalTag() = default;
    };
    /// The tag to pass: LqToken(text, LqToken::Immortal).
    static constexpr ImmortalTag Immortal{};

    /// The empty token; its text is "".
    constexpr LqToken() noexcept : _word(0) {}

    /// Interns text as a counted record. The empty text (and a null pointer)
    /// gives the empty token.
    /// @{
    LQ_API explicit LqToken(std::string_view text);
    LQ_API explicit LqToken(const char* text);
    /// @}

    /// Interns text as an immortal record. A counted record of the same text
    /// becomes immortal for good.
    /// @{
    LQ_API LqToken(std::string_view text, ImmortalTag);
    LQ_API LqToken(const char* text, ImmortalTag);
    /// @}

    /// A copy refers to the same record and adds to its count, unless the record is
    /// immortal; a move takes over rhs's reference and leaves rhs empty. Assignment
    /// releases the reference the token held before.
    /// @{
    inline LqToken(const LqToken& rhs) noexcept;
    LqToken(LqToken&& rhs) noexcept : _word(rhs._word) { rhs._word = 0; }

    LqToken& operator=(const LqToken& rhs) noexcept
    {
        LqToken copy(rhs);
        Swap(copy);
        return *this;
    }

    LqToken& operator=(LqToken&& rhs) noexcept
    {
        LqToken taken(std::move(rhs));
        Swap(taken);
        return *this;
    }
    /// @}

    ~LqToken() { _Release(); }

    /// Exchanges the two handles; no count changes.
    void Swap(LqToken& other) noexcept
    {
        const std::uintptr_t word = _word;
        _word = other._word;
        other._word = word;
    }

    /// Identity: the same record, whatever the tag bits. Equal texts in one
    /// process are one record, so equality by identity is equality by text.
    /// @{
    bool operator==(const LqToken& rhs) const noexcept
    {
        return (_word & ~_TagMask) == (rhs._word & ~_TagMask);
    }
    bool operator!=(const LqToken& rhs) const noexcept { return !(*this == rhs); }
    /// @}

    /// Order by text, bytewise as std::string_view compares (the empty token
    /// first, with the empty text): the same in every run, whatever the
    /// records' addresses, so an ordered container of tokens iterates in
    /// the same order everywhere. Two handles on one record compare without
    /// reading the text; others cost a comparison of their texts.
    /// @{
    friend bool operator<(const LqToken& a, const LqToken& b) noexcept
    {
        return a._GetRep() != b._GetRep() && a._View() < b._View();
    }
    friend bool operator>(const LqToken& a, const LqToken& b) noexcept { return b < a; }
    friend bool operator<=(const LqToken& a, const LqToken& b) noexcept { return !(b < a); }
    friend bool operator>=(const LqToken& a, const LqToken& b) noexcept { return !(a < b); }
    /// @}

    /// Writes the token's text, every byte of it, as `os << token.GetString()`
    /// would, padding and all (the header needs only `<iosfwd>`).
    friend std::ostream& operator<<(std::ostream& os, const LqToken& token)
    {
        return _Write(os, token);
    }

    /// Comparison with a text, std::string_view's (a string literal or a
    /// std::string converts to it): the token's text against it, byte for
    /// byte, in O(length), interning nothing. The empty token equals "". A
    /// text never converts to a token implicitly: the constructors that
    /// intern one are explicit.
    /// @{
    friend bool operator==(const LqToken& token, std::string_view text) noexcept
    {
        return token._View() == text;
    }
    friend bool operator==(std::string_view text, const LqToken& token) noexcept
    {
        return token._View() == text;
    }
    friend bool operator!=(const LqToken& token, std::string_view text) noexcept
    {
        return token._View() != text;
    }
    friend bool operator!=(std::string_view text, const LqToken& token) noexcept
    {
        return token._View() != text;
    }
    /// @}

    /// True for the empty token.
    bool IsEmpty() const noexcept { return _GetRep() == nullptr; }

    /// The text, null-terminated, valid while this token lives; "" for the
    /// empty token, never null.
    inline const char* GetText() const noexcept LQ_LIFETIME_BOUND;

    /// The text with its length, valid while this token lives; an empty
    /// string for the empty token.
    inline const std::string& GetString() const noexcept LQ_LIFETIME_BOUND;

    /// A hash of the token's identity, equal for equal tokens.
    std::size_t Hash() const noexcept { return std::hash<const void*>()(_GetRep()); }

    /// The token of text if the registry holds a record of it, else the empty
    /// token; never creates a record.
    LQ_API static LqToken Find(std::string_view text) noexcept;

    /// The number of records the registry holds, immortal ones and counted
    /// ones not yet reclaimed included; for watching its memory use.
    LQ_API static std::size_t GetRegistrySize() noexcept;

    /// What the registry holds and the heap it takes. Each shard's figures
    /// are exact, read under its lock; the shards are read one after another,
    /// so while other threads intern the totals are no single instant's. Its
    /// cost grows with the records held (each is looked at), for watching
    /// memory, not for a hot path.
    LQ_API static LqTokenRegistryStatistics GetRegistryStatistics() noexcept;

private:
    friend class Lq_TokenRegistry;
    friend struct LqToken_TestAccess;

    struct _Rep;

    // The low three bits of the word are tag bits; a counted handle sets
    // _CountedTag. Zero tag bits: copy and release never look at the record.
    static constexpr std::uintptr_t _TagMask = 0x7;
    static constexpr std::uintptr_t _CountedTag = 0x1;

    // A copy that takes the count to this value or past it makes the record
    // immortal, far below the 32-bit wrap: the copies and releases already
    // under way on other threads cannot close the gap of 2^31.
    static constexpr std::uint32_t _ImmortalThreshold = std::uint32_t{1} << 31;

    // Selects the constructor from a handle's word, so that it takes no part
    // in the overload resolution of the public ones.
    struct _WordTag {
        explicit _WordTag() = default;
    };

    // The handle whose word is word; takes no count.
    LqToken(std::uintptr_t word, _WordTag) noexcept : _word(word) {}

    // The text as a view; empty for the empty token.
    inline std::string_view _View() const noexcept;

    // operator<<'s work, in the library, which has <ostream>.
    LQ_API static std::ostream& _Write(std::ostream& os, const LqToken& token);

    // The word is the record's address with the tag bits: a tagged pointer.
    _Rep* _GetRep() const noexcept
    {
        return reinterpret_cast<_Rep*>(_word & ~_TagMask); // NOLINT(performance-no-int-to-ptr)
    }

    inline void _Release() noexcept;

    // The text of the empty token; never destroyed.
    LQ_API static const std::string& _GetEmptyString() noexcept;

    // Called by a release when this handle's reference may be the record's
    // last: drops that reference under its shard's lock and destroys the
    // record if no reference is left.
    LQ_API void _PossiblyDestroyRep() const noexcept;

    // Clears rep's counted flag for good; a copy calls it when the count
    // reaches _ImmortalThreshold.
    LQ_API static void _MakeImmortal(_Rep* rep) noexcept;

    std::uintptr_t _word;
};

static_assert(sizeof(LqToken) == sizeof(void*), "a token is one word");

// The representation record. Its layout is shared with the inline handle
// operations below; everything else about it is the registry's.
struct alignas(8) LqToken::_Rep {
    _Rep(std::string text, std::size_t hash, std::uint32_t count, bool counted)
        : _text(std::move(text)), _hash(hash), _next(nullptr), _refCount(count),
          _isCounted(counted ? 1 : 0)
    {
        // The inline handle operations rely on this layout.
        static_assert(alignof(_Rep) > _TagMask, "record alignment must leave the tag bits free");
        static_assert(std::is_standard_layout<_Rep>::value, "record layout is fixed");
        static_assert(offsetof(_Rep, _text) == 0, "the text is the first field");
        static_assert(offsetof(_Rep, _isCounted) ==
                          offsetof(_Rep, _refCount) + sizeof(std::uint32_t),
                      "the counted flag directly follows the count");
        static_assert(sizeof(_isCounted) == 1, "the counted flag is one byte");
    }

    std::string _text; // first field
    std::size_t _hash; // registry: the text's fast hash, fixed for the record's life
    _Rep* _next;       // registry: the slab that holds the record (0.1.0: bucket chain)
    std::atomic<std::uint32_t> _refCount;
    // Nonzero while the record's lifetime follows its count; cleared for good
    // when the record becomes immortal. Handles' tag bits only cache it.
    std::atomic<std::uint8_t> _isCounted;
};

inline LqToken::LqToken(const LqToken& rhs) noexcept : _word(rhs._word)
{
    if ((_word & _TagMask) == 0) {
        return;
    }
    _Rep* const rep = _GetRep();
    // relaxed: the flag only ever goes from set to clear; a stale "set" only
    // counts on a record that is never destroyed.
    if (rep->_isCounted.load(std::memory_order_relaxed)) {
        // relaxed: a reference made from a live one publishes nothing.
        if (rep->_refCount.fetch_add(1, std::memory_order_relaxed) >= _ImmortalThreshold - 1) {
            _MakeImmortal(rep);
        }
    } else {
        _word &= ~_TagMask;
    }
}

inline void LqToken::_Release() noexcept
{
    if ((_word & _TagMask) == 0) {
        return;
    }
    _Rep* const rep = _GetRep();
    // relaxed: see the copy constructor.
    if (!rep->_isCounted.load(std::memory_order_relaxed)) {
        _word &= ~_TagMask;
        return;
    }
    // relaxed: only picks the path; the slow path decides under the lock.
    if (rep->_refCount.load(std::memory_order_relaxed) == 1) {
        _PossiblyDestroyRep();
        return;
    }
    // release: orders this handle's uses of the record before the acq_rel
    // decrement in _PossiblyDestroyRep that may destroy it.
    rep->_refCount.fetch_sub(1, std::memory_order_release);
}

inline const char* LqToken::GetText() const noexcept LQ_LIFETIME_BOUND
{
    const _Rep* const rep = _GetRep();
    return rep ? rep->_text.c_str() : "";
}

inline const std::string& LqToken::GetString() const noexcept LQ_LIFETIME_BOUND
{
    const _Rep* const rep = _GetRep();
    return rep ? rep->_text : _GetEmptyString();
}

inline std::string_view LqToken::_View() const noexcept
{
    const _Rep* const rep = _GetRep();
    return rep ? std::string_view(rep->_text) : std::string_view();
}

/// A token for a string literal, made immortal on the first use of this call
/// site and after that a load (a function-local static: thread-safe, made
/// once). Every call site with the same text, on every thread, gives the one
/// record. For hot code that names its tokens:
///
/// @code
///   if (name == LQ_TOKEN("points")) { ... }   // no registry look-up per call
/// @endcode
///
/// The text must be a string literal; an allocation failure on the first
/// use throws std::bad_alloc, and the next use tries again.
#define LQ_TOKEN(text) \
    ([]() -> const LqToken& { \
        static const LqToken lqToken_("" text, LqToken::Immortal); \
        return lqToken_; \
    }())

namespace std {
/// Tokens as keys of unordered containers: hashed by identity.
template <>
struct hash<LqToken> {
    /// The token's Hash().
    std::size_t operator()(const LqToken& token) const noexcept { return token.Hash(); }
};
} // namespace std

#endif // LQ_FOUNDATION_TOKEN_H

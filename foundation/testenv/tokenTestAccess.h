// Test access to LqToken's private handle state.
//
// LqToken declares this struct a friend; the tests define it here to read a
// handle's word, build handles from raw words, run the inline release on its
// own and drop a handle without releasing it, so that interleavings of
// concurrent releases can be replayed one step at a time; the benchmarks use
// it to replay the inline copy and release with variations on real records.

#ifndef LQ_FOUNDATION_TESTENV_TOKEN_TEST_ACCESS_H
#define LQ_FOUNDATION_TESTENV_TOKEN_TEST_ACCESS_H

#include "foundation/token.h"

#include <atomic>
#include <cstdint>
#include <utility>

struct LqToken_TestAccess {
    using Rep = LqToken::_Rep;

    static constexpr std::uintptr_t TagMask = LqToken::_TagMask;
    static constexpr std::uintptr_t CountedTag = LqToken::_CountedTag;
    static constexpr std::uint32_t ImmortalThreshold = LqToken::_ImmortalThreshold;

    static std::uintptr_t Word(const LqToken& token) { return token._word; }
    static std::uintptr_t TagBits(const LqToken& token) { return token._word & TagMask; }
    static Rep* GetRep(const LqToken& token) { return token._GetRep(); }
    static Rep* RepOfWord(std::uintptr_t word)
    {
        return reinterpret_cast<Rep*>(word & ~TagMask); // NOLINT(performance-no-int-to-ptr)
    }

    static std::uint32_t Count(const Rep* rep) { return rep->_refCount.load(); }
    static bool IsCounted(const Rep* rep) { return rep->_isCounted.load() != 0; }

    // The record's count and counted flag themselves, for benchmarks that
    // replay the inline copy and release with variations.
    static std::atomic<std::uint32_t>& CountOf(Rep* rep) { return rep->_refCount; }
    static std::atomic<std::uint8_t>& CountedFlagOf(Rep* rep) { return rep->_isCounted; }

    // Subtracts from the count as a fast-path release does, without a handle.
    static void SubtractFromCount(Rep* rep, std::uint32_t n) { rep->_refCount.fetch_sub(n); }

    // Sets the count as if that many references existed, to reach counts
    // that real copies would take hours to.
    static void SetCount(Rep* rep, std::uint32_t count) { rep->_refCount.store(count); }

    // Sets the counted flag, to replay a record's crossing of the threshold.
    static void SetCounted(Rep* rep, bool counted) { rep->_isCounted.store(counted ? 1 : 0); }

    // The word of a handle on rep with the given tag bits.
    static std::uintptr_t WordOf(const Rep* rep, std::uintptr_t tags)
    {
        return reinterpret_cast<std::uintptr_t>(rep) | tags;
    }

    // A handle that owns word as it is: no count is taken.
    static LqToken FromWord(std::uintptr_t word) { return LqToken(word, LqToken::_WordTag{}); }

    // Forgets the handle's reference without releasing it.
    static void Detach(LqToken& token) { token._word = 0; }

    // Runs the inline release; the handle keeps whatever word it leaves.
    static void Release(LqToken& token) { token._Release(); }

    static constexpr bool PossiblyDestroyRepIsNoexcept =
        noexcept(std::declval<const LqToken&>()._PossiblyDestroyRep());

    // Enters the registry's slow path directly, as a release that saw
    // count 1 does.
    static void PossiblyDestroyRep(const LqToken& token) { token._PossiblyDestroyRep(); }
};

#endif // LQ_FOUNDATION_TESTENV_TOKEN_TEST_ACCESS_H

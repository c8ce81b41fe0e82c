// Fuzzes token creation from arbitrary bytes, interleaved with copies,
// moves, releases, comparisons, look-ups and text access, against a model
// that holds each slot's text:
// - tokens are equal exactly when their texts are;
// - a token's bytes come back whole through GetString(), and GetText() is
//   their C string (up to the first NUL);
// - a counted record's count is the number of handles on it;
// - once the input's handles are gone, none of its counted texts is left in
//   the registry.
//
// fuzzLqTokenCollisions is this target built with the library's sources and
// the registry's test hooks (LQ_FUZZ_COLLISIONS): its fast hash puts the
// texts of one length in one shard and two buckets, and its keyed hash
// depends on the first two bytes only, so that chains pass their bound,
// shards switch to the keyed hash, grow, shrink and sweep with records of
// one hash compared byte by byte.

#include "foundation/testenv/fuzzing/fuzzInput.h"
#include "foundation/testenv/tokenTestAccess.h"
#include "foundation/token.h"
#if defined(LQ_FUZZ_COLLISIONS)
#include "foundation/testenv/tokenRegistryTestAccess.h"
#endif

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace {

using Access = LqToken_TestAccess;

constexpr std::size_t NumSlots = 16;
constexpr std::size_t MaxTextSize = 64;
// Immortal records are never destroyed, so only short texts are made
// immortal: what they take stays bounded however long the fuzzer runs.
constexpr std::size_t MaxImmortalSize = 2;

// Texts made immortal by any input so far; their records stay for good.
std::set<std::string>& ImmortalTexts()
{
    static std::set<std::string> texts;
    return texts;
}

struct Slots {
    std::array<LqToken, NumSlots> tokens;
    std::array<std::optional<std::string>, NumSlots> texts; // nullopt: empty token

    void Check(std::size_t i) const
    {
        const LqToken& token = tokens[i];
        const std::optional<std::string>& text = texts[i];
        FUZZ_CHECK(token.IsEmpty() == !text.has_value());
        const std::string expected = text.value_or(std::string());
        FUZZ_CHECK(token.GetString() == expected);
        FUZZ_CHECK(std::strcmp(token.GetText(), expected.c_str()) == 0);
    }

    void Set(std::size_t i, LqToken token, std::string text)
    {
        tokens[i] = std::move(token);
        texts[i] = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
        Check(i);
    }
};

// Every counted record on the slots is counted once per handle on it.
void CheckCounts(const Slots& slots)
{
    std::map<const Access::Rep*, std::uint32_t> handles;
    for (const LqToken& token : slots.tokens) {
        if (Access::TagBits(token) != 0) {
            ++handles[Access::GetRep(token)];
        }
    }
    for (const auto& [rep, count] : handles) {
        if (Access::IsCounted(rep)) {
            FUZZ_CHECK(Access::Count(rep) == count);
        }
    }
}

#if defined(LQ_FUZZ_COLLISIONS)
std::size_t FirstBytes(std::string_view text, std::size_t n)
{
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n && i < text.size(); ++i) {
        bytes |= std::size_t{static_cast<unsigned char>(text[i])} << (8 * i);
    }
    return bytes;
}

// The shard of the length, one of two buckets by the first byte.
std::size_t WeakFastHash(std::string_view text)
{
    return (text.size() % 64) << (sizeof(std::size_t) * 8 - 6) | (FirstBytes(text, 1) & 1);
}

// The first two bytes and the length.
std::size_t WeakKeyedHash(std::string_view text)
{
    return FirstBytes(text, 2) ^ text.size() * 0x9e37u;
}
#endif

} // namespace

#if defined(LQ_FUZZ_COLLISIONS)
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Lq_TokenRegistry_TestAccess::SetHashes(WeakFastHash, WeakKeyedHash);
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    Slots slots;
    std::set<std::string> counted; // texts this input interned as counted

    while (!input.Empty()) {
        const std::size_t a = input.Below(NumSlots);
        switch (input.Below(10)) {
        case 0: { // intern all of the bytes
            std::string text = input.Bytes(MaxTextSize);
            counted.insert(text);
            slots.Set(a, LqToken(std::string_view(text)), text);
            break;
        }
        case 1: { // intern the bytes as a C string: up to the first NUL
            const std::string bytes = input.Bytes(MaxTextSize);
            std::string text(bytes.c_str());
            counted.insert(text);
            slots.Set(a, LqToken(bytes.c_str()), text);
            break;
        }
        case 2: { // intern a short text as immortal
            std::string text = input.Bytes(MaxImmortalSize);
            if (!text.empty()) {
                ImmortalTexts().insert(text);
            }
            slots.Set(a, LqToken(std::string_view(text), LqToken::Immortal), text);
            FUZZ_CHECK(Access::TagBits(slots.tokens[a]) == 0);
            break;
        }
        case 3: { // copy
            const std::size_t b = input.Below(NumSlots);
            slots.Set(b, LqToken(slots.tokens[a]), slots.texts[a].value_or(std::string()));
            break;
        }
        case 4: { // copy assignment, self-assignment included
            const std::size_t b = input.Below(NumSlots);
            slots.tokens[b] = slots.tokens[a];
            slots.texts[b] = slots.texts[a];
            slots.Check(b);
            break;
        }
        case 5: { // move
            const std::size_t b = input.Below(NumSlots);
            if (a != b) {
                slots.tokens[b] = std::move(slots.tokens[a]);
                slots.texts[b] = std::move(slots.texts[a]);
                slots.texts[a].reset();
                FUZZ_CHECK(slots.tokens[a].IsEmpty());
                slots.Check(b);
            }
            break;
        }
        case 6: // release
            slots.tokens[a] = LqToken();
            slots.texts[a].reset();
            break;
        case 7: { // equality and hash follow the texts
            const std::size_t b = input.Below(NumSlots);
            const bool sameText = slots.texts[a] == slots.texts[b];
            FUZZ_CHECK((slots.tokens[a] == slots.tokens[b]) == sameText);
            FUZZ_CHECK((slots.tokens[a] != slots.tokens[b]) == !sameText);
            if (sameText) {
                FUZZ_CHECK(std::hash<LqToken>()(slots.tokens[a]) ==
                           std::hash<LqToken>()(slots.tokens[b]));
            }
            break;
        }
        case 8: { // look-up finds what a slot holds, and creates nothing
            const std::string text = input.Bytes(MaxTextSize);
            const LqToken found = LqToken::Find(text);
            for (std::size_t i = 0; i < NumSlots; ++i) {
                if (slots.texts[i] == text) {
                    FUZZ_CHECK(found == slots.tokens[i]);
                }
            }
            if (!found.IsEmpty()) {
                FUZZ_CHECK(found.GetString() == text);
            }
            break;
        }
        default:
            CheckCounts(slots);
            break;
        }
    }
    CheckCounts(slots);
    for (std::size_t i = 0; i < NumSlots; ++i) {
        slots.Check(i);
    }

    // With every handle of this input gone, its counted records are too,
    // unless their texts were made immortal, now or by an earlier input.
    slots = Slots();
    for (const std::string& text : counted) {
        if (!text.empty() && ImmortalTexts().count(text) == 0) {
            FUZZ_CHECK(LqToken::Find(text).IsEmpty());
        }
    }
#if defined(LQ_FUZZ_COLLISIONS)
    // Every record of the shards this input used is in the bucket of its
    // hash, and their chains hold what their sizes say.
    std::set<std::size_t> shards;
    for (const std::string& text : counted) {
        shards.insert(Lq_TokenRegistry_TestAccess::ShardOf(text));
    }
    for (std::size_t shard : shards) {
        FUZZ_CHECK(Lq_TokenRegistry_TestAccess::State(shard).consistent);
    }
#endif
    return 0;
}

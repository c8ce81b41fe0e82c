// The handles' family: copying and releasing tokens beside shared_ptr,
// boost::flyweight, a raw pointer and replicas of the token's own copy and
// release (replicaToken.h); comparing two handles; reaching the text and its
// length; and the copy that makes a record immortal.

#include "foundation/testenv/bench/benchFamilies.h"
#include "foundation/testenv/replicaToken.h"
#include "foundation/testenv/tokenTestAccess.h"
#include "foundation/token.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace lqbench {
namespace {

using Access = LqToken_TestAccess;
using SharedText = std::shared_ptr<const std::string>;
using RawText = const std::string*;

// The two operands of a comparison row, held side by side in one record. Records reach the rows as
// void*, so the T a group builds the pair with has to be the very Handle its row's function is
// instantiated with; As casts without a check.
template <class T>
struct Pair {
    T lhs;
    T rhs;
};

// The copy's constructor and its destructor at the end of the loop body are the copy and the
// release being timed. The source outlives the loop, so a release here never gives up the last
// reference and no row pays for destroying a text. For RawText there is nothing to release, which
// makes it the floor for the other handles.
template <class Handle>
void CopyRelease(void* record, std::size_t iterations, int)
{
    const Handle& source = As<Handle>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        Handle copy(source);
        benchmark::DoNotOptimize(copy);
    }
}

// What == does depends on Handle: shared_ptr and the raw pointer compare addresses, while
// std::string compares length and characters. The groups therefore have to build pairs that are
// equal in the sense of their own type.
template <class Handle>
void CompareEqual(void* record, std::size_t iterations, int)
{
    const Pair<Handle>& pair = As<Pair<Handle>>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        bool equal = pair.lhs == pair.rhs;
        benchmark::DoNotOptimize(equal);
    }
}

// Instantiated for LqToken and std::string_view, so that the token's order is timed by the same
// loop as the plain comparison of characters.
template <class Handle>
void CompareLess(void* record, std::size_t iterations, int)
{
    const Pair<Handle>& pair = As<Pair<Handle>>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        bool less = pair.lhs < pair.rhs;
        benchmark::DoNotOptimize(less);
    }
}

// The text of a literal, through LQ_TOKEN: a load after the first use.
void LiteralToken(void*, std::size_t iterations, int)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        LqToken token = LQ_TOKEN("benchLqFoundation.literal");
        benchmark::DoNotOptimize(token);
    }
}

// The same token held in a variable, copied.
void CopyHeldToken(void* record, std::size_t iterations, int)
{
    // The group fills this record with the same literal that LiteralToken uses, so the two rows
    // differ only in where the handle is copied from.
    const LqToken& held = As<LqToken>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        LqToken token = held;
        benchmark::DoNotOptimize(token);
    }
}

// The literal's token looked up in the registry on every call.
void InternLiteral(void*, std::size_t iterations, int)
{
    // The tokens that LiteralGroup keeps for its copy rows hold this same text until the end of
    // the run. Each call therefore finds an existing record, and the destructor never removes it:
    // this is a row of hits, not of insertions.
    for (std::size_t i = 0; i < iterations; ++i) {
        LqToken token("benchLqFoundation.literal");
        benchmark::DoNotOptimize(token);
    }
}

// The registry's statistics, and its size, read with the group's texts held.
void ReadStatistics(void*, std::size_t iterations, int)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        LqTokenRegistryStatistics statistics = LqToken::GetRegistryStatistics();
        benchmark::DoNotOptimize(statistics);
    }
}

// The record is ignored, here and in ReadStatistics: what is measured is the registry as a whole,
// which the group enlarges by holding its texts.
void ReadSize(void*, std::size_t iterations, int)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        std::size_t size = LqToken::GetRegistrySize();
        benchmark::DoNotOptimize(size);
    }
}

// One overload for each handle, so that AccessText can be a single loop for all of them. A new
// handle type in the text group needs its overload here and one of LengthOf for the length group.
// FlyweightUntracked has neither, as no row reads text through it.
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

// The std::string cases read a stored size and do not scan the characters; the scan is the
// separate row StrlenOfText.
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

// Only the pointer is handed to DoNotOptimize and no character is read, so the row times the way
// from the handle to the text and not the memory of the text itself.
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
    // Runs on the same records as AccessLength<LqToken>, so the difference between the two rows
    // comes from how the length is obtained.
    const LqToken& token = As<LqToken>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        std::size_t length = std::strlen(token.GetText());
        benchmark::DoNotOptimize(length);
    }
}

// A copy that takes a record's count to the immortal threshold, which calls
// into the library once; the record is made counted again for the next
// iteration (a few stores, the same in the row below). The record is left as
// it was found.
template <std::uint32_t CountBefore>
void CopyNearThreshold(void* record, std::size_t iterations, int)
{
    // The count is overwritten with plain values, so the source has to be the only handle on its
    // record and no other thread may use it. ThresholdGroup ensures the first by giving each
    // record a text of its own.
    const LqToken& source = As<LqToken>(record);
    Access::Rep* const rep = Access::GetRep(source);
    for (std::size_t i = 0; i < iterations; ++i) {
        // Both fields are set again in every iteration because the copy changes them: without
        // this, only the first copy would meet the threshold, and later ones would find a record
        // that is already immortal.
        Access::SetCount(rep, CountBefore);
        Access::SetCounted(rep, true);
        LqToken copy(source);
        benchmark::DoNotOptimize(copy);
        Access::Detach(copy);
    }
    // One reference remains, that of the source in theKept, so the count goes back to 1 and the
    // source's own release at the end of the run finds what it expects.
    Access::SetCount(rep, 1);
    Access::SetCounted(rep, true);
}

// Used for every kind of handle in the copy, text and length rows, so that they work on equal
// texts. Tokens made for the same r share one registry record, which is how the replicas come to
// sit on the counted rows' records.
std::string CopyText(int r)
{
    return "benchLqFoundation.copy." + std::to_string(r);
}

// Sources of the copy, access and equality rows: kRecordsPerRow of each.
struct Sources {
    std::vector<void*> counted = Records<LqToken>([](int r) { return LqToken(CopyText(r)); });
    // These have texts of their own. With CopyText's they would be the counted rows' records, and
    // making those immortal would leave the counted rows with nothing to count.
    std::vector<void*> immortal = Records<LqToken>([](int r) {
        return LqToken("benchLqFoundation.immortal." + std::to_string(r), LqToken::Immortal);
    });
    std::vector<void*> shared =
        Records<SharedText>([](int r) { return std::make_shared<const std::string>(CopyText(r)); });
    // Made exactly as the row above but with separate strings and control blocks, so a difference
    // between the two rows shows the noise of the measurement and not a property of the handle.
    std::vector<void*> sharedTwin =
        Records<SharedText>([](int r) { return std::make_shared<const std::string>(CopyText(r)); });
    std::vector<void*> flyweight =
        Records<FlyweightCounted>([](int r) { return FlyweightCounted(CopyText(r)); });
    std::vector<void*> untracked =
        Records<FlyweightUntracked>([](int r) { return FlyweightUntracked(CopyText(r)); });
    // The string is kept first and the pointer to it after, since make(r) runs before Keep stores
    // its result. theKept is destroyed in reverse order, so the pointer goes before its string;
    // the pointer itself owns nothing.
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

// The sources, made with the family's first groups and kept to the end.
const Sources& TheSources()
{
    // Holds only addresses. The objects belong to theKept, which the run empties before static
    // destruction, so nothing may follow these pointers after that point. CopyGroups and
    // AccessGroups share this one object and hence the same records.
    static const Sources sources;
    return sources;
}

// Control, twin and ratios refer to rows by these names, so a row and every mention of it have to
// use the same one.
const char* const kCounted = "counted token";
const char* const kImmortal = "immortal token";
const char* const kShared = "shared_ptr<const string>";
const char* const kSharedTwin = "shared_ptr<const string> (twin)";
const char* const kRaw = "raw pointer";
const char* const kRawTwin = "raw pointer (twin)";
const char* const kReplica = "replica of the token";
const char* const kPrefetchRelease = "replica, prefetchw in release";
const char* const kPrefetchBoth = "replica, prefetchw in both";
const char* const kSingleRmw = "replica, one-RMW release";

// Builds the same rows for each thread count; only the title, the thread count and the targets
// vary. The vectors of addresses are copied into the rows, so all the groups work on the same
// objects.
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
    // The rows and, further down, their ratios depend on the same condition, because a ratio names
    // rows that have to be in the group.
    if (kHasPrefetchw) {
        group.rows.push_back({kPrefetchRelease, CopyRelease<ReplicaToken<Variant::PrefetchRelease>>,
                              s.prefetchRelease});
        group.rows.push_back(
            {kPrefetchBoth, CopyRelease<ReplicaToken<Variant::PrefetchBoth>>, s.prefetchBoth});
    }
    group.control = kShared;
    group.twin = kSharedTwin;
    // Of the counts in kThreadCounts, 4 and 8 are held to the contended targets. The group with 2
    // threads is measured and its ratios are given, but without a bound.
    const bool contended = threads >= 4;
    // A ratio is the first row's time over the second's, and its target is a lower bound. With
    // shared_ptr at 10 ns and the token at 6 ns it is 10 / 6 = 1.67, just the 1 / 0.6 asked of one
    // thread; at 4 and 8 threads 1 / 0.7 = 1.43 is enough. A target of 0 demands nothing.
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

BenchGroup EqualityGroup()
{
    constexpr char kText[] = "benchLqFoundation.eq";
    static_assert(sizeof(kText) - 1 == 20, "20 characters: beyond std::string's own buffer");
    // Calls make twice per pair and takes the pair's type from what it returns. That type has to
    // match the row's Handle: the lambda returning target, for instance, yields const
    // std::string*, which is RawText.
    auto pairs = [&](auto make) {
        using T = decltype(make());
        return Records<Pair<T>>([&](int) { return Pair<T>{make(), make()}; });
    };
    // Calling make_shared inside the lambda would give the two sides different addresses, and the
    // row would then time unequal handles. The pairs' copies keep the string alive after this
    // function returns.
    SharedText shared = std::make_shared<const std::string>(kText); // copied into every pair
    // Owned by theKept and not by this function, because the pairs hold bare pointers that are
    // followed by no count and used long after the group is built.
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
    // The raw pointer's 0.5 lets the token take twice its time: 1 ns against 2 ns gives 0.5. The
    // string's 4.0 asks the opposite, that the token take at most a quarter: 4 ns against 1 ns.
    group.ratios = {
        {kRaw, kToken, 0.5, "token <= 2x"},
        {"std::string, 20 characters", kToken, 4.0, "token <= 0.25x"},
        {kFlyweight, kToken, 0, ""},
        {kShared, kToken, 0, ""},
    };
    return group;
}

// The order by text: two handles on one record (no text read) and on
// records of two texts that share their first 19 characters, beside
// std::string_view's comparison of the same texts.
BenchGroup OrderGroup()
{
    constexpr char kA[] = "benchLqFoundation.oa";
    constexpr char kB[] = "benchLqFoundation.ob";
    // Two makers, so that the sides can hold different texts. Both have to return the same type,
    // since the pair's type is taken from makeA alone.
    auto pairs = [&](auto makeA, auto makeB) {
        using T = decltype(makeA());
        return Records<Pair<T>>([&](int) { return Pair<T>{makeA(), makeB()}; });
    };
    BenchGroup group;
    group.family = "order";
    group.title = "order by text (operator<), 1 thread";
    const char* const kSame = "token <, one record";
    const char* const kDifferent = "token <, two texts";
    const char* const kView = "string_view <, two texts";
    const char* const kViewTwin = "string_view <, two texts (twin)";
    // A string_view owns no characters, so each one is made over a string given to Keep; a view of
    // a temporary would dangle once the pair was built. Every call keeps a new string, so the two
    // sides never share storage.
    group.rows = {
        {kSame, CompareLess<LqToken>,
         pairs([&] { return LqToken(kA); }, [&] { return LqToken(kA); })},
        {kDifferent, CompareLess<LqToken>,
         pairs([&] { return LqToken(kA); }, [&] { return LqToken(kB); })},
        {kView, CompareLess<std::string_view>,
         pairs([&] { return std::string_view(*Keep<std::string>(kA)); },
               [&] { return std::string_view(*Keep<std::string>(kB)); })},
        {kViewTwin, CompareLess<std::string_view>,
         pairs([&] { return std::string_view(*Keep<std::string>(kA)); },
               [&] { return std::string_view(*Keep<std::string>(kB)); })},
    };
    group.control = kView;
    group.twin = kViewTwin;
    group.ratios = {
        {kView, kDifferent, 0, ""},
        {kView, kSame, 0, ""},
    };
    return group;
}

// LQ_TOKEN against copying a token held in a variable, and against
// interning the literal on every call.
BenchGroup LiteralGroup()
{
    const char* const kLiteral = "LQ_TOKEN";
    const char* const kHeld = "copy of a held token";
    const char* const kHeldTwin = "copy of a held token (twin)";
    const char* const kInterned = "LqToken(literal)";
    // Besides feeding the copy rows, these tokens keep the literal's record in the registry for
    // the rest of the run.
    auto held = [] {
        return Records<LqToken>([](int) { return LqToken("benchLqFoundation.literal"); });
    };
    BenchGroup group;
    group.family = "literal";
    group.title = "a token for a literal, 1 thread";
    // LiteralToken and InternLiteral need no record and ignore the argument; the list with one
    // null pointer only stands in the place of their record.
    group.rows = {
        {kLiteral, LiteralToken, {nullptr}},
        {kHeld, CopyHeldToken, held()},
        {kHeldTwin, CopyHeldToken, held()},
        {kInterned, InternLiteral, {nullptr}},
    };
    group.control = kHeld;
    group.twin = kHeldTwin;
    // The copy's time over the macro's: a copy of 2 ns allows LQ_TOKEN 3 ns, 2 / 3 = 1 / 1.5.
    group.ratios = {
        {kHeld, kLiteral, 1 / 1.5, "LQ_TOKEN <= 1.5x a copy"},
        {kInterned, kLiteral, 0, ""},
    };
    return group;
}

// GetRegistryStatistics, which looks at every record, against
// GetRegistrySize, which takes the same 64 locks and reads a count each.
BenchGroup StatisticsGroup()
{
    constexpr std::size_t kHeldTexts = 10000;
    const char* const kStatistics = "GetRegistryStatistics";
    const char* const kSize = "GetRegistrySize";
    const char* const kSizeTwin = "GetRegistrySize (twin)";
    // Given to Keep, so the 10000 tokens stay in the registry until the run ends and not merely
    // for this group; whatever runs later works with a registry larger by that much.
    auto* const held = Keep<std::vector<LqToken>>();
    for (std::size_t i = 0; i < kHeldTexts; ++i) {
        held->emplace_back("benchLqFoundation.statistics." + std::to_string(i));
    }
    BenchGroup group;
    group.family = "statistics";
    group.title = "registry statistics, 1 thread, 10000 texts held besides the others' records";
    // The address of the vector is passed only to give the rows a record. Its effect comes through
    // the registry, which holds the texts whether or not a row looks at the vector.
    group.rows = {
        {kStatistics, ReadStatistics, {held}},
        {kSize, ReadSize, {held}},
        {kSizeTwin, ReadSize, {held}},
    };
    group.control = kSize;
    group.twin = kSizeTwin;
    group.ratios = {
        {kStatistics, kSize, 0, ""},
    };
    return group;
}

BenchGroup TextGroup(const Sources& s)
{
    BenchGroup group;
    group.family = "text";
    group.title = "access to the text as a C string, 1 thread";
    // The names are written out again in the control, the twin and the ratios below, so a change
    // to one has to be made in all of them.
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
    // The first two rows read the same tokens, so their ratio sets the stored length against a
    // scan for the terminating null.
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

BenchGroup ThresholdGroup()
{
    // The name keeps the rows' texts apart: three rows of kRecordsPerRow tokens are 12 records
    // with one handle each. CopyNearThreshold relies on that when it overwrites the count and
    // finally sets it to 1.
    auto tokens = [](const char* name) {
        return Records<LqToken>([&](int r) {
            return LqToken(std::string("benchLqFoundation.threshold.") + name + "." +
                           std::to_string(r));
        });
    };
    BenchGroup group;
    group.family = "threshold";
    group.title = "a copy that makes its record immortal, 1 thread";
    // The rows below start two under the threshold, so the one reference a copy adds still leaves
    // the count short of it. They perform the same stores as the first row, which leaves the step
    // to immortality as the difference.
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

} // namespace

std::vector<FamilyGroup> CopyGroups()
{
    std::vector<FamilyGroup> groups;
    for (int threads : kThreadCounts) {
        groups.emplace_back(CopyGroup(TheSources(), threads));
    }
    return groups;
}

// All six groups are built before the first of them runs. The 10000 texts that StatisticsGroup
// holds are therefore already in the registry while the equality, order and literal rows are
// timed, although those come earlier in the list.
std::vector<FamilyGroup> AccessGroups()
{
    std::vector<FamilyGroup> groups;
    groups.emplace_back(EqualityGroup());
    groups.emplace_back(OrderGroup());
    groups.emplace_back(LiteralGroup());
    groups.emplace_back(StatisticsGroup());
    groups.emplace_back(TextGroup(TheSources()));
    groups.emplace_back(LengthGroup(TheSources()));
    return groups;
}

// Needs nothing from TheSources: its records have texts of their own, so pushing them to the
// threshold leaves the records of the copy and access rows untouched.
std::vector<FamilyGroup> ThresholdGroups()
{
    std::vector<FamilyGroup> groups;
    groups.emplace_back(ThresholdGroup());
    return groups;
}

} // namespace lqbench

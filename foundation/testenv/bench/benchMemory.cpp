// The memory's family: the heap that each interned text costs, the token's
// registry beside Abseil's node_hash_set<std::string> (its elements stay
// where they are, as records do), its flat_hash_set<std::string> (which
// moves them) and std::unordered_set<std::string>, for N texts of L random
// printable bytes, all held; and what the registry keeps once they are
// released.
//
// Each case runs in a fresh process (this program again, with
// --memory-case, and glibc's thread cache of freed blocks off), so that
// nothing else the run holds shares the heap or the registry: the child
// makes its texts, reads glibc's mallinfo2 (the bytes malloc has handed out), interns them into the
// container, reads it again, and prints the difference per text. The handles' own words are
// reserved before the first reading, so they are left out. For the token the child then releases
// every handle and reads the heap again (what the registry kept), and once more after interning and
// releasing 100,000 other texts one at a time (which sweeps every shard many times over).

#include "foundation/testenv/bench/benchFamilies.h"
#include "foundation/testenv/tokenTestAccess.h"
#include "foundation/token.h"

#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_set.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lqbench {
namespace {

constexpr std::size_t kCounts[] = {10000, 100000, 1000000, 4000000};
constexpr std::size_t kLengths[] = {8, 24, 64};
constexpr const char* kKinds[] = {"token", "node", "flat", "unordered"};
constexpr std::size_t kChurnTexts = 100000;

// What malloc has handed out and not had back: its arenas' chunks and the
// blocks it maps on their own (large tables).
long long HeapInUse()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks) + static_cast<long long>(info.hblkhd);
#else
    return -1;
#endif
}

// count distinct texts of `length` random printable bytes (seeded by the
// case, so that every kind gets the same texts); the tag byte keeps them
// apart from the churn's.
std::vector<std::string> RandomTexts(std::size_t count, std::size_t length, char tag)
{
    std::mt19937_64 random(count * 1000 + length);
    std::uniform_int_distribution<int> printable('!', '~');
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string text(length, ' ');
        for (char& c : text) {
            c = static_cast<char>(printable(random));
        }
        text[0] = tag;
        texts.push_back(std::move(text));
    }
    return texts;
}

template <class Set>
double SetBytesPerText(const std::vector<std::string>& texts)
{
    Set set;
    const long long before = HeapInUse();
    for (const std::string& text : texts) {
        set.insert(text);
    }
    const long long after = HeapInUse();
    return static_cast<double>(after - before) / static_cast<double>(set.size());
}

} // namespace

int MemoryCaseMain(const std::string& memoryCase)
{
    char kind[16] = {};
    std::size_t count = 0;
    std::size_t length = 0;
    if (std::sscanf(memoryCase.c_str(), "%15[a-z]:%zu:%zu", kind, &count, &length) != 3 ||
        count == 0 || length < 2) {
        std::fprintf(stderr, "benchLqFoundation: --memory-case=KIND:COUNT:LENGTH\n");
        return 2;
    }
    const std::vector<std::string> texts = RandomTexts(count, length, 'a');
    if (std::strcmp(kind, "node") == 0) {
        std::printf("%.3f\n", SetBytesPerText<absl::node_hash_set<std::string>>(texts));
    } else if (std::strcmp(kind, "flat") == 0) {
        std::printf("%.3f\n", SetBytesPerText<absl::flat_hash_set<std::string>>(texts));
    } else if (std::strcmp(kind, "unordered") == 0) {
        std::printf("%.3f\n", SetBytesPerText<std::unordered_set<std::string>>(texts));
    } else if (std::strcmp(kind, "token") == 0) {
        const std::vector<std::string> churn = RandomTexts(kChurnTexts, length, 'b');
        std::vector<LqToken> held;
        held.reserve(texts.size());
        const long long before = HeapInUse();
        for (const std::string& text : texts) {
            held.emplace_back(text);
        }
        const long long after = HeapInUse();
        const std::size_t records = LqToken::GetRegistrySize();
        held.clear(); // keeps its storage
        const long long released = HeapInUse();
        for (const std::string& text : churn) {
            const LqToken passing(text);
        }
        const long long churned = HeapInUse();
        std::printf("%.3f %lld %lld\n",
                    static_cast<double>(after - before) / static_cast<double>(records),
                    released - before, churned - before);
    } else {
        std::fprintf(stderr, "benchLqFoundation: no memory case of kind %s\n", kind);
        return 2;
    }
    return 0;
}

namespace {

std::string theMemory = "null";

// Runs one case in a child process and returns what it printed.
std::string RunCase(const char* kind, std::size_t count, std::size_t length)
{
    // The shell that popen starts would be /proc/self/exe for itself.
    char self[4096];
    const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
    if (size <= 0) {
        return "";
    }
    self[size] = '\0';
    // Without glibc's per-thread cache of freed blocks, which mallinfo2
    // counts as handed out: a block a container freed (an index outgrown, a
    // slab given back) then counts as free, for every container alike.
    const std::string command = "GLIBC_TUNABLES=glibc.malloc.tcache_count=0 '" + std::string(self) +
                                "' --memory-case=" + std::string(kind) + ":" +
                                std::to_string(count) + ":" + std::to_string(length);
    std::FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) {
        return "";
    }
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, child) != nullptr) {
        out += buffer;
    }
    const int status = pclose(child);
    return status == 0 ? out : "";
}

} // namespace

bool MemoryWanted(const std::string& filter)
{
    return filter.empty() || std::string("memory").find(filter) != std::string::npos ||
           filter.find("memory") != std::string::npos;
}

std::vector<FamilyGroup> MemoryGroups()
{
    return {};
}

// The layout's least for a text of `length` bytes: the record and the
// heap block of its text where the text does not fit the record's string
// (glibc's block: what it can use plus its size word), nothing for an index
// or a slab.
double LeastBytes(std::size_t length)
{
    double bytes = static_cast<double>(sizeof(LqToken_TestAccess::Rep));
#if defined(__GLIBC__)
    if (length > std::string().capacity()) {
        void* const block = std::malloc(length + 1);
        bytes += static_cast<double>(malloc_usable_size(block) + sizeof(std::size_t));
        std::free(block);
    }
#endif
    return bytes;
}

void MeasureMemory()
{
    std::printf("\nBytes of heap per text held, each case in a fresh process (mallinfo2, "
                "glibc's thread cache off; the handles' own words left out); least: the "
                "record (%zu bytes) and its text's heap block:\n",
                sizeof(LqToken_TestAccess::Rep));
    std::printf("  %9s %4s %10s %10s %10s %10s %8s %8s   %s\n", "N", "L", "token", "node_hash",
                "flat_hash", "unordered", "least", "tok/lst",
                "token's registry after the release, after a churn");
    std::string json = "{\"recordBytes\": " + std::to_string(sizeof(LqToken_TestAccess::Rep)) +
                       ", \"stringBytes\": " + std::to_string(sizeof(std::string)) +
                       ", \"cells\": [";
    bool first = true;
    int belowNode = 0;
    int nearLeast = 0;
    int nearLeastCells = 0;
    int cells = 0;
    long long mostKept = 0;
    for (const std::size_t count : kCounts) {
        for (const std::size_t length : kLengths) {
            double bytes[4] = {};
            long long released = -1;
            long long churned = -1;
            for (int k = 0; k < 4; ++k) {
                const std::string out = RunCase(kKinds[k], count, length);
                if (k == 0) {
                    std::sscanf(out.c_str(), "%lf %lld %lld", &bytes[k], &released, &churned);
                } else {
                    std::sscanf(out.c_str(), "%lf", &bytes[k]);
                }
            }
            const double least = LeastBytes(length);
            ++cells;
            belowNode += bytes[0] <= bytes[1] ? 1 : 0;
            if (count >= 100000) {
                ++nearLeastCells;
                nearLeast += bytes[0] <= 1.1 * least ? 1 : 0;
            }
            mostKept = std::max({mostKept, released, churned});
            std::printf("  %9zu %4zu %10.1f %10.1f %10.1f %10.1f %8.1f %8.3f   %lld B, %lld B\n",
                        count, length, bytes[0], bytes[1], bytes[2], bytes[3], least,
                        bytes[0] / least, released, churned);
            std::fflush(stdout);
            char cell[448];
            std::snprintf(cell, sizeof cell,
                          "%s{\"texts\": %zu, \"length\": %zu, \"token\": %.3f, \"node\": %.3f, "
                          "\"flat\": %.3f, \"unordered\": %.3f, \"least\": %.1f, "
                          "\"tokenReleased\": %lld, \"tokenChurned\": %lld}",
                          first ? "" : ", ", count, length, bytes[0], bytes[1], bytes[2], bytes[3],
                          least, released, churned);
            json += cell;
            first = false;
        }
    }
    std::printf("  %-4s token <= node_hash_set: %d of %d cells\n",
                belowNode == cells ? "met" : "NOT", belowNode, cells);
    std::printf("  %-4s token <= 1.1 x least for N >= 100000: %d of %d cells\n",
                nearLeast == nearLeastCells ? "met" : "NOT", nearLeast, nearLeastCells);
    std::printf("  %-4s registry after the release and after a churn <= 16 KB: at most %lld B\n",
                mostKept <= 16LL * 1024 ? "met" : "NOT", mostKept);
    theMemory = json + "]}";
}

std::string MemoryJson()
{
    return theMemory;
}

} // namespace lqbench

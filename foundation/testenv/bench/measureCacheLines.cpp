// The cache lines that interning touches on a stream of texts, counted by
// a cache simulator: run under Valgrind's cachegrind, twice, with and
// without the measured operations, and the difference of the first-level
// data misses divided by the operations is the lines each brought in.
//
//   valgrind --tool=cachegrind --cache-sim=yes measureCacheLines
//       hit|miss OPERATIONS [TEXT_BYTES]
//
// The registry holds 5,000 texts of 4-24 random printable bytes (or of
// TEXT_BYTES bytes each), as the stream rows of make bench do. "hit" interns
// and releases the next held text, OPERATIONS times; "miss" the next of
// OPERATIONS fresh texts, each interned and released once. A run with 0
// operations makes the same texts and holds the same tokens, so that the
// difference is the operations' own (LQ_CACHE_LINES_BASELINE set: the
// baseline). measureCacheLines.sh runs the pairs and prints the figures.

#include "foundation/token.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kHeld = 5000;

std::vector<std::string> Texts(std::size_t count, std::size_t fixedBytes, std::mt19937_64& rng)
{
    std::uniform_int_distribution<int> length(4, 24);
    std::uniform_int_distribution<int> printable(0x21, 0x7e);
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string text(fixedBytes ? fixedBytes : static_cast<std::size_t>(length(rng)), ' ');
        for (char& c : text) {
            c = static_cast<char>(printable(rng));
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s hit|miss OPERATIONS [TEXT_BYTES]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const auto operations = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
    const std::size_t fixedBytes =
        argc > 3 ? static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10)) : 0;
    if (mode != "hit" && mode != "miss") {
        std::fprintf(stderr, "%s: the mode is hit or miss\n", argv[0]);
        return 2;
    }

    std::mt19937_64 rng(1);
    const std::vector<std::string> heldTexts = Texts(kHeld, fixedBytes, rng);
    std::vector<LqToken> held;
    held.reserve(kHeld);
    for (const std::string& text : heldTexts) {
        held.emplace_back(text);
    }
    // The fresh texts are made in both runs of a pair; only one interns.
    const std::size_t fresh = mode == "miss" ? (operations ? operations : 0) : 0;
    std::vector<std::string> freshTexts = Texts(fresh, fixedBytes, rng);
    std::size_t kept = 0;
    const bool measured = std::getenv("LQ_CACHE_LINES_BASELINE") == nullptr;
    if (measured) {
        for (std::size_t i = 0; i < operations; ++i) {
            const std::string& text = mode == "hit" ? heldTexts[i % kHeld] : freshTexts[i];
            const LqToken token(text);
            kept += token.GetString().size();
        }
    }
    std::printf("%s: %zu operations%s, %zu bytes seen\n", mode.c_str(), operations,
                measured ? "" : " (baseline)", kept);
    return 0;
}

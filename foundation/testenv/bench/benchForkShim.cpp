// The library that benchForkHost loads and unloads: it links the foundation
// library, so that loading it brings the foundation (and its fork handlers)
// into the host and unloading it takes them out again, and it gives the host
// tokens to hold, as a host that uses the library holds them.

#include "foundation/token.h"

#include <cstdio>
#include <vector>

// Interns count texts and returns the handles, held until LqBenchForkRelease.
extern "C" __attribute__((visibility("default"))) void* LqBenchForkHold(int count)
{
    auto* tokens = new std::vector<LqToken>;
    for (int i = 0; i < count; ++i) {
        // snprintf rather than std::to_string, whose digit table is a unique
        // symbol that would keep this library loaded.
        char text[48];
        std::snprintf(text, sizeof text, "benchForkHost.held.%d", i);
        tokens->emplace_back(text);
    }
    return tokens;
}

extern "C" __attribute__((visibility("default"))) void LqBenchForkRelease(void* tokens)
{
    delete static_cast<std::vector<LqToken>*>(tokens);
}

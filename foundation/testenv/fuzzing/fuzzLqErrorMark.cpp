// Fuzzes error marks around posted reports: marks set and ended in nested
// order, warnings, errors and failed verifications with fuzzed messages on
// this thread, and errors on another thread. A mark is clean exactly when
// no error was posted on its thread while it was set.
//
// The reports' contexts are hidden (recorded as usual, not printed), so the
// fuzzer spends its time on the bookkeeping rather than on writing lines.

#include "foundation/testenv/fuzzing/fuzzInput.h"

#include "foundation/diagnostic.h"
#include "foundation/errorMark.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t MaxMarks = 8;
constexpr std::size_t MaxMessageSize = 32;

const LqCallContext hiddenContext{__FILE__, "LLVMFuzzerTestOneInput", __LINE__,
                                  "int LLVMFuzzerTestOneInput(const uint8_t *, size_t)", true};

struct ModelMark {
    std::unique_ptr<LqErrorMark> mark;
    bool clean = true;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    std::vector<ModelMark> marks; // innermost last

    auto postedError = [&marks] {
        for (ModelMark& m : marks) {
            m.clean = false;
        }
    };

    while (!input.Empty()) {
        switch (input.Below(8)) {
        case 0:
            if (marks.size() < MaxMarks) {
                marks.push_back({std::make_unique<LqErrorMark>(), true});
            }
            break;
        case 1:
            if (!marks.empty()) {
                marks.pop_back();
            }
            break;
        case 2: {
            const std::string message = input.Bytes(MaxMessageSize);
            Lq_PostWarningHelper(hiddenContext, "%s", message.c_str());
            break;
        }
        case 3: {
            const std::string message = input.Bytes(MaxMessageSize);
            Lq_PostErrorHelper(hiddenContext, "%s", message.c_str());
            postedError();
            break;
        }
        case 4: {
            const std::string message = input.Bytes(MaxMessageSize);
            const bool holds = input.Byte() % 2 == 0;
            if (!Lq_Verify(holds, hiddenContext, "holds", message.c_str())) {
                postedError();
            }
            break;
        }
        case 5: {
            // Another thread's errors, even under marks of its own, are not
            // this thread's.
            bool otherClean = true;
            std::thread([&otherClean] {
                LqErrorMark other;
                Lq_PostErrorHelper(hiddenContext, "on another thread");
                otherClean = other.IsClean();
            }).join();
            FUZZ_CHECK(!otherClean);
            break;
        }
        default:
            for (const ModelMark& m : marks) {
                FUZZ_CHECK(m.mark->IsClean() == m.clean);
            }
            break;
        }
    }
    for (const ModelMark& m : marks) {
        FUZZ_CHECK(m.mark->IsClean() == m.clean);
    }
    return 0;
}

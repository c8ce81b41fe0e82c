// The static data's family: LqStaticData's Get() after publication beside a
// function-local static and a plain acquire load of a published pointer.

#include "foundation/staticData.h"
#include "foundation/testenv/bench/benchFamilies.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace lqbench {
namespace {

// A process-wide object whose constructor is not constant, so that a
// function-local static of it keeps its guard.
struct BenchInstance {
    BenchInstance() : values(8, 1) {}
    std::vector<int> values;
};

LqStaticData<BenchInstance> theStaticData;

BenchInstance& GetFunctionLocalStatic()
{
    static BenchInstance instance;
    return instance;
}

void StaticDataGet(void*, std::size_t iterations, int)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        BenchInstance* instance = theStaticData.Get();
        benchmark::DoNotOptimize(instance);
    }
}

void FunctionLocalStatic(void*, std::size_t iterations, int)
{
    for (std::size_t i = 0; i < iterations; ++i) {
        BenchInstance* instance = &GetFunctionLocalStatic();
        benchmark::DoNotOptimize(instance);
    }
}

// A published instance read with a plain acquire load.
void AtomicLoad(void* record, std::size_t iterations, int)
{
    const auto& published = As<std::atomic<BenchInstance*>>(record);
    for (std::size_t i = 0; i < iterations; ++i) {
        BenchInstance* instance = published.load(std::memory_order_acquire);
        benchmark::DoNotOptimize(instance);
    }
}

BenchGroup StaticDataGroup()
{
    auto published = [] {
        return Records<std::atomic<BenchInstance*>>([](int) { return new BenchInstance; });
    };
    BenchGroup group;
    group.family = "staticData";
    group.title = "LqStaticData access after publication, 1 thread";
    group.rows = {
        {"LqStaticData Get()", StaticDataGet, {nullptr}},
        {"function-local static", FunctionLocalStatic, {nullptr}},
        {"atomic acquire load", AtomicLoad, published()},
        {"atomic acquire load (twin)", AtomicLoad, published()},
    };
    group.control = "atomic acquire load";
    group.twin = "atomic acquire load (twin)";
    group.ratios = {
        {"function-local static", "LqStaticData Get()", 1 / 1.5, "holder <= 1.5x"},
        {"atomic acquire load", "LqStaticData Get()", 0, ""},
    };
    return group;
}

} // namespace

std::vector<FamilyGroup> StaticDataGroups()
{
    std::vector<FamilyGroup> groups;
    groups.emplace_back(StaticDataGroup());
    return groups;
}

} // namespace lqbench

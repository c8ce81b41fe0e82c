// The paired, interleaved block harness of benchHarness.h.

#include "foundation/testenv/bench/benchHarness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

namespace lqbench {

namespace {

using Clock = std::chrono::steady_clock;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A reusable barrier whose waiters spin, so that a block starts on every
// thread within a fraction of a microsecond of its release. The last thread
// to arrive runs a function before it releases the others.
class SpinBarrier {
public:
    explicit SpinBarrier(int count) : _count(count) {}

    template <class OnLast>
    void Wait(OnLast&& onLast)
    {
        // acquire: pairs with the release below, of the previous round of
        // this barrier; the generation cannot move before this thread arrives.
        const std::uint32_t generation = _generation.load(std::memory_order_acquire);
        // acq_rel: the last arrival sees what every thread did before its own
        // arrival (their blocks are over), and its reset of the count is
        // ordered before the release of the generation.
        if (_arrived.fetch_add(1, std::memory_order_acq_rel) == _count - 1) {
            // relaxed: published by the release of the generation below.
            _arrived.store(0, std::memory_order_relaxed);
            onLast();
            // release: publishes onLast's writes (the next block) and the reset.
            _generation.store(generation + 1, std::memory_order_release);
            return;
        }
        // acquire: pairs with the release of the generation above.
        for (int spins = 0; _generation.load(std::memory_order_acquire) == generation; ++spins) {
            if (spins < 20000) {
                CpuRelax();
            } else {
                // A busy shared machine: give the core up rather than spin
                // through the whole time slice of a descheduled last thread.
                std::this_thread::yield();
            }
        }
    }

private:
    const int _count;
    alignas(64) std::atomic<int> _arrived{0};
    alignas(64) std::atomic<std::uint32_t> _generation{0};
};

struct Block {
    const BenchRow* row = nullptr; // null: the team stops
    void* record = nullptr;
    std::size_t chunk = 0; // iterations between two looks at the clock
};

// Runs time-bounded blocks on a team of threads that lives as long as the
// call. Every thread runs the block's row in chunks until thread 0 (the
// calling thread) finds the block's time up and raises the stop flag; the
// block ends when its last thread arrives at the barrier. `next` is called
// there by that thread, with the block's wall time and the operations of all
// threads (negative time before the first block), and returns the next block.
//
// A thread that is preempted during a block only finishes its chunk late:
// the others go on measuring meanwhile, and a block is never made of a few
// operations and much waiting.
void RunTeam(int threads, double blockSeconds,
             const std::function<Block(double seconds, double operations)>& next)
{
    SpinBarrier barrier(threads);
    struct alignas(64) Plan {
        Block block;
        Clock::time_point start;
        Clock::time_point deadline;
        bool started = false;
    } plan;
    alignas(64) std::atomic<bool> stop{false};
    alignas(64) std::atomic<std::size_t> operations{0};
    const auto duration =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(blockSeconds));

    auto advance = [&] {
        const Clock::time_point now = Clock::now();
        const double seconds =
            plan.started ? std::chrono::duration<double>(now - plan.start).count() : -1.0;
        // relaxed: the barrier orders every thread's addition before this.
        plan.block = next(seconds, static_cast<double>(operations.load(std::memory_order_relaxed)));
        plan.started = true;
        // relaxed: published to the team by the barrier's release.
        operations.store(0, std::memory_order_relaxed);
        stop.store(false, std::memory_order_relaxed);
        plan.start = Clock::now();
        plan.deadline = plan.start + duration;
    };
    auto work = [&](int thread) {
        for (;;) {
            barrier.Wait(advance);
            const Block block = plan.block;
            if (!block.row) {
                return;
            }
            std::size_t done = 0;
            if (thread == 0) {
                do {
                    block.row->body(block.record, block.chunk, thread);
                    done += block.chunk;
                } while (Clock::now() < plan.deadline);
                // relaxed: a signal only; no data goes with it.
                stop.store(true, std::memory_order_relaxed);
            } else {
                do {
                    block.row->body(block.record, block.chunk, thread);
                    done += block.chunk;
                    // relaxed: as above.
                } while (!stop.load(std::memory_order_relaxed));
            }
            // relaxed: read after the barrier, which orders it.
            operations.fetch_add(done, std::memory_order_relaxed);
        }
    };

    std::vector<std::thread> team;
    for (int thread = 1; thread < threads; ++thread) {
        team.emplace_back(work, thread);
    }
    work(0);
    for (std::thread& member : team) {
        member.join();
    }
}

// The chunk of each row: the iterations that take a fiftieth of a block on
// one thread (the calling one, alone), found on the row's first record. The
// count grows tenfold until a run lasts a tenth of that, then the fastest of
// three runs at that count sets it, so that a preemption does not shrink it.
// Under contention a chunk takes longer; it only sets how often a thread
// looks at the clock or the stop flag.
std::vector<std::size_t> Calibrate(const BenchGroup& group, const BenchOptions& options)
{
    constexpr int kTrials = 3;
    const double chunkSeconds = options.blockSeconds / 50;
    std::vector<std::size_t> chunks;
    for (const BenchRow& row : group.rows) {
        auto time = [&](std::size_t n) {
            const Clock::time_point start = Clock::now();
            row.body(row.records[0], n, 0);
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        std::size_t n = 1;
        while (time(n) < chunkSeconds / 10 && n < (std::size_t{1} << 40)) {
            n *= 10;
        }
        double fastest = time(n);
        for (int trial = 1; trial < kTrials; ++trial) {
            fastest = std::min(fastest, time(n));
        }
        const double scaled =
            std::ceil(static_cast<double>(n) * chunkSeconds / std::max(fastest, 1e-9));
        chunks.push_back(static_cast<std::size_t>(std::max(1.0, scaled)));
    }
    return chunks;
}

std::size_t RowIndex(const BenchGroup& group, const std::string& name)
{
    for (std::size_t i = 0; i < group.rows.size(); ++i) {
        if (group.rows[i].name == name) {
            return i;
        }
    }
    throw std::invalid_argument("group '" + group.title + "' has no row '" + name + "'");
}

double Mean(const std::vector<double>& values)
{
    double sum = 0;
    for (double value : values) {
        sum += value;
    }
    return sum / static_cast<double>(values.size());
}

void WriteJsonString(std::FILE* out, const std::string& text)
{
    std::fputc('"', out);
    for (char c : text) {
        if (c == '"' || c == '\\') {
            std::fputc('\\', out);
        }
        std::fputc(c, out);
    }
    std::fputc('"', out);
}

void WriteJsonArray(std::FILE* out, const std::vector<double>& values)
{
    std::fputc('[', out);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::fprintf(out, "%s%.6g", i ? ", " : "", values[i]);
    }
    std::fputc(']', out);
}

} // namespace

BenchSpread Spread(std::vector<double> values)
{
    if (values.empty()) {
        return {NAN, NAN, NAN};
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    const double median =
        values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {median, values.front(), values.back()};
}

double Resolution(const BenchGroupResult& result)
{
    double resolution = 0;
    for (double ratio : result.control) {
        resolution = std::max(resolution, std::fabs(ratio - 1));
    }
    return resolution;
}

BenchGroupResult RunGroup(const BenchGroup& group, const BenchOptions& options)
{
    const Clock::time_point begin = Clock::now();
    BenchGroupResult result;
    result.group = &group;
    const std::size_t rows = group.rows.size();
    result.rowNs.assign(rows, {});

    std::size_t slots = 0; // blocks of each row in a round
    for (const BenchRow& row : group.rows) {
        slots = std::max(slots, row.records.size());
    }
    slots *= static_cast<std::size_t>(options.blocksPerRecord);

    const std::vector<std::size_t> chunks = Calibrate(group, options);

    // One round's schedule: a warm-up block of each row, untimed, then the
    // rows in turn, each turn in an order of its own (shuffled with a fixed
    // seed), so that no row always follows the same one: a row that leaves
    // the machine in some state (threads asleep on a mutex, a line in a far
    // cache) does not always hand it to the same neighbour.
    struct Scheduled {
        Block block;
        std::size_t row;
        std::size_t record; // index in the row's records
        bool timed;
    };
    std::vector<Scheduled> schedule;
    for (std::size_t row = 0; row < rows; ++row) {
        const BenchRow& r = group.rows[row];
        schedule.push_back({{&r, r.records[0], chunks[row]}, row, 0, false});
    }
    std::mt19937 random(12345);
    std::vector<std::size_t> order(rows);
    for (std::size_t slot = 0; slot < slots; ++slot) {
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::shuffle(order.begin(), order.end(), random);
        for (const std::size_t row : order) {
            const BenchRow& r = group.rows[row];
            const std::size_t record = slot % r.records.size();
            schedule.push_back({{&r, r.records[record], chunks[row]}, row, record, true});
        }
    }

    for (int round = 0; round < options.rounds; ++round) {
        // [row][record]: nanoseconds per operation of each of its blocks
        std::vector<std::vector<std::vector<double>>> blockNs(rows);
        for (std::size_t row = 0; row < rows; ++row) {
            blockNs[row].resize(group.rows[row].records.size());
        }
        std::size_t next = 0;
        RunTeam(group.threads, options.blockSeconds, [&](double seconds, double operations) {
            if (seconds >= 0) {
                const Scheduled& done = schedule[next - 1];
                if (done.timed) {
                    blockNs[done.row][done.record].push_back(seconds * 1e9 / operations);
                }
            }
            return next < schedule.size() ? schedule[next++].block : Block{};
        });
        for (std::size_t row = 0; row < rows; ++row) {
            std::vector<double> perRecord;
            for (const std::vector<double>& blocks : blockNs[row]) {
                if (!blocks.empty()) {
                    perRecord.push_back(Spread(blocks).median);
                }
            }
            result.rowNs[row].push_back(Mean(perRecord));
        }
    }

    for (const BenchRatio& ratio : group.ratios) {
        const std::size_t numerator = RowIndex(group, ratio.numerator);
        const std::size_t denominator = RowIndex(group, ratio.denominator);
        std::vector<double> values;
        for (std::size_t round = 0; round < result.rowNs[numerator].size(); ++round) {
            values.push_back(result.rowNs[numerator][round] / result.rowNs[denominator][round]);
        }
        result.ratios.push_back(values);
    }
    const std::size_t control = RowIndex(group, group.control);
    const std::size_t twin = RowIndex(group, group.twin);
    for (std::size_t round = 0; round < result.rowNs[twin].size(); ++round) {
        result.control.push_back(result.rowNs[twin][round] / result.rowNs[control][round]);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return result;
}

void PrintGroup(std::FILE* out, const BenchGroupResult& result)
{
    const BenchGroup& group = *result.group;
    const double resolution = Resolution(result);
    const std::string controlName = group.twin + " / " + group.control;
    std::vector<std::string> ratioNames;
    int width = static_cast<int>(controlName.size());
    for (const BenchRow& row : group.rows) {
        width = std::max(width, static_cast<int>(row.name.size()));
    }
    for (const BenchRatio& ratio : group.ratios) {
        ratioNames.push_back(ratio.numerator + " / " + ratio.denominator);
        width = std::max(width, static_cast<int>(ratioNames.back().size()));
    }

    std::fprintf(out, "\n%s  [%d thread%s, %.1f s]\n", group.title.c_str(), group.threads,
                 group.threads == 1 ? "" : "s", result.seconds);
    std::fprintf(out, "  %-*s %8s  %s\n", width, "row", "ns/op", "range over rounds");
    for (std::size_t row = 0; row < group.rows.size(); ++row) {
        const BenchSpread s = Spread(result.rowNs[row]);
        std::fprintf(out, "  %-*s %8.3f  %.3f-%.3f\n", width, group.rows[row].name.c_str(),
                     s.median, s.min, s.max);
    }
    const BenchSpread control = Spread(result.control);
    std::fprintf(out, "  %-*s %8s  %s\n", width, "control: twin / row, round by round", "median",
                 "range         resolution");
    std::fprintf(out, "  %-*s %8.3f  %.3f-%.3f   +-%.3f\n", width, controlName.c_str(),
                 control.median, control.min, control.max, resolution);
    if (group.ratios.empty()) {
        return;
    }
    std::fprintf(out, "  %-*s %8s  %-12s  %s\n", width,
                 "ratio: row / token (above 1: token faster)", "median", "range", "target");
    for (std::size_t i = 0; i < group.ratios.size(); ++i) {
        const BenchRatio& ratio = group.ratios[i];
        const BenchSpread s = Spread(result.ratios[i]);
        std::string target;
        if (ratio.atLeast > 0) {
            char text[96];
            std::snprintf(text, sizeof(text), ">= %.2f (%s): %s", ratio.atLeast,
                          ratio.target.c_str(), s.median >= ratio.atLeast ? "met" : "NOT MET");
            target = text;
            // A median closer to the target than the control's spread is
            // not decided by this run.
            if (std::fabs(s.median / ratio.atLeast - 1) <= resolution) {
                target += ", within the resolution";
            }
        }
        std::fprintf(out, "  %-*s %8.3f  %.3f-%.3f   %s\n", width, ratioNames[i].c_str(), s.median,
                     s.min, s.max, target.c_str());
    }
    std::fflush(out);
}

bool WriteJson(const std::string& path, const std::string& machine, const BenchOptions& options,
               const std::vector<BenchGroupResult>& results)
{
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) {
        return false;
    }
    std::fprintf(out, "{\n  \"machine\": %s,\n", machine.c_str());
    std::fprintf(out,
                 "  \"options\": {\"rounds\": %d, \"blockSeconds\": %g, "
                 "\"blocksPerRecord\": %d},\n  \"groups\": [",
                 options.rounds, options.blockSeconds, options.blocksPerRecord);
    for (std::size_t g = 0; g < results.size(); ++g) {
        const BenchGroupResult& result = results[g];
        const BenchGroup& group = *result.group;
        std::fprintf(out, "%s\n    {\"family\": ", g ? "," : "");
        WriteJsonString(out, group.family);
        std::fprintf(out, ", \"title\": ");
        WriteJsonString(out, group.title);
        std::fprintf(out, ", \"threads\": %d, \"seconds\": %.3f,\n     \"rows\": [", group.threads,
                     result.seconds);
        for (std::size_t row = 0; row < group.rows.size(); ++row) {
            std::fprintf(out, "%s\n       {\"name\": ", row ? "," : "");
            WriteJsonString(out, group.rows[row].name);
            std::fprintf(out, ", \"records\": %zu, \"ns\": ", group.rows[row].records.size());
            WriteJsonArray(out, result.rowNs[row]);
            std::fputc('}', out);
        }
        std::fprintf(out, "],\n     \"control\": {\"name\": ");
        WriteJsonString(out, group.twin + " / " + group.control);
        std::fprintf(out, ", \"ratios\": ");
        WriteJsonArray(out, result.control);
        std::fprintf(out, "},\n     \"ratios\": [");
        for (std::size_t i = 0; i < group.ratios.size(); ++i) {
            const BenchRatio& ratio = group.ratios[i];
            std::fprintf(out, "%s\n       {\"numerator\": ", i ? "," : "");
            WriteJsonString(out, ratio.numerator);
            std::fprintf(out, ", \"denominator\": ");
            WriteJsonString(out, ratio.denominator);
            std::fprintf(out, ", \"atLeast\": %g, \"target\": ", ratio.atLeast);
            WriteJsonString(out, ratio.target);
            std::fprintf(out, ", \"values\": ");
            WriteJsonArray(out, result.ratios[i]);
            std::fputc('}', out);
        }
        std::fprintf(out, "]}");
    }
    std::fprintf(out, "\n  ]\n}\n");
    return std::fclose(out) == 0;
}

} // namespace lqbench

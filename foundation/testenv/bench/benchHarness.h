// A harness that measures rows side by side, in paired, interleaved blocks.
//
// A group is a set of rows (one operation each: the token's, its peers',
// reference variants) run on the same number of threads. One round of a
// group starts that many threads and keeps them for the whole round; the
// threads then run every row's blocks in turn, all of them on the same block
// at once, a barrier between two blocks:
//
//   round:  start threads | warm-up | A C B | B A C | C B A | ... | join
//
// so the rows of a round share the threads' placement, the machine's load
// and the clock's speed, and a ratio of two rows taken within one round
// cancels them. Each turn runs the rows in an order of its own, and each row
// cycles over several records (the objects its operation works on: tokens
// of distinct texts, distinct control blocks), so that neither a neighbour
// nor one unlucky placement of a record decides a row.
//
// A block lasts BenchOptions::blockSeconds: every thread runs the row in
// chunks (calibrated to a fiftieth of a block on one thread) until the first
// thread finds the time up. Its time per operation is the wall time from the
// barrier that starts it to the arrival of its last thread, over the
// operations of all threads (the inverse of the throughput). A row's time in
// a round is, for each record, the median of its blocks (so that a block
// that a preemption stretched does not count), averaged over the records.
//
// Every group has a control row and its twin: the same code on other records.
// Their ratio, round by round, is what the harness cannot tell from 1; its
// largest distance from 1 over the rounds is printed beside the group's
// ratios as its resolution.
//
// Ratios are printed as peer/token: a row's time over the token row's time in
// the same round, so that above 1 the token is faster; each with its median
// and range over the rounds.

#ifndef LQ_FOUNDATION_TESTENV_BENCH_BENCH_HARNESS_H
#define LQ_FOUNDATION_TESTENV_BENCH_BENCH_HARNESS_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace lqbench {

// The operation of a row, run `iterations` times on one thread: `record` is
// one of the row's records, `thread` the thread's index in the team.
using BenchBody = void (*)(void* record, std::size_t iterations, int thread);

// One measured operation.
struct BenchRow {
    std::string name;
    BenchBody body;
    std::vector<void*> records; // cycled over in turn; at least one
};

// A ratio printed for the group: time of row `numerator` over time of row
// `denominator` (names of rows of the group), round by round.
struct BenchRatio {
    std::string numerator;
    std::string denominator;
    // The ratio's median must be at least this for its target to be met; 0
    // for a ratio shown for information.
    double atLeast = 0;
    // What the target says in the terms, e.g. "token <= 0.7x".
    std::string target;
};

struct BenchGroup {
    std::string family; // the chart's series: the same family at each thread count
    std::string title;
    int threads = 1;
    std::vector<BenchRow> rows;
    std::string control; // a row, and its twin: the same body on other records
    std::string twin;
    std::vector<BenchRatio> ratios;
};

struct BenchOptions {
    int rounds = 21;
    double blockSeconds = 1e-3;
    int blocksPerRecord = 7; // per row and round
};

// A group's measurements: for each row its time per operation, and for each
// ratio its value, round by round.
struct BenchGroupResult {
    const BenchGroup* group = nullptr;
    std::vector<std::vector<double>> rowNs;  // [row][round]
    std::vector<std::vector<double>> ratios; // [ratio][round]
    std::vector<double> control;             // twin/control, [round]
    double seconds = 0;                      // wall time of the whole group
};

// Median and range of a set of values.
struct BenchSpread {
    double median;
    double min;
    double max;
};
BenchSpread Spread(std::vector<double> values);

// The largest distance of the control ratio from 1 in any round.
double Resolution(const BenchGroupResult& result);

// Calibrates and runs the group's rounds.
BenchGroupResult RunGroup(const BenchGroup& group, const BenchOptions& options);

// Prints the group's rows, its control and its ratios, each ratio with its
// target, if it has one, and whether the target was met.
void PrintGroup(std::FILE* out, const BenchGroupResult& result);

// Writes every group's rows and ratios as JSON, for the chart and the tables
// of docs/performance.md. `machine` is a JSON object's text.
bool WriteJson(const std::string& path, const std::string& machine, const BenchOptions& options,
               const std::vector<BenchGroupResult>& results);

} // namespace lqbench

#endif // LQ_FOUNDATION_TESTENV_BENCH_BENCH_HARNESS_H

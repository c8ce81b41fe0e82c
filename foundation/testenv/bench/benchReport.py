#!/usr/bin/python3
"""Turns a run of benchLqFoundation (its --json file) into the chart and the
tables of docs/performance.md.

    benchReport.py RUN.json --svg CHART.svg --markdown PERFORMANCE.md

The chart shows the thread-scaling rows: copy + release and interning hits,
1 to 8 threads, the token beside its peers, as throughput (operations per
second over all threads) with the range over the rounds. The tables replace
what stands between the two marker lines of the Markdown file, so that the
prose around them stays as written; the machine's description is taken here
(lscpu, nproc, uname) and from the run (compiler, load average).

Needs matplotlib (Debian's python3-matplotlib).
"""

import argparse
import json
import os
import platform
import re
import subprocess
import sys

BEGIN = "<!-- benchmark tables: begin (written by benchReport.py) -->"
END = "<!-- benchmark tables: end -->"

# The chart's series: (family, row, label, style).
COPY_SERIES = [
    ("counted token", "counted token", "C0", "-"),
    ("immortal token", "immortal token", "C0", ":"),
    ("shared_ptr<const string>", "shared_ptr<const string>", "C1", "-"),
    ("flyweight refcounted", "flyweight refcounted", "C2", "-"),
    ("flyweight no_tracking", "flyweight no_tracking", "C2", ":"),
    ("raw pointer", "raw pointer", "C7", ":"),
]
HIT_SERIES = [
    ("token", "token", "C0"),
    ("mutex + unordered_set", "mutex + unordered_set", "C1"),
    ("flyweight refcounted", "flyweight refcounted", "C2"),
    ("flyweight no_tracking", "flyweight no_tracking", "C3"),
]


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def spread(values):
    return median(values), min(values), max(values)


def resolution(group):
    return max(abs(r - 1) for r in group["control"]["ratios"])


def row_of(group, name):
    for row in group["rows"]:
        if row["name"] == name:
            return row
    return None


def by_family(run, family):
    groups = [g for g in run["groups"] if g["family"] == family]
    return sorted(groups, key=lambda g: g["threads"])


def verdict(ratio, group):
    """'met' or 'not met', and whether the run cannot tell."""
    value = median(ratio["values"])
    text = "met" if value >= ratio["atLeast"] else "**not met**"
    if abs(value / ratio["atLeast"] - 1) <= resolution(group):
        text += " (within the resolution)"
    return text


# ---------------------------------------------------------------------------
# Chart

def draw_chart(run, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # Reproducible SVG: no date, fixed element ids.
    matplotlib.rcParams["svg.hashsalt"] = "benchLqFoundation"
    figure, (copy_axes, hit_axes) = plt.subplots(1, 2, figsize=(12, 6.4))

    def plot(axes, groups, name, label, color, style, marker="o"):
        threads, mops, low, high = [], [], [], []
        for group in groups:
            row = row_of(group, name)
            if row is None:
                continue
            mid, fastest, slowest = spread(row["ns"])
            threads.append(group["threads"])
            mops.append(1e3 / mid)
            low.append(1e3 / mid - 1e3 / slowest)
            high.append(1e3 / fastest - 1e3 / mid)
        if threads:
            axes.errorbar(threads, mops, yerr=[low, high], label=label, color=color,
                          linestyle=style, marker=marker, markersize=4, capsize=3)

    for name, label, color, style in COPY_SERIES:
        plot(copy_axes, by_family(run, "copy"), name, label, color, style)
    copy_axes.set_title("copy + release, all threads on one record or control block")

    one_text = by_family(run, "hit.one")
    # One thread: a text for all is a text each.
    each_text = [g for g in one_text if g["threads"] == 1] + by_family(run, "hit.each")
    for name, label, color in HIT_SERIES:
        plot(hit_axes, one_text, name, label + ", one text for all", color, "-")
        plot(hit_axes, each_text, name, label + ", a text each", color, "--", marker="s")
    hit_axes.set_title("interning hit + release (5,000 texts in every registry)")

    for axes in (copy_axes, hit_axes):
        axes.set_xscale("log", base=2)
        axes.set_yscale("log")
        axes.set_xticks([1, 2, 4, 8])
        axes.set_xticklabels(["1", "2", "4", "8"])
        axes.set_xlabel("threads")
        axes.set_ylabel("million operations per second, all threads (log)")
        axes.grid(True, which="both", alpha=0.3)
        # Below the axes, where it hides no line.
        axes.legend(fontsize=7.5, loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=2)
    machine = run["machine"]
    figure.suptitle("benchLqFoundation, %s, %s; median of %d rounds, bars: range"
                    % (machine["date"], machine["compiler"].split(" (")[0],
                       run["options"]["rounds"]), fontsize=10)
    figure.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    figure.savefig(path, format="svg", metadata={"Date": None})
    plt.close(figure)


# ---------------------------------------------------------------------------
# Tables

def lscpu():
    try:
        text = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    return fields


def machine_lines(run):
    cpu = lscpu()
    machine = run["machine"]
    options = run["options"]
    lines = [
        "Run of %s: %s, %s CPUs (%s thread(s) per core), L3 %s; `nproc` %d; "
        "Linux %s; %s; load average %s before the run, %s after (1, 5 and 15 "
        "minutes); %.0f s."
        % (machine["date"], cpu.get("Model name", "?"), cpu.get("CPU(s)", "?"),
           cpu.get("Thread(s) per core", "?"), cpu.get("L3 cache", "?"),
           len(os.sched_getaffinity(0)), platform.release(), machine["compiler"],
           ", ".join("%.2f" % x for x in machine["loadBefore"]),
           ", ".join("%.2f" % x for x in machine["loadAfter"]), machine["seconds"]),
        "Every group: %d rounds, each on a team of threads of its own; in a round, "
        "%d blocks of about %.1f ms per record and row, %d records per row."
        % (options["rounds"], options["blocksPerRecord"], options["blockSeconds"] * 1e3,
           max(r["records"] for g in run["groups"] for r in g["rows"])),
    ]
    return lines


def md(text):
    """Text for a Markdown table: comparisons as signs, no raw angle brackets
    (`shared_ptr<const string>` would read as an HTML tag), no bars."""
    text = text.replace("<=", "≤").replace(">=", "≥")
    return text.replace("<", "&lt;").replace(">", "&gt;").replace("|", "\\|")


def cell(values, digits=3):
    mid, low, high = spread(values)
    return "%.*f (%.*f–%.*f)" % (digits, mid, digits, low, digits, high)


def ns_cell(values):
    mid, low, high = spread(values)
    digits = 3 if mid < 10 else 1 if mid < 1000 else 0
    return "%.*f" % (digits, mid)


def ratio_text(ratio, group):
    text = cell(ratio["values"])
    if ratio["atLeast"] > 0:
        text += "; ≥ %.2f: %s" % (ratio["atLeast"], verdict(ratio, group))
    return text


def scaling_tables(run, family, title):
    groups = by_family(run, family)
    if not groups:
        return []
    heads = ["%d thread%s" % (g["threads"], "" if g["threads"] == 1 else "s") for g in groups]
    out = ["#### %s" % title, "",
           "ns per operation, wall time over all threads (median of the rounds):", "",
           "| row | " + " | ".join(heads) + " |",
           "|---|" + "---:|" * len(groups)]
    for row in groups[0]["rows"]:
        cells = []
        for group in groups:
            found = row_of(group, row["name"])
            cells.append(ns_cell(found["ns"]) if found else "–")
        out.append("| %s | %s |" % (md(row["name"]), " | ".join(cells)))
    out += ["", "Ratios, row / token per round: median (range); above 1 the token is "
            "faster. The control is the twin's time over its row's, whose distance "
            "from 1 is the resolution:", "",
            "| ratio | " + " | ".join(heads) + " |",
            "|---|" + "---|" * len(groups)]
    out.append("| control: %s | %s |" % (md(groups[0]["control"]["name"]), " | ".join(
        "%s, ±%.3f" % (cell(g["control"]["ratios"]), resolution(g)) for g in groups)))
    for index, ratio in enumerate(groups[0]["ratios"]):
        cells = []
        for group in groups:
            found = [r for r in group["ratios"]
                     if r["numerator"] == ratio["numerator"]
                     and r["denominator"] == ratio["denominator"]]
            cells.append(ratio_text(found[0], group) if found else "–")
        out.append("| %s / %s | %s |" % (md(ratio["numerator"]), md(ratio["denominator"]),
                                          " | ".join(cells)))
    return out + [""]


def single_tables(run, family, subject="token"):
    out = []
    for group in by_family(run, family):
        out += ["#### %s" % md(group["title"][0].upper() + group["title"][1:]), "",
                "| row | ns per operation (range) |", "|---|---:|"]
        for row in group["rows"]:
            out.append("| %s | %s |" % (md(row["name"]), cell(row["ns"])))
        out += ["", "| ratio: row / %s | median (range) | target |" % subject, "|---|---|---|",
                "| control: %s | %s | resolution ±%.3f |"
                % (md(group["control"]["name"]), cell(group["control"]["ratios"]),
                   resolution(group))]
        for ratio in group["ratios"]:
            target = ""
            if ratio["atLeast"] > 0:
                target = "≥ %.2f (%s): %s" % (ratio["atLeast"], md(ratio["target"]),
                                              verdict(ratio, group))
            out.append("| %s / %s | %s | %s |" % (md(ratio["numerator"]), md(ratio["denominator"]),
                                                 cell(ratio["values"]), target))
        out.append("")
    return out


def targets_table(run):
    out = ["#### Targets", "",
           "| group | ratio | target | median (range) | resolution | met |",
           "|---|---|---|---|---:|---|"]
    for group in run["groups"]:
        for ratio in group["ratios"]:
            if ratio["atLeast"] <= 0:
                continue
            out.append("| %s | %s / %s | ≥ %.2f (%s) | %s | ±%.3f | %s |"
                       % (md(group["title"]), md(ratio["numerator"]), md(ratio["denominator"]),
                          ratio["atLeast"], md(ratio["target"]), cell(ratio["values"]),
                          resolution(group), verdict(ratio, group)))
    return out + [""]


def peak_tables(run):
    """The miss row before and after a peak of held texts, and the memory."""
    before = by_family(run, "peak.before")
    after = by_family(run, "peak.after")
    peak = run["machine"].get("peak")
    if not before or not after or not peak:
        return []
    before, after = before[0], after[0]
    token_before = median(row_of(before, "token")["ns"])
    token_after = median(row_of(after, "token")["ns"])
    control = before["control"]["name"].split(" / ")[1]
    set_before = median(row_of(before, control)["ns"])
    set_after = median(row_of(after, control)["ns"])
    ratio = token_after / token_before
    mb = lambda n: "%.1f MB" % (n / 1e6)
    return ["#### Interning miss + release, 1 thread, before and after a peak of %d held texts"
            % peak["texts"], "",
            "The same row as the miss group's, in a group of its own before %d texts are "
            "held at once and in another after they are released; the locked set, which "
            "no peak touches, shows what changed on the machine meanwhile." % peak["texts"], "",
            "| row | before, ns | after, ns | after / before |", "|---|---:|---:|---|",
            "| token | %.1f | %.1f | %.3f; ≤ 1.50: %s |"
            % (token_before, token_after, ratio, "met" if ratio <= 1.5 else "**not met**"),
            "| %s | %.1f | %.1f | %.3f |" % (md(control), set_before, set_after,
                                             set_after / set_before),
            "", "| | before the peak | at the peak | after its release |", "|---|---:|---:|---:|",
            "| registry's records | %d | %d | %d |"
            % (peak["registryBefore"], peak["registryAtPeak"], peak["registryAfter"]),
            "| heap in use (glibc's `mallinfo2`) | %s | %s | %s |"
            % (mb(peak["heapBefore"]), mb(peak["heapAtPeak"]), mb(peak["heapAfter"])), ""]


def peer_table(run):
    """The token beside the strongest interning peers, one line per case."""
    groups = [g for g in run["groups"] if g["family"].startswith("peers.")]
    if not groups:
        return []
    peers = [r["numerator"] for r in groups[0]["ratios"]]
    out = ["#### Interning beside Abseil and oneTBB", "",
           "Ratios peer / token per round, median (range); above 1 the token is faster. "
           "The token's own time is the median of its rounds; the resolution is the "
           "Abseil pool's twin against it.", "",
           "| case | token, ns | " + " | ".join(md(p) for p in peers) + " | resolution |",
           "|---|---:|" + "---|" * len(peers) + "---:|"]
    for group in groups:
        cells = []
        for peer in peers:
            found = [r for r in group["ratios"] if r["numerator"] == peer]
            if not found:
                cells.append("–")
                continue
            text = cell(found[0]["values"])
            if median(found[0]["values"]) < found[0]["atLeast"]:
                text = "**%s**" % text
            cells.append(text)
        case = group["title"].split(": ", 1)[1]
        out.append("| %s | %s | %s | ±%.3f |" % (md(case), ns_cell(row_of(group, "token")["ns"]),
                                                 " | ".join(cells), resolution(group)))
    return out + [""]


def defence_table(run):
    """What a shard switched to the keyed hash costs, by text size."""
    groups = by_family(run, "defence")
    if not groups:
        return []
    out = ["#### The defence's cost: a shard switched to SipHash-1-3", "",
           "Interning hit + release on one thread, in a shard that places its records by "
           "the fast hash and in one that chosen texts have switched to the keyed hash; "
           "beside them, each hash alone on the same text. ns per operation, median of "
           "the rounds; ratios keyed / fast per round, median (range).", "",
           "| text | hit, fast shard | hit, switched shard | switched / fast "
           "| fast hash | SipHash-1-3 | SipHash / fast | resolution |",
           "|---|---:|---:|---|---:|---:|---|---:|"]
    for group in groups:
        size = group["title"].rsplit(", ", 1)[1]
        rows = [row_of(group, n)["ns"] for n in (
            "token, shard on the fast hash", "token, shard switched to SipHash-1-3",
            "fast hash alone", "SipHash-1-3 alone")]
        out.append("| %s | %s | %s | %s | %s | %s | %s | ±%.3f |" % (
            size, ns_cell(rows[0]), ns_cell(rows[1]), cell(group["ratios"][0]["values"]),
            ns_cell(rows[2]), ns_cell(rows[3]), cell(group["ratios"][1]["values"]),
            resolution(group)))
    return out + [""]


def memory_table(run):
    """Bytes of heap per text held, by count and length, beside Abseil's sets."""
    memory = run["machine"].get("memory")
    if not memory or memory == "null" or not memory.get("cells"):
        return []
    cells = memory["cells"]
    out = ["#### Heap per interned text", "",
           "Bytes of heap per text held, N texts of L random printable bytes, each case in "
           "a process of its own (glibc's `mallinfo2` before and after, its thread cache "
           "off); the least is the record (%d bytes) and its text's heap block. Then what "
           "the registry keeps once every handle is released, and after 100,000 more texts "
           "interned and released one at a time." % memory["recordBytes"], "",
           "| N | L | token | node_hash_set | flat_hash_set | unordered_set | least "
           "| token / least | token / node | kept after release, churn |",
           "|---:|---:|---:|---:|---:|---:|---:|---|---|---|"]
    for c in cells:
        near = c["token"] <= 1.1 * c["least"]
        below = c["token"] <= c["node"]
        out.append("| %d | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %s | %s | %d B, %d B |" % (
            c["texts"], c["length"], c["token"], c["node"], c["flat"], c["unordered"],
            c["least"],
            ("%.3f" % (c["token"] / c["least"])) if near or c["texts"] < 100000
            else "**%.3f**" % (c["token"] / c["least"]),
            ("%.3f" % (c["token"] / c["node"])) if below else "**%.3f**" % (c["token"] / c["node"]),
            c["tokenReleased"], c["tokenChurned"]))
    return out + [""]


def fork_lock_table(run):
    """fork() with and without the library, and the shard lock beside std::mutex."""
    fork = run["machine"].get("fork")
    lock = run["machine"].get("lock")
    out = []
    if fork and fork != "null":
        ratio = fork["ratio"]
        out += ["#### fork() of a host with and without the library", "",
                "One process forks a child that exits at once, %d forks per phase and %d "
                "rounds, alternately as a host that only loads the C library and as one that "
                "has loaded the foundation library and holds tokens; medians." % (
                    fork["forks"], fork["rounds"]), "",
                "| | without | with | without / with |", "|---|---:|---:|---|",
                "| fork + wait, µs | %.1f | %.1f | %.3f (%.3f–%.3f); ≥ 0.83 (≤ 1.2x): %s |" % (
                    fork["withoutNs"] / 1e3, fork["withNs"] / 1e3, ratio, fork["ratioMin"],
                    fork["ratioMax"], "met" if ratio >= 1 / 1.2 else "**not met**"),
                "| minor faults per fork, parent | %.1f | %.1f | |" % tuple(fork["parentFaults"]),
                "| minor faults per fork, child | %.1f | %.1f | |" % tuple(fork["childFaults"]),
                ""]
    if lock and lock != "null":
        wait = lock["waitRatio"]
        cpu = lock["cpuRatio"]
        out += ["#### The shard lock beside std::mutex", "",
                "%d threads each hold the lock for 1 ms and leave it for 1 ms (the longest "
                "wait of any thread); %d threads take it %d times each around short work "
                "(CPU, wall and voluntary context switches of the whole run); medians of %d "
                "rounds." % (lock["longThreads"], lock["manyThreads"], lock["turns"],
                             lock["rounds"]), "",
                "| | shard lock | std::mutex | std::mutex / shard lock |",
                "|---|---:|---:|---|",
                "| longest wait, ms | %.2f | %.2f | %.3f (%.3f–%.3f); ≥ 0.50 (≤ 2x): %s |" % (
                    lock["longestWaitMs"][0], lock["longestWaitMs"][1], wait[0], wait[1],
                    wait[2], "met" if wait[0] >= 0.5 else "**not met**"),
                "| CPU, s | %.2f | %.2f | %.3f (%.3f–%.3f); ≥ 0.91 (≤ 1.1x): %s |" % (
                    lock["cpuSeconds"][0], lock["cpuSeconds"][1], cpu[0], cpu[1], cpu[2],
                    "met" if cpu[0] >= 1 / 1.1 else "**not met**"),
                "| wall, s | %.3f | %.3f | |" % tuple(lock["wallSeconds"]),
                "| voluntary context switches | %.0f | %.0f | |" % tuple(lock["voluntarySwitches"]),
                ""]
    return out


def tables(run, chart):
    out = [BEGIN, ""]
    out += machine_lines(run)
    out += ["", "![Thread scaling](%s)" % chart, ""]
    out += targets_table(run)
    out += peer_table(run)
    out += memory_table(run)
    out += fork_lock_table(run)
    out += defence_table(run)
    out += scaling_tables(run, "copy", "Copy + release")
    out += scaling_tables(run, "hit.one", "Interning hit + release, one text for all threads")
    out += scaling_tables(run, "hit.each", "Interning hit + release, a text per thread")
    out += scaling_tables(run, "miss.each", "Interning miss + release, texts per thread")
    out += peak_tables(run)
    for family in ("equality", "order", "literal", "statistics", "text", "length", "staticData",
                   "threshold"):
        out += single_tables(run, family)
    # Posting a report: ratios are row / post, the post through the sinks.
    for family in ("post.stderr", "post.noOp", "post.noSink", "post.capture"):
        out += single_tables(run, family, subject="post")
    # Limited posts: each ratio's denominator is its row.
    for family in ("limit.one", "limit.eight"):
        out += single_tables(run, family, subject="limited post")
    out.append(END)
    return "\n".join(out)


def update_markdown(path, text):
    with open(path, encoding="utf-8") as f:
        document = f.read()
    pattern = re.compile(re.escape(BEGIN) + ".*?" + re.escape(END), re.S)
    if not pattern.search(document):
        sys.exit("benchReport.py: %s has no marker lines %r ... %r" % (path, BEGIN, END))
    document = pattern.sub(lambda _: text, document, count=1)
    with open(path, "w", encoding="utf-8") as f:
        f.write(document)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("run", help="the --json file of benchLqFoundation")
    parser.add_argument("--svg", help="where to write the chart")
    parser.add_argument("--markdown", help="the Markdown file whose marked tables to replace")
    args = parser.parse_args()
    with open(args.run, encoding="utf-8") as f:
        run = json.load(f)
    if args.svg:
        try:
            draw_chart(run, args.svg)
        except ImportError:
            sys.exit("benchReport.py: matplotlib is missing (Debian: apt-get install "
                     "python3-matplotlib)")
        print("benchReport.py: wrote %s" % args.svg)
    if args.markdown:
        chart = os.path.relpath(os.path.abspath(args.svg),
                                os.path.dirname(os.path.abspath(args.markdown))) \
            if args.svg else "performance/threadScaling.svg"
        update_markdown(args.markdown, tables(run, chart))
        print("benchReport.py: updated the tables of %s" % args.markdown)


if __name__ == "__main__":
    main()

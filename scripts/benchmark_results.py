# SPDX-License-Identifier: MIT
"""Reads the JSON results of the micro-benchmarks (Google Benchmark's
--benchmark_out format), with nothing beyond Python's standard library: the
plot (plot_list_benchmarks.py) and the allocator race (race_allocators.py)
share it.

    benchmark_results.py merge OUT.json IN.json...

writes the benchmarks of several runs into one file (the context of the
first), as the scripts run one process per churn;

    benchmark_results.py rename FILE.json CONTENDER NEW

renames a contender in a file's benchmark names (std::allocator's run under
another malloc, drawn as a line of its own).
"""
import json
import re
import statistics
import sys
from collections import defaultdict

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# <operation>/<contender>/<N>, then Google Benchmark's own suffixes.
NAME = re.compile(r"^([a-z_]+)/([a-z_]+)/(\d+)(/|$)")


def load(path):
    with open(path) as f:
        return json.load(f)


def runs(results):
    """{(operation, contender, N): [ns per unit of each single run]} (aggregates
    and failed runs are skipped). The unit is one operation where the benchmark
    reports an "operations" counter (allocator_benchmark's churns), else one of
    the N elements (list_micro_benchmark)."""
    out = defaultdict(list)
    for b in results["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        m = NAME.match(b["name"])
        if not m:
            continue
        op, who, n = m.group(1), m.group(2), int(m.group(3))
        units = b.get("operations", n)
        out[(op, who, n)].append(b["real_time"] * TO_NS[b["time_unit"]] / units)
    return out


def medians(results):
    """{(operation, contender): {N: median ns per unit}} over the single runs."""
    out = defaultdict(dict)
    for (op, who, n), times in runs(results).items():
        out[(op, who)][n] = statistics.median(times)
    return out


def spreads(results):
    """{(operation, contender, N): (slowest - fastest) / median} over the single
    runs: how far repetitions of one benchmark disagree, a measure of how quiet
    the machine was."""
    return {key: (max(times) - min(times)) / statistics.median(times) for key, times in runs(results).items()}


def repetitions(results):
    """The largest number of runs of one benchmark."""
    counts = defaultdict(int)
    for b in results["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration" and not b.get("error_occurred"):
            counts[b["name"]] += 1
    return max(counts.values(), default=0)


def merge(paths):
    merged = None
    for path in paths:
        results = load(path)
        if merged is None:
            merged = results
        else:
            merged["benchmarks"].extend(results["benchmarks"])
    return merged


def rename(results, contender, new):
    for b in results["benchmarks"]:
        for field in ("name", "run_name"):
            m = NAME.match(b.get(field, ""))
            if m and m.group(2) == contender:
                b[field] = f"{m.group(1)}/{new}/{b[field][m.end(2) + 1:]}"
    return results


def main(argv):
    if len(argv) >= 4 and argv[1] == "merge":
        out = merge(argv[3:])
    elif len(argv) == 5 and argv[1] == "rename":
        out = rename(load(argv[2]), argv[3], argv[4])
    else:
        sys.exit(__doc__)
    with open(argv[2], "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main(sys.argv)

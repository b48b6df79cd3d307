"""Reports allocator_benchmark's race at one N from the merged results of each
set-up (see race-allocators.sh, which runs them):

    race_allocators.py N LABEL=RESULTS.json...

The first set-up is the plain program on the C library's malloc (label
glibc), which has every contender; the others (labels <malloc>-preload and
<malloc>-linked) need only std. Prints the medians (ns per operation), the
ratio of each contender to std::allocator on glibc, zarn::allocator on glibc
against std::allocator on every other malloc, and each goal as met or missed
with its figure. Reports; never fails on speed.
"""
import sys

import benchmark_results

CHURNS = ["unordered_map_churn", "unordered_map_reserved_churn", "map_churn", "list_churn", "string_set_churn"]
CONTENDERS = ["std", "zarn", "pmr_unsync", "pmr_sync", "boost"]
# zarn on glibc over std::allocator: the highest ratio that meets the goal,
# per set-up and churn.
GOALS = {
    "glibc": {"unordered_map_churn": 0.3, "list_churn": 0.3, "map_churn": 0.7},
    "mimalloc-preload": {"unordered_map_churn": 0.9, "map_churn": 0.9, "list_churn": 0.5},
    "jemalloc-preload": {"unordered_map_churn": 0.9, "map_churn": 0.9, "list_churn": 0.5},
}
POOLS = ["pmr_unsync", "pmr_sync"]


def cell(x, width=12, digits=2):
    return f"{x:>{width}.{digits}f}" if x is not None else f"{'-':>{width}}"


def main(argv):
    if len(argv) < 3 or any("=" not in a for a in argv[2:]):
        sys.exit(__doc__)
    n = int(argv[1])
    setups = []
    spreads = []
    for arg in argv[2:]:
        label, path = arg.split("=", 1)
        results = benchmark_results.load(path)
        setups.append((label, benchmark_results.medians(results), benchmark_results.repetitions(results)))
        spreads.extend((spread, f"{label} {'/'.join(map(str, key))}")
                       for key, spread in benchmark_results.spreads(results).items() if key[2] == n)
    base_label, base, runs = setups[0]

    def median(data, churn, who):
        return data.get((churn, who), {}).get(n)

    def ratio(a, b):
        return a / b if a is not None and b else None

    print(f"N = {n}, medians of {runs} repetitions, ns per operation (processor time)")
    print(f"{'':<30}" + "".join(f"{base_label + ' ' + w:>22}" for w in CONTENDERS))
    for churn in CHURNS:
        print(f"{churn:<30}" + "".join(cell(median(base, churn, w), 22, 1) for w in CONTENDERS))
    print(f"{'std::allocator on':<30}" + "".join(f"{label:>22}" for label, _, _ in setups[1:]))
    for churn in CHURNS:
        print(f"{churn:<30}" + "".join(cell(median(d, churn, 'std'), 22, 1) for _, d, _ in setups[1:]))

    print(f"\nEach contender on {base_label} over std::allocator on {base_label}")
    print(f"{'':<30}" + "".join(f"{w:>12}" for w in CONTENDERS[1:]))
    for churn in CHURNS:
        std = median(base, churn, "std")
        print(f"{churn:<30}" + "".join(cell(ratio(median(base, churn, w), std)) for w in CONTENDERS[1:]))

    print(f"\nzarn on {base_label} over std::allocator on each malloc")
    print(f"{'':<30}" + "".join(f"{label:>18}" for label, _, _ in setups))
    for churn in CHURNS:
        zarn = median(base, churn, "zarn")
        print(f"{churn:<30}" + "".join(cell(ratio(zarn, median(d, churn, 'std')), 18) for _, d, _ in setups))

    if spreads:
        spreads.sort()
        print(f"\nSpread of the repetitions, (slowest - fastest) / median: median {spreads[len(spreads) // 2][0]:.2f},"
              f" largest {spreads[-1][0]:.2f} ({spreads[-1][1]})")

    print("\nGoals")
    met = missed = 0
    by_label = {label: data for label, data, _ in setups}

    def goal(text, value, limit):
        nonlocal met, missed
        if value is None:
            verdict = "not measured"
        elif value <= limit:
            verdict, met = "met", met + 1
        else:
            verdict, missed = "missed", missed + 1
        shown = f"{value:.2f}" if value is not None else "-"
        print(f"  {verdict:<13}{text}: {shown} (goal <= {limit:.2f})")

    for label, limits in GOALS.items():
        for churn, limit in limits.items():
            data = by_label.get(label)
            value = ratio(median(base, churn, "zarn"), median(data, churn, "std")) if data is not None else None
            goal(f"{churn} zarn on {base_label} / std on {label}", value, limit)
    for churn in CHURNS:
        for pool in POOLS:
            goal(f"{churn} zarn / {pool}", ratio(median(base, churn, "zarn"), median(base, churn, pool)), 1.0)
    print(f"{met} met, {missed} missed")


if __name__ == "__main__":
    main(sys.argv)

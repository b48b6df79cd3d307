# SPDX-License-Identifier: MIT
"""Reports allocator_benchmark's race at one N from the merged results of each
set-up, or allocator_server_benchmark's race from the lines of each set-up
(see race-allocators.sh, which runs them):

    race_allocators.py N LABEL=RESULTS.json...
    race_allocators.py server LABEL=RESULTS.jsonl...

The first set-up is the plain program on the C library's malloc (label
glibc), which has every contender; the others (labels <malloc>-preload and
<malloc>-linked) need only std. Prints the medians (ns per operation), the
ratio of each contender to std::allocator on glibc, zarn::allocator on glibc
against std::allocator on every other malloc, and each goal as met or not met
with its figure; for the server, each shape's time, peak and final resident
memory per set-up (zarn on the first, std::allocator on each), and its goals
against std::allocator on mimalloc. Reports; never fails on speed.
"""
import json
import statistics
import sys

import benchmark_results

CHURNS = ["unordered_map_churn", "unordered_map_reserved_churn", "map_churn", "list_churn", "string_set_churn"]
CONTENDERS = ["std", "zarn", "pmr_unsync", "pmr_sync", "boost"]
# zarn on glibc over std::allocator: the highest ratio that meets the goal,
# per set-up and churn. (The hash table's 0.3 over glibc is no goal: a lookup
# is three dependent loads whatever the allocator; see docs/design/allocator.md.)
GOALS = {
    "glibc": {"list_churn": 0.3, "map_churn": 0.7},
    "mimalloc-preload": {"unordered_map_churn": 0.9, "map_churn": 0.9, "list_churn": 0.5},
    "jemalloc-preload": {"unordered_map_churn": 0.9, "map_churn": 0.9, "list_churn": 0.5},
}
POOLS = ["pmr_unsync", "pmr_sync"]


def cell(x, width=12, digits=2):
    return f"{x:>{width}.{digits}f}" if x is not None else f"{'-':>{width}}"


def main(argv):
    if len(argv) >= 2 and argv[1] == "server":
        return server_main(argv[2:])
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
    met = not_met = 0
    by_label = {label: data for label, data, _ in setups}

    def goal(text, value, limit):
        nonlocal met, not_met
        if value is None:
            verdict = "not measured"
        elif value <= limit:
            verdict, met = "met", met + 1
        else:
            verdict, not_met = "not met", not_met + 1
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
    print(f"{met} met, {not_met} not met")


# The server's goals, zarn on glibc against std::allocator on the malloc named.
SERVER_RIVAL = "mimalloc"
PEAK_LIMIT_KIB = 8 * 1024  # producer/consumer: 8 MiB
SCALING_THREADS = [1, 2, 4]
ONE_PROCESS_CHURNS = ["unordered_map", "map", "list"]
ONE_PROCESS_CONTENDERS = ["std", "zarn", "pmr_unsync", "pmr_sync"]


def mib(kib):
    return kib / 1024 if kib is not None else None


def load_server(args):
    """{label: {(shape, contender, threads, churn): [records]}}, in the order
    of the arguments."""
    setups = {}
    for arg in args:
        label, path = arg.split("=", 1)
        table = setups.setdefault(label, {})
        with open(path) as f:
            for line in f:
                if line.strip():
                    r = json.loads(line)
                    table.setdefault((r["shape"], r["contender"], r["threads"], r.get("churn", "")), []).append(r)
    return setups


def server_main(args):
    if not args or any("=" not in a for a in args):
        sys.exit(__doc__)
    setups = load_server(args)
    labels = list(setups)
    base = labels[0]

    def records(label, shape, who, threads=None, churn=""):
        for (s, w, t, c), rs in setups.get(label, {}).items():
            if s == shape and w == who and c == churn and (threads is None or t == threads):
                return rs
        return []

    def med(rs, field="value"):
        return statistics.median(r[field] for r in rs) if rs else None

    # zarn on the first set-up, then std::allocator on each.
    columns = [(f"zarn ({base})", base, "zarn")] + [(f"std ({label})", label, "std") for label in labels]
    runs = max((len(rs) for t in setups.values() for rs in t.values()), default=0)
    print(f"Server shapes: medians of {runs} runs, one process each; peak and final resident memory in MiB")
    print(f"{'':<34}" + "".join(f"{title:>18}" for title, _, _ in columns))

    def row(text, values, digits=1):
        print(f"{text:<34}" + "".join(f"{v:>18.{digits}f}" if v is not None else f"{'-':>18}" for v in values))

    def shape_rows(shape, what):
        row(what, [med(records(lb, shape, w)) for _, lb, w in columns])
        row("  peak MiB", [mib(med(records(lb, shape, w), "peak_kib")) for _, lb, w in columns])
        row("  final MiB", [mib(med(records(lb, shape, w), "final_kib")) for _, lb, w in columns])

    shape_rows("producer_consumer", "producer_consumer ns/handoff")
    shape_rows("larson", "larson Mops/s")
    shape_rows("larson_new_threads", "larson_new_threads Mops/s")
    # The median resident memory after each generation.
    generations = {}
    for _, lb, w in columns:
        series = [r["rss_kib"] for r in records(lb, "larson_new_threads", w) if r.get("rss_kib")]
        generations[(lb, w)] = [statistics.median(g) for g in zip(*series)] if series else []
    count = max((len(g) for g in generations.values()), default=0)
    for g in sorted({1, count // 2, count} - {0}):
        row(f"  MiB after generation {g}",
            [mib(generations[(lb, w)][g - 1]) if len(generations[(lb, w)]) >= g else None for _, lb, w in columns])
    for t in SCALING_THREADS:
        row(f"thread_scaling ms, {t} threads", [med(records(lb, "thread_scaling", w, t)) for _, lb, w in columns])

    def speed_up(lb, w, t):
        one, many = med(records(lb, "thread_scaling", w, 1)), med(records(lb, "thread_scaling", w, t))
        return t * one / many if one and many else None

    for t in SCALING_THREADS[1:]:
        row(f"  speed-up 1 -> {t}", [speed_up(lb, w, t) for _, lb, w in columns], 2)

    def one_ratio(lb, churn, who):
        zarn, other = med(records(lb, "one_process", "zarn", 1, churn)), med(records(lb, "one_process", who, 1, churn))
        return zarn / other if zarn and other else None

    print("\nOne process (each run's median of its rounds), ms per churn, every contender of each set-up's process")
    present = [(lb, w) for lb in labels for w in ONE_PROCESS_CONTENDERS if records(lb, "one_process", w, 1, "map")]
    print(f"{'':<26}" + "".join(f"{lb + ' ' + w:>22}" for lb, w in present))
    for churn in ONE_PROCESS_CHURNS:
        cells = [med(records(lb, "one_process", w, 1, churn)) for lb, w in present]
        print(f"{churn:<26}" + "".join(f"{c:>22.1f}" if c is not None else f"{'-':>22}" for c in cells))
    others = [(lb, w) for lb, w in present if w != "zarn"]
    print(f"{'zarn over':<26}" + "".join(f"{lb + ' ' + w:>22}" for lb, w in others))
    for churn in ONE_PROCESS_CHURNS:
        cells = [one_ratio(lb, churn, w) for lb, w in others]
        print(f"{churn:<26}" + "".join(f"{c:>22.2f}" if c is not None else f"{'-':>22}" for c in cells))

    print("\nGoals")
    verdicts = {"met": 0, "not met": 0, "not measured": 0}

    def goal(text, ok, shown):
        verdict = "not measured" if ok is None else ("met" if ok else "not met")
        verdicts[verdict] += 1
        print(f"  {verdict:<13}{text}: {shown}")

    rival = SERVER_RIVAL

    def against(zarn, other, test, text):
        if zarn is None or other is None:
            goal(text, None, "-")
        else:
            goal(text, test(zarn, other), f"zarn {zarn:.1f}, {rival} {other:.1f}")

    pz, pr = records(base, "producer_consumer", "zarn"), records(rival, "producer_consumer", "std")
    peak = mib(med(pz, "peak_kib"))
    goal("producer_consumer peak resident <= 8 MiB", None if peak is None else peak <= mib(PEAK_LIMIT_KIB),
         f"{peak:.1f} MiB" if peak is not None else "-")
    against(med(pz), med(pr), lambda z, r: z <= 0.9 * r, f"producer_consumer ns per handoff <= 0.9 x {rival}'s")
    for shape in ["larson", "larson_new_threads"]:
        lz, lr = records(base, shape, "zarn"), records(rival, shape, "std")
        against(med(lz), med(lr), lambda z, r: z >= r, f"{shape} Mops/s >= {rival}'s")
        against(mib(med(lz, "peak_kib")), mib(med(lr, "peak_kib")), lambda z, r: z <= 2 * r,
                f"{shape} peak resident <= 2 x {rival}'s (MiB)")
    g = generations.get((base, "zarn"), [])
    if len(g) >= 2:
        half, last = g[len(g) // 2 - 1], g[-1]
        goal("larson_new_threads bounded: resident after the last generation <= 1.1 x after the middle one",
             last <= 1.1 * half, f"{mib(half):.1f} MiB after generation {len(g) // 2}, {mib(last):.1f} after {len(g)}")
    else:
        goal("larson_new_threads bounded over generations", None, "-")
    s = speed_up(base, "zarn", 4)
    goal("thread_scaling speed-up 1 -> 4 >= 2.9", None if s is None else s >= 2.9, f"{s:.2f}" if s else "-")
    for t in SCALING_THREADS:
        against(med(records(base, "thread_scaling", "zarn", t)), med(records(rival, "thread_scaling", "std", t)),
                lambda z, r: z < r, f"thread_scaling at {t} threads ahead of {rival} (ms)")
    for churn, limit in [("unordered_map", 0.9), ("map", 0.9), ("list", 0.5)]:
        r = one_ratio(rival, churn, "std")
        goal(f"one_process {churn}: zarn / std in the {rival} process <= {limit}", None if r is None else r <= limit,
             f"{r:.2f}" if r else "-")
        for pool in ["pmr_unsync", "pmr_sync"]:
            r = one_ratio(base, churn, pool)
            goal(f"one_process {churn}: zarn / {pool} on {base} <= 1", None if r is None else r <= 1.0,
                 f"{r:.2f}" if r else "-")
    print(f"{verdicts['met']} met, {verdicts['not met']} not met, {verdicts['not measured']} not measured")


if __name__ == "__main__":
    main(sys.argv)

"""Draws list_micro_benchmark's JSON results: per operation, the median time per
element against N for every contender, log-log, one panel per operation.

    plot_list_benchmarks.py RESULTS.json OUT.png

Also prints the medians (nanoseconds per element) as a table. Run through
plot-list-benchmarks.sh, which runs the benchmarks and installs matplotlib.
"""
import json
import os
import re
import socket
import statistics
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402

# The eleven operations of the benchmark program, in its order.
OPERATIONS = [
    "push_back", "pop_and_push", "reversing", "copy_construct", "assignment", "clearing",
    "sort_random", "sort_again", "merging", "uniq", "iteration",
]
# zarn's own variants, drawn in the panel of the operation they compare with.
VARIANTS = {"sort_bound": "sort_random", "bucket_sort": "sort_random", "bucket_sort_auto": "sort_random"}
CONTENDERS = {
    "zarn": ("zarn::list", "tab:red"),
    "std": ("std::list", "tab:blue"),
    "pmr": ("std::pmr::list, unsynchronized pool", "tab:green"),
    "boost": ("boost::container::list, adaptive_pool", "tab:purple"),
}
VARIANT_STYLE = {"sort_bound": ("zarn sort bound", ":"), "bucket_sort": ("zarn bucket_sort", "--"),
                 "bucket_sort_auto": ("zarn bucket_sort (auto range)", "-.")}
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
NAME = re.compile(r"^([a-z_]+)/([a-z]+)/(\d+)(/|$)")


def medians(results):
    """{(op, contender): {n: median ns per element}} over the single runs."""
    runs = defaultdict(list)
    for b in results["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        m = NAME.match(b["name"])
        if not m:
            continue
        op, who, n = m.group(1), m.group(2), int(m.group(3))
        runs[(op, who, n)].append(b["real_time"] * TO_NS[b["time_unit"]] / n)
    out = defaultdict(dict)
    for (op, who, n), times in runs.items():
        out[(op, who)][n] = statistics.median(times)
    return out


def machine(context):
    """The machine's description: its processor when this is the machine that
    ran the benchmarks, and the number of processors it saw."""
    parts = []
    if context.get("host_name") == socket.gethostname():
        try:
            with open("/proc/cpuinfo") as f:
                model = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), None)
            if model:
                parts.append(model)
        except OSError:
            pass
    if "num_cpus" in context:
        parts.append(f"{context['num_cpus']} CPUs")
    if context.get("mhz_per_cpu"):
        parts.append(f"{context['mhz_per_cpu']} MHz")
    return ", ".join(parts)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    with open(argv[1]) as f:
        results = json.load(f)
    data = medians(results)
    if not data:
        sys.exit(f"{argv[1]}: no list_micro_benchmark results")
    context = results.get("context", {})
    repetitions = max((b.get("repetitions", 1) for b in results["benchmarks"]), default=1)

    columns = 4
    rows = (len(OPERATIONS) + columns) // columns  # one more slot for the legend
    fig, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.4 * rows), squeeze=False)
    flat = [a for row in axes for a in row]
    handles = {}
    for ax, op in zip(flat, OPERATIONS):
        for who, (label, colour) in CONTENDERS.items():
            points = data.get((op, who))
            if not points:
                continue
            ns = sorted(points)
            (line,) = ax.plot(ns, [points[n] for n in ns], marker="o", markersize=3, color=colour, label=label)
            handles.setdefault(label, line)
        for variant, panel in VARIANTS.items():
            points = data.get((variant, "zarn"))
            if panel != op or not points:
                continue
            label, style = VARIANT_STYLE[variant]
            ns = sorted(points)
            (line,) = ax.plot(ns, [points[n] for n in ns], linestyle=style, marker=".", color="tab:red",
                              alpha=0.7, label=label)
            handles.setdefault(label, line)
        ax.set_xscale("log")
        ax.set_yscale("log")
        # Plain numbers at 1, 2, 5 times a power of ten, over a span of at least
        # a factor 5 so that every panel shows one of them.
        low, high = ax.get_ylim()
        if high / low < 5:
            middle = (low * high) ** 0.5
            ax.set_ylim(middle / 5**0.5, middle * 5**0.5)
        ax.yaxis.set_major_locator(ticker.LogLocator(base=10, subs=(1, 2, 5)))
        ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(ticker.NullFormatter())
        ax.set_title(op, fontsize=10)
        ax.grid(True, which="both", linewidth=0.3)
        ax.tick_params(labelsize=8)
    for ax in flat[len(OPERATIONS):]:
        ax.axis("off")
    flat[len(OPERATIONS)].legend(handles.values(), handles.keys(), loc="center", fontsize=9, frameon=False)
    for row in axes:
        row[0].set_ylabel("ns per element", fontsize=9)
    for ax in flat[len(OPERATIONS) - columns:len(OPERATIONS)]:
        ax.set_xlabel("N", fontsize=9)
    date = context.get("date", "")[:10]
    fig.suptitle(f"list<int> operations: median of {repetitions} runs, time per element against N "
                 f"(log-log, lower is better)\n{date}, {machine(context)}", fontsize=11)
    fig.tight_layout()
    fig.savefig(argv[2], dpi=90)

    # The same medians as text.
    whos = [w for w in CONTENDERS if any(k[1] == w for k in data)]
    sizes = sorted({n for points in data.values() for n in points})
    print(f"median ns per element ({repetitions} runs)")
    print(f"{'operation':<18}{'N':>10}" + "".join(f"{w:>9}" for w in whos))
    for op in OPERATIONS + list(VARIANTS):
        for n in sizes:
            cells = [data.get((op, w), {}).get(n) for w in whos]
            if any(c is not None for c in cells):
                print(f"{op:<18}{n:>10}" + "".join(f"{c:>9.2f}" if c is not None else f"{'':>9}" for c in cells))
    print(f"wrote {os.path.abspath(argv[2])}")


if __name__ == "__main__":
    main(sys.argv)

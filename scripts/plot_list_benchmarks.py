# SPDX-License-Identifier: MIT
"""Draws the sweeps of the micro-benchmarks from their JSON results, log-log,
one panel per operation, one line per contender:

    plot_list_benchmarks.py [--allocators] RESULTS.json OUT.png

By default list_micro_benchmark's: the median time per element against N.
With --allocators allocator_benchmark's: the median time per operation of
each churn against N. Also prints the medians as a table. Run through
plot-list-benchmarks.sh, which runs the benchmarks and installs matplotlib.
"""
import os
import socket
import sys

import matplotlib

import benchmark_results

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib import ticker  # noqa: E402


class Sweep:
    """What one program's figure shows: its panels in order, its contenders
    (label, colour and, if not solid, line style), zarn's variants drawn in another operation's panel,
    the unit of the times and the title's first words."""

    def __init__(self, panels, contenders, unit, title, columns, variants=None, variant_style=None):
        self.panels = panels
        self.contenders = contenders
        self.unit = unit
        self.title = title
        self.columns = columns
        self.variants = variants or {}
        self.variant_style = variant_style or {}


LIST_SWEEP = Sweep(
    # The eleven operations of the benchmark program, in its order.
    panels=["push_back", "pop_and_push", "reversing", "copy_construct", "assignment", "clearing",
            "sort_random", "sort_again", "merging", "uniq", "iteration"],
    contenders={
        "zarn": ("zarn::list", "tab:red"),
        "std": ("std::list", "tab:blue"),
        "pmr": ("std::pmr::list, unsynchronized pool", "tab:green"),
        "boost": ("boost::container::list, adaptive_pool", "tab:purple"),
    },
    unit="ns per element",
    title="list<int> operations: median of {repetitions} runs, time per element",
    columns=4,
    # zarn's own variants, drawn in the panel of the operation they compare with.
    variants={"sort_bound": "sort_random", "bucket_sort": "sort_random", "bucket_sort_auto": "sort_random"},
    variant_style={"sort_bound": ("zarn sort bound", ":"), "bucket_sort": ("zarn bucket_sort", "--"),
                   "bucket_sort_auto": ("zarn bucket_sort (auto range)", "-.")},
)

ALLOCATOR_SWEEP = Sweep(
    panels=["unordered_map_churn", "unordered_map_reserved_churn", "map_churn", "list_churn", "string_set_churn"],
    contenders={
        "zarn": ("zarn::allocator", "tab:red"),
        "std": ("std::allocator ({malloc})", "tab:blue"),
        "pmr_unsync": ("pmr unsynchronized_pool_resource", "tab:green"),
        "pmr_sync": ("pmr synchronized_pool_resource", "tab:olive"),
        "boost": ("boost::container::node_allocator", "tab:purple"),
        # std::allocator under LD_PRELOAD of another malloc, dashed.
        "mimalloc": ("std::allocator (mimalloc, preloaded)", "tab:cyan", "--"),
        "jemalloc": ("std::allocator (jemalloc, preloaded)", "tab:brown", "--"),
        "tcmalloc": ("std::allocator (tcmalloc, preloaded)", "tab:gray", "--"),
    },
    unit="ns per operation",
    title="allocator_benchmark churns at N keys: median of {repetitions} runs, processor time per operation",
    columns=3,
)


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
    args = argv[1:]
    sweep = LIST_SWEEP
    if args and args[0] == "--allocators":
        sweep = ALLOCATOR_SWEEP
        args = args[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    results = benchmark_results.load(args[0])
    data = benchmark_results.medians(results)
    if not any(key[0] in sweep.panels for key in data):
        sys.exit(f"{args[0]}: no results of the sweep's operations")
    context = results.get("context", {})
    repetitions = benchmark_results.repetitions(results)
    # The malloc behind std::allocator, from the library's file name.
    malloc = os.path.basename(context.get("malloc", "")).split(".so")[0].removeprefix("lib")
    malloc = {"": "malloc", "c": "glibc malloc"}.get(malloc, malloc)

    panels, columns = sweep.panels, sweep.columns
    rows = (len(panels) + columns) // columns  # one more slot for the legend
    fig, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.4 * rows), squeeze=False)
    flat = [a for row in axes for a in row]
    handles = {}
    for ax, op in zip(flat, panels):
        for who, (label, colour, *style) in sweep.contenders.items():
            points = data.get((op, who))
            if not points:
                continue
            label = label.format(malloc=malloc)
            ns = sorted(points)
            (line,) = ax.plot(ns, [points[n] for n in ns], marker="o", markersize=3, color=colour, label=label,
                              linestyle=style[0] if style else "-")
            handles.setdefault(label, line)
        for variant, panel in sweep.variants.items():
            points = data.get((variant, "zarn"))
            if panel != op or not points:
                continue
            label, style = sweep.variant_style[variant]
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
    for ax in flat[len(panels):]:
        ax.axis("off")
    flat[len(panels)].legend(handles.values(), handles.keys(), loc="center", fontsize=9, frameon=False)
    for row in axes:
        row[0].set_ylabel(sweep.unit, fontsize=9)
    for ax in flat[max(0, len(panels) - columns):len(panels)]:
        ax.set_xlabel("N", fontsize=9)
    date = context.get("date", "")[:10]
    fig.suptitle(f"{sweep.title.format(repetitions=repetitions)} against N "
                 f"(log-log, lower is better)\n{date}, {machine(context)}", fontsize=11)
    fig.tight_layout()
    fig.savefig(args[1], dpi=90)

    # The same medians as text.
    whos = [w for w in sweep.contenders if any(k[1] == w for k in data)]
    sizes = sorted({n for points in data.values() for n in points})
    width = max(9, max(len(w) for w in whos) + 2)
    first = max(len(op) for op in panels + list(sweep.variants)) + 2
    print(f"median {sweep.unit} ({repetitions} runs)")
    print(f"{'operation':<{first}}{'N':>10}" + "".join(f"{w:>{width}}" for w in whos))
    for op in panels + list(sweep.variants):
        for n in sizes:
            cells = [data.get((op, w), {}).get(n) for w in whos]
            if any(c is not None for c in cells):
                print(f"{op:<{first}}{n:>10}" +
                      "".join(f"{c:>{width}.2f}" if c is not None else f"{'':>{width}}" for c in cells))
    print(f"wrote {os.path.abspath(args[1])}")


if __name__ == "__main__":
    main(sys.argv)

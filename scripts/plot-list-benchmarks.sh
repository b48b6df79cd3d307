#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the list micro-benchmarks over a sweep of sizes (Google Benchmark's JSON
# output, repetitions) and draws, per operation, the median time per element
# against N for every contender on log-log axes (one PNG, a panel per
# operation). With --allocators the same for allocator_benchmark: per churn,
# the median time per operation against N for every allocator, and
# std::allocator's under LD_PRELOAD of each other malloc (--mallocs). Needs a built
# list_micro_benchmark or allocator_benchmark (cmake --workflow --preset
# release) and Debian's python3-matplotlib, which --install installs.
#
#   scripts/plot-list-benchmarks.sh [--allocators] [--mallocs "LIST"]
#       [--install] [--max-n N] [--repetitions R] [--build-dir DIR]
#       [--out PNG] [--json FILE] [--from-json FILE]
#
# --allocators  allocator_benchmark's churns, each churn in a process of its
#               own, over N = 1000, 3000, 10000, ... (its sizes)
# --mallocs     with --allocators, the mallocs whose std::allocator line is
#               drawn too, each preloaded (default "mimalloc jemalloc"; one
#               not installed is left out with a warning; "" for none)
# --max-n       largest N of the sweep 10^3, 10^4, ... (default 1000000; with
#               --allocators 300000)
# --repetitions runs of each benchmark; the plot shows their median (default 5)
# --build-dir   where the benchmarks were built (default build/release)
# --out         the picture (default list-benchmark.png, or
#               allocator-benchmark.png, in the build directory)
# --json        where the raw results go (default beside the picture)
# --from-json   draw from an earlier run's results, without running anything
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

allocators=0
mallocs="mimalloc jemalloc"
install=0
max_n=""
repetitions=5
build_dir="$root/build/release"
out=""
json=""
from_json=""
while [ $# -gt 0 ]; do
  case "$1" in
    --allocators) allocators=1 ;;
    --mallocs) mallocs="$2"; shift ;;
    --install) install=1 ;;
    --max-n) max_n="$2"; shift ;;
    --repetitions) repetitions="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --out) out="$2"; shift ;;
    --json) json="$2"; shift ;;
    --from-json) from_json="$2"; shift ;;
    -h|--help) sed -n '2,27p' "$0"; exit 0 ;;
    *) echo "plot-list-benchmarks: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ "$allocators" -eq 1 ]; then
  name=allocator
  [ -n "$max_n" ] || max_n=300000
else
  name=list
  [ -n "$max_n" ] || max_n=1000000
fi
[[ "$max_n" =~ ^[0-9]+$ ]] || { echo "plot-list-benchmarks: --max-n must be a number" >&2; exit 2; }
[ -n "$out" ] || out="$build_dir/$name-benchmark.png"
[ -n "$json" ] || json="${out%.png}.json"

# Debian's matplotlib belongs to Debian's python3, whatever python3 is first
# on the PATH.
python=/usr/bin/python3
if ! { [ -x "$python" ] && "$python" -c 'import matplotlib' 2>/dev/null; }; then
  if [ "$install" -eq 0 ]; then
    echo "plot-list-benchmarks: needs Debian's python3-matplotlib; run with --install to install it" >&2
    exit 1
  fi
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "plot-list-benchmarks: installing python3-matplotlib"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=300 python3-matplotlib
fi

if [ -z "$from_json" ]; then
  if [ "$allocators" -eq 1 ]; then
    program="$build_dir/benchmarks/allocator_benchmark"
  else
    program="$build_dir/benchmarks/list_micro_benchmark"
  fi
  if [ ! -x "$program" ]; then
    echo "plot-list-benchmarks: $program not found; build it with: cmake --workflow --preset release" >&2
    exit 1
  fi
  # Names are <op>/<contender>/<N>/...: select the sizes up to max_n (with
  # --allocators also 3 * 10^k).
  sizes=""
  for ((n = 1000; n <= max_n; n *= 10)); do
    sizes="${sizes:+$sizes|}$n"
    if [ "$allocators" -eq 1 ] && ((3 * n <= max_n)); then sizes="$sizes|$((3 * n))"; fi
  done
  if [ -z "$sizes" ]; then
    echo "plot-list-benchmarks: --max-n must be at least 1000" >&2
    exit 2
  fi
  mkdir -p "$(dirname "$json")"
  if [ "$allocators" -eq 1 ]; then
    # The library that LD_PRELOAD takes for each other malloc.
    declare -A preload=()
    for m in $mallocs; do
      library=$(/sbin/ldconfig -p | awk -v m="lib$m" '$1 ~ "^" m "\\.so\\.[0-9]+$" && /x86-64/ && !found { print $NF; found = 1 }')
      if [ -n "$library" ]; then
        preload[$m]="$library"
      else
        echo "plot-list-benchmarks: lib$m.so not found, its line left out (scripts/install-dependencies.sh)" >&2
      fi
    done
    # One process per churn, so that no churn starts on memory another left.
    churn_jsons=()
    for churn in $("$program" --benchmark_list_tests | cut -d/ -f1 | uniq); do
      churn_json="${json%.json}.$churn.json"
      "$program" --benchmark_filter="^$churn/.*/($sizes)/" --benchmark_repetitions="$repetitions" \
        --benchmark_out="$churn_json" --benchmark_out_format=json
      churn_jsons+=("$churn_json")
      # std::allocator on each other malloc, its contender named after it.
      for m in "${!preload[@]}"; do
        malloc_json="${json%.json}.$churn.$m.json"
        env LD_PRELOAD="${preload[$m]}" "$program" --benchmark_filter="^$churn/std/($sizes)/" \
          --benchmark_repetitions="$repetitions" --benchmark_out="$malloc_json" --benchmark_out_format=json
        "$python" "$here/benchmark_results.py" rename "$malloc_json" std "$m"
        churn_jsons+=("$malloc_json")
      done
    done
    "$python" "$here/benchmark_results.py" merge "$json" "${churn_jsons[@]}"
    rm -f "${churn_jsons[@]}"
  else
    "$program" --benchmark_filter="/($sizes)/" --benchmark_repetitions="$repetitions" \
      --benchmark_out="$json" --benchmark_out_format=json
  fi
  from_json="$json"
fi

mkdir -p "$(dirname "$out")"
mode=()
[ "$allocators" -eq 0 ] || mode=(--allocators)
"$python" "$here/plot_list_benchmarks.py" "${mode[@]}" "$from_json" "$out"

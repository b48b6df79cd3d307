#!/usr/bin/env bash
# Runs the list micro-benchmarks over a sweep of sizes (Google Benchmark's JSON
# output, repetitions) and draws, per operation, the median time per element
# against N for every contender on log-log axes (one PNG, a panel per
# operation). Needs a built list_micro_benchmark (cmake --workflow --preset
# release) and Debian's python3-matplotlib, which --install installs.
#
#   scripts/plot-list-benchmarks.sh [--install] [--max-n N] [--repetitions R]
#       [--build-dir DIR] [--out PNG] [--json FILE] [--from-json FILE]
#
# --max-n       largest N of the sweep 10^3, 10^4, ... (default 1000000)
# --repetitions runs of each benchmark; the plot shows their median (default 5)
# --build-dir   where list_micro_benchmark was built (default build/release)
# --out         the picture (default list-benchmark.png in the build directory)
# --json        where the raw results go (default beside the picture)
# --from-json   draw from an earlier run's results, without running anything
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

install=0
max_n=1000000
repetitions=5
build_dir="$root/build/release"
out=""
json=""
from_json=""
while [ $# -gt 0 ]; do
  case "$1" in
    --install) install=1 ;;
    --max-n) max_n="$2"; shift ;;
    --repetitions) repetitions="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --out) out="$2"; shift ;;
    --json) json="$2"; shift ;;
    --from-json) from_json="$2"; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "plot-list-benchmarks: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$out" ] || out="$build_dir/list-benchmark.png"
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
  program="$build_dir/benchmarks/list_micro_benchmark"
  if [ ! -x "$program" ]; then
    echo "plot-list-benchmarks: $program not found; build it with: cmake --workflow --preset release" >&2
    exit 1
  fi
  # Names are <op>/<contender>/<N>/...: select the sizes up to max_n.
  sizes=""
  for ((n = 1000; n <= max_n; n *= 10)); do sizes="${sizes:+$sizes|}$n"; done
  if [ -z "$sizes" ]; then
    echo "plot-list-benchmarks: --max-n must be at least 1000" >&2
    exit 2
  fi
  mkdir -p "$(dirname "$json")"
  "$program" --benchmark_filter="/($sizes)/" --benchmark_repetitions="$repetitions" \
    --benchmark_out="$json" --benchmark_out_format=json
  from_json="$json"
fi

mkdir -p "$(dirname "$out")"
"$python" "$here/plot_list_benchmarks.py" "$from_json" "$out"

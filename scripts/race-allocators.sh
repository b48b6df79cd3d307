#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Races allocator_benchmark's churns at one N, and allocator_server_benchmark's
# shapes of a server (producer/consumer, Larson-style with persistent and with
# new threads, thread scaling, the one-process churns), on several mallocs and
# prints the medians, the ratios, resident memory and the goals (met or not
# met; speed never fails the script). Needs the Release build (cmake
# --workflow --preset release; the churns also its linked variants), and Debian's
# libmimalloc-dev, libjemalloc-dev and libgoogle-perftools-dev
# (scripts/install-dependencies.sh installs them).
#
#   scripts/race-allocators.sh [--part churns|server|all] [--n N]
#       [--repetitions R] [--mallocs "LIST"] [--build-dir DIR] [--out-dir DIR]
#       [--smoke]
#
# --part        what to race: allocator_benchmark's churns, the server's
#               shapes, or both (default all)
# --n           keys in each container (default 300000; one of the program's
#               sizes 1000, 3000, 10000, ..., 1000000)
# --repetitions runs of each benchmark; the report shows their medians
#               (default 5)
# --mallocs     the mallocs raced besides glibc's (default "mimalloc jemalloc
#               tcmalloc"; mimalloc and jemalloc carry goals)
# --build-dir   where the benchmarks were built (default build/release)
# --smoke       a run of the whole race in seconds, for CI: N = 1000 and one
#               round unless given, the server's shapes at their small sizes
#               (allocator_server_benchmark SHAPE --smoke); figures meaningless
# --out-dir     where each run's results go (default allocator-race in the
#               build directory): JSON per churn run, and the server's lines
#               per set-up in server.<set-up>.jsonl
#
# Churns' set-ups: glibc (the plain program, every contender on the C library's
# malloc), <malloc>-preload (the same program under LD_PRELOAD of that malloc)
# and <malloc>-linked (allocator_benchmark_<malloc>); the last two run only
# the std::allocator contender. Each churn runs in a process of its own, so
# that no churn starts on memory another one left, and each repetition is a
# round over all set-ups. Every run checks which library serves malloc (the
# program's context entry "malloc"). The server's shapes run on glibc and
# under LD_PRELOAD of each malloc, std::allocator only there (zarn and the
# pools too in one_process), each shape in a process of its own (resident
# memory is the process's), every shape of every set-up once per round.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"

part=all
n=""
repetitions=""
smoke=0
mallocs="mimalloc jemalloc tcmalloc"
build_dir="$root/build/release"
out_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --part) part="$2"; shift ;;
    --n) n="$2"; shift ;;
    --repetitions) repetitions="$2"; shift ;;
    --mallocs) mallocs="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --out-dir) out_dir="$2"; shift ;;
    --smoke) smoke=1 ;;
    -h|--help) sed -n '2,40p' "$0"; exit 0 ;;
    *) echo "race-allocators: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
fail() {
  echo "race-allocators: $*" >&2
  exit 1
}
if [ "$smoke" -eq 1 ]; then
  [ -n "$n" ] || n=1000
  [ -n "$repetitions" ] || repetitions=1
fi
[ -n "$n" ] || n=300000
[ -n "$repetitions" ] || repetitions=5
[[ "$part" =~ ^(churns|server|all)$ ]] || fail "--part must be churns, server or all, not '$part'"
[[ "$n" =~ ^[0-9]+$ ]] || fail "--n must be a number, not '$n'"
[[ "$repetitions" =~ ^[1-9][0-9]*$ ]] || fail "--repetitions must be a positive number, not '$repetitions'"
[ -n "$out_dir" ] || out_dir="$build_dir/allocator-race"
programs="$build_dir/benchmarks"

# The shared library that LD_PRELOAD takes for a malloc, and its Debian package.
library_of() {
  case "$1" in
    mimalloc) echo "libmimalloc.so.2 libmimalloc-dev" ;;
    jemalloc) echo "libjemalloc.so.2 libjemalloc-dev" ;;
    tcmalloc) echo "libtcmalloc_minimal.so.4 libgoogle-perftools-dev" ;;
    *) return 1 ;;
  esac
}

churns_on=0 server_on=0
[ "$part" = server ] || churns_on=1
[ "$part" = churns ] || server_on=1
server_program="$programs/allocator_server_benchmark"
if [ "$churns_on" -eq 1 ]; then
  [ -x "$programs/allocator_benchmark" ] ||
    fail "$programs/allocator_benchmark not found; build it with: cmake --workflow --preset release"
  # (Whole outputs are read, never cut short: under pipefail a writer stopped
  # by a closed pipe fails the pipeline.)
  [ -n "$("$programs/allocator_benchmark" --benchmark_list_tests --benchmark_filter="/$n/")" ] ||
    fail "N = $n is not one of allocator_benchmark's sizes (see allocator_benchmark --benchmark_list_tests)"
  # The churns, as the program names them.
  churns=$("$programs/allocator_benchmark" --benchmark_list_tests | cut -d/ -f1 | uniq)
fi
if [ "$server_on" -eq 1 ]; then
  [ -x "$server_program" ] ||
    fail "$server_program not found; build it with: cmake --workflow --preset release"
fi
declare -A preload
for m in $mallocs; do
  read -r soname package < <(library_of "$m") || fail "unknown malloc '$m' (known: mimalloc jemalloc tcmalloc)"
  path=$(/sbin/ldconfig -p | awk -v so="$soname" '$1 == so && /x86-64/ && !found { print $NF; found = 1 }')
  [ -n "$path" ] && [ -f "$path" ] ||
    fail "$soname not found: install $package (scripts/install-dependencies.sh)"
  preload[$m]="$path"
  [ "$churns_on" -eq 0 ] || [ -x "$programs/allocator_benchmark_$m" ] ||
    fail "$programs/allocator_benchmark_$m not found: with $package installed, reconfigure and build (cmake --workflow --preset release)"
done

mkdir -p "$out_dir"
rm -f "$out_dir"/glibc*.json "$out_dir"/*-preload*.json "$out_dir"/*-linked*.json "$out_dir"/server.*.jsonl
# The set-ups in order: label, the malloc library the program must report,
# the contenders, the command.
setups=(glibc)
declare -A expected=([glibc]=libc.so) contenders=([glibc]="std|zarn|pmr_unsync|pmr_sync|boost")
declare -A command=([glibc]="$programs/allocator_benchmark")
# The server's set-ups: glibc, then each malloc preloaded (labels glibc and
# <malloc>).
server_setups=(glibc)
declare -A server_command=([glibc]="$server_program")
for m in $mallocs; do
  so="$(basename "${preload[$m]}")"
  setups+=("$m-preload" "$m-linked")
  expected[$m-preload]="$so" expected[$m-linked]="$so" expected[$m]="$so"
  contenders[$m-preload]=std contenders[$m-linked]=std
  command[$m-preload]="env LD_PRELOAD=${preload[$m]} $programs/allocator_benchmark"
  command[$m-linked]="$programs/allocator_benchmark_$m"
  server_setups+=("$m")
  server_command[$m]="env LD_PRELOAD=${preload[$m]} $server_program"
done
# The server's runs, each a process: the shape and its arguments; zarn's only
# on glibc (on the other set-ups std::allocator is what differs).
server_runs=("producer_consumer" "larson" "larson_new_threads"
  "thread_scaling --threads 1" "thread_scaling --threads 2" "thread_scaling --threads 4" "one_process")
server_size=()
[ "$smoke" -eq 0 ] || server_size=(--smoke)

# One repetition of every churn of every set-up per round, each churn in a
# process of its own, so that a noisy spell of the machine falls on all
# set-ups alike rather than on one; the medians are taken over the rounds.
# Each round adds 24 bytes to the environment (ZARN_RACE_PAD), which moves
# the stack: where a container's head on the stack falls against its nodes'
# addresses can change a churn's time by a quarter in one binary (see
# docs/design/allocator.md), so the rounds sample several placements.
start_load="$(cut -d' ' -f1-3 /proc/loadavg)"
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
for ((round = 1; round <= repetitions; ++round)); do
  pad=$(printf "%$((24 * round))s" "" | tr ' ' x)
  for label in "${setups[@]}"; do
    [ "$churns_on" -eq 1 ] || break
    for churn in $churns; do
      json="$out_dir/$label.$churn.$round.json"
      echo "race-allocators: round $round of $repetitions: $label: $churn" >&2
      # shellcheck disable=SC2086 # the command is words: env, a variable, the program
      env ZARN_RACE_PAD="$pad" ${command[$label]} --benchmark_filter="^$churn/(${contenders[$label]})/$n/" --benchmark_repetitions=1 \
        --benchmark_out="$json" --benchmark_out_format=json >&2
      # The library that served malloc, as the program saw it.
      served=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["context"].get("malloc", ""))' "$json")
      [[ "$(basename "$served")" == "${expected[$label]}"* ]] ||
        fail "$label: malloc came from '$served', not from ${expected[$label]}"
    done
  done
  for label in "${server_setups[@]}"; do
    [ "$server_on" -eq 1 ] || break
    who=(std)
    [ "$label" != glibc ] || who=(std zarn)
    for run in "${server_runs[@]}"; do
      for contender in "${who[@]}"; do
        [ "$run" != one_process ] || [ "$contender" = std ] || continue  # one_process runs every contender
        echo "race-allocators: round $round of $repetitions: server on $label: $run ($contender)" >&2
        # shellcheck disable=SC2086 # the commands and the run are words
        lines=$(env ZARN_RACE_PAD="$pad" ${server_command[$label]} $run --contender "$contender" "${server_size[@]}") ||
          fail "$label: allocator_server_benchmark $run --contender $contender failed"
        served=$(sed -n 's/.*"malloc": "\([^"]*\)".*/\1/p' <<<"$lines" | sort -u)
        [[ "$(basename "$served")" == "${expected[$label]}"* ]] ||
          fail "$label: malloc came from '$served', not from ${expected[$label]}"
        echo "$lines" >>"$out_dir/server.$label.jsonl"
      done
    done
  done
done

echo
echo "allocator race: $(date -u +%Y-%m-%d), commit $commit," \
  "$(nproc) processors, load average $start_load at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
if [ "$churns_on" -eq 1 ]; then
  labels=()
  for label in "${setups[@]}"; do
    /usr/bin/python3 "$here/benchmark_results.py" merge "$out_dir/$label.json" "$out_dir/$label".*.*.json
    labels+=("$label=$out_dir/$label.json")
  done
  /usr/bin/python3 "$here/race_allocators.py" "$n" "${labels[@]}"
fi
if [ "$server_on" -eq 1 ]; then
  labels=()
  for label in "${server_setups[@]}"; do labels+=("$label=$out_dir/server.$label.jsonl"); done
  [ "$churns_on" -eq 0 ] || echo
  /usr/bin/python3 "$here/race_allocators.py" server "${labels[@]}"
fi

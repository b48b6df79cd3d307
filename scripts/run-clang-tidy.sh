#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs clang-tidy 14 with the root's .clang-tidy over the library's sources
# (list/, memory/, runtime/, string/, system/) and the list_benchmark program
# (programs/), their headers under include/zarn/ and programs/ included, as a
# configured build compiles them (its compile_commands.json). Any finding is
# an error: the script fails and names the files.
#
#   scripts/run-clang-tidy.sh [BUILD_DIR]     (default build/debug; any
#                                              configuration of the presets)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-$root/build/debug}"

if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "run-clang-tidy: no $build_dir/compile_commands.json; configure first: cmake --preset debug" >&2
  exit 1
fi
for tool in clang-tidy-14 run-clang-tidy-14; do
  if ! command -v "$tool" >/dev/null; then
    echo "run-clang-tidy: $tool not found; scripts/install-dependencies.sh installs it" >&2
    exit 1
  fi
done

# Generated sources of the build (none today) stay out: only files of the tree.
run-clang-tidy-14 -p "$build_dir" -clang-tidy-binary "$(command -v clang-tidy-14)" -quiet -j "$(nproc)" \
  "^$root/(list|memory|runtime|string|system|programs)/"

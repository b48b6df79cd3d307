#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Adds "SPDX-License-Identifier: MIT", as a comment of the file's kind, to
# every tracked file that scripts/check-spdx.sh finds without it: as the first
# line, or after the shebang line (and a Python coding line after it) where
# the file starts with one. Files that have the line are left as they are, so
# a second run changes nothing. The file's permissions stay.
#
#   scripts/add-spdx.sh [TREE]     (TREE: a git work tree, default this one)
set -euo pipefail
scripts="$(cd "$(dirname "$0")" && pwd)"
tree="${1:-$(cd "$scripts/.." && pwd)}"
spdx='SPDX-License-Identifier: MIT'

missing=$("$scripts/check-spdx.sh" --missing "$tree")
[ -n "$missing" ] || exit 0
while IFS=$'\t' read -r comment path; do
  file="$tree/$path"
  keep=0 # lines that must stay above the licence line
  if head -n 1 -- "$file" | grep -q '^#!'; then
    keep=1
    if sed -n 2p -- "$file" | grep -Eq '^#.*coding[:=]'; then
      keep=2
    fi
  fi
  updated=$(mktemp)
  {
    # Each kept line printed with its newline, also where the file ends without one.
    [ "$keep" -eq 0 ] || head -n "$keep" -- "$file" | sed -e '$a\'
    printf '%s %s\n' "$comment" "$spdx"
    tail -n +$((keep + 1)) -- "$file"
  } >"$updated"
  cat "$updated" >"$file" # in place: the file keeps its mode
  rm -f "$updated"
  echo "add-spdx: $path"
done <<<"$missing"

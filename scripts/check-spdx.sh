#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lists every tracked file that must carry the licence line and lacks
# "SPDX-License-Identifier: MIT" in its first three lines (room for a shebang
# and a Python coding line before it); exits 1 if any does, 0 if none.
#
# Files that carry it: C++ sources and headers (.cpp, .cc, .h, .hpp and the
# .h.in templates), CMake files (CMakeLists.txt, .cmake, .cmake.in), shell and
# Python scripts (.sh, .py, and files without an extension whose first line is
# a shell's or Python's shebang, as .ci/run). Left out: JSON (the presets, the
# benchmark figures: JSON has no comments), Markdown, the fuzz corpora (input
# bytes, where a line would change what the targets read), pictures, the
# tools' settings (.clang-format, .clang-tidy, .gitignore, .gitattributes),
# zarn.pc.in (its License field names the licence) and LICENSE itself; and
# the README's two examples (tests/install/consumer/example.cpp and
# containers_example.cpp), which the README shows character for character for
# users to paste into their own code, under their own licence.
#
#   scripts/check-spdx.sh [--missing] [TREE]
#
# TREE: a git work tree (default: this one); its tracked files are read, as
# the index lists them. --missing prints "<comment marker><TAB><path>" for each
# file that lacks the line and exits 0 (scripts/add-spdx.sh reads it).
set -euo pipefail
mode=check
if [ "${1:-}" = --missing ]; then
  mode=missing
  shift
fi
tree="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
spdx='SPDX-License-Identifier: MIT'

# comment_of PATH: the marker that starts a comment in PATH's kind, nothing for
# a file that does not carry the line.
comment_of() {
  local path="$1" base="${1##*/}"
  case "$path" in
    tests/install/consumer/example.cpp | tests/install/consumer/containers_example.cpp | tests/fuzz/corpus/*) return ;;
  esac
  case "$base" in
    *.cpp | *.cc | *.h | *.hpp | *.h.in) echo '//' ;;
    CMakeLists.txt | *.cmake | *.cmake.in | *.sh | *.py) echo '#' ;;
    *.*) ;;
    *)
      if head -n 1 -- "$tree/$path" | grep -Eq '^#!.*([/ ](ba|da|z)?sh|python[0-9.]*)([[:space:]]|$)'; then
        echo '#'
      fi
      ;;
  esac
}

lacking=()
while IFS= read -r -d '' path; do
  [ -f "$tree/$path" ] || continue # tracked, but removed from the work tree
  comment=$(comment_of "$path")
  [ -n "$comment" ] || continue
  if ! head -n 3 -- "$tree/$path" | grep -qF "$spdx"; then
    if [ "$mode" = missing ]; then
      printf '%s\t%s\n' "$comment" "$path"
    fi
    lacking+=("$path")
  fi
done < <(git -C "$tree" ls-files -z)

if [ "$mode" = missing ] || [ ${#lacking[@]} -eq 0 ]; then
  exit 0
fi
echo "check-spdx: ${#lacking[@]} file(s) lack '$spdx' in their first three lines (scripts/add-spdx.sh adds it):" >&2
printf '  %s\n' "${lacking[@]}" >&2
exit 1

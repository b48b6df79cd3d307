#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/check-spdx.sh and scripts/add-spdx.sh on a scratch git tree: the
# check names exactly the files of the counted kinds that lack the line and
# fails; add-spdx puts the line first, or after a shebang, in each file's
# comment syntax, keeps the mode, leaves files of other kinds alone; the check
# then passes, and a second add-spdx changes nothing.
#
#   spdx_scripts_test.sh <scripts dir> <scratch dir>
set -euo pipefail
scripts="$1"
tree="$2"
rm -rf "$tree"
mkdir -p "$tree/src" "$tree/tools" "$tree/tests/fuzz/corpus/t" "$tree/tests/install/consumer"
cd "$tree"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

printf 'int f() { return 1; }\n' >src/lacks.cpp
printf '// SPDX-License-Identifier: MIT\n#pragma once\n' >src/has.h
printf '#!/usr/bin/env bash\necho hi\n' >tools/run
chmod +x tools/run
printf '#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n"""Doc."""\n' >tools/gen.py
printf 'add_library(x)' >src/CMakeLists.txt # no final newline
printf '{"version": 6}\n' >presets.json
printf 'binary input\n' >tests/fuzz/corpus/t/seed
printf 'int main() {}\n' >tests/install/consumer/example.cpp
printf 'just text\n' >tools/notes
git init -q .
git add .

if "$scripts/check-spdx.sh" "$tree" 2>check.err; then
  fail "check-spdx passed on a tree with files that lack the line"
fi
listed=$(sed -n 's/^  //p' check.err | sort | tr '\n' ' ')
[ "$listed" = "src/CMakeLists.txt src/lacks.cpp tools/gen.py tools/run " ] ||
  fail "check-spdx listed '$listed'"

"$scripts/add-spdx.sh" "$tree" >/dev/null
expect() { # expect <file> <expected contents>
  [ "$(cat "$1")" = "$2" ] || fail "$1 reads:"$'\n'"$(cat "$1")"
}
expect src/lacks.cpp $'// SPDX-License-Identifier: MIT\nint f() { return 1; }'
expect src/has.h $'// SPDX-License-Identifier: MIT\n#pragma once'
expect tools/run $'#!/usr/bin/env bash\n# SPDX-License-Identifier: MIT\necho hi'
expect tools/gen.py $'#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n# SPDX-License-Identifier: MIT\n"""Doc."""'
expect src/CMakeLists.txt $'# SPDX-License-Identifier: MIT\nadd_library(x)'
expect presets.json '{"version": 6}'
expect tests/fuzz/corpus/t/seed 'binary input'
expect tests/install/consumer/example.cpp 'int main() {}'
expect tools/notes 'just text'
[ -x tools/run ] || fail "add-spdx dropped tools/run's execute permission"

"$scripts/check-spdx.sh" "$tree" || fail "check-spdx failed after add-spdx"
git add .
"$scripts/add-spdx.sh" "$tree" >/dev/null
git diff --quiet || fail "a second add-spdx changed: $(git diff --stat)"
echo "spdx scripts ok"

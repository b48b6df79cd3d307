#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the Debian package that scripts/package-deb.sh made: lintian reports
# no error (its warnings are printed); the package holds the headers, both
# libraries, the CMake package, the .pc file, the copyright and the changelog
# and depends on libc6 and libstdc++6; unpacked into a scratch root (never into
# the machine's own folders), it serves the README's examples and the
# consumer, built and run with find_package(zarn) (CMAKE_PREFIX_PATH) and with
# pkg-config (PKG_CONFIG_PATH; the .pc file finds its prefix from its own
# place), against the shared library and, with ZARN_USE_STATIC_LIBS, the
# static one; and the version check agrees with the package's .pc file and
# the shared library's soname.
#
#   tests/package/check-deb.sh [BUILD_DIR]   (default build/deb, as package-deb.sh's)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$(cd "${1:-$root/build/deb}" && pwd)"
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
  echo "check-deb: expected one .deb in $out, found: ${debs[*]}" >&2
  exit 1
}
deb="${debs[0]}"
scratch="$out/check"
rm -rf "$scratch"
mkdir -p "$scratch"
fail() {
  echo "check-deb: $*" >&2
  exit 1
}

echo "-- lintian $deb"
lintian --tag-display-limit 0 "$deb" >"$scratch/lintian.txt" 2>&1 || true
cat "$scratch/lintian.txt"
if grep -q '^E: ' "$scratch/lintian.txt"; then
  fail "lintian reports errors"
fi

echo "-- contents"
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$scratch/contents.txt"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=/usr/lib/$multiarch
for file in /usr/include/zarn/list.h /usr/include/zarn/version.h /usr/include/zarn/detail/dlist_core.h \
  $lib/libzarn.a $lib/libzarn.so $lib/libzarn.so.1 $lib/libzarn.so.1.0.0 $lib/pkgconfig/zarn.pc \
  $lib/cmake/zarn/zarn-config.cmake $lib/cmake/zarn/zarn-config-version.cmake \
  $lib/cmake/zarn/zarn-shared-targets.cmake $lib/cmake/zarn/zarn-static-targets.cmake \
  /usr/share/doc/libzarn-dev/copyright /usr/share/doc/libzarn-dev/changelog.gz; do
  grep -qx "$file" "$scratch/contents.txt" || fail "the package lacks $file"
done
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libstdc++6; do
  [[ ", $depends," == *", $package "* ]] || fail "Depends ($depends) does not name $package"
done
grep -qx 'License: MIT' <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/libzarn-dev/copyright) ||
  fail "the copyright file names no MIT licence"

echo "-- unpacked into $scratch/root"
dpkg-deb -x "$deb" "$scratch/root"
prefix="$scratch/root/usr"
cmake -DBUILD_DIR="$out/shared" -DCONSUMER_SOURCE="$root/tests/install/consumer" -DSCRATCH="$scratch/consume" \
  -DPREFIX="$prefix" -P "$root/tests/install/install_and_consume.cmake"

# find_package(zarn) with ZARN_USE_STATIC_LIBS: the static library, no libzarn.so needed.
cmake -S "$root/tests/install/consumer" -B "$scratch/static" -DCMAKE_PREFIX_PATH="$prefix" -DZARN_USE_STATIC_LIBS=ON >/dev/null
cmake --build "$scratch/static" >/dev/null
if objdump -p "$scratch/static/consumer" | grep -q 'NEEDED.*libzarn'; then
  fail "the consumer built with ZARN_USE_STATIC_LIBS loads a shared libzarn"
fi
[ "$("$scratch/static/consumer")" = "consumer ok" ] || fail "the static consumer failed"
echo "static library through find_package(zarn): consumer ok"

# The version everywhere, against the package's shared library and .pc file.
pc="$prefix/lib/$multiarch/pkgconfig/zarn.pc"
# shellcheck disable=SC2046 # pkg-config's flags are words
c++ -Wall -Wextra -Wpedantic -Werror "$root/tests/package/version_check.cpp" $(PKG_CONFIG_PATH="${pc%/*}" pkg-config --cflags --libs zarn) \
  -Wl,-rpath,"$prefix/lib/$multiarch" -o "$scratch/version_check"
"$scratch/version_check" "$pc" --shared

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the Debian package libzarn-dev (cpack -G DEB): a static and a shared
# Release build of the library alone, installed under /usr with Debian's
# multiarch library folder, both in one package with the headers, the CMake
# package, the .pc file, the copyright and the changelog. The compiler and
# linker flags are dpkg-buildflags' (hardening), Release's -O3 after them;
# the files' dates are the commit's (SOURCE_DATE_EPOCH), so a commit makes
# the same package again. Prints the package's path last.
#
#   scripts/package-deb.sh [BUILD_DIR]    (default build/deb: BUILD_DIR/static,
#                                          BUILD_DIR/shared and the .deb in BUILD_DIR)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:-$root/build/deb}" && cd "${1:-$root/build/deb}" && pwd)"
for tool in cpack dpkg-buildflags dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "package-deb: $tool not found; scripts/install-dependencies.sh installs it" >&2
    exit 1
  fi
done
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
  export SOURCE_DATE_EPOCH
fi
jobs="${ZARN_PACKAGE_JOBS:-2}"
# Without -g (no debugging sections in the libraries) and -O2 (Release's -O3
# decides); without -Wdate-time, as __DATE__ follows SOURCE_DATE_EPOCH.
export DEB_CPPFLAGS_STRIP="-Wdate-time" DEB_CXXFLAGS_STRIP="-g -O2"

for kind in static shared; do
  shared=OFF
  [ "$kind" = static ] || shared=ON
  cmake -S "$root" -B "$out/$kind" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DBUILD_SHARED_LIBS=$shared -DZARN_DEBIAN_PACKAGE=ON \
    -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_BENCHMARKS=OFF -DZARN_BUILD_PROGRAM=OFF \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
  cmake --build "$out/$kind" -j "$jobs"
done

# One package from both builds: each installs its library and its targets
# file; the files they share (headers, .pc, config, documents) are the same.
rm -f "$out"/*.deb
(cd "$out" && cpack -G DEB --config "$out/shared/CPackConfig.cmake" -B "$out/cpack" \
  -D "CPACK_INSTALL_CMAKE_PROJECTS=$out/static;zarn;ALL;/;$out/shared;zarn;ALL;/")
mv "$out"/cpack/*.deb "$out"/
ls "$out"/*.deb

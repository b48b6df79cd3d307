#!/usr/bin/env bash
# Installs what building and testing zarn needs, when it is missing: a C++20
# compiler, CMake, GoogleTest, Google Benchmark and Boost.Container (the
# micro-benchmarks; adaptive_pool needs the compiled library), pkg-config (the
# install test), python3 (a test's reference generator), valgrind (a
# memcheck test of the program) and clang-tidy 14 (scripts/run-clang-tidy.sh).
# Debian packages. The benchmark plot's python3-matplotlib is installed by
# scripts/plot-list-benchmarks.sh --install.
set -euo pipefail

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
command -v python3 >/dev/null || missing+=(python3)
command -v valgrind >/dev/null || missing+=(valgrind)
command -v c++filt >/dev/null || missing+=(binutils)
command -v pkg-config >/dev/null || missing+=(pkg-config)
command -v run-clang-tidy-14 >/dev/null || missing+=(clang-tidy-14)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
[ -f /usr/include/boost/container/adaptive_pool.hpp ] && compgen -G '/usr/lib/*/libboost_container.so' >/dev/null ||
  missing+=(libboost-container-dev)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-dependencies: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${missing[@]}"

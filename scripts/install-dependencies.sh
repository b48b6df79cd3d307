#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building and testing zarn needs, when it is missing: a C++20
# compiler, CMake, GoogleTest, Google Benchmark and Boost.Container (the
# micro-benchmarks; adaptive_pool needs the compiled library), the mallocs
# that allocator_benchmark races against glibc's (mimalloc, jemalloc and
# tcmalloc: linked variants and LD_PRELOAD in scripts/race-allocators.sh),
# pkg-config (the
# install test), python3 (a test's reference generator), valgrind (a
# memcheck test of the program), clang-tidy 14 (scripts/run-clang-tidy.sh),
# and for the presets clang, libcxx and fuzz: clang++ 14, libc++ and libc++abi
# 14, GoogleTest's sources (built with libc++ by the libcxx preset) and
# clang's run-time libraries (libFuzzer and the sanitizers). Debian packages. The benchmark plot's python3-matplotlib is installed by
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
command -v clang++-14 >/dev/null || missing+=(clang-14)
[ -f /usr/lib/llvm-14/include/c++/v1/list ] || missing+=(libc++-14-dev)
[ -f /usr/lib/llvm-14/lib/libc++abi.a ] || missing+=(libc++abi-14-dev)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
compgen -G '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ||
  missing+=(libclang-rt-14-dev)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
[ -f /usr/include/boost/container/adaptive_pool.hpp ] && compgen -G '/usr/lib/*/libboost_container.so' >/dev/null ||
  missing+=(libboost-container-dev)
compgen -G '/usr/lib/*/libmimalloc.so' >/dev/null || missing+=(libmimalloc-dev)
compgen -G '/usr/lib/*/libjemalloc.so' >/dev/null || missing+=(libjemalloc-dev)
compgen -G '/usr/lib/*/libtcmalloc_minimal.so' >/dev/null || missing+=(libgoogle-perftools-dev)
# The Debian package (scripts/package-deb.sh, tests/package/check-deb.sh) and
# the licence check: dpkg-dev (dpkg-shlibdeps, dpkg-buildflags), file (for
# cpack's dependency list), lintian, git.
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v file >/dev/null || missing+=(file)
command -v lintian >/dev/null || missing+=(lintian)
command -v git >/dev/null || missing+=(git)
# The aarch64 preset: Debian's cross compiler (with the target's sysroot in
# /usr/aarch64-linux-gnu) and qemu-user, which runs its tests.
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null || missing+=(qemu-user)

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

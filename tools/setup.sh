#!/usr/bin/env bash
# Installs what building and testing plim needs, when it is missing:
# a compiler, CMake, Ninja, pkg-config, GoogleTest, Google Benchmark,
# CLI11 and fmt for the command-line tool, clang's runtimes (libFuzzer
# and the sanitizers) for the fuzz targets, and Debian's Python with venv,
# its headers, pybind11, setuptools and pytest for the Python package.
#
#   tools/setup.sh [--cross]
#
# --cross adds what the cross builds need (see cmake/toolchains): Debian's
# cross compilers for AArch64, s390x, i686 and Windows (mingw-w64, with
# POSIX threads), qemu-user to run the first two and wine the last.  Their
# GoogleTest is built from libgtest-dev's sources; fmt and CLI11 are used
# header-only.
set -euo pipefail

packages=(cmake ninja-build g++ clang pkgconf libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libfmt-dev libclang-rt-dev
          python3 python3-dev python3-venv python3-setuptools python3-wheel python3-pybind11
          pybind11-dev python3-pytest)
if [[ ${1:-} == --cross ]]; then
  packages+=(g++-aarch64-linux-gnu g++-s390x-linux-gnu g++-i686-linux-gnu g++-mingw-w64-x86-64-posix
             qemu-user wine wine64)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

echo "setup: installing ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

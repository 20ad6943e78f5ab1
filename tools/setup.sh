#!/usr/bin/env bash
# Installs what building and testing plim needs, when it is missing:
# a compiler, CMake, Ninja, pkg-config, GoogleTest, Google Benchmark,
# CLI11 and fmt for the command-line tool, and clang's runtimes (libFuzzer
# and the sanitizers) for the fuzz targets.
set -euo pipefail

packages=(cmake ninja-build g++ clang pkgconf libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libfmt-dev libclang-rt-dev)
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

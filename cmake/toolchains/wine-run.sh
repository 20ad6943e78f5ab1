#!/bin/sh
# Runs a Windows program of a mingw-w64 build under wine:
#
#   wine-run.sh PROGRAM.exe [ARGUMENTS...]
#
# The DLLs it loads come from the compiler's run-time directory and from
# the build tree the program lies in (the directory holding CMakeCache.txt
# above it: its src and src/cxx), through WINEPATH.  The wine prefix lives
# in that build tree, made on first use, so runs need nothing of the user's
# home and leave nothing there.
set -eu
program=$1
shift
build=$(cd "$(dirname "$program")" && pwd)
while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
threads=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")
export WINEPATH="Z:$runtime;Z:$threads;Z:$build/src;Z:$build/src/cxx"
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# The prefix is made once, under a lock, for the tests that ctest starts at
# once; a mark says it is done (the registry files appear only when the
# server ends, which a server kept running for the suite does not).
ready=$WINEPREFIX/.plim-ready
if [ ! -f "$ready" ]; then
  mkdir -p "$WINEPREFIX"
  flock "$build/wine-prefix.lock" sh -c \
    '[ -f "$1" ] || { wineboot --init >/dev/null 2>&1 && touch "$1"; }' sh "$ready"
fi
exec wine "$program" "$@"

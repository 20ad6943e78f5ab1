#!/bin/sh
# Runs a Windows program of a mingw-w64 build under wine:
#
#   wine-run.sh PROGRAM.exe [ARGUMENTS...]
#   wine-run.sh --start BUILD_DIR | --stop BUILD_DIR
#
# The DLLs it loads come from the compiler's run-time directory and from
# the build tree the program lies in (the directory holding CMakeCache.txt
# above it: its src and src/cxx), through WINEPATH.  The wine prefix lives
# in that build tree, made on first use, so runs need nothing of the user's
# home and leave nothing there.
#
# --start makes the prefix, lets wine settle in it, and leaves one server
# with wine's own services running for the runs to come (each test is a
# program of its own); they are started with no standard streams, which
# would otherwise be those of the first test and keep it from ending.
# --stop ends them.
set -eu
if [ "$1" = --start ] || [ "$1" = --stop ]; then
  build=$(cd "$2" && pwd)
  export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ "$1" = --stop ]; then
    wineserver -k 2>/dev/null || true
    exit 0
  fi
  mkdir -p "$WINEPREFIX"
  {
    wineboot --init && wineserver -w && touch "$WINEPREFIX/.plim-ready" &&
      wineserver -p && wineboot
  } </dev/null >/dev/null 2>&1
  exit 0
fi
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

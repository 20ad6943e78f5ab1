#!/bin/sh
# Checks that a binary loads only the libraries it is meant to.
#
#   check_linkage.sh [--needed-only] [--allow PATTERN]... FILE
#
# Every library that `readelf -d` lists as NEEDED and every object that
# `ldd` resolves must match one of the extended regular expressions given
# with --allow (compared with the library's file name, e.g. libc.so.6).
# --needed-only leaves out ldd, which cannot load another processor's
# files: a cross build checks the NEEDED entries alone.
# The C library, its thread and dynamic-loader parts and the kernel's vDSO
# are always allowed.  Anything else is printed and fails the check, so a
# library that slips in through a dependency is caught whatever its name.
set -u

needed_only=0
allowed='^(libc\.so|libpthread\.so|libdl\.so|librt\.so|ld-linux[-a-z0-9_.]*\.so|linux-vdso\.so|linux-gate\.so)'
while [ $# -gt 1 ]; do
  case $1 in
    --allow) allowed="$allowed|$2"; shift 2 ;;
    --needed-only) needed_only=1; shift ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { echo "usage: check_linkage.sh [--needed-only] [--allow PATTERN]... FILE" >&2; exit 2; }
file=$1

needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p') || exit 2
# ldd prints "name => path (addr)" or "path (addr)"; keep the base name.
loaded=
if [ $needed_only -eq 0 ]; then
  loaded=$(ldd "$file" | awk '{ print $1 }' | sed 's|.*/||') || exit 2
else
  echo "$file: NEEDED entries only (no ldd in a cross build)"
  loaded=$needed
fi

status=0
for lib in $(printf '%s\n' $needed $loaded | sort -u); do
  if ! printf '%s\n' "$lib" | grep -E -q "$allowed"; then
    echo "$file: links $lib, which is not on the allow-list"
    status=1
  fi
done
[ $status -eq 0 ] && echo "$file: links only allowed libraries: $(echo $loaded | tr '\n' ' ')"
exit $status

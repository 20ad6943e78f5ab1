#!/usr/bin/env bash
# Installs a release build into a temporary prefix, then builds and runs a
# small outside project against it twice: through find_package(plim) and
# through pkg-config, for the C interface and for the C++ one.
# Usage: tools/check-install.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/ci-release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/plim.h include/plim.hpp include/plim_index.hpp include/plim_buffers.hpp include/plim_streams.hpp lib/libplim.so.1 lib/libplim.a lib/libplimcxx.so.2 \
         lib/libplimcxx.a lib/pkgconfig/plim.pc lib/pkgconfig/plimcxx.pc \
         lib/pkgconfig/plim-static.pc lib/pkgconfig/plimcxx-static.pc \
         lib/cmake/plim/plimConfig.cmake bin/plim share/man/man1/plim.1; do
  [[ -e $prefix/$f ]] || { echo "check-install: $f was not installed"; exit 1; }
done

# find_package, with the install moved elsewhere: the package is relocatable.
mv "$prefix" "$work/moved"
prefix=$work/moved

# The command starts from there, outside the loader's path, and round-trips.
text="the installed command, the installed command, the installed command"
back=$(env -u LD_LIBRARY_PATH "$prefix/bin/plim" -c <<<"$text" |
       env -u LD_LIBRARY_PATH "$prefix/bin/plim" -dc)
[[ $back == "$text" ]] || { echo "check-install: the installed bin/plim did not round-trip"; exit 1; }
cmake -S tests/consumer -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH=$prefix/lib "$work/consumer/consumer_c"
LD_LIBRARY_PATH=$prefix/lib "$work/consumer/consumer_cpp"
"$work/consumer/consumer_static"
"$work/consumer/consumer_c_static"
LD_LIBRARY_PATH=$prefix/lib "$work/consumer/consumer_cxx"
LD_LIBRARY_PATH=$prefix/lib "$work/consumer/consumer_cxx_mixed"
"$work/consumer/consumer_cxx_static"
"$work/consumer/consumer_cxx_mixed_static"
"$work/consumer/consumer_cxx_beside"

# The C++ archive defines, as the shared library exports, only names of
# namespace plim (and the weak copies of inline functions and templates
# that any C++ object may hold), and none of the C names of libplim.
archive=$prefix/lib/libplimcxx.a
strong=$(nm -g --defined-only -C "$archive" | awk 'NF >= 3 && $2 ~ /^[TDBRS]$/' | cut -d' ' -f3-)
plim_names='^((non-)?virtual thunk to |vtable for |VTT for |typeinfo (name )?for )?plim::'
plim_names+='|^construction vtable for .*-in-plim::'
outside=$(grep -Ev "$plim_names" <<<"$strong" || true)
[[ -n $strong && -z $outside ]] ||
  { echo "check-install: libplimcxx.a defines names outside namespace plim:"; echo "$outside"; exit 1; }
c_names=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' cmake/plim.map)
defined=$(nm -g --defined-only "$archive" | awk 'NF >= 3 {print $3}')
if leaked=$(grep -Fx -f <(echo "$c_names") <<<"$defined"); then
  echo "check-install: libplimcxx.a defines C names of libplim:"; echo "$leaked"; exit 1
fi

# pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -r -a flags <<<"$(pkg-config --cflags --libs plim)"
cc -std=c99 -Wall -Werror tests/consumer/consumer.c "${flags[@]}" -o "$work/pc_c"
c++ -std=c++20 -Wall -Werror tests/consumer/consumer.cpp "${flags[@]}" -o "$work/pc_cpp"
LD_LIBRARY_PATH=$prefix/lib "$work/pc_c"
LD_LIBRARY_PATH=$prefix/lib "$work/pc_cpp"
# The static library from plain C, with only what pkg-config says it needs.
read -r -a cflags <<<"$(pkg-config --cflags plim)"
read -r -a private <<<"$(pkg-config --static --libs-only-other plim)"
cc -std=c99 -Wall -Werror tests/consumer/consumer.c "${cflags[@]}" \
   "$(pkg-config --variable=libdir plim)/libplim.a" "${private[@]}" -o "$work/pc_c_static"
"$work/pc_c_static"
# The C++ interface, shared and static, with no flag beyond pkg-config's:
# they ask for the standard the header needs.
read -r -a cxx_flags <<<"$(pkg-config --cflags --libs plimcxx)"
c++ -Wall -Werror tests/consumer/consumer_cxx.cpp "${cxx_flags[@]}" -o "$work/pc_cxx"
LD_LIBRARY_PATH=$prefix/lib "$work/pc_cxx"
read -r -a cxx_cflags <<<"$(pkg-config --cflags plimcxx)"
read -r -a cxx_private <<<"$(pkg-config --static --libs-only-other plimcxx)"
c++ -Wall -Werror tests/consumer/consumer_cxx.cpp "${cxx_cflags[@]}" \
    "$(pkg-config --variable=libdir plimcxx)/libplimcxx.a" "${cxx_private[@]}" -o "$work/pc_cxx_static"
"$work/pc_cxx_static"
# The archives as users link them: a *-static module puts its archive into
# a program that links the rest as it likes, and which then needs no plim
# library to run; --static is for a program linked whole with -static.
read -r -a flags <<<"$(pkg-config --cflags --libs plim-static)"
cc -std=c99 -Wall -Werror tests/consumer/consumer.c "${flags[@]}" -o "$work/pcs_c"
read -r -a flags <<<"$(pkg-config --cflags --libs plimcxx-static)"
c++ -Wall -Werror tests/consumer/consumer_cxx.cpp "${flags[@]}" -o "$work/pcs_cxx"
read -r -a flags <<<"$(pkg-config --static --cflags --libs plimcxx)"
c++ -static -Wall -Werror tests/consumer/consumer_cxx.cpp "${flags[@]}" -o "$work/pcs_cxx_whole"
for program in pcs_c pcs_cxx pcs_cxx_whole; do
  if readelf -d "$work/$program" | grep -q 'NEEDED.*libplim'; then
    echo "check-install: $program, linked static, needs a shared plim library"
    exit 1
  fi
  env -u LD_LIBRARY_PATH "$work/$program"
done
# A program built with the standard library's debug mode, whose containers
# have another layout, does not link with the library built without it.
for module in plimcxx plimcxx-static; do
  read -r -a flags <<<"$(pkg-config --cflags --libs $module)"
  if c++ -D_GLIBCXX_DEBUG tests/consumer/consumer_cxx.cpp "${flags[@]}" -o "$work/debug_$module" \
       2>"$work/debug.log"; then
    echo "check-install: a program built with _GLIBCXX_DEBUG linked with $module"
    exit 1
  fi
  if ! grep -q 'undefined reference to .plim::glibcxx_debug::' "$work/debug.log"; then
    echo "check-install: a _GLIBCXX_DEBUG program against $module failed otherwise:"
    cat "$work/debug.log"
    exit 1
  fi
done
echo "check-install: find_package and pkg-config consumers built and ran"

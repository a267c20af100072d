#!/usr/bin/env bash
# run.sh BUILD_DIR: installs the build into a fresh prefix under it, builds a
# C consumer with pkg-config and a C++ consumer with the CMake package against
# that prefix only, runs both and checks what the installed copy holds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
work=$build/consumers
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "consumers: $*" >&2; exit 1; }
libdir=$(dirname "$(find "$prefix" -name braxsysnotify.pc)")/..
libdir=$(cd "$libdir" && pwd)
for f in "$libdir/libbraxsysnotify.so.0" "$libdir/libbraxplatform.so.0" "$prefix/include/braxsysnotify.h" \
         "$prefix/include/braxplatform.h" "$prefix/bin/braxnotify" "$prefix/share/man/man1/braxnotify.1" \
         "$libdir/cmake/braxsysnotify/braxsysnotifyConfig.cmake"; do
  [ -e "$f" ] || fail "not installed: ${f#$prefix/}"
done
[ "$(readelf -d "$libdir/libbraxsysnotify.so" | sed -n 's/.*soname: \[\(.*\)\]/\1/p')" = libbraxsysnotify.so.0 ] ||
  fail "libbraxsysnotify.so has no soname libbraxsysnotify.so.0"
"$prefix/bin/braxnotify" --version | grep -qx "braxnotify [0-9.]*" || fail "braxnotify --version"

# C, pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
read -r -a flags <<<"$(pkg-config --cflags --libs braxsysnotify)"
cc -std=c99 -Wall -Wextra -Werror -o "$work/c-consumer" "$here/c/consumer.c" "${flags[@]}" \
  -Wl,-rpath,"$(pkg-config --variable=libdir braxsysnotify)"
out=$("$work/c-consumer")
[ "$out" = '{ "%HOSTNAME%": "nas1" }' ] || fail "C consumer printed '$out'"

# C++, CMake package
cmake -S "$here/cxx" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cxx" >/dev/null
out=$("$work/cxx/consumer")
[ "$out" = 'disk%203%20%26%204%20%3D%20full%3F 443 ssl' ] || fail "C++ consumer printed '$out'"
echo "consumers: C (pkg-config) and C++ (CMake package) built and ran against $prefix"

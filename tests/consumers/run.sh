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
# The compiled stand-ins the library waits for at each send lie beside the
# shipped scripts.
for f in braxhxmnotify braxnclient_send braxw3; do
  [ -x "$prefix/share/braxsysnotify/standins/$f" ] || fail "not installed: share/braxsysnotify/standins/$f"
done
[ "$(readelf -d "$libdir/libbraxsysnotify.so" | sed -n 's/.*soname: \[\(.*\)\]/\1/p')" = libbraxsysnotify.so.0 ] ||
  fail "libbraxsysnotify.so has no soname libbraxsysnotify.so.0"
"$prefix/bin/braxnotify" --version | grep -qx "braxnotify [0-9.]*" || fail "braxnotify --version"

# The installed libraries find one another beside themselves.
for lib in libbraxsysnotify.so.0 libbraxplatform.so.0 libbraxsmtp.so; do
  [ ! -e "$libdir/$lib" ] || readelf -d "$libdir/$lib" | grep -q 'RUNPATH.*\[\$ORIGIN\]' ||
    fail "$lib has no RUNPATH \$ORIGIN"
done
# The delivery program lies in the private directory beside the library and
# finds the libraries one level up.
deliver=$libdir/braxsysnotify/braxsysnotify-deliver
[ -x "$deliver" ] || fail "not installed: ${deliver#$prefix/}"
readelf -d "$deliver" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\.\]' || fail "braxsysnotify-deliver has no RUNPATH \$ORIGIN/.."

# C, pkg-config: only notification functions, so only libbraxsysnotify is
# linked; the program is started from the prefix's bin directory and finds
# the library (and the library the platform library) through $ORIGIN.
export PKG_CONFIG_PATH=$libdir/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags braxsysnotify)"
bin_to_lib=$(realpath --relative-to="$prefix/bin" "$libdir")
cc -std=c99 -Wall -Wextra -Werror -o "$prefix/bin/c-consumer" "$here/c/consumer.c" "${cflags[@]}" \
  -L"$libdir" -lbraxsysnotify -Wl,-rpath,"\$ORIGIN/$bin_to_lib"
readelf -d "$prefix/bin/c-consumer" | grep -q 'NEEDED.*libbraxplatform' && fail "C consumer links the platform library"
# The same program as C11 (where the header also takes const char *[]).
cc -std=c11 -Wall -Wextra -Werror -o "$prefix/bin/c11-consumer" "$here/c/consumer.c" "${cflags[@]}" \
  -L"$libdir" -lbraxsysnotify -Wl,-rpath,"\$ORIGIN/$bin_to_lib"
mkdir -p "$work/root"
for program in c-consumer c11-consumer; do
  out=$(cd / && env -u LD_LIBRARY_PATH BRAX_ROOT="$work/root" "$prefix/bin/$program")
  [ "$out" = 'HXM' ] || fail "C consumer ($program) printed '$out'"
done

# C++, CMake package: the class-based interface and the platform library
cmake -S "$here/cxx" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cxx" >/dev/null
out=$("$work/cxx/consumer")
[ "$out" = 'disk%203%20%26%204%20%3D%20full%3F 443 ssl' ] || fail "C++ consumer printed '$out'"
echo "consumers: C (pkg-config) and C++ (CMake package) built and ran against $prefix"

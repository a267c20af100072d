#!/usr/bin/env bash
# Builds the library and the braxnotify command, makes a fresh temporary
# root with the shipped sample texts, and renders a notification from them.
# Arguments, when given, replace the default ones of `braxnotify render`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRAX_BUILD_TESTS=OFF \
  -DBRAX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target braxnotify >/dev/null

root=$(mktemp -d "${PWD}/build/demo/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
bash scripts/make-root.sh "$root"

if [ $# -eq 0 ]; then
  set -- render DiskStatusWarning '%DISKNAME%=Disk 3'
fi
BRAX_ROOT="$root" build/demo/tools/braxnotify "$@"

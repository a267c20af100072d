#!/usr/bin/env bash
# Builds everything and runs the whole test suite twice: a normal build and
# an AddressSanitizer + UndefinedBehaviorSanitizer build; then a short
# bounded run of each fuzzer; the normal build is also installed into a prefix
# under build/ and built against, and runs the demo and the README's set-up
# steps (scripts/readme-steps.sh). Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure)
}

echo "== normal build =="
run_suite build/test -DBRAX_BUILD_BENCHMARKS=ON
echo "== install and consumers (normal build done at ${SECONDS} s) =="
bash tests/consumers/run.sh build/test
echo "== the demo and the README's steps against loopback peers (at ${SECONDS} s) =="
bash scripts/demo.sh --build build/test >build/test/demo.out 2>&1 || { cat build/test/demo.out; exit 1; }
echo "demo: every channel delivered"
bash scripts/readme-steps.sh build/test >build/test/readme-steps.out 2>&1 || { cat build/test/readme-steps.out; exit 1; }
tail -n 1 build/test/readme-steps.out
echo "== sanitizer build (normal build done at ${SECONDS} s) =="
run_suite build/asan -DBRAX_SANITIZE=ON -DBRAX_BUILD_BENCHMARKS=OFF

if [ -f fuzz/CMakeLists.txt ]; then
  echo "== fuzz smoke (sanitizer build done at ${SECONDS} s) =="
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -DBRAX_BUILD_FUZZERS=ON -DBRAX_BUILD_TESTS=OFF \
    -DBRAX_BUILD_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/fuzz -j "$jobs"
  seconds=${BRAX_FUZZ_SECONDS:-30}
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=fuzz/seeds/${name#fuzz_}
    echo "-- $name (${seconds}s)"
    if [ -d "$seeds" ]; then
      "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$corpus" "$seeds"
    else
      "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$corpus"
    fi
  done
fi
echo "all suites passed (${SECONDS} s)"

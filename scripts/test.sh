#!/usr/bin/env bash
# Sets up, builds and runs every test: once optimised, once under the address and undefined
# behaviour sanitizers, and the threaded tests (label "threads") under the thread sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in default asan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
# The thread sanitizer build only needs the threaded suites and the media they use.
cmake --preset tsan
threaded=$(ctest --preset tsan -N | sed -n 's/^ *Test *#[0-9]*: *//p' | grep -v '^fixtures\.' | tr '\n' ' ')
cmake --build --preset tsan -j "$jobs" --target qv-make-fixtures $threaded
ctest --preset tsan -j "$jobs"
# Each fuzz target for a short fixed budget, from the seeds alone and with a fixed seed so that a
# run is repeatable: any crash, leak, hang or sanitizer report fails. See the README to run longer.
for target in fuzz_probe fuzz_convert; do
  fuzz/run.sh --fresh "$target" 60 -seed=1
done

#!/usr/bin/env bash
# fuzz/run.sh [--fresh] TARGET SECONDS [LIBFUZZER-OPTION...]: sets up, builds the fuzz build
# (build-fuzz, clang), makes the seed corpus from the test media and fuzzes TARGET (fuzz_probe or
# fuzz_convert) for SECONDS. Exits non-zero on any crash, leak, timeout, out-of-memory or
# sanitizer report; the input that caused it is kept in build-fuzz/fuzz-work/TARGET/artifacts.
# The grown corpus stays in build-fuzz/fuzz-work/TARGET/corpus for the next run; --fresh starts
# from the seeds alone in a folder of its own (TARGET-fresh), as CI does.
set -euo pipefail
cd "$(dirname "$0")/.."
fresh=0
if [ "${1:-}" = --fresh ]; then
  fresh=1
  shift
fi
if (($# < 2)) || [[ ! "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: fuzz/run.sh [--fresh] fuzz_probe|fuzz_convert SECONDS [LIBFUZZER-OPTION...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
case "$target" in
  fuzz_probe) timeout=10 ;;
  # A conversion cancels itself after 8 s of wall clock; past this it hangs.
  fuzz_convert) timeout=30 ;;
  *) echo "fuzz/run.sh: unknown target '$target'" >&2; exit 2 ;;
esac

scripts/setup.sh
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DQV_FUZZ=ON -DBUILD_TESTING=OFF -DQV_WINDOW=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j "$(nproc)" --target "$target" qv-make-fixtures qv-fuzz-seeds

work=$build/fuzz-work/$target
if ((fresh)); then
  work=$build/fuzz-work/$target-fresh
  rm -rf "$work"
fi
corpus=$work/corpus
rm -rf "$work/seeds" "$work/tmp" "$work/artifacts"
mkdir -p "$corpus" "$work/seeds" "$work/tmp" "$work/artifacts"
"$build/bin/qv-make-fixtures" "$work/fixtures" >/dev/null
"$build/bin/qv-fuzz-seeds" "$work/fixtures" "$work/seeds" >/dev/null

log=$work/fuzz.log
export TMPDIR=$PWD/$work/tmp
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:external_symbolizer_path=$symbolizer:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:external_symbolizer_path=$symbolizer:${UBSAN_OPTIONS:-}
echo "fuzz/run.sh: $target for ${seconds}s, log in $log"
status=0
"$build/bin/$target" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 \
  -max_len=32768 -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
  "$@" "$corpus" "$work/seeds" >"$log" 2>&1 || status=$?
grep -E '^(#[0-9]+[[:space:]]+DONE|stat::|Done [0-9]+ runs)' "$log" || true
rm -rf "$work/tmp"
# A report that did not end the run (or a leak found at exit) fails it all the same.
if ((status != 0)) || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log" ||
  [ -n "$(ls -A "$work/artifacts")" ]; then
  tail -n 80 "$log" >&2
  echo "fuzz/run.sh: $target FAILED (exit $status); inputs kept in $work/artifacts" >&2
  exit 1
fi
echo "fuzz/run.sh: $target ran clean for ${seconds}s"

#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz and runs each on its seed corpus for a bounded time. Fails when a target
# crashes or one of its properties fails; the input that did it is kept in
# build-fuzz/artifacts.
#
#   scripts/fuzz.sh [target...]     default: every target
#   FUZZ_SECONDS=60 scripts/fuzz.sh  seconds per target (default 20)
#   MORLAN_FUZZ_ALLOW=error-position lets a known finding through (see fuzz/checks_common.hpp)
#
# Needs clang and its runtime libraries (Debian: clang, libclang-rt-14-dev).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-20}"
dir=build-fuzz
all=(fuzz_scanner fuzz_fields fuzz_text_to_number fuzz_sheet fuzz_dem)
if [ "$#" -gt 0 ]; then targets=("$@"); else targets=("${all[@]}"); fi

CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORLAN_FUZZ=ON \
  -DMORLAN_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"

# New inputs go to a work corpus in the build folder; the seeds in the repo stay as they are.
# The targets' scratch folders go there too.
mkdir -p "$dir/artifacts" "$dir/tmp"
export TMPDIR="$PWD/$dir/tmp"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
summary=()
for t in "${targets[@]}"; do
  work="$dir/corpus/$t"
  mkdir -p "$work"
  log="$dir/artifacts/$t.log"
  echo "== $t: ${seconds} s"
  status=0
  "$dir/fuzz/$t" "$work" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
    >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  grep -h '^note:' "$log" | sort -u || true
  if [ "$status" -ne 0 ]; then
    echo "$t FAILED (exit $status); the last lines of $log:"
    tail -n 40 "$log"
    failed+=("$t")
    summary+=("$t: failed after ${runs:-?} runs")
  else
    summary+=("$t: ${runs:-?} runs, ${rate:-?} per second")
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
echo "$((${#targets[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi

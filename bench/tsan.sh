#!/usr/bin/env bash
# The threaded modules under ThreadSanitizer: builds every test executable of
# the router, db and utils modules (or of those named) in a build directory
# of its own (-fsanitize=thread, with debug information), runs every case
# against the stores that `scripts/stores.sh env` names (start them first,
# with the offset you mean: KORVANE_STORES_OFFSET), and prints what
# ThreadSanitizer reported, one line per distinct report, then the cases
# that failed: those with a report, and any other (a bound on a duration can
# be missed at ThreadSanitizer's pace).
# bench/tsan.supp lists what the tool cannot judge.
#   bench/tsan.sh [ctest -R regex]
# Environment: TSAN_BUILD (default build-tsan), JOBS (default 4), TESTS
# (default "router db utils").
# Exits 1 when ThreadSanitizer reported anything.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TSAN_BUILD:-$repo/build-tsan}"
jobs="${JOBS:-4}"
modules=(${TESTS:-router db utils})
filter="${1:-.}"
cd "$repo"

flags="-fsanitize=thread -g -O1"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
# Every test executable under each module's folder: tests/api holds test_buy
# and test_web besides test_api.
targets=()
for m in "${modules[@]}"; do
  found=$(ninja -C "$build" -t targets all | sed -nE "s#^tests/$m/(.+/)?(test_[A-Za-z0-9_]+): CXX_EXECUTABLE_LINKER.*#\2#p")
  [ -n "$found" ] || { echo "tsan: no test executable under tests/$m" >&2; exit 2; }
  targets+=($found)
done
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >"$build/tsan-build.log" 2>&1 ||
  { tail -40 "$build/tsan-build.log"; echo "tsan: the build failed ($build/tsan-build.log)" >&2; exit 2; }

eval "$(bash scripts/stores.sh env)"
reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Every report of every case goes to a file of its own process; a report
# fails its case (exit code 66), the case then goes on.
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 history_size=4 suppressions=$repo/bench/tsan.supp log_path=$reports/tsan"
start=$(date +%s)
log="$build/tsan-ctest.log"
: >"$log"
for m in "${modules[@]}"; do
  ctest --test-dir "$build/tests/$m" -R "$filter" -j"$jobs" --timeout 900 --output-on-failure >>"$log" 2>&1 || true
done
took=$(($(date +%s) - start))

cases=$(grep -Ec '^ *[0-9]+/[0-9]+ Test +#' "$log" || true)
failed=$(grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" | grep -v ' Passed ' |
  sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*/\1/' || true)
files=$(find "$reports" -name 'tsan*' -type f | wc -l)
summaries=$(cat "$reports"/tsan* 2>/dev/null | grep -E '^SUMMARY: ThreadSanitizer' | sort | uniq -c | sort -rn || true)
total=$(cat "$reports"/tsan* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)

echo "tsan: ${modules[*]}: $cases cases in ${took}s, $total reports from $files processes"
if [ -n "$summaries" ]; then
  echo "$summaries" | sed 's/^/tsan: /'
  echo "tsan: the reports in full: $reports"
fi
if [ -n "$failed" ]; then
  echo "$failed" | sed 's/^/tsan: failed: /'
  echo "tsan: the cases' output: $log"
fi
[ "$total" -eq 0 ]

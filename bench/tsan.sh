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
tool=tsan
build="${TSAN_BUILD:-$repo/build-tsan}"
# shellcheck source=bench/sanitizer_lib.sh
source "$repo/bench/sanitizer_lib.sh"

build_tests "-fsanitize=thread -g -O1" -fsanitize=thread
# Every report of every case goes to a file of its own process; a report
# fails its case (exit code 66), the case then goes on.
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 history_size=4 suppressions=$repo/bench/tsan.supp log_path=$reports/tsan"
run_cases "${1:-.}"

files=$(find "$reports" -name 'tsan*' -type f | wc -l)
summaries=$(cat "$reports"/tsan* 2>/dev/null | grep -E '^SUMMARY: ThreadSanitizer' | sort | uniq -c | sort -rn || true)
total=$(cat "$reports"/tsan* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
print_outcome "$total" "$files" "$summaries"

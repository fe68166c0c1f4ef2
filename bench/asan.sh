#!/usr/bin/env bash
# The threaded modules under AddressSanitizer and UndefinedBehaviorSanitizer:
# builds every test executable of the router, db and utils modules (or of
# those named) in a build directory of its own (-fsanitize=address,undefined,
# with frame pointers and debug information), runs every case against the
# stores that `scripts/stores.sh env` names (start them first, with the
# offset you mean: KORVANE_STORES_OFFSET), and prints what the tools
# reported, one line per distinct kind and place (the first frame in src/ or
# tests/, else the first outside the tool), then the cases that failed:
# those with a report, and any other (a bound on a duration can be missed at
# the tools' pace).
#   bench/asan.sh [ctest -R regex]
# Environment: ASAN_BUILD (default build-asan), JOBS (default 4), TESTS
# (default "router db utils").
# Exits 1 when either tool reported anything.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
tool=asan
build="${ASAN_BUILD:-$repo/build-asan}"
# shellcheck source=bench/sanitizer_lib.sh
source "$repo/bench/sanitizer_lib.sh"

build_tests "-fsanitize=address,undefined -fno-omit-frame-pointer -g -O1" -fsanitize=address,undefined
# Every report ends its process (exit code 66) and so fails its case.
# AddressSanitizer writes to a file of its process, the leaks found at its
# exit included (LeakSanitizer runs here). GCC's UndefinedBehaviorSanitizer
# is a library of its own that writes to standard error whatever log_path
# says, so its report stands in its case's output, whose end ctest keeps;
# yet the log_path in UBSAN_OPTIONS, read last, is where AddressSanitizer
# writes, so both options name the same. A use after return is not looked
# for: it gives every frame a place on the heap.
common="exitcode=66 log_path=$reports/asan"
export ASAN_OPTIONS="$common detect_leaks=1 detect_stack_use_after_return=0"
export UBSAN_OPTIONS="$common halt_on_error=1 print_stacktrace=1"
reports_in_full="$reports, UndefinedBehaviorSanitizer's in the cases' output"
run_cases "${1:-.}" --test-output-truncation middle

# A line for each report: AddressSanitizer's kind (from its summary) or a
# leak, and the first frame of its first stack in our own code.
address_reports() {
  find "$reports" -name 'asan*' -type f -exec cat {} + | awk -v repo="$repo/" '
    function place(frame, at, where) {
      sub(/^ *#[0-9]+ 0x[0-9a-f]+ +(in )?/, "", frame)
      at = frame
      sub(/.* /, "", at)
      sub(/ ?[^ ]*$/, "", frame)
      where = index(at, repo) == 1 ? substr(at, length(repo) + 1) : at
      return frame == "" ? where : where " in " frame
    }
    function report(kind) {
      print kind " " (ours != "" ? ours : (first != "" ? first : "(no stack)"))
      ours = first = ""
    }
    /==ERROR: AddressSanitizer: / { stack = 1; ours = first = ""; next }
    /^SUMMARY: AddressSanitizer: / && !/ leaked in / { report("AddressSanitizer: " $3); next }
    /^(Direct|Indirect) leak of / { stack = 1; leak = tolower($1) " leak"; ours = first = ""; next }
    /LeakSanitizer has encountered a fatal error/ { print "LeakSanitizer: cannot run here"; next }
    /^ *#[0-9]+ 0x/ {
      if (stack != 1) next
      if ($0 ~ /libsanitizer|lib(a|ub)san\.so/) next
      if (first == "") first = place($0)
      if (ours == "" && index($NF, repo) == 1) ours = place($0)
      next
    }
    stack == 1 && (first != "" || /^$/) {
      stack = 0
      if (leak != "") { report("LeakSanitizer: " leak); leak = "" }
    }'
}
# The same of UndefinedBehaviorSanitizer: its check and where it failed.
undefined_reports() {
  sed -nE 's#^([^ ]+:[0-9]+:[0-9]+): runtime error: ([^:]*).*#UndefinedBehaviorSanitizer: \2 \1#p' "$log" |
    sed -E "s#$repo/##; s/0x[0-9a-f]+/0x.../g"
}
found="$(address_reports; undefined_reports)"
files=$(($(find "$reports" -name 'asan*' -type f | wc -l) + $(undefined_reports | wc -l)))
summaries="" total=0
if [ -n "$found" ]; then
  summaries=$(echo "$found" | sort | uniq -c | sort -rn)
  total=$(echo "$found" | wc -l)
fi
print_outcome "$total" "$files" "$summaries"

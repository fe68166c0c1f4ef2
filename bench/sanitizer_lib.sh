# Sourced by the scripts that run the threaded modules' tests under a
# sanitizer (bench/tsan.sh, bench/asan.sh). Expects $repo, $tool (tsan,
# asan: the first word of every line they print and of the files they leave
# in the build directory) and $build; reads JOBS (default 4) and TESTS (the
# modules, default "router db utils"), and works in $repo.
#   build_tests <flags> <link flags>
#                        configures $build (RelWithDebInfo, <flags> for its
#                        own) and builds every test executable under each
#                        module's folder; exits 2 when a module has none or
#                        the build fails
#   $reports             the folder of the sanitizer's reports, a file for
#                        each process that reported (its log_path)
#   run_cases <regex> [ctest arguments...]
#                        the modules' cases that match, against the stores
#                        that `scripts/stores.sh env` names, $reports emptied
#                        first; every case's output in $log, the seconds they
#                        took in $took
#   print_outcome <reports> <processes> <each distinct report, counted>
#                        the run in a line, the distinct reports and where
#                        they stand in full ($reports_in_full, $reports
#                        unless set), the cases that failed; false when
#                        anything was reported

jobs="${JOBS:-4}"
modules=(${TESTS:-router db utils})
cd "$repo"
reports="$build/$tool-reports"
log="$build/$tool-ctest.log"

build_tests() {
  local flags=$1 link_flags=$2 m found targets=()
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >/dev/null
  # Every test executable under each module's folder: tests/api holds test_buy
  # and test_web besides test_api.
  for m in "${modules[@]}"; do
    found=$(ninja -C "$build" -t targets all | sed -nE "s#^tests/$m/(.+/)?(test_[A-Za-z0-9_]+): CXX_EXECUTABLE_LINKER.*#\2#p")
    [ -n "$found" ] || { echo "$tool: no test executable under tests/$m" >&2; exit 2; }
    targets+=($found)
  done
  cmake --build "$build" -j"$jobs" --target "${targets[@]}" >"$build/$tool-build.log" 2>&1 ||
    { tail -40 "$build/$tool-build.log"; echo "$tool: the build failed ($build/$tool-build.log)" >&2; exit 2; }
}

run_cases() {
  local filter=$1 m start
  shift
  eval "$(bash scripts/stores.sh env)"
  rm -rf "$reports"
  mkdir -p "$reports"
  start=$(date +%s)
  : >"$log"
  for m in "${modules[@]}"; do
    ctest --test-dir "$build/tests/$m" -R "$filter" -j"$jobs" --timeout 900 --output-on-failure "$@" >>"$log" 2>&1 || true
  done
  took=$(($(date +%s) - start))
}

print_outcome() {
  local total=$1 files=$2 summaries=$3 cases failed
  cases=$(grep -Ec '^ *[0-9]+/[0-9]+ Test +#' "$log" || true)
  failed=$(grep -E '^ *[0-9]+/[0-9]+ Test +#' "$log" | grep -v ' Passed ' |
    sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*/\1/' || true)
  echo "$tool: ${modules[*]}: $cases cases in ${took}s, $total reports from $files processes"
  if [ -n "$summaries" ]; then
    echo "$summaries" | sed "s/^/$tool: /"
    echo "$tool: the reports in full: ${reports_in_full:-$reports}"
  fi
  if [ -n "$failed" ]; then
    echo "$failed" | sed "s/^/$tool: failed: /"
    echo "$tool: the cases' output: $log"
  fi
  [ "$total" -eq 0 ]
}

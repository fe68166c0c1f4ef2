#!/usr/bin/env bash
# The cost of a cold build, as a new user or CI meets it: each revision is
# cloned afresh and built with ccache off.
#   - build: every target at -j<nproc>, CPU-minutes (user + system) and wall;
#   - ci (with --ci): `.ci/run` of another fresh clone pinned to two cores
#     (taskset), wall time and status, on stores of its own
#     (KORVANE_STORES_OFFSET) so that running stores are left alone.
#   bench/build_time.sh [--ci | --ci-only] [--cores 0,1] [--load] [revision ...]   (default: HEAD)
# --load keeps the same cores busy meanwhile with a second cold build of the
# revision at -j2, started again whenever it ends, as a busy machine would.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ci=0 load=0 cores=0,1 revisions=() build_too=1
while (($#)); do
  case $1 in
    --ci) ci=1 ;;
    --ci-only) ci=1 build_too=0 ;;
    --load) load=1 ;;
    --cores) cores=$2; shift ;;
    *) revisions+=("$1") ;;
  esac
  shift
done
((${#revisions[@]})) || revisions=(HEAD)
export CCACHE_DISABLE=1
work=$(mktemp -d /tmp/build_time.XXXXXX)
loader=""
cleanup() {
  [ -z "$loader" ] || kill -- "-$loader" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

clone() { git clone -q "$repo" "$2" && git -C "$2" checkout -q "$(git -C "$repo" rev-parse "$1")"; }
minutes() { awk -v s="$1" 'BEGIN {printf "%.1f", s / 60}'; }

build() {
  local rev=$1 dir="$work/build-$1"
  clone "$rev" "$dir"
  cmake -S "$dir" -B "$dir/build" -G Ninja >/dev/null
  local targets
  targets=$(ninja -C "$dir/build" -t commands all | grep -c ' -o ' || true)
  /usr/bin/time -f "%e %U %S" -o "$work/time" ninja -C "$dir/build" -j"$(nproc)" >"$work/build.log" 2>&1 ||
    { echo "$rev: the build failed (log $work/build.log)"; tail -5 "$work/build.log"; return 1; }
  read -r wall user sys <"$work/time"
  echo "build $rev: $targets compile and link steps, $(minutes "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')") CPU-minutes" \
    "(user $(minutes "$user"), system $(minutes "$sys")), wall $(minutes "$wall") min at -j$(nproc), ccache off"
  du -sh "$dir/build" | awk -v r="$rev" '{print "build " r ": build folder " $1}'
  rm -rf "$dir"
}

busy() {
  local rev=$1 dir="$work/load"
  clone "$rev" "$dir"
  set -m
  (
    while :; do
      rm -rf "$dir/build"
      cmake -S "$dir" -B "$dir/build" -G Ninja >/dev/null 2>&1
      taskset -c "$cores" ninja -C "$dir/build" -j2 >/dev/null 2>&1 || true
    done
  ) &
  loader=$!
  set +m
}

pinned_ci() {
  local rev=$1 dir="$work/ci-$1" status=0
  clone "$rev" "$dir"
  ((load)) && busy "$rev"
  (cd "$dir" && KORVANE_STORES_OFFSET=${KORVANE_STORES_OFFSET:-500} /usr/bin/time -f "%e" -o "$work/ci_time" \
    taskset -c "$cores" bash .ci/run >"$work/ci.log" 2>&1) || status=$?
  if [ -n "$loader" ]; then
    kill -- "-$loader" 2>/dev/null || true
    loader=""
  fi
  (cd "$dir" && KORVANE_STORES_OFFSET=${KORVANE_STORES_OFFSET:-500} bash scripts/stores.sh stop >/dev/null 2>&1) || true
  local tests
  tests=$(grep -E 'tests passed|tests failed' "$work/ci.log" | tail -1 || true)
  echo "ci $rev: .ci/run on cores $cores$( ((load)) && echo " beside a -j2 build on the same cores"):" \
    "$(minutes "$(tail -1 "$work/ci_time" 2>/dev/null || echo 0)") min wall, status $status; $tests"
  ((status == 0)) || { grep -E '^\s*[0-9]+ - |FAILED' "$work/ci.log" | head -20; cp "$work/ci.log" "/tmp/ci-$rev.log"; }
  rm -rf "$dir"
}

for rev in "${revisions[@]}"; do
  ((build_too)) && build "$rev"
  ((ci)) && pinned_ci "$rev"
done

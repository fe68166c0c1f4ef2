#!/bin/sh
# UserInfo calls/s, p50/p99 at 1, 16, 256 and 4096 callers over the one
# connection, then heap bytes per pending call (4096 calls held unanswered).
# Usage: bench/gsdk_user_info.sh [build dir] [seconds per level]
set -e
BUILD=${1:-build}
cmake --build "$BUILD" --target bench_gsdk_user_info >/dev/null
"$BUILD/bench/gsdkclient/bench_gsdk_user_info" "${2:-3}"
"$BUILD/bench/gsdkclient/bench_gsdk_user_info" pending 4096

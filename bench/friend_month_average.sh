#!/usr/bin/env bash
# /api/web/friendMonthAverage over 12 months against a loopback statistics
# console that answers each month after 200 ms: the time of one request
# (about two console delays with eight requests in flight, not twelve) and
# the peak thread count of the process during it.
#   bench/friend_month_average.sh [build-dir] [delay-ms] [months]
set -euo pipefail
build=${1:-build}
bin="$build/bench/bench_friend_month_average"
cmake --build "$build" --target bench_friend_month_average -j3 >/dev/null
exec "$bin" "${2:-200}" "${3:-12}" 3

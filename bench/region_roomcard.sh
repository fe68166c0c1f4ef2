#!/bin/sh
# The region room-card day report of 1,000 zero-use clubs: request time with
# a loopback game service answering each phone look-up in 50 ms, then with
# the service gone. Uses a throw-away database on the shared MariaDB.
# Usage: bench/region_roomcard.sh [build dir] [clubs] [delay ms]
set -e
BUILD=${1:-build}
root="$(cd "$(dirname "$0")/.." && pwd)"
eval "$(bash "$root/scripts/stores.sh" env)"
cmake --build "$BUILD" --target bench_region_roomcard >/dev/null
"$BUILD/bench/bench_region_roomcard" "${2:-1000}" "${3:-50}"

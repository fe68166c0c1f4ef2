#!/usr/bin/env bash
# The club rooms log and club card-credit log on seeded ClickHouse tables
# (5,000,000 op_card rows, 500,000 rooms over 90 days): p50/p99 of expendlog
# for one busy club over 30 days and of salelog for one player, and the store
# queries of one request of each. See bench/club_logs_bench.cpp.
#   bench/club_logs.sh [build-dir] [requests]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
bin="$build/bench/bench_club_logs"
[ -x "$bin" ] || { echo "build the target bench_club_logs first ($bin)" >&2; exit 1; }
eval "$(bash "$root/scripts/stores.sh" env)"
"$bin" "${2:-200}" | grep -v '\[HTTP\]'

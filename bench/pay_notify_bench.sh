#!/usr/bin/env bash
# Payment notifications per second and their p99 at 32 connections, on a
# throw-away database of the running MariaDB (scripts/stores.sh env):
# 10,000 distinct pending orders notified once, then each twice at once.
#   bench/pay_notify_bench.sh [build-dir] [orders] [connections]
set -euo pipefail
build=${1:-build}
bin="$build/bench/bench_pay_notify"
[ -x "$bin" ] || { echo "build the target bench_pay_notify first ($bin)" >&2; exit 1; }
exec "$bin" "${2:-10000}" "${3:-32}"

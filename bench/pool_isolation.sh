#!/usr/bin/env bash
# The worker pool and the bulkheads alone (bench/pool_isolation_bench.cpp):
# hung dependencies and a task that touches none of them, slow bursts on a
# dependency that answers, short calls, the pool at its bound of threads,
# and downloads from MariaDB whose rows take the CPU. Only the downloads
# need a store: the MariaDB of scripts/stores.sh (KORVANE_MYSQL_ADDR/USER/
# PASSWORD), in a database of their own dropped at the end.
#   bench/pool_isolation.sh [build-dir] [hung|slow|fast|bound|downloads ...]
# Needs the target bench_pool_isolation built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
shift || true
bin="$build/bench/bench_pool_isolation"
[ -x "$bin" ] || { echo "build bench_pool_isolation first ($bin)" >&2; exit 1; }
echo "load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
"$bin" "$@"

#!/usr/bin/env bash
# Requests per second and latency of one small JSON route served by our
# engine: wrk, 64 keep-alive connections, ~10 s.
#   bench/http_small_json.sh [build-dir] [port]
set -euo pipefail
build=${1:-build}
port=${2:-18080}
bin="$build/bench/bench_http_small_json"
[ -x "$bin" ] || { echo "build the target bench_http_small_json first ($bin)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

"$bin" "$port" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$port/api/web/ping" >/dev/null 2>&1 && break
  sleep 0.1
done

out=$(wrk -t4 -c64 -d10s --latency "http://127.0.0.1:$port/api/web/ping")
echo "$out"
echo "---"
echo "$out" | awk '/Requests\/sec/ {print "requests/s: " $2}
                   /^ +50%/ {print "p50: " $2}
                   /^ +99%/ {print "p99: " $2}'

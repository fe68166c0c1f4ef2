#!/usr/bin/env bash
# Requests per second and p99 latency of a route on MariaDB, served by our
# engine with the service's settings from a loopback configuration centre:
# wrk, 64 keep-alive connections, three rounds of 5 s each, alternating:
#   (a) steady settings
#   (b) the MySQL section swapped between two databases once a second, each
#       swap a full reload (logger, every store, region table)
# and the ratio (b)/(a). MariaDB from scripts/stores.sh start.
#   bench/reload_bench.sh [build-dir] [port]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=$(cd "${1:-build}" && pwd)
port=${2:-18093}
bin="$build/bench/bench_reload"
[ -x "$bin" ] || { echo "build the target bench_reload first ($bin)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no mysql client" >&2; exit 1; }

addr=${KORVANE_MYSQL_ADDR:-127.0.0.1:13306}
export KORVANE_MYSQL_ADDR="$addr"
export KORVANE_MYSQL_USER=${KORVANE_MYSQL_USER:-korvane}
export KORVANE_MYSQL_PASSWORD=${KORVANE_MYSQL_PASSWORD:-korvane}
databases=("bench_reload_a_$$" "bench_reload_b_$$")

sql() {
  MYSQL_PWD="$KORVANE_MYSQL_PASSWORD" "$mysql_client" -h"${addr%:*}" -P"${addr##*:}" \
    -u"$KORVANE_MYSQL_USER" "$@"
}

server=""
work=$(mktemp -d /tmp/reload_bench.XXXXXX)
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  for db in "${databases[@]}"; do sql -e "DROP DATABASE IF EXISTS \`$db\`" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for db in "${databases[@]}"; do
  sql -e "CREATE DATABASE \`$db\` CHARACTER SET utf8mb4"
  # The agent schema holds the region tables that every reload loads again.
  sql "$db" <"$root/schema/mysql/agent.sql"
  sql "$db" -e "CREATE TABLE marker (name VARCHAR(64)); INSERT INTO marker VALUES ('$db')"
done

(cd "$work" && exec "$bin" "$port" "${databases[@]}") >"$work/out.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  curl -fs -m 2 "http://127.0.0.1:$port/marker" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs -m 2 "http://127.0.0.1:$port/marker" >/dev/null || { cat "$work/out.log" >&2; exit 1; }

run() {
  wrk -t4 -c64 -d5s --latency "http://127.0.0.1:$port/marker" |
    awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} /Non-2xx/ {bad=$4}
         END {printf "%s %s %s\n", rps, p99, bad ? bad : 0}'
}

# The two loads alternate, so that drift of the machine (other work, clock
# speed) falls on both alike.
wrk -t4 -c64 -d2s "http://127.0.0.1:$port/marker" >/dev/null
steady_sum=0 swapped_sum=0 failed=0
for round in 1 2 3; do
  read -r rps p99 bad < <(run)
  echo "round $round (a) steady settings:         $rps requests/s, p99 $p99, failed $bad"
  steady_sum=$(awk -v s="$steady_sum" -v r="$rps" 'BEGIN {print s + r}')
  failed=$((failed + bad))
  curl -fs -X POST "http://127.0.0.1:$port/swap/start" >/dev/null
  read -r rps p99 bad < <(run)
  swaps=$(curl -fs -X POST "http://127.0.0.1:$port/swap/stop")
  read -r releases applied <<<"$swaps"
  echo "round $round (b) MySQL swapped every 1 s: $rps requests/s, p99 $p99, failed $bad" \
    "($applied of $releases swaps applied within their second)"
  swapped_sum=$(awk -v s="$swapped_sum" -v r="$rps" 'BEGIN {print s + r}')
  failed=$((failed + bad))
done
echo "failed requests in all: $failed"
awk -v a="$steady_sum" -v b="$swapped_sum" \
  'BEGIN {printf "requests/s (a) %.0f, (b) %.0f; ratio (b)/(a): %.3f\n", a / 3, b / 3, b / a}'

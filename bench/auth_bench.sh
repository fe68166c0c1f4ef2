#!/usr/bin/env bash
# Requests per second and p99 latency of the staff token middleware and the
# staff log-in, served by our engine: wrk, 64 keep-alive connections, ~10 s
# each.
#   (a) GET /api/web/guarded without a token: AdminLogger refuses it
#   (b) POST /api/web/login with a right password, against MariaDB
#       (scripts/stores.sh start), in a throw-away database of its own
#   bench/auth_bench.sh [build-dir] [port]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=${1:-build}
port=${2:-18081}
bin="$build/bench/bench_auth"
[ -x "$bin" ] || { echo "build the target bench_auth first ($bin)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no mysql client" >&2; exit 1; }

addr=${KORVANE_MYSQL_ADDR:-127.0.0.1:13306}
export KORVANE_MYSQL_USER=${KORVANE_MYSQL_USER:-korvane}
export KORVANE_MYSQL_PASSWORD=${KORVANE_MYSQL_PASSWORD:-korvane}
# Bench-only values; nothing signed here is ever used elsewhere.
export KORVANE_BENCH_STAFF_KEY=bench-staff-key KORVANE_BENCH_SHOP_KEY=bench-shop-key
export KORVANE_BENCH_SALT='Bench!salt#2024'
database="bench_auth_$$"

source "$root/bench/staff_login.sh"

server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  sql -e "DROP DATABASE IF EXISTS \`$database\`" || true
  rm -f "$lua"
}
lua=$(mktemp /tmp/auth_bench.XXXXXX.lua)
trap cleanup EXIT

seed_staff_database "$database"

# Every refusal writes its ERR line, as in service; the terminal is spared.
KORVANE_MYSQL_ADDR="$addr" "$bin" "$port" "$database" >/dev/null &
server=$!
for _ in $(seq 50); do
  curl -fs "http://127.0.0.1:$port/api/web/guarded" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs -d 'user_name=bench_staff&password=bench-pass' "http://127.0.0.1:$port/api/web/login" |
  grep -q '"err":0' || { echo "the bench log-in does not succeed" >&2; exit 1; }

write_login_lua "$lua"

summary() {
  awk '/Requests\/sec/ {print "  requests/s: " $2}
       /^ +50%/ {print "  p50: " $2}
       /^ +99%/ {print "  p99: " $2}
       /Non-2xx/ {print "  non-2xx: " $4}'
}

echo "(a) AdminLogger refusing a request without a token"
wrk -t4 -c64 -d10s --latency "http://127.0.0.1:$port/api/web/guarded" | summary
echo "(b) staff log-in against MariaDB"
wrk -t4 -c64 -d10s --latency -s "$lua" "http://127.0.0.1:$port/api/web/login" | summary

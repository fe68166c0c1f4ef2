#!/usr/bin/env bash
# The service under hostile stores and readers, on a set of stores of its own
# (KORVANE_STORES_OFFSET=300, so the tests' stores go on):
#   - unread downloads: 20, then 100 CSV downloads of 100,000 agents held
#     open without reading, 10 runs each, while 8 connections log in: log-in
#     p99 per run;
#   - a frozen MariaDB: 1,300 connections log in back to back while mariadbd
#     is stopped (SIGSTOP) for 40 s and then resumed; /api/web/area and
#     /api/buy/getpayconfig are asked meanwhile;
#   - statements stopped in MariaDB (bench_store_stops, on these stores and
#     two private servers behind a loopback proxy): a queued kill after a
#     fail-over behind the address and on the same server, a download whose
#     client leaves after its first row, a download waiting for a slot when
#     the circuit opens, and the question that runs 60 queued kills with
#     every answer 250 ms late.
# Prints one line per figure with its target, and the load average.
#   bench/hostile_stores.sh [build-dir] [http-port] [freeze-seconds]
#   KORVANE_BENCH_PARTS="freeze" bench/hostile_stores.sh ...   (one part only)
#   KORVANE_BENCH_PARTS="stops" bench/hostile_stores.sh ...    (no service is started)
# Needs the targets korvane, bench_hostile_stores and bench_store_stops built,
# and a MariaDB client.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
port=${2:-18380}
freeze_seconds=${3:-40}
parts=${KORVANE_BENCH_PARTS:-downloads freeze stops}
exe="$build/app/korvane/korvane"
bin="$build/bench/bench_hostile_stores"
stops_bin="$build/bench/bench_store_stops"
for f in "$exe" "$bin" "$stops_bin"; do
  [ -x "$f" ] || { echo "build $(basename "$f") first ($f)" >&2; exit 1; }
done
mysql_client=$(command -v mariadb || command -v mysql) || { echo "no MariaDB client" >&2; exit 1; }

export KORVANE_STORES_OFFSET=300
stores() { bash "$root/scripts/stores.sh" "$@"; }
work=$(mktemp -d /tmp/hostile-stores.XXXXXX)
pidfile="$root/.run-300/mariadb/mariadbd.pid"
server=""
cleanup() {
  [ -s "$pidfile" ] && kill -CONT "$(cat "$pidfile")" 2>/dev/null || true
  # The service outlives SIGTERM on purpose (its signal behaviour).
  if [ -n "$server" ]; then
    kill -9 "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  stores stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

stores start >"$work/stores.log" 2>&1 || { cat "$work/stores.log" >&2; exit 1; }
eval "$(stores env)"
export KORVANE_MYSQL_ADDR KORVANE_MYSQL_USER KORVANE_MYSQL_PASSWORD
if [[ " $parts " == *" stops "* ]]; then
  echo "load: $(uptime)"
  "$stops_bin" "${KORVANE_BENCH_RUNS:-5}"
  echo "load: $(uptime)"
fi
[[ " $parts " == *" downloads "* || " $parts " == *" freeze "* ]] || exit 0
sql() {
  MYSQL_PWD="$KORVANE_MYSQL_PASSWORD" "$mysql_client" --no-defaults -h"${KORVANE_MYSQL_ADDR%:*}" \
    -P"${KORVANE_MYSQL_ADDR##*:}" -u"$KORVANE_MYSQL_USER" "$@"
}
sql agent <"$root/scripts/demo-data.sql"
sql agent -e "
  INSERT INTO user (id, nickname, phone, wechat_id, real_name, region2, new_status, money300_count, give_total,
    time, login_time)
  SELECT 1000000 + seq, CONCAT('agent', seq), CONCAT('17', LPAD(seq, 9, '0')), CONCAT('wx-bench-', seq), '张三',
    440103, seq % 4, seq % 500, seq % 30, NOW() - INTERVAL seq MINUTE, NOW() - INTERVAL seq SECOND
  FROM seq_1_to_100000"

# The demo settings of scripts/run.sh, on these stores. The service reads
# them beside the path it was started by: a link in the work folder.
# 1,300 log-ins at once need room for 1,300 requests: beyond the workers (64)
# and the queue, a request is answered 503 at once, so the queue holds 2,048
# instead of 1,024.
source "$root/scripts/demo_settings.sh"
write_demo_settings "$work/tesmar.yaml" "127.0.0.1:$port" "http:
  queue: 2048"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
  echo "port $port is taken by another server" >&2
  exit 1
fi
ln -s "$exe" "$work/korvane"
(cd "$work" && exec ./korvane) >/dev/null 2>"$work/server.err" &
server=$!
for _ in $(seq 100); do
  curl -fs -d 'user_name=admin&password=admin123' "http://127.0.0.1:$port/api/web/login" | grep -q '"err":0' && break
  sleep 0.1
done
curl -fs -d 'user_name=admin&password=admin123' "http://127.0.0.1:$port/api/web/login" | grep -q '"err":0' ||
  { echo "the log-in does not succeed" >&2; cat "$work/server.err" >&2; exit 1; }

echo "load: $(uptime)"
if [[ " $parts " == *" downloads "* ]]; then
  for downloads in 20 100; do
    "$bin" downloads "$port" "$downloads" 10
  done
  echo "load: $(uptime)"
fi
if [[ " $parts " == *" freeze "* ]]; then
  "$bin" freeze "$port" "$(cat "$pidfile")" 1300 "$freeze_seconds"
  echo "load: $(uptime)"
fi

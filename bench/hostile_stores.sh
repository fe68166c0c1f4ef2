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
#     the circuit opens, the question that runs 60 queued kills with every
#     answer 250 ms late, a kill on a server answering 400 ms late while
#     another statement runs, downloads left while their server waits to
#     write, and a sorted download left before its first row.
# Prints one line per figure with its target, and the load average.
#   bench/hostile_stores.sh [build-dir] [http-port] [freeze-seconds]
#   KORVANE_BENCH_PARTS="freeze" bench/hostile_stores.sh ...   (one part only)
#   KORVANE_BENCH_PARTS="stops" bench/hostile_stores.sh ...    (no service is started)
#   KORVANE_STOPS_PARTS="slow held sorted" ...                 (some of the stops only)
#   KORVANE_STORES_OFFSET=N ...                                (the stores' ports; 300 unless set)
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
for f in "$bin" "$stops_bin"; do
  [ -x "$f" ] || { echo "build $(basename "$f") first ($f)" >&2; exit 1; }
done

KORVANE_STORES_OFFSET=${KORVANE_STORES_OFFSET:-300}
source "$root/bench/service_lib.sh"
pidfile=$(store_pidfile mariadb)
resume_on_exit "$pidfile"
own_stores_start
export KORVANE_MYSQL_ADDR KORVANE_MYSQL_USER KORVANE_MYSQL_PASSWORD
if [[ " $parts " == *" stops "* ]]; then
  echo "load: $(uptime)"
  "$stops_bin" "${KORVANE_BENCH_RUNS:-5}" ${KORVANE_STOPS_PARTS:-}
  echo "load: $(uptime)"
fi
[[ " $parts " == *" downloads "* || " $parts " == *" freeze "* ]] || exit 0
sql agent <"$root/scripts/demo-data.sql"
sql agent -e "
  INSERT INTO user (id, nickname, phone, wechat_id, real_name, region2, new_status, money300_count, give_total,
    time, login_time)
  SELECT 1000000 + seq, CONCAT('agent', seq), CONCAT('17', LPAD(seq, 9, '0')), CONCAT('wx-bench-', seq), '张三',
    440103, seq % 4, seq % 500, seq % 30, NOW() - INTERVAL seq MINUTE, NOW() - INTERVAL seq SECOND
  FROM seq_1_to_100000"

# The demo settings of scripts/run.sh, on these stores.
# 1,300 log-ins at once need room for 1,300 requests: beyond the workers (64)
# and the queue, a request is answered 503 at once, so the queue holds 2,048
# instead of 1,024.
source "$root/scripts/demo_settings.sh"
write_demo_settings "$work/tesmar.yaml" "127.0.0.1:$port" "http:
  queue: 2048"

start_service "$port"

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

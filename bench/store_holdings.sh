#!/usr/bin/env bash
# What the shop's room-card sales hold of MariaDB while the club admin
# service is slow. A sale opens its transaction, books, asks the club admin
# service to credit the player (propx) and only then commits or rolls back,
# so a slow credit keeps the transaction, and its connection, open. The
# service runs on stores of its own (KORVANE_STORES_OFFSET=600, stopped at
# the end), their MariaDB at its default max_connections of 151, and calls
# a loopback club admin service of the bench (bench_store_holdings) that
# answers every credit with success after [club-delay] seconds (8 unless
# given; the service's club_api_timeout is 10 s).
# A row is max_open:sales[:workers]: a fresh service with that max_open in
# its agent-database (mysql) section (0: the line left out, no limit) and
# that many HTTP workers (none: its default of 64), and that many sales of
# one room card sent at once, each by an agent of its own to a player of its
# own, so that the repeat key refuses none. While they are in flight the
# bench samples every 50 ms, on a MariaDB connection of its own, the open
# transactions (ACTIVE in the InnoDB status, and every 250 ms INNODB_TRX,
# whose snapshot MariaDB renews only after 100 ms unread), the connections
# of the service's user (PROCESSLIST) and Threads_connected, and asks the shop's notice list (one
# plain MariaDB read, nothing else) every 200 ms through the service.
# Prints per row the sales by answer text, the peaks, the notice list's
# max/p99 and how many took over 1 s, the answers and service log lines
# with "Too many connections", the service's thread count (idle, peak, and
# when it came back near idle), the service's error lines by text; and at
# the end the summary table of all rows. A row takes 40 s at most.
#   bench/store_holdings.sh [build-dir] [http-port] [club-delay]
#   KORVANE_BENCH_ROWS="8:200 0:200" bench/store_holdings.sh ...    (those rows only)
#   KORVANE_BENCH_SERVICE=/path/to/korvane bench/store_holdings.sh ...   (another build's service)
# Needs the targets korvane (unless KORVANE_BENCH_SERVICE names one) and
# bench_store_holdings built, and a MariaDB client. The club service listens
# on [http-port] + 1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
port=${2:-18680}
club_delay=${3:-8}
club_port=$((port + 1))
rows=${KORVANE_BENCH_ROWS:-8:8 8:40 8:200 20:8 20:40 20:200 0:8 0:40 0:200 0:8:4}
exe="${KORVANE_BENCH_SERVICE:-$build/app/korvane/korvane}"
bin="$build/bench/bench_store_holdings"
[ -x "$bin" ] || { echo "build bench_store_holdings first ($bin)" >&2; exit 1; }
[[ $club_delay =~ ^[0-9]+$ ]] || { echo "the club delay is whole seconds" >&2; exit 2; }

KORVANE_STORES_OFFSET=600
source "$root/bench/service_lib.sh"
own_stores_start
# The stores start with room for the tests' many connections; the bench
# wants the server's own default.
sql -e "SET GLOBAL max_connections = 151"
max_connections=$(sql -N -e "SELECT @@max_connections")
[ "$max_connections" = 151 ] || { echo "max_connections is $max_connections, not 151" >&2; exit 1; }

# The demo staff member (for the service's start check), a notice for the
# notice list, and agents 3000001 ... 3000200 with room cards enough for
# every row, no per-player cap and not banned.
most_sales=1
for row in $rows; do
  IFS=: read -r _ sales _ <<<"$row"
  ((sales > most_sales)) && most_sales=$sales
done
first_agent=3000001
sql agent <"$root/scripts/demo-data.sql"
sql agent -e "
  INSERT INTO notice (title) VALUES ('bench notice');
  INSERT INTO user (id, openid, region2, money300_count, max_recharge, ban_status, new_status)
  SELECT $first_agent - 1 + seq, CONCAT('o-holdings', seq), 110101, 1000000, 0, 0, 1 FROM seq_1_to_$most_sales;"

source "$root/scripts/demo_settings.sh"
export KORVANE_BENCH_SHOP_KEY=demo-shop-key-16  # the demo settings' shop key

# serve <max_open> [workers]: a fresh service with those settings.
serve() {
  local max_open=$1 workers=${2:-} more
  stop_service
  more="club_api: \"http://127.0.0.1:$club_port/club/\"
club_api_key: \"bench-club-key\"
club_api_timeout: 10"
  if [ -n "$workers" ]; then
    more+="
http:
  workers: $workers"
  fi
  write_demo_settings "$work/tesmar.yaml" "127.0.0.1:$port" "$more"
  # max_open of the mysql section only: the one the sales use.
  awk -v m="$max_open" '
    /^[A-Za-z_]+:/ {section = $1}
    section == "mysql:" && /^  max_open:/ {if (m != 0) print "  max_open: " m; next}
    {print}' "$work/tesmar.yaml" >"$work/tesmar.yaml.new"
  mv "$work/tesmar.yaml.new" "$work/tesmar.yaml"
  start_service "$port"
}

# The service's error lines from line $1 of its log on, by text (times and
# numbers left out), the most frequent first.
service_errors() {
  local lines
  lines=$(tail -n "+$(($1 + 1))" "$work/server.out" | { grep '\[ERR\]' || true; } |
    sed -E 's/^[0-9\/]+ [0-9:.]+ +//; s/[0-9]+/N/g' | cut -c1-160 | sort | uniq -c | sort -rn | head -8)
  echo "${lines:-      0 error lines}" | sed 's/^/  service log: /'
  lines=$({ grep -v '^\s*$' "$work/server.err" || true; } | sed -E 's/[0-9]+/N/g' | cut -c1-160 | sort | uniq -c |
    sort -rn | head -4)
  [ -z "$lines" ] || echo "$lines" | sed 's/^/  service stderr: /'
}

echo "service $exe"
echo "MariaDB max_connections $max_connections (SELECT @@max_connections); club admin service answers credits after ${club_delay} s"
table=()
n=0
for row in $rows; do
  IFS=: read -r max_open sales workers <<<"$row"
  n=$((n + 1))
  label="max_open $max_open"
  [ "$max_open" = 0 ] && label="max_open unset"
  label="$label, ${workers:-64}w"
  serve "$max_open" "$workers"
  setting=$(awk '/^[A-Za-z_]+:/ {section = $1} section == "mysql:" && /^  max_open:/ {print "max_open: " $2}' \
    "$work/tesmar.yaml")
  echo "$label (mysql section: ${setting:-no max_open line}; ${workers:-default} workers), $sales sales at once:"
  mark=$(wc -l <"$work/server.out")
  out=$("$bin" row "$port" "$server" "$club_port" "$((club_delay * 1000))" "$sales" "$first_agent" \
    "h$$-$n" "$label" "$work/server.out" "$work/server.err") || { echo "$out"; echo "the row failed" >&2; exit 1; }
  grep -v '^table: ' <<<"$out"
  table+=("$(sed -n 's/^table: //p' <<<"$out")")
  service_errors "$mark"
  if [ "$(sed 's/^.*) //' "/proc/$server/stat" 2>/dev/null | cut -c1)" = Z ] || ! kill -0 "$server" 2>/dev/null; then
    echo "  the service is gone after the row"
    server=""
  fi
  stop_service
  echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo
echo "service $exe; club delay ${club_delay} s; MariaDB max_connections $max_connections"
"$bin" header
printf '%s\n' "${table[@]}"

#!/usr/bin/env bash
# One dependency hanging under many more staff requests than the service has
# workers, and the routes that do not use it asked meanwhile; and bursts
# with every store answering. The service runs on stores of its own
# (KORVANE_STORES_OFFSET=400, stopped at the end). The fault rows run it
# with 16 workers and stage their fault under 3x and then 10x the workers'
# count of requests at once on the route that uses it:
#   - clickhouse: ClickHouse stopped (SIGSTOP; read time-out 10 s) under
#     staff requests on /api/web/expendlog;
#   - table: the agent table locked (LOCK TABLES user WRITE; MariaDB read
#     time-out 5 s) under staff requests on the agent list
#     /api/web/getusermanage.
# The fault ends after [fault-seconds] or once all its requests are
# answered. Over its span /api/buy/introduce, and while MariaDB answers also
# the staff notice list and a signed WeChat Pay notification, are asked 5
# times a second. Prints per row, load and class the requests sent,
# answered, not answered and cut, with p50/p99/max; for the faulted route
# those answered within its bound (time-out plus 5 s pool wait) and how
# many were told to log in again; and the service's thread count: idle,
# peak, and how long after the fault it takes to come back.
#   - burst: the service with its default workers, every store answering;
#     each after 3 s without requests, 400 agent-list pages at once, 400
#     staff log-ins (400 accounts, each once) at once, 200 of each together,
#     and 80 clients asking agent-list pages back to back for 10 s. Prints
#     per class the requests sent, answered and refused (any answer but the
#     route's success, a cut or none), each refusal's text and count,
#     p50/p99/max, and the thread count's peak. None should be refused.
#   bench/bulkhead_isolation.sh [build-dir] [http-port] [fault-seconds]
#   KORVANE_BENCH_ROWS="table" bench/bulkhead_isolation.sh ...   (one row only)
# Needs the targets korvane and bench_bulkhead_isolation built, and a
# MariaDB client. A full run takes about 7 minutes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
port=${2:-18480}
span=${3:-25}
rows=${KORVANE_BENCH_ROWS:-clickhouse table burst}
fault_workers=16
exe="$build/app/korvane/korvane"
bin="$build/bench/bench_bulkhead_isolation"
[ -x "$bin" ] || { echo "build bench_bulkhead_isolation first ($bin)" >&2; exit 1; }

KORVANE_STORES_OFFSET=400
source "$root/bench/service_lib.sh"
clickhouse_pidfile=$(store_pidfile clickhouse)
resume_on_exit "$clickhouse_pidfile"
own_stores_start
# Staff accounts bench1 ... bench400 with the demo administrator's powers
# and password, a notice for the notice list, an agent per order, and
# pending orders of the bench merchant for the notifications.
sql agent <"$root/scripts/demo-data.sql"
sql agent -e "
  SET @password = (SELECT password FROM admin WHERE id = 1);
  INSERT INTO admin (id, username, password, status, nickname, region, type, deduction, menu_privilege, role_id)
  SELECT 100 + seq, CONCAT('bench', seq), @password, 1, CONCAT('bench', seq), 0, 9999, 1,
         'user,log,club,report,admin', 1
  FROM seq_1_to_400;
  INSERT INTO notice (title) VALUES ('bench notice');
  INSERT INTO user (id, openid, region2, money300_count)
  SELECT 2000000 + seq, CONCAT('o-bench', seq), 110101, 0 FROM seq_1_to_2000;
  INSERT INTO pay_log (order_id, user_id, money, count, data_count, dataid, attr, mchid)
  SELECT CONCAT('bench', seq), 2000000 + seq, 30000, 100, 100, 258, 0, 'm-bench' FROM seq_1_to_2000;"

# The demo settings with the bench merchant account, and the given workers
# (none: the service's default). The MariaDB read time-out goes into each of
# the three MariaDB sections (every one ends with its max_idle line): short,
# so that a request held by the lock is answered within the span.
mysql_read_timeout=5
source "$root/scripts/demo_settings.sh"
serving=none
serve() {
  local workers=$1 more='wechat_pay: {app_id: "wx-bench", mchid: "m-bench", apikey: "bench-key", callback: ""}'
  [ "$workers" = "$serving" ] && return 0
  stop_service
  if [ -n "$workers" ]; then
    more="http:
  workers: $workers
$more"
  fi
  write_demo_settings "$work/tesmar.yaml" "127.0.0.1:$port" "$more"
  sed -i "s/^  max_idle: \(.*\)$/  max_idle: \1\n  read_timeout: $mysql_read_timeout/" "$work/tesmar.yaml"
  clickhouse_read_timeout=$(awk '/^clickhouse:/ {on = 1} on && /read_timeout:/ {print $2; exit}' "$work/tesmar.yaml")
  start_service "$port"
  serving=$workers
  echo "service: ${workers:-its default} workers, ClickHouse read time-out $clickhouse_read_timeout s," \
    "MariaDB read time-out $mysql_read_timeout s; load $(cut -d' ' -f1-3 /proc/loadavg)"
}

# The bound of a request on the fault: the statement's time-out plus the
# pool wait (5 s); the MariaDB client tries a read up to three times.
fault_row() {
  local row=$1 times requests target bound
  serve "$fault_workers"
  for times in 3 10; do
    requests=$((times * fault_workers))
    case $row in
      clickhouse)
        echo "ClickHouse frozen (SIGSTOP), $requests requests on /api/web/expendlog ($times x the workers):"
        target=$(cat "$clickhouse_pidfile") bound=$((clickhouse_read_timeout + 5))
        ;;
      table)
        echo "agent table locked (LOCK TABLES user WRITE), $requests requests on /api/web/getusermanage" \
          "($times x the workers):"
        target=agent bound=$((3 * mysql_read_timeout + 5))
        ;;
    esac
    "$bin" "$row" "$port" "$server" "$requests" "$span" "$bound" "$target" "$first_order"
    first_order=$((first_order + 500))
    echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"
  done
}

echo "fault span up to $span s"
first_order=1
for row in $rows; do
  case $row in
    clickhouse | table) fault_row "$row" ;;
    burst)
      serve ""
      echo "burst, every store answering:"
      "$bin" burst "$port" "$server" 400 3 80 10
      echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"
      ;;
    *) echo "no row $row (clickhouse, table, burst)" >&2; exit 2 ;;
  esac
done

#!/usr/bin/env bash
# Dependencies hanging, one or several at once, under many more staff
# requests than the service has workers, and the routes that use none of
# them asked meanwhile; and bursts with every store answering, fast or
# slow. The service runs on stores of its own (KORVANE_STORES_OFFSET=400,
# stopped at the end). A fault row is a list of faults joined by "+",
# staged together; it runs the service with 16 workers (or
# KORVANE_BENCH_FAULT_WORKERS) and sends 3x and then 10x the workers' count
# of requests at once on EACH faulted route (or, with
# KORVANE_BENCH_FAULT_CLIENTS set, that many clients on each, each asking
# back to back for the fault span):
#   - clickhouse: ClickHouse stopped (SIGSTOP; read time-out 10 s) under
#     staff requests on /api/web/expendlog;
#   - redis: Redis stopped (SIGSTOP; connect and reply time-outs 3 s each)
#     under staff requests on /api/web/cron with cron_name=PayMoney, whose
#     run guard is a Redis script;
#   - table: the agent table locked (LOCK TABLES user WRITE; MariaDB read
#     time-out 5 s) under staff requests on the agent list
#     /api/web/getusermanage;
#   - club: the club admin service (club_api, time-out 10 s) a listener of
#     the bench on [http-port] + 1 that reads every request and answers
#     none, under shop room-card sales (POST /api/buy/saleroomcard of one
#     card), each request by an agent of its own (each client's its own) to
#     a player of its own.
# The faults end together after [fault-seconds] or, with requests at once,
# once all their requests are answered. Over that span /api/buy/introduce
# and the staff notice list, and while the agent table is not locked a
# signed WeChat Pay notification, are asked 5 times a second; and back to
# back, the agent list by 8 clients while the agent table is not locked,
# and staff log-ins by 4 clients, each its own account. Prints per row,
# load and class the requests sent, answered, not answered and cut, with
# p50/p99/max; for each faulted route those answered within its bound (its
# time-outs plus the 5 s wait for a seat) and how many were told to log in
# again; for the back-to-back classes those answered err 0 and those
# refused (any other answer, a cut or none) before and after 5 s from the
# faults' start, by text; and the service's thread count: idle, peak, and
# how long after the faults it takes to come back. Every row ends with the
# service's error lines over it, by text.
#   - burst: the service with its default workers, every store answering;
#     each after 3 s without requests, 400 agent-list pages at once, 400
#     staff log-ins (400 accounts, each once) at once, 200 of each together,
#     and 80 clients asking agent-list pages back to back for 10 s. Prints
#     per class the requests sent, answered and refused (any answer but the
#     route's success, a cut or none), each refusal's text and count,
#     p50/p99/max, and the thread count's peak. None should be refused.
#   - slow-burst: the service with its default workers, every store
#     answering but slow for a moment: after 3 s without requests the agent
#     table is locked for 2 s while 200 agent-list pages and 200 staff
#     log-ins are sent at once, then let go. The same figures as a burst,
#     and when the thread count is back to idle. None should be refused.
#   - slow-statements: 200 pages and 200 log-ins at once after 3 s without
#     requests, each page's statements slow by themselves: the agent table
#     grown by [big-agents] agents (KORVANE_BENCH_BIG_AGENTS, 1000000 unless
#     set) first. Run last, as it leaves the table big.
#   bench/bulkhead_isolation.sh [build-dir] [http-port] [fault-seconds]
#   KORVANE_BENCH_ROWS="table clickhouse+redis" bench/bulkhead_isolation.sh ...   (those rows only)
#   KORVANE_BENCH_SERVICE=/path/to/korvane bench/bulkhead_isolation.sh ...   (another build's service)
#   KORVANE_BENCH_MAX_THREADS=17 bench/bulkhead_isolation.sh ...   (that http.max_threads with the fault rows' workers)
#   KORVANE_BENCH_FAULT_WORKERS=64 KORVANE_BENCH_MAX_THREADS=128 KORVANE_BENCH_FAULT_CLIENTS=200 \
#     KORVANE_BENCH_ROWS="clickhouse+redis+club" bench/bulkhead_isolation.sh ...   (64 workers, 200 clients a route)
# Needs the targets korvane (unless KORVANE_BENCH_SERVICE names one) and
# bench_bulkhead_isolation built, and a MariaDB client. A full run takes
# 10 to 15 minutes; a fault row with clients, the span and up to a minute
# more.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-build}" && pwd)"
port=${2:-18480}
span=${3:-25}
rows=${KORVANE_BENCH_ROWS:-clickhouse redis table clickhouse+redis clickhouse+table clickhouse+redis+table burst slow-burst slow-statements}
big_agents=${KORVANE_BENCH_BIG_AGENTS:-1000000}
fault_workers=${KORVANE_BENCH_FAULT_WORKERS:-16}
fault_clients=${KORVANE_BENCH_FAULT_CLIENTS:-}
[[ $fault_workers =~ ^[1-9][0-9]*$ ]] || { echo "KORVANE_BENCH_FAULT_WORKERS is a count" >&2; exit 2; }
[[ -z $fault_clients || $fault_clients =~ ^[1-9][0-9]*$ ]] || { echo "KORVANE_BENCH_FAULT_CLIENTS is a count" >&2; exit 2; }
club_port=$((port + 1))
club_timeout=10
# The requests or clients of a fault load, each a staff account (and a sale
# agent) of its own; after them the notice list's account and the four
# log-in clients'. The bursts take bench1 ... bench400.
most_load=${fault_clients:-$((10 * fault_workers))}
staff_accounts=$((most_load + 5 > 400 ? most_load + 5 : 400))
sale_agents=3000000
exe="${KORVANE_BENCH_SERVICE:-$build/app/korvane/korvane}"
bin="$build/bench/bench_bulkhead_isolation"
[ -x "$bin" ] || { echo "build bench_bulkhead_isolation first ($bin)" >&2; exit 1; }

KORVANE_STORES_OFFSET=400
source "$root/bench/service_lib.sh"
clickhouse_pidfile=$(store_pidfile clickhouse)
redis_pidfile=$(store_pidfile redis)
resume_on_exit "$clickhouse_pidfile"
resume_on_exit "$redis_pidfile"
own_stores_start
# Staff accounts bench1 ... with the demo administrator's powers and
# password, a notice for the notice list, an agent per order, pending
# orders of the bench merchant for the notifications, and agents with stock
# (no per-player cap) for the sales.
sql agent <"$root/scripts/demo-data.sql"
add_bench_staff "$staff_accounts"
sql agent -e "
  INSERT INTO notice (title) VALUES ('bench notice');
  INSERT INTO user (id, openid, region2, money300_count)
  SELECT 2000000 + seq, CONCAT('o-bench', seq), 110101, 0 FROM seq_1_to_2000;
  INSERT INTO pay_log (order_id, user_id, money, count, data_count, dataid, attr, mchid)
  SELECT CONCAT('bench', seq), 2000000 + 1 + (seq - 1) % 2000, 30000, 100, 100, 258, 0, 'm-bench'
  FROM seq_1_to_4000;
  INSERT INTO user (id, openid, region2, money300_count, max_recharge, ban_status, new_status)
  SELECT $sale_agents + seq, CONCAT('o-sale', seq), 110101, 1000000, 0, 0, 1 FROM seq_1_to_$most_load;"

# The demo settings with the bench merchant account, and the given workers
# (none: the service's default). The MariaDB read time-out goes into each of
# the three MariaDB sections (every one ends with its max_idle line): short,
# so that a request held by the lock is answered within the span.
mysql_read_timeout=5
source "$root/scripts/demo_settings.sh"
export KORVANE_BENCH_SHOP_KEY=demo-shop-key-16 # the demo settings' shop key
serving=none
serve() {
  local workers=$1 more="wechat_pay: {app_id: \"wx-bench\", mchid: \"m-bench\", apikey: \"bench-key\", callback: \"\"}
club_api: \"http://127.0.0.1:$club_port/club/\"
club_api_key: \"bench-club-key\"
club_api_timeout: $club_timeout"
  [ "$workers" = "$serving" ] && return 0
  stop_service
  if [ -n "$workers" ]; then
    more="http:
  workers: $workers${KORVANE_BENCH_MAX_THREADS:+
  max_threads: $KORVANE_BENCH_MAX_THREADS}
$more"
  fi
  write_demo_settings "$work/tesmar.yaml" "127.0.0.1:$port" "$more"
  sed -i "s/^  max_idle: \(.*\)$/  max_idle: \1\n  read_timeout: $mysql_read_timeout/" "$work/tesmar.yaml"
  clickhouse_read_timeout=$(awk '/^clickhouse:/ {on = 1} on && /read_timeout:/ {print $2; exit}' "$work/tesmar.yaml")
  start_service "$port"
  serving=$workers
  echo "service: ${workers:-its default} workers${workers:+${KORVANE_BENCH_MAX_THREADS:+, http.max_threads $KORVANE_BENCH_MAX_THREADS}}, ClickHouse read time-out $clickhouse_read_timeout s," \
    "MariaDB read time-out $mysql_read_timeout s; load $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Each fault as the bench takes it (kind:target:bound), its bound being the
# request's time-outs plus the 5 s wait for a seat: the MariaDB client tries
# a read up to three times; Redis may take its time-out to connect and again
# to reply.
fault_spec() {
  case $1 in
    clickhouse) echo "clickhouse:$(cat "$clickhouse_pidfile"):$((clickhouse_read_timeout + 5))" ;;
    redis) echo "redis:$(cat "$redis_pidfile"):$((2 * 3 + 5))" ;;
    table) echo "table:agent:$((3 * mysql_read_timeout + 5))" ;;
    club) echo "club:$club_port/$((sale_agents + 1)):$((club_timeout + 5))" ;;
  esac
}

fault_text() {
  case $1 in
    clickhouse) echo "ClickHouse frozen (SIGSTOP) under /api/web/expendlog" ;;
    redis) echo "Redis frozen (SIGSTOP) under /api/web/cron PayMoney" ;;
    table) echo "the agent table locked (LOCK TABLES user WRITE) under /api/web/getusermanage" ;;
    club) echo "the club admin service frozen (reads, never answers) under /api/buy/saleroomcard" ;;
  esac
}

# The fault loads: "<load>|<what>", the bench's load and its words.
fault_loads() {
  local times
  if [ -n "$fault_clients" ]; then
    echo "clients:$fault_clients|$fault_clients clients on each, back to back for the span"
    return
  fi
  for times in 3 10; do
    echo "$((times * fault_workers))|$((times * fault_workers)) requests on each ($times x the workers)"
  done
}

fault_row() {
  local row=$1 load what fault mark described="" specs=()
  for fault in ${row//+/ }; do
    [ -n "$(fault_text "$fault")" ] || { echo "no fault $fault (clickhouse, redis, table, club)" >&2; exit 2; }
  done
  serve "$fault_workers"
  for fault in ${row//+/ }; do
    specs+=("$(fault_spec "$fault")")
    described+="${described:+, and }$(fault_text "$fault")"
  done
  while IFS='|' read -r load what; do
    echo "$row: $described, $what:"
    mark=$(log_mark)
    "$bin" faults "$port" "$server" "$load" "$span" "$first_order" "${specs[@]}" </dev/null
    service_errors "$mark"
    first_order=$((first_order + 5 * span + 10))
    echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"
  done < <(fault_loads)
}

# The service's error lines from line $1 of its log on, by text (times and
# numbers left out), the most frequent first: what a refusal's answer does
# not say, such as which bound refused it.
service_errors() {
  local lines
  lines=$(tail -n "+$(($1 + 1))" "$work/server.out" | { grep '\[ERR\]' || true; } |
    sed -E 's/^[0-9\/]+ [0-9:.]+ +//; s/[0-9]+/N/g' | cut -c1-150 | sort | uniq -c | sort -rn | head -6)
  echo "${lines:-      0 error lines}" | sed 's/^/  service log: /'
}
log_mark() { wc -l <"$work/server.out"; }

# A row on the service with its default workers: its title, then the bench
# in the given mode with the given arguments after the service's port and pid.
healthy_row() {
  local title=$1 mode=$2 mark
  shift 2
  serve ""
  echo "$title"
  mark=$(log_mark)
  "$bin" "$mode" "$port" "$server" "$@"
  service_errors "$mark"
  echo "  load $(cut -d' ' -f1-3 /proc/loadavg)"
}

echo "service $exe"
echo "fault span up to $span s"
first_order=1
for row in $rows; do
  case $row in
    burst) healthy_row "burst, every store answering:" burst 400 3 80 10 ;;
    slow-burst)
      healthy_row "slow burst, every store answering, the agent table locked for a moment:" \
        slow-burst 200 3 2 agent
      ;;
    slow-statements)
      echo "the agent table grown by $big_agents agents"
      sql agent -e "
        INSERT INTO user (id, openid, region2, money300_count)
        SELECT 10000000 + seq, CONCAT('o-big', seq), 110101, seq % 7 FROM seq_1_to_$big_agents;"
      healthy_row "slow statements, every store answering, $((big_agents + 2000)) agents and more:" \
        slow-burst 200 3 0 agent
      ;;
    *) fault_row "$row" ;;
  esac
done
